#include "support/reads_service.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/fanotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <utility>

#include "host/beneath/euid.h"

namespace yavorn::test {

namespace {

sockaddr_un address_of(const std::filesystem::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string text = path.string();
  if (text.size() >= sizeof address.sun_path) throw std::runtime_error("socket path too long");
  std::memcpy(address.sun_path, text.c_str(), text.size());
  return address;
}

std::string drain(int fd) {
  std::string text;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

}  // namespace

std::optional<std::uint64_t> scheduler_slice(const std::filesystem::path& sched) {
  // A slice a thread asks for is taken from Linux 6.12 on; an older kernel may still show
  // its own.
  utsname system{};
  int major = 0;
  int minor = 0;
  if (::uname(&system) != 0 || std::sscanf(system.release, "%d.%d", &major, &minor) != 2 ||
      major < 6 || (major == 6 && minor < 12)) {
    return std::nullopt;
  }
  std::ifstream in(sched);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.starts_with("se.slice ")) continue;
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos) return std::nullopt;
    return std::stoull(line.substr(colon + 1));
  }
  return std::nullopt;
}

Reader start_program(const std::vector<std::string>& argv, uid_t uid) {
  int out[2];
  int err[2];
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe2 failed");
  }
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    ::dup2(err[1], STDERR_FILENO);
    if (uid != 0 && (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0)) {
      ::_exit(126);
    }
    std::vector<char*> args;
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);
  return Reader{pid, out[0], err[0]};
}

Reader start_cat(const std::filesystem::path& path, uid_t uid) {
  return start_program({"/bin/cat", path.string()}, uid);
}

