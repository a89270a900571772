// A new folder made on the service, and a deleted document or folder deleted there.
#include <map>
#include <set>
#include <string_view>
#include <vector>

#include "log/log.h"
#include "remote/client.h"
#include "writeback/drive_paths.h"
#include "writeback/executor.h"
#include "writeback/item_names.h"
#include "writeback/moved_out.h"
#include "writeback/writeback.h"

namespace yavorn::writeback {
namespace {

constexpr std::string_view kTarget = "yavorn_sync::writeback";

bool is_project_type(state::EntityType type) {
  return type == state::EntityType::ProjectRoot || type == state::EntityType::ProjectInbox ||
         type == state::EntityType::ProjectDocument;
}

// A listing page of this many entries; the listing is read instead of each document's own
// record only while it has cost fewer requests than those would.
constexpr std::uint64_t kListingPage = 500;

// The revision the service holds of a document, as its own record or the drive's listing
// gives it.
struct Held {
  std::optional<std::int64_t> version;
  std::optional<std::string> checksum;
  std::optional<std::uint64_t> size;
  std::optional<std::string> modified_at;
  // The name and folder the service has it under; none where they were not read.
  std::optional<std::string> name{};
  std::optional<std::string> parent_id{};
};

// Where the service has a document now, when its folder is recorded here.
Result<std::optional<std::string>> service_place(const state::Store& store,
                                                 std::string_view organisation_id,
                                                 const std::string& name,
                                                 const std::optional<std::string>& parent_id) {
  if (!usable_stored_name(name)) return std::optional<std::string>();
  if (!parent_id) return std::optional(std::string(sync::kOrganisationFolder) + "/" + name);
  auto parent = store.entry(organisation_id, *parent_id);
  if (!parent) return fail(parent.error());
  if (!*parent) return std::optional<std::string>();
  return std::optional((*parent)->path + "/" + name);
}

// Whether the service holds another revision of the document than the one the user deleted;
// that one is then brought back as a placeholder where the user had the file. A delete queued
// without its base is held to the recorded revision.
Result<bool> bring_back_if_newer(Writeback& writeback, const platform::DriveRoot& root,
                                 const state::EntryRow& entry,
                                 const std::optional<WriteOp::Base>& base, const Held& current) {
  const std::optional<std::int64_t> version = base ? base->version : entry.version;
  const std::optional<std::string> checksum = base ? base->checksum : entry.checksum;
  // The name and folder the user deleted it under; a base without them stands for the row's.
  const bool named = base && base->name;
  const std::string& name = named ? *base->name : entry.name;
  const std::optional<std::string>& parent_id = named ? base->parent_id : entry.parent_folder_id;
  // A colleague's rename or move is theirs, as a newer revision is: a delete of what the user
  // had is not a delete of it.
  const bool moved = current.name && (*current.name != name || current.parent_id != parent_id);
  if (!moved && (!version || current.version == version) &&
      (!checksum || current.checksum == checksum)) {
    return false;
  }
  state::EntryRow back = entry;
  if (moved) {
    auto place =
        service_place(writeback.store(), root.organisation_id, *current.name, current.parent_id);
    if (!place) return fail(place.error());
    if (*place) {
      back.path = **place;
      back.name = *current.name;
      back.parent_folder_id = current.parent_id;
    }
    log::info(kTarget, "renamed or moved on the server since it was deleted here; brought back",
              {log::text("from", entry.path), log::text("to", back.path)});
  }
  back.size = current.size ? std::optional<std::int64_t>(static_cast<std::int64_t>(*current.size))
                           : entry.size;
  back.checksum = current.checksum;
  back.version = current.version;
  if (current.modified_at) back.modified_at = current.modified_at;
  back.local_state = state::LocalState::Placeholder;
  back.local_size.reset();
  back.local_mtime.reset();
  back.local_checksum.reset();
  if (auto saved = writeback.store().upsert_entry(back); !saved) return fail(saved.error());
  if (auto made = writeback.platform()->create_placeholder(root, back); !made) {
    return fail(made.error());
  }
  return true;
}

Result<bool> bring_back_newer(Writeback& writeback, remote::RemoteClient& client,
                              const platform::DriveRoot& root, const state::EntryRow& entry,
                              const std::optional<WriteOp::Base>& base, std::stop_token stop,
                              bool placed = false) {
  auto current = client.document(root.organisation_id, entry.entity_id, stop);
  if (!current) return fail(current.error());
  Held held{current->version, current->checksum, current->content_length, current->date_modified};
  // Within a deleted folder, where in it a document is does not matter: the folder's delete
  // takes it wherever it is.
  if (placed) {
    held.name = current->file_name;
    held.parent_id = current->folder_id;
  }
  return bring_back_if_newer(writeback, root, entry, base, held);
}

// What the drive's listing says of the documents: the revision of each one it lists (one it
// does not list is gone from the service). None when the listing did not end within fewer
// pages than there are documents, or could not be read: each document is then asked for.
std::optional<std::map<std::string, Held>> listed_revisions(
    remote::RemoteClient& client, std::string_view organisation_id,
    const std::vector<const state::EntryRow*>& documents, std::stop_token stop) {
  std::map<std::string, Held> listed;
  std::set<std::string_view> wanted;
  for (const state::EntryRow* row : documents) wanted.insert(row->entity_id);
  std::optional<std::string> cursor;
  for (std::size_t pages = 1; pages < documents.size(); ++pages) {
    auto page = client.tree(organisation_id, cursor, kListingPage, stop);
    if (!page) return std::nullopt;
    for (const wire::DriveEntry& entry : page->entries) {
      if (entry.entity_type != state::EntityType::Document || !wanted.contains(entry.entity_id)) {
        continue;
      }
      listed[entry.entity_id] = {entry.version, entry.checksum, entry.size, entry.modified_at};
    }
    if (!page->cursor) return listed;
    cursor = std::move(page->cursor);
  }
  return std::nullopt;
}

}  // namespace

Result<void> Writeback::make_folder(remote::RemoteClient& client, const platform::DriveRoot& root,
                                    std::int64_t op_id, std::string_view path,
                                    const std::optional<std::string>& parent_folder_id,
                                    std::stop_token stop) {
  const std::string& org = root.organisation_id;
  auto existing = store_.entry_by_path(org, path);
  if (!existing) return fail(existing.error());
  // Only a folder recorded there is this folder; a document of that name is another item.
  if (*existing && (*existing)->entity_type == state::EntityType::Folder) {
    release_parked_children(org, path);
    return {};
  }
  std::optional<wire::FolderCreated> created;
  if (auto kept = kept_answer(op_id)) {
    if (const auto* folder = std::get_if<wire::FolderCreated>(&*kept)) created = *folder;
  }
  if (created) {
    // Made on the service and removed here before it was finished: the next pass brings it.
    auto here = platform_->inspect(root, path);
    if (!here) return fail(here.error());
    if (!here->exists || !here->is_directory) {
      log::info(kTarget, "the folder is gone; the server's folder is left to the next pass",
                {log::text("path", path)});
      return {};
    }
  }
  if (!created) {
    // A folder made and removed again before the drain is not created on the service.
    auto item = platform_->inspect(root, path);
    if (!item) return fail(item.error());
    if (!item->exists || !item->is_directory) {
      log::debug(kTarget, "the folder is gone; not created", {log::text("path", path)});
      return {};
    }
    auto answer = client.create_folder(org, parent_folder_id, file_name(path), stop);
    if (!answer) return fail(answer.error());
    created = std::move(*answer);
    keep_answer(op_id, *created);
  }
  const std::string final_path = stored_path(path, created->name);
  if (final_path != path) {
    if (auto moved = platform_->move_path(root, path, final_path); !moved) return moved;
    // What the intake was watching below the old name now lies below the new one.
    std::lock_guard lock(pending_mutex_);
    auto org_paths = pending_.find(org);
    if (org_paths != pending_.end()) {
      const std::string prefix = std::string(path) + "/";
      std::map<std::string, PendingPath> moved_paths;
      for (auto it = org_paths->second.begin(); it != org_paths->second.end();) {
        if (it->first.starts_with(prefix)) {
          moved_paths.emplace(final_path + it->first.substr(path.size()), std::move(it->second));
          it = org_paths->second.erase(it);
        } else {
          ++it;
        }
      }
      for (auto& [p, v] : moved_paths) org_paths->second.insert_or_assign(p, std::move(v));
    }
  }
  state::EntryRow row;
  row.organisation_id = org;
  row.entity_id = created->id;
  row.entity_type = state::EntityType::Folder;
  row.parent_folder_id = created->parent_folder_id;
  row.path = final_path;
  row.name = usable_stored_name(created->name) ? created->name : std::string(file_name(path));
  row.local_state = state::LocalState::Placeholder;
  if (auto saved = store_.upsert_entry(row); !saved) return saved;
  if (auto converted = platform_->convert_to_placeholder(root, row); !converted) return converted;
  log::info(kTarget, "folder created", {log::text("path", final_path)});
  release_parked_children(org, final_path);
  return {};
}

Result<void> Writeback::delete_entry(remote::RemoteClient& client, const platform::DriveRoot& root,
                                     std::string_view entity_id, std::stop_token stop,
                                     const std::optional<WriteOp::Base>& base) {
  const std::string& org = root.organisation_id;
  auto found = store_.entry(org, entity_id);
  if (!found) return fail(found.error());
  if (!*found) return {};
  const state::EntryRow& entry = **found;
  if (is_project_type(entry.entity_type) || entry.read_only) {
    return fail(EngineError::forbidden(std::string(kReadOnlyText)));
  }
  const bool folder = entry.entity_type == state::EntityType::Folder;
  auto item = platform_->inspect(root, entry.path);
  if (!item) return fail(item.error());
  // What stands there now and is of the other kind (a folder where the document was) is a
  // new item, not the entry back.
  if (item->exists && item->is_directory == folder) {
    log::info(kTarget, "the file is back; the delete is dropped", {log::text("path", entry.path)});
    return {};
  }
  // The user deleted the revisions this computer had; a newer one someone saved since is not
  // theirs to delete, nor is a folder that holds one (a save the pass could not bring here,
  // the file being gone, is recorded as the old revision). The service takes no condition on
  // a DELETE, so a save landing after this look is still deleted.
  if (!folder) {
    auto newer = bring_back_newer(*this, client, root, entry, base, stop, true);
    if (!newer) return fail(newer.error());
    if (*newer) {
      log::info(kTarget, "the server holds a newer revision; the delete is dropped",
                {log::text("path", entry.path)});
      platform_->hand_to_writeback(org, entry.path);
      return {};
    }
    // Online-only or partly filled, and gone from here: moved out of the drive, the file keeps
    // the document's bytes before the document goes.
    if (entry.local_state == state::LocalState::Placeholder) {
      auto kept = detail::keep_moved_out_bytes(client, store_, root, entry, stop);
      if (!kept) return fail(kept.error());
      if (*kept == detail::MovedOut::Waits) return {};
    }
  } else {
    auto below = store_.entries_under(org, entry.path);
    if (!below) return fail(below.error());
    std::vector<const state::EntryRow*> documents;
    for (const state::EntryRow& row : *below) {
      if (row.entity_type == state::EntityType::Document) documents.push_back(&row);
    }
    // The drive's listing gives every document's revision in a few pages where the folder
    // holds many documents.
    const auto listed = listed_revisions(client, org, documents, stop);
    bool kept = false;
    for (const state::EntryRow* document : documents) {
      const state::EntryRow& row = *document;
      Result<bool> newer = false;
      if (!listed) {
        newer = bring_back_newer(*this, client, root, row, std::nullopt, stop);
      } else if (const auto found = listed->find(row.entity_id); found != listed->end()) {
        newer = bring_back_if_newer(*this, root, row, std::nullopt, found->second);
      }
      // Gone from the service already: nothing of it to keep.
      if (!newer && newer.error().kind() == EngineError::Kind::NotFound) continue;
      if (!newer) return fail(newer.error());
      if (!*newer) continue;
      log::info(kTarget, "the server holds a newer revision in the folder; the delete is dropped",
                {log::text("path", entry.path), log::text("document", row.path)});
      kept = true;
    }
    if (kept) {
      platform_->hand_to_writeback(org, entry.path);
      return {};
    }
  }
  auto sent = folder ? client.delete_folder(org, entity_id, stop)
                     : client.delete_document(org, entity_id, stop);
  if (!sent) return sent;
  if (folder) {
    // The service removed what the folder held with it: their own deletes have nothing left
    // to do and would only hold up the queue.
    auto dropped = store_.drop_deletes_below(org, entry.path);
    if (!dropped) return fail(dropped.error());
    if (!dropped->empty()) {
      note_dropped_rows(*dropped);
      log::debug(kTarget, "the deletes of what it held went with the folder",
                 {log::text("path", entry.path), log::display("dropped", dropped->size())});
    }
    auto below = store_.entries_under(org, entry.path);
    if (!below) return fail(below.error());
    for (const auto& row : *below) {
      if (auto gone = store_.delete_entry(org, row.entity_id); !gone) return fail(gone.error());
    }
  }
  if (auto gone = store_.delete_entry(org, entity_id); !gone) return fail(gone.error());
  log::info(kTarget, "deleted", {log::text("path", entry.path)});
  return {};
}

}  // namespace yavorn::writeback
