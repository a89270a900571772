// Marks: marking and unmarking files for their agents, one at a time or by the batch, the keys
// files are held under, the sweep of entries whose file is gone, and handing a file that left
// its folder back to its agent.
#include <fcntl.h>
#include <sys/fanotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "host/reads/reads_wire.h"
#include "reads/service_shared.h"

namespace yavorn::reads {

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

}  // namespace yavorn::reads
