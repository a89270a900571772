#include "host/files/xattr.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "host/beneath/beneath.h"
#include "host/beneath/by_folder.h"
#include "host/beneath/euid.h"
#include "host/beneath/path_only.h"
#include "host/user/sync_roots.h"

namespace yavorn::host::xattr {

namespace {

constexpr char kInline = 'v';
constexpr char kBlob = 'b';

std::string sha256_hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0xF]);
  }
  return out;
}

std::string blob_folder() {
  return sync_roots::state_folder() + "/blobs";
}

int write_all(int fd, std::string_view data) {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    done += static_cast<std::size_t>(n);
  }
  return 0;
}

tl::expected<std::string, int> store_blob(std::string_view data) {
  const auto folder = sync_roots::ensure_state_folder();
  if (!folder) return tl::unexpected(EIO);
  const std::string dir = blob_folder();
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return tl::unexpected(errno);
  const std::string name = sha256_hex(data);
  const std::string path = dir + "/" + name;
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && static_cast<std::size_t>(st.st_size) == data.size())
    return name;
  const std::string temp =
      path + ".tmp." + std::to_string(::getpid()) + "." + std::to_string(::gettid());
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return tl::unexpected(errno);
  int err = write_all(fd, data);
  if (err == 0 && ::fsync(fd) != 0) err = errno;
  ::close(fd);
  if (err == 0 && ::rename(temp.c_str(), path.c_str()) != 0) err = errno;
  if (err != 0) {
    ::unlink(temp.c_str());
    return tl::unexpected(err);
  }
  return name;
}

tl::expected<std::string, int> read_whole(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return tl::unexpected(errno);
  std::string out;
  char chunk[8192];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return tl::unexpected(err);
    }
    if (n == 0) break;
    out.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

tl::expected<std::string, int> load_blob(std::string_view name) {
  if (name.size() != 64 || name.find_first_not_of("0123456789abcdef") != std::string_view::npos) {
    return tl::unexpected(EBADMSG);
  }
  auto read = read_whole(blob_folder() + "/" + std::string(name));
  if (!read) return tl::unexpected(read.error() == ENOENT ? EBADMSG : read.error());
  std::string out = std::move(*read);
  // Content-addressed: a blob that does not hash to its name was damaged.
  if (sha256_hex(out) != name) return tl::unexpected(EBADMSG);
  return out;
}

// The attribute calls on an item. A "/proc/self/fd/N" path (followed) is acted on through
// its descriptor; one opened O_PATH refuses that (EBADF) and goes by the path.
ssize_t item_get(const std::string& path, bool follow, const char* name, void* value,
                 std::size_t size) {
  if (!follow) return beneath::get_xattr_at(path, name, value, size);
  if (const int fd = beneath::descriptor_in(path); fd >= 0 && !path_only::holds(fd)) {
    const ssize_t n = ::fgetxattr(fd, name, value, size);
    if (n >= 0 || errno != EBADF) return n;
  }
  return ::getxattr(path.c_str(), name, value, size);
}

// A change by an item's path is made on the item opened as beneath resolves it (no link on the
// way or at the end followed), never by the path string. errno is set on failure.
template <class Act>
int on_item(const std::string& path, Act act) {
  auto item = beneath::open_path(path, O_PATH);
  const int err = item ? act(item->fd.get()) : item.error();
  errno = err;
  return err == 0 ? 0 : -1;
}

int item_set(const std::string& path, bool follow, const char* name, std::string_view value) {
  if (!follow) {
    return on_item(path, [&](int fd) { return beneath::set_xattr(fd, name, value); });
  }
  if (const int fd = beneath::descriptor_in(path); fd >= 0 && !path_only::holds(fd)) {
    const int rc = ::fsetxattr(fd, name, value.data(), value.size(), 0);
    if (rc == 0 || errno != EBADF) return rc;
  }
  return ::setxattr(path.c_str(), name, value.data(), value.size(), 0);
}

int item_remove(const std::string& path, bool follow, const char* name) {
  if (!follow) {
    return on_item(path, [&](int fd) { return beneath::remove_xattr(fd, name); });
  }
  if (const int fd = beneath::descriptor_in(path); fd >= 0 && !path_only::holds(fd)) {
    const int rc = ::fremovexattr(fd, name);
    if (rc == 0 || errno != EBADF) return rc;
  }
  return ::removexattr(path.c_str(), name);
}

