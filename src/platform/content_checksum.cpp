#include "platform/content_checksum.h"

#include <algorithm>
#include <future>
#include <span>
#include <system_error>
#include <vector>

#include "hydration/digest.h"

namespace yavorn::platform {

namespace {

constexpr std::size_t kPiece = 0x400000;

}  // namespace

Result<std::string> content_checksum(Platform& platform, const DriveRoot& root,
                                     std::string_view path, std::uint64_t size) {
  hydration::ContentDigest digest;
  const std::size_t buffer_size = static_cast<std::size_t>(std::min<std::uint64_t>(size, kPiece));
  // Two buffers, reused: the next piece is read while the current one is hashed, so a large
  // file costs about the hashing alone. Declared before the read in flight, which uses them.
  std::vector<std::uint8_t> current(buffer_size);
  std::vector<std::uint8_t> next(size > kPiece ? buffer_size : 0);
  const auto read = [&](std::uint64_t at, std::vector<std::uint8_t>& into) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(size - at, into.size()));
    return platform.read_into(root, path, at, std::span(into.data(), want));
  };
  std::future<Result<std::size_t>> ahead;
  const auto read_ahead = [&](std::uint64_t at) {
    try {
      ahead = std::async(std::launch::async, read, at, std::ref(next));
    } catch (const std::system_error&) {
      // No thread to spare: the piece is read when it is needed.
      std::promise<Result<std::size_t>> now;
      now.set_value(read(at, next));
      ahead = now.get_future();
    }
  };

  std::uint64_t position = 0;
  Result<std::size_t> got = size > 0 ? read(0, current) : Result<std::size_t>(0);
  while (true) {
    if (!got) return fail(got.error());
    const std::size_t n = *got;
    position += n;
    // A short piece is the end of the file.
    const bool more = n == current.size() && position < size;
    if (more) read_ahead(position);
    digest.update(std::span(current.data(), n));
    if (!more) break;
    got = ahead.get();
    std::swap(current, next);
  }
  return digest.finish();
}

}  // namespace yavorn::platform
