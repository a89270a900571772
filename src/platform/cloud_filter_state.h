#pragma once
// The shared record behind the platform adapter. Callback handlers, root watchers and worker
// jobs hold it through a std::weak_ptr: they never keep the adapter alive. Each guarded field
// has its own lock, held around one lookup or update of that field only.

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>

#include "cfapi/acl.h"
#include "cfapi/connection.h"
#include "cfapi/syncroot.h"
#include "host/beneath/beneath.h"
#include "host/watch/watch.h"
#include "hydration/hydrator.h"
#include "platform/left_as_table.h"
#include "platform/platform.h"
#include "platform/worker_pool.h"
#include "state/store.h"

namespace yavorn::platform {

// A value and the mutex that guards it.
template <typename T>
struct Guarded {
  std::mutex mutex;
  T value;
};

// The sync-root ids whose register columns are known to be declared, and when a failed
// re-declaration may be tried again.
struct RootColumns {
  using Instant = std::chrono::steady_clock::time_point;

  std::set<std::string> declared;
  std::map<std::string, Instant> retry_at;

  bool needs_declaring(const std::string& id, Instant now) const;
  void mark_declared(const std::string& id);
  // True when the id had no instant before.
  bool schedule(const std::string& id, Instant now, std::chrono::seconds delay);
};

// One connected root: its recursive watcher and its Cloud Files connection.
struct RootConnection {
  std::unique_ptr<host::RecursiveWatcher> watcher;
  std::unique_ptr<cfapi::SyncRootConnection> connection;
  // The root folder served, by path and by device and inode.
  std::string folder;
  std::optional<host::beneath::Identity> identity;
};

// The "runtime handle": the two bounded pools that run work off the callback threads.
struct Workers {
  std::shared_ptr<WorkerPool> fetch;
  std::shared_ptr<WorkerPool> hydrate;
};

struct CloudFilterState {
  CloudFilterState(Workers runtime, std::string icon_resource, std::string column_icon,
                   state::Store store, std::shared_ptr<hydration::Hydrator> hydrator)
      : runtime(std::move(runtime)),
        icon_resource(std::move(icon_resource)),
        column_icon(std::move(column_icon)),
        store(std::move(store)),
        hydrator(std::move(hydrator)) {}

  Workers runtime;
  std::string icon_resource;
  // Empty when the icon file could not be written.
  std::string column_icon;
  state::Store store;
  std::shared_ptr<hydration::Hydrator> hydrator;

