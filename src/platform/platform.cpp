/*
 * Builds the error for a refused item path and gives adapters a fallback buffer read built on
 * `read_range`.
 */
#include "platform/platform.h"

#include <fmt/format.h>

#include <algorithm>

namespace yavorn::platform {

EngineError illegal_path(std::string_view path) {
  return EngineError::other(fmt::format("illegal engine path {}", path));
}

Result<std::size_t> Platform::read_into(const DriveRoot& root, std::string_view path,
                                        std::uint64_t offset, std::span<std::uint8_t> buffer) {
  auto bytes = read_range(root, path, offset, buffer.size());
  if (!bytes) return fail(bytes.error());
  // The smaller size wins, so an oversized answer cannot overrun the buffer.
  const std::size_t n = std::min(bytes->size(), buffer.size());
  std::copy_n(bytes->begin(), n, buffer.begin());
  return n;
}

}  // namespace yavorn::platform
