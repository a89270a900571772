// Roots folders: registering and unregistering them (never a home folder or one above it),
// their journals and state files, loading them at start and forgetting them.
#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/fanotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host/reads/reads_wire.h"
#include "reads/service_shared.h"

namespace yavorn::reads {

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

}  // namespace yavorn::reads
