#include "host/cloud/placeholders.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <set>
#include <unordered_map>

#include "host/beneath/beneath.h"
#include "host/common/codes.h"
#include "host/common/faults.h"
#include "host/files/hydrate_hook.h"
#include "host/files/read_marks.h"
#include "host/files/record.h"
#include "host/files/security.h"
#include "host/files/xattr.h"
#include "host/user/sync_roots.h"
#include "host/watch/watch.h"
#include "log/log.h"

namespace yavorn::host {

namespace {

namespace stdfs = std::filesystem;
using record::CfRecord;
using record::Node;

constexpr std::string_view kTarget = "yavorn_sync::host::placeholders";
constexpr std::uint64_t kBlock = 4096;
constexpr std::int64_t kUnixEpochAsFiletime = 116444736000000000;

const std::int32_t kNotPlaceholder = hresult_from_win32(ERROR_NOT_A_CLOUD_FILE);
const std::int32_t kNotUnderRoot = hresult_from_nt(STATUS_CLOUD_FILE_NOT_UNDER_SYNC_ROOT);
const std::int32_t kCorrupt = hresult_from_nt(STATUS_CLOUD_FILE_METADATA_CORRUPT);
const std::int32_t kInvalidRequest = hresult_from_nt(STATUS_CLOUD_FILE_INVALID_REQUEST);
const std::int32_t kPinned = hresult_from_nt(STATUS_CLOUD_FILE_PINNED);
const std::int32_t kNotInSync = hresult_from_nt(STATUS_CLOUD_FILE_NOT_IN_SYNC);
const std::int32_t kUnsuccessful = hresult_from_nt(STATUS_CLOUD_FILE_UNSUCCESSFUL);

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

// A write lease held while a file's bytes are dropped: another program's open waits for its
// release, so nothing is written between the in-sync check and the punch. Its descriptor is
// the only one the punch may use: an open of our own would break the lease too.
class PunchLease {
 public:
  PunchLease() = default;
  PunchLease(const PunchLease&) = delete;
  PunchLease& operator=(const PunchLease&) = delete;
  ~PunchLease() {
    if (fd_ < 0) return;
    ::fcntl(fd_, F_SETLEASE, F_UNLCK);
    ::close(fd_);
  }

