/*
 * Carries the records that an agent and the reads service exchange over a local socket, and makes
 * the agent's connection to that service. All sending ends in send_packet; all receiving goes
 * through receive_packet, which checks a packet against the shape its type demands before handing
 * it out, and receive narrows that to one record with at most one descriptor. Neither direction
 * waits, so a caller told Again has to wait for the socket itself. No state is kept between calls,
 * and received descriptors belong to the caller, who must close them.
 */
#include "host/reads/reads_wire.h"

#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace yavorn::host::reads_wire {

bool send(int socket, const Message& message, int fd) {
  return send_packet(socket, message,
                     fd >= 0 ? std::span<const int>(&fd, 1) : std::span<const int>());
}

bool send_packet(int socket, const Message& message, std::span<const int> fds,
                 std::span<const std::int32_t> statuses) {
  // Both fixed buffers below are sized for kMostMarks entries, so this check is what keeps the
  // copies inside them.
  if (fds.size() > kMostMarks || statuses.size() > kMostMarks) return false;
  char body[sizeof(Message) + sizeof(std::int32_t) * kMostMarks];
  std::memcpy(body, &message, sizeof message);
  if (!statuses.empty()) {
    std::memcpy(body + sizeof message, statuses.data(), statuses.size_bytes());
  }
  // The record and its statuses go as one packet: three statuses make 40 + 3 * 4 = 52 bytes.
  const std::size_t length = sizeof message + statuses.size_bytes();
  struct iovec iov {
    body, length
  };
  struct msghdr header {};
  header.msg_iov = &iov;
  header.msg_iovlen = 1;
  alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMostMarks)];
  if (!fds.empty()) {
    const std::size_t space = CMSG_SPACE(fds.size_bytes());
    std::memset(control, 0, space);
    header.msg_control = control;
    header.msg_controllen = space;
    struct cmsghdr* c = CMSG_FIRSTHDR(&header);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    // The length leaves out the trailing padding that CMSG_SPACE counts. The receiver derives the
    // number of descriptors from it, so padding counted here would show up as descriptors that
    // were never sent.
    c->cmsg_len = CMSG_LEN(fds.size_bytes());
    std::memcpy(CMSG_DATA(c), fds.data(), fds.size_bytes());
  }
  for (;;) {
    // MSG_NOSIGNAL turns a vanished peer into an error return instead of a SIGPIPE that could end
    // the process. A full queue also ends as false, and only an interrupted call is repeated.
    const ssize_t n = ::sendmsg(socket, &header, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    return n == static_cast<ssize_t>(length);
  }
}

bool send_reopen(int socket, Message message, std::span<const std::uint8_t> handle) {
  if (handle.empty() || handle.size() > kMostHandleBytes) return false;
  message.type = Type::Reopen;
  // The exact byte count travels in the record, because the word count alone cannot tell handle
  // bytes from padding.
  message.count = handle.size();
  // The bytes go where a reply's statuses go, in whole four-byte words.
  std::vector<std::int32_t> words((handle.size() + 3) / 4, 0);
  // A handle of 5 bytes takes (5 + 3) / 4 = 2 words, and the last 3 bytes keep the zeros the
  // vector was filled with.
  std::memcpy(words.data(), handle.data(), handle.size());
  return send_packet(socket, message, {}, words);
}

Received receive_packet(int socket, Packet& packet) {
  packet.fds.clear();
  packet.statuses.clear();
  packet.handle.clear();
  // Room for more descriptors than allowed, so that extra ones are seen and closed.
  alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(int) * (kMostMarks + 8))];
  // One byte more than the longest packet: a longer one shows as MSG_TRUNC or a longer read.
  char buffer[sizeof(Message) + sizeof(std::int32_t) * kMostMarks + 1];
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
    // Close-on-exec is set as the descriptors arrive, so a program started by another thread at
    // that moment cannot inherit them.
    n = ::recvmsg(socket, &header, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) return Received::Again;
    return Received::Closed;
  }
  // A read of zero bytes is the peer's orderly close; an empty packet would look the same and ends
  // the same way.
  if (n == 0) return Received::Closed;
  const auto length = static_cast<std::size_t>(n);
  bool malformed = (header.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) != 0 || length < sizeof(Message) ||
                   (length - sizeof(Message)) % sizeof(std::int32_t) != 0;
  // The kernel has already opened these descriptors in this process, so they are collected even
  // from a malformed packet: the close at the end finds them only in packet.fds.
  for (struct cmsghdr* c = CMSG_FIRSTHDR(&header); c != nullptr; c = CMSG_NXTHDR(&header, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) {
      malformed = true;
      continue;
    }
    const std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (std::size_t i = 0; i < count; ++i) {
      int got = -1;
      std::memcpy(&got, CMSG_DATA(c) + i * sizeof(int), sizeof got);
      packet.fds.push_back(got);
    }
  }
  if (!malformed) {
    std::memcpy(&packet.message, buffer, sizeof packet.message);
    const Message& m = packet.message;
    const std::size_t statuses = (length - sizeof(Message)) / sizeof(std::int32_t);
    if (m.magic != Message::kMagic) {
      malformed = true;
    } else if (m.type == Type::Marks) {
      // The record's count comes from the peer, so it must match the descriptors that really
      // arrived.
      malformed =
          statuses != 0 || m.count == 0 || m.count > kMostMarks || packet.fds.size() != m.count;
    } else if (m.type == Type::Marked) {
      malformed = statuses != m.count || !packet.fds.empty();
    } else if (m.type == Type::Reopen) {
      // The count is bounded before it is rounded up, so a huge value cannot wrap around and pass
      // as a small one.
      malformed = !packet.fds.empty() || m.count == 0 || m.count > kMostHandleBytes ||
                  statuses != (m.count + 3) / 4;
      if (!malformed) {
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(buffer + sizeof(Message));
        packet.handle.assign(bytes, bytes + m.count);
        // The padding is zero: one handle has one packet.
        for (std::size_t i = m.count; i < statuses * sizeof(std::int32_t); ++i) {
          // With a count of 5 and two words, bytes 5 to 7 are checked here.
          if (bytes[i] != 0) malformed = true;
        }
      }
      if (malformed) packet.handle.clear();
    } else {
      malformed = statuses != 0 || packet.fds.size() > 1;
    }
    // A Reopen's words are its handle, not statuses.
    if (!malformed && statuses != 0 && m.type != Type::Reopen) {
      packet.statuses.resize(statuses);
      std::memcpy(packet.statuses.data(), buffer + sizeof(Message),
                  statuses * sizeof(std::int32_t));
    }
  }
  if (malformed) {
    // On Malformed the caller gets no descriptors and has nothing to close, though packet.message
    // may already hold the refused record.
    for (const int fd : packet.fds) ::close(fd);
    packet.fds.clear();
    return Received::Malformed;
  }
  return Received::Ok;
}

