/*
 * Stores values in extended attributes, moving those that don't fit into files under the state
 * folder. A stored value starts with a one-byte tag: the value itself follows it, or the SHA-256
 * name of a blob file that holds the value. set picks the form, and get follows the tag back and
 * checks a blob against its name. Attribute calls go through with_owner_access, which lends the
 * owner read and write permission when the mode denies access; set_mode shares its mutex. Removing
 * an attribute leaves the blob in place, since equal values share one.
 */
#include "host/xattr.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <vector>

#include "host/sync_roots.h"

namespace yavorn::host::xattr {

namespace {

// These tags are kept on disk as the first byte of each stored value, so changing one makes
// existing attributes fail in get with EBADMSG.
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

// Returns 0 or an errno value. A write may take fewer bytes than offered, so each round resumes
// after the bytes already written.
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
  // The name is the hash of the content, so a file of the right size counts as already stored. One
  // of another size is replaced by the rename below.
  if (::stat(path.c_str(), &st) == 0 && static_cast<std::size_t>(st.st_size) == data.size())
    return name;
  // The process and thread ids keep concurrent writers of the same value out of each other's
  // temporary file. It sits in the same folder because rename can't cross filesystems.
  const std::string temp =
      path + ".tmp." + std::to_string(::getpid()) + "." + std::to_string(::gettid());
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return tl::unexpected(errno);
  int err = write_all(fd, data);
  // The data is flushed before the rename, so that the final name doesn't appear ahead of its
  // content after a crash.
  if (err == 0 && ::fsync(fd) != 0) err = errno;
  ::close(fd);
  if (err == 0 && ::rename(temp.c_str(), path.c_str()) != 0) err = errno;
  if (err != 0) {
    ::unlink(temp.c_str());
    return tl::unexpected(err);
  }
  return name;
}

tl::expected<std::string, int> load_blob(std::string_view name) {
  // The name becomes part of a path, so only the 64 lowercase hex digits that sha256_hex yields
  // for 32 bytes are accepted. That rules out "/" and "..".
  if (name.size() != 64 || name.find_first_not_of("0123456789abcdef") != std::string_view::npos) {
    return tl::unexpected(EBADMSG);
  }
  const std::string path = blob_folder() + "/" + std::string(name);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  // A missing blob is reported as a damaged value; ENOENT would look as if the file carrying the
  // attribute were missing.
  if (fd < 0) return tl::unexpected(errno == ENOENT ? EBADMSG : errno);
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
  // Content-addressed: a blob that does not hash to its name was damaged.
  if (sha256_hex(out) != name) return tl::unexpected(EBADMSG);
  return out;
}

int raw_set(const std::string& path, const char* name, std::string_view value, bool follow) {
  const int rc = follow ? ::setxattr(path.c_str(), name, value.data(), value.size(), 0)
                        : ::lsetxattr(path.c_str(), name, value.data(), value.size(), 0);
  return rc == 0 ? 0 : errno;
}

// An empty optional means the attribute doesn't exist; the error side carries the errno of a real
// failure.
tl::expected<std::optional<std::string>, int> raw_get(const std::string& path, const char* name,
                                                      bool follow) {
  // The first call asks for the size, the second reads. Another process may change the value in
  // between, so ERANGE starts over, and after four tries the caller gets EAGAIN.
  for (int attempt = 0; attempt < 4; ++attempt) {
    const ssize_t size = follow ? ::getxattr(path.c_str(), name, nullptr, 0)
                                : ::lgetxattr(path.c_str(), name, nullptr, 0);
    if (size < 0) {
      if (errno == ENODATA) return std::optional<std::string>{};
      return tl::unexpected(errno);
    }
    std::string value(static_cast<std::size_t>(size), '\0');
    const ssize_t got = follow ? ::getxattr(path.c_str(), name, value.data(), value.size())
                               : ::lgetxattr(path.c_str(), name, value.data(), value.size());
    if (got >= 0) {
      // The value may have shrunk since the size was asked.
      value.resize(static_cast<std::size_t>(got));
      return std::optional<std::string>{std::move(value)};
    }
    if (errno == ENODATA) return std::optional<std::string>{};
    if (errno != ERANGE) return tl::unexpected(errno);
    // Grew between the two calls: ask again.
  }
  return tl::unexpected(EAGAIN);
}

std::mutex& mode_lock() {
  static std::mutex m;
  return m;
}

}  // namespace