ssize_t item_list(const std::string& path, bool follow, char* names, std::size_t size) {
  if (!follow) return beneath::list_xattrs_at(path, names, size);
  if (const int fd = beneath::descriptor_in(path); fd >= 0 && !path_only::holds(fd)) {
    const ssize_t n = ::flistxattr(fd, names, size);
    if (n >= 0 || errno != EBADF) return n;
  }
  return ::listxattr(path.c_str(), names, size);
}

int raw_set(const std::string& path, const char* name, std::string_view value, bool follow) {
  return item_set(path, follow, name, value) == 0 ? 0 : errno;
}

tl::expected<std::optional<std::string>, int> raw_get(const std::string& path, const char* name,
                                                      bool follow) {
  // Most values (records, identities, blob references) are short: one call reads them whole.
  // A longer one fails with ERANGE and is read by asking its size first.
  char small[kInlineLimit + 64];
  const ssize_t direct = item_get(path, follow, name, small, sizeof small);
  if (direct >= 0)
    return std::optional<std::string>{std::string(small, static_cast<std::size_t>(direct))};
  if (errno == ENODATA) return std::optional<std::string>{};
  if (errno != ERANGE) return tl::unexpected(errno);
  for (int attempt = 0; attempt < 4; ++attempt) {
    const ssize_t size = item_get(path, follow, name, nullptr, 0);
    if (size < 0) {
      if (errno == ENODATA) return std::optional<std::string>{};
      return tl::unexpected(errno);
    }
    std::string value(static_cast<std::size_t>(size), '\0');
    const ssize_t got = item_get(path, follow, name, value.data(), value.size());
    if (got >= 0) {
      value.resize(static_cast<std::size_t>(got));
      return std::optional<std::string>{std::move(value)};
    }
    if (errno == ENODATA) return std::optional<std::string>{};
    if (errno != ERANGE) return tl::unexpected(errno);
    // Grew between the two calls: ask again.
  }
  return tl::unexpected(EAGAIN);
}

// Mode changes and the attributes kept aside of one file are serialised; other files go on.
std::mutex& mode_lock(const struct stat& st) {
  static std::mutex locks[64];
  return locks[static_cast<std::size_t>(st.st_ino ^ st.st_dev) % std::size(locks)];
}

// ---- Attributes kept aside.
//
// User attributes need read permission to be read and write permission to be written. A
// file whose bytes are not all on disk carries no permission bits, and a read-only file no
// write bits; lending them for a call would open the file to every other program of the user
// for that instant. So for such a file of an unprivileged user the host keeps its attributes
// in the state folder, keyed by the inode (and bound to its birth time), and moves them
// there before the mode closes and back after it opens again (set_mode).

constexpr std::string_view kAsideHeader = "yavorn-aside 1";
constexpr const char* kPrefix = "user.yavorn.";

bool unprivileged() {
  return euid::get() != 0;
}

// Whether the attributes of the item are kept aside rather than on it.
bool kept_aside(const struct stat& st) {
  return unprivileged() && S_ISREG(st.st_mode) && st.st_uid == euid::get() &&
         (st.st_mode & 0600) != 0600;
}

int stat_path(const std::string& path, bool follow, struct stat& st) {
  return beneath::stat_at(path, follow, st);
}

std::int64_t birth_of(const std::string& path, bool follow) {
  return beneath::birth_at(path, follow);
}

std::string aside_folder() {
  return sync_roots::state_folder() + "/aside";
}

std::string aside_path(const struct stat& st) {
  char name[64];
  std::snprintf(name, sizeof name, "/%llx-%llx", static_cast<unsigned long long>(st.st_dev),
                static_cast<unsigned long long>(st.st_ino));
  return aside_folder() + name;
}

using Stored = std::map<std::string, std::string>;

std::string encode_aside(std::int64_t birth, const Stored& values) {
  std::string out(kAsideHeader);
  out += "\nbirth " + std::to_string(birth) + "\n";
  for (const auto& [name, value] : values) {
    out += name + " " + std::to_string(value.size()) + "\n";
    out += value;
    out += "\n";
  }
  return out;
}

