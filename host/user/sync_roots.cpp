/*
 * Keeps the current user's sync roots in one JSON file and answers which root holds a path.
 * Changes go through `modify`, which takes the lock file, reads the records, applies one change
 * and replaces the whole file by rename. Lookups take no lock: they share a read-only snapshot
 * from a process-wide cache, parsed again once the file at the path is a different one. Finding a
 * root compares resolved paths and picks the deepest match, with the resolved folders kept for
 * each snapshot.
 */
#include "host/user/sync_roots.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <vector>

#include "host/beneath/beneath.h"
#include "host/common/codes.h"
#include "host/common/faults.h"

namespace yavorn::host::sync_roots {

namespace {

namespace stdfs = std::filesystem;
using nlohmann::json;

constexpr const char* kRegistryName = "sync-roots.json";
// Not the registry file itself: its inode changes with each rename, so a lock on it would not keep
// out a writer that opened the new one.
constexpr const char* kLockName = "sync-roots.lock";
// A writer's temp file is "sync-roots.json.tmp.<pid>".
constexpr std::string_view kTempPrefix = "sync-roots.json.tmp.";
constexpr int kFormat = 1;

// Has to be called straight after the call that failed. The error paths below store its result
// before close and unlink, which may overwrite errno.
std::int32_t last_error() {
  return hresult_from_errno(errno);
}

// `out` is written only on success, so `state_folder` can pass the same string for the next
// variable.
bool absolute_env(const char* name, std::string& out) {
  const char* value = std::getenv(name);
  if (value == nullptr || value[0] != '/') return false;
  out = value;
  return true;
}

// Creates every missing level with mode 0700.
int make_private_dirs(const std::string& path) {
  std::string partial;
  std::size_t pos = 0;
  // For "/a/b" the prefixes are "", "/a" and "/a/b"; the empty one in front of the first slash is
  // skipped. A doubled or trailing slash only tries an existing level again, which answers EEXIST.
  while (pos <= path.size()) {
    const std::size_t next = path.find('/', pos);
    const std::size_t end = next == std::string::npos ? path.size() : next;
    partial = path.substr(0, end);
    if (!partial.empty() && ::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) return errno;
    if (next == std::string::npos) break;
    pos = next + 1;
  }
  return 0;
}

json to_json(const SyncRootRecord& r) {
  json columns = json::array();
  for (const Column& c : r.columns)
    columns.push_back({{"id", c.id}, {"display_name", c.display_name}});
  json out{{"id", r.id},
           {"path", r.path},
           {"display_name", r.display_name},
           {"icon_resource", r.icon_resource},
           {"version", r.version},
           {"hydration_policy", r.hydration_policy},
           {"hydration_policy_modifier", r.hydration_policy_modifier},
           {"population_policy", r.population_policy},
           {"in_sync_policy", r.in_sync_policy},
           {"hardlink_policy", r.hardlink_policy},
           {"show_siblings_as_group", r.show_siblings_as_group},
           {"allow_pinning", r.allow_pinning},
           {"columns", std::move(columns)}};
  // The two keys are written together or not at all; `from_json` leaves the identity empty unless
  // it finds both.
  if (r.folder_identity) {
    out["folder_device"] = static_cast<std::uint64_t>(r.folder_identity->dev);
    out["folder_inode"] = static_cast<std::uint64_t>(r.folder_identity->ino);
  }
  return out;
}

// `at` and `get` throw on a missing key or a wrong type, so this has to run inside the try block
// of `parse_registry`. A new field needs a default here, or registries written before it are
// refused as a whole.
SyncRootRecord from_json(const json& j) {
  SyncRootRecord r;
  r.id = j.at("id").get<std::string>();
  r.path = j.at("path").get<std::string>();
  r.display_name = j.at("display_name").get<std::string>();
  r.icon_resource = j.at("icon_resource").get<std::string>();
  r.version = j.at("version").get<std::string>();
  r.hydration_policy = j.at("hydration_policy").get<std::uint32_t>();
  r.hydration_policy_modifier = j.at("hydration_policy_modifier").get<std::uint32_t>();
  r.population_policy = j.at("population_policy").get<std::uint32_t>();
  r.in_sync_policy = j.at("in_sync_policy").get<std::uint32_t>();
  r.hardlink_policy = j.at("hardlink_policy").get<std::uint32_t>();
  r.show_siblings_as_group = j.at("show_siblings_as_group").get<bool>();
  r.allow_pinning = j.at("allow_pinning").get<bool>();
  for (const json& c : j.at("columns")) {
    r.columns.push_back(
        Column{c.at("id").get<std::int32_t>(), c.at("display_name").get<std::string>()});
  }
  if (j.contains("folder_device") && j.contains("folder_inode")) {
    r.folder_identity =
        beneath::Identity{static_cast<dev_t>(j.at("folder_device").get<std::uint64_t>()),
                          static_cast<ino_t>(j.at("folder_inode").get<std::uint64_t>())};
  }
  return r;
}

using Records = std::vector<SyncRootRecord>;

// Reads and parses the registry from an open descriptor (closed here).
tl::expected<Records, std::int32_t> parse_registry(int fd) {
  std::string text;
  char chunk[8192];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      const std::int32_t code = last_error();
      ::close(fd);
      return tl::unexpected(code);
    }
    if (n == 0) break;
    text.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(fd);
  // Syntax errors, missing keys and wrong types all arrive as json::exception and become
  // ERROR_INVALID_DATA. `modify` then stops before its write, so a registry that cannot be parsed
  // is not overwritten.
  try {
    const json doc = json::parse(text);
    if (doc.at("format").get<int>() != kFormat)
      return tl::unexpected(hresult_from_win32(ERROR_INVALID_DATA));
    Records records;
    for (const json& j : doc.at("roots")) records.push_back(from_json(j));
    return records;
  } catch (const json::exception&) {
    return tl::unexpected(hresult_from_win32(ERROR_INVALID_DATA));
  }
}

// The registry as last parsed, kept while the file at its path is still that file: every
// lookup of a placeholder call asks for it, and parsing it each time cost more than the rest of
// the call. Writers of every process replace the file by rename, so a change is a new inode;
// the cache keeps the parsed file's descriptor open, so that inode number cannot be handed to
// another file while it is kept, and the same (device, inode) at the path means the same file.
// Size, mtime and ctime catch a change made in place by hand.
class RegistryCache {
 public:
  // Asks stat first and parses only when the answer differs from the last reading. The snapshot is
  // const and shared, so a caller can go on using it while another thread replaces `records_`.
  tl::expected<std::shared_ptr<const Records>, std::int32_t> get(const std::string& path) {
    struct stat now {};
    const bool present = ::stat(path.c_str(), &now) == 0;
    // A missing file, or a parent that is not a folder, means an empty registry; other errors go
    // to the caller.
    if (!present && errno != ENOENT && errno != ENOTDIR) return tl::unexpected(last_error());
    {
      std::lock_guard hold(mutex_);
      // `fd_` also tells what was cached: a descriptor stands for a file, -1 for its absence.
      // `present` has to agree with it, so the empty result is reused too, until a file appears.
      if (records_ && path == path_ && present == (fd_ >= 0) && (!present || same(now, seen_))) {
        return records_;
      }
    }
    if (!present) return remember(path, -1, {}, Records{});
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      // The file may have gone since the stat above.
      if (errno == ENOENT || errno == ENOTDIR) return remember(path, -1, {}, Records{});
      return tl::unexpected(last_error());
    }
    // What was parsed is what this descriptor holds, whatever the path names by now.
    struct stat opened {};
    // Taken before the reading, so an edit in place that changes the size or times meanwhile makes
    // the next `get` parse again.
    if (::fstat(fd, &opened) != 0) {
      const std::int32_t code = last_error();
      ::close(fd);
      return tl::unexpected(code);
    }
    // `parse_registry` closes `fd`, so the descriptor that pins the inode has to be duplicated
    // beforehand.
    const int kept = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    auto records = parse_registry(fd);
    if (!records) {
      if (kept >= 0) ::close(kept);
      return tl::unexpected(records.error());
    }
    // With no descriptor to pin the inode, the records are still good for this call but are not
    // cached.
    if (kept < 0) return std::make_shared<const Records>(std::move(*records));
    return remember(path, kept, opened, std::move(*records));
  }

