/*
 * Describes the two read grant records as field tables, reads them through the shared record
 * reader and looks keys up in the same tables. One table thus fixes the accepted keys, which of
 * them must be present, the order of the array form and the positions that `match_key` returns.
 */
#include "wire/read_grant.h"

#include <array>

#include "wire/record_reader.h"

namespace yavorn::wire {

// Moving an entry changes the result of `match_key`: as listed, "documentId" is 0 and "url" is 7.
template <>
struct RecordTraits<DriveRead> {
  static constexpr std::string_view name = "DriveRead";
  static constexpr std::array fields = {
      required<&DriveRead::document_id>("documentId"),
      optional<&DriveRead::folder_id>("folderId"),
      required<&DriveRead::file_name>("fileName"),
      optional<&DriveRead::content_type>("contentType"),
      required<&DriveRead::content_length>("contentLength"),
      optional<&DriveRead::version>("version"),
      optional<&DriveRead::checksum>("checksum"),
      required<&DriveRead::url>("url"),
      optional<&DriveRead::expires_in_seconds>("expiresInSeconds"),
  };
};

// The key `register` is a reserved word in C++, so the member has another name; the table ties the
// two together.
template <>
struct RecordTraits<ProjectCheckout> {
  static constexpr std::string_view name = "ProjectCheckout";
  static constexpr std::array fields = {
      required<&ProjectCheckout::document_id>("documentId"),
      required<&ProjectCheckout::project_id>("projectId"),
      required<&ProjectCheckout::path>("path"),
      required<&ProjectCheckout::name>("name"),
      optional<&ProjectCheckout::content_type>("contentType"),
      required<&ProjectCheckout::content_length>("contentLength"),
      optional<&ProjectCheckout::modified_at>("modifiedAt"),
      optional<&ProjectCheckout::checksum>("checksum"),
      defaulted<&ProjectCheckout::read_only>("readOnly"),
      optional<&ProjectCheckout::url>("url"),
      optional<&ProjectCheckout::expires_in_seconds>("expiresInSeconds"),
      optional<&ProjectCheckout::register_columns>("register"),
  };
};

bool DriveRead::deserialize(JsonReader& r, DriveRead& out) {
  return read_record(r, out);
}
std::optional<std::size_t> DriveRead::match_key(std::string_view key) {
  // The `wire::` qualifier is needed: inside the struct the bare name finds this static member,
  // which hides the namespace's template.
  return wire::match_key<DriveRead>(key);
}
bool ProjectCheckout::deserialize(JsonReader& r, ProjectCheckout& out) {
  return read_record(r, out);
}
std::optional<std::size_t> ProjectCheckout::match_key(std::string_view key) {
  return wire::match_key<ProjectCheckout>(key);
}

}  // namespace yavorn::wire
