// Arbitrary packets, with descriptors riding along, through the reads service's message
// reader, as any local user can send them to a service that runs as root.
//
// The input is a run of packets, each: one byte of descriptors to attach, two bytes of length
// (little-endian), then that many bytes. Besides crashes and sanitizer reports, the target
// aborts when:
// - a packet read as Ok is not of a shape the reader promises (Marks with exactly `count`
//   descriptors, Marked with exactly `count` statuses, any other with at most one descriptor
//   and nothing after the record), or `receive` hands out more than one descriptor;
// - a descriptor is left open that the reader did not hand out (a Malformed packet closes
//   every descriptor that came with it);
// - an Ok packet sent again with `send_packet` reads back as anything else.

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "host/reads/reads_wire.h"

namespace {

namespace wire = yavorn::host::reads_wire;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "fuzz_reads_wire: %s\n", what);
  std::abort();
}

// The lowest free descriptor number: it moves when a descriptor is left open.
int lowest_free() {
  const int fd = ::dup(0);
  if (fd < 0) fail("dup");
  ::close(fd);
  return fd;
}

struct Pair {
  int a = -1;
  int b = -1;
  Pair() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0) fail("socketpair");
    a = fds[0];
    b = fds[1];
  }
  ~Pair() {
    ::close(a);
    ::close(b);
  }
};

// Sends `bytes` with `count` descriptors of /dev/null, as a client could. False when the
// kernel takes no such packet (too long, too many descriptors).
bool send_raw(int sock, const std::uint8_t* bytes, std::size_t size, std::size_t count) {
  std::vector<int> fds;
  for (std::size_t i = 0; i < count; ++i) {
    fds.push_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (fds.back() < 0) fail("open /dev/null");
  }
  struct iovec iov {
    const_cast<std::uint8_t*>(bytes), size
  };
  struct msghdr header {};
  header.msg_iov = &iov;
  header.msg_iovlen = 1;
  std::vector<char> control(CMSG_SPACE(sizeof(int) * (count == 0 ? 1 : count)));
  if (count > 0) {
    header.msg_control = control.data();
    header.msg_controllen = CMSG_SPACE(sizeof(int) * count);
    struct cmsghdr* c = CMSG_FIRSTHDR(&header);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int) * count);
    std::memcpy(CMSG_DATA(c), fds.data(), sizeof(int) * count);
  }
  const bool sent = ::sendmsg(sock, &header, MSG_DONTWAIT | MSG_NOSIGNAL) >= 0;
  for (const int fd : fds) ::close(fd);
  return sent;
}

void check_shape(const wire::Packet& p) {
  const wire::Message& m = p.message;
  if (m.magic != wire::Message::kMagic) fail("Ok without the magic");
  if (m.type == wire::Type::Marks) {
    if (m.count == 0 || m.count > wire::kMostMarks || p.fds.size() != m.count ||
        !p.statuses.empty()) {
      fail("a batch of marks of another shape read as Ok");
    }
  } else if (m.type == wire::Type::Marked) {
    if (p.statuses.size() != m.count || !p.fds.empty()) fail("Marked of another shape read as Ok");
  } else if (p.fds.size() > 1 || !p.statuses.empty()) {
    fail("a record of another shape read as Ok");
  }
  for (const int fd : p.fds) {
    if ((::fcntl(fd, F_GETFD) & FD_CLOEXEC) == 0) fail("a descriptor handed out without cloexec");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const int free_before = lowest_free();
  {
    Pair pair;
    std::size_t at = 0;
    bool single = false;
    while (at + 3 <= size) {
      const std::size_t count = data[at] % (wire::kMostMarks + 4);
      const std::size_t length = data[at + 1] | (static_cast<std::size_t>(data[at + 2]) << 8);
      at += 3;
      const std::size_t take = std::min(length, size - at);
      // A packet of no bytes reads as the end of the connection; SCM_RIGHTS takes at most
      // kMostMarks descriptors.
      if (take == 0 || count > wire::kMostMarks) {
        at += take;
        continue;
      }
      if (!send_raw(pair.a, data + at, take, count)) {
        at += take;
        continue;
      }
      at += take;
      // Both readers, in turn: `receive` is what the agent's side uses.
      single = !single;
      if (single) {
        wire::Message m;
        int fd = -1;
        const wire::Received got = wire::receive(pair.b, m, fd);
        if (got == wire::Received::Ok) {
          if (m.magic != wire::Message::kMagic) fail("receive: Ok without the magic");
          if (fd >= 0) ::close(fd);
        } else if (fd != -1) {
          fail("receive: a descriptor handed out with a failure");
        }
        continue;
      }
      wire::Packet packet;
      const wire::Received got = wire::receive_packet(pair.b, packet);
      if (got == wire::Received::Again) fail("a packet sent was not there");
      if (got != wire::Received::Ok) {
        if (!packet.fds.empty()) fail("descriptors kept from a packet not Ok");
        continue;
      }
      check_shape(packet);
      // The same packet sent again by the writer reads back the same; a file named by its
      // handle goes by the call that sends one.
      const bool sent =
          packet.message.type == wire::Type::Reopen
              ? wire::send_reopen(pair.a, packet.message, packet.handle)
              : wire::send_packet(pair.a, packet.message, packet.fds, packet.statuses);
      if (sent) {
        wire::Packet again;
        if (wire::receive_packet(pair.b, again) != wire::Received::Ok) {
          fail("a packet read as Ok, sent again, does not read back");
        }
        if (std::memcmp(&again.message, &packet.message, sizeof packet.message) != 0 ||
            again.statuses != packet.statuses || again.handle != packet.handle ||
            again.fds.size() != packet.fds.size()) {
          fail("a packet sent again reads back otherwise");
        }
        for (const int fd : again.fds) ::close(fd);
      }
      for (const int fd : packet.fds) ::close(fd);
    }
  }
  if (lowest_free() != free_before) fail("a descriptor was left open");
  return 0;
}
