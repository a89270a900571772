#pragma once
// The context of one sync pass: built by the sync loop before each pass and dropped after it,
// so a client replaced meanwhile is used from the next pass on.

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/engine_error.h"
#include "platform/platform.h"
#include "state/store.h"
#include "sync/pass_creations.h"
#include "sync/pass_summary.h"
#include "sync/sync_settings.h"
#include "sync/sync_state.h"
#include "wire/change_feed.h"
#include "wire/organisation.h"

namespace yavorn::remote {
class RemoteClient;
}

namespace yavorn::sync {

class FetchAhead;

// The organisations the service listed in this pass; none when the list could not be had.
using ListedOrganisations = std::optional<std::set<std::string, std::less<>>>;

// Item paths compared by exact text.
using PathSet = std::set<std::string, std::less<>>;

// What taking a drive's tree down did: files removed, files left for the user.
struct TreeTakeDown {
  std::uint64_t deleted = 0;
  // Every item with bytes still on disk after the removals, remembered or not.
  std::uint64_t kept = 0;
  // What is remembered of them (and of folders made here), in the order found.
  std::vector<state::KeptFile> kept_files;
};

// What removing recorded files did: how many went, and the paths whose removal failed.
struct EntryFileRemoval {
  std::uint64_t deleted = 0;
  std::set<std::string, std::less<>> failed;
};

// The outcome of fetching one changed item again: the item, or gone (none), or the failure.
using Refetched = Result<std::optional<state::EntryRow>>;

// Files under a project's folder that hold work the service does not have yet, and the
// number of queued write-back operations that concern the project.
struct UnsentWork {
  std::vector<std::string> files;
  std::uint64_t queued = 0;
};

// A run of creations open on the platform for its scope (a page of a listing or of changes).
class CreationRun {
 public:
  explicit CreationRun(platform::Platform& platform) : platform_(platform) {
    platform_.begin_creations();
  }
  ~CreationRun() { platform_.end_creations(); }
  CreationRun(const CreationRun&) = delete;
  CreationRun& operator=(const CreationRun&) = delete;

 private:
  platform::Platform& platform_;
};

class SyncContext {
 public:
  // Built-in settings, a fresh empty state, the device label of an empty computer name.
  SyncContext(state::Store store, std::shared_ptr<remote::RemoteClient> client,
              std::shared_ptr<platform::Platform> platform, std::filesystem::path roots_dir);

  SyncContext with_state(std::shared_ptr<SyncState> state) &&;
  SyncContext with_device_label(std::string_view computer_name) &&;

  // Brings the stored organisations in line with the service's list: every listed one is
  // written (its root, cursor and other columns kept), and an unlisted one is forgotten only
  // when it holds nothing (no root folder, no entry, no queued operation, no kept file). The listed
  // organisations, or the first error; a failed request leaves the store untouched.
  Result<std::vector<wire::Organisation>> refresh_organisations(std::stop_token stop) const;

  // Every stored organisation in name order: an enabled one gets its pass, a disabled one
  // that still holds a root folder is retracted ("drive_disabled"), any other has no result.
  // A failed organisation is logged (WARN) and its result is the failure's text; a refused
  // credential in an organisation's pass ends the walk with that error, dropping the results.
  // `listed` holds the ids the service listed in this pass (none when the list failed). A stop
  // ends the walk with what it has, silently.
  Result<std::vector<OrganisationResult>> sync_organisations(
      const std::optional<std::set<std::string, std::less<>>>& listed, std::stop_token stop);

  // The files under the project's folder that hold work of their own (anything but an
  // online-only or in-sync placeholder; unreadable ones passed over), as item paths in byte
  // order, and the queued operations: every one of the organisation's, since
  // the operations' paths are not read here yet. A store or listing failure is returned.
  static Result<UnsentWork> unsent_work_in_project(const state::Store& store,
                                                   platform::Platform& platform,
                                                   const platform::DriveRoot& root,
                                                   const state::EntryRow& project_root);

