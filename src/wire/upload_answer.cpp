/*
 * Maps the JSON keys of three upload answers onto their structs. Each `deserialize` hands its
 * object to the shared `read_record`, which finds the table through `RecordTraits`; the member's
 * type selects the value reader. Keys outside a table are skipped with their values.
 */
#include "wire/upload_answer.h"

#include <array>

#include "wire/record_reader.h"

namespace yavorn::wire {

template <>
struct RecordTraits<DriveWritten> {
  static constexpr std::string_view name = "DriveWritten";
  // Making one of these members a `std::optional` fails to compile until its entry uses
  // `optional`.
  static constexpr std::array fields = {
      required<&DriveWritten::document_id>("documentId"),
      required<&DriveWritten::storage_key>("storageKey"),
      required<&DriveWritten::version>("version"),
      required<&DriveWritten::content_length>("contentLength"),
      required<&DriveWritten::checksum>("checksum"),
  };
};

template <>
struct RecordTraits<DriveCreated> {
  static constexpr std::string_view name = "DriveCreated";
  // Absent or null `folderId`, `checksum` and `version` all read as none, so callers can't tell
  // the two apart. In the array form `folderId` is position 2.
  static constexpr std::array fields = {
      required<&DriveCreated::document_id>("documentId"),
      required<&DriveCreated::name>("name"),
      optional<&DriveCreated::folder_id>("folderId"),
      required<&DriveCreated::content_length>("contentLength"),
      optional<&DriveCreated::checksum>("checksum"),
      optional<&DriveCreated::version>("version"),
  };
};

template <>
struct RecordTraits<InboxDropped> {
  static constexpr std::string_view name = "InboxDropped";
  static constexpr std::array fields = {
      required<&InboxDropped::document_id>("documentId"),
      required<&InboxDropped::project_id>("projectId"),
      required<&InboxDropped::name>("name"),
      required<&InboxDropped::path>("path"),
      required<&InboxDropped::content_length>("contentLength"),
  };
};

// `out` is reset before reading, so a refused answer doesn't leave the earlier contents in place.
bool DriveWritten::deserialize(JsonReader& r, DriveWritten& out) {
  return read_record(r, out);
}
bool DriveCreated::deserialize(JsonReader& r, DriveCreated& out) {
  return read_record(r, out);
}
bool InboxDropped::deserialize(JsonReader& r, InboxDropped& out) {
  return read_record(r, out);
}

}  // namespace yavorn::wire