  ~RegistryCache() {
    if (fd_ >= 0) ::close(fd_);
  }

 private:
  static bool same(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
           a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
           a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
  }

  // Takes over `fd`, where -1 stands for a missing file, and closes the one held before. All four
  // fields change under one lock, so they describe the same reading.
  std::shared_ptr<const Records> remember(const std::string& path, int fd, const struct stat& seen,
                                          Records records) {
    auto shared = std::make_shared<const Records>(std::move(records));
    std::lock_guard hold(mutex_);
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
    path_ = path;
    seen_ = seen;
    records_ = shared;
    return shared;
  }

  // Guards the four fields below. It is held to compare or swap them but not while parsing, so two
  // threads may parse the same file at once, and the one that finishes last leaves its result.
  std::mutex mutex_;
  std::string path_;
  int fd_ = -1;
  struct stat seen_ {};
  std::shared_ptr<const Records> records_;
};

RegistryCache& registry_cache() {
  static RegistryCache cache;
  return cache;
}

tl::expected<std::shared_ptr<const Records>, std::int32_t> cached_registry() {
  // The path is worked out on each call, so a changed environment shows as a different path and
  // misses the cache.
  return registry_cache().get(registry_path());
}

tl::expected<Records, std::int32_t> read_registry() {
  auto records = cached_registry();
  if (!records) return tl::unexpected(records.error());
  // Copied because `modify` edits the records, while the snapshot is shared with readers.
  return **records;
}

