// A queued operation meets the service's current state just before it is sent: what a
// colleague changed since the decision (a revision, a rename or move, a delete, a refusal)
// ends it unsent, and the item is decided again on that. The service takes no condition on a
// write, so a change landing during the one round trip after this look still meets the send.
#include <algorithm>
#include <filesystem>

#include "log/log.h"
#include "remote/client.h"
#include "writeback/drive_paths.h"
#include "writeback/executor.h"
#include "writeback/item_names.h"
#include "writeback/writeback.h"

namespace yavorn::writeback {
namespace {

constexpr std::string_view kTarget = "yavorn_sync::writeback";

// The entity's revision, name and folder, wherever they were read from.
struct Seen {
  std::optional<std::int64_t> version;
  std::optional<std::string> checksum;
  std::string name;
  std::optional<std::string> parent_id;
  bool view_only = false;
};

RemoteChange combine(bool modified, bool moved) {
  if (modified && moved) return RemoteChange::ModifiedAndMoved;
  if (moved) return RemoteChange::Moved;
  return modified ? RemoteChange::Modified : RemoteChange::Same;
}

bool content_differs(const WriteOp::Base& base, const Seen& seen) {
  return (base.version && seen.version && *base.version != *seen.version) ||
         (base.checksum && seen.checksum && *base.checksum != *seen.checksum);
}

bool place_differs(const WriteOp::Base& base, const Seen& seen) {
  return base.name && (*base.name != seen.name || base.parent_id != seen.parent_id);
}

Seen seen_in(const state::EntryRow& row) {
  return {row.version, row.checksum, row.name, row.parent_folder_id, row.read_only};
}

// This computer's own earlier operations are no drift: each one that reached the service
// rebased the entity's other queued operations on what it left there, and one whose answer
// was lost (a kill, a stop) left the item where the operation puts it, `target`.
std::optional<ServiceDrift> judge(const WriteOp::Base& base, const Seen& seen,
                                  std::optional<std::string> path, std::string_view target) {
  const bool modified = content_differs(base, seen);
  const bool moved = place_differs(base, seen) && (!path || *path != target);
  if (!modified && !moved && !seen.view_only) return std::nullopt;
  return ServiceDrift{combine(modified, moved), seen.view_only, std::move(path), seen.name,
                      seen.parent_id};
}

}  // namespace

WriteOp::Base Writeback::base_of(const state::EntryRow& row) {
  return WriteOp::Base{row.version, row.checksum, row.name, row.parent_folder_id};
}

Result<BaseCheck> Writeback::base_in_records(const platform::DriveRoot& root,
                                             const WriteOp& op) const {
  const std::string& org = root.organisation_id;
  BaseCheck check;
  std::optional<std::string> entity_id;
  std::optional<WriteOp::Base> given;
  // The folder a new item goes into: only its removal stops the item.
  std::optional<std::string> folder_id;
  if (const auto* upload = std::get_if<WriteOp::Upload>(&op.op)) {
    entity_id = upload->entity_id;
    given = upload->base;
  } else if (const auto* rename = std::get_if<WriteOp::Rename>(&op.op)) {
    entity_id = rename->entity_id;
    given = rename->base;
  } else if (const auto* create = std::get_if<WriteOp::Create>(&op.op)) {
    folder_id = create->parent_folder_id;
  } else if (const auto* mkdir = std::get_if<WriteOp::Mkdir>(&op.op)) {
    folder_id = mkdir->parent_folder_id;
  }
  const std::optional<std::string>& id = folder_id ? folder_id : entity_id;
  if (!id) return check;
  auto row = store_.entry(org, *id);
  if (!row) return fail(row.error());
  // Gone from the records: the service deleted it, or it was never recorded (the operation
  // then fails as it always did).
  if (!*row) {
    check.drift = ServiceDrift{RemoteChange::Deleted};
    return check;
  }
  const state::EntryRow& entry = **row;
  check.id = *id;
  check.folder = entry.entity_type == state::EntityType::Folder;
  if (entity_id) {
    // A row queued before bases were recorded is checked against the row itself.
    check.base = given ? *given : base_of(entry);
    check.target = std::string(op.path());
    check.drift = judge(*check.base, seen_in(entry), entry.path, check.target);
    if (check.drift) return check;
  }
  auto waiting = store_.retry_entries(org);
  if (!waiting) return fail(waiting.error());
  check.look = std::any_of(waiting->begin(), waiting->end(),
                           [&](const state::RetryEntry& r) { return r.entity_id == *id; });
  return check;
}

Result<std::optional<ServiceDrift>> Writeback::base_by_look(remote::RemoteClient& client,
                                                            const platform::DriveRoot& root,
                                                            const BaseCheck& check,
                                                            std::stop_token stop) {
  using Found = std::optional<ServiceDrift>;
  if (check.drift || !check.look) return check.drift;
  const std::string& org = root.organisation_id;
  const auto refused = [](const EngineError& error) -> std::optional<ServiceDrift> {
    if (error.kind() == EngineError::Kind::NotFound) return ServiceDrift{RemoteChange::Deleted};
    if (error.kind() == EngineError::Kind::Forbidden) {
      return ServiceDrift{RemoteChange::Same, true};
    }
    return std::nullopt;
  };
  Seen seen;
  if (check.folder) {
    auto looked = client.folder(org, check.id, stop);
    if (!looked) {
      if (auto drift = refused(looked.error())) return drift;
      return fail(looked.error());
    }
    // A new item's folder is there: wherever it is, the item goes into it.
    if (!check.base) return Found();
    seen = {check.base->version, check.base->checksum, looked->name, looked->parent_folder_id,
            looked->writable && !*looked->writable};
  } else {
    auto looked = client.document(org, check.id, stop);
    if (!looked) {
      if (auto drift = refused(looked.error())) return drift;
      return fail(looked.error());
    }
    if (!check.base) return Found();
    seen = {looked->version, looked->checksum, looked->file_name, looked->folder_id,
            looked->writable && !*looked->writable};
  }
  // Where the service has it now: under its folder's recorded path, with the stored name.
  std::optional<std::string> path;
  if (usable_stored_name(seen.name)) {
    if (!seen.parent_id) {
      path = std::string(sync::kOrganisationFolder) + "/" + seen.name;
    } else {
      auto parent = store_.entry(org, *seen.parent_id);
      if (!parent) return fail(parent.error());
      if (*parent) path = (*parent)->path + "/" + seen.name;
    }
  }
  return judge(*check.base, seen, std::move(path), check.target);
}

Result<void> Writeback::hand_back_drifted(const platform::DriveRoot& root, const WriteOp& op,
                                          const ServiceDrift& drift) {
  const std::string& org = root.organisation_id;
  std::optional<std::string> entity_id;
  if (const auto* upload = std::get_if<WriteOp::Upload>(&op.op)) entity_id = upload->entity_id;
  if (const auto* rename = std::get_if<WriteOp::Rename>(&op.op)) entity_id = rename->entity_id;
  std::string path(op.path());
  std::optional<std::string> folder_id;
  if (const auto* create = std::get_if<WriteOp::Create>(&op.op)) {
    folder_id = create->parent_folder_id;
  }
  if (const auto* mkdir = std::get_if<WriteOp::Mkdir>(&op.op)) folder_id = mkdir->parent_folder_id;
  if (folder_id && drift.change == RemoteChange::Deleted) {
    // The folder it was to go into is gone from the service: its record goes, so that the
    // folder still here is decided as a new one and made again, and the item waits for it.
    auto folder = store_.entry(org, *folder_id);
    if (!folder) return fail(folder.error());
    if (*folder) {
      if (auto gone = store_.delete_entry(org, *folder_id); !gone) return fail(gone.error());
      log::info(kTarget, "the folder it goes into was deleted on the server; made again",
                {log::text("folder", (*folder)->path), log::text("path", path)});
      platform_->hand_to_writeback(org, (*folder)->path);
    } else if (auto parent = sync::parent_path(path)) {
      platform_->hand_to_writeback(org, *parent);
    }
  }
  if (entity_id) {
    note_drift(org, *entity_id, drift);
    // The file may have moved since the operation was queued: it is looked for by identity.
    auto here = platform_->inspect(root, path);
    if (!here) return fail(here.error());
    if (!here->exists || here->entity != *entity_id) {
      auto row = store_.entry(org, *entity_id);
      if (!row) return fail(row.error());
      if (*row) {
        auto at_row = platform_->inspect(root, (*row)->path);
        if (!at_row) return fail(at_row.error());
        if (at_row->exists && at_row->entity == *entity_id) {
          path = (*row)->path;
        } else if (auto found = find_by_identity(root, **row); !found) {
          return fail(found.error());
        } else if (*found) {
          path = **found;
        }
      }
    }
  }
  log::info(
      kTarget, "the server changed it since it was decided; decided again rather than sent",
      {log::text("kind", op.kind()), log::text("path", path),
       log::display("remote", name_of(drift.change)), log::display("view_only", drift.view_only)});
  platform_->hand_to_writeback(org, path);
  return {};
}

Result<void> Writeback::rebase_queued(const platform::DriveRoot& root, const WriteOp& done,
                                      std::vector<state::PendingOp>& batch) {
  std::string entity_id;
  if (const auto* upload = std::get_if<WriteOp::Upload>(&done.op)) entity_id = upload->entity_id;
  if (const auto* rename = std::get_if<WriteOp::Rename>(&done.op)) entity_id = rename->entity_id;
  if (entity_id.empty()) return {};
  const std::string& org = root.organisation_id;
  auto row = store_.entry(org, entity_id);
  if (!row) return fail(row.error());
  if (!*row) return {};
  const WriteOp::Base now = base_of(**row);
  for (const char* kind : {"upload", "rename"}) {
    auto rows = store_.pending_ops_of_kind(org, kind);
    if (!rows) return fail(rows.error());
    for (const state::PendingOp& queued : *rows) {
      auto op = WriteOp::deserialize(queued.payload);
      if (!op) continue;
      bool changed = false;
      std::visit(
          [&](auto& v) {
            using V = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<V, WriteOp::Upload> ||
                          std::is_same_v<V, WriteOp::Rename>) {
              if (v.entity_id == entity_id && v.base && *v.base != now) {
                v.base = now;
                changed = true;
              }
            }
          },
          op->op);
      if (!changed) continue;
      const std::string payload = op->serialize();
      if (auto saved = store_.set_pending_op_payload(queued.id, payload); !saved) {
        return fail(saved.error());
      }
      // The drain's batch was read before: its copy of the row goes with the stored one.
      for (state::PendingOp& taken : batch) {
        if (taken.id == queued.id) taken.payload = payload;
      }
    }
  }
  return {};
}

