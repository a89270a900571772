// The reads service: its start-up (the group, the listener, systemd's notifications and
// descriptor store), its loop, and accepting and serving connections.
#include "reads/service.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/fanotify.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "host/reads/reads_wire.h"
#include "reads/service_shared.h"

namespace yavorn::reads {

Service::~Service() {
  for (auto& c : connections_) ::close(c->fd);
  for (auto& [key, root] : roots_) {
    if (root->fd >= 0) ::close(root->fd);
  }
  if (listener_ >= 0) ::close(listener_);
  if (signals_ >= 0) ::close(signals_);
  if (group_ >= 0) ::close(group_);
}

// Descriptors handed over by systemd: the listening socket of the socket unit, and the group
// a former instance stored. True when the group came back.
bool Service::take_inherited() {
  const char* pid = std::getenv("LISTEN_PID");
  const char* fds = std::getenv("LISTEN_FDS");
  if (pid == nullptr || fds == nullptr || std::atol(pid) != ::getpid()) return false;
  const int count = std::atoi(fds);
  std::vector<std::string> names;
  if (const char* listed = std::getenv("LISTEN_FDNAMES")) {
    std::stringstream in(listed);
    for (std::string name; std::getline(in, name, ':');) names.push_back(name);
  }
  for (int i = 0; i < count; ++i) {
    const int fd = 3 + i;
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    const std::string name = i < static_cast<int>(names.size()) ? names[i] : std::string();
    struct stat st {};
    if (name == kGroupName && group_ < 0) {
      group_ = fd;
    } else if (listener_ < 0 && ::fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode)) {
      listener_ = fd;
    } else {
      ::close(fd);
    }
  }
  ::unsetenv("LISTEN_PID");
  ::unsetenv("LISTEN_FDS");
  ::unsetenv("LISTEN_FDNAMES");
  if (group_ >= 0) ::fcntl(group_, F_SETFL, ::fcntl(group_, F_GETFL) | O_NONBLOCK);
  if (listener_ >= 0) ::fcntl(listener_, F_SETFL, ::fcntl(listener_, F_GETFL) | O_NONBLOCK);
  return group_ >= 0;
}

bool Service::make_group() {
  const unsigned flags =
      kClassPreContent | FAN_CLOEXEC | FAN_NONBLOCK | FAN_UNLIMITED_QUEUE | FAN_UNLIMITED_MARKS;
  // Read-write: the agent may write a file's bytes through the descriptor it is handed, which
  // raises no further event.
  const unsigned file_flags = O_RDWR | O_LARGEFILE | O_CLOEXEC;
  // With a pidfd of each reader, its uid is read from the very process, never from another
  // that got its pid since.
  group_ = ::fanotify_init(flags | kReportPidfd, file_flags);
  if (group_ < 0 && errno == EINVAL) group_ = ::fanotify_init(flags, file_flags);
  if (group_ < 0) {
    const int err = errno;
    if (err == EINVAL) {
      say("the kernel has no fanotify pre-content events");
    } else {
      say(std::string("cannot make the fanotify group: ") + std::strerror(err));
    }
    return false;
  }
  return true;
}

bool Service::make_listener() {
  if (listener_ >= 0) return true;
  const std::string& path = options_.socket_path;
  struct sockaddr_un address {};
  if (path.empty() || path.size() >= sizeof address.sun_path) {
    say("the socket path is empty or too long");
    return false;
  }
  const std::size_t slash = path.rfind('/');
  if (slash != std::string::npos && slash > 0) {
    const std::string folder = path.substr(0, slash);
    if (::mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) {
      say("cannot make " + folder + ": " + std::strerror(errno));
      return false;
    }
  }
  listener_ = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (listener_ < 0) return false;
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size());
  struct stat st {};
  // A socket left by an instance that is gone; anything else at that name is kept.
  if (::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) ::unlink(path.c_str());
  if (::bind(listener_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::chmod(path.c_str(), 0666) != 0 || ::listen(listener_, 64) != 0) {
    say("cannot listen on " + path + ": " + std::strerror(errno));
    return false;
  }
  return true;
}

