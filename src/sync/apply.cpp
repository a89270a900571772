// One service change on the disk: a listed or refetched item placed, updated or moved, never
// over a change made on this computer, and the rules that decide it. Removals, the places of new
// items and the queue's readers stand beside it (apply_deletion, apply_new_items, apply_queued).
#include "sync/apply.h"

#include <fmt/format.h>

#include "log/log.h"
#include "platform/content_checksum.h"
#include "sync/apply_outcome.h"
#include "sync/apply_shared.h"
#include "sync/orders.h"
#include "sync/sync_context.h"

namespace yavorn::sync {

using namespace apply_detail;

namespace {

constexpr std::string_view kTarget = "yavorn_sync::sync";

using state::EntityType;
using state::EntryRow;

std::string_view verdict_name(const EntryRow& recorded, RemoteChange change) {
  if (is_project_kind(recorded.entity_type) || recorded.read_only) return "RevertLocal";
  switch (change) {
    case RemoteChange::Same:
      return "Upload";
    case RemoteChange::Moved:
      return "ApplyRemoteMoveAndUpload";
    case RemoteChange::Modified:
    case RemoteChange::ModifiedAndMoved:
      return "ConflictCopy";
  }
  return "Upload";
}

bool moved(RemoteChange change) {
  return change == RemoteChange::Moved || change == RemoteChange::ModifiedAndMoved;
}

bool modified(RemoteChange change) {
  return change == RemoteChange::Modified || change == RemoteChange::ModifiedAndMoved;
}

// The target of a move already holds something: a move never replaces, so it would fail.
bool target_taken(const EngineError& error) {
  if (error.kind() != EngineError::Kind::Platform) return false;
  const auto& cf = error.cf_error();
  if (cf.kind() == cfapi::CfError::Kind::Call) {
    const auto code = static_cast<std::uint32_t>(cf.hresult());
    return code == 0x800700B7u || code == 0x80070050u;
  }
  if (cf.kind() == cfapi::CfError::Kind::Io && cf.io_error().code) {
    return *cf.io_error().code == host::ERROR_ALREADY_EXISTS ||
           *cf.io_error().code == host::ERROR_FILE_EXISTS;
  }
  return false;
}

// The item's own placeholder already stands at the path.
bool holds_own_placeholder(platform::Platform& platform, const platform::DriveRoot& root,
                           const EntryRow& entry) {
  auto there = platform.inspect(root, entry.path);
  return there && there->exists && there->is_placeholder == platform::PlaceholderKnown::Yes &&
         there->entity == entry.entity_id;
}

}  // namespace

namespace apply_detail {

bool is_project_kind(EntityType type) {
  return type == EntityType::ProjectRoot || type == EntityType::ProjectInbox ||
         type == EntityType::ProjectDocument;
}

}  // namespace apply_detail

bool is_foreign(const EntryRow& row, const platform::LocalItem& item) {
  if (!item.exists || item.is_directory || !is_file_kind(row.entity_type)) return false;
  if (item.is_placeholder == platform::PlaceholderKnown::No) return true;
  return item.is_placeholder == platform::PlaceholderKnown::Yes && item.entity &&
         *item.entity != row.entity_id;
}

bool is_plain_new_folder(const std::optional<EntryRow>& recorded, const EntryRow& entry) {
  return !recorded && entry.entity_type == EntityType::Folder && !entry.read_only;
}

bool is_file_kind(EntityType type) {
  return type == EntityType::Document || type == EntityType::ProjectDocument;
}

RemoteChange remote_change(const EntryRow& recorded, const EntryRow& entry) {
  const bool path_moved = recorded.path != entry.path;
  const bool content =
      recorded.size != entry.size ||
      (recorded.checksum && entry.checksum && *recorded.checksum != *entry.checksum) ||
      recorded.version != entry.version ||
      // A row written from this computer's own create has no time: the service's entry for
      // that same revision brings it, and is no change.
      (recorded.modified_at && recorded.modified_at != entry.modified_at);
  if (content) return path_moved ? RemoteChange::ModifiedAndMoved : RemoteChange::Modified;
  if (recorded.read_only != entry.read_only) {
    return path_moved ? RemoteChange::ModifiedAndMoved : RemoteChange::Modified;
  }
  return path_moved ? RemoteChange::Moved : RemoteChange::Same;
}

std::optional<platform::LocalItem> SyncContext::inspect_entry_file(const platform::DriveRoot& root,
                                                                   const EntryRow& row) {
  if (!is_file_kind(row.entity_type)) return std::nullopt;
  auto inspected = platform->inspect(root, row.path);
  if (!inspected || !inspected->exists || inspected->is_directory) return std::nullopt;
  std::optional<platform::LocalItem> item(std::move(*inspected));
  // What lies at the path is the user's when it is an ordinary file or another entity's
  // placeholder, whether or not a baseline was ever recorded (a file saved over a placeholder
  // that was never hydrated has none).
  if (is_foreign(row, *item)) return item;
  if (!compare_with_baseline(row, *item)) return std::nullopt;
  return item;
}

bool SyncContext::local_file_changed(const platform::DriveRoot& root, const EntryRow& row) {
  auto item = inspect_entry_file(root, row);
  if (!item) return false;
  if (is_foreign(row, *item)) return true;
  if (item->full && checksum_decides(row, *item)) {
    if (auto sum = platform::content_checksum(*platform, root, row.path, item->size); sum) {
      item->checksum = std::move(*sum);
    }
  }
  return compare_with_baseline(row, *item);
}

void SyncContext::nominate_change(const platform::DriveRoot& root, std::string_view path,
                                  bool changed, PassSummary& summary) {
  if (!changed) return;
  log::debug(kTarget, "a local change nobody was watching for; handed to the write-back",
             {log::text("path", path)});
  platform->hand_to_writeback(root.organisation_id, path);
  ++summary.nominated;
  summary.nominated_paths.insert(std::string(path));
}

void SyncContext::log_entry_updated(const EntryRow& entry) {
  if (entry.version && entry.size) {
    log::info(kTarget, kReached,
              {log::text("remote", "updated"), log::text("path", entry.path),
               log::text("entity", entry.entity_id), log::display("version", *entry.version),
               log::display("size", *entry.size)});
  } else if (entry.version) {
    log::info(kTarget, kReached,
              {log::text("remote", "updated"), log::text("path", entry.path),
               log::text("entity", entry.entity_id), log::display("version", *entry.version)});
  } else if (entry.size) {
    log::info(kTarget, kReached,
              {log::text("remote", "updated"), log::text("path", entry.path),
               log::text("entity", entry.entity_id), log::display("size", *entry.size)});
  } else {
    log::info(kTarget, kReached,
              {log::text("remote", "updated"), log::text("path", entry.path),
               log::text("entity", entry.entity_id)});
  }
}

Result<void> SyncContext::rebase_moved_folder(std::string_view organisation_id,
                                              std::string_view from, std::string_view to) {
  auto rows = store.entries_under(organisation_id, from);
  if (!rows) return fail(rows.error());
  for (EntryRow& row : *rows) {
    row.path = std::string(to) + row.path.substr(from.size());
    if (auto written = store.upsert_entry(row); !written) return fail(written.error());
  }
  return {};
}
Result<bool> SyncContext::move_occupant_aside(const platform::DriveRoot& root,
                                              std::string_view path) {
  auto occupant = store.entry_by_path(root.organisation_id, path);
  if (!occupant) return fail(occupant.error());
  if (!*occupant || !moving_entities.contains((*occupant)->entity_id)) return false;
  EntryRow row = std::move(**occupant);
  std::string aside;
  for (int n = 1;; ++n) {
    aside = fmt::format("{}.moving-{}", row.path, n);
    auto there = platform->inspect(root, aside);
    if (!there) return fail(there.error());
    if (!there->exists) break;
  }
  if (auto moved = platform->move_path(root, row.path, aside); !moved) return fail(moved.error());
  if (!is_file_kind(row.entity_type)) {
    if (auto rebased = rebase_moved_folder(root.organisation_id, row.path, aside); !rebased) {
      return fail(rebased.error());
    }
  }
  log::debug(
      kTarget, "moved aside for a move of the server's; its own move follows",
      {log::text("from", row.path), log::text("to", aside), log::text("entity", row.entity_id)});
  row.path = aside;
  if (auto written = store.upsert_entry(row); !written) return fail(written.error());
  return true;
}
Result<void> SyncContext::apply_entry(const platform::DriveRoot& root,
                                      const std::optional<EntryRow>& recorded, EntryRow entry,
                                      const PathSet& kept_pins, PassSummary& summary) {
  if (deletes_queued_in_page != false &&
      (!recorded || remote_change(*recorded, entry) != RemoteChange::Same)) {
    auto dropped = store.drop_deletes_covering(root.organisation_id, entry.entity_id, entry.path);
    if (!dropped) return fail(dropped.error());
    for (const auto& path : *dropped) platform->hand_to_writeback(root.organisation_id, path);
  }
  if (!recorded) {
    bool pin_kept = false;
    if (is_file_kind(entry.entity_type) && kept_pins.contains(entry.path)) {
      entry.pinned = true;
      pin_kept = true;
    }
    FolderPlaces places;
    auto place = new_item_place(root, entry, places);
    if (!place) return fail(place.error());
    if (*place != entry.path) return place_new_item(root, entry, *place, summary);
    const Result<void> created = platform->create_placeholder(root, entry);
    return after_new_entry(root, entry, pin_kept, created, summary);
  }

  const EntryRow& r = *recorded;
  entry.local_state = r.local_state;
  entry.local_size = r.local_size;
  entry.local_mtime = r.local_mtime;
  entry.local_checksum = r.local_checksum;
  entry.pinned = r.pinned;

  if (r.read_only && !entry.read_only && entry.entity_type == EntityType::Folder) {
    summary.writable_folders.push_back(entry.path);
  }

  if (r.entity_type == EntityType::ProjectDocument) {
    auto held = store.retracted_edit(root.organisation_id, r.path);
    if (!held) return fail(held.error());
    if (*held) {
      if (auto written = store.upsert_entry_keep_local(entry); !written) {
        return fail(written.error());
      }
      if (entry.path == r.path) {
        log::debug(kTarget,
                   "recorded; the file at its path is a removed register document's, still held",
                   {log::text("path", entry.path), log::text("entity", entry.entity_id)});
        return {};
      }
      auto outcome =
          defer_transient("create", entry.path, platform->create_placeholder(root, entry));
      if (!outcome) return fail(outcome.error());
      if (*outcome == ApplyOutcome::Done) {
        ++summary.created;
        log::info(kTarget, kReached,
                  {log::text("remote", "created"), log::text("path", entry.path),
                   log::text("entity", entry.entity_id)});
        if (auto base = store.set_local_baseline(root.organisation_id, entry.entity_id,
                                                 state::LocalState::Placeholder, std::nullopt,
                                                 std::nullopt, std::nullopt);
            !base) {
          return fail(base.error());
        }
      } else if (*outcome == ApplyOutcome::DeferredMismatch) {
        ++summary.deferred;
      }
      return {};
    }
  } else if (entry.path != r.path && entry.entity_type == EntityType::ProjectDocument) {
    auto held = store.retracted_edit(root.organisation_id, entry.path);
    if (!held) return fail(held.error());
    if (*held) {
      log::info(kTarget,
                "the server's move waits: a removed register document's file still holds the path",
                {log::text("from", r.path), log::text("to", entry.path),
                 log::text("entity", entry.entity_id)});
      entry.path = r.path;
      entry.name = r.name;
    }
  }

  const RemoteChange change = remote_change(r, entry);
  const bool changed = local_file_changed(root, r);

  // A moved folder's row goes with the rows below it, so a stop between them cannot leave the
  // rows at a place the disk no longer has.
  auto record_folder_move = [&]() -> Result<void> {
    auto page = store.page_transaction();
    if (!page) return fail(page.error());
    if (auto rebased = rebase_moved_folder(root.organisation_id, r.path, entry.path); !rebased) {
      return fail(rebased.error());
    }
    if (auto written = store.upsert_entry_keep_local(entry); !written) {
      return fail(written.error());
    }
    return page->commit();
  };
  // Moves never replace what lies at the target; the move waits for the write-back there.
  auto move = [&](bool folder) -> Result<std::optional<ApplyOutcome>> {
    // This computer's own move, its answer lost (a kill, a stop, a dropped connection): the
    // service has the item where a queued rename of it puts it. The row takes that place and
    // nothing moves here: the item is where the user left it since (moved on, or back), and
    // the write-back decides that against the place the service has.
    auto own = rename_queued_to(store, root.organisation_id, entry.entity_id, entry.path);
    if (!own) return fail(own.error());
    if (*own) {
      if (folder) {
        if (auto recorded = record_folder_move(); !recorded) return fail(recorded.error());
      }
      log::info(kTarget, "the server already has this computer's own move; recorded there",
                {log::text("from", r.path), log::text("to", entry.path),
                 log::text("entity", entry.entity_id)});
      return std::optional<ApplyOutcome>(ApplyOutcome::Done);
    }
    auto result = platform->move_path(root, r.path, entry.path);
    if (!result && target_taken(result.error())) {
      auto aside = move_occupant_aside(root, entry.path);
      if (!aside) return fail(aside.error());
      if (*aside) result = platform->move_path(root, r.path, entry.path);
    }
    if (!result && target_taken(result.error()) && holds_own_placeholder(*platform, root, entry)) {
      // Moved on the disk by an earlier pass that stopped before its rows were written.
      result = Result<void>();
    }
    if (!result && target_taken(result.error())) {
      if (state->note_once(root.organisation_id, "move:" + entry.path)) {
        log::warn(kTarget, "the server's move waits: something else holds the target path",
                  {log::text("from", r.path), log::text("to", entry.path),
                   log::text("entity", entry.entity_id)});
      }
      ++summary.deferred;
      nominate_change(root, entry.path, true, summary);
      return std::optional<ApplyOutcome>();
    }
    auto outcome = defer_transient("move", r.path, result);
    if (!outcome) return fail(outcome.error());
    if (*outcome == ApplyOutcome::Done) {
      if (folder) {
        if (auto recorded = record_folder_move(); !recorded) return fail(recorded.error());
        if (folder_moved) folder_moved(root.organisation_id, r.path, entry.path);
      }
      ++summary.moved;
      log::info(kTarget, kReached,
                {log::text("remote", "moved"), log::text("from", r.path),
                 log::text("to", entry.path), log::text("entity", entry.entity_id)});
    }
    return std::optional<ApplyOutcome>(*outcome);
  };

  bool move_waits = false;
  // The service's content did not reach the file: the row keeps naming what the file holds,
  // and the item is fetched again by the next pass.
  bool content_waits = false;
  if (changed) {
    log::info(kTarget,
              "the server's change waits: this computer changed the file too, and the write-back "
              "decides",
              {log::text("path", r.path), log::text("entity", entry.entity_id),
               log::text("verdict", verdict_name(r, change))});
    std::string handed = r.path;
    if (moved(change)) {
      auto outcome = move(false);
      if (!outcome) return fail(outcome.error());
      if (*outcome == ApplyOutcome::Done) handed = entry.path;
      if (!*outcome) move_waits = true;
    }
    // A file never read here has no baseline to tell the service's new revision from the one
    // projected: the row keeps naming the projected one and the change waits, which is what
    // makes the write-back see both sides changed; kept before the write-back is told.
    if (modified(change) && !r.local_size && !r.local_mtime && !r.local_checksum) {
      content_waits = true;
      if (auto kept = keep_for_retry(entry); !kept) return fail(kept.error());
    }
    nominate_change(root, handed, true, summary);
  } else if (change != RemoteChange::Same) {
    if (moved(change)) {
      auto outcome = move(!is_file_kind(r.entity_type));
      if (!outcome) return fail(outcome.error());
      if (!*outcome) move_waits = true;
    }
    if (modified(change)) {
      // A move that waits leaves the file where it was; its content is brought up to date there.
      EntryRow here = entry;
      if (move_waits) {
        here.path = r.path;
        here.name = r.name;
      }
      // The decision above was made on the file as it was: an edit saved since makes the
      // update refuse, and is told from a file that is only held open.
      const auto changed_since = [&](const std::string& path) {
        EntryRow there = r;
        there.path = path;
        return local_file_changed(root, there);
      };
      if (before_update) before_update(here);
      auto outcome = defer_transient("update", here.path, platform->update_placeholder(root, here));
      if (!outcome) return fail(outcome.error());
      if (*outcome == ApplyOutcome::Done) {
        ++summary.updated;
        log_entry_updated(here);
      } else if (*outcome == ApplyOutcome::DeferredOpen && changed_since(here.path)) {
        // Saved after the decision: the row takes the service's version, so the write-back
        // finds both sides changed, and the new content is tried again after it.
        log::info(kTarget,
                  "the server's change waits: this computer changed the file too, and the "
                  "write-back decides",
                  {log::text("path", here.path), log::text("entity", entry.entity_id),
                   log::text("verdict", verdict_name(r, change))});
        nominate_change(root, here.path, true, summary);
        if (auto kept = keep_for_retry(entry); !kept) return fail(kept.error());
      } else if (*outcome == ApplyOutcome::DeferredOpen || move_waits) {
        content_waits = true;
      } else if (*outcome == ApplyOutcome::DeferredMismatch) {
        ++summary.deferred;
        EntryRow copy = r;
        copy.path = entry.path;
        auto adopted = adopt_ordinary_file(root, copy, summary);
        if (!adopted) return fail(adopted.error());
        if (*adopted) {
          auto again =
              defer_transient("update", entry.path, platform->update_placeholder(root, entry));
          if (!again) return fail(again.error());
          if (*again == ApplyOutcome::Done) {
            ++summary.updated;
            log_entry_updated(entry);
          }
        } else {
          // Removed here: the row keeps the revision the user removed, so that a delete
          // decided on it is checked against the server's newer one and not sent.
          auto there = platform->inspect(root, here.path);
          if (!there) return fail(there.error());
          if (!there->exists) content_waits = true;
        }
      }
    }
  }
  if (move_waits) {
    // The row keeps the place the file still has, so the next comparison finds the move again.
    entry.path = r.path;
    entry.name = r.name;
  }
  if (content_waits) {
    entry.size = r.size;
    entry.checksum = r.checksum;
    entry.version = r.version;
    entry.modified_at = r.modified_at;
    entry.content_type = r.content_type;
    entry.read_only = r.read_only;
  }
  if (move_waits || content_waits) {
    if (auto kept = keep_for_retry(entry); !kept) return fail(kept.error());
  }

  if (entry.register_columns && entry.register_columns != r.register_columns &&
      entry.entity_type == EntityType::ProjectDocument) {
    if (auto stamped = platform->stamp_register_columns(root, entry); !stamped) {
      log::warn(kTarget,
                "could not show the register's columns on a file; the next enumeration tries "
                "again",
                {log::text("path", entry.path), log::text("entity", entry.entity_id),
                 log::display("error", stamped.error().display())});
      entry.register_columns = r.register_columns;
    }
  }
  if (auto written = store.upsert_entry_keep_local(entry); !written) return fail(written.error());
  return {};
}
}  // namespace yavorn::sync
