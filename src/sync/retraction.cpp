// Taking a drive off this computer when access to it ends, building it back when access
// returns, and following the smaller access changes every change-feed page reports.

#include <fmt/format.h>

#include <algorithm>
#include <map>

#include "base/naming.h"
#include "log/log.h"
#include "sync/apply_outcome.h"
#include "sync/orders.h"
#include "sync/organisation_pass.h"
#include "sync/sync_context.h"
#include "writeback/drive_paths.h"

namespace yavorn::sync {

namespace {

constexpr std::string_view kTarget = "yavorn_sync::sync";

// The last component of an item path; a path without one counts as ignored.
bool ignored_last_name(std::string_view path) {
  // The text after the last slash is the name: "a/b.txt" gives "b.txt", while "a/" gives an empty
  // name and so counts as ignored.
  const auto slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  return name.empty() || naming::is_ignored_name(name);
}

// Whether any of the sorted paths lies under the folder: one range lookup, not a scan.
bool any_under(const std::set<std::string, std::less<>>& sorted, std::string_view folder) {
  // The slash matters: with "a", "a-b/x" and "a/c" recorded, a search from "a/" skips the first
  // two and lands on "a/c". If nothing lies below, the search may land on a later path such as
  // "a0", which the is_under check turns away.
  const std::string lower = std::string(folder) + "/";
  const auto found = sorted.lower_bound(lower);
  return found != sorted.end() && is_under(*found, folder);
}

}  // namespace

// Works in a fixed order: tree down, kept files recorded, queued operations dropped, root
// forgotten, withdrawal marked. The mark comes last, so an error on the way returns before the
// drive is marked as withdrawn.
Result<PassSummary> retract_drive(SyncContext& context, const state::OrganisationRow& organisation,
                                  std::string_view code, std::stop_token) {
  PassSummary summary;
  summary.organisation = organisation.id;
  auto stored = context.store.organisation(organisation.id);
  if (!stored) return fail(stored.error());
  // The stored row wins over the caller's, which may have been read earlier. It is a copy, so
  // root_path can still be logged and reported after forget_root.
  const state::OrganisationRow row = *stored ? **stored : organisation;
  // A drive without a root has no tree to take down: it is marked, and the summary carries no
  // removal report.
  if (!row.root_path) {
    if (auto marked = context.store.set_withdrawn(row.id, code); !marked) {
      return fail(marked.error());
    }
    return summary;
  }

  const platform::DriveRoot root{row.id, row.name, std::filesystem::path(*row.root_path)};
  auto taken = context.take_down_tree(root);
  if (!taken) return fail(taken.error());
  // These records outlive the root: follow_root reads them to reserve the drive's folder name, and
  // hand_back_kept_files sends the files on once access is back.
  for (const state::KeptFile& file : taken->kept_files) {
    if (auto kept = context.store.upsert_kept_file(file); !kept) return fail(kept.error());
  }
  auto dropped = context.store.delete_organisation_pending_ops(row.id);
  if (!dropped) return fail(dropped.error());
  if (auto forgotten = context.store.forget_root(row.id); !forgotten) {
    return fail(forgotten.error());
  }
  if (auto marked = context.store.set_withdrawn(row.id, code); !marked) {
    return fail(marked.error());
  }
  log::info(kTarget, "drive retracted: access withdrawn",
            {log::text("organisation", row.id), log::text("code", code),
             log::text("path", *row.root_path), log::display("deleted", taken->deleted),
             log::display("kept", taken->kept), log::display("dropped", *dropped)});
  summary.retraction = RemovalReport{std::string(code), *row.root_path, std::nullopt,
                                     taken->kept,       taken->deleted, *dropped};
  return summary;
}

// An AccessWithdrawn error becomes a successful summary that reports the retraction; an error of
// another kind goes back to the caller unchanged.
Result<PassSummary> SyncContext::retract_if_withdrawn(const state::OrganisationRow& organisation,
                                                      const EngineError& error) {
  if (error.kind() != EngineError::Kind::AccessWithdrawn) return fail(error);
  log::warn(kTarget, "the server says access to this drive is withdrawn",
            {log::text("organisation", organisation.id), log::text("code", error.code()),
             log::text("message", error.message())});
  return retract_drive(*this, organisation, error.code(), stop);
}

// Removes what the rows allow, then lists what is still on the disk to learn what was kept. Both
// retract_drive and follow_root use it, the latter when the recorded root lies outside the roots
// folder. It clears the cursor but leaves clearing the remaining rows to the caller.
Result<TreeTakeDown> SyncContext::take_down_tree(const platform::DriveRoot& root) {
  const std::string& id = root.organisation_id;
  // The cursor goes before any file does: if a later step fails, no cursor is left that would
  // continue a listing over a half-removed tree.
  if (auto cleared = store.set_cursor(id, std::nullopt); !cleared) return fail(cleared.error());
  if (auto cleared = store.delete_organisation_retracted_edits(id); !cleared) {
    return fail(cleared.error());
  }
  auto rows = store.entries(id);
  if (!rows) return fail(rows.error());
  // Reversing the rows puts what a folder holds ahead of the folder itself, so a folder's contents
  // are dealt with before its own removal is tried.
  std::vector<state::EntryRow> children_first(rows->rbegin(), rows->rend());

  TreeTakeDown result;
  auto removed = remove_entry_file(root, children_first);
  if (!removed) return fail(removed.error());
  result.deleted = removed->deleted;

  // The rows as they were: a removed file's row is gone from the store, but its path no
  // longer holds anything, so the listing below never meets it.
  std::map<std::string, const state::EntryRow*, std::less<>> by_path;
  // The map answers which row a path has; this ordered set is what any_under searches for paths
  // below a folder. The map's pointers lead into `rows`, which must stay unchanged until the loop
  // ends.
  std::set<std::string, std::less<>> recorded;
  for (const state::EntryRow& row : *rows) {
    by_path.emplace(row.path, &row);
    recorded.insert(row.path);
  }

  auto listed = platform->list_tree(root);
  if (!listed) return fail(listed.error());
  for (const std::string& path : *listed) {
    auto item = platform->inspect(root, path);
    if (!item || !item->exists) continue;
    const auto row = by_path.find(path);
    const state::EntryRow* recorded_row = row == by_path.end() ? nullptr : row->second;
    if (item->is_directory) {
      // A folder is noted as kept when it has no row, its name is not ignored and no recorded path
      // lies below it. With "Org/a.txt" recorded, an unrecorded "Org" is passed over, but an empty
      // "Org/new" is noted. Folders do not raise `kept`, which counts files.
      if (recorded_row || ignored_last_name(path) || any_under(recorded, path)) continue;
      result.kept_files.push_back(kept_file_at(id, path));
      continue;
    }
    // A placeholder that is not full lacks some of its bytes, so there is no whole file to keep.
    // Only a definite Yes is skipped here; any other answer leads on to keeping the file.
    if (item->is_placeholder == platform::PlaceholderKnown::Yes && !item->full) continue;
    ++result.kept;
    if (recorded_row) {
      // The count above can exceed the files listed: a recorded file without a baseline, or an
      // unrecorded one with an ignored name, is counted but gets no kept-file record.
      if (has_baseline(*recorded_row)) result.kept_files.push_back(kept_file_from(*recorded_row));
    } else if (!ignored_last_name(path)) {
      result.kept_files.push_back(kept_file_at(id, path));
    }
  }

  // Detaching waits until the listing and the inspections through the platform are done.
  if (auto detached = platform->detach_root(root); !detached) return fail(detached.error());
  return result;
}

// Compares the page with the stored access and acts on a difference. The new values are stored
// first, so a later page that repeats them returns early instead of asking for another
// enumeration.
Result<void> SyncContext::note_drive_access(const platform::DriveRoot& root,
                                            const wire::DeltaPage& page, bool enumerating,
                                            PassSummary& summary) {
  const std::string& id = root.organisation_id;
  auto stored = store.organisation(id);
  if (!stored) return fail(stored.error());
  if (!*stored) return {};
  // This row holds the values from before the write below, and the later comparison with
  // drive_writable depends on that.
  const state::OrganisationRow& row = **stored;

  // A page that does not carry the flag counts as writable.
  const bool writable = page.organisation_writable.value_or(true);
  const std::optional<std::string>& key = page.access_key;
  if (writable == row.drive_writable && key == row.access_key) return {};
  if (auto written = store.set_drive_access(
          id, writable, key ? std::optional<std::string_view>(*key) : std::nullopt);
      !written) {
    return fail(written.error());
  }

  const auto enumerate_again = [&]() -> Result<void> {
    log::info(kTarget, "this computer's access to the drive changed; enumerating again",
              {log::text("organisation", id)});
    // The stored time is cleared first; if that write fails, the wait held in `state` is left as
    // it was.
    if (auto cleared = store.clear_last_enumerated_at(id); !cleared) return fail(cleared.error());
    state->drop_enumeration_wait(id);
    return {};
  };

  // Only the key changed here. With "k1" stored and "k2" on the page, the drive is enumerated
  // again, unless this pass is already enumerating or the page has no key.
  if (writable == row.drive_writable) {
    if (!key || enumerating) return {};
    return enumerate_again();
  }

  log::info(kTarget, "whether this computer may change the organisation's drive has changed",
            {log::text("organisation", id), log::display("writable", writable)});
  // The guards are reconciled when writability changes in either direction. A transient failure is
  // deferred, and the steps below still run.
  auto guarded =
      defer_transient("guard reconciliation", root.root.string(), platform->reconcile_guards(root));
  if (!guarded) return fail(guarded.error());
  if (writable) summary.writable_folders.emplace_back(kOrganisationFolder);
  if (!enumerating) return enumerate_again();
  return {};
}

// Needs the drive's rows to be back in the store: a kept file with an entity id but no row is
// skipped, and its record is deleted with the others at the end.
Result<void> SyncContext::hand_back_kept_files(const platform::DriveRoot& root,
                                               PassSummary& summary) {
  const std::string& id = root.organisation_id;
  auto kept = store.kept_files(id);
  if (!kept) return fail(kept.error());
  if (kept->empty()) return {};

  std::uint64_t baselines = 0;
  std::uint64_t handed = 0;
  for (const state::KeptFile& file : *kept) {
    auto item = platform->inspect(root, file.path);
    if (!item || !item->exists) continue;
    if (file.entity_id) {
      auto row = store.entry(id, *file.entity_id);
      if (!row) return fail(row.error());
      if (!*row) continue;
      const state::EntryRow& entry = **row;
      // The old baseline fits only while the row still names the same path and version and an
      // ordinary file lies there. A file kept at version 7 whose row now says 8 is not handed
      // over.
      const bool same = entry.path == file.path && entry.version == file.version &&
                        !has_baseline(entry) && !item->is_directory &&
                        item->is_placeholder == platform::PlaceholderKnown::No;
      if (!same) continue;
      const auto size =
          file.local_size ? std::optional<std::int64_t>(static_cast<std::int64_t>(*file.local_size))
                          : std::nullopt;
      // The baseline takes the size, time and checksum recorded at the retraction, not those of
      // the file now, so an edit made since then can still be told apart. It is stored before the
      // file is handed over.
      if (auto set = store.set_local_baseline(id, entry.entity_id, state::LocalState::Hydrated,
                                              size, file.local_mtime, file.local_checksum);
          !set) {
        return fail(set.error());
      }
      ++baselines;
    }
    platform->hand_to_writeback(id, file.path);
    ++summary.nominated;
    summary.nominated_paths.insert(file.path);
    ++handed;
  }
  // Records are deleted after the whole loop, so an error on the way keeps them for another call.
  // Files given a baseline before the error then fail the has_baseline test and are not handed
  // over twice.
  if (auto forgotten = store.delete_organisation_kept_files(id); !forgotten) {
    return fail(forgotten.error());
  }
  log::info(kTarget, "access is back: what the retraction kept was handed to the write-back",
            {log::text("organisation", id), log::display("kept", kept->size()),
             log::display("baselines", baselines), log::display("handed", handed)});
  return {};
}

// Makes documents read-only again where the store says so, leaving out paths that hold a retracted
// edit. A transient failure is deferred rather than returned.
Result<void> SyncContext::repair_read_only(const platform::DriveRoot& root) {
  auto held = retracted_edit_paths(root.organisation_id);
  if (!held) return fail(held.error());
  const std::set<std::string> held_paths(held->begin(), held->end());
  // Read through their own index: a drive's other rows are not walked for them.
  auto documents = store.read_only_documents(root.organisation_id);
  if (!documents) return fail(documents.error());
  std::vector<std::string> candidates;
  for (state::ReadOnlyDocument& document : *documents) {
    // A file this pass made was made read-only just now: the periodic repair looks at it later.
    if (!held_paths.contains(document.path) && !created_here.contains(document.entity_id)) {
      candidates.push_back(std::move(document.path));
    }
  }
  // The order of the rows read whole: parents first.
  sort_parents_first(candidates);
  auto restored = defer_transient("read-only repair", root.root.string(),
                                  platform->restore_read_only(root, candidates));
  if (!restored) return fail(restored.error());
  return {};
}

// Several edits at one path become one element. The sweeps and the read-only repair use the set to
// leave such paths alone.
Result<std::set<std::string, std::less<>>> SyncContext::retracted_edit_paths(
    std::string_view organisation_id) const {
  auto edits = store.retracted_edits(organisation_id);
  if (!edits) return fail(edits.error());
  std::set<std::string, std::less<>> paths;
  for (const state::RetractedEdit& edit : *edits) paths.insert(edit.path);
  return paths;
}

}  // namespace yavorn::sync