Read finish(Reader reader) {
  Read r;
  r.out = drain(reader.out);
  r.err = drain(reader.err);
  int status = 0;
  ::waitpid(reader.pid, &status, 0);
  r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

Read cat(const std::filesystem::path& path, uid_t uid) {
  return finish(start_cat(path, uid));
}

bool eio(const Read& r) {
  return r.exit_code != 0 && r.out.empty() && r.err.find("Input/output error") != std::string::npos;
}

BuildDir::BuildDir() {
  std::string pattern = (std::filesystem::path(YAVORN_TEST_BUILD_DIR) / "reads-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
  ::chmod(path_.c_str(), 0755);
}

BuildDir::~BuildDir() {
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(
           path_, std::filesystem::directory_options::skip_permission_denied, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    std::error_code ignored;
    if (!it->is_symlink(ignored)) {
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add, ignored);
    }
  }
  std::filesystem::remove_all(path_, ec);
}

std::optional<std::string> pre_content_unavailable(const std::filesystem::path& folder) {
  if (::geteuid() != 0) return std::string("fanotify pre-content events need root");
  const int group = ::fanotify_init(0x08 | FAN_CLOEXEC, O_RDONLY | O_CLOEXEC);
  if (group < 0) {
    return std::string("no fanotify pre-content group here: ") + std::strerror(errno);
  }
  const int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  std::optional<std::string> why;
  if (fd < 0) {
    why = std::string("cannot make a file to mark: ") + std::strerror(errno);
  } else if (::fanotify_mark(group, FAN_MARK_ADD, 0x00100000, fd, nullptr) != 0) {
    why = std::string("no pre-content mark on ") + folder.string() + ": " + std::strerror(errno);
  }
  if (fd >= 0) ::close(fd);
  ::close(group);
  return why;
}

ReadsService::ReadsService(Config config) : config_(std::move(config)) {
  notify_path_ = config_.socket.parent_path() / "notify.sock";
  err_path_ = config_.socket.parent_path() / "service.err";
  notify_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const sockaddr_un address = address_of(notify_path_);
  ::unlink(notify_path_.c_str());
  if (::bind(notify_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    throw std::runtime_error("cannot bind the notification socket");
  }
}

ReadsService::~ReadsService() {
  stop(SIGKILL);
  if (group_ >= 0) ::close(group_);
  if (notify_ >= 0) ::close(notify_);
}

bool ReadsService::start(int group) {
  std::vector<std::string> args = {YAVORN_READS_BINARY, "--socket", config_.socket.string(),
                                   "--state-dir", config_.state_dir.string()};
  args.insert(args.end(), config_.extra_args.begin(), config_.extra_args.end());
  const std::string notify = notify_path_.string();
  const std::string err = err_path_.string();
  const pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    // Not the test's output either: a service left running by a test program that crashed
    // would hold its runner's pipe open, and the runner would wait for it.
    const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (e >= 0) {
      ::dup2(e, STDOUT_FILENO);
      ::dup2(e, STDERR_FILENO);
    }
    ::setenv("NOTIFY_SOCKET", notify.c_str(), 1);
    ::unsetenv("LISTEN_FDS");
    if (group >= 0) {
      // As systemd hands stored descriptors over: from 3 on, named, for this pid.
      if (group == 3) {
        ::fcntl(3, F_SETFD, 0);
      } else if (::dup2(group, 3) < 0) {
        ::_exit(126);
      }
      ::setenv("LISTEN_FDS", "1", 1);
      ::setenv("LISTEN_FDNAMES", "fanotify-group", 1);
      ::setenv("LISTEN_PID", std::to_string(::getpid()).c_str(), 1);
    }
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  pid_ = pid;
  // READY=1 comes once the marks are back and the socket listens; a stored group may come
  // first.
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < limit) {
    pollfd p{notify_, POLLIN, 0};
    if (::poll(&p, 1, 1000) <= 0) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
      }
      continue;
    }
    char text[256] = {};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    iovec iov{text, sizeof text - 1};
    msghdr header{};
    header.msg_iov = &iov;
    header.msg_iovlen = 1;
    header.msg_control = control;
    header.msg_controllen = sizeof control;
    if (::recvmsg(notify_, &header, MSG_CMSG_CLOEXEC) < 0) continue;
    for (cmsghdr* c = CMSG_FIRSTHDR(&header); c != nullptr; c = CMSG_NXTHDR(&header, c)) {
      if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) {
        int fd = -1;
        std::memcpy(&fd, CMSG_DATA(c), sizeof fd);
        if (group_ >= 0) ::close(group_);
        group_ = fd;
      }
    }
    if (std::string(text).find("READY=1") != std::string::npos) return true;
  }
  return false;
}

void ReadsService::stop(int signal) {
  if (pid_ <= 0) return;
  ::kill(pid_, signal);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
}

std::optional<int> ReadsService::wait_exit(std::chrono::seconds deadline) {
  const auto limit = std::chrono::steady_clock::now() + deadline;
  while (pid_ > 0 && std::chrono::steady_clock::now() < limit) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return status;
    }
    ::poll(nullptr, 0, 20);
  }
  return std::nullopt;
}

int ReadsService::stored_group() {
  return group_;
}

std::string ReadsService::errors() const {
  std::ifstream in(err_path_);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void set_thread_ids(uid_t uid) {
  // Raw calls: the C library would change every thread of the process.
  if (uid != 0) {
    if (::syscall(SYS_setresgid, -1, uid, -1) != 0 || ::syscall(SYS_setresuid, -1, uid, -1) != 0) {
      throw std::runtime_error("cannot take another uid");
    }
  } else {
    if (::syscall(SYS_setresuid, -1, 0, -1) != 0 || ::syscall(SYS_setresgid, -1, 0, -1) != 0) {
      throw std::runtime_error("cannot take root back");
    }
  }
  host::euid::changed();
}

int connect_as(const std::filesystem::path& socket, uid_t uid) {
  const sockaddr_un address = address_of(socket);
  return as_uid(uid, [&] {
    const int s = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (s >= 0 && ::connect(s, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      ::close(s);
      return -1;
    }
    return s;
  });
}

}  // namespace yavorn::test