std::optional<std::pair<std::int64_t, Stored>> parse_aside(std::string_view text) {
  auto line = [&](std::string_view& out) {
    const std::size_t end = text.find('\n');
    if (end == std::string_view::npos) return false;
    out = text.substr(0, end);
    text.remove_prefix(end + 1);
    return true;
  };
  std::string_view header;
  std::string_view birth_line;
  if (!line(header) || header != kAsideHeader || !line(birth_line) ||
      !birth_line.starts_with("birth ")) {
    return std::nullopt;
  }
  std::int64_t birth = 0;
  const std::string_view birth_text = birth_line.substr(6);
  if (std::from_chars(birth_text.data(), birth_text.data() + birth_text.size(), birth).ptr !=
      birth_text.data() + birth_text.size()) {
    return std::nullopt;
  }
  Stored values;
  while (!text.empty()) {
    std::string_view entry;
    if (!line(entry)) return std::nullopt;
    const std::size_t space = entry.rfind(' ');
    if (space == std::string_view::npos) return std::nullopt;
    std::size_t size = 0;
    const std::string_view size_text = entry.substr(space + 1);
    if (std::from_chars(size_text.data(), size_text.data() + size_text.size(), size).ptr !=
            size_text.data() + size_text.size() ||
        text.size() < size + 1 || text[size] != '\n') {
      return std::nullopt;
    }
    values.emplace(std::string(entry.substr(0, space)), std::string(text.substr(0, size)));
    text.remove_prefix(size + 1);
  }
  return std::make_pair(birth, std::move(values));
}

// The values kept aside for the item; none when nothing is kept for this very file (another
// file that had the inode number before left it: another birth time).
tl::expected<std::optional<Stored>, int> load_aside(const struct stat& st, std::int64_t birth) {
  auto text = read_whole(aside_path(st));
  if (!text) {
    // No state folder of this user (or none it may read): nothing was kept aside.
    const int err = text.error();
    if (err == ENOENT || err == ENOTDIR || err == EACCES || err == ENAMETOOLONG)
      return std::optional<Stored>{};
    return tl::unexpected(err);
  }
  auto parsed = parse_aside(*text);
  if (!parsed) return tl::unexpected(EBADMSG);
  if (parsed->first != birth) return std::optional<Stored>{};
  return std::optional<Stored>{std::move(parsed->second)};
}

int save_aside(const struct stat& st, std::int64_t birth, const Stored& values) {
  const auto folder = sync_roots::ensure_state_folder();
  if (!folder) return EIO;
  const std::string dir = aside_folder();
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return errno;
  const std::string path = aside_path(st);
  const std::string temp =
      path + ".tmp." + std::to_string(::getpid()) + "." + std::to_string(::gettid());
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return errno;
  int err = write_all(fd, encode_aside(birth, values));
  ::close(fd);
  if (err == 0 && ::rename(temp.c_str(), path.c_str()) != 0) err = errno;
  if (err != 0) ::unlink(temp.c_str());
  return err;
}

// The names of the host's attributes on the item itself (listing needs no permission).
tl::expected<std::vector<std::string>, int> raw_names(const std::string& path, bool follow) {
  std::string names(1024, '\0');
  for (;;) {
    const ssize_t n = item_list(path, follow, names.data(), names.size());
    if (n >= 0) {
      names.resize(static_cast<std::size_t>(n));
      break;
    }
    if (errno != ERANGE) return tl::unexpected(errno);
    names.resize(names.size() * 4);
  }
  std::vector<std::string> out;
  for (std::size_t at = 0; at < names.size();) {
    std::string name(names.c_str() + at);
    at += name.size() + 1;
    if (name.starts_with(kPrefix)) out.push_back(std::move(name));
  }
  return out;
}

int save_aside(const struct stat& st, std::int64_t birth, const Stored& values);

// Keeps `values` aside for the item. An item with nothing of the host's, neither aside nor on
// it (an ordinary file made read-only), keeps no copy.
int keep_aside(const std::string& path, bool follow, const struct stat& st, std::int64_t birth,
               const Stored& values);

// The host's attributes on the item itself, in their stored form.
tl::expected<Stored, int> raw_all(const std::string& path, bool follow) {
  auto names = raw_names(path, follow);
  if (!names) return tl::unexpected(names.error());
  Stored out;
  for (const std::string& name : *names) {
    auto value = raw_get(path, name.c_str(), follow);
    if (!value) return tl::unexpected(value.error());
    if (*value) out.emplace(name, std::move(**value));
  }
  return out;
}

int keep_aside(const std::string& path, bool follow, const struct stat& st, std::int64_t birth,
               const Stored& values) {
  if (values.empty()) {
    auto on_item = raw_names(path, follow);
    if (on_item && on_item->empty()) {
      ::unlink(aside_path(st).c_str());
      return 0;
    }
  }
  return save_aside(st, birth, values);
}