bool Service::notify(const std::string& state, int fd) {
  const char* where = std::getenv("NOTIFY_SOCKET");
  if (where == nullptr || *where == '\0') return false;
  struct sockaddr_un address {};
  std::string path = where;
  if (path.size() >= sizeof address.sun_path) return false;
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size());
  if (path.front() == '@') address.sun_path[0] = '\0';
  const int s = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return false;
  struct iovec iov {
    const_cast<char*>(state.data()), state.size()
  };
  struct msghdr header {};
  header.msg_name = &address;
  header.msg_namelen = static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + path.size());
  header.msg_iov = &iov;
  header.msg_iovlen = 1;
  alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  if (fd >= 0) {
    header.msg_control = control;
    header.msg_controllen = sizeof control;
    struct cmsghdr* c = CMSG_FIRSTHDR(&header);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
  }
  const bool sent = ::sendmsg(s, &header, MSG_NOSIGNAL) >= 0;
  if (!sent) say(std::string("cannot notify systemd: ") + std::strerror(errno));
  ::close(s);
  return sent;
}

// Kept by systemd across restarts of the service: closing the group would let every pending
// read through and drop every mark.
// systemd 254 and later tell the store's size ($FDSTORE); an older one keeps what the unit's
// FileDescriptorStoreMax allows, which the unit sets. A service started by hand has no store.
void Service::store_group() {
  const char* room = std::getenv("FDSTORE");
  if (room != nullptr && std::atol(room) <= 0) return;
  group_stored_ = notify("FDSTORE=1\nFDNAME=" + std::string(kGroupName), group_);
}

// Events a former instance had read and not answered stay pending in the kernel, named by
// the descriptor numbers it had; it had at most as many as this instance may have.
void Service::answer_every_number() {
  struct rlimit limit {};
  rlim_t top = 1024;
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    top = limit.rlim_cur;
  }
  for (rlim_t n = 0; n < top; ++n) {
    struct fanotify_response answer {};
    answer.fd = static_cast<int>(n);
    answer.response = kDenyEio;
    if (::write(group_, &answer, sizeof answer) < 0) {
      // A number with nothing pending: ENOENT, as expected.
    }
  }
}

void Service::reply(Connection& c, std::uint64_t id, int status, std::uint64_t count,
                    std::uint32_t flags) {
  wire::Message m;
  m.type = wire::Type::Reply;
  m.id = id;
  m.status = status;
  m.count = count;
  m.flags = flags;
  // A client that does not read its replies is cut off rather than waited for.
  if (!wire::send(c.fd, m)) ::shutdown(c.fd, SHUT_RDWR);
}

void Service::reply_once_synced(Connection& c, std::uint64_t id, int status, std::uint64_t count,
                                Root* keeps_marks) {
  wire::Message m;
  m.type = wire::Type::Reply;
  m.id = id;
  m.status = status;
  m.count = count;
  c.held_replies.push_back(HeldReply{m, {}, keeps_marks});
}

// Descriptors the service may give to roots folders, connections and held reads: what its
// limit leaves once the spare ones are set aside. Read at each use, so that a lowered limit
// counts at once.
std::size_t Service::usable_descriptors() const {
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 1 << 20;
  const auto n = static_cast<std::size_t>(limit.rlim_cur);
  return n > kSpareDescriptors ? n - kSpareDescriptors : 0;
}

void Service::accept_all() {
  for (;;) {
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        // The connection waits in the backlog; polling the listener again at once would
        // only fail again.
        say(std::string("cannot accept a connection: ") + std::strerror(errno));
        accept_paused_until_ = Clock::now() + std::chrono::seconds(1);
      }
      return;
    }
    auto peer = wire::peer_of(fd);
    if (!peer) {
      ::close(fd);
      continue;
    }
    const auto same_uid = std::count_if(connections_.begin(), connections_.end(),
                                        [&](const auto& c) { return c->peer.uid == peer->uid; });
    if (static_cast<std::size_t>(same_uid) >= options_.max_connections_per_uid ||
        connections_.size() >= share::connections(usable_descriptors())) {
      ::close(fd);
      continue;
    }
    auto c = std::make_unique<Connection>();
    c->fd = fd;
    c->peer = *peer;
    connections_.push_back(std::move(c));
    // A returning agent finds no entry of a file that is gone in the way.
    sweep(kSweepBatch);
  }
}

