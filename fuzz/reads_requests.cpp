// Arbitrary requests, with real files and folders riding along, through the reads service's
// request handling: the service runs in this process (it needs root and a kernel with
// pre-content events; without them every input is a no-op and the target says so once) and
// reads each input from a connection of its own, as root's agent would send it.
//
// The input is a run of packets, each: one byte choosing the descriptors to attach (how many
// in the low four bits, from where in the pool in the high four), two bytes of length
// (little-endian), then that many bytes. The pool: a roots folder, two files in it, a folder
// in it, a file outside it, /dev/null. Fifteen descriptors in the low bits stand for a
// program's access to the pool's item instead, as the service's group would report it: the
// bytes say who reads (the first: this process, which is the agent; another live process,
// with or without its pidfd; pid 0; a pid nobody has), then the offset and the count
// (little-endian, eight bytes each, missing bytes zero). The agent's answers and progress
// reports name an access by a small id: 0 the latest access handed to it, 1 the one before,
// and so on. Run it from a folder on a disk file system (tmpfs takes no pre-content marks),
// as root:
//   build/fuzz/fuzz/fuzz_reads_requests fuzz/reads-requests-work fuzz/reads-corpus
// Besides crashes and sanitizer reports, the target aborts when the service keeps more
// descriptors once a connection is gone than its folders account for.

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "host/reads/reads_wire.h"
#include "reads/service.h"

namespace {

namespace wire = yavorn::host::reads_wire;

// The low bits of a packet's first byte that make it an access.
constexpr std::uint8_t kAccess = 0x0f;
// Accesses handed to the agent that an answer can still name.
constexpr std::size_t kRecentAccesses = 16;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "fuzz_reads_requests: %s\n", what);
  std::abort();
}

std::size_t open_descriptors() {
  std::size_t n = 0;
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    while (const struct dirent* entry = ::readdir(dir)) n += entry->d_name[0] != '.' ? 1 : 0;
    ::closedir(dir);
  }
  return n;
}

void make_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0 || ::ftruncate(fd, 5000) != 0) fail("cannot make a file");
  ::close(fd);
}

struct World {
  std::string folder;
  std::string socket;
  std::unique_ptr<yavorn::reads::Instance> service;
  std::vector<int> pool;
  std::size_t descriptors = 0;
  bool running = false;
  // Another process that reads (it waits until this one ends) and its pidfd.
  pid_t reader = -1;
  int reader_pidfd = -1;
  // Ids of the accesses last handed to the agent, the latest first.
  std::deque<std::uint64_t> recent;

  World() {
    char pattern[] = "reads-fuzz-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) fail("mkdtemp");
    char* real = ::realpath(pattern, nullptr);
    if (real == nullptr) fail("realpath");
    folder = real;
    std::free(real);
    ::chmod(folder.c_str(), 0755);
    const std::string roots = folder + "/roots";
    ::mkdir(roots.c_str(), 0755);
    ::mkdir((roots + "/sub").c_str(), 0755);
    make_file(roots + "/one");
    make_file(roots + "/two");
    make_file(folder + "/outside");
    socket = folder + "/reads.sock";
    yavorn::reads::Options options;
    options.socket_path = socket;
    options.state_dir = folder + "/state";
    options.progress_timeout = std::chrono::milliseconds(20);
    service = std::make_unique<yavorn::reads::Instance>(options);
    running = service->start();
    if (!running) {
      std::fprintf(stderr, "fuzz_reads_requests: the service cannot run here; nothing is fuzzed\n");
      return;
    }
    for (const std::string& p : {roots, roots + "/one", roots + "/two", roots + "/sub",
                                 folder + "/outside", std::string("/dev/null")}) {
      const int fd = ::open(p.c_str(), O_PATH | O_CLOEXEC);
      if (fd < 0) fail("cannot open the pool");
      pool.push_back(fd);
    }
    reader = ::fork();
    if (reader < 0) fail("fork");
    if (reader == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      for (;;) ::pause();
    }
    reader_pidfd = static_cast<int>(::syscall(SYS_pidfd_open, reader, 0));
    if (reader_pidfd < 0) fail("pidfd_open");
    descriptors = open_descriptors();
  }
};

int connect_to(const std::string& path) {
  const int s = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  struct sockaddr_un address {};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), std::min(path.size(), sizeof address.sun_path - 1));
  if (s < 0 || ::connect(s, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    fail("cannot connect");
  }
  return s;
}

