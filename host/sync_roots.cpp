/*
 * Keeps the list of registered sync roots in one JSON file in a private state folder. Changes run
 * through modify, which makes sure of the folder, takes a lock file, reads the whole list, alters
 * it in memory and writes it back by renaming a new file over the old. Lookups read without the
 * lock, since a rename shows them either the old file or the new one, whole. Results are HRESULT
 * codes, and several entry points first ask faults for a code to return in place of doing the
 * work.
 */
#include "host/sync_roots.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <vector>

#include "host/codes.h"
#include "host/faults.h"
#include "host/fs.h"

namespace yavorn::host::sync_roots {

namespace {

namespace stdfs = std::filesystem;
using nlohmann::json;

constexpr const char* kRegistryName = "sync-roots.json";
constexpr const char* kLockName = "sync-roots.lock";
// Written into the registry and required on reading: a file with another number is refused as
// invalid data.
constexpr int kFormat = 1;

// Reads errno as it is now, so it must be called before a close or unlink that could change it.
std::int32_t last_error() {
  return hresult_from_errno(errno);
}

// Relative or empty values are passed over, and out is then left as it was.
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
  while (pos <= path.size()) {
    const std::size_t next = path.find('/', pos);
    const std::size_t end = next == std::string::npos ? path.size() : next;
    partial = path.substr(0, end);
    // For "/a/b" this tries "/a", then "/a/b"; the empty piece before the first slash is skipped.
    // EEXIST also comes back when the name is not a folder, so the caller still has to check the
    // last level.
    if (!partial.empty() && ::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) return errno;
    if (next == std::string::npos) break;
    pos = next + 1;
  }
  return 0;
}

json to_json(const SyncRootRecord& r) {
  // Starts as an array so that a root without columns is written as [] and not as null.
  json columns = json::array();
  for (const Column& c : r.columns)
    columns.push_back({{"id", c.id}, {"display_name", c.display_name}});
  return json{{"id", r.id},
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
}

// at() throws on a missing key and get() on a wrong kind of value; read_registry catches both. One
// bad entry thus makes the whole registry unreadable, and a field added here makes files written
// without it unreadable too.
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
  return r;
}

tl::expected<std::vector<SyncRootRecord>, std::int32_t> read_registry() {
  const int fd = ::open(registry_path().c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // No registry yet is an empty list, not an error, so the first registration can start from it.
    if (errno == ENOENT || errno == ENOTDIR) return std::vector<SyncRootRecord>{};
    return tl::unexpected(last_error());
  }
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
  try {
    const json doc = json::parse(text);
    if (doc.at("format").get<int>() != kFormat)
      return tl::unexpected(hresult_from_win32(ERROR_INVALID_DATA));
    std::vector<SyncRootRecord> records;
    for (const json& j : doc.at("roots")) records.push_back(from_json(j));
    return records;
  } catch (const json::exception&) {
    // Kept apart from an empty list on purpose: modify stops on this error instead of writing a
    // new registry over one it could not read.
    return tl::unexpected(hresult_from_win32(ERROR_INVALID_DATA));
  }
}

// Writes the registry whole: temp file, fsync, rename, fsync of the folder.
std::int32_t write_registry(const std::string& folder, const std::vector<SyncRootRecord>& records) {
  json roots = json::array();
  for (const SyncRootRecord& r : records) roots.push_back(to_json(r));
  // The replace handler puts U+FFFD in place of bytes that are not UTF-8, where the default
  // handler would throw.
  const std::string text = json{{"format", kFormat}, {"roots", std::move(roots)}}.dump(
                               2, ' ', false, json::error_handler_t::replace) +
                           "\n";
  const std::string final_path = folder + "/" + kRegistryName;
  // In the same folder as the registry, because rename cannot cross file systems.
  const std::string temp_path = final_path + ".tmp." + std::to_string(::getpid());
  const int fd = ::open(temp_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return last_error();
  std::size_t done = 0;
  // write may take only part of the text, so the loop goes on from what was taken.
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
  // Must come before the rename: otherwise a crash could leave the registry's name on a file whose
  // contents never reached the disk.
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
  // Replaces the old registry in one step, so a reader that opens the name gets one whole version.
  if (::rename(temp_path.c_str(), final_path.c_str()) != 0) {
    const std::int32_t code = last_error();
    ::unlink(temp_path.c_str());
    return code;
  }
  // Makes the rename itself last through a crash. The new registry is already in place by now, so
  // the result does not depend on this step.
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
  // A failure is stored rather than thrown, so the user must check error() before relying on the
  // lock.
  explicit RegistryLock(const std::string& folder) {
    // A file of its own, never replaced here: each write renames a new file over the registry, and
    // a lock on the old one would not stop a process that opens the new.
    fd_ = ::open((folder + "/" + kLockName).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ < 0) {
      error_ = last_error();
      return;
    }
    // Waits without a time limit. flock belongs to the open file, so two threads that each open it
    // shut each other out, as two processes do.
    while (::flock(fd_, LOCK_EX) != 0) {
      if (errno != EINTR) {
        error_ = last_error();
        return;
      }
    }
  }
  ~RegistryLock() {
    // Closing the descriptor gives up the lock.
    if (fd_ >= 0) ::close(fd_);
  }
  // A copy would close the same descriptor twice, and the first close would drop the lock early.
  RegistryLock(const RegistryLock&) = delete;
  RegistryLock& operator=(const RegistryLock&) = delete;
  std::int32_t error() const { return error_; }

 private:
  int fd_ = -1;
  std::int32_t error_ = 0;
};

// Runs change on the list with the lock held from the read to the write, so two writers cannot
// lose each other's changes. If change returns anything but S_OK, nothing is written and that code
// goes to the caller.
template <class Change>
std::int32_t modify(Change change) {
  const auto folder = ensure_state_folder();
  if (!folder) return folder.error();
  RegistryLock lock(*folder);
  if (lock.error() != 0) return lock.error();
  auto records = read_registry();
  if (!records) return records.error();
  const std::int32_t changed = change(*records);
  if (changed != S_OK) return changed;
  return write_registry(*folder, *records);
}

// The path made absolute and resolved as far as it exists.
std::string comparable(std::string_view path) {
  stdfs::path p(fs::to_posix_path(path));
  std::error_code ec;
  if (p.is_relative()) p = stdfs::current_path(ec) / p;
  stdfs::path resolved = stdfs::weakly_canonical(p, ec);
  // When the file system cannot resolve the path, only its text is tidied: "/a/./b/" becomes
  // "/a/b/", and the loop below drops the last slash. A lone "/" stays.
  if (ec) resolved = p.lexically_normal();
  std::string text = resolved.string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

}  // namespace

// The first source that gives an absolute path wins: with HOME=/home/u and no XDG_STATE_HOME it is
// /home/u/.local/state/yavorn-host. This only works out the name; ensure_state_folder creates it.
std::string state_folder() {
  std::string base;
  if (absolute_env("XDG_STATE_HOME", base)) return base + "/yavorn-host";
  if (absolute_env("HOME", base)) return base + "/.local/state/yavorn-host";
  // Without the environment, the home the user database gives.
  std::vector<char> buffer(16384);
  // The strings in entry point into buffer, so the path is copied out before buffer goes.
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 &&
      found != nullptr && found->pw_dir != nullptr && found->pw_dir[0] == '/') {
    return std::string(found->pw_dir) + "/.local/state/yavorn-host";
  }
  // The user id keeps users apart in the shared folder; ensure_state_folder checks who owns it.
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
  // An existing folder with another mode is brought to 0700, so group and others cannot reach the
  // registry.
  if ((st.st_mode & 07777) != 0700 && ::chmod(folder.c_str(), 0700) != 0)
    return tl::unexpected(last_error());
  return folder;
}

std::string registry_path() {
  return state_folder() + "/" + kRegistryName;
}

tl::expected<std::string, std::int32_t> folder_from_path(std::string_view path) {
  if (const auto fault = faults::take("GetFolderFromPathAsync")) return tl::unexpected(*fault);
  // c_str() would end at the NUL, and the check below would look at a different, shorter path.
  if (fs::holds_nul(path)) return tl::unexpected(hresult_from_win32(ERROR_INVALID_NAME));
  const std::string posix = fs::to_posix_path(path);
  if (posix.empty()) return tl::unexpected(hresult_from_win32(ERROR_PATH_NOT_FOUND));
  struct stat st {};
  if (::stat(posix.c_str(), &st) != 0) {
    // Saved first, because the second stat overwrites errno.
    const int err = errno;
    const std::string parent = stdfs::path(posix).parent_path().string();
    struct stat pst {};
    // ENOENT does not tell a missing last name from a missing folder above it. For "/a/b/c" the
    // parent "/a/b" is looked at too, so the two cases can get different codes.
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
  // Only checks that the path is an existing folder. The record keeps its path as given, and
  // root_of resolves it at each lookup.
  const auto folder = folder_from_path(record.path);
  if (!folder) return folder.error();
  return modify([&](std::vector<SyncRootRecord>& records) {
    for (SyncRootRecord& existing : records) {
      // Registering a known id replaces its whole record in place, so an id does not gain a second
      // entry.
      if (existing.id == record.id) {
        existing = record;
        return S_OK;
      }
    }
    records.push_back(record);
    return S_OK;
  });
}

std::int32_t unregister_root(std::string_view id) {
  if (const auto fault = faults::take("StorageProviderSyncRootManager.Unregister")) return *fault;
  return modify([&](std::vector<SyncRootRecord>& records) {
    for (auto it = records.begin(); it != records.end(); ++it) {
      if (it->id == id) {
        records.erase(it);
        // Returns at once because erase has made the iterator invalid.
        return S_OK;
      }
    }
    // Not S_OK, so modify leaves the registry file untouched.
    return hresult_from_win32(ERROR_NOT_FOUND);
  });
}

tl::expected<SyncRootRecord, std::int32_t> find(std::string_view id) {
  if (const auto fault = faults::take("GetSyncRootInformationForId")) return tl::unexpected(*fault);
  auto records = read_registry();
  if (!records) return tl::unexpected(records.error());
  for (SyncRootRecord& r : *records) {
    if (r.id == id) return std::move(r);
  }
  return tl::unexpected(hresult_from_win32(ERROR_NOT_FOUND));
}

tl::expected<std::vector<SyncRootRecord>, std::int32_t> list() {
  if (const auto fault = faults::take("GetCurrentSyncRoots")) return tl::unexpected(*fault);
  return read_registry();
}

// Gives the innermost root that holds the path. With roots /d and /d/x, the path /d/x/f matches
// both and the longer /d/x wins. An unreadable registry gives none, the same as a path outside the
// roots.
std::optional<SyncRootRecord> root_of(std::string_view path) {
  auto records = read_registry();
  if (!records) return std::nullopt;
  const std::string target = comparable(path);
  std::optional<SyncRootRecord> best;
  std::size_t best_length = 0;
  for (SyncRootRecord& r : *records) {
    // Both sides go through comparable, so symbolic links and trailing slashes do not hide a
    // match.
    const std::string root = comparable(r.path);
    // The character after the root must be a slash, so /data does not hold /database. The root "/"
    // needs its own case, as its slash is already part of the match.
    const bool under = target == root ||
                       (target.size() > root.size() && target.compare(0, root.size(), root) == 0 &&
                        (root == "/" || target[root.size()] == '/'));
    if (under && (!best || root.size() > best_length)) {
      best_length = root.size();
      best = std::move(r);
    }
  }
  return best;
}

}  // namespace yavorn::host::sync_roots
