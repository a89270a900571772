#include "reads/service.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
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
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string_view>
#include <utility>
#include <vector>

#include "host/reads_wire.h"

namespace yavorn::reads {

namespace {

namespace wire = host::reads_wire;
using Clock = std::chrono::steady_clock;

// The installed kernel headers predate pre-content events (Linux 6.14).
constexpr unsigned kClassPreContent = 0x08;       // FAN_CLASS_PRE_CONTENT
constexpr std::uint64_t kPreAccess = 0x00100000;  // FAN_PRE_ACCESS
constexpr std::uint8_t kInfoTypeRange = 6;        // FAN_EVENT_INFO_TYPE_RANGE
constexpr std::uint32_t kAllow = 0x01;            // FAN_ALLOW
constexpr std::uint32_t kDenyEio = 0x02 | (static_cast<std::uint32_t>(EIO) << 24);

// The name the group is kept under in systemd's descriptor store.
constexpr std::string_view kGroupName = "fanotify-group";
// Messages read from one connection per round, so that a flooding one cannot starve others.
constexpr int kMessagesPerRound = 64;
// Unmarked files remembered: an access queued before an unmark is read at the next round,
// long before this many later unmarks come.
constexpr std::size_t kUnmarkedKept = 16384;

using InodeKey = std::pair<dev_t, ino_t>;

void say(const std::string& text) {
  std::fprintf(stderr, "yavorn-reads: %s\n", text.c_str());
}

std::string read_link(const std::string& path) {
  char buffer[4096];
  const ssize_t n = ::readlink(path.c_str(), buffer, sizeof buffer);
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buffer) return std::string();
  return std::string(buffer, static_cast<std::size_t>(n));
}

std::string fd_path(int fd) {
  return "/proc/self/fd/" + std::to_string(fd);
}

// The name of what `fd` refers to now; empty when it is gone or unnamed. The kernel names an
// unlinked item by its last path and " (deleted)", which an item's own name may also end with:
// such a name counts only while it leads to this very item.
std::string name_of(int fd) {
  std::string name = read_link(fd_path(fd));
  if (name.empty() || name.front() != '/') return std::string();
  if (name.ends_with(" (deleted)")) {
    struct stat held {};
    struct stat there {};
    if (::fstat(fd, &held) != 0 || ::lstat(name.c_str(), &there) != 0 ||
        held.st_dev != there.st_dev || held.st_ino != there.st_ino) {
      return std::string();
    }
  }
  return name;
}

bool beneath(const std::string& path, const std::string& folder) {
  return !folder.empty() && path.size() > folder.size() + 1 && path.starts_with(folder) &&
         path[folder.size()] == '/';
}

// A file made with O_TMPFILE in `folder` or below and not linked yet: an agent marks an
// online-only file before it gives it a name, so that it never appears unmarked. Nobody
// else can open it; its events are checked again once it has its name.
bool unnamed_beneath(int fd, const struct stat& st, const std::string& folder) {
  if (st.st_nlink != 0) return false;
  const std::string name = read_link(fd_path(fd));
  const std::string tail = "/#" + std::to_string(st.st_ino) + " (deleted)";
  if (!name.ends_with(tail)) return false;
  const std::string dir = name.substr(0, name.size() - tail.size());
  return dir == folder || beneath(dir, folder);
}

std::string hex(const unsigned char* data, std::size_t size) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < size; ++i) {
    out += digits[data[i] >> 4];
    out += digits[data[i] & 15];
  }
  return out;
}

std::optional<std::vector<unsigned char>> unhex(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  std::vector<unsigned char> out;
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const auto digit = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      return -1;
    };
    const int hi = digit(text[i]);
    const int lo = digit(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<unsigned char>(hi * 16 + lo));
  }
  return out;
}

// A file handle as it is stored: "<type>:<hex bytes>".
std::optional<std::string> handle_of(int fd) {
  std::vector<unsigned char> storage(sizeof(struct file_handle) + MAX_HANDLE_SZ);
  auto* fh = reinterpret_cast<struct file_handle*>(storage.data());
  fh->handle_bytes = MAX_HANDLE_SZ;
  int mount_id = 0;
  if (::name_to_handle_at(fd, "", fh, &mount_id, AT_EMPTY_PATH) != 0) return std::nullopt;
  return std::to_string(fh->handle_type) + ":" + hex(fh->f_handle, fh->handle_bytes);
}