// Writes the registry whole: temp file, fsync, rename, fsync of the folder.
std::int32_t write_registry(const std::string& folder, const std::vector<SyncRootRecord>& records) {
  // The caller must hold the registry's lock: the temp name contains only the pid, so two threads
  // writing at once would share one file.
  json roots = json::array();
  for (const SyncRootRecord& r : records) roots.push_back(to_json(r));
  // The replace handler puts U+FFFD where a string is not valid UTF-8, as a POSIX folder name may
  // be. The default handler would throw, and nothing here catches that.
  const std::string text = json{{"format", kFormat}, {"roots", std::move(roots)}}.dump(
                               2, ' ', false, json::error_handler_t::replace) +
                           "\n";
  const std::string final_path = folder + "/" + kRegistryName;
  const std::string temp_path =
      folder + "/" + std::string(kTempPrefix) + std::to_string(::getpid());
  const int fd = ::open(temp_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return last_error();
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      const std::int32_t code = last_error();
      ::close(fd);
      ::unlink(temp_path.c_str());
      return code;
    }
    done += static_cast<std::size_t>(n);
  }
  // The data has to reach the disk before the rename, so that a power cut cannot leave the
  // registry's name on a partly written file.
  if (::fsync(fd) != 0) {
    const std::int32_t code = last_error();
    ::close(fd);
    ::unlink(temp_path.c_str());
    return code;
  }
  ::close(fd);
  // Where a writer that dies leaves the old registry and a stray temp file behind.
  if (const auto fault = faults::take("StorageProviderSyncRootManager.commit")) {
    ::unlink(temp_path.c_str());
    return *fault;
  }
  if (::rename(temp_path.c_str(), final_path.c_str()) != 0) {
    const std::int32_t code = last_error();
    ::unlink(temp_path.c_str());
    return code;
  }
  // The registry is already replaced at this point, so trouble with the folder's fsync does not
  // change the result.
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return S_OK;
}

// Holds the registry's lock file for one read-modify-write.
class RegistryLock {
 public:
  // A constructor cannot return a code, so a failure is kept in `error_`, which has to be tested
  // before relying on the lock. After a failed flock the descriptor stays open until the
  // destructor closes it.
  explicit RegistryLock(const std::string& folder) {
    fd_ = ::open((folder + "/" + kLockName).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ < 0) {
      error_ = last_error();
      return;
    }
    while (::flock(fd_, LOCK_EX) != 0) {
      if (errno != EINTR) {
        error_ = last_error();
        return;
      }
    }
  }
  ~RegistryLock() {
    // Closing the descriptor also drops the flock.
    if (fd_ >= 0) ::close(fd_);
  }
  RegistryLock(const RegistryLock&) = delete;
  RegistryLock& operator=(const RegistryLock&) = delete;
  std::int32_t error() const { return error_; }

 private:
  int fd_ = -1;
  std::int32_t error_ = 0;
};

std::atomic<std::uint64_t> registry_writes{0};