// The attributes of an item kept aside, loaded, or taken from the item when nothing is kept
// yet (readable for a read-only file); EACCES when neither can be had.
tl::expected<Stored, int> aside_or_item(const std::string& path, bool follow, const struct stat& st,
                                        std::int64_t birth) {
  auto aside = load_aside(st, birth);
  if (!aside) return tl::unexpected(aside.error());
  if (*aside) return std::move(**aside);
  return raw_all(path, follow);
}

tl::expected<std::optional<std::string>, int> decode(const std::string& stored) {
  if (stored.empty()) return tl::unexpected(EBADMSG);
  if (stored[0] == kInline) return std::optional<std::string>{stored.substr(1)};
  if (stored[0] == kBlob) {
    auto blob = load_blob(std::string_view(stored).substr(1));
    if (!blob) return tl::unexpected(blob.error());
    return std::optional<std::string>{std::move(*blob)};
  }
  return tl::unexpected(EBADMSG);
}

// What change_aside gives when the mode opened meanwhile: the item takes the change itself.
constexpr int kOnItem = -1;

// Sets (a value) or removes (none) one attribute kept aside.
int change_aside(const std::string& path, bool follow, const struct stat& looked, const char* name,
                 const std::optional<std::string>& stored) {
  std::lock_guard guard(mode_lock(looked));
  struct stat st {};
  if (const int err = stat_path(path, follow, st); err != 0) return err;
  if (!kept_aside(st)) return kOnItem;
  const std::int64_t birth = birth_of(path, follow);
  auto values = aside_or_item(path, follow, st, birth);
  if (!values) return values.error();
  if (stored)
    (*values)[name] = *stored;
  else
    values->erase(name);
  return keep_aside(path, follow, st, birth, *values);
}

// Whether the item's attributes are read and written aside, with its stat.
bool aside_for(const std::string& path, bool follow, struct stat& st) {
  if (!unprivileged()) return false;
  return stat_path(path, follow, st) == 0 && kept_aside(st);
}

}  // namespace

int with_owner_access(const std::string& path, bool follow, const std::function<int()>& op) {
  const int first = op();
  if (first != EACCES || !unprivileged()) return first;
  // The bit is lent on the item opened here, never on whatever the name leads to meanwhile.
  // "/proc/self/fd/N" (follow) names its descriptor's item; an item path is not followed.
  (void)follow;
  auto item = beneath::open_path(path, O_PATH);
  if (!item || !S_ISREG(item->st.st_mode)) return first;
  std::lock_guard guard(mode_lock(item->st));
  struct stat st {};
  if (::fstat(item->fd.get(), &st) != 0 || st.st_uid != euid::get()) return first;
  if ((st.st_mode & 0200) != 0) return op();
  item->st = st;
  const mode_t mode = st.st_mode & 07777;
  // Only the owner's write bit: the file stays closed to every reader meanwhile.
  if (beneath::set_mode(*item, mode | 0200) != 0) return first;
  const int second = op();
  ::fstat(item->fd.get(), &item->st);
  beneath::set_mode(*item, mode);
  return second;
}

