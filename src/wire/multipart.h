#pragma once
// Records of a multipart upload: the part URLs the service hands out, and the parts storage
// accepted.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/engine_error.h"

namespace yavorn::wire {

struct PartUrl {
  std::uint32_t part_number = 0;
  std::string presigned_url;

  bool operator==(const PartUrl&) const = default;
};

struct UploadPart {
  std::uint32_t part_number = 0;
  // The ETag header of storage's answer exactly as received, quotes and all.
  std::string etag;

  bool operator==(const UploadPart&) const = default;
};

// The stored form of a session's part URLs: a compact JSON array of objects with the members
// "partNumber" and "presignedUrl" in this order; "[]" for an empty list.
std::string write_part_url_list(const std::vector<PartUrl>& parts);

// Reads the stored form back; EngineError::Decode with the reader's message when the text
// does not hold such a list.
Result<std::vector<PartUrl>> read_part_url_list(std::string_view text);

}  // namespace yavorn::wire
