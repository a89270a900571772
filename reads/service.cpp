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
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string_view>
#include <utility>
#include <vector>

#include "host/reads/reads_wire.h"

namespace yavorn::reads {

namespace {

namespace wire = host::reads_wire;
using Clock = std::chrono::steady_clock;

// The installed kernel headers predate pre-content events (Linux 6.14).
constexpr unsigned kClassPreContent = 0x08;       // FAN_CLASS_PRE_CONTENT
constexpr std::uint64_t kPreAccess = 0x00100000;  // FAN_PRE_ACCESS
constexpr std::uint8_t kInfoTypeRange = 6;        // FAN_EVENT_INFO_TYPE_RANGE
constexpr unsigned kReportPidfd = 0x00000080;     // FAN_REPORT_PIDFD (Linux 5.15)
constexpr std::uint8_t kInfoTypePidfd = 4;        // FAN_EVENT_INFO_TYPE_PIDFD
constexpr std::uint32_t kAllow = 0x01;            // FAN_ALLOW
constexpr std::uint32_t kDenyEio = 0x02 | (static_cast<std::uint32_t>(EIO) << 24);

// The name the group is kept under in systemd's descriptor store.
constexpr std::string_view kGroupName = "fanotify-group";
// Messages read from one connection per round, so that a flooding one cannot starve others.
constexpr int kMessagesPerRound = 64;
// Unmarked files remembered: an access queued before an unmark is read at the next round,
// long before this many later unmarks come.
constexpr std::size_t kUnmarkedKept = 16384;
// Held entries looked at by one sweep for files that are gone, and how often a sweep runs
// besides at each new connection: never a scan of every entry at once.
constexpr std::size_t kSweepBatch = 256;
constexpr auto kSweepEvery = std::chrono::minutes(1);
// A journal holding this many times its live marks (and some lines more) is written anew.
constexpr std::size_t kCompactFactor = 4;
constexpr std::size_t kCompactSlack = 256;
// Events read from the group at once: the most the kernel gives in one read.
constexpr std::size_t kEventsPerRead = 32;
// Descriptors never given to roots, connections or held reads: the group, the listener and
// the notification socket, a batch of marks, the events of one read with their pidfds, a
// journal being written, a file handle being opened.
constexpr std::size_t kSpareDescriptors = host::reads_wire::kMostMarks + 2 * kEventsPerRead + 16;
// Readers whose uid cannot be told (a pid of 0 from another pid namespace, a process gone)
// share one budget of reads in flight, never the file owner's.
constexpr uid_t kUnknownReader = static_cast<uid_t>(-1);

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

// The whole of a small file (a state file, a process's status), read with plain calls; none
// when it cannot be opened.
std::optional<std::string> read_whole(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buffer[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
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
  errno = EINVAL;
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
  // Marked files and their stored handles (empty for a file system without handles). The
  // handle names the file itself: another file given the same inode number has another.
  std::map<InodeKey, std::string> marks;
  // Stored handles a start could not open for want of descriptors or memory: kept in the
  // journal for the next start, never taken for files that are gone.
  std::vector<std::string> unopened;
  // The journal (opened only to take a round's lines) is whole on disk and may be appended to.
  // Rewritten whole at start, after a failed write, and once it holds many more lines than
  // live marks.
  bool journal_good = false;
  std::size_t journal_lines = 0;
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
  // Whose budget the read is charged to: the reader's uid (or kUnknownReader).
  uid_t reader = 0;
  Clock::time_point started;
  Clock::time_point progressed;
};

std::string root_file(const Options& o, const InodeKey& key) {
  return o.state_dir + "/" + std::to_string(key.first) + "-" + std::to_string(key.second) + ".root";
}

// Shares of the usable descriptors: roots folders and connections a quarter each, held reads
// half. A registration, a connection or a read over its share is refused, so that the one
// that fits never finds the service out of descriptors.
namespace share {
std::size_t roots(std::size_t usable) {
  return usable / 4;
}
std::size_t connections(std::size_t usable) {
  return usable / 4;
}
std::size_t reads(std::size_t usable) {
  return usable / 2;
}
}  // namespace share

}  // namespace

class Service {
 public:
  explicit Service(const Options& options) : options_(options) {}
  ~Service();
  int run();
  // Takes the stored group or makes one, marks the stored files again and listens.
  bool start();
  enum class Round { Go, End, Fail };
  // One round of the loop: waits up to `wait_ms` for something to do, then does it.
  Round round(int wait_ms);
  // Denies what is still held; the group itself stays in the descriptor store.
  void finish();

