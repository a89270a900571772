// What the watcher and the callbacks cannot see: ordinary files left where placeholders should
// be, changes made while the agent was not running, deletes and new files made while nothing
// watched, and removals that waited for a file to be closed.

#include <fmt/format.h>

#include <algorithm>
#include <map>

#include "base/item_path.h"
#include "base/naming.h"
#include "log/log.h"
#include "platform/content_checksum.h"
#include "platform/tree_walk.h"
#include "state/entry_walk.h"
#include "sync/apply.h"
#include "sync/apply_outcome.h"
#include "sync/orders.h"
#include "sync/sync_context.h"
#include "writeback/drive_paths.h"
#include "writeback/moved_out.h"

namespace yavorn::sync {

namespace {

constexpr std::string_view kTarget = "yavorn_sync::sync";

// A document recorded without any local baseline: what an ordinary file at its path may be
// taken back as.
bool adoption_candidate(const state::EntryRow& row) {
  return is_file_kind(row.entity_type) && !row.local_size && !row.local_mtime &&
         !row.local_checksum;
}

// A placeholder of this entity that holds nothing the service lacks.
bool in_sync_placeholder(const platform::LocalItem& item, std::string_view entity) {
  return item.exists && !item.is_directory && !item.is_link &&
         item.is_placeholder == platform::PlaceholderKnown::Yes && item.in_sync && item.entity &&
         *item.entity == entity;
}

// Whether the path lies under one of the folders: its ancestors looked up, not every folder.
bool under_any(const PathSet& folders, std::string_view path) {
  for (auto parent = parent_path(path); parent; parent = parent_path(*parent)) {
    if (folders.contains(*parent)) return true;
  }
  return false;
}

// Whether a recorded placeholder was written since its stamp while nothing watched: then its
// bytes are the user's and the write-back decides them. A full one keeps its record (a save
// over an online-only file leaves it full: the truncating open raised no event, and the first
// write found nothing missing in an empty file). A partial one's record would go on saying
// its bytes are missing, and every read of it would fail: its record goes.
bool written_since_stamp(const platform::DriveRoot& root, const platform::LocalItem& item) {
  if (item.is_directory || item.is_link || item.is_placeholder != platform::PlaceholderKnown::Yes ||
      item.in_sync) {
    return false;
  }
  if (item.full) {
    log::info(kTarget, "a file was written while nothing watched; handed to the write-back",
              {log::text("path", item.path)});
    return true;
  }
  auto dropped = platform::drop_written_record(root, item.path);
  if (!dropped) {
    log::debug(kTarget, "could not tell whether an online-only file was written over",
               {log::text("path", item.path), log::display("error", dropped.error())});
    return false;
  }
  if (*dropped) {
    log::info(kTarget,
              "an online-only file was written over while nothing watched; its bytes are the "
              "user's",
              {log::text("path", item.path)});
  }
  return *dropped;
}

// An online-only file, now empty and no longer as its stamp: an overwrite whose open truncated
// it while nothing could serve its bytes (the write then failed), or an emptying that cannot
// be told from one. Put back when nothing was ever read from it (put_back_emptied_placeholder
// asks the row): the service's bytes were never here to lose.
bool emptied_while_unwatched(const platform::LocalItem& item) {
  return !item.is_directory && !item.is_link &&
         item.is_placeholder == platform::PlaceholderKnown::Yes && !item.in_sync &&
         item.size == 0 && item.entity.has_value();
}

}  // namespace

Result<bool> SyncContext::adopt_ordinary_file(const platform::DriveRoot& root,
                                              const state::EntryRow& entry, PassSummary& summary) {
  const std::string& id = root.organisation_id;
  const bool was_deferred = state->clear_deferred_adoption(id, entry.path);
  auto item = platform->inspect(root, entry.path);
  if (!item) {
    log::debug(kTarget, "the disk would not say what is at this path",
               {log::text("path", entry.path), log::display("error", item.error())});
    return false;
  }
  if (!adoption_candidate(entry) || !item->exists || item->is_directory ||
      item->is_placeholder != platform::PlaceholderKnown::No) {
    return false;
  }

  bool proven = false;
  std::optional<std::string> checksum;
  if (entry.size && *entry.size >= 0 && static_cast<std::uint64_t>(*entry.size) == item->size) {
    if (!entry.checksum) {
      proven = true;
    } else {
      auto computed = platform::content_checksum(*platform, root, entry.path, item->size);
      if (!computed) {
        log::debug(kTarget, "the file could not be read to prove its bytes",
                   {log::text("path", entry.path), log::display("error", computed.error())});
        return false;
      }
      if (*computed == *entry.checksum) {
        proven = true;
        checksum = std::move(*computed);
      }
    }
  }

  if (!proven) {
    constexpr std::string_view kStranded =
        "an ordinary file sits where a placeholder should, and its bytes are not the record's: "
        "left as it is";
    if (entry.size) {
      log::warn(kTarget, kStranded,
                {log::text("path", entry.path), log::display("on_disk", item->size),
                 log::display("recorded", *entry.size)});
    } else {
      log::warn(kTarget, kStranded,
                {log::text("path", entry.path), log::display("on_disk", item->size)});
    }
    ++summary.stranded;
    platform->hand_to_writeback(id, entry.path);
    return false;
  }

  auto converted = platform->convert_to_placeholder(root, entry);
  if (!converted && converted.error().is_in_use()) {
    state->defer_adoption(id, entry.path);
    if (was_deferred) {
      log::debug(kTarget, "adoption still deferred: the file is open",
                 {log::text("path", entry.path), log::display("error", converted.error())});
    } else {
      log::warn(kTarget, "adoption deferred: the file is open; asked again every pass",
                {log::text("path", entry.path), log::display("error", converted.error())});
    }
    return false;
  }
  auto outcome = defer_transient("adoption", entry.path, converted);
  if (!outcome) return fail(outcome.error());
  if (*outcome != ApplyOutcome::Done) return false;
  if (auto set = store.set_local_baseline(
          id, entry.entity_id, state::LocalState::Hydrated, static_cast<std::int64_t>(item->size),
          item->mtime_ms, checksum ? std::optional<std::string_view>(*checksum) : std::nullopt);
      !set) {
    return fail(set.error());
  }
  ++summary.adopted;
  log::info(kTarget, "took back a file the drive had left as an ordinary one",
            {log::text("path", entry.path)});
  return true;
}

Result<void> SyncContext::sweep_drive(const platform::DriveRoot& root, PassSummary& summary) {
  const std::uint64_t adopted = summary.adopted;
  const std::uint64_t stranded = summary.stranded;
  const std::uint64_t nominated = summary.nominated;

  auto held = retracted_edit_paths(root.organisation_id);
  if (!held) return fail(held.error());
  auto walked = state::for_each_entry(store, root.organisation_id, [&](const state::EntryRow& row) {
    if (held->contains(row.path) || created_here.contains(row.entity_id)) return Result<void>();
    if (adoption_candidate(row)) {
      auto adopted_one = adopt_ordinary_file(root, row, summary);
      const Result<void> outcome =
          adopted_one ? Result<void>() : Result<void>(fail(adopted_one.error()));
      return carry_on(row.path, outcome, summary);
    }
    nominate_change(root, row.path, inspect_entry_file(root, row).has_value(), summary);
    return Result<void>();
  });
  if (!walked) return fail(walked.error());
  // Files that left the drive while nothing could reach them: their deletes are looked at
  // again.
  auto waiting = store.waiting_marked_handles(root.organisation_id);
  if (!waiting) return fail(waiting.error());
  for (const state::MarkedHandle& kept : *waiting) {
    auto row = store.entry(root.organisation_id, kept.entity_id);
    if (!row) return fail(row.error());
    if (!*row || (*row)->local_state != state::LocalState::Placeholder) continue;
    auto item = platform->inspect(root, (*row)->path);
    if (!item || item->exists) continue;
    platform->hand_to_writeback(root.organisation_id, (*row)->path);
  }

  if (summary.adopted != adopted || summary.stranded != stranded ||
      summary.nominated != nominated) {
    log::info(kTarget,
              "swept the drive for files it had left as ordinary files, and for changes made "
              "while nothing watched",
              {log::text("organisation", root.organisation_id),
               log::display("adopted", summary.adopted - adopted),
               log::display("stranded", summary.stranded - stranded),
               log::display("nominated", summary.nominated - nominated)});
  }
  return retry_deferred_removals(root, summary);
}

Result<void> SyncContext::retry_deferred_adoptions(const platform::DriveRoot& root,
                                                   PassSummary& summary) {
  const std::string& id = root.organisation_id;
  std::vector<std::string> paths = state->deferred_adoptions(id);
  sort_paths(paths);
  if (!paths.empty()) {
    auto held = retracted_edit_paths(id);
    if (!held) return fail(held.error());
    for (const std::string& path : paths) {
      auto row = store.entry_by_path(id, path);
      if (!row) return fail(row.error());
      if (!*row || !adoption_candidate(**row) || held->contains(path)) continue;
      auto adopted = adopt_ordinary_file(root, **row, summary);
      const Result<void> outcome = adopted ? Result<void>() : Result<void>(fail(adopted.error()));
      if (auto carried = carry_on(path, outcome, summary); !carried) return fail(carried.error());
    }
  }
  return retry_deferred_removals(root, summary);
}

Result<void> SyncContext::retry_deferred_removals(const platform::DriveRoot& root,
                                                  PassSummary& summary) {
  const std::string& id = root.organisation_id;
  for (const SyncState::DeferredRemoval& removal : state->deferred_removals(id)) {
    const auto attempt = [&]() -> Result<void> {
      auto item = platform->inspect(root, removal.path);
      if (!item) return {};  // asked again next pass
      // The path is the service's again, or nothing is left to remove.
      auto row = store.entry_by_path(id, removal.path);
      if (!row) return fail(row.error());
      if (*row || !item->exists) {
        state->clear_deferred_removal(id, removal.path);
        return {};
      }
      const bool ours = item->is_placeholder == platform::PlaceholderKnown::Yes && !item->is_link &&
                        item->entity && *item->entity == removal.entity_id;
      const bool edited =
          !item->is_directory && !item->is_link &&
          (item->is_placeholder == platform::PlaceholderKnown::No || (ours && !item->in_sync));
      if (edited) {
        // Changed since the service removed it: the user's work, so the write-back decides.
        state->clear_deferred_removal(id, removal.path);
        nominate_change(root, removal.path, true, summary);
        return {};
      }
      if (!ours) {
        // Something else lives at the path now: neither ours to remove nor to send.
        state->clear_deferred_removal(id, removal.path);
        return {};
      }
      auto removed = platform->remove_path(root, removal.path);
      if (!removed && removed.error().is_in_use()) {
        // Said once when it was deferred; every pass asks again without a warning.
        log::debug(kTarget, "a removal still waits: the file is open",
                   {log::text("path", removal.path), log::display("error", removed.error())});
        return {};
      }
      state->clear_deferred_removal(id, removal.path);
      if (!removed) {
        if (removed.error().is_not_found()) return {};
        return fail(removed.error());
      }
      log::info(kTarget, "the server's change reached the disk",
                {log::text("remote", "deleted"), log::text("path", removal.path),
                 log::text("entity", removal.entity_id)});
      return {};
    };
    if (auto carried = carry_on(removal.path, attempt(), summary); !carried) {
      return fail(carried.error());
    }
  }
  return {};
}

Result<void> SyncContext::restore_unwatched_deletes(const platform::DriveRoot& root, bool fresh,
                                                    PassSummary& summary) {
  const std::string& id = root.organisation_id;
  // The walk reads names only; an item's state is read where a decision needs it: every
  // unrecorded item, and every recorded one this pass did not make.
  auto listed = platform->list_tree(root);
  if (!listed) return fail(listed.error());
  std::vector<std::string> on_disk = std::move(*listed);
  std::erase_if(on_disk,
                [](const std::string& path) { return naming::is_ignored_name(file_name(path)); });
  std::sort(on_disk.begin(), on_disk.end());
  on_disk.erase(std::unique(on_disk.begin(), on_disk.end()), on_disk.end());
  // Which paths on disk have a row and which of those to look at, one flag each, and the full
  // rows of the few that are gone: a whole drive's rows are never held beside the listing.
  std::vector<bool> recorded(on_disk.size(), false);
  std::vector<bool> look_at(on_disk.size(), false);
  std::vector<state::EntryRow> vanished;
  auto walked = state::for_each_entry(store, id, [&](const state::EntryRow& row) {
    const auto at = std::lower_bound(on_disk.begin(), on_disk.end(), row.path);
    if (at != on_disk.end() && *at == row.path) {
      const auto index = static_cast<std::size_t>(at - on_disk.begin());
      recorded[index] = true;
      look_at[index] = !created_here.contains(row.entity_id);
    } else {
      vanished.push_back(row);
    }
    return Result<void>();
  });
  if (!walked) return fail(walked.error());
  auto queued = queued_paths(store, id);
  if (!queued) return fail(queued.error());
  auto held = retracted_edit_paths(id);
  if (!held) return fail(held.error());

  const std::uint64_t restored = summary.restored;
  const std::uint64_t found = summary.found;
  const std::uint64_t refused = summary.refused;
  std::uint64_t left = 0;
  std::uint64_t removed = 0;
  PathSet moved_entities;
  // Recorded path -> where a moved folder is now.
  std::map<std::string, std::string, std::less<>> moved_folders_now;
  // (where it is now, its recorded path) of every recorded entity found at an unrecorded path.
  std::vector<std::pair<std::size_t, std::string>> moved;

  // An unrecorded item is the write-back's to decide, except on a fresh drive.
  const auto hand_unrecorded = [&](const std::string& path) -> Result<void> {
    if (fresh) {
      log::debug(kTarget, "on the disk from before this connection; left where it is",
                 {log::text("path", path)});
      ++left;
      return {};
    }
    auto area = locate_ancestor_entry(store, id, path);
    if (!area) return fail(area.error());
    if (*area && ((*area)->area == AncestorArea::ReadOnlyFolder ||
                  (*area)->area == AncestorArea::ProjectTree)) {
      ++summary.refused;
    } else {
      ++summary.found;
      summary.nominated_paths.insert(path);
    }
    platform->hand_to_writeback(id, path);
    return {};
  };

  for (std::size_t at = 0; at < on_disk.size(); ++at) {
    const std::string& path = on_disk[at];
    if (recorded[at]) {
      if (!look_at[at]) continue;
      auto inspected = platform->inspect(root, path);
      if (!inspected || !inspected->exists) continue;
      if (emptied_while_unwatched(*inspected)) {
        auto put_back = put_back_emptied_placeholder(root, *inspected);
        if (!put_back) return fail(put_back.error());
        if (*put_back) continue;
      }
      nominate_change(root, path, written_since_stamp(root, *inspected), summary);
      continue;
    }
    if (queued->second.contains(path) || held->contains(path)) continue;
    auto inspected = platform->inspect(root, path);
    if (!inspected || !inspected->exists) continue;
    const platform::LocalItem* item = &*inspected;
    if (item->entity) {
      auto row = store.entry(id, *item->entity);
      if (!row) return fail(row.error());
      if (*row) {
        moved_entities.insert(*item->entity);
        if (!is_file_kind((*row)->entity_type)) moved_folders_now.emplace((*row)->path, path);
        moved.emplace_back(at, (*row)->path);
        continue;
      } else if (in_sync_placeholder(*item, *item->entity) &&
                 !queued->first.contains(*item->entity)) {
        // The service removed it while the file was open, and nothing was changed in it since:
        // handing it over would make the removed document again.
        if (auto gone = platform->remove_path(root, path); gone) {
          ++removed;
          log::info(kTarget, "removed a file the server had deleted while it was open",
                    {log::text("path", path), log::text("entity", *item->entity)});
          continue;
        }
      }
    }
    if (item->is_directory) {
      auto below = store.has_entries_under(id, path);
      if (!below) return fail(below.error());
      if (*below) continue;
    }
    if (auto handed = hand_unrecorded(path); !handed) return fail(handed.error());
  }
  // A moved entity whose place follows from its folder's move moved with it; any other is
  // handed over, so its own move is decided (a folder's path sorts before what it holds). Its
  // recorded path goes with it, as the watcher reports both ends of a move: should the new
  // path be gone before the intake looks, the entity is looked for again from the recorded
  // one, and found nowhere it is a removal there.
  for (const auto& [at, recorded_path] : moved) {
    const std::string& path = on_disk[at];
    std::optional<std::string> follows;
    for (auto parent = parent_path(recorded_path); parent; parent = parent_path(*parent)) {
      if (const auto now = moved_folders_now.find(*parent); now != moved_folders_now.end()) {
        follows = now->second + recorded_path.substr(parent->size());
        break;
      }
    }
    if (follows == path) continue;
    if (auto handed = hand_unrecorded(path); !handed) return fail(handed.error());
    if (!fresh) platform->hand_to_writeback(id, recorded_path);
  }

  std::stable_sort(
      vanished.begin(), vanished.end(),
      [](const state::EntryRow& a, const state::EntryRow& b) { return a.path < b.path; });
  PathSet moved_folders;
  for (const state::EntryRow& vanished_row : vanished) {
    const state::EntryRow* row = &vanished_row;
    if (!is_file_kind(row->entity_type) && moved_entities.contains(row->entity_id)) {
      moved_folders.insert(row->path);
    }
  }
  PathSet restored_paths;
  for (const state::EntryRow& vanished_row : vanished) {
    const state::EntryRow* row = &vanished_row;
    if (moved_entities.contains(row->entity_id) || queued->first.contains(row->entity_id)) continue;
    if (under_any(moved_folders, row->path)) continue;
    // Its folder went after the walk listed it (moved while the catch-up ran: the watcher
    // tells the write-back): put back, it would make the folder again beside the moved one.
    if (const auto parent = parent_path(row->path);
        parent && parent->find('/') != std::string::npos) {
      auto there = platform->inspect(root, *parent);
      if (!there || !there->exists) continue;
    }
    // A file whose bytes were not all here that was moved out of the drive keeps them: its
    // delete fills it first. Put back, it would fail every read where the user put it.
    if (is_file_kind(row->entity_type) && row->local_state == state::LocalState::Placeholder) {
      const auto left = writeback::look_for_left_file(store, root, *row);
      if (left == writeback::LeftDrive::Waits) continue;
      if (left == writeback::LeftDrive::Reachable) {
        log::info(kTarget,
                  "a file left the drive while nothing was watching; handed to the write-back",
                  {log::text("path", row->path), log::text("entity", row->entity_id)});
        platform->hand_to_writeback(id, row->path);
        continue;
      }
    }
    auto created = defer_transient("restore", row->path, platform->create_placeholder(root, *row));
    if (!created) return fail(created.error());
    if (*created != ApplyOutcome::Done) continue;
    if (is_file_kind(row->entity_type)) {
      if (auto set = store.set_local_baseline(id, row->entity_id, state::LocalState::Placeholder,
                                              std::nullopt, std::nullopt, std::nullopt);
          !set) {
        return fail(set.error());
      }
    }
    if (row->pinned) {
      auto pinned = defer_transient("pin", row->path, platform->set_pinned(root, row->path, true));
      if (!pinned) return fail(pinned.error());
    }
    if (!under_any(restored_paths, row->path)) ++summary.restored;
    restored_paths.insert(row->path);
    log::info(kTarget,
              "put back what went while nothing was watching: a delete reaches Yavorn only while "
              "the drive is running",
              {log::text("path", row->path), log::text("entity", row->entity_id)});
  }

  if (summary.restored != restored || summary.found != found || summary.refused != refused ||
      left != 0 || removed != 0) {
    log::info(kTarget, "caught up with the disk as it was left while nothing was watching",
              {log::text("organisation", id), log::display("restored", summary.restored - restored),
               log::display("found", summary.found - found),
               log::display("refused", summary.refused - refused), log::display("left", left)});
  }
  return {};
}

Result<bool> SyncContext::put_back_emptied_placeholder(const platform::DriveRoot& root,
                                                       const platform::LocalItem& item) {
  const std::string& id = root.organisation_id;
  auto row = store.entry_by_path(id, item.path);
  if (!row) return fail(row.error());
  if (!*row || (*row)->entity_id != *item.entity || !is_file_kind((*row)->entity_type) ||
      !(*row)->size || *(*row)->size <= 0 || !adoption_candidate(**row)) {
    return false;
  }
  const state::EntryRow& entry = **row;
  if (auto removed = platform->remove_path(root, item.path); !removed) {
    log::debug(kTarget, "an emptied online-only file could not be taken away",
               {log::text("path", item.path), log::display("error", removed.error())});
    return false;
  }
  auto created = defer_transient("restore", entry.path, platform->create_placeholder(root, entry));
  if (!created) return fail(created.error());
  if (*created != ApplyOutcome::Done) return true;
  if (auto set = store.set_local_baseline(id, entry.entity_id, state::LocalState::Placeholder,
                                          std::nullopt, std::nullopt, std::nullopt);
      !set) {
    return fail(set.error());
  }
  if (entry.pinned) {
    auto pinned = defer_transient("pin", entry.path, platform->set_pinned(root, entry.path, true));
    if (!pinned) return fail(pinned.error());
  }
  log::info(kTarget,
            "an online-only file was found empty after a stop; put back as the service has it",
            {log::text("path", entry.path), log::text("entity", entry.entity_id)});
  return true;
}

}  // namespace yavorn::sync
