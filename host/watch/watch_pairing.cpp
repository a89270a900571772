// Events turned into notices: moves paired by cookie into one rename, the process's own
// creations passed by, folders made or moved in watched and listed.
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "host/beneath/beneath.h"
#include "host/beneath/by_folder.h"
#include "host/watch/watch.h"
#include "host/watch/watch_shared.h"
#include "log/log.h"

namespace yavorn::host::watch_detail {

std::optional<std::string> InotifyWatcher::folder_of(int wd) const {
  const auto it = wd_paths_.find(wd);
  if (it == wd_paths_.end()) return std::nullopt;
  return it->second;
}

bool InotifyWatcher::is_root(const std::string& folder) const {
  for (const auto& root : roots_) {
    if (root == folder) return true;
  }
  return false;
}

void InotifyWatcher::process(std::vector<RawEvent>& events) {
  // A write comes as many modifications; one report per run is enough.
  std::optional<std::pair<WatchKind, std::string>> last;
  auto report = [&](WatchKind kind, std::string path) {
    if ((kind == WatchKind::Modify || kind == WatchKind::Access) && last && last->first == kind &&
        last->second == path) {
      return;
    }
    last.emplace(kind, path);
    emit(kind, {std::move(path)});
  };

  // The moved-to halves by cookie, indexed up to `indexed`.
  std::unordered_map<std::uint32_t, std::size_t> moved_to;
  std::size_t indexed = 0;
  auto partner = [&](std::size_t from) -> std::optional<std::size_t> {
    for (; indexed < events.size(); ++indexed) {
      if ((events[indexed].mask & IN_MOVED_TO) != 0) {
        moved_to.emplace(events[indexed].cookie, indexed);
      }
    }
    const auto it = moved_to.find(events[from].cookie);
    if (it == moved_to.end() || it->second <= from || events[it->second].consumed) {
      return std::nullopt;
    }
    return it->second;
  };

  // The folder of the last own creation looked at: the creations of a page come in runs in
  // one folder, each then looked at in it by one call.
  std::optional<LookFolder> look_folder;
  for (std::size_t i = 0; i < events.size(); ++i) {
    if (events[i].consumed) continue;
    const std::uint32_t mask = events[i].mask;
    if ((mask & IN_Q_OVERFLOW) != 0) {
      overflowed();
      return;
    }
    // Anything that moves or removes a folder lets go of the one kept for looks.
    if ((mask & (IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE | IN_DELETE_SELF | IN_MOVE_SELF |
                 IN_UNMOUNT | IN_IGNORED)) != 0) {
      look_folder.reset();
    }
    const auto found = folder_of(events[i].wd);
    // A descriptor no longer in the table belongs to a folder removed or moved away; its
    // late events would name paths that are no longer true.
    if (!found) continue;
    const std::string& folder = *found;
    if ((mask & IN_IGNORED) != 0) {
      forget_watch(events[i].wd);
      continue;
    }
    if ((mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT)) != 0) {
      if (is_root(folder)) {
        root_gone(folder);
      } else if ((mask & (IN_DELETE_SELF | IN_UNMOUNT)) != 0) {
        // The parent's delete event reports it.
        const auto at = path_wds_.find(folder);
        if (at != path_wds_.end() && at->second == events[i].wd) {
          drop_subtree(folder);
        } else {
          forget_watch(events[i].wd);
        }
      }
      last.reset();
      continue;
    }
    if (events[i].name.empty()) {
      // Below a root, the parent's watch reports the folder's own attribute changes.
      if ((mask & IN_ATTRIB) != 0 && is_root(folder)) report(WatchKind::Modify, folder);
      continue;
    }
    std::string path = join(folder, events[i].name);
    const bool is_dir = (mask & IN_ISDIR) != 0;
    if ((mask & IN_CREATE) != 0) {
      // An item this process made whole and in sync: nothing to look at. Its own folder is
      // made under a hidden name and renamed at once: it is watched, and what another program
      // put in it is reported, when its rename is read.
      const bool own = own_creations::take_created(
          path, [&] { return made_in(look_folder, folder, events[i].name); });
      if (own) continue;
      created(std::move(path), is_dir);
      last.reset();
    } else if ((mask & IN_MOVED_FROM) != 0) {
      auto j = partner(i);
      // The kernel queues both halves of a rename one after the other; a read can still
      // end between them, so a moved-from that ends what was read waits briefly for the
      // rest, never for long.
      if (!j && i + 1 == events.size() && read_more(events)) j = partner(i);
      std::optional<std::string> to_folder;
      if (j) {
        events[*j].consumed = true;
        to_folder = folder_of(events[*j].wd);
      }
      if (to_folder) {
        std::string to = join(*to_folder, events[*j].name);
        const bool own = own_creations::take_created(to, [&] { return made_at(to); });
        renamed(std::move(path), std::move(to), is_dir, own);
      } else {
        removed(std::move(path), is_dir);
      }
      last.reset();
    } else if ((mask & IN_MOVED_TO) != 0) {
      own_creations::forget(path);
      created(std::move(path), is_dir);
      last.reset();
    } else if ((mask & IN_DELETE) != 0) {
      removed(std::move(path), is_dir);
      last.reset();
    } else if ((mask & (IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE)) != 0 &&
               own_creations::nameless_in(folder, events[i].name)) {
      // A file this process builds before it names it: nothing another program can open.
    } else if ((mask & (IN_MODIFY | IN_ATTRIB)) != 0) {
      report(WatchKind::Modify, std::move(path));
    } else if ((mask & IN_CLOSE_WRITE) != 0) {
      report(WatchKind::Access, std::move(path));
    }
  }
}

