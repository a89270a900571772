// Transfers: the descriptor a fetch writes through, its bytes exposed or punched, and the
// content generations that tell a transfer its bytes are still the file's.
#include "host/cloud/placeholders.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include "host/beneath/beneath.h"
#include "host/cloud/placeholders_shared.h"
#include "host/common/codes.h"
#include "host/files/record.h"

namespace yavorn::host {

using namespace placeholders_detail;

namespace {

const std::int32_t kInvalidRequest = hresult_from_nt(STATUS_CLOUD_FILE_INVALID_REQUEST);

}  // namespace

std::int32_t open_for_transfer(std::string_view path, int* fd) {
  if (fs::holds_nul(path)) return hresult_from_win32(ERROR_INVALID_NAME);
  const std::string posix = fs::to_posix_path(path);
  const Node node{posix, false};
  auto loaded = load_placeholder(node);
  if (!loaded)
    return loaded.error() == hresult_from_win32(ERROR_FILE_NOT_FOUND) ? hr_missing(ENOENT, posix)
                                                                      : loaded.error();
  if (loaded->record->directory) return E_INVALIDARG;
  int opened = -1;
  if (const int err = open_for_write(node, opened); err != 0) return hr_missing(err, posix);
  struct stat st {};
  if (::fstat(opened, &st) != 0 || st.st_ino != loaded->st.st_ino ||
      st.st_dev != loaded->st.st_dev) {
    // Replaced between the look and the open: not the file that was asked for.
    ::close(opened);
    return hresult_from_win32(ERROR_FILE_NOT_FOUND);
  }
  *fd = opened;
  return S_OK;
}

std::int32_t write_unexposed(int fd, std::uint64_t offset, std::span<const std::uint8_t> bytes,
                             std::vector<ByteRange>* written) {
  const Node node = fd_node(fd);
  auto loaded = load_placeholder(node);
  if (!loaded) return loaded.error();
  const CfRecord& r = *loaded->record;
  if (r.directory) return E_INVALIDARG;
  const auto size = static_cast<std::uint64_t>(loaded->st.st_size);
  if (offset > size || bytes.size() > size - offset) return E_INVALIDARG;
  if (bytes.empty()) return S_OK;
  auto ranges = ranges_of(node, *loaded, size);
  if (!ranges) return hr_errno(ranges.error());
  // Bytes already exposed stay as they are: a reader may hold them, and they were checked.
  const std::vector<ByteRange> parts =
      record::merge(subtract_all({ByteRange{offset, bytes.size()}}, *ranges));
  int err = 0;
  for (const ByteRange& part : parts) {
    std::size_t done = 0;
    const std::uint8_t* from = bytes.data() + (part.offset - offset);
    while (done < part.length && err == 0) {
      const ssize_t n = ::pwrite(fd, from + done, static_cast<std::size_t>(part.length) - done,
                                 static_cast<off_t>(part.offset + done));
      if (n < 0) {
        if (errno != EINTR) err = errno;
        continue;
      }
      done += static_cast<std::size_t>(n);
    }
    if (done > 0 && written != nullptr) written->push_back(ByteRange{part.offset, done});
    if (err != 0) break;
  }
  // Hydration never changes the last-write time.
  const timespec times[2] = {loaded->st.st_atim, loaded->st.st_mtim};
  ::futimens(fd, times);
  if (written != nullptr) *written = record::merge(std::move(*written));
  return err == 0 ? S_OK : hr_errno(err);
}

std::uint64_t content_generation(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 ? generation_of(st) : 0;
}

std::uint64_t content_generation(dev_t dev, ino_t ino) {
  struct stat st {};
  st.st_dev = dev;
  st.st_ino = ino;
  return generation_of(st);
}

std::int32_t expose_written(int fd, const std::vector<ByteRange>& written,
                            std::optional<std::uint64_t> generation) {
  if (written.empty()) return S_OK;
  // A range is recorded only once its bytes are on the disk: one sync for all of them,
  // outside every lock.
  if (::fdatasync(fd) != 0) return hr_errno(errno);
  const Node node = fd_node(fd);
  std::lock_guard guard(record_lock());
  auto loaded = load_placeholder(node);
  if (!loaded) return loaded.error();
  CfRecord& r = *loaded->record;
  if (r.directory) return E_INVALIDARG;
  if (generation && *generation != generation_of(loaded->st)) return kInvalidRequest;
  if (r.full) return S_OK;
  const auto size = static_cast<std::uint64_t>(loaded->st.st_size);
  const bool was_in_sync = record::in_sync_now(r, loaded->st);
  // The list as the load just read it, under the lock.
  auto ranges = loaded->ranges ? tl::expected<std::vector<ByteRange>, int>(*loaded->ranges)
                               : record::load_ranges(node);
  if (!ranges) return hr_errno(ranges.error());
  const bool had_ranges = !ranges->empty();
  for (const ByteRange& w : record::merge(written)) {
    // Whole 4 KiB blocks only, or the tail up to the end of the file.
    const std::uint64_t end = std::min(w.offset + w.length, size);
    const std::uint64_t start = (w.offset + kBlock - 1) / kBlock * kBlock;
    const std::uint64_t stop = end == size ? end : end / kBlock * kBlock;
    if (start < stop) ranges->push_back(ByteRange{start, stop - start});
  }
  std::vector<ByteRange> merged = record::merge(std::move(*ranges));
  if (record::covered(merged, size) == size) {
    r.full = true;
    if (const int err = give_back(node, r, loaded->st.st_mode); err != 0) return hr_errno(err);
    merged.clear();
  }
  // An empty list is stored as none: nothing to drop when there was none.
  if (had_ranges || !merged.empty()) {
    if (const int err = record::save_ranges(node, merged); err != 0) return hr_errno(err);
  }
  // One look after the changes serves both the stamp and the record's binding.
  struct stat after {};
  std::int64_t birth = 0;
  if (const int err = beneath::stat_with_birth_at(node.path, node.follow, after, birth); err != 0)
    return hr_errno(err);
  record::restamp(r, was_in_sync, after);
  if (const int err = record::save_new(node, r, after, birth); err != 0) return hr_errno(err);
  return S_OK;
}

bool complete_if_nothing_missing(int fd, bool wait) {
  const Node node = fd_node(fd);
  // The access listener calls this: it must never wait for a thread whose own accesses it
  // answers, so a busy lock leaves the file as it is.
  std::unique_lock guard(record_lock(), std::defer_lock);
  if (wait) {
    guard.lock();
  } else if (!guard.try_lock()) {
    return false;
  }
  auto loaded = load_placeholder(node);
  if (!loaded) return false;
  CfRecord& r = *loaded->record;
  if (r.directory) return false;
  if (r.full) return true;
  const auto size = static_cast<std::uint64_t>(loaded->st.st_size);
  auto ranges = record::load_ranges(node);
  if (!ranges || record::first_missing(*ranges, 0, size) < size) return false;
  const bool was_in_sync = record::in_sync_now(r, loaded->st);
  r.full = true;
  if (give_back(node, r) != 0) return false;
  if (record::save_ranges(node, {}) != 0) return false;
  record::restamp(r, was_in_sync, loaded->st);
  return record::save(node, r) == 0;
}

std::int32_t punch_unexposed(int fd, const std::vector<ByteRange>& written) {
  if (written.empty()) return S_OK;
  const Node node = fd_node(fd);
  auto loaded = load_placeholder(node);
  if (!loaded) return loaded.error();
  const auto size = static_cast<std::uint64_t>(loaded->st.st_size);
  auto ranges = ranges_of(node, *loaded->record, size);
  if (!ranges) return hr_errno(ranges.error());
  int err = 0;
  for (ByteRange part : record::merge(subtract_all(record::merge(written), *ranges))) {
    // A tail is punched to the end of its block, or the block would keep its data.
    if (part.offset + part.length >= size)
      part.length = (size + kBlock - 1) / kBlock * kBlock - part.offset;
    if (::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(part.offset),
                    static_cast<off_t>(part.length)) == 0) {
      continue;
    }
    part.length = std::min(part.length, size - std::min(size, part.offset));
    // No hole punching here: zeros say no more than a hole does.
    const std::vector<std::uint8_t> zeros(
        static_cast<std::size_t>(std::min<std::uint64_t>(part.length, 1 << 20)));
    for (std::uint64_t at = part.offset; at < part.offset + part.length && err == 0;) {
      const auto n = ::pwrite(fd, zeros.data(),
                              static_cast<std::size_t>(std::min<std::uint64_t>(
                                  zeros.size(), part.offset + part.length - at)),
                              static_cast<off_t>(at));
      if (n < 0) {
        if (errno != EINTR) err = errno;
        continue;
      }
      at += static_cast<std::uint64_t>(n);
    }
  }
  const timespec times[2] = {loaded->st.st_atim, loaded->st.st_mtim};
  ::futimens(fd, times);
  return err == 0 ? S_OK : hr_errno(err);
}

