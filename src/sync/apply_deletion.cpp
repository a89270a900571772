// A service removal on the disk: what the service removed goes, and what this computer made or
// changed is kept, where a rename here put it, and handed to the write-back.
#include "log/log.h"
#include "platform/content_checksum.h"
#include "platform/tree_walk.h"
#include "sync/apply.h"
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

}  // namespace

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
}  // namespace yavorn::sync
