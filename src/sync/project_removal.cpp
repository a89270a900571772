// Taking a project's folder off the drive without losing what the user made in it, and the
// question the control channel asks before a project is excluded here.

#include <fmt/format.h>

#include <algorithm>

#include "log/log.h"
#include "sync/local_work.h"
#include "sync/orders.h"
#include "sync/sync_context.h"
#include "writeback/drive_paths.h"

namespace yavorn::sync {

namespace {

constexpr std::string_view kTarget = "yavorn_sync::sync";

bool is_file_row(const state::EntryRow& row) {
  return row.entity_type == state::EntityType::Document ||
         row.entity_type == state::EntityType::ProjectDocument;
}

// The two sets are keyed differently: `first` holds entity ids, `second` holds paths. A match in
// either is enough, so work queued under a path alone still counts for the row at that path.
bool is_queued(const std::pair<PathSet, PathSet>& queued, const state::EntryRow& row) {
  return queued.first.contains(row.entity_id) || queued.second.contains(row.path);
}

// An item path the platform would accept: no empty, "." or ".." component, no NUL, ':' or '\'.
// The host reads a '\' in a name as a deeper folder, so a name holding one must never be
// followed.
bool acceptable_item_path(std::string_view path) {
  if (path.empty()) return false;
  std::size_t start = 0;
  // Walks the components one at a time. "a/b" checks "a", then "b", and returns true at the last;
  // "a//b", "/a" and "a/" each yield an empty component and are refused.
  while (true) {
    const std::size_t slash = path.find('/', start);
    const std::string_view part = path.substr(
        start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (part.empty() || part == "." || part == "..") return false;
    // The length 3 is given because the text starts with a NUL: built from the literal alone, the
    // view would end there, be empty and match nothing.
    if (part.find_first_of(std::string_view("\0:\\", 3)) != std::string_view::npos) return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

// `path` must lie below `folder`. The extra 1 skips the slash: "Work/P/a/b.txt" below "Work/P"
// gives "a/b.txt". Passing the folder itself would make `substr` throw.
std::string below(std::string_view path, std::string_view folder) {
  return std::string(path.substr(folder.size() + 1));
}

}  // namespace

// Removes the files that still match their records, each with its row. A file the platform will
// not remove goes into `failed`, keeps its row and does not stop the others; a store error ends
// the call, with the earlier removals already done.
Result<EntryFileRemoval> SyncContext::remove_entry_file(const platform::DriveRoot& root,
                                                        const std::vector<state::EntryRow>& rows) {
  auto queued = queued_paths(store, root.organisation_id);
  if (!queued) return fail(queued.error());
  EntryFileRemoval result;
  for (const state::EntryRow& row : rows) {
    if (!is_file_row(row)) continue;
    // A file that differs is passed over without being put in `failed`, which is how
    // `remove_project` later tells user work to carry out from an unchanged file that was merely
    // stuck.
    if (file_differs_from_record(root, row, is_queued(*queued, row))) continue;
    if (auto removed = platform->remove_path(root, row.path); !removed) {
      log::warn(kTarget, "could not remove a file on retraction; kept",
                {log::text("path", row.path), log::display("error", removed.error())});
      result.failed.insert(row.path);
      continue;
    }
    // The row goes only after its file. Stopped between the two, the store still names a file that
    // is missing, which the next run treats as differing and does not count again.
    if (auto deleted = store.delete_entry(root.organisation_id, row.entity_id); !deleted) {
      return fail(deleted.error());
    }
    ++result.deleted;
  }
  return result;
}

// Works in an order that keeps user work recoverable: unchanged files are removed, what remains is
// carried to Kept files, emptied folders go deepest first, then the rows and last the queued work.
// Files that could not be moved do not make it fail; they are counted in `left`, and whether the
// folder itself is gone decides what is forgotten.
Result<void> SyncContext::remove_project(const platform::DriveRoot& root,
                                         const state::EntryRow& project_root, std::string_view code,
                                         PassSummary& summary) {
  const std::string& id = root.organisation_id;
  const std::string& folder = project_root.path;
  const std::string key = project_root.project_key();

  auto rows = store.entries_under(id, folder);
  if (!rows) return fail(rows.error());
  // Read before any file goes, so the work dropped at the end is exactly what was found here and
  // not something queued meanwhile.
  auto ops = queued_work_under(store, id, project_root, *rows);
  if (!ops) return fail(ops.error());

  auto removed = remove_entry_file(root, *rows);
  if (!removed) return fail(removed.error());
  const std::uint64_t deleted = removed->deleted;

  const auto organisation = store.organisation(id);
  if (!organisation) return fail(organisation.error());
  const std::string organisation_name =
      *organisation ? (*organisation)->name : root.organisation_name;
  const std::filesystem::path kept_folder = roots_dir / std::string(kKeptFilesFolder) /
                                            local_name(organisation_name) /
                                            local_name(project_root.name);

  // Listed only now, so the files just removed are not met again. The listing, not the rows,
  // drives the loop, which is how files without a record are found too.
  auto listed = platform->list_tree(root);
  if (!listed) return fail(listed.error());
  std::uint64_t kept = 0;
  std::uint64_t left = 0;
  std::vector<std::string> folders;
  for (const std::string& path : retain_under(*listed, folder)) {
    auto item = platform->inspect(root, path);
    if (!item) {
      ++left;
      continue;
    }
    if (!item->exists) continue;
    if (item->is_directory) {
      folders.push_back(path);
      continue;
    }
    // An online-only file has no content here to lose, so it is removed, never carried out. A
    // failure is only logged and does not add to `left`.
    if (item->is_placeholder == platform::PlaceholderKnown::Yes && !item->full) {
      if (auto gone = platform->remove_path(root, path); !gone) {
        log::debug(kTarget, "an online-only file could not be removed yet",
                   {log::text("path", path), log::display("error", gone.error())});
      }
      continue;
    }
    // This file matched its record, so it holds no user work to carry out; it stays in place with
    // its row.
    if (removed->failed.contains(path)) {
      ++left;
      continue;
    }
    auto carried = platform->carry_out(root, path, local_path(kept_folder, below(path, folder)));
    if (!carried) {
      ++left;
      log::warn(kTarget,
                "a file could not be carried out of the drive with its project; left where it "
                "is until the next attempt",
                {log::text("path", path), log::display("error", carried.error())});
      continue;
    }
    ++kept;
    // Forgotten straight after the move, so that an error later in the loop does not leave a
    // record of a file that is no longer on the drive.
    auto row = store.entry_by_path(id, path);
    if (!row) return fail(row.error());
    if (*row) {
      if (auto gone = store.delete_entry(id, (*row)->entity_id); !gone) return fail(gone.error());
    }
    log::info(kTarget, "carried out of the drive with its project",
              {log::text("path", path), log::text("kept", carried->string())});
  }

  // A folder must be emptied of its subfolders before it can go: "P/a/b" comes before "P/a". The
  // project's own folder is added after the sort and so is tried last.
  sort_deepest_first(folders);
  folders.push_back(folder);
  for (const std::string& path : folders) {
    if (auto gone = platform->remove_path(root, path); !gone) {
      log::debug(kTarget, "a folder of a retracted project is not empty yet",
                 {log::text("path", path), log::display("error", gone.error())});
    }
  }
  // A failed inspection counts as not gone, which keeps the project's row and its removal note.
  const auto there = platform->inspect(root, folder);
  const bool gone = there && !there->exists;

  // A row is kept only for an unchanged file that could not be removed and is still there, or
  // cannot be inspected. The others go, even that of a file that could not be carried out: a later
  // call finds it by the listing, not by its row.
  for (const state::EntryRow& row : *rows) {
    if (removed->failed.contains(row.path)) {
      const auto item = platform->inspect(root, row.path);
      if (!item || item->exists) continue;
    }
    if (auto forgotten = store.delete_entry(id, row.entity_id); !forgotten) {
      return fail(forgotten.error());
    }
  }
  if (gone) {
    if (auto forgotten = store.delete_entry(id, project_root.entity_id); !forgotten) {
      return fail(forgotten.error());
    }
  }
  // Dropped after the rows, so an error in any earlier step leaves the queue whole.
  for (const std::int64_t op : *ops) {
    if (auto dropped = store.delete_pending_op(op); !dropped) return fail(dropped.error());
  }

  log::info(kTarget, "project taken off this computer",
            {log::text("organisation", id), log::text("project", key), log::text("path", folder),
             log::display("deleted", deleted), log::display("kept", kept),
             log::display("left", left), log::display("dropped", ops->size())});
  summary.deleted += deleted;

  // With 3 files deleted, none kept and the folder gone, "excluded_here" announces nothing, while
  // another code does. With one file kept, both do.
  const bool announce = code == "excluded_here" ? kept != 0 : (deleted + kept != 0 || gone);
  SyncState::RemovalNote note;
  if (announce) note = state->note_project_removal(id, key, kept);
  if (gone) state->forget_project_removal(id, key);
  // The note was taken before `forget_project_removal` ran, and the report gives its `total` as
  // the kept count rather than this call's `kept`.
  if (note.noted) {
    summary.removals.push_back(RemovalReport{std::string(code), kept_folder.string(),
                                             RemovedProject{key, project_root.name, folder},
                                             note.total, deleted, ops->size()});
  }
  return {};
}

Result<UnsentWork> SyncContext::unsent_work_in_project(const state::Store& store,
                                                       platform::Platform& platform,
                                                       const platform::DriveRoot& root,
                                                       const state::EntryRow& project_root) {
  const std::string& id = root.organisation_id;
  const std::string& folder = project_root.path;
  auto queued = queued_paths(store, id);
  if (!queued) return fail(queued.error());
  auto listed = platform.list_tree(root);
  if (!listed) return fail(listed.error());

  UnsentWork work;
  // A name the item-path rules refuse is never followed: nothing under it is looked at.
  std::optional<std::string> refused;
  // One refused path is enough to remember: anything below it contains the same bad component, so
  // `acceptable_item_path` would refuse it again even if another refusal had replaced it.
  for (const std::string& path : retain_under(*listed, folder)) {
    if (refused && is_under(path, *refused)) continue;
    if (!acceptable_item_path(path)) {
      refused = path;
      continue;
    }
    auto item = platform.inspect(root, path);
    if (!item || !item->exists || item->is_directory) continue;
    // A link or a mount point is never sent, so it holds no unsent work.
    if (item->is_link) continue;
    if (item->is_placeholder == platform::PlaceholderKnown::Yes && !item->full) continue;
    auto row = store.entry_by_path(id, path);
    if (!row) return fail(row.error());
    // A file without a row has no record to match and so counts as unsent. With a row, the
    // comparison decides, and queued work on a file with content counts as a difference.
    bool unsent = true;
    if (*row) {
      unsent = sync::file_differs_from_record(platform, root, **row, is_queued(*queued, **row));
    }
    if (unsent) work.files.push_back(path);
  }
  std::sort(work.files.begin(), work.files.end());

  auto rows = store.entries_under(id, folder);
  if (!rows) return fail(rows.error());
  auto ops = queued_work_under(store, id, project_root, *rows);
  if (!ops) return fail(ops.error());
  // Counted apart from `files`, so an edited file that is also queued can show in both; the two
  // are not to be added up as a number of files.
  work.queued = ops->size();
  return work;
}

}  // namespace yavorn::sync