std::optional<own_creations::Made> InotifyWatcher::made_in(std::optional<LookFolder>& kept,
                                                           const std::string& folder,
                                                           const std::string& name) {
  if (!kept || kept->path != folder) {
    kept.reset();
    auto opened = beneath::open_folder(folder);
    if (!opened) return std::nullopt;
    kept = LookFolder{folder, std::move(opened->fd)};
  }
  struct stat st {};
  std::int64_t birth = 0;
  if (beneath::stat_with_birth(kept->fd->get(), name.c_str(), AT_SYMLINK_NOFOLLOW, st, birth) != 0)
    return std::nullopt;
  return own_creations::Made{st.st_dev, st.st_ino, birth};
}

std::optional<own_creations::Made> InotifyWatcher::made_at(const std::string& path) {
  struct stat st {};
  std::int64_t birth = 0;
  if (beneath::stat_with_birth_at(path, false, st, birth) != 0) return std::nullopt;
  return own_creations::Made{st.st_dev, st.st_ino, birth};
}

void InotifyWatcher::created(std::string path, bool is_dir) {
  std::vector<std::string> paths{path};
  if (is_dir) add_tree(path, &paths, nullptr);
  emit(WatchKind::Create, std::move(paths));
}

void InotifyWatcher::removed(std::string path, bool is_dir) {
  own_creations::forget(path);
  if (is_dir) drop_subtree(path);
  emit(WatchKind::Remove, {std::move(path)});
}

void InotifyWatcher::renamed(std::string from, std::string to, bool is_dir, bool own) {
  own_creations::forget(from);
  // Nothing stood at the name of an own new item (it was given without replacing): what is
  // expected below it is what this process made in it since.
  if (!own) own_creations::forget(to);
  std::vector<std::string> found;
  if (is_dir) {
    // A folder renamed over an empty one replaces it.
    drop_subtree(to);
    move_subtree(from, to);
    // Folders made in it shortly before the move may have been gone from their old paths
    // when their creation was handled, and the folder itself when it was made just before:
    // watch them now, and report what they hold.
    add_tree(to, &found, nullptr, false, true);
    // Our own folder, gone from its hidden name before its creation was read: only what
    // another program put in it is news, not what this process made in it before it was
    // watched (their events never came, so their expectations are used up here).
    if (own) {
      std::erase_if(found, [&](const std::string& path) {
        return path == to || own_creations::take_found(path, made_at(path));
      });
    }
  }
  if (!own) emit(WatchKind::Rename, {std::move(from), std::move(to)});
  if (!found.empty()) emit(WatchKind::Create, std::move(found));
}

void InotifyWatcher::root_gone(const std::string& root) {
  own_creations::forget(root);
  drop_subtree(root);
  std::erase(roots_, root);
  emit(WatchKind::Remove, {root});
  emit_error("the watched folder was removed or moved away", root);
}

}  // namespace yavorn::host::watch_detail
