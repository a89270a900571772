// A rename or move of a document or folder reaches the service; a move to where this computer
// may not put the item, or onto a name the service holds, is put back.
#include "log/log.h"
#include "remote/client.h"
#include "writeback/drive_paths.h"
#include "writeback/executor.h"
#include "writeback/item_names.h"
#include "writeback/writeback.h"

namespace yavorn::writeback {
namespace {

constexpr std::string_view kTarget = "yavorn_sync::writeback";

std::string parent_of(std::string_view path) {
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string() : std::string(path.substr(0, slash));
}

// The service names a document by its stem and keeps the extension.
std::string document_stem(std::string_view name) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) {
    return std::string(name);
  }
  return std::string(name.substr(0, dot));
}

constexpr std::string_view kFolderNotMadeText = "the folder it was moved into is not created yet";

}  // namespace

Result<bool> Writeback::forget_gone_target_folder(remote::RemoteClient& client,
                                                  const platform::DriveRoot& root,
                                                  std::string_view folder_id, std::string_view to,
                                                  std::stop_token stop) {
  const std::string& org = root.organisation_id;
  auto looked = client.folder(org, folder_id, stop);
  if (looked) return false;
  if (looked.error().kind() != EngineError::Kind::NotFound) return fail(looked.error());
  auto folder = store_.entry(org, folder_id);
  if (!folder) return fail(folder.error());
  if (!*folder) return false;
  const std::string path = (*folder)->path;
  if (auto gone = store_.delete_entry(org, folder_id); !gone) return fail(gone.error());
  log::info(kTarget, "the folder it goes into was deleted on the server; made again",
            {log::text("folder", path), log::text("path", to)});
  platform_->hand_to_writeback(org, path);
  return true;
}

Result<bool> Writeback::record_rename_service_has(remote::RemoteClient& client,
                                                  const platform::DriveRoot& root,
                                                  state::EntryRow entry, std::string_view to,
                                                  std::stop_token stop) {
  const std::string& org = root.organisation_id;
  std::string name;
  std::optional<std::string> parent_id;
  if (entry.entity_type == state::EntityType::Folder) {
    auto looked = client.folder(org, entry.entity_id, stop);
    if (!looked) return false;
    name = looked->name;
    parent_id = looked->parent_folder_id;
  } else if (entry.entity_type == state::EntityType::Document) {
    auto looked = client.document(org, entry.entity_id, stop);
    if (!looked) return false;
    name = looked->file_name;
    parent_id = looked->folder_id;
  } else {
    return false;
  }
  // Where the service has it: under its folder's recorded path.
  std::string there = std::string(sync::kOrganisationFolder);
  if (parent_id) {
    auto parent = store_.entry(org, *parent_id);
    if (!parent) return fail(parent.error());
    if (!*parent) return false;
    there = (*parent)->path;
  }
  if (there + "/" + name != to || entry.path == to) return false;
  const std::string previous = entry.path;
  entry.path = std::string(to);
  entry.name = name;
  entry.parent_folder_id = parent_id;
  entry.modified_at.reset();
  if (auto recorded = record_move(entry, previous); !recorded) return fail(recorded.error());
  log::info(kTarget, "the server already has this rename from an earlier try; recorded there",
            {log::text("from", previous), log::text("to", to)});
  return true;
}

Result<void> Writeback::move_local(const platform::DriveRoot& root, const state::EntryRow& entry,
                                   std::string_view target) const {
  // Moves never replace: when something else took the old name meanwhile, both stay.
  auto there = platform_->inspect(root, entry.path);
  if (!there) return fail(there.error());
  if (there->exists) {
    log::warn(kTarget,
              "moved, and something else now has its old name; both are left where they are",
              {log::text("from", entry.path), log::text("to", target)});
    return {};
  }
  return platform_->move_path(root, target, entry.path);
}