  // --- One organisation's pass.

  // The organisation's pass: its root placed and attached, its drive enumerated or polled, the
  // stages after them run. `listed` and `stop` of the context apply.
  Result<PassSummary> sync_organisation(std::string_view organisation_id);
  // True when the service lists projects this computer should hold and does not.
  Result<bool> check_projects(const platform::DriveRoot& root, PassSummary& summary);
  // Change-feed pages from the stored cursor until the feed has no more.
  Result<void> poll_delta(const platform::DriveRoot& root, PassSummary& summary);

  // --- The root folder and exclusions.
  Result<platform::DriveRoot> follow_root(const state::OrganisationRow& organisation);
  // follow_root's way when another folder stands at the recorded root: the drive is placed
  // under a free name beside it, its rows and cursor forgotten.
  Result<platform::DriveRoot> place_beside(const state::OrganisationRow& organisation,
                                           const std::filesystem::path& recorded);
  Result<void> apply_exclusions(const platform::DriveRoot& root, PassSummary& summary);

  // --- The full listing and delta pages.
  Result<void> enumerate(const platform::DriveRoot& root, PassSummary& summary);
  Result<void> apply_delta_page(const platform::DriveRoot& root,
                                std::vector<wire::DeltaChange> changes, PassSummary& summary);
  Refetched refetch_change(std::string_view organisation_id, const wire::DeltaChange& change,
                           const std::optional<state::EntryRow>& recorded);
  Result<std::string> parent_entry(std::string_view organisation_id,
                                   const std::optional<std::string>& parent_id) const;
  // The items kept by earlier passes because their apply failed, fetched again and applied;
  // one that fails for ten passes is given up until a full enumeration.
  Result<void> retry_failed_entries(const platform::DriveRoot& root, PassSummary& summary);
  // Keeps the item for the next pass; the kinds no refetch can bring back are not kept.
  Result<void> keep_for_retry(const state::EntryRow& item);
  // `applied` through `carry_on`, the item kept for the next pass when it failed.
  Result<void> carry_on_or_retry(const state::EntryRow& item, std::string_view path,
                                 const Result<void>& applied, PassSummary& summary);

