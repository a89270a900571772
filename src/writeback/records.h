#pragma once
// The write-back's records that the control channel reports: uploads in progress and uploads
// the service refused, with their JSON forms (keys in ascending byte order).

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

namespace yavorn::writeback {

// One multipart upload in progress.
struct Transfer {
  std::string organisation_id;
  std::string path;
  // The path's last segment.
  std::string name;
  std::uint64_t sent = 0;
  std::uint64_t total = 0;

  bool operator==(const Transfer&) const = default;
  // {"name","organisationId","path","sent","total"}.
  nlohmann::json serialize() const;
};

// One upload the service refused and that is still remembered.
struct RefusedUpload {
  std::string organisation_id;
  std::string path;
  std::string name;
  // When the refusal was recorded, whole seconds since the Unix epoch.
  std::int64_t at = 0;
  std::string message;

  bool operator==(const RefusedUpload&) const = default;
  // {"at","message","name","organisationId","path"}.
  nlohmann::json serialize() const;
};

}  // namespace yavorn::writeback
