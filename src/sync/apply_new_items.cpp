// The service's new items placed: each under its folder where that folder stands on this
// computer now, plain new files made in one call, each item's row and pin written after it.
#include <variant>

#include "log/log.h"
#include "sync/apply.h"
#include "sync/apply_outcome.h"
#include "sync/apply_shared.h"
#include "sync/orders.h"
#include "sync/sync_context.h"
#include "writeback/drive_paths.h"
#include "writeback/write_op.h"

namespace yavorn::sync {

using namespace apply_detail;

namespace {

constexpr std::string_view kTarget = "yavorn_sync::sync";

using state::EntityType;
using state::EntryRow;

}  // namespace

Result<void> SyncContext::after_new_entry(const platform::DriveRoot& root, const EntryRow& entry,
                                          bool pin_kept, const Result<void>& created,
                                          PassSummary& summary) {
  auto outcome = defer_transient("create", entry.path, created);
  if (!outcome) return fail(outcome.error());
  if (*outcome == ApplyOutcome::Done) {
    ++summary.created;
    created_here.add(entry.entity_id);
    log::info(kTarget, kReached,
              {log::text("remote", "created"), log::text("path", entry.path),
               log::text("entity", entry.entity_id)});
  } else if (*outcome == ApplyOutcome::DeferredMismatch) {
    ++summary.deferred;
  }
  if (auto written = store.upsert_entry(entry); !written) return fail(written.error());
  if (pin_kept && *outcome == ApplyOutcome::Done && pins_after_page) {
    pins_after_page->emplace_back(entry.path, entry.entity_id);
  } else if (pin_kept && *outcome == ApplyOutcome::Done) {
    auto pinned = defer_transient("pin", entry.path, platform->set_pinned(root, entry.path, true));
    if (!pinned) return fail(pinned.error());
    log::info(kTarget, "kept the pin on a file the server replaced",
              {log::text("path", entry.path), log::text("entity", entry.entity_id)});
  }
  return {};
}

Result<std::optional<std::string>> SyncContext::folder_place(
    const platform::DriveRoot& root, std::string_view folder,
    const std::optional<std::string>& folder_id) {
  const std::string& id = root.organisation_id;
  // A fixed top folder, or one this pass made while the watcher ran, is where it was made.
  if (folder.find('/') == std::string_view::npos) return std::string(folder);
  if (folder_id && created_here.contains(*folder_id)) return std::string(folder);
  auto row = store.entry_by_path(id, folder);
  if (!row) return fail(row.error());
  // A folder nothing records is made on the way, as it always was.
  if (!*row || is_file_kind((*row)->entity_type)) return std::string(folder);
  if (created_here.contains((*row)->entity_id)) return std::string(folder);
  auto there = platform->inspect(root, folder);
  if (!there) return std::string(folder);
  if (there->exists && there->is_directory && !there->is_link &&
      (there->is_placeholder != platform::PlaceholderKnown::Yes || !there->entity ||
       *there->entity == (*row)->entity_id)) {
    return std::string(folder);
  }
  // Moved here and not yet sent: it is where its queued renames, or those of a folder above
  // it, put it.
  auto queued = QueuedMoves::read(store, id);
  if (!queued) return fail(queued.error());
  if (const std::string now = queued->follow(std::string(folder)); now != folder) {
    auto moved = platform->inspect(root, now);
    if (moved && moved->exists && moved->is_directory && !moved->is_link) return now;
  }
  // Removed here, and the delete waits to be checked against what the service holds now:
  // the folder comes back with the service's new item, as the check may keep it.
  auto deletes = store.pending_ops_of_kind(id, "delete");
  if (!deletes) return fail(deletes.error());
  PathSet deleted;
  for (const state::PendingOp& op : *deletes) {
    auto read = writeback::WriteOp::deserialize(op.payload);
    if (!read) continue;
    if (const auto* gone = std::get_if<writeback::WriteOp::Delete>(&read->op)) {
      deleted.insert(gone->entity_id);
    }
  }
  if (!deleted.empty()) {
    for (std::optional<std::string> above = std::string(folder); above;
         above = parent_path(*above)) {
      auto at = store.entry_by_path(id, *above);
      if (!at) return fail(at.error());
      if (*at && deleted.contains((*at)->entity_id)) return std::string(folder);
    }
  }
  // Moved or removed here, and not decided yet: made again, the folder would stand twice.
  return std::nullopt;
}

Result<std::optional<std::string>> SyncContext::new_item_place(const platform::DriveRoot& root,
                                                               const EntryRow& entry,
                                                               FolderPlaces& places) {
  const auto parent = parent_path(entry.path);
  if (!parent) return entry.path;
  auto known = places.find(*parent);
  if (known == places.end()) {
    auto place = folder_place(root, *parent, entry.parent_folder_id);
    if (!place) return fail(place.error());
    known = places.emplace(*parent, std::move(*place)).first;
  }
  if (!known->second) return std::nullopt;
  return *known->second + entry.path.substr(parent->size());
}

Result<void> SyncContext::place_new_item(const platform::DriveRoot& root, const EntryRow& entry,
                                         const std::optional<std::string>& place,
                                         PassSummary& summary) {
  if (!place) {
    if (state->note_once(root.organisation_id, "folder-away:" + entry.entity_id)) {
      log::info(kTarget,
                "the server's new item waits: its folder is not where it was recorded on this "
                "computer",
                {log::text("path", entry.path), log::text("entity", entry.entity_id)});
    }
    return keep_for_retry(entry);
  }
  // The row keeps the service's path: the queued rename of the folder moves it there.
  EntryRow placed = entry;
  placed.path = *place;
  const Result<void> created = platform->create_placeholder(root, placed);
  return after_new_entry(root, entry, false, created, summary);
}

bool SyncContext::is_plain_new_file(const std::optional<EntryRow>& recorded, const EntryRow& entry,
                                    const PathSet& kept_pins) {
  return !recorded && is_file_kind(entry.entity_type) && !kept_pins.contains(entry.path);
}

std::vector<Result<void>> SyncContext::apply_new_files(const platform::DriveRoot& root,
                                                       std::vector<EntryRow> entries,
                                                       PassSummary& summary) {
  std::vector<Result<void>> results(entries.size());
  // Queued deletes the new files stand in the way of go first, each before its own file is
  // made, as apply_entry drops them.
  std::vector<EntryRow> made;
  std::vector<std::size_t> index_of;
  made.reserve(entries.size());
  FolderPlaces places;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    EntryRow& entry = entries[i];
    auto place = new_item_place(root, entry, places);
    if (!place) {
      results[i] = fail(place.error());
      continue;
    }
    if (*place != entry.path) {
      results[i] = place_new_item(root, entry, *place, summary);
      continue;
    }
    if (deletes_queued_in_page == false) {
      made.push_back(std::move(entry));
      index_of.push_back(i);
      continue;
    }
    auto dropped = store.drop_deletes_covering(root.organisation_id, entry.entity_id, entry.path);
    if (!dropped) {
      results[i] = fail(dropped.error());
      continue;
    }
    for (const auto& path : *dropped) platform->hand_to_writeback(root.organisation_id, path);
    made.push_back(std::move(entry));
    index_of.push_back(i);
  }
  if (made.empty()) return results;
  const std::vector<Result<void>> created = platform->create_placeholders(root, made);
  for (std::size_t k = 0; k < made.size(); ++k) {
    results[index_of[k]] =
        k < created.size()
            ? after_new_entry(root, made[k], false, created[k], summary)
            : fail(EngineError::other("the platform answered fewer creations than it was given"));
  }
  return results;
}
}  // namespace yavorn::sync