void Writeback::note_drift(std::string_view organisation_id, std::string_view entity_id,
                           ServiceDrift drift) {
  std::lock_guard lock(drifts_mutex_);
  drifts_.insert_or_assign(PathKey{std::string(organisation_id), std::string(entity_id)},
                           std::move(drift));
}

std::optional<ServiceDrift> Writeback::take_drift(std::string_view organisation_id,
                                                  std::string_view entity_id) {
  std::lock_guard lock(drifts_mutex_);
  auto it = drifts_.find(PathKey{std::string(organisation_id), std::string(entity_id)});
  if (it == drifts_.end()) return std::nullopt;
  ServiceDrift drift = std::move(it->second);
  drifts_.erase(it);
  return drift;
}

std::optional<ServiceDrift> Writeback::peek_drift(std::string_view organisation_id,
                                                  std::string_view entity_id) const {
  std::lock_guard lock(drifts_mutex_);
  auto it = drifts_.find(PathKey{std::string(organisation_id), std::string(entity_id)});
  if (it == drifts_.end()) return std::nullopt;
  return it->second;
}

std::optional<ServiceDrift> Writeback::drift_found(std::string_view organisation_id,
                                                   const std::optional<state::EntryRow>& judged,
                                                   const platform::LocalItem& item) const {
  if (judged) return peek_drift(organisation_id, judged->entity_id);
  if (item.entity) return peek_drift(organisation_id, *item.entity);
  return std::nullopt;
}