template <class Change>
std::int32_t modify(Change change) {
  // `change` edits the records in place and returns S_OK to have them written. Any other code goes
  // to the caller and leaves the file as it was, as when `unregister_root` does not find the id.
  const auto folder = ensure_state_folder();
  if (!folder) return folder.error();
  // Taken before the read and held to the end of the function, so no other writer's change can
  // fall between the reading and the rename.
  RegistryLock lock(*folder);
  if (lock.error() != 0) return lock.error();
  remove_stale_temp_files(*folder, kTempPrefix);
  // This goes through the cache, but its stat now runs under the lock and so notices the file the
  // last writer put in place.
  auto records = read_registry();
  if (!records) return records.error();
  const std::int32_t changed = change(*records);
  if (changed != S_OK) return changed;
  const std::int32_t written = write_registry(*folder, *records);
  // Counts the attempt whatever its result; a change refused above is not counted.
  registry_writes.fetch_add(1);
  return written;
}

// The path made absolute and resolved as far as it exists.
std::string comparable(std::string_view path) {
  stdfs::path p(beneath::to_posix_path(path));
  // An item that exists: the kernel names what an open of it reached, with every link
  // followed, in one call instead of one a level.
  if (const int fd = ::open(p.c_str(), O_PATH | O_CLOEXEC); fd >= 0) {
    char buffer[PATH_MAX];
    // O_PATH needs no read permission on the item itself. The descriptor's entry in /proc then
    // reads as the full, resolved name.
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    // readlink adds no NUL and cuts a long name without an error. The length therefore comes from
    // `n`, and a completely filled buffer is treated as cut.
    const ssize_t n = ::readlink(link.c_str(), buffer, sizeof buffer);
    ::close(fd);
    const std::string_view named(buffer, n > 0 ? static_cast<std::size_t>(n) : 0);
    // Removed since the open: the name is not the path any more.
    if (n > 0 && static_cast<std::size_t>(n) < sizeof buffer && named.front() == '/' &&
        !named.ends_with(" (deleted)")) {
      std::string text(named);
      while (text.size() > 1 && text.back() == '/') text.pop_back();
      return text;
    }
  }
  // Reached mostly for an item that does not exist yet. weakly_canonical resolves the part that
  // exists and normalizes the rest: with /link pointing to /data, /link/new gives /data/new.
  std::error_code ec;
  if (p.is_relative()) p = stdfs::current_path(ec) / p;
  stdfs::path resolved = stdfs::weakly_canonical(p, ec);
  // When resolving fails, "." and ".." are folded in the text alone, without following links.
  if (ec) resolved = p.lexically_normal();
  std::string text = resolved.string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

// Whether two paths (Windows or POSIX form) are written the same, separators doubled or
// trailing apart; nothing is resolved.
bool same_path(std::string_view a, std::string_view b) {
  // Brings both paths to one spelling: "/a//b/" and "/a/b" each give "/a/b". The size test keeps a
  // lone "/" from becoming empty.
  const auto plain = [](std::string_view path) {
    std::string out;
    for (char c : beneath::to_posix_path(path)) {
      if (c == '/' && !out.empty() && out.back() == '/') continue;
      out.push_back(c);
    }
    while (out.size() > 1 && out.back() == '/') out.pop_back();
    return out;
  };
  return plain(a) == plain(b);
}

// The resolved folder of every record of one reading of the registry, worked out once for it:
// every placeholder call asks which root holds its item.
std::shared_ptr<const std::vector<std::string>> comparable_roots(
    const std::shared_ptr<const Records>& records) {
  static std::mutex mutex;
  // A weak pointer does not keep an old snapshot in memory. Once that snapshot is gone it yields
  // null, so a new one placed at the same address is not mistaken for it.
  static std::weak_ptr<const Records> seen;
  static std::shared_ptr<const std::vector<std::string>> roots;
  {
    std::lock_guard hold(mutex);
    if (roots && seen.lock() == records) return roots;
  }
  // Worked out without the lock because `comparable` makes system calls; two threads may do it
  // twice. The order must stay that of `records`, since `deepest_root_holding` pairs the two lists
  // by index.
  auto made = std::make_shared<std::vector<std::string>>();
  made->reserve(records->size());
  for (const SyncRootRecord& r : *records) made->push_back(comparable(r.path));
  std::lock_guard hold(mutex);
  seen = records;
  roots = made;
  return made;
}

}  // namespace