  // --- One service change on the disk.
  // What follows the creation of a new entry's placeholder (`created`): the summary, its log
  // line, the row written, a kept pin put back.
  Result<void> after_new_entry(const platform::DriveRoot& root, const state::EntryRow& entry,
                               bool pin_kept, const Result<void>& created, PassSummary& summary);
  // Where a folder of the drive (its entity `folder_id` when known) stands on the disk now: its
  // recorded path, or where the queued renames put it; none when it is not on the disk and no
  // queued work says where it went.
  Result<std::optional<std::string>> folder_place(const platform::DriveRoot& root,
                                                  std::string_view folder,
                                                  const std::optional<std::string>& folder_id);
  // Item path of a folder -> its place (folder_place), asked once per folder in a call.
  using FolderPlaces = std::map<std::string, std::optional<std::string>, std::less<>>;
  // Where a new item goes on the disk: under its folder wherever that folder is now. None when
  // the folder is not there: the item waits for the next pass.
  Result<std::optional<std::string>> new_item_place(const platform::DriveRoot& root,
                                                    const state::EntryRow& entry,
                                                    FolderPlaces& places);
  // A new item made at `place` (not its recorded path), or kept for the next pass without one.
  Result<void> place_new_item(const platform::DriveRoot& root, const state::EntryRow& entry,
                              const std::optional<std::string>& place, PassSummary& summary);
  Result<void> apply_entry(const platform::DriveRoot& root,
                           const std::optional<state::EntryRow>& recorded, state::EntryRow entry,
                           const PathSet& kept_pins, PassSummary& summary);
  // Whether applying the entry is a plain creation of a new file: no recorded row, a file
  // kind, and no pin kept at its path. Such entries may be made together (apply_new_files).
  static bool is_plain_new_file(const std::optional<state::EntryRow>& recorded,
                                const state::EntryRow& entry, const PathSet& kept_pins);
  // Applies plain new files (is_plain_new_file) and plain new folders (is_plain_new_folder), of
  // any folders, as apply_entry would one by one: their placeholders made in one call of the
  // platform, then for each, in order, what follows its creation. One result per entry, as
  // apply_entry's.
  std::vector<Result<void>> apply_new_files(const platform::DriveRoot& root,
                                            std::vector<state::EntryRow> entries,
                                            PassSummary& summary);
  Result<void> apply_deletion(const platform::DriveRoot& root, const state::EntryRow& recorded,
                              PassSummary& summary);
  bool local_file_changed(const platform::DriveRoot& root, const state::EntryRow& row);
  std::optional<platform::LocalItem> inspect_entry_file(const platform::DriveRoot& root,
                                                        const state::EntryRow& row);
  Result<void> remove_deleted_path(const platform::DriveRoot& root, const state::EntryRow& row);
  // The service removed the recorded item: a file as remove_deleted_path removes it, a folder
  // with what it holds of the service's, while what the user made or changed in it stays.
  Result<void> remove_deleted_item(const platform::DriveRoot& root, const state::EntryRow& row,
                                   PassSummary& summary);
  // The service removed an item that a queued rename (its own or a folder's above it) moved:
  // what stands at the rename's target is the user's, kept and handed to the write-back, a
  // folder with the files in it that have their bytes here. False when nothing is there.
  Result<bool> keep_renamed_file(const platform::DriveRoot& root, const state::EntryRow& row,
                                 PassSummary& summary);
  // The removed file's own placeholder at `path` (where a queued rename moved it): with all its
  // bytes here, an ordinary file handed to the write-back; with none, removed.
  Result<void> keep_file_at(const platform::DriveRoot& root, const state::EntryRow& row,
                            const std::string& path, PassSummary& summary);
  // Where the removed file's own placeholder stands away from its recorded path, found by its
  // identity: moved by the user before anything here looked at the move (say just before a
  // stop). The drive is walked at most once a pass, and only when nothing is at the path.
  Result<std::optional<std::string>> file_by_identity(const platform::DriveRoot& root,
                                                      const state::EntryRow& row);
  void nominate_change(const platform::DriveRoot& root, std::string_view path, bool changed,
                       PassSummary& summary);
  Result<void> rebase_moved_folder(std::string_view organisation_id, std::string_view from,
                                   std::string_view to);
  static void log_entry_updated(const state::EntryRow& entry);
  // The recorded item at the path, when the listing or page being applied moves it, goes to a
  // free sibling name; true when it did.
  Result<bool> move_occupant_aside(const platform::DriveRoot& root, std::string_view path);
  // The entity ids and item paths the queued write-back operations name.
  static Result<std::pair<PathSet, PathSet>> queued_paths(const state::Store& store,
                                                          std::string_view organisation_id);
  // The ids of the queued operations that concern the project whose rows are given.
  static Result<std::vector<std::int64_t>> queued_work_under(
      const state::Store& store, std::string_view organisation_id,
      const state::EntryRow& project_root, const std::vector<state::EntryRow>& rows);