int open_handle(int mount_fd, const std::string& stored) {
  const std::size_t colon = stored.find(':');
  if (colon == std::string::npos) return -1;
  const auto bytes = unhex(std::string_view(stored).substr(colon + 1));
  if (!bytes || bytes->empty() || bytes->size() > MAX_HANDLE_SZ) return -1;
  std::vector<unsigned char> storage(sizeof(struct file_handle) + bytes->size());
  auto* fh = reinterpret_cast<struct file_handle*>(storage.data());
  fh->handle_bytes = static_cast<unsigned>(bytes->size());
  fh->handle_type = std::atoi(stored.substr(0, colon).c_str());
  std::copy(bytes->begin(), bytes->end(), fh->f_handle);
  return ::open_by_handle_at(mount_fd, fh, O_PATH | O_CLOEXEC);
}

struct Connection;

struct Root {
  uid_t uid = 0;
  InodeKey key;
  // O_PATH descriptor of the folder: its current name is what marked files must lie under.
  int fd = -1;
  Connection* agent = nullptr;
  // Marked files and their stored handles.
  std::map<InodeKey, std::string> marks;
  // Appended to at each mark and unmark; rewritten whole at start.
  int journal = -1;
  // Lines not written to the journal yet: written once a round, and synced when they hold a
  // mark.
  std::string unsynced;
  bool mark_unsynced = false;
  // Files marked since the journal last took its lines: unmarked again in memory when the
  // lines cannot be kept, so that no agent is told of a mark a power cut would lose.
  std::vector<InodeKey> round_marks;
};

// A reply with the status of each file of a batch, when it answers one.
struct HeldReply {
  wire::Message message;
  std::vector<std::int32_t> statuses;
  // The roots folder whose journal must keep the marks this reply confirms; none for others.
  Root* keeps_marks = nullptr;
};

struct Connection {
  int fd = -1;
  wire::Peer peer;
  Root* root = nullptr;
  // Replies to marks and unmarks, sent once their journal lines are on disk.
  std::vector<HeldReply> held_replies;
};

struct Pending {
  int fd = -1;  // the kernel's event descriptor: answered by its number
  Connection* agent = nullptr;
  uid_t uid = 0;
  Clock::time_point started;
  Clock::time_point progressed;
};

class Service {
 public:
  explicit Service(const Options& options) : options_(options) {}
  ~Service();
  int run();

 private:
  bool take_inherited();
  bool make_group();
  bool make_listener();
  void store_group();
  void notify(const std::string& state, int fd = -1);
  void answer_every_number();
  void load_state();
  void load_root(const std::string& file);
  void write_journal(Root& root);
  void journal_line(Root& root, const std::string& line, bool mark);
  void sync_journals();

  void accept_all();
  void serve(Connection& c);
  void drop(Connection* c);
  void reply(Connection& c, std::uint64_t id, int status, std::uint64_t count = 0,
             std::uint32_t flags = 0);
  void reply_once_synced(Connection& c, std::uint64_t id, int status, std::uint64_t count = 0,
                         Root* keeps_marks = nullptr);
  void do_register(Connection& c, const wire::Message& m, int fd);
  int mark_file(Connection& c, int fd, const std::string& root_name);
  void do_mark(Connection& c, const wire::Message& m, int fd);
  void do_marks(Connection& c, const wire::Message& m, std::vector<int>& fds);
  void do_unmark(Connection& c, const wire::Message& m, int fd);
  int unmark(Connection& c, int fd);
  void do_answer(Connection& c, const wire::Message& m, int fd);
  void do_reopen(Connection& c, const wire::Message& m, const std::vector<std::uint8_t>& handle);

  void hold_unmark();
  void remember_unmarked(const InodeKey& key);
  void drain_group();
  void on_event(int fd, pid_t pid, std::uint64_t offset, std::uint64_t count);
  void respond(int fd, std::uint32_t response);
  void expire(Clock::time_point now);
  std::size_t marks_of(uid_t uid) const;
  int mark_kernel(int fd, unsigned how);

