// The drain: the due queued operations of each attached organisation, checked again against
// the records, carried out one at a time, and each row settled by the outcome.
#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "log/log.h"
#include "remote/client.h"
#include "writeback/drive_paths.h"
#include "writeback/executor.h"
#include "writeback/moved_out.h"
#include "writeback/writeback.h"

namespace yavorn::writeback {
namespace {

constexpr std::string_view kTarget = "yavorn_sync::writeback";
constexpr std::uint64_t kBatch = 32;
constexpr std::int64_t kWaitSeconds = 30;

bool is_project_type(state::EntityType type) {
  return type == state::EntityType::ProjectRoot || type == state::EntityType::ProjectInbox ||
         type == state::EntityType::ProjectDocument;
}

const std::optional<WriteOp::Sent>& sent_of(const WriteOp& op) {
  static const std::optional<WriteOp::Sent> none;
  if (const auto* create = std::get_if<WriteOp::Create>(&op.op)) return create->sent;
  if (const auto* drop = std::get_if<WriteOp::Drop>(&op.op)) return drop->sent;
  return none;
}

}  // namespace

bool is_permanent_status(std::uint16_t status) {
  return status >= 400 && status <= 499 && status != 408 && status != 429;
}

std::string_view WriteOp::label() const {
  if (std::holds_alternative<Rename>(op) || std::holds_alternative<Delete>(op)) return kind();
  return path();
}

Writeback::Clock Writeback::test_clock_from_environment() {
  const char* file = std::getenv("YAVORN_SYNC_TEST_CLOCK_FILE");
  if (!file || !*file) return {};
  return [path = std::string(file)]() -> std::int64_t {
    std::int64_t offset = 0;
    std::ifstream in(path);
    if (!(in >> offset)) offset = 0;
    return state::Store::system_clock_seconds() + offset;
  };
}

std::int64_t Writeback::now_seconds() const {
  return std::max<std::int64_t>(0, clock_());
}

std::optional<Writeback::KeptAnswer> Writeback::kept_answer(std::int64_t op_id) const {
  std::lock_guard lock(kept_answers_mutex_);
  auto it = kept_answers_.find(op_id);
  if (it == kept_answers_.end()) return std::nullopt;
  return it->second;
}

void Writeback::keep_answer(std::int64_t op_id, std::optional<KeptAnswer> answer) {
  std::lock_guard lock(kept_answers_mutex_);
  if (answer) {
    kept_answers_.insert_or_assign(op_id, std::move(*answer));
  } else {
    kept_answers_.erase(op_id);
    may_have_made_.erase(op_id);
  }
}

bool Writeback::may_have_made(std::int64_t op_id) const {
  std::lock_guard lock(kept_answers_mutex_);
  return may_have_made_.contains(op_id);
}

void Writeback::note_may_have_made(std::int64_t op_id) {
  std::lock_guard lock(kept_answers_mutex_);
  may_have_made_.insert(op_id);
}

void Writeback::note_dropped_rows(const std::vector<std::int64_t>& ids) {
  std::lock_guard lock(dropped_rows_mutex_);
  dropped_rows_.insert(ids.begin(), ids.end());
}

bool Writeback::take_dropped_row(std::int64_t id) {
  std::lock_guard lock(dropped_rows_mutex_);
  return dropped_rows_.erase(id) > 0;
}

bool Writeback::first_take(std::int64_t op_id) {
  std::lock_guard lock(kept_answers_mutex_);
  return taken_.insert(op_id).second;
}

Result<void> Writeback::record_made(const state::EntryRow& row, std::int64_t op_id) {
  auto page = store_.page_transaction();
  if (!page) return fail(page.error());
  if (auto saved = store_.upsert_entry(row); !saved) return saved;
  if (auto gone = store_.delete_pending_op(op_id); !gone) return gone;
  if (auto committed = page->commit(); !committed) return committed;
  std::lock_guard lock(kept_answers_mutex_);
  ended_rows_.insert(op_id);
  return {};
}

bool Writeback::take_ended_row(std::int64_t op_id) {
  std::lock_guard lock(kept_answers_mutex_);
  return ended_rows_.erase(op_id) > 0;
}

Result<std::uint64_t> Writeback::drain(const std::set<std::string, std::less<>>& completed,
                                       std::stop_token stop) {
  // After every pass: what it marked is stored before anything of it can leave the drive
  // unwatched.
  save_marked_handles(store_);
  auto client = client_->get();
  if (!client) return 0;
  auto organisations = attached_organisations();
  if (!organisations) return fail(organisations.error());
  std::uint64_t total = 0;
  for (const auto& root : *organisations) {
    if (stop.stop_requested()) return total;
    auto count = drain_organisation(*client, root, completed.contains(root.organisation_id), stop);
    if (!count) return fail(count.error());
    total += *count;
  }
  publish_new_refusals();
  return total;
}

Result<std::uint64_t> Writeback::drain_organisation(remote::RemoteClient& client,
                                                    const platform::DriveRoot& root, bool completed,
                                                    std::stop_token stop) {
  const std::string& org = root.organisation_id;
  auto rows = store_.due_pending_ops(org, now_seconds(), kBatch);
  if (!rows) return fail(rows.error());
  std::uint64_t count = 0;
  bool cut_short = false;
  {
    std::lock_guard lock(dropped_rows_mutex_);
    dropped_rows_.clear();
  }
  // Rows a folder's delete took with it were no operations: the batch takes as many of the
  // rows after it instead, so that what was queued behind a removed folder goes in this pass.
  std::size_t passed_over = 0;
  // Rows put behind the rest of the batch once, waiting for a move in it.
  std::set<std::int64_t> retaken;
  for (std::size_t next = 0;; ++next) {
    if (next == rows->size()) {
      if (passed_over == 0) break;
      auto more = due_after_batch(org, *rows, passed_over);
      if (!more) return fail(more.error());
      if (more->empty()) break;
      passed_over = 0;
      rows->insert(rows->end(), more->begin(), more->end());
    }
    const state::PendingOp& row = (*rows)[next];
    // A stop leaves the rest of the batch as it is; nothing is settled by a cancelled request.
    if (stop.stop_requested()) {
      cut_short = true;
      break;
    }
    if (take_dropped_row(row.id)) {
      ++passed_over;
      continue;
    }
    auto op = WriteOp::deserialize(row.payload);
    if (!op) {
      log::warn(kTarget, "discarding an unreadable operation",
                {log::display("id", row.id), log::text("error", op.error().display())});
      if (auto gone = store_.delete_pending_op(row.id); !gone) return fail(gone.error());
      continue;
    }
    const std::string label(op->label());
    // The row's looks into the records (whether this computer may still change what it acts
    // on, and whether an item that is moving away still holds its name) are taken together,
    // on one state of the database; the waits below only act on them.
    Result<std::optional<std::string>> back = std::optional<std::string>();
    Result<std::optional<std::string>> held_by = std::optional<std::string>();
    Result<BaseCheck> base_check = BaseCheck();
    {
      auto looks = store_.read_transaction();
      if (!looks) return fail(looks.error());
      back = may_still_change(root, *op);
      if (back && !*back) held_by = name_taken_until_moved(root, *op, row.id);
      if (back && !*back) base_check = base_in_records(root, *op);
    }
    if (!base_check) return fail(base_check.error());
    // Records this wake's pass did not bring up to date (the service was out of reach for it
    // and is back now, or it left changes out) may not show what a colleague did meanwhile, as
    // after an offline spell: the item is asked for once before anything is sent.
    if (!completed && !base_check->drift && !base_check->id.empty()) base_check->look = true;
    if (!back) return fail(back.error());
    if (*back) {
      log::info(kTarget, "this computer may no longer change it; decided again rather than sent",
                {log::text("kind", op->kind()), log::text("path", **back)});
      if (auto gone = store_.delete_pending_op(row.id); !gone) return fail(gone.error());
      platform_->hand_to_writeback(org, **back);
      continue;
    }
    // A create or drop that may already have been made on the service is looked for in the
    // records before it is sent again; they are complete only after the organisation's pass.
    const bool creates = std::holds_alternative<WriteOp::Create>(op->op) ||
                         std::holds_alternative<WriteOp::Drop>(op->op);
    const bool sent_before = sent_of(*op).has_value();
    // A row that records its first send was sent by this process or by one that ended while
    // the answer was in flight (a stop, a crash); only the second may have made it unseen.
    if (creates && first_take(row.id) && sent_before) note_may_have_made(row.id);
    if (creates && !sent_before && row.attempts > 0) note_may_have_made(row.id);
    if (creates && may_have_made(row.id) && !kept_answer(row.id) && !completed) {
      log::debug(kTarget, "waiting for the drive's records before sending again",
                 {log::text("path", label)});
      if (auto deferred = store_.defer_pending_op(row.id, kRecordsPendingText, 0); !deferred) {
        return fail(deferred.error());
      }
      continue;
    }
    if (const auto* del = std::get_if<WriteOp::Delete>(&op->op)) {
      // The folder's own delete takes it with the rest of what the folder held, in one request.
      // Put off for a while, not to the next batch: rows due at once ahead of the folder's
      // would keep it out of every batch.
      auto covered = delete_of_folder_above(org, del->entity_id);
      if (!covered) return fail(covered.error());
      if (*covered) {
        log::debug(kTarget, "the delete waits for the delete of the folder that holds it",
                   {log::text("entity", del->entity_id)});
        if (auto deferred = store_.defer_pending_op(row.id, kFolderDeletePendingText, kWaitSeconds);
            !deferred) {
          return fail(deferred.error());
        }
        continue;
      }
      // The folder's delete takes whatever the service holds in it now: what a colleague put
      // there is known only once a pass of this round has read the drive's changes.
      if (!completed) {
        auto deleted = store_.entry(org, del->entity_id);
        if (!deleted) return fail(deleted.error());
        if (*deleted && (*deleted)->entity_type == state::EntityType::Folder) {
          log::debug(kTarget, "the folder delete waits for the drive's records",
                     {log::text("path", (*deleted)->path)});
          if (auto deferred = store_.defer_pending_op(row.id, kFolderRecordsPendingText, 0);
              !deferred) {
            return fail(deferred.error());
          }
          continue;
        }
      }
      auto held = moves_out_pending(root, del->entity_id);
      if (!held) return fail(held.error());
      if (*held) {
        log::debug(kTarget, "the folder delete waits for the moves out of it",
                   {log::text("path", **held)});
        if (auto deferred = store_.defer_pending_op(row.id, kMovesPendingText, 0); !deferred) {
          return fail(deferred.error());
        }
        continue;
      }
    }
    // A create, a new folder or a move to a name another item still has on the service, with
    // its move away not sent yet, goes after that move: sent first, the service would
    // give the new item another name. Looked at again once the rest of the batch went, which
    // may hold that move; then put off to the next drain.
    if (!held_by) {
      return fail(held_by.error());
    } else if (*held_by) {
      if (retaken.insert(row.id).second) {
        rows->push_back(state::PendingOp(row));
        continue;
      }
      log::debug(kTarget, "waiting for what holds its name on the server to move away",
                 {log::text("kind", op->kind()), log::text("path", op->path()),
                  log::text("entity", **held_by)});
      if (auto deferred = store_.defer_pending_op(row.id, kNameHeldText, 0); !deferred) {
        return fail(deferred.error());
      }
      continue;
    }
    // Sent only against the state it was decided on.
    auto drift = base_by_look(client, root, *base_check, stop);
    if (!drift && stop.stop_requested()) {
      cut_short = true;
      break;
    }
    if (drift && *drift) {
      if (auto gone = store_.delete_pending_op(row.id); !gone) return fail(gone.error());
      keep_answer(row.id, std::nullopt);
      note_waiting(org, label, false);
      const auto* rename = std::get_if<WriteOp::Rename>(&op->op);
      if (rename && (*drift)->view_only) {
        if (auto back = put_back_refused_rename(root, *rename, std::nullopt); !back) {
          log::warn(kTarget, "could not put the item back",
                    {log::text("kind", op->kind()), log::display("error", back.error())});
        }
        continue;
      }
      if (auto back = hand_back_drifted(root, *op, **drift); !back) return fail(back.error());
      continue;
    }
    bool web_editing_at_take = false;
    if (const auto* upload = std::get_if<WriteOp::Upload>(&op->op)) {
      web_editing_at_take = is_web_editing(org, upload->entity_id);
    }
    // A look that failed is settled as the send's failure would be.
    auto result =
        drift ? execute(root, client, *op, row.id, stop) : Result<void>(fail(drift.error()));
    if (!result && stop.stop_requested()) {
      cut_short = true;
      break;
    }
    if (result || !client.is_unreachable(result.error())) note_unreachable(org, false);
    auto settled = settle(client, root, row, *op, label, result, web_editing_at_take);
    if (!settled) return fail(settled.error());
    if (result) {
      ++count;
      if (auto rebased = rebase_queued(root, *op, *rows); !rebased) return fail(rebased.error());
    }
    if (*settled == Settled::EndBatch) {
      cut_short = true;
      break;
    }
  }
  if (!cut_short && rows->size() >= kBatch) {
    auto more = more_due_after(org, *rows);
    if (!more) return fail(more.error());
    if (*more) more_due_ = true;
  }
  return count;
}

Result<std::optional<std::string>> Writeback::name_taken_until_moved(
    const platform::DriveRoot& root, const WriteOp& op, std::int64_t op_id) const {
  // An answer kept from an earlier send is only finished here, never sent again.
  if (kept_answer(op_id)) return std::optional<std::string>();
  if (const auto* rename = std::get_if<WriteOp::Rename>(&op.op)) {
    return name_held_by(root, rename->to, rename->entity_id);
  }
  if (std::holds_alternative<WriteOp::Create>(op.op) ||
      std::holds_alternative<WriteOp::Drop>(op.op) ||
      std::holds_alternative<WriteOp::Mkdir>(op.op)) {
    return name_held_by(root, op.path(), std::nullopt);
  }
  return std::optional<std::string>();
}

Result<std::vector<state::PendingOp>> Writeback::due_after_batch(
    const std::string& organisation_id, const std::vector<state::PendingOp>& batch,
    std::size_t count) const {
  // Rows the batch put off at once are due again; they are passed over by their ids.
  auto due = store_.due_pending_ops(organisation_id, now_seconds(),
                                    static_cast<std::int64_t>(batch.size() + count));
  if (!due) return fail(due.error());
  std::vector<state::PendingOp> more;
  for (state::PendingOp& row : *due) {
    if (more.size() == count) break;
    if (std::none_of(batch.begin(), batch.end(),
                     [&](const state::PendingOp& taken) { return taken.id == row.id; })) {
      more.push_back(std::move(row));
    }
  }
  return more;
}

Result<bool> Writeback::more_due_after(const std::string& organisation_id,
                                       const std::vector<state::PendingOp>& batch) const {
  // Rows this batch put off at once are due again; only a row it never took is work a pass
  // at once would get further with, so a queue of such rows alone never keeps the loop busy.
  auto next = store_.due_pending_ops(organisation_id, now_seconds(), kBatch);
  if (!next) return fail(next.error());
  return std::any_of(next->begin(), next->end(), [&](const state::PendingOp& row) {
    return std::none_of(batch.begin(), batch.end(),
                        [&](const state::PendingOp& taken) { return taken.id == row.id; });
  });
}

Result<bool> Writeback::delete_of_folder_above(const std::string& organisation_id,
                                               std::string_view entity_id) const {
  auto entry = store_.entry(organisation_id, entity_id);
  if (!entry) return fail(entry.error());
  if (!*entry) return false;
  return store_.delete_queued_above(organisation_id, (*entry)->path);
}

Result<std::optional<std::string>> Writeback::moves_out_pending(const platform::DriveRoot& root,
                                                                std::string_view entity_id) const {
  const std::string& organisation_id = root.organisation_id;
  auto folder = store_.entry(organisation_id, entity_id);
  if (!folder) return fail(folder.error());
  if (!*folder || (*folder)->entity_type != state::EntityType::Folder) {
    return std::optional<std::string>();
  }
  const std::string& path = (*folder)->path;
  auto rows = store_.pending_ops(organisation_id);
  if (!rows) return fail(rows.error());
  // A delete of the folder on the service takes everything recorded under it, so a rename
  // of something under it (or of the folder itself) is carried out or settled first, as long
  // as what it moved is still where the user put it.
  for (const state::PendingOp& row : *rows) {
    if (row.kind != "rename") continue;
    auto op = WriteOp::deserialize(row.payload);
    if (!op) continue;
    const auto& rename = std::get<WriteOp::Rename>(op->op);
    auto moved = store_.entry(organisation_id, rename.entity_id);
    if (!moved) return fail(moved.error());
    if (!*moved) continue;
    const std::string& from = (*moved)->path;
    if (from != path && !sync::is_under(from, path)) continue;
    auto there = platform_->inspect(root, rename.to);
    if (!there) return fail(there.error());
    if (there->exists) return std::optional<std::string>(path);
  }
  // Moved out, and not yet decided by the intake (its move is not queued yet): the intake has
  // seen its identity at the new path.
  auto below = store_.entries_under(organisation_id, path);
  if (!below) return fail(below.error());
  std::vector<std::pair<std::string, std::string>> seen;
  {
    std::lock_guard lock(identities_mutex_);
    if (const auto org = identities_.find(organisation_id); org != identities_.end()) {
      for (const state::EntryRow& row : *below) {
        const auto at = org->second.find(row.entity_id);
        if (at != org->second.end() && at->second != path && !sync::is_under(at->second, path)) {
          seen.emplace_back(row.entity_id, at->second);
        }
      }
    }
  }
  for (const auto& [entity, at] : seen) {
    auto there = platform_->inspect(root, at);
    if (!there) return fail(there.error());
    if (there->exists && there->entity == entity) return std::optional<std::string>(path);
  }
  return std::optional<std::string>();
}

Result<void> Writeback::put_back_unmoved(const platform::DriveRoot& root, const WriteOp& op) const {
  const auto* rename = std::get_if<WriteOp::Rename>(&op.op);
  if (!rename) return {};
  const std::string& org = root.organisation_id;
  auto found = store_.entry(org, rename->entity_id);
  if (!found) return fail(found.error());
  if (!*found) return {};
  const state::EntryRow& entry = **found;
  auto moved = platform_->inspect(root, rename->to);
  if (!moved) return fail(moved.error());
  if (!moved->exists || (moved->entity && *moved->entity != entry.entity_id)) return {};
  // The recorded folders, outermost first; only missing ones are made again.
  std::vector<std::string> folders;
  for (auto parent = sync::parent_path(entry.path); parent; parent = sync::parent_path(*parent)) {
    folders.push_back(*parent);
  }
  std::reverse(folders.begin(), folders.end());
  std::vector<state::EntryRow> missing;
  for (const std::string& folder : folders) {
    auto here = platform_->inspect(root, folder);
    if (!here) return fail(here.error());
    if (here->exists) continue;
    auto row = store_.entry_by_path(org, folder);
    if (!row) return fail(row.error());
    // Only folders the server holds are made again.
    if (!*row || (*row)->entity_type != state::EntityType::Folder) return {};
    missing.push_back(std::move(**row));
  }
  if (missing.empty()) return {};
  for (const state::EntryRow& folder : missing) {
    if (auto made = platform_->create_placeholder(root, folder); !made) return made;
  }
  if (auto back = platform_->move_path(root, rename->to, entry.path); !back) return back;
  log::info(kTarget, "not moved on the server; put back in its folder there",
            {log::text("from", rename->to), log::text("to", entry.path)});
  return {};
}

Result<std::optional<std::string>> Writeback::may_still_change(const platform::DriveRoot& root,
                                                               const WriteOp& op) const {
  const std::string& org = root.organisation_id;
  auto read_only_entry =
      [&](const std::string& entity_id) -> Result<std::optional<state::EntryRow>> {
    auto entry = store_.entry(org, entity_id);
    if (!entry) return fail(entry.error());
    if (!*entry || is_project_type((*entry)->entity_type) || !(*entry)->read_only) {
      return std::optional<state::EntryRow>();
    }
    return *entry;
  };
  auto view_only_parent = [&](std::string_view path) -> Result<bool> {
    auto ancestor = sync::locate_ancestor_entry(store_, org, path);
    if (!ancestor) return fail(ancestor.error());
    return *ancestor && (*ancestor)->area == sync::AncestorArea::ReadOnlyFolder;
  };
  return std::visit(
      [&](const auto& v) -> Result<std::optional<std::string>> {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, WriteOp::Upload> || std::is_same_v<V, WriteOp::Rename> ||
                      std::is_same_v<V, WriteOp::Delete>) {
          auto entry = read_only_entry(v.entity_id);
          if (!entry) return fail(entry.error());
          if (!*entry) return std::optional<std::string>();
          if constexpr (std::is_same_v<V, WriteOp::Upload>) return std::optional(v.path);
          if constexpr (std::is_same_v<V, WriteOp::Rename>) return std::optional(v.to);
          if constexpr (std::is_same_v<V, WriteOp::Delete>) return std::optional((*entry)->path);
        } else if constexpr (std::is_same_v<V, WriteOp::Create> ||
                             std::is_same_v<V, WriteOp::Mkdir>) {
          auto view_only = view_only_parent(v.path);
          if (!view_only) return fail(view_only.error());
          if (*view_only) return std::optional(v.path);
          return std::optional<std::string>();
        } else {
          return std::optional<std::string>();
        }
      },
      op.op);
}

