#pragma once
// Local work that did not reach the service the ordinary way: files kept on the disk after a
// drive was taken away, and edits to register documents the service removed.

#include <cstdint>
#include <optional>
#include <string>

namespace yavorn::state {

struct KeptFile {
  std::string organisation_id;
  std::string path;
  std::optional<std::string> entity_id;
  std::optional<std::int64_t> version;
  std::optional<std::uint64_t> local_size;
  // Milliseconds since the Unix epoch.
  std::optional<std::int64_t> local_mtime;
  std::optional<std::string> local_checksum;

  bool operator==(const KeptFile&) const = default;
};

struct RetractedEdit {
  std::string organisation_id;
  std::string path;
  std::string entity_id;
  std::optional<std::string> project_id;
  std::string name;
  std::optional<std::uint64_t> local_size;
  // Milliseconds since the Unix epoch.
  std::optional<std::int64_t> local_mtime;
  std::optional<std::string> local_checksum;

  bool operator==(const RetractedEdit&) const = default;
};

}  // namespace yavorn::state
