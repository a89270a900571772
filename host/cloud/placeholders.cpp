// What the placeholder functions share: the record lock, content generations, the modes of
// incomplete files and the dropping of bytes; and the states a record or reparse tag tells.
#include "host/cloud/placeholders.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <mutex>
#include <optional>

#include "host/beneath/beneath.h"
#include "host/cloud/placeholders_shared.h"
#include "host/common/codes.h"
#include "host/files/read_marks.h"
#include "host/files/record.h"
#include "host/files/xattr.h"
#include "host/user/sync_roots.h"

namespace yavorn::host {

namespace placeholders_detail {

// Serialises the read-modify-write of records within this process. Never held while a
// fetch is raised: the transfer that answers it takes the lock on another thread.
std::mutex& record_lock() {
  static std::mutex m;
  return m;
}

// Bumped (under the record lock) whenever a file's bytes are dropped, by dehydration or a new
// size: bytes a fetch still open wrote before that are no longer the file's, and exposing
// them would record ranges whose bytes are gone.
std::mutex& generation_lock() {
  static std::mutex m;
  return m;
}

std::map<std::pair<dev_t, ino_t>, std::uint64_t>& generations() {
  static std::map<std::pair<dev_t, ino_t>, std::uint64_t> map;
  return map;
}

std::uint64_t generation_of(const struct stat& st) {
  std::lock_guard guard(generation_lock());
  const auto it = generations().find({st.st_dev, st.st_ino});
  return it == generations().end() ? 0 : it->second;
}

void drop_generation(const struct stat& st) {
  std::lock_guard guard(generation_lock());
  ++generations()[{st.st_dev, st.st_ino}];
}

std::int32_t hr_errno(int err) {
  if (err == EBADMSG) return kCorrupt;
  return hresult_from_errno(err);
}

std::int32_t hr_missing(int err, const std::string& path) {
  bool parent_missing = false;
  if (err == ENOENT) {
    struct stat st {};
    const std::string parent = stdfs::path(path).parent_path().string();
    parent_missing =
        parent.empty() || beneath::stat_at(parent, true, st) != 0 || !S_ISDIR(st.st_mode);
  }
  if (err == EBADMSG) return kCorrupt;
  return hresult_from_errno(err, false, parent_missing);
}

Node node_of(const fs::Handle& handle) {
  return Node{handle.fd_path(), true};
}

std::string current_path(const fs::Handle& handle) {
  char buffer[4096];
  const ssize_t n = ::readlink(handle.fd_path().c_str(), buffer, sizeof buffer);
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buffer) return handle.path();
  return std::string(buffer, static_cast<std::size_t>(n));
}

// The registered root holding the handle's item: the kernel's name of it is resolved already.
std::optional<sync_roots::SyncRootRecord> root_of_handle(const fs::Handle& handle) {
  char buffer[4096];
  const ssize_t n = ::readlink(handle.fd_path().c_str(), buffer, sizeof buffer);
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buffer) {
    return sync_roots::root_of(handle.path());
  }
  return sync_roots::root_of_resolved(std::string_view(buffer, static_cast<std::size_t>(n)));
}

// The registered root holding an item (a folder, mostly) opened beneath its root: the kernel's
// name of the descriptor is resolved already, so no second walk of the path is needed.
std::optional<sync_roots::SyncRootRecord> root_of_folder(int fd, const std::string& path) {
  char buffer[4096];
  const ssize_t n = ::readlink(beneath::fd_path(fd).c_str(), buffer, sizeof buffer);
  const std::string_view named(buffer, n > 0 ? static_cast<std::size_t>(n) : 0);
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buffer || named.ends_with(" (deleted)"))
    return sync_roots::root_of(path);
  return sync_roots::root_of_resolved(named);
}

timespec timespec_of(std::int64_t filetime) {
  timespec ts{};
  if (filetime == 0) {
    ts.tv_nsec = UTIME_OMIT;
    return ts;
  }
  const std::int64_t since_1970 = filetime - kUnixEpochAsFiletime;
  std::int64_t seconds = since_1970 / 10000000;
  std::int64_t rest = since_1970 % 10000000;
  if (rest < 0) {
    rest += 10000000;
    --seconds;
  }
  ts.tv_sec = static_cast<time_t>(seconds);
  ts.tv_nsec = static_cast<long>(rest * 100);
  return ts;
}

std::int64_t filetime_of(std::int64_t ns) {
  return ns / 100 + kUnixEpochAsFiletime;
}

std::uint32_t default_file_mode(bool read_only) {
  std::uint32_t mode = 0666u & ~static_cast<std::uint32_t>(record::current_umask());
  if (read_only) mode &= ~0222u;
  return mode;
}

