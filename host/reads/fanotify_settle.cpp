// The settle walks: every incomplete file below a root closed up, or opened again once its
// mark is confirmed.
#include "host/reads/fanotify.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "host/beneath/by_folder.h"
#include "host/cloud/placeholders.h"
#include "host/files/read_marks.h"
#include "host/files/record.h"
#include "host/files/xattr.h"
#include "host/reads/fanotify_shared.h"
#include "host/user/sync_roots.h"

namespace yavorn::host::fanotify {

namespace detail {

// Sets every incomplete placeholder file below `root` to the mode `modes_for` gives it (from
// its descriptor and the mode it holds for when it is readable; many files at a time, as
// BatchMarker takes them). Returns how many changed. Ends early once `halt` is set.
template <typename ModesFor>
std::size_t walk_incomplete(const std::string& root, ModesFor modes_for,
                            const std::atomic<bool>* halt = nullptr) {
  // The files of one request stay open until their modes are set.
  constexpr std::size_t kBatch = 128;
  struct Found {
    beneath::Fd fd;
    mode_t mode = 0;
  };
  std::vector<Found> found;
  std::vector<int> fds;
  std::vector<std::uint32_t> modes;
  std::size_t changed = 0;
  bool halted = false;
  const auto settle_found = [&] {
    fds.clear();
    for (const Found& f : found) fds.push_back(f.fd.get());
    modes_for(std::span<const int>(fds), std::span<std::uint32_t>(modes));
    // A stop while the service was asked: its refusal says nothing about the files.
    halted = halt != nullptr && halt->load();
    for (std::size_t i = 0; i < found.size() && !halted; ++i) {
      const auto want = static_cast<mode_t>(read_marks::mode_of(modes[i]));
      if ((found[i].mode & 07777) != want &&
          xattr::set_mode(beneath::fd_path(found[i].fd.get()), want) == 0) {
        ++changed;
      }
    }
    found.clear();
    modes.clear();
  };
  // The mode a file is readable with, where its record holds none: asked once a walk (the
  // process's umask is read from its status text, four calls each time).
  std::optional<std::uint32_t> usual_mode;
  std::error_code ec;
  for (std::filesystem::recursive_directory_iterator it(root, ec), end; !ec && it != end;
       it.increment(ec)) {
    if (halt != nullptr && halt->load()) return changed;
    if (!it->is_regular_file(ec) || it->is_symlink(ec)) continue;
    // The listing gives names only: the file is read, marked and changed through one
    // descriptor opened beneath its root, so a name swapped meanwhile changes nothing else.
    auto item = beneath::open_path(it->path().string(), O_PATH);
    if (!item || item->folder()) continue;
    const record::Node node{beneath::fd_path(item->fd.get()), true};
    auto loaded = record::load(node);
    if (!loaded || loaded->kind != RecordKind::Placeholder) continue;
    const record::CfRecord& r = *loaded->record;
    if (r.directory || r.full) continue;
    // Every byte is here though the record says otherwise (a read completed it and its
    // record was not written): it is completed, never closed up with its bytes on disk.
    const auto size = static_cast<std::uint64_t>(loaded->st.st_size);
    auto ranges = loaded->ranges ? std::move(*loaded->ranges) : record::load_ranges(node);
    if (size > 0 && ranges && record::first_missing(*ranges, 0, size) >= size &&
        complete_if_nothing_missing(item->fd.get(), true)) {
      ++changed;
      continue;
    }
    if (!r.held_mode && !usual_mode) usual_mode = 0666u & ~record::current_umask();
    modes.push_back(r.held_mode ? *r.held_mode : *usual_mode);
    found.push_back(Found{std::move(item->fd), loaded->st.st_mode});
    if (found.size() == kBatch) {
      settle_found();
      if (halted) return changed;
    }
  }
  if (!found.empty()) settle_found();
  return changed;
}

// Takes the read permission from every incomplete file below `root`: while no service
// confirms the marks, a reader must find them unreadable.
std::size_t settle_closed(const std::string& root, const std::atomic<bool>* halt) {
  return walk_incomplete(
      root,
      [](std::span<const int>, std::span<std::uint32_t> modes) {
        std::fill(modes.begin(), modes.end(), 0u);
      },
      halt);
}

std::size_t settle_open(const std::string& root, const std::atomic<bool>* halt) {
  return walk_incomplete(
      root,
      [](std::span<const int> fds, std::span<std::uint32_t> modes) {
        incomplete_modes_of(fds, modes);
      },
      halt);
}

// Does the walks owed after a loss of the service. They ask the service and wait for its
// replies, which the reader brings.
void walk_owed(const std::shared_ptr<Listener>& lp) {
  Listener& l = *lp;
  std::unique_lock lock(l.mu);
  for (;;) {
    l.changed.wait(lock, [&] {
      return l.exit.load() || l.withhold_owed || (l.settle_owed && l.sock >= 0) ||
             !l.completions_owed.empty();
    });
    if (l.exit.load()) break;
    const bool withhold = std::exchange(l.withhold_owed, false);
    const bool open_up = l.sock >= 0 && std::exchange(l.settle_owed, false);
    const std::vector<int> completions = std::exchange(l.completions_owed, {});
    lock.unlock();
    for (const int fd : completions) {
      complete_if_nothing_missing(fd, true);
      ::close(fd);
    }
    auto roots = sync_roots::list();
    if (roots) {
      for (const sync_roots::SyncRootRecord& root : *roots) {
        if (withhold) settle_closed(root.path, &l.halt_walks);
        if (open_up) settle_open(root.path, &l.halt_walks);
      }
    }
    lock.lock();
  }
}

}  // namespace detail

using namespace detail;

std::size_t settle(const std::string& root) {
  return settle_open(root);
}

namespace {

void settle_registered_roots() {
  auto roots = sync_roots::list();
  if (!roots) return;
  const std::shared_ptr<Listener> lp = get_current();
  bool withhold = false;
  if (lp) {
    std::lock_guard guard(lp->mu);
    withhold = std::exchange(lp->lost_marks, false);
  }
  for (const sync_roots::SyncRootRecord& root : *roots) {
    if (withhold) settle_closed(root.path);
    settle(root.path);
  }
}

}  // namespace

std::optional<std::string> start_and_settle(Options options) {
  auto reason = start(options);
  settle_registered_roots();
  return reason;
}

}  // namespace yavorn::host::fanotify