  Guarded<std::map<std::string, RootConnection, std::less<>>> connections;
  // (organisation id, entity id) of free-ups postponed because the file was in use.
  Guarded<std::set<std::pair<std::string, std::string>>> deferred_free_ups;
  // Organisation id -> item paths handed to the write-back.
  Guarded<std::map<std::string, std::set<std::string>, std::less<>>> handed_paths;
  // Told of every path handed.
  Guarded<std::function<void()>> hand_over_listener;
  // (organisation id, folder item path) made directory placeholders in this run.
  Guarded<std::set<std::pair<std::string, std::string>>> projected_folders;
  // Organisation id -> item paths of the folders this adapter made whole (the row's description,
  // in sync, its rule set) since the root was last attached, that is in the organisation's
  // current pass, and that nobody has touched since by what the watcher and the callbacks
  // report. The pass's directory repair and guard walk pass them by.
  Guarded<std::map<std::string, std::set<std::string, std::less<>>, std::less<>>> made_folders;
  // How a file stood right after this adapter's last change to it, by organisation id and
  // full path: a new document gets its register columns and read-only bit after it is made,
  // and the watcher reports those changes. While the file still stands so, a report of it is
  // this adapter's own and nothing is handed on. Forgotten when the root is attached again
  // (the next pass, a restart) or events were lost. Kept by a hash of the full path, not the
  // path: a first pass leaves one for each register document, and the next pass forgets them
  // all at once. Two paths of one hash share an entry, which matches at most one file's
  // device, inode and times: the other's reports are looked at, as any unknown file's.
  using LeftAs = platform::LeftAs;
  Guarded<std::map<std::string, LeftAsTable, std::less<>>> left_as;
  // Organisation ids whose directories were repaired in this run.
  Guarded<std::set<std::string>> repaired;
  // Full folder paths whose failure to become a directory placeholder was reported at WARN.
  Guarded<std::set<std::string>> reported_folders;
  Guarded<RootColumns> columns;
  // Full paths of pinned files queued or running on the hydrate pool, so each is queued once.
  Guarded<std::set<std::string>> queued_pins;
  // The deny-create rule of the guarded folder the last creations went into: while a run of
  // creations is open (a page of a listing), lifted once for the run and set again when the
  // run ends or a creation goes into another guarded folder; outside a run, lifted per item.
  struct HeldLift {
    int runs = 0;
    std::optional<cfapi::DenyCreateGuard> guard;
  };
  Guarded<HeldLift> held_lift;
};

// --- seams between the adapter's parts ---

// The item path of `full_path` below `root_folder`, compared component by component; none for
// the root folder itself or a path outside it.
std::optional<std::string> root_relative_path(const std::filesystem::path& root_folder,
                                              const std::filesystem::path& full_path);

// The hand-over of the watcher and the delete/rename callbacks, which know only full paths.
void record_handed_path(CloudFilterState& state, const DriveRoot& root,
                        const std::filesystem::path& full_path);

// Remembers how the file at `full_path` stands now, right after this adapter changed it.
void note_left_as(CloudFilterState& state, const DriveRoot& root, const std::string& full_path);
// Whether the watcher's report of a path is of this adapter's own doing, so it is neither
// handed on nor looked at: a file that still stands as this adapter last left it, or a
// building name of its own already gone (the item has its name by now).
bool own_report(CloudFilterState& state, const DriveRoot& root, host::WatchKind kind,
                const std::filesystem::path& full_path, bool exists);
void forget_left_as(CloudFilterState& state, const DriveRoot& root);
// As `note_left_as`, and only while the file has this size and modification time.
void note_finished(CloudFilterState& state, const DriveRoot& root, const std::string& full_path,
                   std::uint64_t size, std::int64_t mtime_ms);
// Whether the file at `full_path` stands as this adapter last left it; a file changed since is
// forgotten, and every later report of it is looked at.
bool stands_as_left(CloudFilterState& state, const DriveRoot& root, const std::string& full_path);

// The file identity an entry's placeholder carries.
std::string entry_identity(const state::EntryRow& entry);

// A last-write time (FILETIME) as milliseconds since 1970, rounded down; 0 before 1970.
std::int64_t modified_ms(std::int64_t last_write_filetime);

// Pins: the pin step for one file the watcher reported, and the check after a hydration.
void reconcile_pin_at(const std::shared_ptr<CloudFilterState>& state, const DriveRoot& root,
                      const std::filesystem::path& full_path);
void after_hydration_pin_check(const std::shared_ptr<CloudFilterState>& state,
                               const std::filesystem::path& full_path);
// Queues the hydration of a pinned file on the "yavorn-sync-hydrate" pool.
void spawn_hydration(const std::shared_ptr<CloudFilterState>& state,
                     const std::filesystem::path& full_path);

// Register columns (root_columns.cpp).
void redeclare_columns(CloudFilterState& state, const DriveRoot& root, const std::string& id,
                       const cfapi::SyncRootRegistration& record);
// The same at a given monotonic instant (tests move it).
void redeclare_columns(CloudFilterState& state, const DriveRoot& root, const std::string& id,
                       const cfapi::SyncRootRegistration& record, RootColumns::Instant now);
void push_register_columns(Platform& platform, const DriveRoot& root, const state::EntryRow& entry);
Result<void> stamp_register_columns(CloudFilterState& state, const DriveRoot& root,
                                    const state::EntryRow& entry);

// Pins (pins.cpp); the adapter's `set_pinned` and `reconcile_pins` are these.
Result<void> set_pinned(const std::shared_ptr<CloudFilterState>& state, const DriveRoot& root,
                        std::string_view path, bool pinned);
Result<void> reconcile_pins(const std::shared_ptr<CloudFilterState>& state, const DriveRoot& root);

// The callbacks of one connected root (root_callbacks.cpp).
std::shared_ptr<cfapi::SyncCallbacks> make_root_callbacks(std::weak_ptr<CloudFilterState> state,
                                                          DriveRoot root);

}  // namespace yavorn::platform