  friend class Instance;

 private:
  bool take_inherited();
  bool make_group();
  bool make_listener();
  void store_group();
  bool notify(const std::string& state, int fd = -1);
  void answer_every_number();
  void load_state();
  void load_root(const std::string& file);
  void write_journal(Root& root);
  void journal_line(Root& root, const std::string& line, bool mark);
  void sync_journals();
  void forget_root(Root* root);
  void forget_if_unused(Root* root);

  InodeKey key_of(const struct stat& st) const;
  void take_same_keys();
  bool still_there(const Root& root, const InodeKey& key, const std::string& handle);
  void forget_mark(Root& root, const InodeKey& key);
  void sweep(std::size_t most);
  Clock::time_point sweep_clock() const;
  bool is_home_or_above(uid_t uid, const struct stat& folder);
  std::size_t usable_descriptors() const;
  uid_t reader_of(pid_t pid, int pidfd) const;

  void accept_all();
  void serve(Connection& c);
  void drop(Connection* c);
  void reply(Connection& c, std::uint64_t id, int status, std::uint64_t count = 0,
             std::uint32_t flags = 0);
  void reply_once_synced(Connection& c, std::uint64_t id, int status, std::uint64_t count = 0,
                         Root* keeps_marks = nullptr);
  // One function per request, beside each other.
  void do_register(Connection& c, const wire::Message& m, int fd);
  void do_unregister(Connection& c, const wire::Message& m, int fd);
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
  void on_event(int fd, pid_t pid, int pidfd, std::uint64_t offset, std::uint64_t count);
  void respond(int fd, std::uint32_t response);
  void expire(Clock::time_point now);
  std::size_t marks_of(uid_t uid) const;
  int mark_kernel(int fd, unsigned how);