// Reads what `c` sent. A malformed message, a request out of turn or a descriptor missing
// cuts the connection off.
void Service::serve(Connection& c) {
  wire::Packet packet;
  for (int n = 0; n < kMessagesPerRound; ++n) {
    const wire::Received got = wire::receive_packet(c.fd, packet);
    if (got == wire::Received::Again) return;
    const wire::Message& m = packet.message;
    // Any type but a batch of marks carries one descriptor at most (the wire checks).
    int fd = packet.fds.size() == 1 && m.type != wire::Type::Marks ? packet.fds.front() : -1;
    bool cut = got != wire::Received::Ok;
    if (!cut) {
      switch (m.type) {
        case wire::Type::Register:
          cut = fd < 0 || c.root != nullptr;
          if (!cut) do_register(c, m, std::exchange(fd, -1));
          break;
        case wire::Type::Unregister:
          cut = fd < 0;
          if (!cut) do_unregister(c, m, std::exchange(fd, -1));
          break;
        case wire::Type::Mark:
        case wire::Type::Unmark:
          cut = fd < 0 || c.root == nullptr;
          if (!cut && m.type == wire::Type::Mark) do_mark(c, m, std::exchange(fd, -1));
          if (!cut && m.type == wire::Type::Unmark) do_unmark(c, m, std::exchange(fd, -1));
          break;
        case wire::Type::Marks:
          cut = c.root == nullptr;
          if (!cut) do_marks(c, m, packet.fds);
          break;
        case wire::Type::Reopen:
          do_reopen(c, m, packet.handle);
          break;
        case wire::Type::Answer:
        case wire::Type::Progress: {
          // Only an answer that drops its file's mark comes with the file, from a registered
          // agent.
          const bool drops = m.type == wire::Type::Answer && (m.flags & wire::kDropMark) != 0;
          cut = drops ? fd < 0 || c.root == nullptr : fd >= 0;
          if (!cut) do_answer(c, m, std::exchange(fd, -1));
          break;
        }
        default:
          cut = true;
      }
    }
    if (cut) {
      for (const int left : packet.fds) ::close(left);
      ::shutdown(c.fd, SHUT_RDWR);
      return;
    }
  }
}

int Service::run() {
  if (!start()) return 1;
  for (;;) {
    int wait_ms = 1000;
    if (options_.idle_exit) {
      wait_ms = static_cast<int>(std::min<std::int64_t>(wait_ms, options_.idle_exit->count()));
    }
    wait_ms = static_cast<int>(std::min<std::int64_t>(
        wait_ms, std::min(options_.progress_timeout, options_.total_timeout).count()));
    const Round r = round(std::max(wait_ms, 1));
    if (r == Round::Fail) return 1;
    if (r == Round::End) break;
  }
  finish();
  return 0;
}