Result<void> Writeback::record_move(const state::EntryRow& moved,
                                    std::string_view previous) const {
  auto page = store_.page_transaction();
  if (!page) return fail(page.error());
  if (auto saved = store_.upsert_entry(moved); !saved) return saved;
  if (!is_document(moved.entity_type)) {
    if (auto rebased = rebase_entries_under(moved.organisation_id, previous, moved.path);
        !rebased) {
      return rebased;
    }
  }
  return page->commit();
}

Result<void> Writeback::rebase_entries_under(std::string_view organisation_id,
                                             std::string_view old_path,
                                             std::string_view new_path) const {
  auto rows = store_.entries_under(organisation_id, old_path);
  if (!rows) return fail(rows.error());
  for (auto row : *rows) {
    row.path = std::string(new_path) + row.path.substr(old_path.size());
    if (auto saved = store_.upsert_entry(row); !saved) return saved;
  }
  return {};
}

Result<void> Writeback::rename_entry(remote::RemoteClient& client, const platform::DriveRoot& root,
                                     std::string_view entity_id, std::string_view to,
                                     std::stop_token stop) {
  const std::string& org = root.organisation_id;
  auto found = store_.entry(org, entity_id);
  if (!found) return fail(found.error());
  if (!*found) return fail(EngineError::not_found());
  state::EntryRow entry = std::move(**found);
  if (entry.path == to) return {};
  if (entry.entity_type == state::EntityType::ProjectRoot ||
      entry.entity_type == state::EntityType::ProjectInbox ||
      entry.entity_type == state::EntityType::ProjectDocument || entry.read_only) {
    return fail(EngineError::forbidden(std::string(kReadOnlyText)));
  }
  // Moved, then removed (or moved on, which queues a rename of its own): sending this one
  // would rename for nothing, and while it waited it kept the old path from reading as a
  // delete. Both paths are decided again.
  auto moved_item = platform_->inspect(root, to);
  if (!moved_item) return fail(moved_item.error());
  if (!moved_item->exists) {
    auto had = record_rename_service_has(client, root, entry, to, stop);
    if (!had) return fail(had.error());
    log::info(kTarget, "the moved item is no longer there; the rename is dropped",
              {log::text("from", entry.path), log::text("to", to)});
    platform_->hand_to_writeback(org, entry.path);
    platform_->hand_to_writeback(org, to);
    return {};
  }
  const std::string new_name(file_name(to));
  const std::string old_parent = parent_of(entry.path);
  const std::string new_parent = parent_of(to);
  std::optional<wire::MoveTarget> move;
  if (old_parent != new_parent) {
    // A new folder whose creation is still queued has no id yet: the move waits for it rather
    // than being undone.
    auto queued = store_.pending_ops(org);
    if (!queued) return fail(queued.error());
    for (const auto& row : *queued) {
      if (row.kind != "mkdir") continue;
      auto op = WriteOp::deserialize(row.payload);
      if (!op) continue;
      const auto& mkdir = std::get<WriteOp::Mkdir>(op->op);
      if (mkdir.path == new_parent || new_parent.starts_with(mkdir.path + "/")) {
        return fail(EngineError::other(std::string(kFolderNotMadeText)));
      }
    }
    auto ancestor = sync::locate_ancestor_entry(store_, org, to);
    if (!ancestor) return fail(ancestor.error());
    if (!*ancestor && new_parent.starts_with(std::string(sync::kOrganisationFolder) + "/")) {
      // A folder of the drive the service does not have (yet): made here, or to be made again
      // after a colleague deleted it. The intake decides it as new and the move waits for it,
      // rather than taking the file out of the folder the user put it in.
      auto folder = platform_->inspect(root, new_parent);
      if (!folder) return fail(folder.error());
      if (folder->exists && folder->is_directory && !folder->is_link) {
        platform_->hand_to_writeback(org, new_parent);
        return fail(EngineError::other(std::string(kFolderNotMadeText)));
      }
    }
    if (!*ancestor || (*ancestor)->area != sync::AncestorArea::WritableFolder) {
      return move_local(root, entry, to);
    }
    move = wire::MoveTarget{(*ancestor)->value};
  }
  std::optional<std::string> name;
  if (new_name != entry.name) {
    name = entry.entity_type == state::EntityType::Document ? document_stem(new_name) : new_name;
  }
  auto put_back = [&]() -> Result<void> {
    if (auto back = move_local(root, entry, to); !back) return back;
    auto conflict = store_.record_conflict(org, entity_id, entry.path, to,
                                           "a file of that name already exists");
    if (!conflict) return fail(conflict.error());
    return {};
  };
  std::string stored = new_name;
  // The folder moved into was deleted on the service since the pass last looked: the move
  // waits for it to be made again.
  const auto folder_gone = [&](const EngineError& error) -> Result<bool> {
    if (error.kind() != EngineError::Kind::NotFound || !move || !move->folder_id) return false;
    return forget_gone_target_folder(client, root, *move->folder_id, to, stop);
  };
  if (entry.entity_type == state::EntityType::Folder) {
    auto patched = client.patch_folder(org, entity_id, name, move, stop);
    if (!patched) {
      auto gone = folder_gone(patched.error());
      if (!gone) return fail(gone.error());
      if (*gone) return fail(EngineError::other(std::string(kFolderNotMadeText)));
    }
    if (!patched && patched.error().kind() != EngineError::Kind::Conflict) return patched;
    if (!patched) {
      log::warn(kTarget, "the name is already in use; putting the file back",
                {log::text("to", to), log::text("message", patched.error().message())});
      return put_back();
    }
  } else {
    auto patched = client.patch_document(org, entity_id, name, move, stop);
    if (!patched) {
      auto gone = folder_gone(patched.error());
      if (!gone) return fail(gone.error());
      if (*gone) return fail(EngineError::other(std::string(kFolderNotMadeText)));
    }
    if (!patched && patched.error().kind() != EngineError::Kind::Conflict) {
      return fail(patched.error());
    }
    if (!patched) {
      log::warn(kTarget, "the name is already in use; putting the file back",
                {log::text("to", to), log::text("message", patched.error().message())});
      return put_back();
    }
    stored = patched->file_name;
  }
  std::string final_path = stored_path(to, stored);
  if (final_path != to) {
    auto there = platform_->inspect(root, final_path);
    if (!there) return fail(there.error());
    // The service mapped the name back onto the place where this entity's own file lies
    // (it keeps a document's extension): there is nothing to move.
    const bool own = there->exists && there->entity && *there->entity == entity_id;
    if (!own) {
      if (auto moved = platform_->move_path(root, to, final_path); !moved) {
        // The service has accepted the rename: sending it again cannot make the name free
        // here. It ends as a refused move does while the old place is free; when that is
        // taken too, the item is recorded where it lies, and the pass that brings the
        // service's name moves it there once nothing else holds the name.
        auto old_place = platform_->inspect(root, entry.path);
        if (!old_place) return fail(old_place.error());
        if (!old_place->exists) {
          log::warn(kTarget, "the name the server keeps is taken here; putting the file back",
                    {log::text("to", to), log::text("stored", stored),
                     log::text("error", moved.error().display())});
          return put_back();
        }
        log::warn(kTarget, "the name the server keeps is taken here; the file stays where it is",
                  {log::text("to", to), log::text("stored", stored),
                   log::text("error", moved.error().display())});
        final_path = std::string(to);
      }
    }
  }
  const std::string previous = entry.path;
  entry.path = final_path;
  entry.name = final_path == to ? new_name : stored;
  if (move) entry.parent_folder_id = move->folder_id;
  // The service stamps a rename with a new modification time. The row lets go of the time it
  // had, as a row from this computer's own create has none: the next pass reads the entry of
  // this same revision as no change, instead of taking this computer's own rename for a new
  // revision while an edit of the file still waits to go.
  entry.modified_at.reset();
  if (auto recorded = record_move(entry, previous); !recorded) return recorded;
  log::info(kTarget, "renamed", {log::text("from", previous), log::text("to", final_path)});
  return {};
}

}  // namespace yavorn::writeback
