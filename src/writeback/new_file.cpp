// The shared way of a new document and an inbox drop.
#include "writeback/new_file.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/content_type.h"
#include "hydration/digest.h"
#include "log/log.h"
#include "writeback/executor.h"
#include "writeback/item_names.h"
#include "writeback/resumable.h"

namespace yavorn::writeback::detail {
namespace {

constexpr std::string_view kTarget = "yavorn_sync::writeback";

// The answer both kinds finish with.
struct Made {
  std::string document_id;
  std::string name;
  std::optional<std::string> folder_id;
  std::optional<std::string> project_id;
  std::uint64_t content_length = 0;
  std::optional<std::string> checksum;
  std::optional<std::int64_t> version;
};

Made from_answer(const wire::DriveCreated& a) {
  return {a.document_id,    a.name,     a.folder_id, std::nullopt,
          a.content_length, a.checksum, a.version};
}
Made from_answer(const wire::InboxDropped& a) {
  return {a.document_id,    a.name,       std::nullopt, a.project_id,
          a.content_length, std::nullopt, std::nullopt};
}

// The recorded documents under the file's parent with its size and checksum, read through
// the parent's index: a folder filled with many new files must not cost a read of every
// record per file.
Result<std::vector<state::EntryRow>> same_bytes(Writeback& writeback,
                                                const platform::DriveRoot& root,
                                                const NewFile& file, const std::string& checksum) {
  return writeback.store().entries_with_bytes(
      root.organisation_id,
      file.drop ? state::EntityType::ProjectDocument : state::EntityType::Document, file.parent,
      static_cast<std::int64_t>(file.size), checksum);
}

// An item that an earlier send made although no usable answer came back: recorded by the
// organisation's pass under the queued parent, with these bytes, at the queued path or at a
// path where nothing but its own online-only placeholder lies (which makes way). A row that
// recorded what was there before its first send takes none of those documents for its own,
// and a drop takes only one in its project's inbox.
Result<std::optional<Made>> find_made(Writeback& writeback, const platform::DriveRoot& root,
                                      const NewFile& file, const std::string& checksum) {
  auto rows = same_bytes(writeback, root, file, checksum);
  if (!rows) return fail(rows.error());
  // A drop lands in its project's inbox folder, wherever in it the file was dropped from; the
  // pass records it there by path (a refetched project document names no parent folder).
  std::optional<std::string> inbox;
  if (file.drop && file.sent && !rows->empty()) {
    auto row =
        writeback.store().project_inbox_entry(root.organisation_id, file.parent.value_or(""));
    if (!row) return fail(row.error());
    if (*row) inbox = (*row)->path + "/";
  }
  for (const auto& row : *rows) {
    if (file.drop) {
      if (row.entity_type != state::EntityType::ProjectDocument || row.project_id != file.parent) {
        continue;
      }
      const bool in_inbox =
          inbox ? row.path.starts_with(*inbox) : row.parent_folder_id == file.parent;
      if (file.sent && !in_inbox) continue;
    } else if (row.entity_type != state::EntityType::Document ||
               row.parent_folder_id != file.parent) {
      continue;
    }
    if (!row.size || static_cast<std::uint64_t>(*row.size) != file.size) continue;
    if (row.checksum != checksum && row.local_checksum != checksum) continue;
    if (file.sent && std::find(file.sent->candidates.begin(), file.sent->candidates.end(),
                               row.entity_id) != file.sent->candidates.end()) {
      continue;
    }
    if (row.path != file.path) {
      auto there = writeback.platform()->inspect(root, row.path);
      if (!there) return fail(there.error());
      if (there->exists) {
        const bool own_placeholder = there->entity == row.entity_id && !there->full &&
                                     !there->is_directory && !there->is_link;
        if (!own_placeholder) continue;
        if (file.sent && row.local_state != state::LocalState::Placeholder) continue;
        if (auto removed = writeback.platform()->remove_path(root, row.path); !removed) {
          return fail(removed.error());
        }
      }
    }
    log::info(kTarget, "an earlier send made it; finishing with the recorded item",
              {log::text("path", file.path), log::text("recorded", row.path)});
    return std::optional<Made>(Made{row.entity_id, row.name, row.parent_folder_id, row.project_id,
                                    file.size, row.checksum, row.version});
  }
  return std::optional<Made>();
}

// Whether the record at the file's path is this file's own, made by an earlier carrying out
// of the row (its baseline is the queued bytes): then the row is done. A row of another item
// at the name is a clash the stored name settles.
Result<bool> recorded_already(Writeback& writeback, const platform::DriveRoot& root,
                              const NewFile& file) {
  auto existing = writeback.store().entry_by_path(root.organisation_id, file.path);
  if (!existing) return fail(existing.error());
  return *existing && (*existing)->local_size == static_cast<std::int64_t>(file.size) &&
         (*existing)->local_mtime == file.mtime_ms &&
         (*existing)->entity_type ==
             (file.drop ? state::EntityType::ProjectDocument : state::EntityType::Document);
}

// Before the first request: which documents of these bytes the records already hold under the
// same parent, so that no later look takes one of them for what this send made. Looked up and
// written in one transaction, which a first send also takes to see whether the row is done
// (`look_for_done`); true when it is, and nothing is written then.
Result<bool> record_sent(Writeback& writeback, const platform::DriveRoot& root, NewFile& file,
                         const std::string& checksum, bool look_for_done) {
  auto page = writeback.store().page_transaction();
  if (!page) return fail(page.error());
  if (look_for_done) {
    auto done = recorded_already(writeback, root, file);
    if (!done) return fail(done.error());
    if (*done) return true;
  }
  WriteOp::Sent sent;
  auto rows = same_bytes(writeback, root, file, checksum);
  if (!rows) return fail(rows.error());
  for (const auto& row : *rows) {
    const bool under_parent =
        file.drop
            ? row.entity_type == state::EntityType::ProjectDocument && row.project_id == file.parent
            : row.entity_type == state::EntityType::Document && row.parent_folder_id == file.parent;
    if (!under_parent || !row.size || static_cast<std::uint64_t>(*row.size) != file.size) continue;
    if (row.checksum != checksum && row.local_checksum != checksum) continue;
    sent.candidates.push_back(row.entity_id);
  }
  const WriteOp op =
      file.drop ? WriteOp(WriteOp::Drop{file.path, file.parent.value_or(""), file.size,
                                        file.mtime_ms, sent})
                : WriteOp(WriteOp::Create{file.path, file.parent, file.size, file.mtime_ms, sent});
  auto written = writeback.store().set_pending_op_payload(file.op_id, op.serialize());
  if (!written) return fail(written.error());
  if (auto committed = page->commit(); !committed) return fail(committed.error());
  file.sent = std::move(sent);
  return false;
}

// The service held another item under the name sent, and the pass recorded it there but could
// not place it while this file lay in the way. Now that the file has moved to its stored name,
// that item takes the name here too: left missing, the path would read as a file the user
// deleted, and that other item would be deleted on the service.
void place_item_under_name_sent(Writeback& writeback, const platform::DriveRoot& root,
                                const NewFile& file, const std::string& made_id) {
  auto recorded = writeback.store().entry_by_path(root.organisation_id, file.path);
  if (!recorded || !*recorded || (*recorded)->entity_id == made_id) return;
  state::EntryRow row = **recorded;
  auto there = writeback.platform()->inspect(root, file.path);
  if (!there || there->exists) return;
  // Moved away here and its rename not yet carried out: it lives at its new place, and a
  // placeholder under the old name would be a second copy of it.
  auto elsewhere = writeback.moved_elsewhere(root, row);
  if (!elsewhere || *elsewhere) return;
  if (auto placed = writeback.platform()->create_placeholder(root, row); !placed) {
    log::warn(kTarget, "could not place the server's item under the name this file was sent with",
              {log::text("path", file.path), log::text("error", placed.error().display())});
    return;
  }
  row.local_state = state::LocalState::Placeholder;
  row.local_size.reset();
  row.local_mtime.reset();
  row.local_checksum.reset();
  if (auto saved = writeback.store().upsert_entry(row); !saved) {
    log::warn(kTarget, "could not record the server's item placed under the name sent",
              {log::text("path", file.path), log::text("error", saved.error().display())});
  }
}

// `as_read`: how the file stood before its bytes were read, when known.
Result<void> finish(Writeback& writeback, const platform::DriveRoot& root, const NewFile& file,
                    const Made& made, const std::string& content_type,
                    const std::optional<std::string>& checksum,
                    const std::optional<platform::FileStanding>& as_read = std::nullopt) {
  const std::string& org = root.organisation_id;
  const std::string final_path = stored_path(file.path, made.name);
  if (final_path != file.path) {
    if (auto moved = writeback.platform()->move_path(root, file.path, final_path); !moved) {
      return moved;
    }
    log::info(kTarget, file.drop ? "the server renamed the drop" : "the server renamed the file",
              {log::text("path", file.path), log::text("stored", made.name)});
  }
  state::EntryRow row;
  row.organisation_id = org;
  row.entity_id = made.document_id;
  row.path = final_path;
  row.name = usable_stored_name(made.name) ? made.name : std::string(file_name(file.path));
  row.size = static_cast<std::int64_t>(made.content_length);
  row.content_type = content_type;
  row.local_state = state::LocalState::Hydrated;
  row.local_size = static_cast<std::int64_t>(file.size);
  row.local_mtime = file.mtime_ms;
  if (file.drop) {
    row.entity_type = state::EntityType::ProjectDocument;
    row.project_id = made.project_id;
    row.read_only = true;
    row.local_checksum = checksum;
  } else {
    row.entity_type = state::EntityType::Document;
    row.parent_folder_id = made.folder_id;
    row.checksum = made.checksum ? made.checksum : checksum;
    row.version = made.version ? *made.version : 1;
    row.local_checksum = made.checksum;
  }
  // Recorded with the queued row's end: a kill between two separate writes would leave the
  // row to be carried out again, which then ends at once on the recorded item anyway.
  if (auto saved = writeback.record_made(row, file.op_id); !saved) return saved;
  // Passed over by the intake only when the file is the one whose bytes were read, untouched
  // since: a rewrite meanwhile that kept its size and time shows in nothing else. Such a file
  // also still has the size and time it was checked to have after its bytes were read, so it
  // needs no other look.
  const bool untouched = as_read && writeback.platform()->standing(root, final_path) == as_read;
  // A save made while the bytes went out must not become an in-sync placeholder of bytes the
  // service never got: the intake decides it anew.
  bool same = untouched;
  if (!same) {
    auto unchanged = writeback.unchanged_since(root, final_path, file.size, file.mtime_ms);
    if (!unchanged) return fail(unchanged.error());
    same = *unchanged;
  }
  if (!same) {
    writeback.platform()->hand_to_writeback(org, final_path);
    if (final_path != file.path)
      place_item_under_name_sent(writeback, root, file, made.document_id);
    return {};
  }
  if (auto converted = writeback.platform()->convert_to_placeholder(root, row); !converted) {
    return converted;
  }
  if (untouched) writeback.platform()->note_finished(root, final_path, file.size, file.mtime_ms);
  log::info(kTarget, file.drop ? "dropped into the inbox" : "created",
            {log::text("path", final_path)});
  if (final_path != file.path) place_item_under_name_sent(writeback, root, file, made.document_id);
  return {};
}

}  // namespace

Result<void> carry_out_new_file(Writeback& writeback, remote::RemoteClient& client,
                                const platform::DriveRoot& root, NewFile file,
                                std::stop_token stop) {
  const std::string& org = root.organisation_id;
  // Whether the row is done is looked at first, unless this is its first send with no answer
  // kept: that looks when it records the send, in the same transaction.
  auto kept = writeback.kept_answer(file.op_id);
  const bool look_first = kept || file.sent || writeback.may_have_made(file.op_id);
  if (look_first) {
    auto done = recorded_already(writeback, root, file);
    if (!done) return fail(done.error());
    if (*done) return {};
  }
  const std::string name(file_name(file.path));
  const std::string content_type(content_type_for(name));
  if (kept) {
    std::optional<Made> made;
    if (const auto* c = std::get_if<wire::DriveCreated>(&*kept)) made = from_answer(*c);
    if (const auto* d = std::get_if<wire::InboxDropped>(&*kept)) made = from_answer(*d);
    if (made) {
      // Made on the service, and the local file removed or moved away before it could be
      // finished: nothing here is left to finish, and the next pass brings the document.
      auto here = writeback.platform()->inspect(root, file.path);
      if (!here) return fail(here.error());
      if (!here->exists || here->is_directory) {
        log::info(kTarget, "the file is gone; the server's item is left to the next pass",
                  {log::text("path", file.path)});
        return {};
      }
      std::optional<std::string> checksum;
      if (auto sum = writeback.local_checksum(root, file.path, file.size)) checksum = *sum;
      return finish(writeback, root, file, *made, content_type, checksum);
    }
  }
  // Before the file is checked or its bytes read: the finishing compares the file with this,
  // and a file that stands so then is still as it was checked.
  const auto as_read = writeback.platform()->standing(root, file.path);
  auto stale = [&]() -> Result<void> {
    log::info(kTarget,
              file.drop ? "the file changed again; this drop is stale"
                        : "the file changed again; this create is stale",
              {log::text("path", file.path)});
    // Decided again from where it is now: a folder the sync pass moved took it along.
    writeback.platform()->hand_to_writeback(org, file.path);
    if (!file.drop && file.parent) {
      auto folder = writeback.store().entry(org, *file.parent);
      if (folder && *folder) {
        const std::string now = (*folder)->path + "/" + name;
        if (now != file.path) writeback.platform()->hand_to_writeback(org, now);
      }
    }
    return {};
  };
  // A file sent in parts is checked before its first part is read; one sent in one request
  // is checked once, after its bytes are read, which tells of any change before the read too.
  if (file.size > Writeback::kSingleRequestLimit) {
    auto same = writeback.unchanged_since(root, file.path, file.size, file.mtime_ms);
    if (!same) return fail(same.error());
    if (!*same) return stale();
  }
  if (auto ok = Writeback::check_upload_size(file.size); !ok) return ok;
  // A file sent in one request is read once: the checksum is taken of the very bytes that go
  // out, read while the file still had the queued size and time.
  remote::SharedBytes body;
  Result<std::string> checksum = std::string();
  if (file.size <= Writeback::kSingleRequestLimit) {
    auto bytes = read_exactly(*writeback.platform(), root, file.path, 0, file.size);
    if (!bytes) {
      // Gone, or no longer a file, since it was queued: stale, not a failure to try again.
      auto same = writeback.unchanged_since(root, file.path, file.size, file.mtime_ms);
      if (!same) return fail(same.error());
      if (!*same) return stale();
      return fail(bytes.error());
    }
    if (!*bytes) return stale();
    auto unchanged = writeback.unchanged_since(root, file.path, file.size, file.mtime_ms);
    if (!unchanged) return fail(unchanged.error());
    if (!*unchanged) return stale();
    body = std::move(**bytes);
    hydration::ContentDigest digest;
    digest.update(std::span(reinterpret_cast<const std::uint8_t*>(body->data()), body->size()));
    checksum = digest.finish();
  } else {
    checksum = writeback.local_checksum(root, file.path, file.size);
  }
  if (!checksum) return fail(checksum.error());
  if (writeback.may_have_made(file.op_id)) {
    auto made = find_made(writeback, root, file, *checksum);
    if (!made) return fail(made.error());
    if (*made) return finish(writeback, root, file, **made, content_type, *checksum, as_read);
  }
  if (!file.sent) {
    auto done = record_sent(writeback, root, file, *checksum, !look_first);
    if (!done) return fail(done.error());
    if (*done) return {};
  }
  auto remember = [&](const EngineError& error) {
    if (may_mean_made(error)) writeback.note_may_have_made(file.op_id);
  };
  std::optional<Made> made;
  if (body) {
    if (file.drop) {
      auto answer = client.inbox_drop(org, *file.parent, name, content_type, body, stop);
      if (!answer) {
        remember(answer.error());
        return fail(answer.error());
      }
      writeback.keep_answer(file.op_id, *answer);
      made = from_answer(*answer);
    } else {
      auto answer = client.drive_create(org, file.parent, name, content_type, body, stop);
      if (!answer) {
        remember(answer.error());
        return fail(answer.error());
      }
      writeback.keep_answer(file.op_id, *answer);
      made = from_answer(*answer);
    }
  } else {
    const wire::UploadBodyFile body_file{
        file.drop ? wire::UploadKind::InboxDrop : wire::UploadKind::NewDocument, file.size,
        content_type, name};
    if (file.drop) {
      if (auto ok = remote::check_id(*file.parent); !ok) return ok;
      const std::string base = fmt::format("/api/{}/drive/projects/{}/inbox", org, *file.parent);
      auto answer = send_in_parts<wire::InboxDropped>(
          writeback, client, root, file.op_id, file.path, file.size, file.mtime_ms, *checksum,
          remote::api_url(client.api_base(), base + "/start"),
          remote::api_url(client.api_base(), base + "/complete"), body_file, stop);
      if (!answer) {
        remember(answer.error());
        return fail(answer.error());
      }
      if (!*answer) return stale();
      writeback.keep_answer(file.op_id, **answer);
      made = from_answer(**answer);
    } else {
      auto start = client.drive_create_url(org, file.parent, "start");
      if (!start) return fail(start.error());
      auto complete = client.drive_create_url(org, file.parent, "complete");
      if (!complete) return fail(complete.error());
      auto answer = send_in_parts<wire::DriveCreated>(
          writeback, client, root, file.op_id, file.path, file.size, file.mtime_ms, *checksum,
          *start, *complete, body_file, stop);
      if (!answer) {
        remember(answer.error());
        return fail(answer.error());
      }
      if (!*answer) return stale();
      writeback.keep_answer(file.op_id, **answer);
      made = from_answer(**answer);
    }
  }
  return finish(writeback, root, file, *made, content_type, *checksum, as_read);
}

}  // namespace yavorn::writeback::detail
