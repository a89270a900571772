#pragma once
// A resumable multipart upload of one queued operation, with the parts storage accepted.

#include <cstdint>
#include <string>
#include <vector>

#include "wire/multipart.h"

namespace yavorn::state {

using wire::PartUrl;
using wire::UploadPart;

struct UploadSession {
  // The queued operation the session belongs to.
  std::int64_t op_id = 0;
  std::uint64_t local_size = 0;
  // Milliseconds since the Unix epoch.
  std::int64_t local_mtime = 0;
  std::string local_checksum;
  std::uint64_t part_size = 0;
  std::string upload_id;
  std::string storage_key;
  std::vector<PartUrl> part_urls;
  // Unix seconds.
  std::int64_t started_at = 0;
  // Ascending part number when read back; never written by the session's own save.
  std::vector<UploadPart> parts;

  bool operator==(const UploadSession&) const = default;
};

}  // namespace yavorn::state
