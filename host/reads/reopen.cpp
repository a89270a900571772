/*
 * Remembers a kernel file handle for each file reported by the marking observer, and later trades
 * a handle for an open descriptor. The observer appends identity and handle pairs to one list
 * behind a mutex; the caller drains that list to store it, puts back what it could not store, or
 * searches what is still in memory. A handle can be written as text and read back. To reach a file
 * again, the code sends its handle to the reads service, gets an O_PATH descriptor, and can then
 * open that for reading and writing as the file's owner.
 */
#include "host/reads/reopen.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/fsuid.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <utility>

#include "host/files/read_marks.h"
#include "host/files/record.h"
#include "host/files/xattr.h"
#include "host/reads/reads_wire.h"

namespace yavorn::host::reopen {
namespace wire = reads_wire;

// Type 1 with bytes 0x0a 0xff gives "1:0aff". The digits are lower case, the only form parse
// takes; a handle with no bytes gives "1:", which parse refuses.
std::string Handle::text() const {
  std::string out = std::to_string(type) + ":";
  static constexpr char kDigits[] = "0123456789abcdef";
  for (const std::uint8_t b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

std::optional<Handle> Handle::parse(std::string_view text) {
  const std::size_t colon = text.find(':');
  // A colon in first place is refused here because strtol would read the empty type as 0 without
  // an error.
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  const std::string type(text.substr(0, colon));
  char* end = nullptr;
  // strtol reports an overflow only through errno, so an old value must be cleared first. The
  // range check matters where long is wider than 32 bits.
  errno = 0;
  const long value = std::strtol(type.c_str(), &end, 10);
  if (errno != 0 || *end != '\0' || value < INT32_MIN || value > INT32_MAX) return std::nullopt;
  const std::string_view hex = text.substr(colon + 1);
  // Two digits make one byte, so an odd count cannot be whole. The size limit matches the room
  // handle_of gives the kernel.
  if (hex.empty() || hex.size() % 2 != 0 || hex.size() / 2 > wire::kMostHandleBytes) {
    return std::nullopt;
  }
  const auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  Handle handle;
  handle.type = static_cast<std::int32_t>(value);
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int high = digit(hex[i]);
    const int low = digit(hex[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    handle.bytes.push_back(static_cast<std::uint8_t>(high * 16 + low));
  }
  return handle;
}

std::optional<Handle> handle_of(int fd) {
  // file_handle ends in an array with no size of its own, so the header and the longest handle
  // share one block.
  std::vector<unsigned char> storage(sizeof(struct file_handle) + wire::kMostHandleBytes);
  auto* fh = reinterpret_cast<struct file_handle*>(storage.data());
  // Room on the way in, length on the way out: the kernel replaces this with the bytes it used,
  // which bound the copy below.
  fh->handle_bytes = wire::kMostHandleBytes;
  int mount_id = 0;
  // The empty path with AT_EMPTY_PATH names the file behind fd itself, so a rename meanwhile
  // cannot lead to another file.
  if (::name_to_handle_at(fd, "", fh, &mount_id, AT_EMPTY_PATH) != 0) return std::nullopt;
  Handle handle;
  handle.type = fh->handle_type;
  handle.bytes.assign(fh->f_handle, fh->f_handle + fh->handle_bytes);
  return handle;
}

namespace {

// The handles kept and not yet stored, oldest first, in one list: at the end of a first
// projection it holds one per file made, and a second copy (a map by identity) would double
// the agent's largest size. Looked through only when a file left the drive before its
// handle was stored.
struct Kept {
  std::mutex mu;
  std::vector<std::pair<std::string, Handle>> unsaved;
};

// Built on first use and shared by the functions below; each of them takes mu before touching the
// list.
Kept& kept() {
  static Kept k;
  return k;
}

void keep(int fd, std::string_view given) {
  auto handle = handle_of(fd);
  if (!handle) return;
  std::string identity(given);
  if (identity.empty()) {
    // An O_PATH descriptor refuses the fgetxattr family, so the attribute is read by way of the
    // descriptor's /proc path. A file with no identity is not kept, since nothing could look it
    // up.
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    auto stored = xattr::get(path, record::kIdentityAttribute, true);
    if (!stored || !*stored || (*stored)->empty()) return;
    identity = std::move(**stored);
  }
  // The handle and the attribute are fetched before the lock, so slow file system calls do not
  // hold up the other users of the list.
  Kept& k = kept();
  std::lock_guard lock(k.mu);
  k.unsaved.emplace_back(std::move(identity), std::move(*handle));
}

}  // namespace

void keep_handles() {
  read_marks::install_observer(&keep);
}

std::optional<Handle> kept_handle(std::string_view identity) {
  Kept& k = kept();
  std::lock_guard lock(k.mu);
  // The newest first: a file marked again under another handle is named by its last one.
  const auto found = std::find_if(k.unsaved.rbegin(), k.unsaved.rend(),
                                  [&](const auto& kept) { return kept.first == identity; });
  if (found == k.unsaved.rend()) return std::nullopt;
  return found->second;
}

std::vector<std::pair<std::string, Handle>> take_unsaved() {
  Kept& k = kept();
  std::lock_guard lock(k.mu);
  // Leaves an empty list in the same locked step, so a handle kept at the same moment is either in
  // this batch or in the next.
  return std::exchange(k.unsaved, {});
}

void keep_unsaved(std::vector<std::pair<std::string, Handle>> unsaved) {
  if (unsaved.empty()) return;
  Kept& k = kept();
  std::lock_guard lock(k.mu);
  // The returned batch is older, so the present list goes behind it: [A, B] given back while [C]
  // was kept becomes [A, B, C]. kept_handle relies on this order to find the newest.
  unsaved.insert(unsaved.end(), std::make_move_iterator(k.unsaved.begin()),
                 std::make_move_iterator(k.unsaved.end()));
  k.unsaved = std::move(unsaved);
}

Reopened reopen(const Handle& handle, std::chrono::milliseconds deadline) {
  // Starts as NoService, so each early exit below needs to set only the reason.
  Reopened result;
  const int s = wire::connect_service(wire::socket_path(), result.why);
  if (s < 0) return result;
  wire::Message request;
  request.id = 1;
  // Goes through 32 unsigned bits so that a negative type is not sign-extended: -1 travels as
  // 0x00000000ffffffff.
  request.offset = static_cast<std::uint64_t>(static_cast<std::uint32_t>(handle.type));
  if (!wire::send_reopen(s, request, handle.bytes)) {
    result.why = "the request could not be sent";
    ::close(s);
    return result;
  }
  // Counted from here, after connecting and sending.
  const auto limit = std::chrono::steady_clock::now() + deadline;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        limit - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      result.why = "the reads service did not answer";
      break;
    }
    pollfd p{s, POLLIN, 0};
    // Waits in slices of at most one second, which also keeps the value within an int. A slice
    // that ends empty, or a signal, goes round to the deadline check.
    const int ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 1000)));
    if (ready < 0 && errno != EINTR) {
      result.why = std::string("cannot wait for the reads service: ") + std::strerror(errno);
      break;
    }
    if (ready <= 0) continue;
    wire::Message reply;
    int fd = -1;
    const wire::Received got = wire::receive(s, reply, fd);
    if (got == wire::Received::Again) continue;
    // A descriptor may come with a reply that does not fit the request; it is ours by then and
    // must be closed or it leaks.
    if (got != wire::Received::Ok || reply.type != wire::Type::Reply || reply.id != request.id) {
      if (fd >= 0) ::close(fd);
      // A service that does not know the request cuts the connection.
      result.why = "the reads service does not reopen files";
      break;
    }
    if (reply.status == 0 && fd >= 0) {
      result.outcome = Outcome::Reopened;
      result.fd = fd;
    } else {
      if (fd >= 0) ::close(fd);
      // EPERM has two meanings, told apart by the flag: without a mark the file may still be
      // there, while a plain EPERM is a refusal.
      if (reply.status == EPERM && (reply.flags & wire::kNotHanded) != 0) {
        result.outcome = Outcome::NotHanded;
        result.why = "the reads service holds no mark of it";
      } else if (reply.status == EPERM) {
        result.outcome = Outcome::Refused;
      } else if (reply.status == ENOENT) {
        result.outcome = Outcome::Gone;
      } else {
        // Other errors leave the outcome at NoService, so a failed lookup is not taken for a file
        // that is gone.
        result.why =
            std::string("the reads service could not look for it: ") + std::strerror(reply.status);
      }
    }
    break;
  }
  ::close(s);
  return result;
}