Result<void> Writeback::execute(const platform::DriveRoot& root, remote::RemoteClient& client,
                                const WriteOp& op, std::int64_t op_id, std::stop_token stop) {
  return std::visit(
      [&](const auto& v) -> Result<void> {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, WriteOp::Upload>) {
          return upload_revision(root, client, op_id, v.entity_id, v.path, v.size, v.mtime_ms,
                                 stop);
        } else if constexpr (std::is_same_v<V, WriteOp::Create>) {
          return create_document(client, root, op_id, v.path, v.parent_folder_id, v.size,
                                 v.mtime_ms, stop, v.sent);
        } else if constexpr (std::is_same_v<V, WriteOp::Drop>) {
          return drop_into_inbox(root, client, op_id, v.path, v.project_id, v.size, v.mtime_ms,
                                 stop, v.sent);
        } else if constexpr (std::is_same_v<V, WriteOp::Mkdir>) {
          return make_folder(client, root, op_id, v.path, v.parent_folder_id, stop);
        } else if constexpr (std::is_same_v<V, WriteOp::Rename>) {
          return rename_entry(client, root, v.entity_id, v.to, stop);
        } else {
          return delete_entry(client, root, v.entity_id, stop, v.base);
        }
      },
      op.op);
}

Result<Writeback::Settled> Writeback::settle(remote::RemoteClient& client,
                                             const platform::DriveRoot& root,
                                             const state::PendingOp& row, const WriteOp& op,
                                             std::string_view label, const Result<void>& result,
                                             bool web_editing_at_take) {
  const std::string& org = root.organisation_id;
  const std::string_view kind = op.kind();
  auto done = [&](Result<void> r) -> Result<Settled> {
    if (!r) return fail(r.error());
    return Settled::Next;
  };
  // The row goes whatever the put-back gives: it is tried once, and a failure is logged.
  auto drop_unmoved = [&]() -> Result<Settled> {
    if (auto back = put_back_unmoved(root, op); !back) {
      log::warn(kTarget, "could not put the item back in its folder",
                {log::text("kind", kind), log::display("error", back.error())});
    }
    return done(store_.delete_pending_op(row.id));
  };
  // Its item recorded, the row was ended with it: a failure after that (the local finish) has
  // nothing left to try again, as a later try would find the item recorded and end there.
  if (take_ended_row(row.id)) {
    note_waiting(org, label, false);
    keep_answer(row.id, std::nullopt);
    if (!result) {
      log::warn(kTarget, "the item was made and recorded, but its local finish failed",
                {log::text("kind", kind), log::display("error", result.error())});
    }
    return Settled::Next;
  }
  if (result) {
    note_waiting(org, label, false);
    keep_answer(row.id, std::nullopt);
    return done(store_.delete_pending_op(row.id));
  }
  const EngineError& error = result.error();
  const std::string display = error.display();
  using Kind = EngineError::Kind;
  switch (error.kind()) {
    case Kind::SignedOut:
      return fail(error);
    case Kind::Forbidden:
      log::warn(kTarget, "refused; dropping the operation",
                {log::text("kind", kind), log::text("message", error.message())});
      keep_answer(row.id, std::nullopt);
      if (const auto* rename = std::get_if<WriteOp::Rename>(&op.op)) {
        // Refused as view-only: the file goes back under the name the service keeps, its
        // folders made again where they are gone.
        if (auto unmoved = put_back_unmoved(root, op); !unmoved) {
          log::warn(kTarget, "could not put the item back in its folder",
                    {log::text("kind", kind), log::display("error", unmoved.error())});
        }
        if (auto back = put_back_refused_rename(root, *rename, error.message()); !back) {
          log::warn(kTarget, "could not put the item back",
                    {log::text("kind", kind), log::display("error", back.error())});
        }
        return done(store_.delete_pending_op(row.id));
      }
      record_refusal(org, op, error.message());
      return drop_unmoved();
    case Kind::AccessWithdrawn:
      log::warn(kTarget, "refused; dropping the operation",
                {log::text("kind", kind), log::text("message", error.message())});
      record_refusal(org, op, std::nullopt);
      keep_answer(row.id, std::nullopt);
      return drop_unmoved();
    case Kind::NotFound:
      if (std::holds_alternative<WriteOp::Drop>(op.op) && note_inbox_miss(row.id)) {
        log::info(kTarget,
                  "the project's inbox was not found; asking which projects the drive holds "
                  "before dropping the drop",
                  {log::text("path", label)});
        note_inbox_recheck(org);
        return done(store_.defer_pending_op(row.id, kInboxMissingText, 0));
      }
      log::info(kTarget, "the target is gone; dropping the operation", {log::text("kind", kind)});
      keep_answer(row.id, std::nullopt);
      return drop_unmoved();
    case Kind::Conflict:
      // A conflict to a new revision is the document open for co-authoring, unless this run
      // already found it not locked: then it is some other clash, and waiting for a close
      // that never comes would send the file every 30 s for ever.
      if (const auto* upload = std::get_if<WriteOp::Upload>(&op.op);
          upload && (!web_editing_at_take || error.message() == kStillOpenText)) {
        note_web_editing(org, upload->entity_id, true);
        if (note_waiting(org, label, true)) {
          log::info(kTarget,
                    "the save is waiting for the document to be closed in Microsoft 365 for the "
                    "web",
                    {log::text("path", label), log::text("message", error.message())});
        } else {
          log::debug(kTarget, "still open in Microsoft 365 for the web",
                     {log::text("path", label)});
        }
        return done(store_.defer_pending_op(row.id, "conflict: " + error.message(), kWaitSeconds));
      }
      break;
    case Kind::Server:
      if (is_permanent_status(error.status())) {
        log::warn(kTarget, "refused; dropping the operation",
                  {log::text("kind", kind), log::display("status", error.status()),
                   log::text("message", error.message())});
        record_refusal(org, op, error.message());
        keep_answer(row.id, std::nullopt);
        return drop_unmoved();
      }
      break;
    default:
      break;
  }
  if (error.is_in_use()) {
    if (note_waiting(org, label, true)) {
      log::info(kTarget, "the operation is waiting for whoever has the file open",
                {log::text("kind", kind), log::text("path", label), log::text("error", display)});
    } else {
      log::debug(kTarget, "still waiting for whoever has the file open",
                 {log::text("kind", kind), log::text("path", label), log::text("error", display)});
    }
    return done(store_.defer_pending_op(row.id, display, kWaitSeconds));
  }
  if (client.is_unreachable(error)) {
    if (note_unreachable(org, true)) {
      log::info(kTarget, "the server cannot be reached; the queue waits for the connection",
                {log::text("error", display)});
    } else {
      log::debug(kTarget, "the server still cannot be reached", {log::text("error", display)});
    }
    if (auto deferred = store_.defer_pending_op(row.id, display, 0); !deferred) {
      return fail(deferred.error());
    }
    return Settled::EndBatch;
  }
  log::warn(kTarget, "operation failed; will retry",
            {log::text("kind", kind), log::text("error", display),
             log::display("attempts", row.attempts)});
  return done(store_.record_pending_op_failure(row.id, display));
}

}  // namespace yavorn::writeback
