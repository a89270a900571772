// The listener's session with the service: the socket checked, the roots registered, the service
// started when nobody listens, and the reconnection after a loss, with its back-off.
#include "host/reads/fanotify.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "host/beneath/by_folder.h"
#include "host/reads/fanotify_shared.h"
#include "host/reads/reads_wire.h"
#include "log/log.h"

namespace yavorn::host::fanotify {

namespace {

constexpr std::string_view kTarget = "yavorn_sync::host::fanotify";

}  // namespace

namespace detail {

// Whether a socket a root agent was pointed at lies in a folder only root may change: else
// another user could stand in for the service.
std::optional<std::string> check_socket_folder(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  const std::string folder = slash == std::string::npos || slash == 0 ? "/" : path.substr(0, slash);
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != 0 ||
      (st.st_mode & 022) != 0) {
    return "the reads service socket " + path + " is not in a folder only root may change";
  }
  return std::nullopt;
}

// Registers the roots folder on a fresh connection, before anyone else reads from it.
// Never through a link planted on its way: the service would take whatever folder it leads to
// for this agent's.
std::optional<Reply> register_roots(int sock, const std::string& roots_folder, std::string& why) {
  const auto folder = beneath::open_unrooted(roots_folder, O_PATH | O_DIRECTORY);
  if (!folder) {
    why = "cannot open the roots folder " + roots_folder + ": " + errno_text(folder.error());
    return std::nullopt;
  }
  wire::Message m;
  m.type = wire::Type::Register;
  m.id = 0;
  const bool sent = wire::send(sock, m, folder->get());
  const auto limit = std::chrono::steady_clock::now() + kReplyDeadline;
  while (sent && std::chrono::steady_clock::now() < limit) {
    pollfd p{sock, POLLIN, 0};
    if (::poll(&p, 1, 1000) < 0 && errno != EINTR) break;
    wire::Message r;
    int got_fd = -1;
    const wire::Received got = wire::receive(sock, r, got_fd);
    if (got == wire::Received::Again) continue;
    if (got_fd >= 0) ::close(got_fd);
    if (got != wire::Received::Ok || r.type != wire::Type::Reply || r.id != 0) break;
    if (r.status != 0) {
      why = "the reads service refused the roots folder " + roots_folder + ": " +
            errno_text(r.status);
      return std::nullopt;
    }
    return Reply{r.status, r.count, {}, r.flags};
  }
  why = "the reads service did not answer";
  return std::nullopt;
}

// Starts the service, detached in a session of its own so that it outlives this agent, on
// the socket this agent uses. It ends once idle.
void spawn_service(const std::string& path) {
  const std::string self = read_link("/proc/self/exe");
  const std::size_t slash = self.rfind('/');
  if (slash == std::string::npos) return;
  const std::string program = self.substr(0, slash) + "/yavorn-reads";
  if (::access(program.c_str(), X_OK) != 0) return;
  // Started for a socket other than the machine's, it keeps its marks beside that socket (in a
  // folder only root may change): in the machine's service's directory it would load that
  // service's marks and hold its drives' files in a group none of their agents serves.
  std::string state;
  const char* named_state = std::getenv(wire::kStateVariable);
  if (path != wire::kDefaultSocket && (named_state == nullptr || *named_state == '\0')) {
    state = path.substr(0, path.rfind('/')) + "/reads-state";
  }
  const pid_t child = ::fork();
  if (child < 0) return;
  if (child == 0) {
    ::setsid();
    if (::fork() != 0) ::_exit(0);
    // Nothing of the agent's: a reader of the agent's output would wait for the service.
    const int null = ::open("/dev/null", O_RDWR);
    if (null >= 0) {
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(null, 2);
    }
    if (state.empty()) {
      ::execl(program.c_str(), program.c_str(), "--socket", path.c_str(), "--idle-exit-ms",
              "600000", static_cast<char*>(nullptr));
    } else {
      ::execl(program.c_str(), program.c_str(), "--socket", path.c_str(), "--idle-exit-ms",
              "600000", "--state-dir", state.c_str(), static_cast<char*>(nullptr));
    }
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
}

// Whether no service listens at `path` (rather than one refusing this agent).
bool nobody_listens(const std::string& path) {
  struct sockaddr_un address {};
  if (path.size() >= sizeof address.sun_path) return false;
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size());
  const int s = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (s < 0) return false;
  const bool refused =
      ::connect(s, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 &&
      (errno == ECONNREFUSED || errno == ENOENT);
  ::close(s);
  return refused;
}

// Connects and registers; the reply tells how many marks the service still holds.
int open_session(const Listener& l, std::optional<Reply>& registered, std::string& why) {
  const int sock = wire::connect_service(l.socket_path, why);
  if (sock < 0) return -1;
  registered = register_roots(sock, l.options.roots_folder, why);
  if (!registered) {
    ::close(sock);
    return -1;
  }
  return sock;
}

// After a (re)connection: when the service lost this folder's marks, every incomplete file
// is closed up first, and each opens again once the service confirms its mark.
void owe_settle_locked(Listener& l, const Reply& registered) {
  if (registered.count == 0) l.withhold_owed = true;
  l.settle_owed = true;
  l.changed.notify_all();
}

// Connects to the service again after a loss; after the grace time the files are closed up.
// Called by the one thread that took the role (l.reading), without l.mu; gives the role back.
void look_for_service(const std::shared_ptr<Listener>& lp) {
  Listener& l = *lp;
  std::string why;
  std::optional<Reply> registered;
  const int fresh = open_session(l, registered, why);
  std::lock_guard guard(l.mu);
  if (fresh >= 0) {
    l.sock = fresh;
    l.drops_marks = (registered->flags & wire::kTakesDropMark) != 0;
    l.takes_marks = (registered->flags & wire::kTakesMarks) != 0;
    l.has_store = (registered->flags & wire::kHasDescriptorStore) != 0;
    l.counters.connected = true;
    ++l.counters.sessions;
    owe_settle_locked(l, *registered);
    l.withheld = false;
    l.connected_at = std::chrono::steady_clock::now();
    arm_socket(l, fresh, true);
    l.reading = false;
    if (!l.return_told) {
      l.return_told = true;
      log::info(kTarget, "connected to the reads service", {log::text("socket", l.socket_path)});
    }
    return;
  }
  ++l.failures;
  if (!l.withheld && std::chrono::steady_clock::now() - l.lost_at >= kReconnectGrace) {
    withhold_now_locked(l, why);
  }
  l.next_attempt = std::chrono::steady_clock::now() + reconnect_delay(l.failures);
  l.reading = false;
}

}  // namespace detail

using namespace detail;

std::chrono::milliseconds reconnect_delay(std::uint32_t failures) {
  if (failures == 0) return std::chrono::milliseconds(0);
  constexpr std::chrono::milliseconds kFirst{100};
  constexpr std::chrono::milliseconds kLongest{2000};
  // Doubled per failure, the shift bounded so that it never overflows.
  const auto grown = kFirst * (std::int64_t{1} << std::min<std::uint32_t>(failures - 1, 16));
  return std::min(grown, kLongest);
}

}  // namespace yavorn::host::fanotify
