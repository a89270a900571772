#pragma once
// The recursive directory watcher: one inotify descriptor and one reader thread per watcher,
// events handed to a handler thread through an unbounded queue, so a slow handler never lets
// the kernel queue overflow.
//
// A new or moved-in folder is watched first, then listed recursively and everything found in
// it is reported. Moves paired by cookie become one Rename event with both paths; an unpaired
// moved-from is a Remove, an unpaired moved-to a Create. A kernel queue overflow is reported
// as one Rescan event carrying every path found below the watched folders. Symbolic links are
// reported as items and never followed.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <tl/expected.hpp>

#include "host/common/codes.h"

namespace yavorn::host {

// Create: made, or moved in from outside the watched folders; a new folder's event lists it
// first, then everything found in it. Modify: contents or attributes changed (a watched
// folder's own path for its own attributes). Remove: deleted or moved out; a folder stands for
// its whole subtree. A watched folder that itself goes away (deleted, moved, unmounted) gives a
// Remove of its path and a WatchError, and is watched no more. Rename: moved within the watched
// folders, paths (from, to); a folder renamed right after it was made may be followed by a
// Create of what it held. Access: a file open for writing was closed. Rescan: events were
// lost; the paths are everything below the watched folders now. Duplicates can occur (a file
// made in a new folder while it is listed); a handler treats every event as a hint to look.
// So a Create, Modify or Access of one path is not queued while that path still waits for the
// handler as a Create or as an event of the same kind, with no Remove, Rename or Rescan queued
// since: the look the waiting event brings comes after the change.
enum class WatchKind { Create, Modify, Remove, Rename, Access, Rescan };

struct WatchEvent {
  WatchKind kind = WatchKind::Modify;
  // Full paths; a Rename holds (from, to).
  std::vector<std::filesystem::path> paths;
};

struct WatchError {
  std::string message;
  // The folder the error concerns, when there is one.
  std::filesystem::path path;
};

using WatchNotice = std::variant<WatchEvent, WatchError>;
// Called on the watcher's handler thread, one notice at a time.
using WatchHandler = std::function<void(const WatchNotice&)>;

struct WatchSettings {
  // How often a subtree left unwatched by the system's watch limit is listed and compared with
  // its previous listing.
  std::chrono::milliseconds poll_interval{2000};
  // How long a moved-from waits for its moved-to when the read that brought it ended first.
  std::chrono::milliseconds move_grace{20};
  // For tests: acts as if the system's watch limit were reached once this many folders are
  // watched. 0 leaves the system's limit alone.
  std::size_t watch_limit = 0;
};

// The process's own creations. A host call that makes a file whole, in sync, and gives it its
// name at the last step says so here just before that step (and withdraws it when the step
// fails); a watcher then takes the creation event of that path as known and hands nothing on:
// there is nothing to look at. A removal, a move or a lost queue drops what is expected at and
// below the paths concerned, and only the latest few thousand are kept, so an expectation
// whose event never came (a folder not watched yet) cannot hide a later creation for long.
namespace own_creations {
// An item this process made: its device, inode and birth, which another item put at its path
// after it was removed does not share.
struct Made {
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;
  // Nanoseconds; 0 where the file system keeps no birth time.
  std::int64_t birth = 0;
  bool operator==(const Made&) const = default;
};
// `ends_nameless`: the file now named was built without a name (build_nameless), and its
// folder's count of such files goes down once this expectation is used up or dropped.
// `ends_hidden`: the item now named was built at that hidden path (build_hidden), whose changes
// are this process's own until this expectation is used up or dropped.
// `made`: the item as it was made, when known; a folder listed before its events were read
// holds it only while it is still that item.
void expect(const std::string& path, bool ends_nameless = false,
            const std::string& ends_hidden = {}, const std::optional<Made>& made = std::nullopt);
void withdraw(const std::string& path);
// A file is being built in `folder` without a name: the changes the kernel reports of it
// under its stand-in name "#<inode>" are this process's own and are not handed on. Ended by
// the expectation of its name, or by abandon_nameless when it never gets one.
void build_nameless(const std::string& folder);
void abandon_nameless(const std::string& folder);
// An item is being built at the hidden path `path` before it is renamed to its name: the changes
// the kernel reports of it there are this process's own. Ended by the expectation of its name,
// or by abandon_hidden when it never gets one.
void build_hidden(const std::string& path);
void abandon_hidden(const std::string& path);
// Whether `name` in `folder` is such a stand-in name while files are built there, or such a
// hidden path.
bool nameless_in(const std::string& folder, std::string_view name);
// A run of creations (a page of a listing made on disk). While one is open, watchers read what
// the kernel queued every hundred or so expectations and once the last run ends, not at each
// event: a run's own creations are read in a few reads rather than one or more per item. What
// another program changed meanwhile is read and reported with them. Every begin_run is ended
// by one end_run.
void begin_run();
void end_run();
bool run_open();
// The number of the run open now (each outermost run has a new one); nullopt outside a run.
std::optional<std::uint64_t> current_run();
// Whether the creation of `path` was expected; the expectation is used up.
bool take(const std::string& path);
// The same for an item found at `path` by a listing rather than by its creation's event: only
// when `found` is the item the expectation was made for, where it says which one that is.
// Another program may have put its own there since. The expectation is used up either way.
bool take_found(const std::string& path, const std::optional<Made>& found);
// The same for the event of an item's creation at `path`, or its move there: where the expectation says which item it is made
// for, `look` tells which one stands there now, and only that one is this process's own. Another
// program may put its own at the name before this process gives it (whose naming then fails).
bool take_created(const std::string& path, const std::function<std::optional<Made>()>& look);
// Drops what is expected at `path` and below it; everything when `path` is empty.
void forget(const std::string& path);
}  // namespace own_creations

class RecursiveWatcher {
 public:
  // Starts the watcher's threads; fails when inotify cannot be had.
  static tl::expected<std::unique_ptr<RecursiveWatcher>, IoError> create(
      WatchHandler handler, WatchSettings settings = {});

  virtual ~RecursiveWatcher() = default;

  // Watches `folder` and everything below it. Fails when the folder cannot be watched (absent,
  // not a folder, a symbolic link, watch limit reached at start); nothing stays watched then.
  // The items already there are not reported.
  virtual tl::expected<void, IoError> watch(const std::filesystem::path& folder) = 0;

  // Stops both threads and joins them; no handler call runs after it returns. Idempotent; the
  // destructor calls it. Called from the handler itself, it returns at once and the handler is
  // called no more.
  virtual void stop() = 0;

  // For tests: the reader runs `meanwhile` (on its own thread, so the events of what it
  // changes are surely still queued), drops every event the kernel holds for it and acts as on
  // a kernel queue overflow. Returns once the overflow is handled.
  virtual void simulate_overflow(const std::function<void()>& meanwhile = {}) = 0;

  // For tests: how many reads of the kernel's queue have brought events.
  virtual std::uint64_t reads() const = 0;
};

}  // namespace yavorn::host
