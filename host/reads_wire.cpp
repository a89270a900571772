/*
 * Moves one fixed-size message, with at most one descriptor, across a packet socket. send and
 * receive mirror each other: neither blocks, both retry after a signal, and receive checks size,
 * ancillary data and magic before it reports Ok. The caller owns a descriptor that comes with an
 * Ok message.
 */
#include "host/reads_wire.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace yavorn::host::reads_wire {

bool send(int socket, const Message& message, int fd) {
  struct iovec iov {
    const_cast<Message*>(&message), sizeof message
  };
  struct msghdr header {};
  header.msg_iov = &iov;
  header.msg_iovlen = 1;
  alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(int))];
  // With no descriptor the control fields stay zero, so the packet carries no ancillary data.
  if (fd >= 0) {
    std::memset(control, 0, sizeof control);
    header.msg_control = control;
    header.msg_controllen = sizeof control;
    struct cmsghdr* c = CMSG_FIRSTHDR(&header);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    // CMSG_LEN leaves out the trailing padding that CMSG_SPACE counts for the buffer.
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
  }
  for (;;) {
    // MSG_NOSIGNAL turns a vanished peer into an error rather than a SIGPIPE that could end the
    // process.
    const ssize_t n = ::sendmsg(socket, &header, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    return n == static_cast<ssize_t>(sizeof message);
  }
}

Received receive(int socket, Message& message, int& fd) {
  fd = -1;
  // Room for more descriptors than allowed, so that extra ones are seen and closed.
  alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(int) * 8)];
  // One byte more than a message: a longer packet shows as MSG_TRUNC or a longer read.
  char buffer[sizeof(Message) + 1];
  struct iovec iov {
    buffer, sizeof buffer
  };
  struct msghdr header {};
  header.msg_iov = &iov;
  header.msg_iovlen = 1;
  header.msg_control = control;
  header.msg_controllen = sizeof control;
  ssize_t n = -1;
  for (;;) {
    // Close-on-exec is set as the descriptor arrives, so a program started by another thread at
    // that moment does not inherit it.
    n = ::recvmsg(socket, &header, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) return Received::Again;
    return Received::Closed;
  }
  if (n == 0) return Received::Closed;
  bool malformed = (header.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) != 0 ||
                   n != static_cast<ssize_t>(sizeof(Message));
  for (struct cmsghdr* c = CMSG_FIRSTHDR(&header); c != nullptr; c = CMSG_NXTHDR(&header, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) {
      malformed = true;
      continue;
    }
    // The payload length divided by the size of an int: 8 bytes are two descriptors.
    const std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (std::size_t i = 0; i < count; ++i) {
      int got = -1;
      std::memcpy(&got, CMSG_DATA(c) + i * sizeof(int), sizeof got);
      // The first descriptor is held; a second marks the packet malformed and is closed here, and
      // the held one is closed after the loop.
      if (fd < 0 && !malformed) {
        fd = got;
      } else {
        malformed = true;
        ::close(got);
      }
    }
  }
  // message is written only once the packet has the right shape, but a wrong magic is found after
  // the copy, so its contents count only on Ok.
  if (!malformed) {
    std::memcpy(&message, buffer, sizeof message);
    malformed = message.magic != Message::kMagic;
  }
  if (malformed && fd >= 0) {
    ::close(fd);
    fd = -1;
  }
  return malformed ? Received::Malformed : Received::Ok;
}

std::optional<Peer> peer_of(int socket) {
  struct ucred cred {};
  socklen_t length = sizeof cred;
  if (::getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0) return std::nullopt;
  return Peer{cred.pid, cred.uid, cred.gid};
}

std::string socket_path() {
  const char* named = std::getenv(kSocketVariable);
  // A variable set to nothing counts as unset.
  return named != nullptr && *named != '\0' ? std::string(named) : std::string(kDefaultSocket);
}

}  // namespace yavorn::host::reads_wire
