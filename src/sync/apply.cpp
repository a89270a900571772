// One service change on the disk: a listed or refetched item placed, updated or moved, and a
// removal carried out, never over a change made on this computer.
#include "sync/apply.h"

#include <fmt/format.h>

#include <map>
#include <tuple>
#include <type_traits>
#include <variant>

#include "log/log.h"
#include "platform/content_checksum.h"
#include "platform/tree_walk.h"
#include "sync/apply_outcome.h"
#include "sync/orders.h"
#include "sync/sync_context.h"
#include "writeback/drive_paths.h"
#include "writeback/write_op.h"

namespace yavorn::sync {

namespace {

constexpr std::string_view kTarget = "yavorn_sync::sync";
constexpr std::string_view kReached = "the server's change reached the disk";

using state::EntityType;
using state::EntryRow;

bool is_project_kind(EntityType type) {
  return type == EntityType::ProjectRoot || type == EntityType::ProjectInbox ||
         type == EntityType::ProjectDocument;
}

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

// The folder still holds something: what the user put there, or what is not ours to remove.
bool folder_not_empty(const EngineError& error) {
  if (error.kind() != EngineError::Kind::Platform) return false;
  const auto& cf = error.cf_error();
  if (cf.kind() == cfapi::CfError::Kind::Call) {
    return static_cast<std::uint32_t>(cf.hresult()) == 0x80070091u;
  }
  return cf.kind() == cfapi::CfError::Kind::Io && cf.io_error().code &&
         *cf.io_error().code == host::ERROR_DIR_NOT_EMPTY;
}

// Where the queued renames put each entity, in queue order: a rename's source is where the
// entity's last rename put it, else its row's path as the renames before it left it. Only the
// store is read.
struct QueuedMoves {
  // (entity, from, to) in queue order.
  std::vector<std::tuple<std::string, std::string, std::string>> moves;

  static Result<QueuedMoves> read(const state::Store& store, std::string_view organisation_id) {
    QueuedMoves found;
    auto rows = store.pending_ops_of_kind(organisation_id, "rename");
    if (!rows) return fail(rows.error());
    std::map<std::string, std::string, std::less<>> now;
    for (const state::PendingOp& row : *rows) {
      auto read = writeback::WriteOp::deserialize(row.payload);
      if (!read) continue;
      const auto* rename = std::get_if<writeback::WriteOp::Rename>(&read->op);
      if (rename == nullptr) continue;
      std::string from;
      if (const auto at = now.find(rename->entity_id); at != now.end()) {
        from = at->second;
      } else {
        auto recorded = store.entry(organisation_id, rename->entity_id);
        if (!recorded) return fail(recorded.error());
        if (!*recorded) continue;
        // A folder above it may have been renamed first.
        from = found.follow((*recorded)->path);
      }
      now[rename->entity_id] = rename->to;
      found.moves.emplace_back(rename->entity_id, std::move(from), rename->to);
    }
    return found;
  }