bool Service::start() {
  // Every reader waits for this loop's wake-ups.
  wire::ask_short_slice();
  sigset_t mask;
  sigemptyset(&mask);
  sigaddset(&mask, SIGTERM);
  sigaddset(&mask, SIGINT);
  sigprocmask(SIG_BLOCK, &mask, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
  // A file size limit makes a journal write fail, which is answered, instead of ending the
  // service.
  ::signal(SIGXFSZ, SIG_IGN);
  signals_ = ::signalfd(-1, &mask, SFD_CLOEXEC | SFD_NONBLOCK);
  // Every descriptor the unit allows (its LimitNOFILE), not the soft default of 1024.
  if (struct rlimit limit{}; ::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }

  inherited_group_ = take_inherited();
  if (inherited_group_) {
    group_stored_ = true;
    answer_every_number();
  } else {
    if (!make_group()) return false;
    store_group();
  }
  take_same_keys();
  // Marks come back before any agent can connect, so no reader finds a file unmarked.
  load_state();
  if (!make_listener()) return false;
  notify("READY=1");
  return true;
}

Service::Round Service::round(int wait_ms) {
  std::vector<pollfd> fds;
  fds.push_back({signals_, POLLIN, 0});
  fds.push_back({group_, POLLIN, 0});
  // Not polled while accept has no descriptor to give: it would wake the loop at once.
  const bool accepting = Clock::now() >= accept_paused_until_;
  fds.push_back({accepting ? listener_ : -1, POLLIN, 0});
  for (const auto& c : connections_) fds.push_back({c->fd, POLLIN, 0});
  if (::poll(fds.data(), fds.size(), wait_ms) < 0 && errno != EINTR) return Round::Fail;
  if ((fds[0].revents & POLLIN) != 0) return Round::End;
  if ((fds[1].revents & POLLIN) != 0) drain_group();
  if ((fds[2].revents & POLLIN) != 0) accept_all();
  std::vector<Connection*> closed;
  for (std::size_t i = 3; i < fds.size(); ++i) {
    Connection* c = connections_[i - 3].get();
    if ((fds[i].revents & POLLIN) != 0) serve(*c);
    if ((fds[i].revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) closed.push_back(c);
  }
  sync_journals();
  // Read what a closing peer sent last (an answer) before its events are denied.
  for (Connection* c : closed) drop(c);
  expire(Clock::now());
  if (sweep_clock() - last_sweep_ >= kSweepEvery) sweep(kSweepBatch);
  if (!connections_.empty()) last_agent_ = Clock::now();
  if (options_.idle_exit && connections_.empty() && marked_.empty() &&
      Clock::now() - last_agent_ >= *options_.idle_exit) {
    return Round::End;
  }
  return Round::Go;
}

void Service::finish() {
  // What is still waiting gets EIO; the group itself stays in systemd's store.
  for (auto& [id, p] : pending_) respond(p.fd, kDenyEio);
  pending_.clear();
  // A service of its own (started by an agent) leaves no socket behind; under systemd the
  // socket unit owns it.
  const char* notify_socket = std::getenv("NOTIFY_SOCKET");
  if (!inherited_group_ && (notify_socket == nullptr || *notify_socket == '\0') &&
      !options_.socket_path.empty()) {
    ::unlink(options_.socket_path.c_str());
  }
}

Instance::Instance(const Options& options) : service_(std::make_unique<Service>(options)) {}

Instance::~Instance() {
  if (started_) service_->finish();
}

bool Instance::start() {
  started_ = service_->start();
  return started_;
}

void Instance::round(int wait_ms) {
  if (started_) static_cast<void>(service_->round(wait_ms));
}

void Instance::access(int fd, pid_t pid, int pidfd, std::uint64_t offset, std::uint64_t count) {
  if (started_) {
    service_->on_event(fd, pid, pidfd, offset, count);
  } else {
    ::close(fd);
  }
}

int run(const Options& options) {
  Service service(options);
  return service.run();
}

std::optional<std::string> parse_arguments(int argc, char** argv, Options& options) {
  options.socket_path = wire::socket_path();
  if (const char* state = std::getenv(wire::kStateVariable); state != nullptr && *state) {
    options.state_dir = state;
  }
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (i + 1 >= argc) return "missing value after " + arg;
    const std::string value = argv[++i];
    char* end = nullptr;
    const long long number = std::strtoll(value.c_str(), &end, 10);
    const bool numeric = end != value.c_str() && *end == '\0' && number >= 0;
    if (arg == "--socket") {
      options.socket_path = value;
    } else if (arg == "--state-dir") {
      options.state_dir = value;
    } else if (arg == "--idle-exit-ms" && numeric) {
      options.idle_exit = std::chrono::milliseconds(number);
    } else if (arg == "--progress-timeout-ms" && numeric && number > 0) {
      options.progress_timeout = std::chrono::milliseconds(number);
    } else if (arg == "--total-timeout-ms" && numeric && number > 0) {
      options.total_timeout = std::chrono::milliseconds(number);
    } else if (arg == "--max-marks" && numeric) {
      options.max_marks_per_uid = static_cast<std::size_t>(number);
    } else if (arg == "--max-roots" && numeric) {
      options.max_roots_per_uid = static_cast<std::size_t>(number);
    } else if (arg == "--max-events" && numeric) {
      options.max_events_per_uid = static_cast<std::size_t>(number);
    } else if (arg == "--test-unmark-gate") {
      options.unmark_gate = value;
    } else if (arg == "--test-same-key") {
      options.same_key.push_back(value);
    } else if (arg == "--test-passwd") {
      options.passwd_file = value;
    } else if (arg == "--test-clock-file") {
      options.clock_file = value;
    } else {
      return "unknown option or bad value: " + arg + " " + value;
    }
  }
  return std::nullopt;
}

}  // namespace yavorn::reads
