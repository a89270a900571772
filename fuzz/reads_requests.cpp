// Arbitrary requests, with real files and folders riding along, through the reads service's
// request handling: the service runs in this process (it needs root and a kernel with
// pre-content events; without them every input is a no-op and the target says so once) and
// reads each input from a connection of its own, as root's agent would send it.
//
// The input is a run of packets, each: one byte choosing the descriptors to attach (how many
// in the low four bits, from where in the pool in the high four), two bytes of length
// (little-endian), then that many bytes. The pool: a roots folder, two files in it, a folder
// in it, a file outside it, /dev/null. Run it from a folder on a disk file system (tmpfs
// takes no pre-content marks), as root:
//   build/fuzz/fuzz/fuzz_reads_requests fuzz/reads-requests-work fuzz/reads-corpus
// Besides crashes and sanitizer reports, the target aborts when the service keeps more
// descriptors once a connection is gone than its folders account for.

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "reads/service.h"

namespace {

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

// Reads and drops what the service sent back, closing the descriptors that came with it.
void drain(int sock) {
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
    if (::recvmsg(sock, &header, MSG_DONTWAIT | MSG_CMSG_CLOEXEC) <= 0) return;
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
    std::vector<int> fds;
    for (std::size_t i = 0; i < count; ++i)
      fds.push_back(world.pool[(from + i) % world.pool.size()]);
    const bool sent = take > 0 && send_raw(sock, data + at, take, fds);
    at += take;
    if (!sent) continue;
    world.service->round(0);
    drain(sock);
  }
  ::close(sock);
  world.service->round(0);
  world.service->round(0);
  // The folders registered (two at most) and a connection still to be noticed.
  if (open_descriptors() > world.descriptors + 3)
    fail("the service keeps descriptors it should not");
  return 0;
}