bool send_raw(int sock, const std::uint8_t* bytes, std::size_t size, const std::vector<int>& fds) {
  struct iovec iov {
    const_cast<std::uint8_t*>(bytes), size
  };
  struct msghdr header {};
  header.msg_iov = &iov;
  header.msg_iovlen = 1;
  std::vector<char> control(CMSG_SPACE(sizeof(int) * std::max<std::size_t>(fds.size(), 1)));
  if (!fds.empty()) {
    header.msg_control = control.data();
    header.msg_controllen = CMSG_SPACE(sizeof(int) * fds.size());
    struct cmsghdr* c = CMSG_FIRSTHDR(&header);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
    std::memcpy(CMSG_DATA(c), fds.data(), sizeof(int) * fds.size());
  }
  return ::sendmsg(sock, &header, MSG_DONTWAIT | MSG_NOSIGNAL) >= 0;
}

// Reads and drops what the service sent back, closing the descriptors that came with it; the
// ids of the accesses handed on are kept for the answers to come.
void drain(World& world, int sock) {
  for (;;) {
    char buffer[4096];
    alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(int) * 8)];
    struct iovec iov {
      buffer, sizeof buffer
    };
    struct msghdr header {};
    header.msg_iov = &iov;
    header.msg_iovlen = 1;
    header.msg_control = control;
    header.msg_controllen = sizeof control;
    const ssize_t got = ::recvmsg(sock, &header, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
    if (got <= 0) return;
    if (static_cast<std::size_t>(got) >= sizeof(wire::Message)) {
      wire::Message m;
      std::memcpy(&m, buffer, sizeof m);
      if (m.type == wire::Type::Event) {
        world.recent.push_front(m.id);
        if (world.recent.size() > kRecentAccesses) world.recent.pop_back();
      }
    }
    for (struct cmsghdr* c = CMSG_FIRSTHDR(&header); c != nullptr; c = CMSG_NXTHDR(&header, c)) {
      if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
      const std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      for (std::size_t i = 0; i < count; ++i) {
        int fd = -1;
        std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
        ::close(fd);
      }
    }
  }
}

// An answer or progress report naming a small id names one of the accesses last handed on.
void name_recent(const World& world, std::vector<std::uint8_t>& packet) {
  if (packet.size() != sizeof(wire::Message)) return;
  wire::Message m;
  std::memcpy(&m, packet.data(), sizeof m);
  if (m.type != wire::Type::Answer && m.type != wire::Type::Progress) return;
  if (m.id >= world.recent.size()) return;
  m.id = world.recent[m.id];
  std::memcpy(packet.data(), &m, sizeof m);
}

// Hands the service an access to the pool's item `item`, described by `bytes`.
void access(World& world, std::size_t item, const std::uint8_t* bytes, std::size_t size) {
  std::uint8_t fields[17] = {};
  std::memcpy(fields, bytes, std::min(size, sizeof fields));
  std::uint64_t offset = 0;
  std::uint64_t count = 0;
  for (int i = 7; i >= 0; --i) {
    offset = offset << 8 | fields[1 + i];
    count = count << 8 | fields[9 + i];
  }
  pid_t pid = 0;
  int pidfd = -1;
  switch (fields[0] % 5) {
    case 0:
      pid = ::getpid();
      break;
    case 1:
      pid = world.reader;
      pidfd = world.reader_pidfd;
      break;
    case 2:
      pid = world.reader;
      break;
    case 3:
      pid = 0;
      break;
    default:
      pid = 0x3ffffff0;
  }
  // The item as a reader holds it; the service answers (or holds) and closes it.
  const int fd = ::fcntl(world.pool[item % world.pool.size()], F_DUPFD_CLOEXEC, 0);
  if (fd < 0) fail("cannot duplicate a descriptor");
  world.service->access(fd, pid, pidfd, offset, count);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static World world;
  if (!world.running) return 0;
  const int sock = connect_to(world.socket);
  world.service->round(0);
  std::size_t at = 0;
  while (at + 3 <= size) {
    const std::size_t count = data[at] & 0x0f;
    const std::size_t from = data[at] >> 4;
    const std::size_t length = data[at + 1] | (static_cast<std::size_t>(data[at + 2]) << 8);
    at += 3;
    const std::size_t take = std::min(length, size - at);
    if (count == kAccess) {
      access(world, from, data + at, take);
      at += take;
      drain(world, sock);
      continue;
    }
    std::vector<int> fds;
    for (std::size_t i = 0; i < count; ++i)
      fds.push_back(world.pool[(from + i) % world.pool.size()]);
    std::vector<std::uint8_t> packet(data + at, data + at + take);
    name_recent(world, packet);
    const bool sent = take > 0 && send_raw(sock, packet.data(), take, fds);
    at += take;
    if (!sent) continue;
    world.service->round(0);
    drain(world, sock);
  }
  ::close(sock);
  world.service->round(0);
  world.service->round(0);
  // The folders registered (two at most) and a connection still to be noticed.
  if (open_descriptors() > world.descriptors + 3)
    fail("the service keeps descriptors it should not");
  return 0;
}