int set_mode(const std::string& path, mode_t mode) {
  // A file never gets setuid, setgid or sticky bits from the host.
  mode &= 0777;
  // Every step is made on one descriptor of the item: the host's own ("/proc/self/fd/N"), or
  // one opened here without following a link, so a name swapped in between never redirects a
  // mode change.
  beneath::Fd opened;
  int fd = beneath::descriptor_in(path);
  if (fd < 0) {
    auto item = beneath::open_path(path, O_PATH);
    if (!item) return item.error();
    if (!S_ISREG(item->st.st_mode)) return EISDIR;
    opened = std::move(item->fd);
    fd = opened.get();
  }
  const std::string at = beneath::fd_path(fd);
  auto change = [&](mode_t next) {
    // A descriptor opened O_PATH refuses fchmod: its /proc name is used at once.
    if (!path_only::holds(fd) && ::fchmod(fd, next) == 0) return 0;
    if (!path_only::holds(fd) && errno != EBADF) return errno;
    return ::chmod(at.c_str(), next) == 0 ? 0 : errno;
  };
  if (!unprivileged()) return change(mode);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return errno;
  if (!S_ISREG(st.st_mode) || st.st_uid != euid::get()) return change(mode);
  std::lock_guard guard(mode_lock(st));
  if (::fstat(fd, &st) != 0) return errno;
  struct stat next = st;
  next.st_mode = (st.st_mode & ~07777) | mode;
  const bool aside_before = kept_aside(st);
  const bool aside_after = kept_aside(next);
  const std::int64_t birth = birth_of(at, true);
  if (aside_after) {
    // Everything goes aside before the mode closes, so no read ever needs the file opened.
    if (auto values = aside_or_item(at, true, st, birth)) {
      if (const int err = keep_aside(at, true, st, birth, *values); err != 0) return err;
    } else {
      return values.error();
    }
    return change(mode);
  }
  if (!aside_before) return change(mode);
  auto aside = load_aside(st, birth);
  if (!aside) return aside.error();
  if (!*aside) return change(mode);
  // Back onto the item, written while only its owner's write bit is set (still closed to
  // readers, and still read aside), then the mode opens and the aside copy goes.
  if (const int err = change(0200); err != 0) return err;
  auto on_item = raw_names(at, true);
  int err = on_item ? 0 : on_item.error();
  if (err == 0) {
    for (const auto& [name, value] : **aside) {
      if ((err = raw_set(at, name.c_str(), value, true)) != 0) break;
    }
    for (const std::string& name : *on_item) {
      if (err != 0 || (*aside)->contains(name)) continue;
      if (item_remove(at, true, name.c_str()) != 0 && errno != ENODATA) err = errno;
    }
  }
  if (err != 0) {
    change(st.st_mode & 0777);
    return err;
  }
  if (const int changed = change(mode); changed != 0) return changed;
  ::unlink(aside_path(st).c_str());
  return 0;
}

tl::expected<std::optional<std::string>, int> get(const std::string& path, const char* name,
                                                  bool follow) {
  tl::expected<std::optional<std::string>, int> raw = std::optional<std::string>{};
  struct stat st {};
  if (aside_for(path, follow, st)) {
    auto aside = load_aside(st, birth_of(path, follow));
    if (!aside) return tl::unexpected(aside.error());
    if (*aside) {
      const auto found = (*aside)->find(name);
      if (found == (*aside)->end()) return std::optional<std::string>{};
      return decode(found->second);
    }
  }
  raw = raw_get(path, name, follow);
  if (!raw) return tl::unexpected(raw.error());
  if (!*raw) return raw;
  return decode(**raw);
}

std::optional<std::string> get_in(int folder, const std::string& name, const char* attribute) {
  // getxattrat, in kernels from 6.13; the number is the same on every architecture.
  constexpr long kGetXattrAt = 464;
  struct Args {
    std::uint64_t value;
    std::uint32_t size;
    std::uint32_t flags;
  };
  static std::atomic<bool> unavailable{false};
  if (folder < 0 || unavailable.load(std::memory_order_relaxed)) return std::nullopt;
  char small[kInlineLimit + 64];
  Args args{reinterpret_cast<std::uintptr_t>(small), sizeof small, 0};
  const long n = ::syscall(kGetXattrAt, folder, name.c_str(), AT_SYMLINK_NOFOLLOW, attribute, &args,
                           sizeof args);
  if (n > 0 && small[0] == kInline) return std::string(small + 1, static_cast<std::size_t>(n) - 1);
  if (n < 0 && errno == ENOSYS) unavailable.store(true, std::memory_order_relaxed);
  return std::nullopt;
}

int set(const std::string& path, const char* name, std::string_view value, bool follow) {
  struct stat st {};
  const bool aside = aside_for(path, follow, st);
  std::string stored;
  if (value.size() <= kInlineLimit) {
    stored.reserve(value.size() + 1);
    stored.push_back(kInline);
    stored.append(value);
    if (aside) {
      const int err = change_aside(path, follow, st, name, stored);
      if (err != kOnItem) return err;
    }
    const int err = raw_set(path, name, stored, follow);
    // A full attribute block still takes a blob reference.
    if (err != ENOSPC && err != E2BIG) return err;
  }
  auto blob = store_blob(value);
  if (!blob) return blob.error();
  stored = std::string(1, kBlob) + *blob;
  if (aside) {
    const int err = change_aside(path, follow, st, name, stored);
    if (err != kOnItem) return err;
  }
  return raw_set(path, name, stored, follow);
}

int remove(const std::string& path, const char* name, bool follow) {
  struct stat st {};
  if (aside_for(path, follow, st)) {
    const int err = change_aside(path, follow, st, name, std::nullopt);
    if (err != kOnItem) return err;
  }
  if (item_remove(path, follow, name) == 0 || errno == ENODATA) return 0;
  return errno;
}

}  // namespace yavorn::host::xattr