  // --- Retraction, access, project removal, register rescue, sweep.
  Result<PassSummary> retract_if_withdrawn(const state::OrganisationRow& organisation,
                                           const EngineError& error);
  Result<TreeTakeDown> take_down_tree(const platform::DriveRoot& root);
  Result<void> note_drive_access(const platform::DriveRoot& root, const wire::DeltaPage& page,
                                 bool enumerating, PassSummary& summary);
  Result<void> hand_back_kept_files(const platform::DriveRoot& root, PassSummary& summary);
  Result<void> repair_read_only(const platform::DriveRoot& root);
  Result<void> remove_project(const platform::DriveRoot& root, const state::EntryRow& project_root,
                              std::string_view code, PassSummary& summary);
  Result<bool> rescue_register_edit(const platform::DriveRoot& root, state::RetractedEdit& edit);
  Result<void> send_files_in_writable_folders(const platform::DriveRoot& root,
                                              const std::vector<std::string>& folders,
                                              PassSummary& summary);
  Result<void> finish_removed_register_documents(const platform::DriveRoot& root,
                                                 PassSummary& summary);
  Result<bool> adopt_ordinary_file(const platform::DriveRoot& root, const state::EntryRow& entry,
                                   PassSummary& summary);
  Result<void> sweep_drive(const platform::DriveRoot& root, PassSummary& summary);
  Result<void> retry_deferred_adoptions(const platform::DriveRoot& root, PassSummary& summary);
  Result<void> restore_unwatched_deletes(const platform::DriveRoot& root, bool fresh,
                                         PassSummary& summary);
  // A never-filled online-only file left empty while nothing watched, put back as the row's
  // placeholder: true when it was.
  Result<bool> put_back_emptied_placeholder(const platform::DriveRoot& root,
                                            const platform::LocalItem& item);
  // Removals that waited because the file was open, tried again (every pass).
  Result<void> retry_deferred_removals(const platform::DriveRoot& root, PassSummary& summary);
  // The recorded files among `rows` that hold nothing of their own, removed with their rows.
  Result<EntryFileRemoval> remove_entry_file(const platform::DriveRoot& root,
                                             const std::vector<state::EntryRow>& rows);
  // False only when the entry's path holds a placeholder file with nothing of its own.
  bool file_differs_from_record(const platform::DriveRoot& root, const state::EntryRow& entry,
                                bool queued);
  // The paths held by edits of removed register documents.
  Result<std::set<std::string, std::less<>>> retracted_edit_paths(
      std::string_view organisation_id) const;

  std::filesystem::path roots_dir;
  std::string device_label;
  SyncSettings settings;
  state::Store store;
  std::shared_ptr<remote::RemoteClient> client;
  std::shared_ptr<platform::Platform> platform;
  std::shared_ptr<SyncState> state;
  // Set by the walk for the pass it runs.
  ListedOrganisations listed;
  std::stop_token stop;
  // The entities the listing or page being applied moves: one of them standing in the way of
  // another's move is moved aside to a free name first, so swapped names can be applied.
  PathSet moving_entities;
  // While a page of rows is open: pins carried over to new files wait for the page's end,
  // since pinning starts a download whose callback needs the store.
  std::optional<std::vector<std::pair<std::string, std::string>>> pins_after_page;
  // While a page of the listing holds the store's lock: whether any delete is queued, asked
  // once as the page opens. None queued, no item of the page has a delete to drop.
  std::optional<bool> deletes_queued_in_page;
  // The entities kept for the next pass by this pass so far.
  PathSet kept_for_retry;
  // The entities whose placeholders this pass made for new rows.
  PassCreations created_here;
  // Where this pass's walk found each entity's placeholder (entity, path), once it walked.
  std::optional<std::map<std::string, std::string, std::less<>>> walked_places;
  // While a page of changes is applied: its records, fetched ahead.
  FetchAhead* fetched_ahead = nullptr;
  // Told of every folder the pass moved on the disk (organisation, from, to), once its rows
  // moved too: what the write-back was watching in it is watched at the new place.
  std::function<void(std::string_view, std::string_view, std::string_view)> folder_moved;
  // Where the write-back's intake last saw the entity's placeholder among the paths it watches
  // (organisation, entity): a file moved here whose move is not decided yet.
  std::function<std::optional<std::string>(std::string_view, std::string_view)> observed_place;
  // Tests only: runs between the decision to update a file and the update.
  std::function<void(const state::EntryRow&)> before_update;
};

}  // namespace yavorn::sync