  // The path as the queued renames of it or of a folder above it left it.
  std::string follow(std::string path) const {
    for (const auto& [moved, from, to] : moves) {
      if (path == from) {
        path = to;
      } else if (is_under(path, from)) {
        path = to + path.substr(from.size());
      }
    }
    return path;
  }
};

// The item's own placeholder already stands at the path.
bool holds_own_placeholder(platform::Platform& platform, const platform::DriveRoot& root,
                           const EntryRow& entry) {
  auto there = platform.inspect(root, entry.path);
  return there && there->exists && there->is_placeholder == platform::PlaceholderKnown::Yes &&
         there->entity == entry.entity_id;
}

// The fields of a queued operation the queue readers use; none when the payload does not read.
struct QueuedOp {
  std::string kind;
  std::optional<std::string> entity_id;
  std::optional<std::string> path;
  std::optional<std::string> project_id;
  std::optional<std::string> to;
};

// Read as the write-back reads them: a payload the queue's own reader refuses is skipped.
std::optional<QueuedOp> read_queued(std::string_view payload) {
  auto read = writeback::WriteOp::deserialize(payload);
  if (!read) return std::nullopt;
  return std::visit(
      [](const auto& op) {
        using Op = std::decay_t<decltype(op)>;
        QueuedOp queued;
        if constexpr (std::is_same_v<Op, writeback::WriteOp::Upload>) {
          queued = {"upload", op.entity_id, op.path, std::nullopt, std::nullopt};
        } else if constexpr (std::is_same_v<Op, writeback::WriteOp::Create>) {
          queued = {"create", std::nullopt, op.path, std::nullopt, std::nullopt};
        } else if constexpr (std::is_same_v<Op, writeback::WriteOp::Drop>) {
          queued = {"drop", std::nullopt, op.path, op.project_id, std::nullopt};
        } else if constexpr (std::is_same_v<Op, writeback::WriteOp::Mkdir>) {
          queued = {"mkdir", std::nullopt, op.path, std::nullopt, std::nullopt};
        } else if constexpr (std::is_same_v<Op, writeback::WriteOp::Rename>) {
          queued = {"rename", op.entity_id, std::nullopt, std::nullopt, op.to};
        } else {
          queued = {"delete", op.entity_id, std::nullopt, std::nullopt, std::nullopt};
        }
        return std::optional<QueuedOp>(std::move(queued));
      },
      read->op);
}

}  // namespace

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

Result<void> SyncContext::remove_deleted_path(const platform::DriveRoot& root,
                                              const EntryRow& row) {
  auto outcome = defer_transient("delete", row.path, platform->remove_path(root, row.path));
  if (!outcome) return fail(outcome.error());
  if (*outcome == ApplyOutcome::Done) {
    log::info(kTarget, kReached,
              {log::text("remote", "deleted"), log::text("path", row.path),
               log::text("entity", row.entity_id)});
  } else if (*outcome == ApplyOutcome::DeferredOpen) {
    // The row goes now: remembered, so the file is not taken later for a new one of the user's.
    state->defer_removal(root.organisation_id, row.path, row.entity_id);
  }
  return {};
}

Result<bool> SyncContext::keep_renamed_file(const platform::DriveRoot& root,
                                            const EntryRow& recorded, PassSummary& summary) {
  auto queued = QueuedMoves::read(store, root.organisation_id);
  if (!queued) return fail(queued.error());
  // Renamed itself, or inside a folder renamed here; or a file moved whose move the intake has
  // yet to decide.
  std::string to = queued->follow(recorded.path);
  if (to == recorded.path && is_file_kind(recorded.entity_type) && observed_place) {
    if (auto seen = observed_place(root.organisation_id, recorded.entity_id)) to = std::move(*seen);
  }
  if (to == recorded.path && is_file_kind(recorded.entity_type)) {
    auto found = file_by_identity(root, recorded);
    if (!found) return fail(found.error());
    if (*found) to = std::move(**found);
  }
  if (to == recorded.path) return false;
  auto item = platform->inspect(root, to);
  if (!item) return fail(item.error());
  if (!item->exists || item->is_link || item->is_directory != !is_file_kind(recorded.entity_type)) {
    return false;
  }
  const bool its_own = item->is_placeholder == platform::PlaceholderKnown::Yes && item->entity &&
                       *item->entity == recorded.entity_id;
  // Another entity's placeholder took the name since: neither this item nor the user's.
  if (!its_own && item->is_placeholder == platform::PlaceholderKnown::Yes) return false;
  if (item->is_directory) {
    // The folder's files the service removed with it are the user's where their bytes are here.
    auto below = store.entries_under(root.organisation_id, recorded.path);
    if (!below) return fail(below.error());
    for (const EntryRow& row : *below) {
      if (!is_file_kind(row.entity_type)) continue;
      auto kept = keep_file_at(root, row, to + row.path.substr(recorded.path.size()), summary);
      if (!kept) return fail(kept.error());
    }
  } else if (its_own && !item->full && item->in_sync) {
    // Its bytes were never here: nothing of the user's is in it.
    EntryRow there = recorded;
    there.path = to;
    if (auto gone = remove_deleted_path(root, there); !gone) return fail(gone.error());
    return true;
  } else if (its_own && item->full) {
    // Once the rename is dropped nothing names the placeholder's document: as a placeholder of
    // a deleted one, the next start would take it away.
    if (auto released = platform::release_placeholder(root, to); !released) {
      return fail(released.error());
    }
  }
  log::info(kTarget,
            "kept on disk: the server removed it, but this computer changed it, and the "
            "write-back decides",
            {log::text("path", to), log::text("entity", recorded.entity_id),
             log::text("verdict", "KeepLocalAsNew")});
  nominate_change(root, to, true, summary);
  if (item->is_directory) {
    auto left = platform::inspect_tree(root, to);
    if (!left) return fail(left.error());
    for (const platform::LocalItem& inside : *left) {
      nominate_change(root, inside.path, true, summary);
    }
  }
  return true;
}

Result<std::optional<std::string>> SyncContext::file_by_identity(const platform::DriveRoot& root,
                                                                 const EntryRow& recorded) {
  using Found = std::optional<std::string>;
  auto at_path = platform->inspect(root, recorded.path);
  if (!at_path) return fail(at_path.error());
  if (at_path->exists) return Found();
  if (!walked_places) {
    auto items = platform::inspect_tree(root, "");
    if (!items) return fail(items.error());
    walked_places.emplace();
    for (const platform::LocalItem& item : *items) {
      if (item.entity && !item.is_directory && !item.is_link) {
        walked_places->insert_or_assign(*item.entity, item.path);
      }
    }
  }
  const auto seen = walked_places->find(recorded.entity_id);
  if (seen == walked_places->end() || seen->second == recorded.path) return Found();
  // The walk may be older than what this pass moved since: it counts only while still true.
  auto there = platform->inspect(root, seen->second);
  if (!there) return fail(there.error());
  if (!there->exists || there->entity != recorded.entity_id) return Found();
  return Found(seen->second);
}

Result<void> SyncContext::keep_file_at(const platform::DriveRoot& root, const EntryRow& row,
                                       const std::string& path, PassSummary& summary) {
  auto item = platform->inspect(root, path);
  if (!item) return fail(item.error());
  if (!item->exists || item->is_directory || item->is_link ||
      item->is_placeholder != platform::PlaceholderKnown::Yes || !item->entity ||
      *item->entity != row.entity_id) {
    return {};
  }
  if (item->full) {
    if (auto released = platform::release_placeholder(root, path); !released) {
      return fail(released.error());
    }
  } else if (item->in_sync) {
    EntryRow there = row;
    there.path = path;
    return remove_deleted_path(root, there);
  }
  nominate_change(root, path, true, summary);
  return {};
}

Result<void> SyncContext::remove_deleted_item(const platform::DriveRoot& root,
                                              const EntryRow& recorded, PassSummary& summary) {
  if (is_file_kind(recorded.entity_type)) return remove_deleted_path(root, recorded);
  auto removed = platform->remove_path(root, recorded.path);
  if (removed) {
    log::info(kTarget, kReached,
              {log::text("remote", "deleted"), log::text("path", recorded.path),
               log::text("entity", recorded.entity_id)});
    return {};
  }
  if (!folder_not_empty(removed.error())) return remove_deleted_path(root, recorded);
  // What the folder holds of the service's goes, deepest first; what the user made or changed
  // there stays, and so does the folder around it.
  auto below = store.entries_under(root.organisation_id, recorded.path);
  if (!below) return fail(below.error());
  for (const EntryRow& row : *below) {
    if (is_file_kind(row.entity_type)) {
      if (local_file_changed(root, row)) continue;
      if (auto gone = remove_deleted_path(root, row); !gone) return fail(gone.error());
    } else if (auto gone = platform->remove_path(root, row.path);
               !gone && !folder_not_empty(gone.error()) && !gone.error().is_not_found()) {
      if (auto outcome = defer_transient("delete", row.path, gone); !outcome) {
        return fail(outcome.error());
      }
    }
  }
  removed = platform->remove_path(root, recorded.path);
  if (removed) {
    log::info(kTarget, kReached,
              {log::text("remote", "deleted"), log::text("path", recorded.path),
               log::text("entity", recorded.entity_id)});
    return {};
  }
  if (!folder_not_empty(removed.error())) return remove_deleted_path(root, recorded);
  log::info(kTarget,
            "kept on disk: the server removed it, but this computer changed it, and the "
            "write-back decides",
            {log::text("path", recorded.path), log::text("entity", recorded.entity_id),
             log::text("verdict", "KeepLocalAsNew")});
  // Its rows go with the folder's: what is left in it is decided as new, the folder first.
  nominate_change(root, recorded.path, true, summary);
  auto left = platform::inspect_tree(root, recorded.path);
  if (!left) return fail(left.error());
  for (const platform::LocalItem& item : *left) nominate_change(root, item.path, true, summary);
  return {};
}

Result<void> SyncContext::apply_deletion(const platform::DriveRoot& root, const EntryRow& recorded,
                                         PassSummary& summary) {
  const bool changed = local_file_changed(root, recorded);
  const bool read_only_area = is_project_kind(recorded.entity_type) || recorded.read_only;
  if (read_only_area) {
    bool removed = false;
    if (changed && recorded.local_checksum) {
      if (auto item = platform->inspect(root, recorded.path);
          item && item->exists && !item->is_directory) {
        auto sum = platform::content_checksum(*platform, root, recorded.path, item->size);
        if (sum && *sum == *recorded.local_checksum) {
          log::info(kTarget,
                    "a removed register document's file holds the register's own bytes; deleted, "
                    "not rescued",
                    {log::text("path", recorded.path)});
          if (auto gone = remove_deleted_path(root, recorded); !gone) return gone;
          removed = true;
        }
      }
    }
    if (!removed && changed) {
      state::RetractedEdit edit = retracted_edit_from(recorded);
      auto finished = rescue_register_edit(root, edit);
      if (!finished) return fail(finished.error());
      if (*finished) {
        log::info(kTarget,
                  "the server's change reached the disk, once the edit made here was carried out",
                  {log::text("remote", "deleted"), log::text("path", recorded.path),
                   log::text("entity", recorded.entity_id)});
      } else {
        if (auto kept = store.upsert_retracted_edit(edit); !kept) return fail(kept.error());
        if (edit.local_size) {
          log::warn(kTarget,
                    "a removed register document's file is open, or was saved while it was "
                    "copied; the edit is carried out, and the file goes on a later pass",
                    {log::text("path", recorded.path), log::text("entity", recorded.entity_id)});
        } else {
          log::warn(kTarget,
                    "a removed register document's file is held, so the edit made here could not "
                    "be carried out yet; it is, and the file goes, once it is let go",
                    {log::text("path", recorded.path), log::text("entity", recorded.entity_id)});
        }
      }
    } else if (!removed) {
      if (auto gone = remove_deleted_item(root, recorded, summary); !gone) return gone;
    }
  } else if (auto kept = keep_renamed_file(root, recorded, summary); !kept) {
    return fail(kept.error());
  } else if (*kept) {
    // The file is where the user's rename put it, and stays the user's.
  } else if (changed) {
    log::info(kTarget,
              "kept on disk: the server removed it, but this computer changed it, and the "
              "write-back decides",
              {log::text("path", recorded.path), log::text("entity", recorded.entity_id),
               log::text("verdict", "KeepLocalAsNew")});
    nominate_change(root, recorded.path, true, summary);
  } else {
    if (auto gone = remove_deleted_item(root, recorded, summary); !gone) return gone;
  }

  if (!is_file_kind(recorded.entity_type)) {
    auto below = store.entries_under(root.organisation_id, recorded.path);
    if (!below) return fail(below.error());
    for (const EntryRow& row : *below) {
      if (auto deleted = store.delete_entry(root.organisation_id, row.entity_id); !deleted) {
        return fail(deleted.error());
      }
    }
  }
  auto deleted = store.delete_entry(root.organisation_id, recorded.entity_id);
  if (!deleted) return fail(deleted.error());
  ++summary.deleted;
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

  // Moves never replace what lies at the target; the move waits for the write-back there.
  auto move = [&](bool folder) -> Result<std::optional<ApplyOutcome>> {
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
        // The folder's row goes with the rows below it, so a stop between them cannot leave
        // the rows at a place the disk no longer has.
        auto page = store.page_transaction();
        if (!page) return fail(page.error());
        if (auto rebased = rebase_moved_folder(root.organisation_id, r.path, entry.path);
            !rebased) {
          return fail(rebased.error());
        }
        if (auto written = store.upsert_entry_keep_local(entry); !written) {
          return fail(written.error());
        }
        if (auto committed = page->commit(); !committed) return fail(committed.error());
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

Result<std::pair<PathSet, PathSet>> SyncContext::queued_paths(const state::Store& store,
                                                              std::string_view organisation_id) {
  auto ops = store.pending_ops(organisation_id);
  if (!ops) return fail(ops.error());
  std::pair<PathSet, PathSet> found;
  for (const state::PendingOp& op : *ops) {
    auto payload = read_queued(op.payload);
    if (!payload) continue;
    if (payload->entity_id &&
        (payload->kind == "upload" || payload->kind == "rename" || payload->kind == "delete")) {
      found.first.insert(*payload->entity_id);
    }
    if (payload->kind == "create" || payload->kind == "drop" || payload->kind == "mkdir") {
      if (payload->path) found.second.insert(*payload->path);
    }
    if (payload->kind == "rename" && payload->to) found.second.insert(*payload->to);
  }
  return found;
}

Result<std::vector<std::int64_t>> SyncContext::queued_work_under(
    const state::Store& store, std::string_view organisation_id, const EntryRow& project_root,
    const std::vector<EntryRow>& rows) {
  const std::string& key = project_root.project_key();
  const std::string& folder = project_root.path;
  PathSet entities;
  for (const EntryRow& row : rows) entities.insert(row.entity_id);
  auto ops = store.pending_ops(organisation_id);
  if (!ops) return fail(ops.error());
  std::vector<std::int64_t> ids;
  for (const state::PendingOp& op : *ops) {
    auto payload = read_queued(op.payload);
    if (!payload) continue;
    const bool entity_in = payload->entity_id && entities.contains(*payload->entity_id);
    const bool path_in = payload->path && is_under(*payload->path, folder);
    bool concerns = false;
    if (payload->kind == "upload") concerns = entity_in || path_in;
    if (payload->kind == "create" || payload->kind == "mkdir") concerns = path_in;
    if (payload->kind == "drop") concerns = payload->project_id == key || path_in;
    if (payload->kind == "rename")
      concerns = entity_in || (payload->to && is_under(*payload->to, folder));
    if (payload->kind == "delete") concerns = entity_in;
    if (concerns) ids.push_back(op.id);
  }
  return ids;
}

}  // namespace yavorn::sync