int open_for_writing(int path_fd, uid_t owner) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/self/fd/%d", path_fd);
  // As the owner: root's override of the file's permission is not lent to it. The owner may
  // give itself read and write permission; the caller gives the file its own mode back.
  const bool as_root = ::geteuid() == 0 && owner != 0;
  // setfsuid returns the previous id, put back below on success and failure alike. It affects only
  // the calling thread.
  const uid_t before = as_root ? static_cast<uid_t>(::setfsuid(owner)) : 0;
  struct stat st {};
  int fd = -1;
  int error = 0;
  if (::stat(path, &st) != 0) {
    error = errno;
  } else if ((st.st_mode & 0600) != 0600 && ::chmod(path, (st.st_mode & 07777) | 0600) != 0) {
    error = errno;
  } else {
    // An O_PATH descriptor cannot be read or written; opening its /proc link makes a new open of
    // the same file.
    fd = ::open(path, O_RDWR | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) error = errno;
  }
  if (as_root) ::setfsuid(before);
  if (fd >= 0) {
    struct stat opened {};
    // Device and inode must match what was stat'ed, and the file must be a regular one; otherwise
    // the caller gets EPERM.
    if (::fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode) || opened.st_ino != st.st_ino ||
        opened.st_dev != st.st_dev) {
      ::close(fd);
      fd = -1;
      error = EPERM;
    }
  }
  // Set last, because setfsuid and close may have changed errno since the failure.
  if (fd < 0) errno = error;
  return fd;
}

}  // namespace yavorn::host::reopen