// Runs op, which returns 0 or an errno value, and runs it again after EACCES if permission can be
// lent. So op must be repeatable, and since the second run holds the non-recursive mutex, it must
// not call set_mode or this function.
int with_owner_access(const std::string& path, bool follow, const std::function<int()>& op) {
  const int first = op();
  if (first != EACCES || ::geteuid() == 0) return first;
  // One lender at a time: a second lender would otherwise see the first one's lent mode,
  // take it for the file's own and fail, or put it back as the file's mode.
  std::lock_guard guard(mode_lock());
  struct stat st {};
  const int rc = follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
  // Only the owner may chmod without privileges, and chmod follows symbolic links, so a link seen
  // by lstat is turned away here. The caller then gets the first error.
  if (rc != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) return first;
  // Given back since the first try.
  if ((st.st_mode & 0600) == 0600) return op();
  // The mask keeps the setuid, setgid and sticky bits along with the permissions, so the whole
  // mode can be put back. A file with 0444 has 0644 while op runs, then 0444 again.
  const mode_t mode = st.st_mode & 07777;
  if (::chmod(path.c_str(), mode | 0600) != 0) return first;
  const int second = op();
  ::chmod(path.c_str(), mode);
  return second;
}

int set_mode(const std::string& path, mode_t mode) {
  // Waits until a loan is over; otherwise giving back the old mode would undo the one set here.
  std::lock_guard guard(mode_lock());
  return ::chmod(path.c_str(), mode) == 0 ? 0 : errno;
}

tl::expected<std::optional<std::string>, int> get(const std::string& path, const char* name,
                                                  bool follow) {
  tl::expected<std::optional<std::string>, int> raw = std::optional<std::string>{};
  const int err = with_owner_access(path, follow, [&] {
    raw = raw_get(path, name, follow);
    return raw ? 0 : raw.error();
  });
  if (err != 0) return tl::unexpected(err);
  if (!*raw) return raw;
  const std::string& stored = **raw;
  // set writes at least the tag, even for an empty value, so an attribute with no bytes did not
  // come from it.
  if (stored.empty()) return tl::unexpected(EBADMSG);
  if (stored[0] == kInline) return std::optional<std::string>{stored.substr(1)};
  if (stored[0] == kBlob) {
    auto blob = load_blob(std::string_view(stored).substr(1));
    if (!blob) return tl::unexpected(blob.error());
    return std::optional<std::string>{std::move(*blob)};
  }
  return tl::unexpected(EBADMSG);
}

int set(const std::string& path, const char* name, std::string_view value, bool follow) {
  std::string stored;
  if (value.size() <= kInlineLimit) {
    stored.reserve(value.size() + 1);
    stored.push_back(kInline);
    stored.append(value);
    const int err =
        with_owner_access(path, follow, [&] { return raw_set(path, name, stored, follow); });
    // A full attribute block still takes a blob reference.
    if (err != ENOSPC && err != E2BIG) return err;
  }
  // Reached by values over the limit and by smaller ones the filesystem had no room for. The blob
  // is complete before the attribute names it, and the reference takes 65 bytes whatever the
  // value's size.
  auto blob = store_blob(value);
  if (!blob) return blob.error();
  stored = std::string(1, kBlob) + *blob;
  return with_owner_access(path, follow, [&] { return raw_set(path, name, stored, follow); });
}

int remove(const std::string& path, const char* name, bool follow) {
  return with_owner_access(path, follow, [&] {
    const int rc = follow ? ::removexattr(path.c_str(), name) : ::lremovexattr(path.c_str(), name);
    // An attribute that is already absent counts as removed, so the call can be repeated.
    if (rc == 0 || errno == ENODATA) return 0;
    return errno;
  });
}

}  // namespace yavorn::host::xattr