  Options options_;
  int group_ = -1;
  int listener_ = -1;
  int signals_ = -1;
  bool inherited_group_ = false;
  std::vector<std::unique_ptr<Connection>> connections_;
  std::map<InodeKey, std::unique_ptr<Root>> roots_;
  std::map<InodeKey, Root*> marked_;
  // Files unmarked lately (by the order of their unmark). An agent unmarks a file it found
  // complete, after letting its reader go on: the reader's next access, queued by the kernel
  // before the removal (or while it ran) and read after it, is allowed as the kernel allows
  // every access once the mark is gone, rather than denied as an unknown file's. Forgotten
  // when the file is marked again or once many newer ones are kept.
  std::map<InodeKey, std::uint64_t> unmarked_;
  std::deque<std::pair<InodeKey, std::uint64_t>> unmarked_order_;
  std::uint64_t unmarks_ = 0;
  std::map<std::uint64_t, Pending> pending_;
  std::map<uid_t, std::size_t> in_flight_;
  std::uint64_t next_event_ = 1;
  Clock::time_point last_agent_ = Clock::now();
};

Service::~Service() {
  for (auto& c : connections_) ::close(c->fd);
  for (auto& [key, root] : roots_) {
    if (root->fd >= 0) ::close(root->fd);
    if (root->journal >= 0) ::close(root->journal);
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
  group_ = ::fanotify_init(
      kClassPreContent | FAN_CLOEXEC | FAN_NONBLOCK | FAN_UNLIMITED_QUEUE | FAN_UNLIMITED_MARKS,
      // Read-write: the agent may write a file's bytes through the descriptor it is handed,
      // which raises no further event.
      O_RDWR | O_LARGEFILE | O_CLOEXEC);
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

void Service::notify(const std::string& state, int fd) {
  const char* where = std::getenv("NOTIFY_SOCKET");
  if (where == nullptr || *where == '\0') return;
  struct sockaddr_un address {};
  std::string path = where;
  if (path.size() >= sizeof address.sun_path) return;
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size());
  if (path.front() == '@') address.sun_path[0] = '\0';
  const int s = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return;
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
  if (::sendmsg(s, &header, MSG_NOSIGNAL) < 0)
    say(std::string("cannot notify systemd: ") + std::strerror(errno));
  ::close(s);
}

// Kept by systemd across restarts of the service: closing the group would let every pending
// read through and drop every mark.
void Service::store_group() {
  notify("FDSTORE=1\nFDNAME=" + std::string(kGroupName), group_);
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

int Service::mark_kernel(int fd, unsigned how) {
  // The descriptor names its file itself, with no walk of a path through /proc: the answer
  // that drops a mark goes to its reader only once the mark is gone. An O_PATH descriptor
  // (an agent's marks come so) cannot name it this way and goes by its /proc name.
  if (::fanotify_mark(group_, how, kPreAccess, fd, nullptr) == 0) return 0;
  if (errno != EBADF) return errno;
  const std::string path = fd_path(fd);
  if (::fanotify_mark(group_, how, kPreAccess, AT_FDCWD, path.c_str()) != 0) return errno;
  return 0;
}

std::size_t Service::marks_of(uid_t uid) const {
  std::size_t n = 0;
  for (const auto& [key, root] : roots_) {
    if (root->uid == uid) n += root->marks.size();
  }
  return n;
}

std::string root_file(const Options& o, const InodeKey& key) {
  return o.state_dir + "/" + std::to_string(key.first) + "-" + std::to_string(key.second) + ".root";
}

// The whole record of a roots folder: its owner, its folder (name and handle) and its marks.
void Service::write_journal(Root& root) {
  if (root.journal >= 0) ::close(root.journal);
  root.journal = -1;
  if (options_.state_dir.empty()) return;
  ::mkdir(options_.state_dir.c_str(), 0700);
  const std::string file = root_file(options_, root.key);
  const std::string temp = file + ".tmp";
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return;
  std::string text = "yavorn-reads 1\nuid " + std::to_string(root.uid) + "\n";
  const std::string name = name_of(root.fd);
  text += "path " + hex(reinterpret_cast<const unsigned char*>(name.data()), name.size()) + "\n";
  for (const auto& [key, handle] : root.marks) text += "mark " + handle + "\n";
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
                       ::fsync(fd) == 0;
  ::close(fd);
  if (!written || ::rename(temp.c_str(), file.c_str()) != 0) {
    ::unlink(temp.c_str());
    return;
  }
  // The new name too must outlive a power cut.
  if (const int dir = ::open(options_.state_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  // Every mark is in the file now.
  root.unsynced.clear();
  root.mark_unsynced = false;
  root.journal = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
}

void Service::journal_line(Root& root, const std::string& line, bool mark) {
  if (root.journal < 0) return;
  root.unsynced += line + "\n";
  root.mark_unsynced = root.mark_unsynced || mark;
}

// Writes the lines of the round and syncs each journal that took a mark once, then sends the
// replies they hold back: a mark the agent was told of is one the service finds again after
// a crash or a power cut (the agent then gives the file its read permission). An unmark
// needs no sync, and the service's only thread would wait for it while readers wait for
// the service: lost in a power cut, it leaves a complete file marked, whose next access the
// agent allows and unmarks again.
// A journal that cannot take the round's marks (a full disk, a write error) has them dropped
// again and their replies refused with EIO: the agent leaves such a file closed and asks
// again later, when the journal is written whole once more. The kernel's mark stays; an
// access to the file meanwhile is denied, as for any file the service does not hold.
void Service::sync_journals() {
  std::set<const Root*> lost;
  for (auto& [key, root] : roots_) {
    bool kept = true;
    if (root->journal < 0 && !root->round_marks.empty() && !options_.state_dir.empty()) {
      // The last write failed: the whole record again, this round's marks in it.
      write_journal(*root);
      kept = root->journal >= 0;
    } else if (!root->unsynced.empty() && root->journal >= 0) {
      const std::string text = std::exchange(root->unsynced, std::string());
      const bool sync = std::exchange(root->mark_unsynced, false);
      kept = ::write(root->journal, text.data(), text.size()) ==
                 static_cast<ssize_t>(text.size()) &&
             (!sync || ::fdatasync(root->journal) == 0);
    }
    if (!kept) {
      say("cannot keep a mark in " + options_.state_dir + ": " + std::strerror(errno));
      for (const InodeKey& file : root->round_marks) {
        root->marks.erase(file);
        if (auto held = marked_.find(file); held != marked_.end() && held->second == root.get())
          marked_.erase(held);
      }
      // Rewritten whole at the next mark: a line written in part is never appended to.
      if (root->journal >= 0) ::close(root->journal);
      root->journal = -1;
      root->unsynced.clear();
      root->mark_unsynced = false;
      lost.insert(root.get());
    }
    root->round_marks.clear();
  }
  for (auto& c : connections_) {
    for (HeldReply& r : std::exchange(c->held_replies, {})) {
      if (r.keeps_marks != nullptr && lost.contains(r.keeps_marks)) {
        if (r.message.status == 0) r.message.status = EIO;
        for (std::int32_t& status : r.statuses) {
          if (status == 0) status = EIO;
        }
      }
      if (!wire::send_packet(c->fd, r.message, {}, r.statuses)) ::shutdown(c->fd, SHUT_RDWR);
    }
  }
}

void Service::load_root(const std::string& file) {
  std::ifstream in(file);
  std::string line;
  if (!std::getline(in, line) || line != "yavorn-reads 1") return;
  auto root = std::make_unique<Root>();
  std::string path;
  std::set<std::string> handles;
  bool have_uid = false;
  while (std::getline(in, line)) {
    if (line.starts_with("uid ")) {
      root->uid = static_cast<uid_t>(std::strtoul(line.c_str() + 4, nullptr, 10));
      have_uid = true;
    } else if (line.starts_with("path ")) {
      auto bytes = unhex(std::string_view(line).substr(5));
      if (bytes) path.assign(bytes->begin(), bytes->end());
    } else if (line.starts_with("mark ")) {
      handles.insert(line.substr(5));
    } else if (line.starts_with("unmark ")) {
      handles.erase(line.substr(7));
    }
  }
  if (!have_uid || path.empty()) return;
  root->fd = ::open(path.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  struct stat st {};
  // The folder is gone, or another now has its name: its marks are stale.
  if (root->fd < 0 || ::fstat(root->fd, &st) != 0 ||
      file != root_file(options_, InodeKey{st.st_dev, st.st_ino}) ||
      (root->uid != 0 && st.st_uid != root->uid)) {
    if (root->fd >= 0) ::close(root->fd);
    ::unlink(file.c_str());
    return;
  }
  root->key = InodeKey{st.st_dev, st.st_ino};
  const int mount = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  for (const std::string& handle : handles) {
    const int fd = mount >= 0 ? open_handle(mount, handle) : -1;
    if (fd < 0) continue;  // stale: the file is gone
    struct stat fst {};
    const std::string name = name_of(fd);
    if (::fstat(fd, &fst) == 0 && S_ISREG(fst.st_mode) && fst.st_nlink == 1 &&
        (root->uid == 0 || fst.st_uid == root->uid) && beneath(name, path) &&
        !marked_.contains(InodeKey{fst.st_dev, fst.st_ino}) && mark_kernel(fd, FAN_MARK_ADD) == 0) {
      root->marks.emplace(InodeKey{fst.st_dev, fst.st_ino}, handle);
      marked_.emplace(InodeKey{fst.st_dev, fst.st_ino}, root.get());
    }
    ::close(fd);
  }
  if (mount >= 0) ::close(mount);
  Root& kept = *root;
  roots_.emplace(root->key, std::move(root));
  write_journal(kept);
}

void Service::load_state() {
  if (options_.state_dir.empty()) return;
  DIR* dir = ::opendir(options_.state_dir.c_str());
  if (dir == nullptr) return;
  std::vector<std::string> files;
  while (const struct dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name.ends_with(".root")) files.push_back(options_.state_dir + "/" + name);
  }
  ::closedir(dir);
  std::sort(files.begin(), files.end());
  for (const std::string& file : files) load_root(file);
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

void Service::accept_all() {
  for (;;) {
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) return;
    auto peer = wire::peer_of(fd);
    if (!peer) {
      ::close(fd);
      continue;
    }
    const auto same_uid = std::count_if(connections_.begin(), connections_.end(),
                                        [&](const auto& c) { return c->peer.uid == peer->uid; });
    if (static_cast<std::size_t>(same_uid) >= options_.max_connections_per_uid) {
      ::close(fd);
      continue;
    }
    auto c = std::make_unique<Connection>();
    c->fd = fd;
    c->peer = *peer;
    connections_.push_back(std::move(c));
  }
}

void Service::respond(int fd, std::uint32_t response) {
  struct fanotify_response answer {};
  answer.fd = fd;
  answer.response = response;
  if (::write(group_, &answer, sizeof answer) != static_cast<ssize_t>(sizeof answer) &&
      response != kAllow) {
    // A kernel without errors in denials: a plain deny still gives no bytes.
    answer.response = FAN_DENY;
    if (::write(group_, &answer, sizeof answer) < 0) {
      // The reader is gone already.
    }
  }
  ::close(fd);
}

// Denies every event handed to `c`, and forgets it.
void Service::drop(Connection* c) {
  for (auto it = pending_.begin(); it != pending_.end();) {
    if (it->second.agent == c) {
      --in_flight_[it->second.uid];
      respond(it->second.fd, kDenyEio);
      it = pending_.erase(it);
    } else {
      ++it;
    }
  }
  if (c->root != nullptr && c->root->agent == c) c->root->agent = nullptr;
  ::close(c->fd);
  connections_.erase(std::remove_if(connections_.begin(), connections_.end(),
                                    [&](const auto& p) { return p.get() == c; }),
                     connections_.end());
  last_agent_ = Clock::now();
}

void Service::do_register(Connection& c, const wire::Message& m, int fd) {
  struct stat st {};
  const uid_t uid = c.peer.uid;
  int status = 0;
  const std::string name = name_of(fd);
  if (::fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode)) {
    status = ENOTDIR;
  } else if ((uid != 0 && st.st_uid != uid) || (st.st_mode & 022) != 0 || name.empty() ||
             name == "/") {
    status = EPERM;
  } else {
    // The home folder or one above it: marks there would reach every file of the user.
    std::vector<char> buffer(16384);
    struct passwd pw {};
    struct passwd* found = nullptr;
    if (::getpwuid_r(uid, &pw, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
        pw.pw_dir != nullptr) {
      const std::string home = pw.pw_dir;
      if (home == name || beneath(home, name)) status = EPERM;
    }
  }
  const InodeKey key{st.st_dev, st.st_ino};
  auto it = roots_.find(key);
  if (status == 0 && it != roots_.end() && it->second->uid != uid) status = EPERM;
  if (status != 0) {
    ::close(fd);
    return reply(c, m.id, status);
  }
  if (it == roots_.end()) {
    auto root = std::make_unique<Root>();
    root->uid = uid;
    root->key = key;
    root->fd = fd;
    it = roots_.emplace(key, std::move(root)).first;
    write_journal(*it->second);
  } else {
    ::close(it->second->fd);
    it->second->fd = fd;
  }
  Root& root = *it->second;
  // A new agent of the same folder takes the marks over; the one before it is done.
  Connection* before = root.agent;
  root.agent = &c;
  c.root = &root;
  reply(c, m.id, 0, root.marks.size(),
        wire::kTakesDropMark | wire::kTakesMarks | wire::kTakesReopen);
  if (before != nullptr && before != &c) {
    before->root = nullptr;
    ::shutdown(before->fd, SHUT_RDWR);
  }
}

// Marks the file of `fd` for `c`'s root, whose current name is `root_name`, and closes `fd`.
int Service::mark_file(Connection& c, int fd, const std::string& root_name) {
  struct stat st {};
  int status = 0;
  Root* root = c.root;
  if (::fstat(fd, &st) != 0) {
    status = EBADF;
  } else if (!S_ISREG(st.st_mode) || st.st_nlink > 1 ||
             (c.peer.uid != 0 && st.st_uid != c.peer.uid)) {
    status = EPERM;
  } else if (st.st_nlink == 1 ? !beneath(name_of(fd), root_name)
                              : !unnamed_beneath(fd, st, root_name)) {
    status = EXDEV;
  }
  const InodeKey key{st.st_dev, st.st_ino};
  if (status == 0) {
    auto held = marked_.find(key);
    if (held != marked_.end() && held->second != root) status = EPERM;
    if (held == marked_.end() && marks_of(c.peer.uid) >= options_.max_marks_per_uid) {
      status = EDQUOT;
    }
  }
  if (status == 0) status = mark_kernel(fd, FAN_MARK_ADD);
  const auto kept = status == 0 ? root->marks.find(key) : root->marks.end();
  // A mark kept under the inode number of a file deleted since (the kernel dropped its mark
  // silently) is this file's now, with this file's handle.
  const auto handle = status == 0 ? handle_of(fd) : std::nullopt;
  if (kept != root->marks.end() && handle && kept->second != *handle) {
    if (!kept->second.empty()) journal_line(*root, "unmark " + kept->second, false);
    root->marks.erase(kept);
    marked_.erase(key);
  }
  if (status == 0 && !root->marks.contains(key)) {
    root->marks.emplace(key, handle.value_or(std::string()));
    marked_.emplace(key, root);
    unmarked_.erase(key);
    if (handle) {
      journal_line(*root, "mark " + *handle, true);
      root->round_marks.push_back(key);
    }
  }
  ::close(fd);
  return status;
}

void Service::do_mark(Connection& c, const wire::Message& m, int fd) {
  const int status = mark_file(c, fd, name_of(c.root->fd));
  reply_once_synced(c, m.id, status, marks_of(c.peer.uid), c.root);
}

// Each file of the batch is marked or refused on its own; the one reply tells which.
void Service::do_marks(Connection& c, const wire::Message& m, std::vector<int>& fds) {
  // Read once for the batch: every file is checked against where the folder is now.
  const std::string root_name = name_of(c.root->fd);
  HeldReply held;
  held.message.type = wire::Type::Marked;
  held.message.id = m.id;
  held.statuses.reserve(fds.size());
  for (const int fd : std::exchange(fds, {})) {
    held.statuses.push_back(mark_file(c, fd, root_name));
  }
  held.message.count = held.statuses.size();
  held.message.offset = marks_of(c.peer.uid);
  held.keeps_marks = c.root;
  c.held_replies.push_back(std::move(held));
}

// Drops the mark of the file `fd` is open on, one of `c`'s roots folder.
int Service::unmark(Connection& c, int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return EBADF;
  const InodeKey key{st.st_dev, st.st_ino};
  auto held = c.root->marks.find(key);
  if (held == c.root->marks.end()) return ENOENT;
  hold_unmark();
  const int status = mark_kernel(fd, FAN_MARK_REMOVE);
  if (!held->second.empty()) journal_line(*c.root, "unmark " + held->second, false);
  c.root->marks.erase(held);
  marked_.erase(key);
  remember_unmarked(key);
  return status;
}

void Service::do_unmark(Connection& c, const wire::Message& m, int fd) {
  const int status = unmark(c, fd);
  ::close(fd);
  reply_once_synced(c, m.id, status);
}

void Service::do_answer(Connection& c, const wire::Message& m, int fd) {
  // The mark goes first: the reader, once let through, reads on without another event.
  if (fd >= 0) {
    static_cast<void>(unmark(c, fd));
    ::close(fd);
  }
  auto it = pending_.find(m.id);
  // Already denied by its deadline: nothing to do.
  if (it == pending_.end() || it->second.agent != &c) return;
  if (m.type == wire::Type::Progress) {
    it->second.progressed = Clock::now();
    return;
  }
  --in_flight_[it->second.uid];
  respond(it->second.fd, m.status == 0 ? kAllow : kDenyEio);
  pending_.erase(it);
}

// A file of a roots folder of `c`'s uid that left it with its bytes not all on disk, named by
// the handle it was marked with: the agent gets it (O_PATH) to fill it and keep the user's
// file, when it is still a mark of that folder under that handle, a regular file of the
// uid with one link. ENOENT when it is gone. Asked on a connection of its own too, so that
// asking never takes the marks from the agent's registered one. The service opens the file,
// never writes it.
void Service::do_reopen(Connection& c, const wire::Message& m,
                        const std::vector<std::uint8_t>& handle) {
  const std::string stored =
      std::to_string(static_cast<std::int32_t>(m.offset)) + ":" + hex(handle.data(), handle.size());
  int status = ENOENT;
  int fd = -1;
  for (const auto& [key, root] : roots_) {
    if (root->uid != c.peer.uid || (c.root != nullptr && c.root != root.get())) continue;
    const int mount = ::openat(root->fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (mount < 0) continue;
    fd = open_handle(mount, stored);
    ::close(mount);
    if (fd < 0) continue;
    struct stat st {};
    const auto held = ::fstat(fd, &st) == 0 ? root->marks.find(InodeKey{st.st_dev, st.st_ino})
                                            : root->marks.end();
    // Only a file this folder marked under this very handle: a file the agent never marked is
    // not handed out.
    if (held == root->marks.end() || held->second != stored) {
      status = ENOENT;
    } else if (!S_ISREG(st.st_mode) || st.st_nlink != 1 ||
               (c.peer.uid != 0 && st.st_uid != c.peer.uid)) {
      status = EPERM;
    } else {
      status = 0;
      break;
    }
    ::close(std::exchange(fd, -1));
  }
  wire::Message answer;
  answer.type = wire::Type::Reply;
  answer.id = m.id;
  answer.status = status;
  // A client that does not read its replies is cut off rather than waited for.
  if (!wire::send(c.fd, answer, fd)) ::shutdown(c.fd, SHUT_RDWR);
  if (fd >= 0) ::close(fd);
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

void Service::on_event(int fd, pid_t pid, std::uint64_t offset, std::uint64_t count) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return respond(fd, kDenyEio);
  const InodeKey key{st.st_dev, st.st_ino};
  const auto held = marked_.find(key);
  if (held == marked_.end()) return respond(fd, unmarked_.contains(key) ? kAllow : kDenyEio);
  Root& root = *held->second;
  // The file must still be one this agent may serve: its owner's, not linked elsewhere,
  // inside its roots folder. The agent's own access goes on outside it too: it fills a file
  // that left the folder before letting it go.
  if (!S_ISREG(st.st_mode) || st.st_nlink != 1 || (root.uid != 0 && st.st_uid != root.uid)) {
    return respond(fd, kDenyEio);
  }
  Connection* agent = root.agent;
  if (agent == nullptr) return respond(fd, kDenyEio);
  if (pid == agent->peer.pid) return respond(fd, kAllow);
  if (!beneath(name_of(fd), name_of(root.fd))) return respond(fd, kDenyEio);
  std::size_t& flying = in_flight_[root.uid];
  if (flying >= options_.max_events_per_uid) return respond(fd, kDenyEio);
  wire::Message m;
  m.type = wire::Type::Event;
  m.id = next_event_++;
  m.offset = offset;
  m.count = count;
  if (!wire::send(agent->fd, m, fd)) return respond(fd, kDenyEio);
  ++flying;
  const auto now = Clock::now();
  pending_.emplace(m.id, Pending{fd, agent, root.uid, now, now});
}

// Tests only: holds the removal of a mark until a byte comes through the fifo named, so that a
// test can have the kernel queue an access first.
void Service::hold_unmark() {
  if (options_.unmark_gate.empty()) return;
  const int fd = ::open(options_.unmark_gate.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  char byte = 0;
  while (::read(fd, &byte, 1) < 0 && errno == EINTR) {
  }
  ::close(fd);
}

void Service::remember_unmarked(const InodeKey& key) {
  const std::uint64_t n = ++unmarks_;
  unmarked_[key] = n;
  unmarked_order_.emplace_back(key, n);
  while (unmarked_order_.size() > kUnmarkedKept) {
    const auto [old, when] = unmarked_order_.front();
    unmarked_order_.pop_front();
    if (auto it = unmarked_.find(old); it != unmarked_.end() && it->second == when) {
      unmarked_.erase(it);
    }
  }
}

void Service::drain_group() {
  alignas(struct fanotify_event_metadata) char buffer[16384];
  for (int round = 0; round < 16; ++round) {
    const ssize_t n = ::read(group_, buffer, sizeof buffer);
    if (n <= 0) return;
    auto* meta = reinterpret_cast<struct fanotify_event_metadata*>(buffer);
    ssize_t left = n;
    for (; FAN_EVENT_OK(meta, left); meta = FAN_EVENT_NEXT(meta, left)) {
      if (meta->vers != FANOTIFY_METADATA_VERSION || meta->fd < 0) continue;
      std::uint64_t offset = 0;
      std::uint64_t count = 0;
      const char* info = reinterpret_cast<const char*>(meta) + meta->metadata_len;
      const char* end = reinterpret_cast<const char*>(meta) + meta->event_len;
      while (info + sizeof(struct fanotify_event_info_header) <= end) {
        struct fanotify_event_info_header header {};
        std::memcpy(&header, info, sizeof header);
        if (header.len == 0 || info + header.len > end) break;
        if (header.info_type == kInfoTypeRange && header.len >= 24) {
          std::memcpy(&offset, info + 8, sizeof offset);
          std::memcpy(&count, info + 16, sizeof count);
        }
        info += header.len;
      }
      if ((meta->mask & kPreAccess) == 0) {
        respond(meta->fd, kAllow);
      } else {
        on_event(meta->fd, meta->pid, offset, count);
      }
    }
  }
}

void Service::expire(Clock::time_point now) {
  for (auto it = pending_.begin(); it != pending_.end();) {
    const Pending& p = it->second;
    if (now - p.progressed >= options_.progress_timeout ||
        now - p.started >= options_.total_timeout) {
      --in_flight_[p.uid];
      respond(p.fd, kDenyEio);
      it = pending_.erase(it);
    } else {
      ++it;
    }
  }
}

int Service::run() {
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

  inherited_group_ = take_inherited();
  if (inherited_group_) {
    answer_every_number();
  } else {
    if (!make_group()) return 1;
    store_group();
  }
  // Marks come back before any agent can connect, so no reader finds a file unmarked.
  load_state();
  if (!make_listener()) return 1;
  notify("READY=1");

  for (;;) {
    std::vector<pollfd> fds;
    fds.push_back({signals_, POLLIN, 0});
    fds.push_back({group_, POLLIN, 0});
    fds.push_back({listener_, POLLIN, 0});
    for (const auto& c : connections_) fds.push_back({c->fd, POLLIN, 0});
    int wait_ms = 1000;
    if (options_.idle_exit) {
      wait_ms = static_cast<int>(std::min<std::int64_t>(wait_ms, options_.idle_exit->count()));
    }
    wait_ms = static_cast<int>(std::min<std::int64_t>(
        wait_ms, std::min(options_.progress_timeout, options_.total_timeout).count()));
    if (::poll(fds.data(), fds.size(), std::max(wait_ms, 1)) < 0 && errno != EINTR) return 1;
    if ((fds[0].revents & POLLIN) != 0) break;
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
    if (!connections_.empty()) last_agent_ = Clock::now();
    if (options_.idle_exit && connections_.empty() && marked_.empty() &&
        Clock::now() - last_agent_ >= *options_.idle_exit) {
      break;
    }
  }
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
  return 0;
}

}  // namespace

int run(const Options& options) {
  Service service(options);
  return service.run();
}

std::optional<std::string> parse_arguments(int argc, char** argv, Options& options) {
  options.socket_path = wire::socket_path();
  if (const char* state = std::getenv("YAVORN_READS_STATE_DIR"); state != nullptr && *state) {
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
    } else if (arg == "--max-events" && numeric) {
      options.max_events_per_uid = static_cast<std::size_t>(number);
    } else if (arg == "--test-unmark-gate") {
      options.unmark_gate = value;
    } else {
      return "unknown option or bad value: " + arg + " " + value;
    }
  }
  return std::nullopt;
}

}  // namespace yavorn::reads
