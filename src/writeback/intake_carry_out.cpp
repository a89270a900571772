// The carry-out of a decision: it queues write operations, holds deletes, keeps copies and puts
// read-only areas back.
#include "log/log.h"
#include "writeback/drive_paths.h"
#include "writeback/intake_shared.h"
#include "writeback/item_names.h"
#include "writeback/writeback.h"

namespace yavorn::writeback {

using namespace intake_detail;

namespace {

constexpr std::string_view kTarget = "yavorn_sync::writeback";

// Turns an absent row into an error with the caller's text, so that a decision which needs a
// record fails with a named cause instead of reading an empty optional. The row comes back as a
// copy, so changing it leaves the caller's record as it was.
Result<state::EntryRow> or_missing_record(const std::optional<state::EntryRow>& record,
                                          std::string_view text) {
  if (!record) return fail(EngineError::other(std::string(text)));
  return *record;
}

}  // namespace

// Starts from an outcome of Handled, which a branch changes to Queued or KeepWaiting; a branch
// that returns without touching it has nothing left to do for this path. The outcome counts only
// when the result is a success. Two paths matter throughout: item.path is where the item was seen,
// record->path is where the row has it, and after a local move they differ.
Result<void> Writeback::carry_out(const platform::DriveRoot& root, Decision decision,
                                  const Classification& c,
                                  const std::optional<state::EntryRow>& record,
                                  platform::LocalItem& item,
                                  const std::optional<sync::AncestorEntry>& ancestor, bool announce,
                                  Outcome& outcome) {
  const std::string& org = root.organisation_id;
  const std::string& path = item.path;
  // A false from queue is not a failure: the outcome then stays Handled, and only a true one
  // reports Queued.
  const auto queue_op = [&](WriteOp op) -> Result<void> {
    auto queued = queue(org, std::move(op));
    if (!queued) return fail(queued.error());
    outcome = *queued ? Outcome::Queued : Outcome::Handled;
    return {};
  };
  outcome = Outcome::Handled;
  // What a check before sending found of the entity is used by this decision, once.
  std::optional<ServiceDrift> drift;
  if (c.entity_id) drift = take_drift(org, *c.entity_id);
  switch (decision) {
    case Decision::Nothing:
      return refresh_baseline(org, record, c.local, item);
    case Decision::ApplyRemote:
      // With a drift at hand and the item moved locally, the service's place can be taken right
      // here. If the drift, the record or the move is lacking, the case falls through and is left
      // to the remote pass.
      if (drift && record &&
          (c.local == LocalChange::Moved || c.local == LocalChange::ModifiedAndMoved)) {
        return take_service_place(root, *record, item, *drift);
      }
      [[fallthrough]];
    case Decision::DeleteLocal:
    case Decision::ForgetBaseline:
      log::debug(kTarget, "left to the remote pass",
                 {log::text("path", path), log::display("verdict", name_of(decision))});
      return {};
    case Decision::Upload: {
      auto r = or_missing_record(record, "upload without a record");
      if (!r) return fail(r.error());
      return queue_op(WriteOp::Upload{r->entity_id, path, item.size, item.mtime_ms});
    }
    case Decision::UploadAndPropagateMove: {
      auto r = or_missing_record(record, "move without a record");
      if (!r) return fail(r.error());
      // The rename goes into the queue ahead of the upload, and the upload already names the new
      // path. One new operation is enough for Queued: a rename that gives false and an upload that
      // gives true still report Queued.
      auto renamed = queue(org, WriteOp::Rename{r->entity_id, path});
      if (!renamed) return fail(renamed.error());
      auto uploaded = queue(org, WriteOp::Upload{r->entity_id, path, item.size, item.mtime_ms});
      if (!uploaded) return fail(uploaded.error());
      outcome = (*renamed || *uploaded) ? Outcome::Queued : Outcome::Handled;
      return {};
    }
    case Decision::PropagateMove: {
      auto r = or_missing_record(record, "move without a record");
      if (!r) return fail(r.error());
      auto ready = place_ready(org, path);
      if (!ready) return fail(ready.error());
      if (!*ready) {
        log::debug(kTarget, "moved into a folder whose own move is not decided yet; waiting",
                   {log::text("path", path)});
        outcome = Outcome::KeepWaiting;
        return {};
      }
      // A folder goes through queue_folder_move, which sets the outcome itself; a document needs
      // just the one rename.
      if (item.is_directory) return queue_folder_move(root, *r, path, outcome);
      return queue_op(WriteOp::Rename{r->entity_id, path});
    }
    case Decision::PropagateDelete: {
      auto r = or_missing_record(record, "delete without a record");
      if (!r) return fail(r.error());
      // While the hold lasts, nothing is sent. This gives the file time to turn up elsewhere:
      // handle_local_change claims the hold when it sees the entity at another path, and
      // CreateRemote below claims it when the same bytes appear. The search further down starts
      // only once hold_delete returns false.
      if (hold_delete(org, *r)) {
        outcome = Outcome::KeepWaiting;
        return {};
      }
      // The result wraps an optional path: *elsewhere tells whether the entity was found,
      // **elsewhere is where. A find turns the removal into a move, so this must come before
      // anything that leads to the delete.
      auto elsewhere = find_by_identity(root, *r);
      if (!elsewhere) return fail(elsewhere.error());
      if (*elsewhere) {
        auto ready = place_ready(org, **elsewhere);
        if (!ready) return fail(ready.error());
        if (!*ready) {
          // Held on until the folder it is in now has its own move or creation queued.
          hold_delete(org, *r);
          log::debug(kTarget, "found in a folder whose own move is not decided yet; waiting",
                     {log::text("from", r->path), log::text("to", **elsewhere)});
          outcome = Outcome::KeepWaiting;
          return {};
        }
        log::info(kTarget, "found elsewhere by its identity: one move, not a delete",
                  {log::text("from", r->path), log::text("to", **elsewhere)});
        // The kind is read from the row, not from the item as for PropagateMove: a vanished item
        // can arrive with nothing but its path set, so its directory flag says nothing.
        if (!is_document(r->entity_type)) return queue_folder_move(root, *r, **elsewhere, outcome);
        return queue_op(WriteOp::Rename{r->entity_id, **elsewhere});
      }
      if (!unfound_again(org, r->entity_id)) {
        // A walk can miss what moves while it runs; the delete waits for a second one.
        hold_delete(org, *r);
        log::debug(kTarget, "not found by its identity; looked for once more before it is deleted",
                   {log::text("path", r->path)});
        outcome = Outcome::KeepWaiting;
        return {};
      }
      // Asked only after the identity search has failed for good, so a file that moved out of a
      // vanishing folder is still sent as a move.
      auto folder_first = folder_vanishing_too(root, *r);
      if (!folder_first) return fail(folder_first.error());
      if (*folder_first) {
        // Still held, so that the same bytes turning up elsewhere can claim it.
        hold_delete(org, *r);
        log::debug(kTarget, "its folder is gone too; the delete waits for the folder's",
                   {log::text("path", r->path)});
        outcome = Outcome::KeepWaiting;
        return {};
      }
      log::info(kTarget, "nothing claimed it; the delete goes to the server",
                {log::text("path", r->path)});
      // The revision the user deleted, which the executor finds again before sending.
      std::optional<WriteOp::Base> base;
      // Only rows of type Document carry a base; for the other types it stays empty.
      if (r->entity_type == state::EntityType::Document) base = base_of(*r);
      return queue_op(WriteOp::Delete{r->entity_id, base});
    }
    case Decision::CreateRemote: {
      // The match is made on bytes, which a directory does not have, so a directory goes straight
      // on to the ancestor check.
      if (!item.is_directory) {
        if (auto moved = find_moved_from(root, item)) {
          log::info(kTarget, "the same bytes at a new path: one move, not a delete and a create",
                    {log::text("from", moved->path), log::text("to", path)});
          // The old path must stop pending, or it would still be looked at as a removal. For a
          // file moved from a.txt to b.txt, the hold on a.txt is claimed, a.txt is dropped and a
          // single rename to b.txt is queued.
          if (auto held = claim_held_delete(org, moved->entity_id)) drop_pending(org, *held);
          return queue_op(WriteOp::Rename{moved->entity_id, path});
        }
      }
      // Without an ancestor there is no place on the server to create the item in, so nothing is
      // queued.
      if (!ancestor) return {};
      switch (ancestor->area) {
        case sync::AncestorArea::WritableFolder:
          if (item.is_directory) return queue_op(WriteOp::Mkdir{path, ancestor->value});
          return queue_op(WriteOp::Create{path, ancestor->value, item.size, item.mtime_ms});
        case sync::AncestorArea::ProjectInbox:
          if (item.is_directory) {
            log::debug(kTarget, "a directory in an _Inbox is left alone",
                       {log::text("path", path)});
            return {};
          }
          return queue_op(
              WriteOp::Drop{path, ancestor->value.value_or(""), item.size, item.mtime_ms});
        default:
          return {};
      }
    }
    case Decision::ApplyRemoteMoveAndUpload: {
      auto r = or_missing_record(record, "move without a record");
      if (!r) return fail(r.error());
      // Already at the service's place when the service's move was seen only by the check
      // before sending.
      if (r->path != path) {
        auto moved = platform_->move_path(root, path, r->path);
        if (!moved) return fail(moved.error());
      }
      return queue_op(WriteOp::Upload{r->entity_id, r->path, item.size, item.mtime_ms});
    }
    case Decision::ApplyRemoteContentAndPropagateMove: {
      auto r = or_missing_record(record, "move without a record");
      if (!r) return fail(r.error());
      // A changed copy of the row lets the placeholder be made at the file's present path while
      // the stored row stays untouched.
      state::EntryRow moved = *r;
      moved.path = path;
      moved.name = std::string(file_name(path));
      // An earlier pass may have queued this rename already; a second is not added. The rename is
      // settled before the local bytes are removed, so a failure to queue it leaves the file as it
      // was.
      auto queued = rename_queued_for(org, r->entity_id);
      if (!queued) return fail(queued.error());
      if (!*queued) {
        auto renamed = queue(org, WriteOp::Rename{r->entity_id, path});
        if (!renamed) return fail(renamed.error());
      }
      auto replaced = replace_with_placeholder(root, moved, path);
      if (!replaced) return fail(replaced.error());
      // The row keeps its recorded path: the rename, when the service accepts it, records the
      // new one. Recording it now would leave the rename nothing to send.
      auto written = store_.set_local_baseline(org, r->entity_id, state::LocalState::Placeholder,
                                               std::nullopt, std::nullopt, std::nullopt);
      if (!written) return fail(written.error());
      outcome = Outcome::Queued;
      return {};
    }
    case Decision::ConflictCopy: {
      auto r = or_missing_record(record, "conflict without a record");
      if (!r) return fail(r.error());
      auto kept = keep_conflicted_copy(root, *r, item);
      if (!kept) return fail(kept.error());
      outcome = Outcome::Queued;
      return {};
    }
    case Decision::KeepLocalAsNew:
      return keep_local_as_new(root, record, item, outcome);
    case Decision::RescueLocal:
      return {};
    case Decision::RecreateLocal: {
      auto r = or_missing_record(record, "recreate without a record");
      if (!r) return fail(r.error());
      // Shares the hold used for deletes, because a missing file may only have moved. A
      // placeholder made too early would stand at the old path beside the moved file.
      if (hold_delete(org, *r)) {
        outcome = Outcome::KeepWaiting;
        return {};
      }
      auto made = platform_->create_placeholder(root, *r);
      if (!made) return fail(made.error());
      log::info(kTarget, "brought back a file the server still has", {log::text("path", r->path)});
      return {};
    }
    // The record is passed on as an optional, since a refused item may belong to no entity. The
    // announce flag is true only when the refusal was newly noted, so repeated passes can stay
    // quiet.
    case Decision::RevertLocal:
      return revert_local(root, record, item, c.local, c.scope, announce);
  }
  return {};
}

// Brings the recorded size and time up to date when the content was judged the same. If the row
// says 120 bytes at time 1000 and the file now has 120 bytes at time 2000, the time 2000 is
// stored; the next pass finds both equal and writes nothing.
Result<void> Writeback::refresh_baseline(std::string_view organisation_id,
                                         const std::optional<state::EntryRow>& record,
                                         LocalChange local, const platform::LocalItem& item) const {
  // Anything but an unchanged document with its bytes on disk and an existing baseline is left
  // alone, so a real edit is never recorded as the baseline here.
  if (local != LocalChange::Same || !item.exists || item.is_directory || !record ||
      !has_baseline(*record) || !is_document(record->entity_type) || !content_on_disk(item)) {
    return {};
  }
  const auto size = static_cast<std::int64_t>(item.size);
  if (record->local_size == size && record->local_mtime == item.mtime_ms) return {};
  log::debug(kTarget, "the bytes are the record's; its baseline was not",
             {log::text("path", item.path),
              log::text("was", record->local_mtime ? std::to_string(*record->local_mtime) : "none"),
              log::display("now", item.mtime_ms)});
  return store_.set_local_size_mtime(organisation_id, record->entity_id, size, item.mtime_ms);
}

// Removes what stands at the path, then makes the placeholder from the entry. The creation is
// given no path of its own, so entry.path has to agree with path. The local bytes are gone
// afterwards: whatever must be kept has to be dealt with before the call.
Result<void> Writeback::replace_with_placeholder(const platform::DriveRoot& root,
                                                 const state::EntryRow& entry,
                                                 std::string_view path) const {
  auto removed = platform_->remove_path(root, path);
  if (!removed) return fail(removed.error());
  return platform_->create_placeholder(root, entry);
}

}  // namespace yavorn::writeback
