#pragma once
// The token exchange (request body and its two answers) and the stored credential's text.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/engine_error.h"
#include "base/stored_credential.h"
#include "wire/json_reader.h"

namespace yavorn::wire {

// A granted token request.
struct TokenResponse {
  std::string access_token;
  std::string refresh_token;
  // Seconds.
  std::uint64_t expires_in = 0;
  std::optional<std::string> scope;

  static bool deserialize(JsonReader& r, TokenResponse& out);

  bool operator==(const TokenResponse&) const = default;
};

// A refused token request.
struct OauthError {
  std::string error;
  std::optional<std::string> error_description;

  static bool deserialize(JsonReader& r, OauthError& out);

  bool operator==(const OauthError&) const = default;
};

// The stored credential lives in the base layer, so its reader is a free function here.
bool read_value(JsonReader& r, StoredCredential& out);

// {"client_id":…,"grant_type":"refresh_token","refresh_token":…}, every key always written.
std::string write_token_request_body(std::string_view client_id, std::string_view refresh_token);

// The stored credential's text: {"clientId":…,"refreshToken":…,"apiBase":…} in that order.
std::string write_stored_credential(const StoredCredential& credential);
// Reads that text back; EngineError::Decode with the reader's message otherwise.
Result<StoredCredential> read_stored_credential(std::string_view text);

}  // namespace yavorn::wire
