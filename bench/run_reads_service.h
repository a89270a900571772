#pragma once
// The reads service a root agent starts for itself when none listens on its socket: found
// through the socket, and ended with the bench's run. Left alone it would wait ten minutes
// for another client (and a run under `strace -f` would wait with it). Its records of the
// roots folders it served go to a folder of the run (`state_dir_variable`), removed with it.
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <thread>
#include <utility>

namespace yavorn::bench {

// Where the service keeps its records, read from its environment, which it has of the agent.
inline constexpr const char* kReadsStateVariable = "YAVORN_READS_STATE_DIR";

// The process listening on a Unix socket, told by the socket itself; none when nobody does.
inline std::optional<pid_t> listener_of(const std::filesystem::path& socket) {
  sockaddr_un address{};
  if (socket.native().size() >= sizeof address.sun_path) return std::nullopt;
  address.sun_family = AF_UNIX;
  std::copy(socket.native().begin(), socket.native().end(), address.sun_path);
  const int s = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (s < 0) return std::nullopt;
  std::optional<pid_t> pid;
  ucred peer{};
  socklen_t size = sizeof peer;
  if (::connect(s, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
      ::getsockopt(s, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 && peer.pid > 0) {
    pid = peer.pid;
  }
  ::close(s);
  return pid;
}

// Ends the process by its id and waits (a while) for it to be gone.
inline void end_process(pid_t pid) {
  if (::kill(pid, SIGTERM) != 0) return;
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < limit && ::kill(pid, 0) == 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Ends whatever service listens on `socket` now.
inline void end_reads_service(const std::filesystem::path& socket) {
  if (const auto pid = listener_of(socket)) end_process(*pid);
}

// Ends the service on `socket` when it goes: a run cut short leaves none behind either.
struct ReadsServiceOfRun {
  explicit ReadsServiceOfRun(std::filesystem::path on) : socket(std::move(on)) {}
  std::filesystem::path socket;
  ReadsServiceOfRun(const ReadsServiceOfRun&) = delete;
  ReadsServiceOfRun& operator=(const ReadsServiceOfRun&) = delete;
  ~ReadsServiceOfRun() { end_reads_service(socket); }
};

}  // namespace yavorn::bench