std::string state_folder() {
  std::string base;
  if (absolute_env("XDG_STATE_HOME", base)) return base + "/yavorn-host";
  if (absolute_env("HOME", base)) return base + "/.local/state/yavorn-host";
  // Without the environment, the home the user database gives.
  std::vector<char> buffer(16384);
  // getpwuid_r puts the strings into `buffer`, so `pw_dir` is valid only as long as that lives. A
  // result of 0 with `found` still null means the user has no entry.
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 &&
      found != nullptr && found->pw_dir != nullptr && found->pw_dir[0] == '/') {
    return std::string(found->pw_dir) + "/.local/state/yavorn-host";
  }
  // The last resort carries the user's number, as in /tmp/yavorn-host-1000. Others can create that
  // name first, which is what the owner test in `ensure_state_folder` is for.
  return "/tmp/yavorn-host-" + std::to_string(::geteuid());
}

tl::expected<std::string, std::int32_t> ensure_state_folder() {
  const std::string folder = state_folder();
  if (const int err = make_private_dirs(folder); err != 0)
    return tl::unexpected(hresult_from_errno(err));
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) return tl::unexpected(last_error());
  // A folder someone else made (in a shared place, before this user) could be read or
  // changed by its owner: the registry and its records never go there.
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return tl::unexpected(E_ACCESSDENIED);
  // mkdir does not change the mode of a folder that was already there.
  if ((st.st_mode & 07777) != 0700 && ::chmod(folder.c_str(), 0700) != 0)
    return tl::unexpected(last_error());
  return folder;
}

std::string registry_path() {
  return state_folder() + "/" + kRegistryName;
}

// The caller must hold the lock under which such files are written, or a running writer could lose
// its file before the rename. A folder that cannot be opened is passed over without an error.
void remove_stale_temp_files(const std::string& folder, std::string_view prefix) {
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return;
  // The descriptor belongs to `dir` and closedir closes it. Through it unlinkat works in the
  // folder being listed, even if its path changes meanwhile.
  const int dir_fd = ::dirfd(dir);
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name.size() <= prefix.size() || !name.starts_with(prefix)) continue;
    const std::string_view rest = name.substr(prefix.size());
    // Digits and hyphens cover both forms in use, "sync-roots.json.tmp.412" and
    // "credentials.json.tmp-412-77"; a name such as "sync-roots.json.tmp.412.bak" is left alone.
    if (rest.find_first_not_of("0123456789-") != std::string_view::npos) continue;
    ::unlinkat(dir_fd, entry->d_name, 0);
  }
  ::closedir(dir);
}

tl::expected<std::string, std::int32_t> folder_from_path(std::string_view path) {
  if (const auto fault = faults::take("GetFolderFromPathAsync")) return tl::unexpected(*fault);
  if (beneath::holds_nul(path)) return tl::unexpected(hresult_from_win32(ERROR_INVALID_NAME));
  const std::string posix = beneath::to_posix_path(path);
  if (posix.empty()) return tl::unexpected(hresult_from_win32(ERROR_PATH_NOT_FOUND));
  struct stat st {};
  if (::stat(posix.c_str(), &st) != 0) {
    const int err = errno;
    // Windows has separate codes for a missing item and a missing path to it, so after ENOENT the
    // parent is looked up as well.
    const std::string parent = stdfs::path(posix).parent_path().string();
    struct stat pst {};
    const bool parent_missing =
        err == ENOENT && (parent.empty() || ::stat(parent.c_str(), &pst) != 0);
    return tl::unexpected(hresult_from_errno(err, false, parent_missing));
  }
  if (!S_ISDIR(st.st_mode)) return tl::unexpected(hresult_from_win32(ERROR_DIRECTORY));
  return comparable(posix);
}

std::int32_t register_root(const SyncRootRecord& record) {
  if (const auto fault = faults::take("StorageProviderSyncRootManager.Register")) return *fault;
  if (record.id.empty()) return E_INVALIDARG;
  // Only checks that the folder is there, before the lock is taken. The resolved path is not used:
  // the record keeps the path as it was given.
  const auto folder = folder_from_path(record.path);
  if (!folder) return folder.error();
  return modify([&](std::vector<SyncRootRecord>& records) {
    for (SyncRootRecord& existing : records) {
      if (existing.id == record.id) {
        // An identity in the new record wins. Otherwise the known one is kept only if the path is
        // written the same, since under another path the id may stand for another folder.
        std::optional<beneath::Identity> kept = record.folder_identity;
        if (!kept && same_path(existing.path, record.path)) kept = existing.folder_identity;
        existing = record;
        existing.folder_identity = kept;
        return S_OK;
      }
    }
    records.push_back(record);
    return S_OK;
  });
}

