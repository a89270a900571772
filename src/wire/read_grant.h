#pragma once
// Read grants: the answers that let the agent download one document.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "wire/drive_entry.h"
#include "wire/json_reader.h"

namespace yavorn::wire {

// A document of an organisation's drive.
struct DriveRead {
  std::string document_id;
  std::optional<std::string> folder_id;
  std::string file_name;
  std::optional<std::string> content_type;
  std::uint64_t content_length = 0;
  std::optional<std::int64_t> version;
  std::optional<std::string> checksum;
  std::string url;
  std::optional<std::uint64_t> expires_in_seconds;

  static bool deserialize(JsonReader& r, DriveRead& out);
  // The position of a key in the declaration order; none for a key outside the record.
  static std::optional<std::size_t> match_key(std::string_view key);

  bool operator==(const DriveRead&) const = default;
};

// A document of a project; also the answer of its metadata request, hence `url` optional.
struct ProjectCheckout {
  std::string document_id;
  std::string project_id;
  std::string path;
  std::string name;
  std::optional<std::string> content_type;
  std::uint64_t content_length = 0;
  std::optional<std::string> modified_at;
  std::optional<std::string> checksum;
  bool read_only = false;
  std::optional<std::string> url;
  std::optional<std::uint64_t> expires_in_seconds;
  // `register` on the wire.
  std::optional<RegisterColumns> register_columns;

  static bool deserialize(JsonReader& r, ProjectCheckout& out);
  // The position of a key in the declaration order; none for a key outside the record.
  static std::optional<std::size_t> match_key(std::string_view key);

  bool operator==(const ProjectCheckout&) const = default;
};

}  // namespace yavorn::wire
