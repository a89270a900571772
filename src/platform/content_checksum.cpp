#include "platform/content_checksum.h"

#include <algorithm>
#include <span>
#include <vector>

#include "hydration/digest.h"

namespace yavorn::platform {

namespace {

constexpr std::size_t kPiece = 0x400000;

}  // namespace

Result<std::string> content_checksum(Platform& platform, const DriveRoot& root,
                                     std::string_view path, std::uint64_t size) {
  hydration::ContentDigest digest;
  // One buffer for every piece: a fresh one per piece costs more in page faults than the
  // reading itself. (Reading the next piece on another thread while this one is hashed gained
  // nothing measurable, and lost much on a busy machine.)
  std::vector<std::uint8_t> buffer(static_cast<std::size_t>(std::min<std::uint64_t>(size, kPiece)));
  std::uint64_t position = 0;
  while (position < size) {
    const auto want =
        static_cast<std::size_t>(std::min<std::uint64_t>(size - position, buffer.size()));
    auto read = platform.read_into(root, path, position, std::span(buffer.data(), want));
    if (!read) return fail(read.error());
    digest.update(std::span(buffer.data(), *read));
    position += *read;
    // A short piece is the end of the file.
    if (*read < want) break;
  }
  return digest.finish();
}

}  // namespace yavorn::platform