  Options options_;
  int group_ = -1;
  int listener_ = -1;
  int signals_ = -1;
  bool inherited_group_ = false;
  // The group is kept in systemd's descriptor store: a restart of the service loses no mark.
  bool group_stored_ = false;
  // The listener is not polled until then: accept found no descriptor left.
  Clock::time_point accept_paused_until_{};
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
  // Where the next sweep for gone files starts, and when the last one ran.
  InodeKey sweep_from_{};
  Clock::time_point last_sweep_ = Clock::now();
  // Tests only: files taken to have another file's key.
  std::map<InodeKey, InodeKey> same_key_;
};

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

// The whole record of a roots folder: its owner, its folder (name and handle) and its marks.
void Service::write_journal(Root& root) {
  root.journal_good = false;
  if (options_.state_dir.empty()) return;
  ::mkdir(options_.state_dir.c_str(), 0700);
  const std::string file = root_file(options_, root.key);
  const std::string temp = file + ".tmp";
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return;
  std::string text = "yavorn-reads 1\nuid " + std::to_string(root.uid) + "\n";
  const std::string name = name_of(root.fd);
  text += "path " + hex(reinterpret_cast<const unsigned char*>(name.data()), name.size()) + "\n";
  for (const auto& [key, handle] : root.marks) {
    if (!handle.empty()) text += "mark " + handle + "\n";
  }
  for (const std::string& handle : root.unopened) text += "mark " + handle + "\n";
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
  root.journal_good = true;
  root.journal_lines = root.marks.size();
}

void Service::journal_line(Root& root, const std::string& line, bool mark) {
  if (!root.journal_good) return;
  root.unsynced += line + "\n";
  root.mark_unsynced = root.mark_unsynced || mark;
  ++root.journal_lines;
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
// A journal is open only while it takes its lines, so that a registered folder costs one
// descriptor; one that holds several times its live marks is written anew.
void Service::sync_journals() {
  std::set<const Root*> lost;
  for (auto& [key, root] : roots_) {
    bool kept = true;
    if (!root->journal_good && !root->round_marks.empty() && !options_.state_dir.empty()) {
      // The last write failed: the whole record again, this round's marks in it.
      write_journal(*root);
      kept = root->journal_good;
    } else if (!root->unsynced.empty() && root->journal_good &&
               root->journal_lines > kCompactFactor * root->marks.size() + kCompactSlack) {
      // Written whole instead of appended to (and synced once): the round's marks are in it.
      write_journal(*root);
      kept = root->journal_good;
    } else if (!root->unsynced.empty() && root->journal_good) {
      const std::string text = std::exchange(root->unsynced, std::string());
      const bool sync = std::exchange(root->mark_unsynced, false);
      const int fd =
          ::open(root_file(options_, root->key).c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
      kept = fd >= 0 &&
             ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
             (!sync || ::fdatasync(fd) == 0);
      if (fd >= 0) ::close(fd);
    }
    if (!kept) {
      say("cannot keep a mark in " + options_.state_dir + ": " + std::strerror(errno));
      for (const InodeKey& file : root->round_marks) {
        root->marks.erase(file);
        if (auto held = marked_.find(file); held != marked_.end() && held->second == root.get())
          marked_.erase(held);
      }
      // Rewritten whole at the next mark: a line written in part is never appended to.
      root->journal_good = false;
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

// The roots folder's record goes, with its state file. Its marks are dropped from the kernel
// where their files still open.
void Service::forget_root(Root* root) {
  const int mount = ::openat(root->fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  for (const auto& [key, handle] : root->marks) {
    if (auto held = marked_.find(key); held != marked_.end() && held->second == root) {
      marked_.erase(held);
    }
    const int fd = mount >= 0 && !handle.empty() ? open_handle(mount, handle) : -1;
    if (fd < 0) continue;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && key_of(st) == key) {
      static_cast<void>(mark_kernel(fd, FAN_MARK_REMOVE));
      remember_unmarked(key);
    }
    ::close(fd);
  }
  if (mount >= 0) ::close(mount);
  if (!options_.state_dir.empty()) ::unlink(root_file(options_, root->key).c_str());
  for (auto& c : connections_) {
    if (c->root == root) c->root = nullptr;
    for (HeldReply& r : c->held_replies) {
      if (r.keeps_marks == root) r.keeps_marks = nullptr;
    }
  }
  ::close(root->fd);
  roots_.erase(root->key);
}

// A folder with no marks and no agent costs a descriptor and a file for nothing.
void Service::forget_if_unused(Root* root) {
  if (root != nullptr && root->agent == nullptr && root->marks.empty() && root->unopened.empty()) {
    forget_root(root);
  }
}

void Service::load_root(const std::string& file) {
  const std::optional<std::string> text = read_whole(file);
  if (!text) return;
  std::istringstream in(*text);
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
  const int open_error = errno;
  if (root->fd < 0 && open_error != ENOENT && open_error != ESTALE && open_error != ENOTDIR) {
    // Out of descriptors or memory, a failing disk: the folder may well be there, and its
    // marks are kept for the next start.
    say("cannot open the roots folder " + path + ": " + std::strerror(open_error));
    return;
  }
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
  const int mount_error = errno;
  for (const std::string& handle : handles) {
    const int fd = mount >= 0 ? open_handle(mount, handle) : -1;
    const int error = mount >= 0 ? errno : mount_error;
    if (fd < 0) {
      // Stale or unreadable: the file is gone. Anything else leaves it for the next start.
      if (error != ESTALE && error != ENOENT && error != EINVAL) root->unopened.push_back(handle);
      continue;
    }
    struct stat fst {};
    const std::string name = name_of(fd);
    if (::fstat(fd, &fst) == 0 && S_ISREG(fst.st_mode) && fst.st_nlink == 1 &&
        (root->uid == 0 || fst.st_uid == root->uid) && beneath(name, path) &&
        !marked_.contains(key_of(fst)) && mark_kernel(fd, FAN_MARK_ADD) == 0) {
      root->marks.emplace(key_of(fst), handle);
      marked_.emplace(key_of(fst), root.get());
    }
    ::close(fd);
  }
  if (mount >= 0) ::close(mount);
  // A folder whose files are all gone is not kept.
  if (root->marks.empty() && root->unopened.empty()) {
    ::close(root->fd);
    ::unlink(file.c_str());
    return;
  }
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
      --in_flight_[it->second.reader];
      respond(it->second.fd, kDenyEio);
      it = pending_.erase(it);
    } else {
      ++it;
    }
  }
  Root* root = c->root;
  if (root != nullptr && root->agent == c) root->agent = nullptr;
  ::close(c->fd);
  connections_.erase(std::remove_if(connections_.begin(), connections_.end(),
                                    [&](const auto& p) { return p.get() == c; }),
                     connections_.end());
  last_agent_ = Clock::now();
  forget_if_unused(root);
}

// Whether `folder` is `uid`'s home folder or one above it, compared by device and inode: a
// home reached through a symbolic link is the folder it leads to.
bool Service::is_home_or_above(uid_t uid, const struct stat& folder) {
  std::string home;
  if (!options_.passwd_file.empty()) {
    if (FILE* f = std::fopen(options_.passwd_file.c_str(), "re")) {
      while (const struct passwd* pw = ::fgetpwent(f)) {
        if (pw->pw_uid == uid && pw->pw_dir != nullptr) {
          home = pw->pw_dir;
          break;
        }
      }
      std::fclose(f);
    }
  } else {
    std::vector<char> buffer(16384);
    struct passwd pw {};
    struct passwd* found = nullptr;
    if (::getpwuid_r(uid, &pw, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
        pw.pw_dir != nullptr) {
      home = pw.pw_dir;
    }
  }
  if (home.empty() || home.front() != '/') return false;
  // The home as written and as it resolves, and every folder above either.
  std::vector<std::string> paths{home};
  if (char* real = ::realpath(home.c_str(), nullptr)) {
    paths.emplace_back(real);
    std::free(real);
  }
  for (const std::string& path : paths) {
    for (std::string at = path;;) {
      struct stat st {};
      if (::stat(at.c_str(), &st) == 0 && st.st_dev == folder.st_dev &&
          st.st_ino == folder.st_ino) {
        return true;
      }
      const std::size_t slash = at.find_last_of('/');
      if (at == "/" || slash == std::string::npos) break;
      at = slash == 0 ? std::string("/") : at.substr(0, slash);
    }
  }
  return false;
}

void Service::do_register(Connection& c, const wire::Message& m, int fd) {
  struct stat st {};
  const uid_t uid = c.peer.uid;
  int status = 0;
  const std::string name = name_of(fd);
  if (::fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode)) {
    status = ENOTDIR;
  } else if ((uid != 0 && st.st_uid != uid) || (st.st_mode & 022) != 0 || name.empty() ||
             name == "/" || is_home_or_above(uid, st)) {
    // The home folder or one above it: marks there would reach every file of the user.
    status = EPERM;
  }
  const InodeKey key{st.st_dev, st.st_ino};
  auto it = roots_.find(key);
  if (status == 0 && it != roots_.end() && it->second->uid != uid) status = EPERM;
  if (status == 0 && it == roots_.end()) {
    const auto same_uid = std::count_if(roots_.begin(), roots_.end(),
                                        [&](const auto& r) { return r.second->uid == uid; });
    if (static_cast<std::size_t>(same_uid) >= options_.max_roots_per_uid) {
      status = EDQUOT;
    } else if (roots_.size() >= share::roots(usable_descriptors())) {
      status = ENOSPC;
    }
  }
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
  const std::uint32_t flags = wire::kTakesDropMark | wire::kTakesMarks | wire::kTakesUnregister |
                              wire::kTakesReopen |
                              (group_stored_ ? wire::kHasDescriptorStore : 0);
  reply(c, m.id, 0, root.marks.size(), flags);
  if (before != nullptr && before != &c) {
    before->root = nullptr;
    ::shutdown(before->fd, SHUT_RDWR);
  }
}

// Drops a roots folder's marks and the service's record of it: asked by its owner (or root),
// from any connection, its agent's included. Another agent of the folder is cut off.
void Service::do_unregister(Connection& c, const wire::Message& m, int fd) {
  struct stat st {};
  int status = 0;
  Root* root = nullptr;
  if (::fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode)) {
    status = ENOTDIR;
  } else if (auto it = roots_.find(InodeKey{st.st_dev, st.st_ino}); it == roots_.end()) {
    status = ENOENT;
  } else if (c.peer.uid != 0 && it->second->uid != c.peer.uid) {
    status = EPERM;
  } else {
    root = it->second.get();
  }
  ::close(fd);
  if (root != nullptr) {
    Connection* agent = root->agent;
    if (agent != nullptr && agent != &c) ::shutdown(agent->fd, SHUT_RDWR);
    forget_root(root);
  }
  reply(c, m.id, status);
}

// The key a file is held under: its device and inode number (tests may give a file another
// file's).
InodeKey Service::key_of(const struct stat& st) const {
  const InodeKey key{st.st_dev, st.st_ino};
  if (same_key_.empty()) return key;
  const auto it = same_key_.find(key);
  return it == same_key_.end() ? key : it->second;
}

void Service::take_same_keys() {
  for (const std::string& pair : options_.same_key) {
    const std::size_t equals = pair.find('=');
    if (equals == std::string::npos) continue;
    struct stat file {};
    struct stat other {};
    if (::stat(pair.substr(0, equals).c_str(), &file) != 0 ||
        ::stat(pair.substr(equals + 1).c_str(), &other) != 0) {
      continue;
    }
    same_key_[InodeKey{file.st_dev, file.st_ino}] = InodeKey{other.st_dev, other.st_ino};
  }
}

// Whether the entry of `root` held under `key` with `handle` still names a file: false only
// when its handle no longer opens (the file is gone) or opens another file. An entry without
// a handle, or on another file system than its folder, cannot be told and counts as there.
bool Service::still_there(const Root& root, const InodeKey& key, const std::string& handle) {
  if (handle.empty()) return true;
  struct stat folder {};
  if (::fstat(root.fd, &folder) != 0 || folder.st_dev != key.first) return true;
  const int mount = ::openat(root.fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (mount < 0) return true;
  const int fd = open_handle(mount, handle);
  const int error = errno;
  ::close(mount);
  if (fd < 0) return error != ESTALE && error != ENOENT;
  struct stat st {};
  const bool same = ::fstat(fd, &st) != 0 || key_of(st) == key;
  ::close(fd);
  return same;
}

// Forgets the entry of a file that is gone: the kernel dropped its mark with the file.
void Service::forget_mark(Root& root, const InodeKey& key) {
  const auto held = root.marks.find(key);
  if (held == root.marks.end()) return;
  if (!held->second.empty()) journal_line(root, "unmark " + held->second, false);
  root.marks.erase(held);
  if (auto it = marked_.find(key); it != marked_.end() && it->second == &root) marked_.erase(it);
}

// Looks at up to `most` held entries, from where the last sweep stopped, and forgets those
// whose file is gone; a folder left with no marks and no agent goes too.
void Service::sweep(std::size_t most) {
  last_sweep_ = sweep_clock();
  if (marked_.empty()) return;
  auto it = marked_.upper_bound(sweep_from_);
  std::vector<std::pair<Root*, InodeKey>> gone;
  for (std::size_t n = 0; n < most && n < marked_.size(); ++n) {
    if (it == marked_.end()) it = marked_.begin();
    Root* root = it->second;
    const auto held = root->marks.find(it->first);
    if (held != root->marks.end() && !still_there(*root, it->first, held->second)) {
      gone.emplace_back(root, it->first);
    }
    sweep_from_ = it->first;
    ++it;
  }
  std::set<Root*> touched;
  for (const auto& [root, key] : gone) {
    forget_mark(*root, key);
    touched.insert(root);
  }
  for (Root* root : touched) forget_if_unused(root);
}

// The time the timed sweep goes by (tests move it on through their clock file).
Clock::time_point Service::sweep_clock() const {
  const Clock::time_point now = Clock::now();
  if (options_.clock_file.empty()) return now;
  const auto text = read_whole(options_.clock_file);
  const long long ms = text ? std::strtoll(text->c_str(), nullptr, 10) : 0;
  return now + std::chrono::milliseconds(ms);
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
  const InodeKey key = key_of(st);
  const std::optional<std::string> handle =
      status == 0 ? handle_of(fd) : std::optional<std::string>();
  if (status == 0) {
    auto held = marked_.find(key);
    if (held != marked_.end()) {
      // The entry under this key is another file's when it has another handle: a file that
      // is gone, whose number the file system gave this one. Forgotten once its handle is
      // known not to open any more.
      Root* holder = held->second;
      const auto entry = holder->marks.find(key);
      const std::string before = entry != holder->marks.end() ? entry->second : std::string();
      if (handle && !before.empty() && before != *handle && !still_there(*holder, key, before)) {
        forget_mark(*holder, key);
        if (holder != root) forget_if_unused(holder);
        held = marked_.end();
      } else if (holder != root) {
        status = EPERM;
      }
    }
    if (held == marked_.end() && marks_of(c.peer.uid) >= options_.max_marks_per_uid) {
      status = EDQUOT;
    }
  }
  if (status == 0) status = mark_kernel(fd, FAN_MARK_ADD);
  const auto kept = status == 0 ? root->marks.find(key) : root->marks.end();
  // A mark kept under the inode number of a file deleted since (the kernel dropped its mark
  // silently) is this file's now, with this file's handle.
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
      std::erase(root->unopened, *handle);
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
  const InodeKey key = key_of(st);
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
  --in_flight_[it->second.reader];
  respond(it->second.fd, m.status == 0 ? kAllow : kDenyEio);
  pending_.erase(it);
}

// A file of a roots folder of `c`'s uid that left it with its bytes not all on disk, named by
// the handle it was marked with: the agent gets it (O_PATH) to fill it and keep the user's
// file, when it is still a mark of that folder under that very handle, a regular file of the
// uid with one link. ENOENT only when the handle names no file on any of the uid's folders'
// file systems; a file that is there but that this service holds no mark of (its marks were
// lost, or it was never marked) is EPERM with kNotHanded: it is not handed out, and it is not
// gone either. A folder that could not look (out of descriptors) makes the answer EAGAIN.
// Asked on a connection of its own too, so that asking never takes the marks from the agent's
// registered one. The service opens the file, never writes it.
void Service::do_reopen(Connection& c, const wire::Message& m,
                        const std::vector<std::uint8_t>& handle) {
  const std::string stored =
      std::to_string(static_cast<std::int32_t>(m.offset)) + ":" + hex(handle.data(), handle.size());
  int status = ENOENT;
  std::uint32_t flags = 0;
  int fd = -1;
  const auto keep_most_telling = [&](int now, std::uint32_t now_flags) {
    // What the answer says, most telling first: handed, refused, not handed, could not look,
    // gone.
    const auto rank = [](int st, std::uint32_t fl) {
      if (st == 0) return 4;
      if (st == EPERM) return (fl & wire::kNotHanded) != 0 ? 2 : 3;
      return st == EAGAIN ? 1 : 0;
    };
    if (rank(now, now_flags) > rank(status, flags)) {
      status = now;
      flags = now_flags;
    }
  };
  for (const auto& [key, root] : roots_) {
    if (root->uid != c.peer.uid || (c.root != nullptr && c.root != root.get())) continue;
    const int mount = ::openat(root->fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (mount < 0) {
      keep_most_telling(EAGAIN, 0);
      continue;
    }
    fd = open_handle(mount, stored);
    const int open_error = errno;
    ::close(mount);
    if (fd < 0) {
      // A handle of a file freed, or of another file system than this folder's.
      if (open_error != ESTALE && open_error != ENOENT && open_error != EINVAL) keep_most_telling(EAGAIN, 0);
      continue;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
      keep_most_telling(EAGAIN, 0);
    } else if (c.peer.uid != 0 && st.st_uid != c.peer.uid) {
      // Not the asker's: whether it was marked or not, it is not handed out.
      keep_most_telling(EPERM, 0);
    } else {
      const auto held = root->marks.find(InodeKey{st.st_dev, st.st_ino});
      // Only a file this folder marked under this very handle: a file the service holds no
      // mark of is not handed out, though it is there.
      if (held == root->marks.end() || held->second != stored) {
        keep_most_telling(EPERM, wire::kNotHanded);
      } else if (!S_ISREG(st.st_mode) || st.st_nlink != 1) {
        keep_most_telling(EPERM, 0);
      } else {
        status = 0;
        flags = 0;
        break;
      }
    }
    ::close(std::exchange(fd, -1));
  }
  wire::Message answer;
  answer.type = wire::Type::Reply;
  answer.id = m.id;
  answer.status = status;
  answer.flags = flags;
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

// The uid a reader's access is charged to: its file-system uid (the fourth of `Uid:` in its
// status), read while its access is held. Not the owner of /proc/<pid>, which is root for a
// process that is not dumpable. With a pidfd the status is the very process's: it is read,
// then the pidfd must still name a live process of that pid. A pid of 0 (a reader in a pid
// namespace the service cannot see) or a process gone shares the budget of the unknown.
uid_t Service::reader_of(pid_t pid, int pidfd) const {
  if (pid <= 0) return kUnknownReader;
  std::istringstream status(read_whole("/proc/" + std::to_string(pid) + "/status").value_or(""));
  std::string line;
  std::optional<uid_t> fs_uid;
  while (std::getline(status, line)) {
    if (!line.starts_with("Uid:")) continue;
    std::istringstream fields(line.substr(4));
    unsigned long real = 0, effective = 0, saved = 0, fs = 0;
    if (fields >> real >> effective >> saved >> fs) fs_uid = static_cast<uid_t>(fs);
    break;
  }
  if (!fs_uid) return kUnknownReader;
  if (pidfd >= 0) {
    std::istringstream info(read_whole("/proc/self/fdinfo/" + std::to_string(pidfd)).value_or(""));
    bool alive = false;
    while (std::getline(info, line)) {
      if (line.starts_with("Pid:")) {
        alive = std::strtol(line.c_str() + 4, nullptr, 10) == pid;
        break;
      }
    }
    if (!alive) return kUnknownReader;
  }
  return *fs_uid;
}

void Service::on_event(int fd, pid_t pid, int pidfd, std::uint64_t offset, std::uint64_t count) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return respond(fd, kDenyEio);
  const InodeKey key = key_of(st);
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
  // Each reader uses up its own budget: another user's readers of the owner's files never
  // take the owner's. Of all reads the service may hold, a quarter is kept for owners
  // reading their own files.
  const uid_t reader = reader_of(pid, pidfd);
  const std::size_t most = share::reads(usable_descriptors());
  const std::size_t for_others = most - most / 4;
  if (in_flight_[reader] >= options_.max_events_per_uid || pending_.size() >= most ||
      (reader != root.uid && pending_.size() >= for_others)) {
    return respond(fd, kDenyEio);
  }
  wire::Message m;
  m.type = wire::Type::Event;
  m.id = next_event_++;
  m.offset = offset;
  m.count = count;
  if (!wire::send(agent->fd, m, fd)) return respond(fd, kDenyEio);
  ++in_flight_[reader];
  const auto now = Clock::now();
  pending_.emplace(m.id, Pending{fd, agent, reader, now, now});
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
  // The kernel gives each event read a descriptor and a pidfd, which its spare descriptors
  // must hold: a few events per read, each answered or held before the next read.
  alignas(struct fanotify_event_metadata) char
      buffer[kEventsPerRead * sizeof(struct fanotify_event_metadata)];
  for (int round = 0; round < 128; ++round) {
    const ssize_t n = ::read(group_, buffer, sizeof buffer);
    if (n <= 0) return;
    auto* meta = reinterpret_cast<struct fanotify_event_metadata*>(buffer);
    ssize_t left = n;
    for (; FAN_EVENT_OK(meta, left); meta = FAN_EVENT_NEXT(meta, left)) {
      std::uint64_t offset = 0;
      std::uint64_t count = 0;
      int pidfd = -1;
      const char* info = reinterpret_cast<const char*>(meta) + meta->metadata_len;
      const char* end = reinterpret_cast<const char*>(meta) + meta->event_len;
      while (info + sizeof(struct fanotify_event_info_header) <= end) {
        struct fanotify_event_info_header header {};
        std::memcpy(&header, info, sizeof header);
        if (header.len == 0 || info + header.len > end) break;
        if (header.info_type == kInfoTypeRange && header.len >= 24) {
          std::memcpy(&offset, info + 8, sizeof offset);
          std::memcpy(&count, info + 16, sizeof count);
        } else if (header.info_type == kInfoTypePidfd && header.len >= 8) {
          std::memcpy(&pidfd, info + 4, sizeof pidfd);
        }
        info += header.len;
      }
      if (meta->vers != FANOTIFY_METADATA_VERSION || meta->fd < 0) {
        if (pidfd >= 0) ::close(pidfd);
        continue;
      }
      if ((meta->mask & kPreAccess) == 0) {
        respond(meta->fd, kAllow);
      } else {
        on_event(meta->fd, meta->pid, pidfd, offset, count);
      }
      if (pidfd >= 0) ::close(pidfd);
    }
  }
}

void Service::expire(Clock::time_point now) {
  for (auto it = pending_.begin(); it != pending_.end();) {
    const Pending& p = it->second;
    if (now - p.progressed >= options_.progress_timeout ||
        now - p.started >= options_.total_timeout) {
      --in_flight_[p.reader];
      respond(p.fd, kDenyEio);
      it = pending_.erase(it);
    } else {
      ++it;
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