// The load of a handle's item, with the codes of the Cf calls: 0x80070178 for an ordinary
// item, metadata-corrupt for an invalid record.
tl::expected<record::Loaded, std::int32_t> load_placeholder(const Node& node) {
  auto loaded = record::load(node);
  if (!loaded) return tl::unexpected(hr_errno(loaded.error()));
  if (loaded->kind == RecordKind::Ordinary) return tl::unexpected(kNotPlaceholder);
  if (loaded->kind == RecordKind::Invalid) return tl::unexpected(kCorrupt);
  return std::move(*loaded);
}

int open_for_write(const Node& node, int& fd) {
  return xattr::with_owner_access(node.path, node.follow, [&] {
    // Beneath the item's root, never through a link, and never held up by a FIFO.
    auto item = beneath::open_path(node.path, O_WRONLY);
    if (!item) return item.error();
    fd = item->fd.release();
    return 0;
  });
}

std::vector<ByteRange> clip(const std::vector<ByteRange>& ranges, std::uint64_t size) {
  std::vector<ByteRange> clipped;
  for (const ByteRange& range : ranges) {
    if (range.offset >= size) continue;
    clipped.push_back(ByteRange{range.offset, std::min(range.length, size - range.offset)});
  }
  return clipped;
}

// Present ranges of a placeholder file, the whole file when full.
tl::expected<std::vector<ByteRange>, int> ranges_of(const Node& node, const CfRecord& r,
                                                    std::uint64_t size) {
  if (r.full) {
    if (size == 0) return std::vector<ByteRange>{};
    return std::vector<ByteRange>{ByteRange{0, size}};
  }
  auto ranges = record::load_ranges(node);
  if (!ranges) return ranges;
  return clip(*ranges, size);
}

// As above for a placeholder just loaded: the list the load read is the one on the item.
tl::expected<std::vector<ByteRange>, int> ranges_of(const Node& node, const record::Loaded& loaded,
                                                    std::uint64_t size) {
  if (loaded.record->full || !loaded.ranges) return ranges_of(node, *loaded.record, size);
  return clip(*loaded.ranges, size);
}

std::vector<ByteRange> subtract(const std::vector<ByteRange>& ranges, std::uint64_t start,
                                std::uint64_t end) {
  std::vector<ByteRange> out;
  for (const ByteRange& r : ranges) {
    const std::uint64_t r_end = r.offset + r.length;
    if (r_end <= start || r.offset >= end) {
      out.push_back(r);
      continue;
    }
    if (r.offset < start) out.push_back(ByteRange{r.offset, start - r.offset});
    if (r_end > end) out.push_back(ByteRange{end, r_end - end});
  }
  return out;
}

// Every part of `ranges` that none of `minus` covers.
std::vector<ByteRange> subtract_all(std::vector<ByteRange> ranges,
                                    const std::vector<ByteRange>& minus) {
  for (const ByteRange& m : minus) ranges = subtract(ranges, m.offset, m.offset + m.length);
  return ranges;
}

Node fd_node(int fd) {
  return Node{"/proc/self/fd/" + std::to_string(fd), true};
}

// Punches [start, end) out of the file and keeps its times; through the leased descriptor
// when one is given.
int punch(const Node& node, const struct stat& st, std::uint64_t start, std::uint64_t end,
          int leased) {
  if (start >= end) return 0;
  int fd = leased;
  if (fd < 0) {
    if (const int err = open_for_write(node, fd); err != 0) return err;
  }
  int err = 0;
  if (::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(start),
                  static_cast<off_t>(end - start)) != 0) {
    err = errno;
    if ((err == EOPNOTSUPP || err == ENOSYS) && start == 0 &&
        end >= static_cast<std::uint64_t>(st.st_size)) {
      // No hole punching here: truncating to nothing and back leaves the same sparse file.
      err = (::ftruncate(fd, 0) == 0 && ::ftruncate(fd, st.st_size) == 0) ? 0 : errno;
    }
  }
  const timespec times[2] = {st.st_atim, st.st_mtim};
  ::futimens(fd, times);
  if (fd != leased) ::close(fd);
  return err;
}

// The mode an incomplete file may carry now: its complete mode once the reads listener has it
// marked, else none. Nothing is opened when nobody listens.
std::uint32_t incomplete_mode(const Node& node, std::uint32_t mode) {
  if (!read_marks::installed()) return 0;
  const int fd = ::open(node.path.c_str(), O_PATH | O_CLOEXEC | (node.follow ? 0 : O_NOFOLLOW));
  if (fd < 0) return 0;
  // A refusal of a named file leaves it closed; the listener tells it and asks again.
  const std::uint32_t given = read_marks::mode_of(read_marks::incomplete_mode(fd, mode));
  ::close(fd);
  return given;
}

// Withholds the permission of a file whose bytes are no longer all on disk.
int withhold(const Node& node, CfRecord& r, const struct stat& st) {
  if (!r.held_mode) r.held_mode = static_cast<std::uint32_t>(st.st_mode & 0777);
  return xattr::set_mode(node.path, incomplete_mode(node, *r.held_mode));
}

