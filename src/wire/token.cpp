/*
 * Binds the token exchange's two answers and the stored credential to JSON through key tables, and
 * writes the request body and the credential text. Reading goes from a record's entry point to the
 * shared `read_record`, which walks its table. The credential makes a round trip, so the keys its
 * writer sets must match those in its table.
 */
#include "wire/token.h"

#include <nlohmann/json.hpp>

#include <array>

#include "wire/record_reader.h"

namespace yavorn::wire {

template <>
struct RecordTraits<TokenResponse> {
  static constexpr std::string_view name = "TokenResponse";
  // Order matters as well as spelling: a key's index here is its position in the array form, so
  // `scope` stays at 3.
  static constexpr std::array fields = {
      required<&TokenResponse::access_token>("access_token"),
      required<&TokenResponse::refresh_token>("refresh_token"),
      required<&TokenResponse::expires_in>("expires_in"),
      optional<&TokenResponse::scope>("scope"),
  };
};

template <>
struct RecordTraits<OauthError> {
  static constexpr std::string_view name = "OauthError";
  static constexpr std::array fields = {
      required<&OauthError::error>("error"),
      optional<&OauthError::error_description>("error_description"),
  };
};

template <>
struct RecordTraits<StoredCredential> {
  static constexpr std::string_view name = "StoredCredential";
  static constexpr std::array fields = {
      required<&StoredCredential::client_id>("clientId"),
      required<&StoredCredential::refresh_token>("refreshToken"),
      required<&StoredCredential::api_base>("apiBase"),
  };
};

bool TokenResponse::deserialize(JsonReader& r, TokenResponse& out) {
  return read_record(r, out);
}
bool OauthError::deserialize(JsonReader& r, OauthError& out) {
  return read_record(r, out);
}
// Overload resolution picks this for the whole-document reader, which calls `read_value` on the
// credential.
bool read_value(JsonReader& r, StoredCredential& out) {
  return read_record(r, out);
}

std::string write_token_request_body(std::string_view client_id, std::string_view refresh_token) {
  nlohmann::json body = nlohmann::json::object();
  body["client_id"] = client_id;
  body["grant_type"] = "refresh_token";
  body["refresh_token"] = refresh_token;
  // With `replace`, invalid UTF-8 becomes U+FFFD; the default handler would throw. Indent -1 keeps
  // the body on one line.
  return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string write_stored_credential(const StoredCredential& credential) {
  // Declared order, not sorted.
  nlohmann::ordered_json text = nlohmann::ordered_json::object();
  text["clientId"] = credential.client_id;
  text["refreshToken"] = credential.refresh_token;
  text["apiBase"] = credential.api_base;
  return text.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

Result<StoredCredential> read_stored_credential(std::string_view text) {
  return read_document<StoredCredential>(text);
}

}  // namespace yavorn::wire
