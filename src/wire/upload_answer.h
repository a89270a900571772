#pragma once
// The service's answers once it has taken a file's bytes (a one-request upload or the
// completion of a multipart one).

#include <cstdint>
#include <optional>
#include <string>

#include "wire/json_reader.h"

namespace yavorn::wire {

// A new revision of an existing document.
struct DriveWritten {
  std::string document_id;
  std::string storage_key;
  std::int64_t version = 0;
  std::uint64_t content_length = 0;
  std::string checksum;

  static bool deserialize(JsonReader& r, DriveWritten& out);

  bool operator==(const DriveWritten&) const = default;
};

// A new document in an organisation's drive.
struct DriveCreated {
  std::string document_id;
  std::string name;
  std::optional<std::string> folder_id;
  std::uint64_t content_length = 0;
  std::optional<std::string> checksum;
  std::optional<std::int64_t> version;

  static bool deserialize(JsonReader& r, DriveCreated& out);

  bool operator==(const DriveCreated&) const = default;
};

// A file dropped into a project's inbox.
struct InboxDropped {
  std::string document_id;
  std::string project_id;
  std::string name;
  std::string path;
  std::uint64_t content_length = 0;

  static bool deserialize(JsonReader& r, InboxDropped& out);

  bool operator==(const InboxDropped&) const = default;
};

}  // namespace yavorn::wire
