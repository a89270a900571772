/*
 * Puts an organisation's drive folder into service and takes it down again. The attach opens the
 * root, makes and guards the two fixed folders, registers and records the root, and then connects
 * it, which starts the callbacks and the watcher whose notices reach `watch_handler`. The detach
 * first turns the tree back into ordinary files and folders while the connection still stands, and
 * only then disconnects, unregisters and removes the emptied folders. Both ways share the table of
 * connections in the state, one entry per organisation, read and changed under its mutex.
 */
#include "platform/attach.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <set>

#include "base/utf8.h"
#include "cfapi/acl.h"
#include "cfapi/paths.h"
#include "cfapi/placeholder.h"
#include "cfapi/syncroot.h"
#include "host/beneath/beneath.h"
#include "host/files/fs.h"
#include "host/user/sync_roots.h"
#include "log/log.h"
#include "platform/guards.h"
#include "platform/local_ops.h"
#include "platform/root_columns.h"
#include "platform/roots.h"

namespace yavorn::platform {

namespace {

constexpr std::string_view kTarget = "yavorn_sync::platform::cloud_filter";
// The two fixed folders directly under each root. The same names serve as item paths relative to
// the root, for instance in the guard lookups.
constexpr std::string_view kOrganisation = "Organisation";
constexpr std::string_view kProjects = "Projects";
constexpr std::string_view kVersion = "0.1.0";

// Tests only: YAVORN_SYNC_TEST_HOLD_WATCH names a FIFO; the first watcher of the run is armed
// once a line is read from it, so a test can act in the drive just before anything watches.
void hold_before_first_watch() {
  static std::once_flag once;
  // The environment is looked at once only. A thread that arrives while the first one still waits
  // on the FIFO blocks here too; after that each call passes straight through.
  std::call_once(once, [] {
    const char* fifo = std::getenv("YAVORN_SYNC_TEST_HOLD_WATCH");
    if (fifo == nullptr || *fifo == '\0') return;
    std::ifstream held(fifo);
    std::string line;
    std::getline(held, line);
  });
}

// Creating a folder that exists already succeeds.
tl::expected<void, host::IoError> make_folder(const std::string& path) {
  auto made = host::fs::create_directory(path);
  if (!made && made.error().code == host::ERROR_ALREADY_EXISTS) return {};
  return made;
}

// Whether a folder on the way from the root to the item is a link or a mount point: the item
// then lies in another tree, which a detach never touches.
bool passes_through_link(const std::string& root_folder, std::string_view path) {
  // Only names followed by a slash are tested, so the item's own name is not: for
  // "Projects/a/b.txt" the loop looks at Projects and Projects/a beneath the root. A folder that
  // cannot be found counts as no link.
  std::string folder = root_folder;
  std::size_t start = 0;
  for (auto slash = path.find('/'); slash != std::string_view::npos;
       start = slash + 1, slash = path.find('/', start)) {
    folder += "/";
    folder += path.substr(start, slash - start);
    const auto found = host::fs::find_first(folder);
    if (found && host::fs::is_name_surrogate(*found)) return true;
  }
  return false;
}

// Shared by the steps of the way out whose failure is only logged: reverts and removals as well as
// guards.
void warn_unlifted(std::string_view message, const std::string& path, const cfapi::CfError& error) {
  log::warn(kTarget, message, {log::display("path", path), log::display("error", error.display())});
}

// Once per folder for the process: an attach is retried every pass.
void warn_root_refused(const DriveRoot& root, const std::string& folder, int err) {
  static std::mutex mutex;
  static std::set<std::string> warned;
  {
    std::lock_guard lock(mutex);
    if (!warned.insert(folder).second) return;
  }
  log::warn(kTarget, "the root folder is a link or not a folder; it is not used",
            {log::text("organisation", root.organisation_id), log::display("path", folder),
             log::display("error", std::strerror(err))});
}

// Once per folder for the process, as above.
void warn_root_replaced(const DriveRoot& root, const std::string& folder) {
  // A set apart from the one for refused roots, so a folder already warned of as a link is still
  // reported once when another folder has taken its place.
  static std::mutex mutex;
  static std::set<std::string> warned;
  {
    std::lock_guard lock(mutex);
    if (!warned.insert(folder).second) return;
  }
  log::warn(kTarget, "another folder stands at the root's path; it is not used",
            {log::text("organisation", root.organisation_id), log::display("path", folder)});
}

// The device and inode of the folder attached at `folder`, if one is.
std::optional<host::beneath::Identity> attached_identity(const std::string& folder) {
  // An empty relative path means the located root is `folder` itself and not one above it. The
  // identity is read from the open descriptor and not from the path, so it belongs to the folder
  // that was attached, whatever stands at the path by now.
  const auto located = host::beneath::locate(folder);
  struct stat st {};
  if (!located || !located->relative.empty() || !located->root || !located->root->valid() ||
      ::fstat(located->root->get(), &st) != 0) {
    return std::nullopt;
  }
  return host::beneath::identity_of(st);
}

// Tallies for the closing log line of `revert_tree`: placeholders without content that were
// removed, files made ordinary, and directories made ordinary, the fixed ones included.
struct RevertCounts {
  std::uint64_t deleted = 0;
  std::uint64_t reverted = 0;
  std::uint64_t reverted_directories = 0;
};

}  // namespace

// Runs again on every pass, so each step has to accept what an earlier run left: folders that
// exist, a registration at the same path, a connection that still fits. The root folder is checked
// before anything is made inside it, and the root is registered and stored before it is connected.
// The first failure returns at once and leaves the earlier steps in place for the next try.
Result<void> attach_root(const std::shared_ptr<CloudFilterState>& state, const DriveRoot& root) {
  // Attached at the start of each of the organisation's passes: what the last one made is
  // looked at by this one's walks like any other folder.
  forget_made_folders(*state, root);
  forget_left_as(*state, root);
  const std::string folder = root.root.string();
  const std::string organisation = (root.root / kOrganisation).string();
  const std::string projects = (root.root / kProjects).string();
  auto id = sync_root_id(root.organisation_id);
  if (!id) return fail(id.error());
  // The folder the root was registered with, unless the path stands empty and is made anew
  // here: a folder found at the path must be that one, or it is someone else's.
  const auto registered = host::sync_roots::find(*id);
  // False when there is no registration at all, so it also protects each later look into
  // `registered`.
  const bool same_place = registered && host::fs::to_posix_path(registered->path) == folder;
  struct stat st {};
  // Asked before the folder is created, since afterwards a folder made here could not be told from
  // one that was found.
  const bool existed = host::beneath::stat_at(folder, false, st) == 0;
  if (auto made = host::fs::create_directories(folder); !made) {
    return fail(EngineError::io(made.error()));
  }
  // An identity is demanded only of a folder that was already there and is registered at this
  // path. If the folder was just made, or the registration names another path, there is no earlier
  // folder to compare with. A mismatch comes back as ESTALE.
  const std::optional<host::beneath::Identity> expected =
      existed && same_place ? registered->folder_identity : std::nullopt;
  // Opened once, here: every act in the drive is resolved beneath this very folder, so a link
  // or another folder put in its place later is never acted through.
  if (const int err = host::beneath::attach_root(folder, expected); err == ESTALE) {
    warn_root_replaced(root, folder);
    return fail(EngineError::other(
        fmt::format("another folder stands at the root's path {}; it is not used", folder)));
  } else if (err != 0) {
    warn_root_refused(root, folder, err);
    return fail(EngineError::other(
        fmt::format("the root folder {} is a link or not a folder; it is not used", folder)));
  }
  for (const std::string& fixed : {organisation, projects}) {
    if (auto made = make_folder(fixed); !made) return fail(EngineError::io(made.error()));
  }
  set_guard(projects);
  // Projects/ is guarded every time, Organisation/ only when the store says so. A lookup that
  // fails counts as not guarded and leads to the lifting branch, where a failure is logged and the
  // attach goes on.
  if (const auto guarded = is_guarded_dir(state->store, root.organisation_id, kOrganisation);
      guarded && *guarded) {
    set_guard(organisation);
  } else if (auto lifted = cfapi::acl::remove_deny_create(organisation); !lifted) {
    log::debug(
        kTarget, "could not lift the deny-create ACE on Organisation/",
        {log::display("path", organisation), log::display("error", lifted.error().display())});
  }
  cfapi::SyncRootRegistration record;
  record.id = *id;
  record.path = folder;
  record.display_name = root.organisation_name;
  record.icon_resource = state->icon_resource;
  record.version = kVersion;
  record.columns = register_column_definitions();
  record.show_siblings_as_group = true;
  // A drive placed again at another path is registered there anew.
  if (cfapi::syncroot::is_registered(*id) && same_place) {
    redeclare_columns(*state, root, *id, record);
  } else {
    if (auto registered = cfapi::syncroot::register_root(record); !registered) {
      return fail(EngineError::platform(registered.error()));
    }
    {
      std::lock_guard lock(state->columns.mutex);
      // The record just registered already carried the column definitions, which is what this mark
      // notes. The scope gives up the lock before the log line.
      state->columns.value.mark_declared(*id);
    }
    log::info(kTarget, "sync root registered",
              {log::text("organisation", root.organisation_id), log::text("id", *id),
               log::display("path", folder)});
  }
  // On a plain repeat the recorded identity equals the attached one and nothing is written. It is
  // written when the drive moved to another path, when the folder was made anew, or when the
  // record held no identity yet. A failure ends the attach, because later attaches rely on this
  // record to recognise the folder.
  if (const auto identity = attached_identity(folder);
      identity && !(same_place && registered->folder_identity == identity)) {
    if (const std::int32_t hr = host::sync_roots::record_folder_identity(*id, *identity); hr != 0) {
      return fail(EngineError::other(fmt::format("could not record the root folder {}: 0x{:08X}",
                                                 folder, static_cast<std::uint32_t>(hr))));
    }
  }
  if (auto recorded = state->store.set_root(root.organisation_id, folder, *id); !recorded) {
    return fail(recorded.error());
  }
  if (auto connected = connect_root(state, root); !connected) return connected;
  project_directory(*state, root, kOrganisation, organisation);
  project_directory(*state, root, kProjects, projects);
  return {};
}

// Holds the lock from the lookup to the insertion, so two calls for one organisation cannot both
// connect. An entry is added only when both the connection and the watch have started; a failure
// on the way disconnects what was begun and leaves no entry, so the next attach tries again.
Result<void> connect_root(const std::shared_ptr<CloudFilterState>& state, const DriveRoot& root) {
  std::lock_guard lock(state->connections.mutex);
  const std::string folder = root.root.string();
  const std::optional<host::beneath::Identity> identity = attached_identity(folder);
  // A drive placed again, at another path or in a new folder, is watched and served there and
  // no longer through the folder it left.
  if (auto it = state->connections.value.find(root.organisation_id);
      it != state->connections.value.end()) {
    // Both have to match. With the same path but inode 11 where the entry holds inode 10, the
    // folder was replaced, and the old connection and watcher are ended before new ones start.
    if (it->second.folder == folder && it->second.identity == identity) return {};
    it->second.connection->disconnect();
    it->second.watcher->stop();
    state->connections.value.erase(it);
  }
  // The state owns the connection and the watcher, so a strong pointer inside their callbacks
  // would form a cycle and keep the state alive for good.
  const std::weak_ptr<CloudFilterState> weak = state;
  auto connected = cfapi::SyncRootConnection::connect(folder, make_root_callbacks(weak, root));
  if (!connected) return fail(EngineError::platform(connected.error()));
  auto connection = std::make_unique<cfapi::SyncRootConnection>(std::move(*connected));
  auto watcher = host::RecursiveWatcher::create(
      [weak, root](const host::WatchNotice& notice) { watch_handler(weak, root, notice); });
  if (!watcher) {
    connection->disconnect();
    return fail(EngineError::other(fmt::format("watcher: {}", watcher.error().display())));
  }
  hold_before_first_watch();
  if (auto watching = (*watcher)->watch(root.root); !watching) {
    (*watcher)->stop();
    connection->disconnect();
    return fail(
        EngineError::other(fmt::format("watch {}: {}", folder, watching.error().display())));
  }
  state->connections.value.emplace(
      root.organisation_id,
      RootConnection{std::move(*watcher), std::move(connection), folder, identity});
  return {};
}

// Called by the watcher for each notice. Notices that are not events are ignored, and so is an
// event that arrives after the state is gone, when the weak pointer yields nothing. Each path is
// then looked up on disk, skipped if `own_report` claims it, and otherwise recorded before its pin
// is considered.
void watch_handler(const std::weak_ptr<CloudFilterState>& weak, const DriveRoot& root,
                   const host::WatchNotice& notice) {
  const auto* event = std::get_if<host::WatchEvent>(&notice);
  if (event == nullptr) return;
  const auto state = weak.lock();
  if (!state) return;
  // Events were lost: any folder may have been changed unseen.
  if (event->kind == host::WatchKind::Rescan) {
    forget_made_folders(*state, root);
    forget_left_as(*state, root);
  }
  for (const std::filesystem::path& path : event->paths) {
    const auto found = host::fs::find_first(path.string());
    if (own_report(*state, root, event->kind, path, found.has_value())) continue;
    record_handed_path(*state, root, path);
    // A path that no longer exists goes on to the pin step as well; only a plain folder is left
    // out.
    if (!found || !is_plain_folder(*found)) reconcile_pin_at(state, root, path);
  }
}

// Compares whole components and not text, so under the root "/d/a" the path "/d/ab/x" is refused,
// while "/d/a/Projects/x" gives "Projects/x". There is no result for a path outside the root, nor
// for the root itself, where nothing remains after the shared components. The result is valid
// UTF-8, so a name with other bytes comes out altered.
std::optional<std::string> root_relative_path(const std::filesystem::path& root_folder,
                                              const std::filesystem::path& full_path) {
  const std::filesystem::path path(cfapi::long_path_name(full_path.string()));
  auto it = path.begin();
  for (const auto& component : root_folder) {
    // A path that ends in a slash yields an empty last component; such components are skipped on
    // both sides so they cannot spoil the match.
    if (component.empty()) continue;
    while (it != path.end() && it->empty()) ++it;
    if (it == path.end() || *it != component) return std::nullopt;
    ++it;
  }
  std::string out;
  for (; it != path.end(); ++it) {
    if (it->empty()) continue;
    if (!out.empty()) out += '/';
    out += utf8::to_lossy(it->string());
  }
  if (out.empty()) return std::nullopt;
  return out;
}

// The order decides what a failure leaves behind. If the store's rows cannot be read, the root is
// still connected and registered. If unregistering fails, the connection and the remembered state
// are gone, but the folders are still there and a further detach can go on from that point.
Result<void> detach_root(CloudFilterState& state, const DriveRoot& root) {
  const std::string folder = root.root.string();
  // A root folder that is a link or a mount point stands for another tree: nothing there is
  // reverted, lifted or removed.
  if (const auto found = host::fs::find_first(folder);
      found && host::fs::is_name_surrogate(*found)) {
    log::warn(kTarget, "the root folder is a link or a mount point; nothing is taken down",
              {log::text("organisation", root.organisation_id), log::display("path", folder)});
    return fail(EngineError::other(
        fmt::format("the root folder {} is a link or a mount point; left alone", folder)));
  }
  if (auto reverted = revert_tree(state, root); !reverted) return reverted;
  {
    // Taken in a scope of its own, so the lock is not held during the slower steps that follow. A
    // root that was never connected has no entry and is passed over.
    std::lock_guard lock(state.connections.mutex);
    if (auto it = state.connections.value.find(root.organisation_id);
        it != state.connections.value.end()) {
      it->second.connection->disconnect();
      it->second.watcher->stop();
      state.connections.value.erase(it);
    }
  }
  forget_root_state(state, root);
  {
    std::lock_guard lock(state.handed_paths.mutex);
    if (auto it = state.handed_paths.value.find(root.organisation_id);
        it != state.handed_paths.value.end()) {
      state.handed_paths.value.erase(it);
    }
  }
  auto id = sync_root_id(root.organisation_id);
  if (!id) return fail(id.error());
  // A missing registration is no failure, so a detach can be repeated after an earlier one got
  // past this step.
  if (cfapi::syncroot::is_registered(*id)) {
    if (auto unregistered = cfapi::syncroot::unregister(*id); !unregistered) {
      return fail(EngineError::platform(unregistered.error()));
    }
  }
  std::vector<std::string> folders;
  collect_folders(folder, folders);
  // Subfolders come before their parents in the list, so a folder whose subfolders were removed
  // can go in its turn. One that still holds a file refuses removal, which is why results are
  // dropped: with a/b empty and a/keep.txt present, a/b goes and a stays.
  for (const std::string& empty : folders) (void)host::fs::remove_directory(empty);
  (void)host::fs::remove_directory(folder);
  // Comes after the removals, because acts in the drive are resolved beneath the folder this call
  // gives up.
  host::beneath::detach_root(folder);
  log::info(kTarget, "root removed; files with bytes kept",
            {log::text("organisation", root.organisation_id), log::display("path", folder)});
  return {};
}

// Works in two sweeps: first over the store's rows, then over the folders found on disk in the two
// fixed segments, which also reaches folders without a row. Only a failure to read the rows ends
// it; trouble with a single item is logged and the sweep goes on, so success does not mean that
// every item was reverted.
Result<void> revert_tree(CloudFilterState& state, const DriveRoot& root) {
  auto rows = state.store.entries(root.organisation_id);
  if (!rows) return fail(rows.error());
  const std::string root_folder = root.root.string();
  RevertCounts counts;
  // Taken from the last row to the first: where a folder's row precedes those of its contents, the
  // contents are dealt with before the folder.
  for (auto row = rows->rbegin(); row != rows->rend(); ++row) {
    const std::string& path = row->path;
    auto item = inspect(root, path);
    if (!item) {
      log::debug(kTarget, "could not observe on the way out; left alone",
                 {log::text("path", path), log::display("error", item.error().display())});
      continue;
    }
    if (!item->exists) continue;
    if (passes_through_link(root_folder, path)) {
      log::debug(kTarget, "lies behind a link or a mount point; left alone",
                 {log::text("path", path)});
      continue;
    }
    const std::string full = *cfapi::join_relative(root_folder, path);
    if (item->is_directory) {
      const auto guarded = is_guarded_dir(state.store, root.organisation_id, path);
      // A guarded folder has its deny entry switched off, any other has a stray one removed, and a
      // failed lookup counts as not guarded. A failure here only warns, and the revert below is
      // still tried.
      if (guarded && *guarded) {
        if (auto lifted = cfapi::acl::set_deny_create(full, false); !lifted) {
          warn_unlifted("could not lift the deny-create ACE on the way out", full, lifted.error());
        }
      } else if (auto lifted = cfapi::acl::remove_deny_create(full); !lifted) {
        warn_unlifted("could not lift the deny-create ACE on the way out", full, lifted.error());
      }
      if (item->is_placeholder == PlaceholderKnown::Yes) {
        if (auto reverted = cfapi::placeholder::revert(full); reverted) {
          ++counts.reverted_directories;
        } else {
          warn_unlifted("could not revert a directory; left as a placeholder", full,
                        reverted.error());
        }
      }
      continue;
    }
    // An unknown state is treated like a no: only a file known to be a placeholder is reverted or
    // removed, so one that may be an ordinary file stays untouched.
    if (item->is_placeholder != PlaceholderKnown::Yes) continue;
    // A file whose content is on disk is kept and becomes ordinary. One without its full content
    // is removed, since once the drive is gone nothing could fill it.
    if (item->full) {
      if (auto reverted = cfapi::placeholder::revert(full); reverted) {
        ++counts.reverted;
      } else {
        warn_unlifted("could not revert to an ordinary file; left as a placeholder", full,
                      reverted.error());
      }
    } else if (auto removed = cfapi::placeholder::remove_path(full, false); removed) {
      ++counts.deleted;
    } else {
      warn_unlifted("could not remove a dehydrated placeholder", full, removed.error());
    }
  }
  // From here on the disk is followed and not the rows. In Projects/ placeholder directories are
  // reverted and counted along with lifting their guards; in Organisation/ only the deny entries
  // are taken off.
  counts.reverted_directories += revert_directories(state, root, std::string(kProjects));
  lift_guards_on_the_way_out(root, std::string(kOrganisation));
  for (const std::string_view name : {kOrganisation, kProjects}) {
    const std::string fixed = (root.root / name).string();
    const auto found = host::fs::find_first(fixed);
    if (!found || host::fs::is_name_surrogate(*found)) continue;
    if (name == kProjects) {
      if (auto lifted = cfapi::acl::set_deny_create(fixed, false); !lifted) {
        warn_unlifted("could not lift the deny-create ACE on Projects/", fixed, lifted.error());
      }
    } else if (auto lifted = cfapi::acl::remove_deny_create(fixed); !lifted) {
      warn_unlifted("could not lift the deny-create ACE on Organisation/", fixed, lifted.error());
    }
    // Read afresh, because the sweeps above may have reverted this folder already; it is then
    // neither reverted nor counted a second time.
    const auto current = cfapi::placeholder::state(fixed);
    if (current && current->is_placeholder) {
      if (auto reverted = cfapi::placeholder::revert(fixed); reverted) {
        ++counts.reverted_directories;
      } else {
        warn_unlifted("could not revert a fixed segment; left as a placeholder", fixed,
                      reverted.error());
      }
    }
  }
  log::info(kTarget, "tree shed for unlink",
            {log::text("organisation", root.organisation_id),
             log::display("deleted", counts.deleted), log::display("reverted", counts.reverted),
             log::display("reverted_directories", counts.reverted_directories)});
  return {};
}

// Returns how many directories were reverted at `path` and below it. With Projects/ and two
// childless folders in it, all guarded placeholders, that is 1 + 1 + 1 = 3. A folder that is not
// guarded, or whose lookup fails, only has a stray guard lifted, and the walk goes no deeper
// there.
std::uint64_t revert_directories(CloudFilterState& state, const DriveRoot& root,
                                 const std::string& path) {
  const auto guarded = is_guarded_dir(state.store, root.organisation_id, path);
  if (!guarded || !*guarded) {
    lift_stray_guard(root.root, path);
    return 0;
  }
  const auto full = cfapi::join_relative(root.root.string(), path);
  if (!full) return 0;
  const auto found = host::fs::find_first(*full);
  if (!found || !is_plain_folder(*found)) return 0;
  std::uint64_t count = 0;
  // Children are finished before their parent. If the folder cannot be listed, its children are
  // left out but the folder itself is still lifted and reverted.
  if (auto listed = host::fs::list_directory(*full); listed) {
    for (const host::fs::FindData& child : *listed) {
      if (is_plain_folder(child)) count += revert_directories(state, root, path + "/" + child.name);
    }
  }
  if (auto lifted = cfapi::acl::set_deny_create(*full, false); !lifted) {
    warn_unlifted("could not lift the deny-create ACE on the way out", *full, lifted.error());
  }
  const auto current = cfapi::placeholder::state(*full);
  if (current && current->is_placeholder) {
    if (auto reverted = cfapi::placeholder::revert(*full); reverted) {
      ++count;
    } else {
      warn_unlifted("could not revert a directory; left as a placeholder", *full, reverted.error());
    }
  }
  return count;
}

// Unlike `revert_directories`, this asks the store nothing, so it goes on below folders that are
// not guarded too. It leaves placeholders as they are. A missing folder ends its branch silently,
// and a failed lift is a warning that does not hold up the others.
void lift_guards_on_the_way_out(const DriveRoot& root, const std::string& path) {
  const auto full = cfapi::join_relative(root.root.string(), path);
  if (!full) return;
  const auto found = host::fs::find_first(*full);
  if (!found || !is_plain_folder(*found)) return;
  if (auto listed = host::fs::list_directory(*full); listed) {
    for (const host::fs::FindData& child : *listed) {
      if (is_plain_folder(child)) lift_guards_on_the_way_out(root, path + "/" + child.name);
    }
  }
  if (auto lifted = cfapi::acl::remove_deny_create(*full); !lifted) {
    warn_unlifted("could not lift the deny-create ACE on the way out", *full, lifted.error());
  }
}

// Appends each folder after everything beneath it: a folder a holding b gives "a/b", then "a". The
// starting folder is not in the list, so the caller has to remove it separately. A folder that
// cannot be listed adds nothing from below it.
void collect_folders(const std::string& folder, std::vector<std::string>& list) {
  auto listed = host::fs::list_directory(folder);
  if (!listed) return;
  for (const host::fs::FindData& child : *listed) {
    // A name holding "\" would be read by the host as a deeper path: never one of ours.
    if (!is_plain_folder(child) || child.name.find('\\') != std::string::npos) continue;
    const std::string path = folder + "/" + child.name;
    collect_folders(path, list);
    list.push_back(path);
  }
}

// Ends the connections and watchers only; registrations, stored roots and folders stay, so a later
// attach finds them and connects again. The lock is held throughout, so `connect_root` cannot add
// an entry between the loop and the clearing, which would drop it without a disconnect.
void disconnect_all(CloudFilterState& state) {
  std::lock_guard lock(state.connections.mutex);
  for (auto& [organisation, connected] : state.connections.value) {
    connected.connection->disconnect();
    connected.watcher->stop();
  }
  state.connections.value.clear();
}

}  // namespace yavorn::platform