Received receive(int socket, Message& message, int& fd) {
  fd = -1;
  Packet packet;
  const Received got = receive_packet(socket, packet);
  if (got != Received::Ok) return got;
  // A well-formed batch has no place in this narrower interface, so its descriptors are closed
  // here; a Marks with a single file still passes.
  if (packet.fds.size() > 1 || !packet.statuses.empty()) {
    for (const int extra : packet.fds) ::close(extra);
    return Received::Malformed;
  }
  message = packet.message;
  if (!packet.fds.empty()) fd = packet.fds.front();
  return Received::Ok;
}

std::optional<Peer> peer_of(int socket) {
  struct ucred cred {};
  socklen_t length = sizeof cred;
  // For the connecting side, the kernel reports the credentials the peer had when it began to
  // listen.
  if (::getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0) return std::nullopt;
  return Peer{cred.pid, cred.uid, cred.gid};
}

int connect_service(const std::string& path, std::string& why) {
  struct sockaddr_un address {};
  // A path of exactly the array's size is refused too, which leaves room for the terminating zero
  // that the cleared address supplies.
  if (path.size() >= sizeof address.sun_path) {
    why = "the reads service socket path is too long";
    return -1;
  }
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size());
  // SOCK_SEQPACKET keeps packet boundaries, which the length checks in receive_packet rely on.
  const int s = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (s < 0) {
    why = std::string("cannot make a socket: ") + std::strerror(errno);
    return -1;
  }
  if (::connect(s, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    why = "the reads service is not running (" + path + ": " + std::strerror(errno) + ")";
    ::close(s);
    return -1;
  }
  const auto peer = peer_of(s);
  // Credentials that cannot be read count as a refusal, just like a uid other than root's.
  if (!peer || peer->uid != 0) {
    why = "the reads service socket " + path + " is not served by root";
    ::close(s);
    return -1;
  }
  return s;
}

std::string socket_path() {
  const char* named = std::getenv(kSocketVariable);
  // A variable set to nothing counts as unset.
  return named != nullptr && *named != '\0' ? std::string(named) : std::string(kDefaultSocket);
}

void ask_short_slice() {
  // The kernel's struct sched_attr, as far as the fair policies need it.
  struct Attributes {
    // The order and widths of these fields are the kernel's interface and add up to 48 bytes; they
    // must not be rearranged.
    std::uint32_t size;
    std::uint32_t policy;
    std::uint64_t flags;
    std::int32_t nice;
    std::uint32_t priority;
    std::uint64_t runtime;
    std::uint64_t deadline;
    std::uint64_t period;
  } attributes{};
  // The thread keeps its policy and nice value (the ones it was started with, a batch or an
  // idle one too): only its slice changes. A thread of another policy has no slice to ask.
  if (::syscall(SYS_sched_getattr, 0, &attributes, sizeof attributes, 0U) != 0) return;
  if (attributes.policy != SCHED_OTHER && attributes.policy != SCHED_BATCH &&
      attributes.policy != SCHED_IDLE) {
    return;
  }
  attributes.size = sizeof attributes;
  // Of the flags, only whether children start afresh.
  constexpr std::uint64_t kResetOnFork = 0x01;
  // The reset-on-fork flag is carried over because a thread without privilege may not clear it.
  attributes.flags &= kResetOnFork;
  // For the fair policies this field is the requested slice, here 0.1 ms.
  attributes.runtime = kShortSliceNs;
  // A refusal is ignored, since the thread then simply goes on with the slice it had.
  static_cast<void>(::syscall(SYS_sched_setattr, 0, &attributes, 0U));
}

}  // namespace yavorn::host::reads_wire