// Gives the permission back once every byte is on disk. `current`: the mode the file was
// just seen with, when known; a file that has it already is left alone.
int give_back(const Node& node, CfRecord& r, std::optional<mode_t> current) {
  if (!r.held_mode) return 0;
  if (!current || (*current & 0777) != (*r.held_mode & 0777)) {
    if (const int err = xattr::set_mode(node.path, *r.held_mode); err != 0) return err;
  }
  r.held_mode.reset();
  return 0;
}

// Drops the bytes [start, end) of a placeholder file (aligned inward to 4 KiB except at
// the end of the file). The caller holds the record lock, and the lease when it took one.
std::int32_t dehydrate_range(const Node& node, record::Loaded& loaded, std::uint64_t start,
                             std::uint64_t end, const PunchLease* lease) {
  CfRecord& r = *loaded.record;
  const auto size = static_cast<std::uint64_t>(loaded.st.st_size);
  end = std::min(end, size);
  start = (start + kBlock - 1) / kBlock * kBlock;
  if (end != size) end = end / kBlock * kBlock;
  if (start >= end) return S_OK;
  auto ranges = ranges_of(node, r, size);
  if (!ranges) return hr_errno(ranges.error());
  const bool was_in_sync = record::in_sync_now(r, loaded.st);
  drop_generation(loaded.st);
  const std::vector<ByteRange> left = record::merge(subtract(*ranges, start, end));
  if (record::covered(left, size) < size) {
    // Recorded as missing and closed to readers before a byte goes: a crash in between
    // leaves a file that fetches again, never one that reads as zeros.
    r.full = false;
    if (!r.held_mode) r.held_mode = static_cast<std::uint32_t>(loaded.st.st_mode & 0777);
    if (const int err = record::save_ranges(node, left); err != 0) return hr_errno(err);
    if (const int err = record::save(node, r); err != 0) return hr_errno(err);
    if (const int err = withhold(node, r, loaded.st); err != 0) return hr_errno(err);
  }
  // A tail that goes frees its last block whole: a punch past the end with KEEP_SIZE is allowed.
  const std::uint64_t punch_end = end == size ? (size + kBlock - 1) / kBlock * kBlock : end;
  if (const int err = punch(node, loaded.st, start, punch_end, lease ? lease->fd() : -1);
      err != 0) {
    return hr_errno(err);
  }
  struct stat after {};
  if (const int err = record::stat_node(node, after); err != 0) return hr_errno(err);
  record::restamp(r, was_in_sync, after);
  if (const int err = record::save(node, r); err != 0) return hr_errno(err);
  return S_OK;
}

std::int32_t set_identity(const Node& node, std::span<const std::uint8_t> identity) {
  const std::string_view bytes(reinterpret_cast<const char*>(identity.data()), identity.size());
  if (bytes.empty())
    return hr_errno(xattr::remove(node.path, record::kIdentityAttribute, node.follow));
  return hr_errno(xattr::set(node.path, record::kIdentityAttribute, bytes, node.follow));
}

}  // namespace placeholders_detail

std::uint32_t PlaceholderRecord::state_bits() const {
  if (kind == RecordKind::Ordinary) return CF_PLACEHOLDER_STATE_NO_STATES;
  if (kind == RecordKind::Invalid) return CF_PLACEHOLDER_STATE_INVALID;
  std::uint32_t bits = CF_PLACEHOLDER_STATE_PLACEHOLDER;
  if (in_sync) bits |= CF_PLACEHOLDER_STATE_IN_SYNC;
  if (!full) {
    bits |= CF_PLACEHOLDER_STATE_PARTIAL;
    if (on_disk_size > 0) bits |= CF_PLACEHOLDER_STATE_PARTIALLY_ON_DISK;
  }
  return bits;
}

std::uint32_t cf_get_placeholder_state_from_attribute_tag(std::uint32_t attributes,
                                                          std::uint32_t reparse_tag) {
  if (!(attributes & fs::FILE_ATTRIBUTE_REPARSE_POINT) ||
      (reparse_tag & ~fs::IO_REPARSE_TAG_CLOUD_MASK) != fs::IO_REPARSE_TAG_CLOUD) {
    return CF_PLACEHOLDER_STATE_NO_STATES;
  }
  const std::uint32_t nibble = (reparse_tag & fs::IO_REPARSE_TAG_CLOUD_MASK) >> 12;
  if (nibble & 0x8) return CF_PLACEHOLDER_STATE_INVALID;
  std::uint32_t state = CF_PLACEHOLDER_STATE_PLACEHOLDER;
  if (nibble & 0x1) state |= CF_PLACEHOLDER_STATE_IN_SYNC;
  if (nibble & 0x2) state |= CF_PLACEHOLDER_STATE_PARTIAL;
  if (nibble & 0x4) state |= CF_PLACEHOLDER_STATE_PARTIALLY_ON_DISK;
  return state;
}

}  // namespace yavorn::host