tl::expected<bool, std::int32_t> fd_range_present(int fd, std::uint64_t offset,
                                                  std::uint64_t length) {
  const Node node = fd_node(fd);
  auto loaded = record::load(node);
  if (!loaded) return tl::unexpected(hr_errno(loaded.error()));
  if (loaded->kind == RecordKind::Invalid) return tl::unexpected(kCorrupt);
  if (loaded->kind == RecordKind::Ordinary || loaded->record->full) return true;
  const auto size = static_cast<std::uint64_t>(loaded->st.st_size);
  if (offset >= size) return true;
  auto ranges = ranges_of(node, *loaded->record, size);
  if (!ranges) return tl::unexpected(hr_errno(ranges.error()));
  const std::uint64_t end = length > size - offset ? size : offset + length;
  return record::first_missing(*ranges, offset, end) >= end;
}

std::int32_t write_transfer(std::string_view path, std::uint64_t offset,
                            std::span<const std::uint8_t> bytes) {
  int fd = -1;
  if (const std::int32_t opened = open_for_transfer(path, &fd); opened != S_OK) return opened;
  std::vector<ByteRange> written;
  std::int32_t result = write_unexposed(fd, offset, bytes, &written);
  if (result == S_OK) result = expose_written(fd, written);
  ::close(fd);
  return result;
}

}  // namespace yavorn::host
