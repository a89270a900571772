#include "platform/content_checksum.h"

#include "hydration/digest.h"

namespace yavorn::platform {

namespace {

constexpr std::uint64_t kPiece = 0x400000;

}  // namespace

Result<std::string> content_checksum(Platform& platform, const DriveRoot& root,
                                     std::string_view path, std::uint64_t size) {
  hydration::ContentDigest digest;
  std::uint64_t position = 0;
  while (position < size) {
    auto piece = platform.read_range(root, path, position, kPiece);
    if (!piece) return fail(piece.error());
    if (piece->empty()) break;
    digest.update(*piece);
    position += piece->size();
  }
  return digest.finish();
}

}  // namespace yavorn::platform
