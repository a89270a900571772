// The decision: a settled path is classified against its records and decided by the table.
#include <algorithm>

#include "log/log.h"
#include "platform/content_checksum.h"
#include "writeback/drive_paths.h"
#include "writeback/intake_shared.h"
#include "writeback/item_names.h"
#include "writeback/writeback.h"

namespace yavorn::writeback {

using namespace intake_detail;

namespace {

constexpr std::string_view kTarget = "yavorn_sync::writeback";

constexpr std::string_view kOrganisationPrefix = "Organisation/";

// Below a folder whose name is never synced: that folder is never observed, so no move or
// creation of its own is ever queued for what is moved into it to follow.
bool in_unsynced_folder(std::string_view path) {
  std::size_t end = path.rfind('/');
  while (end != std::string_view::npos && end > 0) {
    const std::size_t start = path.rfind('/', end - 1);
    const std::size_t from = start == std::string_view::npos ? 0 : start + 1;
    if (set_aside_name(path.substr(from, end - from))) return true;
    if (start == std::string_view::npos) break;
    end = start;
  }
  return false;
}

}  // namespace

Result<Outcome> Writeback::handle_local_change(const platform::DriveRoot& root,
                                               platform::LocalItem item) {
  const std::string& org = root.organisation_id;
  const std::string path = item.path;

  if (!item.exists) forget_refusal(org, path);
  // A link would be read through by the upload: bytes from outside the drive must not leave.
  if (item.exists && item.is_link) {
    if (note_refused(org, path, true)) {
      log::info(kTarget, "a link is not synced; left where it is", {log::text("path", path)});
    } else {
      log::debug(kTarget, "a link is not synced; left where it is", {log::text("path", path)});
    }
    return Outcome::Handled;
  }

  auto retracted = store_.retracted_edit(org, path);
  if (!retracted) return fail(retracted.error());
  if (*retracted) {
    log::debug(kTarget, "a removed register document's file, still held; the sync pass finishes it",
               {log::text("path", path)});
    return Outcome::Handled;
  }
  auto at_path = store_.entry_by_path(org, path);
  if (!at_path) return fail(at_path.error());
  if (!item.exists && !*at_path) {
    // Gone from where a folder's queued move put it: its row keeps the path from before that
    // move until the move is sent, so the removal is looked at there.
    auto before = path_before_queued_move(org, path);
    if (!before) return fail(before.error());
    if (*before) {
      log::debug(kTarget,
                 "gone below a folder whose move is queued; looked at where it is recorded",
                 {log::text("path", path), log::text("recorded", **before)});
      platform_->hand_to_writeback(org, **before);
      return Outcome::Handled;
    }
    // Its delete was held while the folder's move was queued; the move is done now and the
    // row has moved along, so the removal is looked at where the row has it. Removed before
    // the folder's move was decided, the file's new place is handed over with the move; removed
    // after, only this hold leads back to it.
    auto moved_on = held_path_moved_on(org, path);
    if (!moved_on) return fail(moved_on.error());
    if (*moved_on) {
      log::debug(kTarget, "gone below a folder whose move is done; looked at where it is recorded",
                 {log::text("path", path), log::text("recorded", **moved_on)});
      platform_->hand_to_writeback(org, **moved_on);
      return Outcome::Handled;
    }
    auto followed = followed_pass_move(root, path);
    if (!followed) return fail(followed.error());
    if (*followed) {
      log::debug(kTarget, "gone below a folder the sync pass moved; looked at where it went",
                 {log::text("path", path), log::text("now", **followed)});
      platform_->hand_to_writeback(org, **followed);
      return Outcome::Handled;
    }
    // Gone with a folder that moved on while its own move was undecided: no row has this path,
    // yet the item was seen here and may stand elsewhere with what the user changed in it.
    auto placed = vanished_item_place(root, path);
    if (!placed) return fail(placed.error());
    if (*placed) {
      log::debug(kTarget, "gone from where it was seen; looked at where its identity is now",
                 {log::text("path", path), log::text("now", **placed)});
      platform_->hand_to_writeback(org, **placed);
      return Outcome::Handled;
    }
  }
  if (item.exists && *at_path && item.is_directory == is_document((*at_path)->entity_type)) {
    // A folder where a document was, or a file where a folder was: the entity left this path.
    // Its removal is decided first, as if nothing stood here; what stands here is new once
    // that removal is queued.
    platform::LocalItem gone;
    gone.path = path;
    auto removal = handle_local_change(root, std::move(gone));
    if (!removal || *removal != Outcome::Queued) return removal ? Outcome::KeepWaiting : removal;
    at_path->reset();
  }
  std::optional<state::EntryRow> by_identity;
  if (item.entity) {
    auto found = store_.entry(org, *item.entity);
    if (!found) return fail(found.error());
    by_identity = std::move(*found);
  }
  if (item.exists && !item.entity && *at_path) {
    // Something without an identity at the recorded path of an entity that went elsewhere
    // took the free name: it is a new item, not the entity's next revision.
    auto gone = moved_elsewhere(root, **at_path);
    if (!gone) return fail(gone.error());
    if (*gone) at_path->reset();
  }
  if (item.exists && by_identity && by_identity->path != path && set_aside_name(file_name(path))) {
    // An editor's save renamed the document aside and wrote its next revision in its place.
    auto recorded = platform_->inspect(root, by_identity->path);
    if (!recorded) return fail(recorded.error());
    if (recorded->exists) {
      log::debug(kTarget, "an editor set the document aside under this name; not a move",
                 {log::text("path", path), log::text("document", by_identity->path)});
      return Outcome::Handled;
    }
  }
  bool entries_below = false;
  if (item.is_directory) {
    auto below = store_.has_entries_under(org, path);
    if (!below) return fail(below.error());
    entries_below = *below;
  }
  auto ancestor = sync::locate_ancestor_entry(store_, org, path);
  if (!ancestor) return fail(ancestor.error());

  const std::optional<state::EntryRow>& baseline_row = *at_path ? *at_path : by_identity;
  if (item.exists && !item.is_directory && content_on_disk(item) && baseline_row &&
      (baseline_row->local_checksum || sync::checksum_decides(*baseline_row, item))) {
    // Without a checksum the comparison falls back to sizes and times.
    if (auto sum = platform::content_checksum(*platform_, root, path, item.size)) {
      item.checksum = std::move(*sum);
    }
  }

  // The row the classification judges the bytes against: the moved entity's, else the path's.
  const std::optional<state::EntryRow>& judged =
      by_identity && by_identity->path != path ? by_identity : *at_path;
  bool service_change_waiting = false;
  if (item.exists && judged && !has_baseline(*judged) && is_document(judged->entity_type)) {
    auto waiting = store_.retry_entries(org);
    if (!waiting) return fail(waiting.error());
    service_change_waiting =
        std::any_of(waiting->begin(), waiting->end(),
                    [&](const state::RetryEntry& r) { return r.entity_id == judged->entity_id; });
  }
  const Classification c = classify(item, *at_path, by_identity, entries_below, *ancestor,
                                    service_change_waiting, drift_found(org, judged, item));
  const Decision decision = decide(c.scope, c.local, c.remote);
  if (item.exists && item.is_directory &&
      (c.local == LocalChange::New || c.local == LocalChange::Moved ||
       c.local == LocalChange::ModifiedAndMoved)) {
    // The watcher reports a folder moved within the drive without what it holds.
    note_arrived_folder(org, path);
  }

  if (c.local != LocalChange::Missing && c.entity_id) {
    if (auto held = claim_held_delete(org, *c.entity_id); held && *held != path) {
      log::debug(kTarget, "the file turned up elsewhere; its old path is not a delete",
                 {log::text("from", *held), log::text("to", path)});
      drop_pending(org, *held);
    }
  }
  if (c.local == LocalChange::Missing && c.entity_id) {
    auto queued = rename_queued_for(org, *c.entity_id, &root);
    if (!queued) return fail(queued.error());
    if (*queued) {
      log::debug(kTarget,
                 "a rename for this entry is still queued; its old path is not a disappearance",
                 {log::text("path", path)});
      return Outcome::Handled;
    }
  }
  if (item.exists) {
    const bool folder = item.is_directory;
    if (already_refused(org, path, folder ? 0 : item.size, folder ? 0 : item.mtime_ms)) {
      log::debug(kTarget, "the server has already refused this file; left where it is",
                 {log::text("path", path)});
      return Outcome::Handled;
    }
  }
  // Only an existing item waits for its folder: a vanished one has nothing to wait for.
  if (item.exists && !*ancestor && !*at_path && !by_identity &&
      path.starts_with(kOrganisationPrefix)) {
    log::debug(kTarget, "waiting for its folder to be created", {log::text("path", path)});
    return Outcome::KeepWaitingForFolder;
  }
  switch (decision) {
    case Decision::ApplyRemoteMoveAndUpload:
    case Decision::ApplyRemoteContentAndPropagateMove:
    case Decision::ConflictCopy:
    case Decision::RescueLocal:
    case Decision::RevertLocal:
      if (wait_if_open(root, item, c)) return Outcome::KeepWaiting;
      break;
    default:
      break;
  }
  if (decision == Decision::PropagateMove && item.exists && in_unsynced_folder(path)) {
    // It moves on once the folder takes a name that is synced; the bytes stay where they are.
    if (note_waiting(org, path, true)) {
      log::info(kTarget, "moved into a folder whose name is never synced; waiting",
                {log::text("path", path)});
    } else {
      log::debug(kTarget, "still in a folder whose name is never synced",
                 {log::text("path", path)});
    }
    return Outcome::KeepWaiting;
  }
  const bool refused = decision == Decision::RevertLocal && !c.entity_id;
  const bool newly = note_refused(org, path, refused);
  if (!refused || newly) {
    if (decision != Decision::Nothing) {
      log::info(kTarget, "local change",
                {log::text("path", path), log::display("scope", name_of(c.scope)),
                 log::display("local", name_of(c.local)), log::display("remote", name_of(c.remote)),
                 log::display("decision", name_of(decision))});
    }
  } else {
    log::debug(kTarget, "still refused",
               {log::text("path", path), log::display("decision", name_of(decision))});
  }
  // The row was read moments ago for the classification; only another entity is read anew.
  std::optional<state::EntryRow> record;
  if (c.entity_id && *at_path && (*at_path)->entity_id == *c.entity_id) {
    record = std::move(*at_path);
  } else if (c.entity_id && by_identity && by_identity->entity_id == *c.entity_id) {
    record = std::move(by_identity);
  } else if (c.entity_id) {
    auto found = store_.entry(org, *c.entity_id);
    if (!found) return fail(found.error());
    record = std::move(*found);
  }
  Outcome outcome = Outcome::Handled;
  auto done = carry_out(root, decision, c, record, item, *ancestor, newly, outcome);
  if (!done) return fail(done.error());
  return outcome;
}

bool Writeback::wait_if_open(const platform::DriveRoot& root, const platform::LocalItem& item,
                             const Classification& c) {
  if (!item.exists || !content_on_disk(item)) return false;
  if (platform_->is_file_free(root, item.path)) return false;
  if (note_waiting(root.organisation_id, item.path, true)) {
    log::info(kTarget, "a change is waiting for whoever has the file open",
              {log::text("path", item.path), log::display("scope", name_of(c.scope)),
               log::display("local", name_of(c.local)), log::display("remote", name_of(c.remote))});
  } else {
    log::debug(kTarget, "still waiting for whoever has the file open",
               {log::text("path", item.path)});
  }
  return true;
}

}  // namespace yavorn::writeback