std::int32_t record_folder_identity(std::string_view id, const beneath::Identity& identity) {
  if (const auto fault = faults::take("StorageProviderSyncRootManager.Register")) return *fault;
  return modify([&](std::vector<SyncRootRecord>& records) {
    for (SyncRootRecord& existing : records) {
      if (existing.id == id) {
        existing.folder_identity = identity;
        return S_OK;
      }
    }
    return hresult_from_win32(ERROR_NOT_FOUND);
  });
}

// Compares the paths as written and resolves nothing. A registry that cannot be read gives the
// same nullopt as an unknown path.
std::optional<beneath::Identity> registered_folder_identity(std::string_view path) {
  const auto records = cached_registry();
  if (!records) return std::nullopt;
  for (const SyncRootRecord& r : **records) {
    if (r.folder_identity && same_path(r.path, path)) return r.folder_identity;
  }
  return std::nullopt;
}

std::int32_t unregister_root(std::string_view id) {
  if (const auto fault = faults::take("StorageProviderSyncRootManager.Unregister")) return *fault;
  return modify([&](std::vector<SyncRootRecord>& records) {
    for (auto it = records.begin(); it != records.end(); ++it) {
      if (it->id == id) {
        // erase invalidates `it`, so the loop has to end here.
        records.erase(it);
        return S_OK;
      }
    }
    return hresult_from_win32(ERROR_NOT_FOUND);
  });
}

tl::expected<SyncRootRecord, std::int32_t> find(std::string_view id) {
  if (const auto fault = faults::take("GetSyncRootInformationForId")) return tl::unexpected(*fault);
  const auto records = cached_registry();
  if (!records) return tl::unexpected(records.error());
  for (const SyncRootRecord& r : **records) {
    if (r.id == id) return r;
  }
  return tl::unexpected(hresult_from_win32(ERROR_NOT_FOUND));
}

tl::expected<std::vector<SyncRootRecord>, std::int32_t> list() {
  if (const auto fault = faults::take("GetCurrentSyncRoots")) return tl::unexpected(*fault);
  return read_registry();
}

namespace {

std::optional<SyncRootRecord> deepest_root_holding(const std::string& target) {
  const auto records = cached_registry();
  if (!records) return std::nullopt;
  // Both lists come from the same snapshot, so index i means the same root in each even if the
  // registry is replaced meanwhile.
  const auto roots = comparable_roots(*records);
  const SyncRootRecord* best = nullptr;
  std::size_t best_length = 0;
  for (std::size_t i = 0; i < (*records)->size(); ++i) {
    const SyncRootRecord& r = (**records)[i];
    const std::string& root = (*roots)[i];
    // A common beginning is not enough: the root /data/sync must not claim /data/sync2, so a slash
    // has to follow. The root "/" already ends in one and is the exception.
    const bool under = target == root ||
                       (target.size() > root.size() && target.compare(0, root.size(), root) == 0 &&
                        (root == "/" || target[root.size()] == '/'));
    // Every candidate is a beginning of the same target, so the longest is the deepest: for /a/b/c
    // and the roots /a and /a/b, the second wins with length 4 over 2. At equal length the earlier
    // record stays.
    if (under && (best == nullptr || root.size() > best_length)) {
      best_length = root.size();
      best = &r;
    }
  }
  if (best == nullptr) return std::nullopt;
  // Copied, because `best` points into a snapshot that this function may be the last to hold.
  return *best;
}

}  // namespace

std::optional<SyncRootRecord> root_of(std::string_view path) {
  return deepest_root_holding(comparable(path));
}

std::uint64_t writes() {
  return registry_writes.load();
}

// For paths the caller has already resolved: it strips trailing slashes and saves the system calls
// of `comparable`. A path that does not start with a slash, such as a Windows or relative one,
// goes through `root_of` instead.
std::optional<SyncRootRecord> root_of_resolved(std::string_view path) {
  std::string target(path);
  while (target.size() > 1 && target.back() == '/') target.pop_back();
  if (target.empty() || target.front() != '/') return root_of(path);
  return deepest_root_holding(target);
}

}  // namespace yavorn::host::sync_roots