  // S_OK; the in-use code (0xD000CF08) when another program has the file open.
  std::int32_t take(const Node& node) {
    fs::ignore_lease_breaks();
    const int err = xattr::with_owner_access(node.path, node.follow, [&] {
      fd_ = ::open(node.path.c_str(),
                   O_RDWR | O_NONBLOCK | O_CLOEXEC | O_NOCTTY | (node.follow ? 0 : O_NOFOLLOW));
      return fd_ < 0 ? errno : 0;
    });
    if (err == EWOULDBLOCK) return kNotInSync;
    if (err != 0) return hr_errno(err);
    if (::fcntl(fd_, F_SETLEASE, F_WRLCK) == 0) return S_OK;
    const int lease_err = errno;
    if (lease_err != EAGAIN && lease_err != EBUSY) {
      // A file system without leases: the in-sync check alone, as before them.
      return S_OK;
    }
    ::close(fd_);
    fd_ = -1;
    return kNotInSync;
  }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

// Punches [start, end) out of the file and keeps its times; through the leased descriptor
// when one is given.
int punch(const Node& node, const struct stat& st, std::uint64_t start, std::uint64_t end,
          int leased = -1) {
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
int give_back(const Node& node, CfRecord& r, std::optional<mode_t> current = std::nullopt) {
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
                             std::uint64_t end, const PunchLease* lease = nullptr) {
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

bool valid_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\\') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

constexpr std::string_view kBuildingPrefix = ".yavorn-new-";
// The most files of one call built before they are named: their descriptors stay open until
// then, and one request of read marks serves them all.
constexpr std::size_t kFilesPerMarkRequest = 128;
constexpr std::size_t kBuildingDigits = 16;

std::string temp_name() {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  char text[32];
  std::snprintf(text, sizeof text, "%s%016llx", kBuildingPrefix.data(),
                static_cast<unsigned long long>(rng()));
  return text;
}

std::int32_t set_identity(const Node& node, std::span<const std::uint8_t> identity) {
  const std::string_view bytes(reinterpret_cast<const char*>(identity.data()), identity.size());
  if (bytes.empty())
    return hr_errno(xattr::remove(node.path, record::kIdentityAttribute, node.follow));
  return hr_errno(xattr::set(node.path, record::kIdentityAttribute, bytes, node.follow));
}

// What the creations in one folder share: the folder's descriptor, opened beneath its root
// (every entry is made relative to it, so a link put in place of a folder on the way is never
// made through), its path, and its DACL, read once.
struct CreateFolder {
  std::string base;
  // Held open while a file built in it waits for its name.
  std::shared_ptr<const beneath::Fd> fd;
  int dir = -1;
  struct stat st {};
  std::optional<security::FolderDacl> dacl;
};

// One statx for what a new item's record needs: its stat and its birth time.
int stat_new(int fd, struct stat& st, std::int64_t& birth) {
  return beneath::stat_with_birth(fd, "", AT_EMPTY_PATH, st, birth);
}

// What a creation made, as the watcher tells it from an item another program puts at its path.
own_creations::Made made_of(const struct stat& st, std::int64_t birth) {
  return own_creations::Made{st.st_dev, st.st_ino, birth};
}

// Gives the finished file, which has no name yet, its name in `dir`: through the descriptor
// itself, or through its /proc name where the kernel refuses that (an unprivileged caller
// without CAP_DAC_READ_SEARCH on older kernels). Never replaces an item.
int link_new(int fd, int dir, const std::string& name) {
  if (::linkat(fd, "", dir, name.c_str(), AT_EMPTY_PATH) == 0) return 0;
  if (errno != EPERM && errno != ENOENT) return errno;
  return ::linkat(AT_FDCWD, beneath::fd_path(fd).c_str(), dir, name.c_str(), AT_SYMLINK_FOLLOW) == 0
             ? 0
             : errno;
}

// A file of a call being built: whole but not yet named, its descriptor open.
struct BuiltFile {
  PlaceholderCreateInfo* entry = nullptr;
  // The folder it is named in, held until it is.
  std::shared_ptr<const CreateFolder> folder;
  int fd = -1;
  // The hidden name it is built under where the folder has no O_TMPFILE; empty otherwise.
  std::string temp_name;
  // Counted as built without a name in its folder until its name is expected.
  bool nameless = false;
  struct stat st {};
  std::int64_t birth = 0;
  // The mode it has once complete, and whether it is complete (nothing to fetch).
  std::uint32_t mode = 0;
  bool full = true;
};

// Lets go of a file that will not be named: its descriptor closed (a nameless file then
// vanishes), its hidden name removed, its folder's count of nameless files lowered.
void abandon_file(const CreateFolder& folder, BuiltFile& file) {
  if (file.fd >= 0) ::close(file.fd);
  file.fd = -1;
  if (file.nameless) own_creations::abandon_nameless(folder.base);
  file.nameless = false;
  if (!file.temp_name.empty()) ::unlinkat(folder.dir, file.temp_name.c_str(), 0);
  file.temp_name.clear();
}

// How property values are kept on an item.
std::string properties_text(const std::vector<ItemProperty>& values);

// Builds the file whole (size, times, identity, record, owner) without its name and without
// the mode it is read with: the mode of an incomplete file waits for its read mark.
std::int32_t build_file(const CreateFolder& folder, PlaceholderCreateInfo& entry, BuiltFile& file) {
  const int dir = folder.dir;
  const FsMetadata& m = entry.fs_metadata;
  if (m.file_size < 0) return E_INVALIDARG;
  const auto size = static_cast<std::uint64_t>(m.file_size);
  const bool read_only = (m.file_attributes & fs::FILE_ATTRIBUTE_READONLY) != 0;
  file.entry = &entry;
  // Nameless until it is whole, so it may take the mode the kernel gives a new file (the umask
  // applied) at once; nothing can open it by name meanwhile.
  file.fd = ::openat(dir, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
  if (file.fd < 0) {
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return hr_errno(errno);
    // No O_TMPFILE here: build it under a hidden name, then rename it without replacing.
    file.temp_name = temp_name();
    file.fd = ::openat(dir, file.temp_name.c_str(),
                       O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (file.fd < 0) {
      file.temp_name.clear();
      return hr_errno(errno);
    }
  }
  // The watcher's reports of the nameless file's changes are this process's own until the
  // expectation of its name ends them.
  file.nameless = file.temp_name.empty();
  if (file.nameless) own_creations::build_nameless(folder.base);
  auto fail = [&](std::int32_t code) {
    abandon_file(folder, file);
    return code;
  };
  const int fd = file.fd;
  const Node node{beneath::fd_path(fd), true};
  security::give_to_folder_owner(dir, folder.st, fd);
  if (::ftruncate(fd, static_cast<off_t>(size)) != 0) return fail(hr_errno(errno));
  const timespec times[2] = {timespec_of(m.last_access_time), timespec_of(m.last_write_time)};
  if (::futimens(fd, times) != 0) return fail(hr_errno(errno));
  if (const std::int32_t code = set_identity(node, entry.file_identity); code != S_OK)
    return fail(code);
  if (const int err = stat_new(fd, file.st, file.birth); err != 0) return fail(hr_errno(err));
  CfRecord r;
  r.directory = false;
  r.full = size == 0;
  r.created = m.creation_time;
  record::restamp(r, (entry.flags & CF_PLACEHOLDER_CREATE_FLAG_MARK_IN_SYNC) != 0, file.st);
  file.mode = file.temp_name.empty() ? static_cast<std::uint32_t>(file.st.st_mode & 0666)
                                     : default_file_mode(false);
  if (read_only) file.mode &= ~0222u;
  file.full = r.full;
  if (!r.full) r.held_mode = file.mode;
  if (const int err = record::save_new(node, r, file.st, file.birth); err != 0)
    return fail(hr_errno(err));
  // While it has no name and is still writable: a file read-only from the start needs no
  // lift of its mode for them.
  if (!entry.properties.empty()) {
    if (const int err =
            xattr::set(node.path, record::kPropsAttribute, properties_text(entry.properties), true);
        err != 0) {
      return fail(hr_errno(err));
    }
  }
  return S_OK;
}

// Gives a built file the mode it may carry now (`given`: its read mark's answer when
// incomplete), then its name, never replacing an item. The descriptor is closed either way.
std::int32_t name_file(const CreateFolder& folder, BuiltFile& file, std::uint32_t given) {
  const int dir = folder.dir;
  const std::string& name = file.entry->relative_file_name;
  const Node node{beneath::fd_path(file.fd), true};
  auto fail = [&](std::int32_t code) {
    // Marked for its reads, and let go without a name: nobody can reach it, and the service
    // is not to keep its mark.
    if (!file.full && given != 0) read_marks::drop_mark(file.fd);
    abandon_file(folder, file);
    return code;
  };
  // Through the host's mode change: for an unprivileged user, the attributes of a file
  // without permission are kept aside. An incomplete file is readable only once the read
  // listener watches it.
  if ((file.st.st_mode & 07777) != given) {
    if (const int err = xattr::set_mode(node.path, given); err != 0) return fail(hr_errno(err));
  }
  int linked = 0;
  if (file.temp_name.empty()) {
    // Expected before the name appears, so the watcher's event can never come first.
    const std::string path = folder.base + "/" + name;
    own_creations::expect(path, true, {}, made_of(file.st, file.birth));
    file.nameless = false;
    linked = link_new(file.fd, dir, name);
    if (linked != 0) own_creations::withdraw(path);
  } else {
    linked = ::renameat2(dir, file.temp_name.c_str(), dir, name.c_str(), RENAME_NOREPLACE) == 0
                 ? 0
                 : errno;
    if (linked == 0) file.temp_name.clear();
  }
  if (linked != 0) {
    return fail(linked == EEXIST ? hresult_from_win32(ERROR_ALREADY_EXISTS) : hr_errno(linked));
  }
  security::inherit_dacl(folder.dacl, node.path, false);
  ::close(file.fd);
  file.fd = -1;
  return S_OK;
}

// Names the files built so far: the marks of every incomplete one asked in one request (one
// sync of the listener's journal for all of them), then each given its mode and its name in
// order. Each entry keeps its own result.
void name_built_files(std::vector<BuiltFile>& built) {
  std::vector<int> fds;
  std::vector<std::uint32_t> modes;
  // As each file was given it: the keeper of marked files' handles need not read it back.
  std::vector<std::string_view> identities;
  for (const BuiltFile& file : built) {
    if (file.full) continue;
    fds.push_back(file.fd);
    modes.push_back(file.mode);
    const std::vector<std::uint8_t>& identity = file.entry->file_identity;
    identities.emplace_back(reinterpret_cast<const char*>(identity.data()), identity.size());
  }
  // Without a listener every answer is 0: an incomplete file nobody serves stays closed.
  if (!fds.empty()) read_marks::incomplete_modes(fds, modes, identities);
  std::size_t next_mark = 0;
  for (BuiltFile& file : built) {
    const std::uint32_t given = file.full ? file.mode : modes[next_mark++];
    if (read_marks::refused(given)) {
      // Named at mode 0 it would still read as zeros to root: it waits for a later pass.
      const int err = read_marks::refusal_of(given);
      log::warn(kTarget,
                "the reads service refused to mark an online-only file; it is left out until a "
                "later pass",
                {log::text("path", file.folder->base + "/" + file.entry->relative_file_name),
                 log::text("error", std::strerror(err))});
      abandon_file(*file.folder, file);
      file.entry->result = hr_errno(err != 0 ? err : EPERM);
      continue;
    }
    file.entry->result = name_file(*file.folder, file, given);
  }
  built.clear();
}

std::int32_t create_folder_placeholder(const CreateFolder& folder, const std::string& name,
                                       const PlaceholderCreateInfo& entry) {
  const int dir = folder.dir;
  const FsMetadata& m = entry.fs_metadata;
  const std::string temp = temp_name();
  // Expected before each name appears, so the watcher's event can never come first. What the
  // kernel reports of it under its hidden name meanwhile is this process's own.
  const std::string temp_path = folder.base + "/" + temp;
  own_creations::build_hidden(temp_path);
  own_creations::expect(temp_path);
  if (::mkdirat(dir, temp.c_str(), 0777) != 0) {
    const int err = errno;
    own_creations::withdraw(temp_path);
    own_creations::abandon_hidden(temp_path);
    return hr_errno(err);
  }
  // The new folder is opened once and every record is written through that descriptor.
  const int fd = ::openat(dir, temp.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    ::unlinkat(dir, temp.c_str(), AT_REMOVEDIR);
    own_creations::abandon_hidden(temp_path);
    return hr_errno(err);
  }
  const Node node = fd_node(fd);
  auto fail = [&](std::int32_t code) {
    record::clear(node);
    ::close(fd);
    ::unlinkat(dir, temp.c_str(), AT_REMOVEDIR);
    own_creations::abandon_hidden(temp_path);
    return code;
  };
  security::give_to_folder_owner(dir, folder.st, fd);
  if (const std::int32_t code = set_identity(node, entry.file_identity); code != S_OK)
    return fail(code);
  security::inherit_dacl(folder.dacl, node.path, true);
  const timespec times[2] = {timespec_of(m.last_access_time), timespec_of(m.last_write_time)};
  if (::futimens(fd, times) != 0) return fail(hr_errno(errno));
  struct stat st {};
  std::int64_t birth = 0;
  if (const int err = stat_new(fd, st, birth); err != 0) return fail(hr_errno(err));
  CfRecord r;
  r.directory = true;
  r.full = true;
  r.created = m.creation_time;
  record::restamp(r, (entry.flags & CF_PLACEHOLDER_CREATE_FLAG_MARK_IN_SYNC) != 0, st);
  if (const int err = record::save_new(node, r, st, birth); err != 0) return fail(hr_errno(err));
  const std::string path = folder.base + "/" + name;
  own_creations::expect(path, false, temp_path, made_of(st, birth));
  if (::renameat2(dir, temp.c_str(), dir, name.c_str(), RENAME_NOREPLACE) != 0) {
    const int err = errno;
    own_creations::withdraw(path);
    return fail(err == EEXIST || err == ENOTEMPTY ? hresult_from_win32(ERROR_ALREADY_EXISTS)
                                                  : hr_errno(err));
  }
  ::close(fd);
  return S_OK;
}

// What the creations of a run of creations learned of their folders: that each lies under a
// registered root, and its DACL. A projection makes a page of items in one call, its files spread
// over many folders, and these do not change between two of its calls unless something moves a
// folder or writes the registry or a folder's record. What was learned of a folder is used again
// only within the same run, for the same folder descriptor (kept while the folder stands where it
// was: a move, removal or replacement gives another one), and while this process has written
// neither the registry nor any folder's record since it was learned. A change another process
// makes to the registry or to a folder's record, or a move of the root folder itself (no kept
// folder's watch sees it), counts from the next run: until that run's end, its creations may
// still be made there.
struct RunFolder {
  // Not held open by this: a folder dropped meanwhile is no longer this one. Compared by owner,
  // so an expired one never matches a descriptor opened since.
  std::weak_ptr<const beneath::Fd> fd;
  // The folder's inode and birth time: where the folder was let go by the kept ones and opened
  // again at its path, it is this folder only if they are the same (a folder put in its place is
  // another inode, or one born later).
  dev_t dev = 0;
  ino_t ino = 0;
  std::int64_t birth = 0;
  std::optional<security::FolderDacl> dacl;
};

struct RunFolders {
  // What every entry was learned under; a change of any of them drops them all.
  std::uint64_t run = 0;
  std::uint64_t registry_writes = 0;
  std::uint64_t folder_writes = 0;
  std::unordered_map<std::string, RunFolder> by_base;
  // The attached roots found to lie under a registered root: a folder opened beneath one of
  // them lies under it too, whether or not the run has made anything in it yet.
  std::vector<std::weak_ptr<const beneath::Fd>> registered_roots;
};

// The most folders remembered at once: past it they are all let go and learned again.
constexpr std::size_t kRunFoldersKept = 16384;

std::mutex run_folders_mutex;
RunFolders run_folders;

// The birth time of the folder open as `fd`, whose stat is `st`; false when the file system keeps
// none (nothing is then known of it but by its descriptor) or it is no longer `st`'s inode.
bool stat_birth(int fd, const struct stat& st, std::int64_t& birth) {
  struct stat now {};
  if (beneath::stat_with_birth(fd, "", AT_EMPTY_PATH, now, birth) != 0) return false;
  return birth != 0 && now.st_dev == st.st_dev && now.st_ino == st.st_ino;
}

bool same_owner(const std::weak_ptr<const beneath::Fd>& kept,
                const std::shared_ptr<const beneath::Fd>& fd) {
  return !kept.owner_before(fd) && !fd.owner_before(kept);
}

// Whether the attached root `root` lies under a registered root, by the kernel's name of it. False
// where that name cannot be had (the root removed, or a name too long): its folders are then
// looked at one by one.
bool root_registered(const beneath::Fd& root) {
  char buffer[4096];
  const ssize_t n = ::readlink(beneath::fd_path(root.get()).c_str(), buffer, sizeof buffer);
  const std::string_view named(buffer, n > 0 ? static_cast<std::size_t>(n) : 0);
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buffer || named.ends_with(" (deleted)"))
    return false;
  return sync_roots::root_of_resolved(named).has_value();
}

// The DACL of the folder `fd` opened at `base` (beneath the attached root `root`, when one holds
// it), once it is known to lie under a registered root; nullopt (in `under_root` false) when it
// is not.
std::optional<security::FolderDacl> folder_rule(const std::string& base,
                                                const std::shared_ptr<const beneath::Fd>& fd,
                                                const std::shared_ptr<const beneath::Fd>& root,
                                                const struct stat& st, bool& under_root) {
  const std::optional<std::uint64_t> run = own_creations::current_run();
  // Counted before the looks below: a write made meanwhile makes what they saw count as old.
  const std::uint64_t registry_writes = sync_roots::writes();
  const std::uint64_t folder_writes = security::folder_writes();
  const auto current = [&](const RunFolders& kept) {
    return kept.run == *run && kept.registry_writes == registry_writes &&
           kept.folder_writes == folder_writes;
  };
  if (run) {
    std::lock_guard lock(run_folders_mutex);
    if (current(run_folders)) {
      const auto found = run_folders.by_base.find(base);
      if (found != run_folders.by_base.end() && same_owner(found->second.fd, fd)) {
        under_root = true;
        return found->second.dacl;
      }
    }
  }
  // Opened again since (the kept folders let it go): the same inode, born when it was.
  std::int64_t birth = 0;
  const bool born_known = run && stat_birth(fd->get(), st, birth);
  if (born_known) {
    std::lock_guard lock(run_folders_mutex);
    if (current(run_folders)) {
      const auto found = run_folders.by_base.find(base);
      if (found != run_folders.by_base.end() && found->second.dev == st.st_dev &&
          found->second.ino == st.st_ino && found->second.birth == birth) {
        found->second.fd = fd;
        under_root = true;
        return found->second.dacl;
      }
    }
  }
  // Beneath an attached root this run found registered: under it too (opened beneath it, no
  // link or ".." leads out). Any other is looked at by its own kernel name.
  bool root_known = false;
  if (run && root) {
    std::lock_guard lock(run_folders_mutex);
    root_known = current(run_folders) &&
                 std::ranges::any_of(run_folders.registered_roots,
                                     [&](const auto& kept) { return same_owner(kept, root); });
  }
  const bool root_found = !root_known && run && root && root_registered(*root);
  under_root = root_known || root_found || root_of_folder(fd->get(), base).has_value();
  if (!under_root) return std::nullopt;
  auto dacl = security::folder_dacl(fd->get(), st);
  if (!run) return dacl;
  std::lock_guard lock(run_folders_mutex);
  if (!current(run_folders)) {
    // Learned under newer counts than what is kept (or the first of a run): the rest is old.
    // Kept under older ones than a look made meanwhile: this one is old itself.
    if (run_folders.run == *run && (run_folders.registry_writes > registry_writes ||
                                    run_folders.folder_writes > folder_writes)) {
      return dacl;
    }
    run_folders.by_base.clear();
    run_folders.registered_roots.clear();
    run_folders.run = *run;
    run_folders.registry_writes = registry_writes;
    run_folders.folder_writes = folder_writes;
  }
  if (root_found) run_folders.registered_roots.push_back(root);
  if (run_folders.by_base.size() >= kRunFoldersKept) {
    run_folders.by_base.clear();
    run_folders.registered_roots.clear();
  }
  run_folders.by_base.insert_or_assign(
      base, RunFolder{fd, st.st_dev, st.st_ino, born_known ? birth : 0, dacl});
  return dacl;
}

// What every entry is checked for before anything is made: the fault injected for it, its
// name, its identity, and the folder's rule for creations. S_OK when it may be made.
std::int32_t check_entry(const CreateFolder& folder, const PlaceholderCreateInfo& entry) {
  if (const auto fault = faults::take("CfCreatePlaceholders entry")) return *fault;
  if (!valid_name(entry.relative_file_name)) return E_INVALIDARG;
  if (entry.file_identity.size() > CF_PLACEHOLDER_MAX_FILE_IDENTITY_LENGTH) return E_INVALIDARG;
  const std::string& name = entry.relative_file_name;
  const bool directory = (entry.fs_metadata.file_attributes & fs::FILE_ATTRIBUTE_DIRECTORY) != 0;
  if (const std::int32_t denied = security::check_create(folder.dacl, directory); denied != S_OK) {
    // An existing name is told as such first, as the creation itself would.
    struct stat st {};
    if (::fstatat(folder.dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
      return hresult_from_win32(ERROR_ALREADY_EXISTS);
    return denied;
  }
  // An existing name is found by the link or rename that would replace it, which never does.
  return S_OK;
}

bool is_directory_entry(const PlaceholderCreateInfo& entry) {
  return (entry.fs_metadata.file_attributes & fs::FILE_ATTRIBUTE_DIRECTORY) != 0;
}

std::string json_text(std::string_view bytes) {
  return nlohmann::json(std::string(bytes))
      .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string properties_text(const std::vector<ItemProperty>& values) {
  std::string text = "[";
  for (const ItemProperty& v : values) {
    if (text.size() > 1) text += ",";
    text += "[" + std::to_string(v.id) + "," + json_text(v.value) + "," +
            json_text(v.icon_resource) + "]";
  }
  text += "]";
  return text;
}

}  // namespace

bool is_building_name(std::string_view name) {
  if (!name.starts_with(kBuildingPrefix)) return false;
  const std::string_view digits = name.substr(kBuildingPrefix.size());
  return digits.size() == kBuildingDigits &&
         digits.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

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

std::int32_t cf_create_placeholders(std::string_view base_directory,
                                    std::span<PlaceholderCreateInfo> entries, std::uint32_t flags,
                                    std::uint32_t* entries_processed) {
  PlaceholderCreateGroup group{base_directory, entries};
  cf_create_placeholders_in_folders(std::span(&group, 1), flags);
  if (entries_processed != nullptr) *entries_processed = group.entries_processed;
  return group.result;
}

void cf_create_placeholders_in_folders(std::span<PlaceholderCreateGroup> groups,
                                       std::uint32_t flags) {
  // No record lock: each entry is a new item, built whole before it appears under its name.
  // Files are built first, in whichever folder, and named together, up to kFilesPerMarkRequest
  // at a time, so their read marks cost one request. A folder needs no mark: it is made in its
  // turn while the files before it wait, unless one of them would take its name or lies on the
  // way to a folder of the call; those are named first, so every entry ends as it would in a
  // call of its own. With STOP_ON_ERROR each file is named before the next is built: nothing
  // after a failure is touched.
  const bool stop_on_error = (flags & CF_CREATE_FLAG_STOP_ON_ERROR) != 0;
  const std::size_t per_request = stop_on_error ? 1 : kFilesPerMarkRequest;
  std::vector<BuiltFile> built;
  // The paths the built files will take.
  std::set<std::string, std::less<>> waiting;
  const auto name_built = [&] {
    name_built_files(built);
    waiting.clear();
  };
  // Whether `path` is a waiting file's, or lies below one.
  const auto waits_at_or_above = [&](std::string_view path) {
    if (waiting.empty()) return false;
    while (true) {
      if (waiting.contains(path)) return true;
      const std::size_t slash = path.rfind('/');
      if (slash == std::string_view::npos || slash == 0) return false;
      path = path.substr(0, slash);
    }
  };
  bool stopped = false;
  for (PlaceholderCreateGroup& group : groups) {
    group.entries_processed = 0;
    group.result = S_OK;
    for (PlaceholderCreateInfo& entry : group.entries) entry.result = S_OK;
    if (stopped) continue;
    if (const auto fault = faults::take("CfCreatePlaceholders")) {
      group.result = *fault;
      stopped = stop_on_error;
      continue;
    }
    if (fs::holds_nul(group.base_directory)) {
      group.result = hresult_from_win32(ERROR_INVALID_NAME);
      stopped = stop_on_error;
      continue;
    }
    std::string base = fs::to_posix_path(group.base_directory);
    while (base.size() > 1 && base.back() == '/') base.pop_back();
    if (waits_at_or_above(base)) name_built();
    // The folder is resolved beneath its root, once for the runs of creations a projection
    // makes in it; a link in its place is no folder here.
    auto opened = beneath::open_folder(base);
    if (!opened) {
      const int err = opened.error();
      group.result = err == ELOOP || err == ENXIO || err == ENOTDIR
                         ? hresult_from_win32(ERROR_DIRECTORY)
                         : hresult_from_win32(ERROR_PATH_NOT_FOUND);
      stopped = stop_on_error;
      continue;
    }
    // Its DACL read through the descriptor just opened: no second walk to it.
    bool under_root = false;
    auto dacl = folder_rule(base, opened->fd, opened->root, opened->st, under_root);
    if (!under_root) {
      group.result = kNotUnderRoot;
      stopped = stop_on_error;
      continue;
    }
    const int dir = opened->fd->get();
    const auto made_in = std::make_shared<const CreateFolder>(
        CreateFolder{std::move(base), opened->fd, dir, opened->st, std::move(dacl)});
    for (PlaceholderCreateInfo& entry : group.entries) {
      entry.result = check_entry(*made_in, entry);
      if (entry.result == S_OK && is_directory_entry(entry)) {
        if (waits_at_or_above(made_in->base + "/" + entry.relative_file_name)) name_built();
        entry.result = create_folder_placeholder(*made_in, entry.relative_file_name, entry);
      } else if (entry.result == S_OK) {
        BuiltFile file;
        file.folder = made_in;
        // S_OK until its naming tells otherwise.
        entry.result = build_file(*made_in, entry, file);
        if (entry.result == S_OK) {
          waiting.insert(made_in->base + "/" + entry.relative_file_name);
          built.push_back(std::move(file));
          if (built.size() >= per_request) name_built();
        }
      }
      ++group.entries_processed;
      if (entry.result != S_OK && stop_on_error) {
        stopped = true;
        break;
      }
    }
  }
  name_built();
}

std::int32_t cf_convert_to_placeholder(const fs::Handle& handle,
                                       std::span<const std::uint8_t> identity,
                                       std::uint32_t flags) {
  if (const auto fault = faults::take("CfConvertToPlaceholder")) return *fault;
  if (!handle.valid()) return hresult_from_win32(ERROR_INVALID_HANDLE);
  if (identity.size() > CF_PLACEHOLDER_MAX_FILE_IDENTITY_LENGTH) return E_INVALIDARG;
  if (!root_of_handle(handle)) return kNotUnderRoot;
  const Node node = node_of(handle);
  std::unique_lock guard(record_lock());
  auto loaded = record::load(node);
  if (!loaded) return hr_errno(loaded.error());
  const bool directory = S_ISDIR(loaded->st.st_mode);
  if (!directory && !S_ISREG(loaded->st.st_mode)) return E_INVALIDARG;
  if (!directory && loaded->st.st_nlink > 1)
    return hresult_from_nt(STATUS_CLOUD_FILE_INCOMPATIBLE_HARDLINKS);
  CfRecord r;
  bool was_in_sync = false;
  if (loaded->kind == RecordKind::Placeholder) {
    r = *loaded->record;
    was_in_sync = record::in_sync_now(r, loaded->st);
  } else {
    // Attributes a copy brought along (ranges, properties) belong to the copy's source.
    if (const int err = record::clear(node); err != 0) return hr_errno(err);
    r.directory = directory;
    r.full = true;
    const std::int64_t birth = record::birth_ns(node);
    r.created = filetime_of(birth != 0 ? birth : record::mtime_ns(loaded->st));
  }
  if (const std::int32_t code = set_identity(node, identity); code != S_OK) return code;
  record::restamp(r, (flags & CF_CONVERT_FLAG_MARK_IN_SYNC) != 0 || was_in_sync, loaded->st);
  if (const int err = record::save(node, r); err != 0) return hr_errno(err);
  if ((flags & CF_CONVERT_FLAG_DEHYDRATE) && !directory) {
    auto again = load_placeholder(node);
    if (!again) return again.error();
    if (again->record->pin == CF_PIN_STATE_PINNED) return kPinned;
    return dehydrate_range(node, *again, 0, std::numeric_limits<std::uint64_t>::max());
  }
  return S_OK;
}

std::int32_t cf_update_placeholder(const fs::Handle& handle, const FsMetadata* metadata,
                                   std::span<const std::uint8_t> identity, std::uint32_t flags) {
  if (const auto fault = faults::take("CfUpdatePlaceholder")) return *fault;
  if (!handle.valid()) return hresult_from_win32(ERROR_INVALID_HANDLE);
  if (identity.size() > CF_PLACEHOLDER_MAX_FILE_IDENTITY_LENGTH) return E_INVALIDARG;
  const Node node = node_of(handle);
  std::lock_guard guard(record_lock());
  auto loaded = load_placeholder(node);
  if (!loaded) return loaded.error();
  CfRecord& r = *loaded->record;
  const bool was_in_sync = record::in_sync_now(r, loaded->st);
  const bool dehydrate = (flags & CF_UPDATE_FLAG_DEHYDRATE) != 0 && !r.directory;
  if (dehydrate && r.pin == CF_PIN_STATE_PINNED) return kPinned;
  // The content is another one now: what a fetch still open writes is not it.
  if (dehydrate) drop_generation(loaded->st);
  if (!r.directory) {
    const auto current_size = static_cast<std::uint64_t>(loaded->st.st_size);
    const std::uint64_t new_size = metadata != nullptr && metadata->file_size >= 0
                                       ? static_cast<std::uint64_t>(metadata->file_size)
                                       : current_size;
    auto ranges = ranges_of(node, r, current_size);
    if (!ranges) return hr_errno(ranges.error());
    const bool data_present = record::covered(*ranges, current_size) > 0;
    if (new_size != current_size && data_present && !dehydrate) return kInvalidRequest;
    if (dehydrate && data_present) {
      // Decided on a file the caller found unchanged: an edit saved since is not punched.
      PunchLease lease;
      if (flags & CF_UPDATE_FLAG_VERIFY_IN_SYNC) {
        if (const std::int32_t code = lease.take(node); code != S_OK) return code;
        if (const int err = record::stat_node(node, loaded->st); err != 0) return hr_errno(err);
        if (!record::in_sync_now(r, loaded->st)) return kNotInSync;
      }
      if (const std::int32_t code = dehydrate_range(node, *loaded, 0, current_size, &lease);
          code != S_OK)
        return code;
      auto again = load_placeholder(node);
      if (!again) return again.error();
      *loaded = std::move(*again);
    }
    if (new_size != current_size) {
      int fd = -1;
      if (const int err = open_for_write(node, fd); err != 0) return hr_errno(err);
      drop_generation(loaded->st);
      const int rc = ::ftruncate(fd, static_cast<off_t>(new_size));
      const int err = rc == 0 ? 0 : errno;
      ::close(fd);
      if (err != 0) return hr_errno(err);
      record::save_ranges(node, {});
      r.full = new_size == 0;
      if (r.full) {
        if (const int gerr = give_back(node, r); gerr != 0) return hr_errno(gerr);
      } else if (const int werr = withhold(node, r, loaded->st); werr != 0) {
        return hr_errno(werr);
      }
    }
  }
  if (metadata != nullptr) {
    const timespec times[2] = {timespec_of(metadata->last_access_time),
                               timespec_of(metadata->last_write_time)};
    if (::utimensat(AT_FDCWD, node.path.c_str(), times, 0) != 0) return hr_errno(errno);
    if (metadata->creation_time != 0) r.created = metadata->creation_time;
    const std::uint32_t a = metadata->file_attributes;
    r.pin = (a & fs::FILE_ATTRIBUTE_PINNED)     ? CF_PIN_STATE_PINNED
            : (a & fs::FILE_ATTRIBUTE_UNPINNED) ? CF_PIN_STATE_UNPINNED
                                                : CF_PIN_STATE_UNSPECIFIED;
    if (!r.directory) {
      const bool read_only = (a & fs::FILE_ATTRIBUTE_READONLY) != 0;
      if (r.held_mode) {
        const std::uint32_t held =
            (read_only ? (*r.held_mode & ~0222u) : (*r.held_mode | default_file_mode(false))) &
            0777u;
        // An online-only file being served carries the write bits its document gives.
        if (held != *r.held_mode && !r.full) {
          const std::uint32_t given = incomplete_mode(node, held);
          if (const int err = xattr::set_mode(node.path, given); err != 0) return hr_errno(err);
        }
        r.held_mode = held;
      } else {
        struct stat now {};
        if (const int err = record::stat_node(node, now); err != 0) return hr_errno(err);
        const mode_t mode = now.st_mode & 07777;
        const mode_t next =
            read_only ? (mode & ~0222) : ((mode & 0222) ? mode : mode | default_file_mode(false));
        // A setuid or setgid bit is never kept, even where nothing else changes.
        if ((next & 0777) != mode) {
          if (const int err = xattr::set_mode(node.path, next); err != 0) return hr_errno(err);
        }
      }
    }
  }
  if (!identity.empty()) {
    if (const std::int32_t code = set_identity(node, identity); code != S_OK) return code;
  }
  bool in_sync = was_in_sync;
  if (flags & CF_UPDATE_FLAG_MARK_IN_SYNC) in_sync = true;
  if (flags & CF_UPDATE_FLAG_CLEAR_IN_SYNC) in_sync = false;
  struct stat after {};
  if (const int err = record::stat_node(node, after); err != 0) return hr_errno(err);
  record::restamp(r, in_sync, after);
  if (const int err = record::save(node, r); err != 0) return hr_errno(err);
  return S_OK;
}

std::int32_t cf_revert_placeholder(const fs::Handle& handle, std::uint32_t /*flags*/) {
  if (const auto fault = faults::take("CfRevertPlaceholder")) return *fault;
  if (!handle.valid()) return hresult_from_win32(ERROR_INVALID_HANDLE);
  const Node node = node_of(handle);
  std::lock_guard guard(record_lock());
  auto loaded = record::load(node);
  if (!loaded) return hr_errno(loaded.error());
  if (loaded->kind == RecordKind::Ordinary) return kNotPlaceholder;
  if (loaded->kind == RecordKind::Placeholder) {
    CfRecord& r = *loaded->record;
    if (!r.directory && !r.full) return kInvalidRequest;
    if (const int err = give_back(node, r); err != 0) return hr_errno(err);
  }
  if (const int err = record::clear(node); err != 0) return hr_errno(err);
  // An ordinary file from now on: a mark still held since its hydration is of no use.
  if (loaded->kind == RecordKind::Placeholder && !loaded->record->directory) {
    read_marks::drop_mark(handle.fd());
  }
  return S_OK;
}

std::int32_t cf_hydrate_placeholder(const fs::Handle& handle, std::int64_t offset,
                                    std::int64_t length, std::uint32_t /*flags*/) {
  if (const auto fault = faults::take("CfHydratePlaceholder")) return *fault;
  if (!handle.valid()) return hresult_from_win32(ERROR_INVALID_HANDLE);
  if (offset < 0 || length < -1) return E_INVALIDARG;
  const std::string path = current_path(handle);
  if (!sync_roots::root_of(path)) return kNotUnderRoot;
  const Node node = node_of(handle);
  std::uint64_t want = 0;
  {
    std::lock_guard guard(record_lock());
    auto loaded = load_placeholder(node);
    if (!loaded) return loaded.error();
    if (loaded->record->directory || loaded->record->full) return S_OK;
    want = length == -1 ? std::numeric_limits<std::uint64_t>::max()
                        : static_cast<std::uint64_t>(length);
  }
  // Judged on the handle's own file: it may be moved while its fetch runs.
  auto present = fd_range_present(handle.fd(), static_cast<std::uint64_t>(offset), want);
  if (!present) return present.error();
  if (*present) return S_OK;
  const std::int32_t status =
      raise_fetch(path, static_cast<std::uint64_t>(offset), want, FETCH_FLAG_EXPLICIT_HYDRATION);
  if (status != 0) return hresult_from_nt(status);
  present = fd_range_present(handle.fd(), static_cast<std::uint64_t>(offset), want);
  if (!present) return present.error();
  return *present ? S_OK : kUnsuccessful;
}

std::int32_t cf_dehydrate_placeholder(const fs::Handle& handle, std::int64_t offset,
                                      std::int64_t length, std::uint32_t /*flags*/) {
  if (const auto fault = faults::take("CfDehydratePlaceholder")) return *fault;
  if (!handle.valid()) return hresult_from_win32(ERROR_INVALID_HANDLE);
  if (offset < 0 || length < -1) return E_INVALIDARG;
  const Node node = node_of(handle);
  std::lock_guard guard(record_lock());
  auto loaded = load_placeholder(node);
  if (!loaded) return loaded.error();
  const CfRecord& r = *loaded->record;
  if (r.directory) return E_INVALIDARG;
  if (r.pin == CF_PIN_STATE_PINNED) return kPinned;
  // Checked under the lease: a write between the check and the punch would be lost.
  PunchLease lease;
  const auto size = static_cast<std::uint64_t>(loaded->st.st_size);
  auto ranges = ranges_of(node, r, size);
  if (!ranges) return hr_errno(ranges.error());
  // Without a byte here there is nothing to lose, and nothing to open the file for.
  if (record::covered(*ranges, size) > 0) {
    if (const std::int32_t code = lease.take(node); code != S_OK) return code;
    if (const int err = record::stat_node(node, loaded->st); err != 0) return hr_errno(err);
  }
  if (!record::in_sync_now(r, loaded->st)) return kNotInSync;
  const auto start = static_cast<std::uint64_t>(offset);
  const std::uint64_t end = length == -1 ? std::numeric_limits<std::uint64_t>::max()
                                         : start + static_cast<std::uint64_t>(length);
  return dehydrate_range(node, *loaded, start, end, &lease);
}

std::int32_t cf_set_pin_state(const fs::Handle& handle, std::uint32_t pin_state,
                              std::uint32_t flags) {
  if (const auto fault = faults::take("CfSetPinState")) return *fault;
  if (!handle.valid()) return hresult_from_win32(ERROR_INVALID_HANDLE);
  if (pin_state > CF_PIN_STATE_INHERIT) return E_INVALIDARG;
  const Node node = node_of(handle);
  bool directory = false;
  {
    std::lock_guard guard(record_lock());
    auto loaded = load_placeholder(node);
    if (!loaded) return loaded.error();
    directory = loaded->record->directory;
    if (!(flags & CF_SET_PIN_FLAG_RECURSE_ONLY)) {
      loaded->record->pin = pin_state;
      if (const int err = record::save(node, *loaded->record); err != 0) return hr_errno(err);
    }
  }
  if ((flags & (CF_SET_PIN_FLAG_RECURSE | CF_SET_PIN_FLAG_RECURSE_ONLY)) && directory) {
    // The walk takes the lock for one item at a time: a long walk holds up nobody.
    std::error_code ec;
    for (stdfs::recursive_directory_iterator it(current_path(handle), ec), end; !ec && it != end;
         it.increment(ec)) {
      // Each item is changed through a descriptor of it, resolved beneath its root.
      auto item = beneath::open_path(it->path().string(), O_PATH);
      if (!item) continue;
      const Node child{beneath::fd_path(item->fd.get()), true};
      std::lock_guard guard(record_lock());
      auto child_loaded = record::load(child);
      if (!child_loaded || child_loaded->kind != RecordKind::Placeholder) continue;
      child_loaded->record->pin = pin_state;
      if (const int err = record::save(child, *child_loaded->record); err != 0)
        return hr_errno(err);
    }
  }
  return S_OK;
}

std::int32_t cf_set_in_sync_state(const fs::Handle& handle, std::uint32_t in_sync_state,
                                  std::uint32_t /*flags*/) {
  if (const auto fault = faults::take("CfSetInSyncState")) return *fault;
  if (!handle.valid()) return hresult_from_win32(ERROR_INVALID_HANDLE);
  if (in_sync_state > CF_IN_SYNC_STATE_IN_SYNC) return E_INVALIDARG;
  const Node node = node_of(handle);
  std::lock_guard guard(record_lock());
  auto loaded = load_placeholder(node);
  if (!loaded) return loaded.error();
  record::restamp(*loaded->record, in_sync_state == CF_IN_SYNC_STATE_IN_SYNC, loaded->st);
  if (const int err = record::save(node, *loaded->record); err != 0) return hr_errno(err);
  return S_OK;
}

std::int32_t cf_get_placeholder_info(const fs::Handle& handle, std::uint32_t info_class,
                                     std::size_t buffer_length, PlaceholderStandardInfo* info,
                                     std::uint32_t* returned_length) {
  if (returned_length != nullptr) *returned_length = 0;
  if (const auto fault = faults::take("CfGetPlaceholderInfo")) return *fault;
  if (!handle.valid()) return hresult_from_win32(ERROR_INVALID_HANDLE);
  if (info_class != CF_PLACEHOLDER_INFO_STANDARD || info == nullptr) return E_INVALIDARG;
  if (buffer_length < CF_PLACEHOLDER_STANDARD_INFO_FIXED_SIZE)
    return hresult_from_win32(ERROR_INSUFFICIENT_BUFFER);
  const Node node = node_of(handle);
  auto loaded = load_placeholder(node);
  if (!loaded) return loaded.error();
  const CfRecord& r = *loaded->record;
  const std::uint64_t size = r.directory ? 0 : static_cast<std::uint64_t>(loaded->st.st_size);
  auto ranges = ranges_of(node, *loaded, size);
  if (!ranges) return hr_errno(ranges.error());
  auto identity = xattr::get(node.path, record::kIdentityAttribute, true);
  if (!identity) return hr_errno(identity.error());
  const std::string bytes = *identity ? **identity : std::string();
  *info = PlaceholderStandardInfo{};
  info->on_disk_data_size = static_cast<std::int64_t>(record::covered(*ranges, size));
  info->validated_data_size = info->on_disk_data_size;
  info->pin_state = r.pin;
  info->in_sync_state =
      record::in_sync_now(r, loaded->st) ? CF_IN_SYNC_STATE_IN_SYNC : CF_IN_SYNC_STATE_NOT_IN_SYNC;
  info->file_id = static_cast<std::int64_t>(loaded->st.st_ino);
  if (const auto root = root_of_handle(handle)) {
    struct stat root_st {};
    if (::stat(fs::to_posix_path(root->path).c_str(), &root_st) == 0) {
      info->sync_root_file_id = static_cast<std::int64_t>(root_st.st_ino);
    }
  }
  info->file_identity_length = static_cast<std::uint32_t>(bytes.size());
  const std::size_t room = buffer_length - CF_PLACEHOLDER_STANDARD_INFO_FIXED_SIZE;
  const std::size_t copied = std::min(room, bytes.size());
  info->file_identity.assign(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(copied));
  if (returned_length != nullptr) {
    *returned_length = static_cast<std::uint32_t>(CF_PLACEHOLDER_STANDARD_INFO_FIXED_SIZE + copied);
  }
  return copied < bytes.size() ? hresult_from_win32(ERROR_MORE_DATA) : S_OK;
}

// ---- Plain access.

tl::expected<PlaceholderRecord, std::int32_t> read_record(std::string_view path) {
  if (fs::holds_nul(path)) return tl::unexpected(hresult_from_win32(ERROR_INVALID_NAME));
  const std::string posix = fs::to_posix_path(path);
  const Node node{posix, false};
  auto loaded = record::load(node);
  if (!loaded) return tl::unexpected(hr_missing(loaded.error(), posix));
  PlaceholderRecord out;
  out.kind = loaded->kind;
  out.directory = S_ISDIR(loaded->st.st_mode);
  const std::uint64_t size = out.directory ? 0 : static_cast<std::uint64_t>(loaded->st.st_size);
  out.logical_size = size;
  out.on_disk_size = size;
  const CfRecord* r = loaded->record ? &*loaded->record : nullptr;
  out.read_only = record::read_only(r, loaded->st);
  if (r != nullptr) {
    out.in_sync = record::in_sync_now(*r, loaded->st);
    out.full = out.directory || r->full;
    out.pin = r->pin;
    out.created = r->created;
    auto ranges = ranges_of(node, *r, size);
    if (!ranges) return tl::unexpected(hr_errno(ranges.error()));
    out.on_disk_size = record::covered(*ranges, size);
  }
  return out;
}

tl::expected<std::vector<std::uint8_t>, std::int32_t> read_identity(std::string_view path) {
  if (fs::holds_nul(path)) return tl::unexpected(hresult_from_win32(ERROR_INVALID_NAME));
  const std::string posix = fs::to_posix_path(path);
  auto loaded = record::load(Node{posix, false});
  if (!loaded) return tl::unexpected(hr_missing(loaded.error(), posix));
  if (loaded->kind != RecordKind::Placeholder) return std::vector<std::uint8_t>{};
  auto value = xattr::get(posix, record::kIdentityAttribute, false);
  if (!value) return tl::unexpected(hr_errno(value.error()));
  if (!*value) return std::vector<std::uint8_t>{};
  return std::vector<std::uint8_t>((*value)->begin(), (*value)->end());
}

tl::expected<bool, std::int32_t> drop_written_record(std::string_view path) {
  if (fs::holds_nul(path)) return tl::unexpected(hresult_from_win32(ERROR_INVALID_NAME));
  const std::string posix = fs::to_posix_path(path);
  const Node node{posix, false};
  std::lock_guard guard(record_lock());
  auto loaded = record::load(node);
  if (!loaded) return tl::unexpected(hr_missing(loaded.error(), posix));
  if (loaded->kind != RecordKind::Placeholder || !S_ISREG(loaded->st.st_mode)) return false;
  CfRecord& r = *loaded->record;
  const bool same_size = static_cast<std::uint64_t>(loaded->st.st_size) == r.stamp_size;
  if (same_size && record::mtime_ns(loaded->st) == r.stamp_mtime) return false;
  if (same_size && !r.full) {
    // Only the time moved on a file still being filled: a fill cut short (the process killed
    // between its write and putting the time back) looks like this, and its bytes lie where
    // the record says nothing is yet, so no reader gets them. Taking the file for the user's
    // would hand readers the zeros of the ranges never filled; the stamp's time goes back.
    int fd = -1;
    if (const int err = open_for_write(node, fd); err != 0) return tl::unexpected(hr_errno(err));
    const timespec times[2] = {loaded->st.st_atim,
                               {static_cast<time_t>(r.stamp_mtime / 1000000000),
                                static_cast<long>(r.stamp_mtime % 1000000000)}};
    const int err = ::futimens(fd, times) == 0 ? 0 : errno;
    ::close(fd);
    if (err != 0) return tl::unexpected(hr_errno(err));
    return false;
  }
  if (const int err = give_back(node, r); err != 0) return tl::unexpected(hr_errno(err));
  if (const int err = record::clear(node); err != 0) return tl::unexpected(hr_errno(err));
  return true;
}

tl::expected<std::vector<ByteRange>, std::int32_t> present_ranges(std::string_view path) {
  if (fs::holds_nul(path)) return tl::unexpected(hresult_from_win32(ERROR_INVALID_NAME));
  const std::string posix = fs::to_posix_path(path);
  const Node node{posix, false};
  auto loaded = record::load(node);
  if (!loaded) return tl::unexpected(hr_missing(loaded.error(), posix));
  const std::uint64_t size =
      S_ISDIR(loaded->st.st_mode) ? 0 : static_cast<std::uint64_t>(loaded->st.st_size);
  if (loaded->kind != RecordKind::Placeholder) {
    return size == 0 ? std::vector<ByteRange>{} : std::vector<ByteRange>{ByteRange{0, size}};
  }
  auto ranges = ranges_of(node, *loaded->record, size);
  if (!ranges) return tl::unexpected(hr_errno(ranges.error()));
  return std::move(*ranges);
}

tl::expected<std::uint64_t, std::int32_t> first_missing_byte(std::string_view path) {
  auto ranges = present_ranges(path);
  if (!ranges) return tl::unexpected(ranges.error());
  auto rec = read_record(path);
  if (!rec) return tl::unexpected(rec.error());
  return record::first_missing(*ranges, 0, rec->logical_size);
}

tl::expected<bool, std::int32_t> range_present(std::string_view path, std::uint64_t offset,
                                               std::uint64_t length) {
  auto ranges = present_ranges(path);
  if (!ranges) return tl::unexpected(ranges.error());
  auto rec = read_record(path);
  if (!rec) return tl::unexpected(rec.error());
  const std::uint64_t size = rec->logical_size;
  if (rec->full || offset >= size) return true;
  const std::uint64_t end = length > size - offset ? size : offset + length;
  return record::first_missing(*ranges, offset, end) >= end;
}

tl::expected<std::size_t, std::int32_t> read_present(std::string_view path, std::uint64_t offset,
                                                     std::span<std::uint8_t> buffer) {
  if (fs::holds_nul(path)) return tl::unexpected(hresult_from_win32(ERROR_INVALID_NAME));
  const std::string posix = fs::to_posix_path(path);
  // No lending of permission bits: an incomplete file stays closed to everyone.
  auto item = beneath::open_path(posix, O_RDONLY);
  if (!item) return tl::unexpected(hr_missing(item.error(), posix));
  const int fd = item->fd.release();
  const Node node{"/proc/self/fd/" + std::to_string(fd), true};
  // Judged on the opened inode before and after the read: a punch in between would have
  // handed out zeros.
  auto covered = [&](std::uint64_t end) -> tl::expected<bool, std::int32_t> {
    auto loaded = record::load(node);
    if (!loaded) return tl::unexpected(hr_errno(loaded.error()));
    if (loaded->kind == RecordKind::Invalid) return tl::unexpected(kCorrupt);
    if (S_ISDIR(loaded->st.st_mode)) return tl::unexpected(E_INVALIDARG);
    if (loaded->kind == RecordKind::Ordinary) return true;
    const auto size = static_cast<std::uint64_t>(loaded->st.st_size);
    auto ranges = ranges_of(node, *loaded->record, size);
    if (!ranges) return tl::unexpected(hr_errno(ranges.error()));
    return record::first_missing(*ranges, offset, std::min(end, size)) >= std::min(end, size);
  };
  auto fail = [&](std::int32_t code) {
    ::close(fd);
    return tl::unexpected(code);
  };
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(hr_errno(errno));
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (offset >= size || buffer.empty()) {
    ::close(fd);
    return std::size_t{0};
  }
  const std::uint64_t end = offset + std::min<std::uint64_t>(buffer.size(), size - offset);
  auto before = covered(end);
  if (!before) return fail(before.error());
  if (!*before) return fail(E_BYTES_NOT_PRESENT);
  std::size_t done = 0;
  const std::size_t want = static_cast<std::size_t>(end - offset);
  while (done < want) {
    const ssize_t n =
        ::pread(fd, buffer.data() + done, want - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(hr_errno(errno));
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  auto after = covered(offset + done);
  if (!after) return fail(after.error());
  if (!*after) return fail(E_BYTES_NOT_PRESENT);
  ::close(fd);
  return done;
}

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

std::int32_t set_item_properties(std::string_view path, const std::vector<ItemProperty>& values) {
  if (const auto fault = faults::take("StorageProviderItemProperties.SetAsync")) return *fault;
  if (fs::holds_nul(path)) return hresult_from_win32(ERROR_INVALID_NAME);
  const std::string posix = fs::to_posix_path(path);
  auto item = beneath::open_path(posix, O_PATH);
  if (!item) {
    if (item.error() == ELOOP || item.error() == ENXIO)
      return hresult_from_win32(ERROR_ACCESS_DENIED);
    return hr_missing(item.error(), posix);
  }
  // The item just opened names its place already: no second walk of the path to find its root.
  if (!root_of_folder(item->fd.get(), posix)) return kNotUnderRoot;
  const std::string at = beneath::fd_path(item->fd.get());
  if (values.empty()) return hr_errno(xattr::remove(at, record::kPropsAttribute, true));
  return hr_errno(xattr::set(at, record::kPropsAttribute, properties_text(values), true));
}

tl::expected<std::vector<ItemProperty>, std::int32_t> item_properties(std::string_view path) {
  if (fs::holds_nul(path)) return tl::unexpected(hresult_from_win32(ERROR_INVALID_NAME));
  const std::string posix = fs::to_posix_path(path);
  struct stat st {};
  if (const int err = beneath::stat_at(posix, false, st); err != 0)
    return tl::unexpected(hr_missing(err, posix));
  auto value = xattr::get(posix, record::kPropsAttribute, false);
  if (!value) return tl::unexpected(hr_errno(value.error()));
  std::vector<ItemProperty> out;
  if (!*value) return out;
  try {
    const auto doc = nlohmann::json::parse(**value);
    for (const auto& item : doc) {
      out.push_back(ItemProperty{item.at(0).get<std::int32_t>(), item.at(1).get<std::string>(),
                                 item.at(2).get<std::string>()});
    }
  } catch (const nlohmann::json::exception&) {
    return tl::unexpected(hresult_from_nt(STATUS_CLOUD_FILE_PROPERTY_CORRUPT));
  }
  return out;
}

}  // namespace yavorn::host
