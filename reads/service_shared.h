// What the units of the reads service share (service.cpp: start-up, the group and the
// listener, systemd's notifications and descriptor store, the loop, accepting and serving
// connections; service_roots.cpp: registering and unregistering roots folders, their journals
// and state files; service_marks.cpp: marks and unmarks, the keys files are held under, the
// sweep of gone files, handing a file back; service_reads.cpp: the group's events, the budget
// of reads in flight, the agents' answers). Not for use outside reads/.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host/reads/reads_wire.h"
#include "reads/service.h"

namespace yavorn::reads {

namespace detail {

namespace wire = host::reads_wire;
using Clock = std::chrono::steady_clock;

// The installed kernel headers predate pre-content events (Linux 6.14).
inline constexpr unsigned kClassPreContent = 0x08;       // FAN_CLASS_PRE_CONTENT
inline constexpr std::uint64_t kPreAccess = 0x00100000;  // FAN_PRE_ACCESS
inline constexpr std::uint8_t kInfoTypeRange = 6;        // FAN_EVENT_INFO_TYPE_RANGE
inline constexpr unsigned kReportPidfd = 0x00000080;     // FAN_REPORT_PIDFD (Linux 5.15)
inline constexpr std::uint8_t kInfoTypePidfd = 4;        // FAN_EVENT_INFO_TYPE_PIDFD
inline constexpr std::uint32_t kAllow = 0x01;            // FAN_ALLOW
inline constexpr std::uint32_t kDenyEio = 0x02 | (static_cast<std::uint32_t>(EIO) << 24);

// The name the group is kept under in systemd's descriptor store.
inline constexpr std::string_view kGroupName = "fanotify-group";
// Messages read from one connection per round, so that a flooding one cannot starve others.
inline constexpr int kMessagesPerRound = 64;
// Unmarked files remembered: an access queued before an unmark is read at the next round,
// long before this many later unmarks come.
inline constexpr std::size_t kUnmarkedKept = 16384;
// Held entries looked at by one sweep for files that are gone, and how often a sweep runs
// besides at each new connection: never a scan of every entry at once.
inline constexpr std::size_t kSweepBatch = 256;
inline constexpr auto kSweepEvery = std::chrono::minutes(1);
// A journal holding this many times its live marks (and some lines more) is written anew.
inline constexpr std::size_t kCompactFactor = 4;
inline constexpr std::size_t kCompactSlack = 256;
// Events read from the group at once: the most the kernel gives in one read.
inline constexpr std::size_t kEventsPerRead = 32;
// Descriptors never given to roots, connections or held reads: the group, the listener and
// the notification socket, a batch of marks, the events of one read with their pidfds, a
// journal being written, a file handle being opened.
inline constexpr std::size_t kSpareDescriptors =
    host::reads_wire::kMostMarks + 2 * kEventsPerRead + 16;
// Readers whose uid cannot be told (a pid of 0 from another pid namespace, a process gone)
// share one budget of reads in flight, never the file owner's.
inline constexpr uid_t kUnknownReader = static_cast<uid_t>(-1);

using InodeKey = std::pair<dev_t, ino_t>;

inline void say(const std::string& text) {
  std::fprintf(stderr, "yavorn-reads: %s\n", text.c_str());
}

inline std::string read_link(const std::string& path) {
  char buffer[4096];
  const ssize_t n = ::readlink(path.c_str(), buffer, sizeof buffer);
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buffer) return std::string();
  return std::string(buffer, static_cast<std::size_t>(n));
}

inline std::string fd_path(int fd) {
  return "/proc/self/fd/" + std::to_string(fd);
}

// The name of what `fd` refers to now; empty when it is gone or unnamed. The kernel names an
// unlinked item by its last path and " (deleted)", which an item's own name may also end with:
// such a name counts only while it leads to this very item.
inline std::string name_of(int fd) {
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

// The file-system uid of the live process `pidfd` names (a reader's, charged with its read:
// not the owner of /proc/<pid>, which is root for a process that is not dumpable), asked of the
// kernel in one call that gives its credentials and its pid together, so the uid is never
// another process's. `pid` is the event's: a pidfd naming another pid (or one this service
// cannot see, 0) or a process gone gives kUnknownReader. Nullopt when the kernel cannot tell
// (before Linux 6.13).
std::optional<uid_t> fs_uid_of_pidfd(int pidfd, pid_t pid);
// The same read from /proc/<pid>/status (the fourth of `Uid:`); with a pidfd (>= 0), which must
// then still name a live process of that pid. kUnknownReader when it cannot be told.
uid_t fs_uid_of_status(pid_t pid, int pidfd);

inline bool beneath(const std::string& path, const std::string& folder) {
  return !folder.empty() && path.size() > folder.size() + 1 && path.starts_with(folder) &&
         path[folder.size()] == '/';
}

// A file made with O_TMPFILE in `folder` or below and not linked yet: an agent marks an
// online-only file before it gives it a name, so that it never appears unmarked. Nobody
// else can open it; its events are checked again once it has its name.
inline bool unnamed_beneath(int fd, const struct stat& st, const std::string& folder) {
  if (st.st_nlink != 0) return false;
  const std::string name = read_link(fd_path(fd));
  const std::string tail = "/#" + std::to_string(st.st_ino) + " (deleted)";
  if (!name.ends_with(tail)) return false;
  const std::string dir = name.substr(0, name.size() - tail.size());
  return dir == folder || beneath(dir, folder);
}

// The whole of a small file (a state file, a process's status), read with plain calls; none
// when it cannot be opened.
inline std::optional<std::string> read_whole(const std::string& path) {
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

inline std::string hex(const unsigned char* data, std::size_t size) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < size; ++i) {
    out += digits[data[i] >> 4];
    out += digits[data[i] & 15];
  }
  return out;
}

inline std::optional<std::vector<unsigned char>> unhex(std::string_view text) {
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
inline std::optional<std::string> handle_of(int fd) {
  std::vector<unsigned char> storage(sizeof(struct file_handle) + MAX_HANDLE_SZ);
  auto* fh = reinterpret_cast<struct file_handle*>(storage.data());
  fh->handle_bytes = MAX_HANDLE_SZ;
  int mount_id = 0;
  if (::name_to_handle_at(fd, "", fh, &mount_id, AT_EMPTY_PATH) != 0) return std::nullopt;
  return std::to_string(fh->handle_type) + ":" + hex(fh->f_handle, fh->handle_bytes);
}

inline int open_handle(int mount_fd, const std::string& stored) {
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

inline std::string root_file(const Options& o, const InodeKey& key) {
  return o.state_dir + "/" + std::to_string(key.first) + "-" + std::to_string(key.second) + ".root";
}

// Shares of the usable descriptors: roots folders and connections a quarter each, held reads
// half. A registration, a connection or a read over its share is refused, so that the one
// that fits never finds the service out of descriptors.
namespace share {
inline std::size_t roots(std::size_t usable) {
  return usable / 4;
}
inline std::size_t connections(std::size_t usable) {
  return usable / 4;
}
inline std::size_t reads(std::size_t usable) {
  return usable / 2;
}
}  // namespace share

}  // namespace detail

// The units of the service use what they share as their own.
using namespace detail;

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

}  // namespace yavorn::reads