Result<void> Writeback::put_back_refused_rename(const platform::DriveRoot& root,
                                                const WriteOp::Rename& rename,
                                                std::optional<std::string_view> message) {
  const std::string& org = root.organisation_id;
  auto row = store_.entry(org, rename.entity_id);
  if (!row) return fail(row.error());
  if (!*row) return {};
  const state::EntryRow& entry = **row;
  auto moved = platform_->inspect(root, rename.to);
  if (!moved) return fail(moved.error());
  if (entry.path == rename.to || !moved->exists || moved->entity != entry.entity_id) return {};
  auto there = platform_->inspect(root, entry.path);
  if (!there) return fail(there.error());
  if (there->exists) {
    log::warn(kTarget,
              "moved, and something else now has its old name; both are left where they are",
              {log::text("from", rename.to), log::text("to", entry.path)});
    return {};
  }
  if (auto back = platform_->move_path(root, rename.to, entry.path); !back) return back;
  log::warn(kTarget, "moved back: this computer may view it but not change it",
            {log::text("from", rename.to), log::text("to", entry.path)});
  // Told as a refused upload is; nothing is kept, the file being back as the service has it.
  publish_refused_uploads(refusal_message("rename", entry.name, message.value_or("")));
  return {};
}

Result<void> Writeback::keep_local_as_new(const platform::DriveRoot& root,
                                          const std::optional<state::EntryRow>& record,
                                          const platform::LocalItem& item, Outcome& outcome) {
  const std::string& org = root.organisation_id;
  const std::string& path = item.path;
  outcome = Outcome::Handled;
  if (record) {
    // The service deleted it: its record goes, and what the user has here is sent as new.
    if (auto gone = store_.delete_entry(org, record->entity_id); !gone) return fail(gone.error());
  }
  log::info(kTarget, "deleted on the server while changed here; kept as a new document",
            {log::text("path", path)});
  auto ancestor = sync::locate_ancestor_entry(store_, org, path);
  if (!ancestor) return fail(ancestor.error());
  if (*ancestor && (*ancestor)->area == sync::AncestorArea::WritableFolder) {
    WriteOp op = item.is_directory
                     ? WriteOp(WriteOp::Mkdir{path, (*ancestor)->value})
                     : WriteOp(WriteOp::Create{path, (*ancestor)->value, item.size, item.mtime_ms});
    auto queued = queue(org, std::move(op));
    if (!queued) return fail(queued.error());
    outcome = *queued ? Outcome::Queued : Outcome::Handled;
    return {};
  }
  // Its folder is not recorded (gone with the document's on the service): the folder is
  // decided as a new one, and the file waits for it.
  if (auto parent = sync::parent_path(path)) platform_->hand_to_writeback(org, *parent);
  outcome = Outcome::KeepWaiting;
  return {};
}

Result<void> Writeback::take_service_place(const platform::DriveRoot& root,
                                           const state::EntryRow& record,
                                           const platform::LocalItem& item,
                                           const ServiceDrift& drift) {
  const std::string target = drift.path ? *drift.path : record.path;
  if (target == item.path) return {};
  auto there = platform_->inspect(root, target);
  if (!there) return fail(there.error());
  if (there->exists && there->entity != record.entity_id) {
    log::warn(kTarget,
              "moved on the server too, and something else has its name there here; left where "
              "it is",
              {log::text("path", item.path), log::text("server", target)});
    return {};
  }
  if (!there->exists) {
    if (auto moved = platform_->move_path(root, item.path, target); !moved) return moved;
  }
  log::info(kTarget, "moved on the server too; the server's name and place are taken",
            {log::text("from", item.path), log::text("to", target)});
  if (drift.path && *drift.path != record.path) {
    state::EntryRow row = record;
    row.path = target;
    if (drift.name) row.name = *drift.name;
    row.parent_folder_id = drift.parent_id;
    if (auto recorded = record_move(row, record.path); !recorded) return recorded;
  }
  return {};
}

}  // namespace yavorn::writeback
