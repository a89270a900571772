// Following moves: where a folder's queued or sent move put what it held, where an item's
// identity stands now, and whether the folder an item moved into has its own move queued.
#include <algorithm>
#include <map>
#include <set>

#include "log/log.h"
#include "platform/tree_walk.h"
#include "writeback/drive_paths.h"
#include "writeback/intake_shared.h"
#include "writeback/item_names.h"
#include "writeback/writeback.h"

namespace yavorn::writeback {

using namespace intake_detail;

namespace {

constexpr std::string_view kTarget = "yavorn_sync::writeback";

}  // namespace

Result<std::optional<std::string>> Writeback::followed_pass_move(const platform::DriveRoot& root,
                                                                 const std::string& path) const {
  std::string now = path;
  {
    std::lock_guard lock(pending_mutex_);
    const auto moves = pass_moves_.find(root.organisation_id);
    if (moves == pass_moves_.end()) return std::optional<std::string>();
    // Oldest first, so that a folder moved twice is followed to where it went last.
    for (const auto& [from, to] : moves->second) {
      if (now.size() > from.size() && now.starts_with(from) && now[from.size()] == '/') {
        now = to + now.substr(from.size());
      }
    }
  }
  if (now == path) return std::optional<std::string>();
  auto there = platform_->inspect(root, now);
  if (!there) return fail(there.error());
  if (!there->exists) return std::optional<std::string>();
  return std::optional<std::string>(std::move(now));
}

std::optional<std::string> Writeback::observed_place(std::string_view organisation_id,
                                                     std::string_view entity_id) const {
  std::lock_guard lock(identities_mutex_);
  const auto org = identities_.find(std::string(organisation_id));
  if (org == identities_.end()) return std::nullopt;
  const auto found = org->second.find(std::string(entity_id));
  if (found == org->second.end()) return std::nullopt;
  return found->second;
}

Result<std::vector<WriteOp::Rename>> Writeback::queued_renames(
    std::string_view organisation_id) const {
  auto rows = store_.pending_ops_of_kind(organisation_id, "rename");
  if (!rows) return fail(rows.error());
  std::vector<WriteOp::Rename> renames;
  for (const state::PendingOp& row : *rows) {
    auto op = WriteOp::deserialize(row.payload);
    if (!op) continue;
    if (auto* rename = std::get_if<WriteOp::Rename>(&op->op)) renames.push_back(std::move(*rename));
  }
  return renames;
}

Result<bool> Writeback::rename_queued_for(std::string_view organisation_id,
                                          std::string_view entity_id,
                                          const platform::DriveRoot* root) const {
  auto renames = queued_renames(organisation_id);
  if (!renames) return fail(renames.error());
  for (const WriteOp::Rename& rename : *renames) {
    if (rename.entity_id != entity_id) continue;
    if (!root) return true;
    // A copy matched by its bytes carries no identity until its rename is done; only a target
    // that is gone, or that holds another item, no longer accounts for the old path.
    auto target = platform_->inspect(*root, rename.to);
    if (!target) return fail(target.error());
    if (target->exists && (!target->entity || *target->entity == entity_id)) return true;
  }
  return false;
}

Result<std::optional<std::string>> Writeback::path_before_queued_move(
    std::string_view organisation_id, std::string_view path) const {
  auto renames = queued_renames(organisation_id);
  if (!renames) return fail(renames.error());
  for (const WriteOp::Rename& rename : *renames) {
    if (!sync::is_under(path, rename.to)) continue;
    auto folder = store_.entry(organisation_id, rename.entity_id);
    if (!folder) return fail(folder.error());
    if (!*folder || is_document((*folder)->entity_type)) continue;
    std::string before = (*folder)->path + std::string(path.substr(rename.to.size()));
    auto recorded = store_.entry_by_path(organisation_id, before);
    if (!recorded) return fail(recorded.error());
    if (*recorded) return std::optional<std::string>(std::move(before));
  }
  return std::optional<std::string>{};
}

Result<std::optional<std::string>> Writeback::held_path_moved_on(std::string_view organisation_id,
                                                                 std::string_view path) {
  std::optional<std::string> entity;
  {
    std::lock_guard lock(held_deletes_mutex_);
    const auto found = held_deletes_.find(std::string(organisation_id));
    if (found == held_deletes_.end()) return std::optional<std::string>{};
    for (const HeldDelete& hold : found->second) {
      if (hold.path == path) entity = hold.entity_id;
    }
  }
  if (!entity) return std::optional<std::string>{};
  auto row = store_.entry(organisation_id, *entity);
  if (!row) return fail(row.error());
  if (!*row || (*row)->path == path) return std::optional<std::string>{};
  std::lock_guard lock(held_deletes_mutex_);
  for (HeldDelete& hold : held_deletes_[std::string(organisation_id)]) {
    if (hold.entity_id == *entity) hold.path = (*row)->path;
  }
  return std::optional<std::string>((*row)->path);
}

Result<std::optional<std::string>> Writeback::vanished_item_place(const platform::DriveRoot& root,
                                                                  const std::string& path) {
  const std::string& org = root.organisation_id;
  std::optional<std::string> entity;
  {
    std::lock_guard lock(identities_mutex_);
    if (const auto found = identities_.find(org); found != identities_.end()) {
      for (const auto& [id, seen] : found->second) {
        if (seen == path) entity = id;
      }
    }
  }
  if (!entity) return std::optional<std::string>{};
  // Anywhere but the vanished path, its recorded path included.
  state::EntryRow probe;
  probe.organisation_id = org;
  probe.entity_id = *entity;
  probe.path = path;
  auto found = find_by_identity(root, probe);
  if (!found) return fail(found.error());
  forget_identity(org, entity, path);
  if (*found) return found;
  // Found nowhere: a removal, decided from where the row has it.
  auto row = store_.entry(org, *entity);
  if (!row) return fail(row.error());
  if (!*row || (*row)->path == path) return std::optional<std::string>{};
  return std::optional<std::string>((*row)->path);
}

Result<bool> Writeback::place_ready(std::string_view organisation_id, std::string_view path) const {
  const std::optional<std::string> parent = sync::parent_path(path);
  if (!parent || parent->find('/') == std::string::npos) return true;
  auto row = store_.entry_by_path(organisation_id, *parent);
  if (!row) return fail(row.error());
  if (*row) return true;
  auto mkdirs = store_.pending_ops_for(organisation_id, "mkdir", *parent);
  if (!mkdirs) return fail(mkdirs.error());
  for (const state::PendingOp& pending : *mkdirs) {
    auto op = WriteOp::deserialize(pending.payload);
    if (!op) continue;
    if (const auto* mkdir = std::get_if<WriteOp::Mkdir>(&op->op); mkdir && mkdir->path == *parent) {
      return true;
    }
  }
  auto renames = queued_renames(organisation_id);
  if (!renames) return fail(renames.error());
  for (const WriteOp::Rename& rename : *renames) {
    if (rename.to == *parent) return true;
    if (!sync::is_under(*parent, rename.to)) continue;
    // Below a folder whose move is queued: ready when the folder it lands in moves along,
    // recorded below that folder's present path.
    auto moved = store_.entry(organisation_id, rename.entity_id);
    if (!moved) return fail(moved.error());
    if (!*moved) continue;
    auto along =
        store_.entry_by_path(organisation_id, (*moved)->path + parent->substr(rename.to.size()));
    if (!along) return fail(along.error());
    if (*along) return true;
  }
  return false;
}

Result<bool> Writeback::moved_elsewhere(const platform::DriveRoot& root,
                                        const state::EntryRow& entry) {
  auto to = moved_to(root, entry);
  if (!to) return fail(to.error());
  return to->has_value();
}

Result<std::optional<std::string>> Writeback::moved_to(const platform::DriveRoot& root,
                                                       const state::EntryRow& entry) const {
  auto renames = queued_renames(root.organisation_id);
  if (!renames) return fail(renames.error());
  for (WriteOp::Rename& rename : *renames) {
    if (rename.entity_id == entry.entity_id && rename.to != entry.path) {
      return std::optional<std::string>(std::move(rename.to));
    }
  }
  std::optional<std::string> seen;
  {
    std::lock_guard lock(identities_mutex_);
    const auto org = identities_.find(root.organisation_id);
    if (org != identities_.end()) {
      const auto found = org->second.find(entry.entity_id);
      if (found != org->second.end()) seen = found->second;
    }
  }
  if (!seen || *seen == entry.path || set_aside_name(file_name(*seen))) {
    return std::optional<std::string>();
  }
  // Seen there at an earlier look: it counts only while it is still there.
  auto there = platform_->inspect(root, *seen);
  if (!there) return fail(there.error());
  if (!there->exists || there->entity != entry.entity_id) return std::optional<std::string>();
  return seen;
}

Result<std::optional<std::string>> Writeback::name_held_by(
    const platform::DriveRoot& root, std::string_view path,
    const std::optional<std::string>& own) const {
  const std::string& org = root.organisation_id;
  struct Leaving {
    std::string entity_id;
    std::string to;
  };
  // What stands at `path` on the service and where its move takes it; none for a free path or
  // one whose item stays. (A delete never leaves a name to take: it is dropped while anything
  // lies at its path here.)
  const auto leaving_from = [&](std::string_view at) -> Result<std::optional<Leaving>> {
    auto occupant = store_.entry_by_path(org, at);
    if (!occupant) return fail(occupant.error());
    if (!*occupant) return std::optional<Leaving>();
    auto to = moved_to(root, **occupant);
    if (!to) return fail(to.error());
    if (!*to) return std::optional<Leaving>();
    return std::optional<Leaving>(Leaving{(*occupant)->entity_id, std::move(**to)});
  };
  auto first = leaving_from(path);
  if (!first) return fail(first.error());
  if (!*first || (*first)->entity_id == own) return std::optional<std::string>();
  if (!own) return std::optional<std::string>((*first)->entity_id);
  // A move waits for the move of what holds its target, and that one perhaps for another: a
  // chain that comes back to the moved entity (names swapped) would keep every move in it
  // waiting for good, so none of them waits.
  std::set<std::string> seen{*own, (*first)->entity_id};
  for (std::string next = (*first)->to;;) {
    auto step = leaving_from(next);
    if (!step) return fail(step.error());
    if (!*step) break;
    if ((*step)->entity_id == *own) return std::optional<std::string>();
    if (!seen.insert((*step)->entity_id).second) break;
    next = std::move((*step)->to);
  }
  return std::optional<std::string>((*first)->entity_id);
}

Result<void> Writeback::queue_folder_move(const platform::DriveRoot& root,
                                          const state::EntryRow& folder, const std::string& to,
                                          Outcome& outcome) {
  const std::string& org = root.organisation_id;
  auto queued = queue(org, WriteOp::Rename{folder.entity_id, to});
  if (!queued) return fail(queued.error());
  outcome = *queued ? Outcome::Queued : Outcome::Handled;
  // What was recorded in the folder and lies where the folder's move takes it moved along;
  // anything else in it (moved in, renamed, new) is decided on its own.
  auto recorded = store_.entries_under(org, folder.path);
  if (!recorded) return fail(recorded.error());
  struct Along {
    std::string path;
    const state::EntryRow* row;
  };
  std::map<std::string, Along> follows;
  for (const state::EntryRow& row : *recorded) {
    follows.emplace(row.entity_id, Along{to + row.path.substr(folder.path.size()), &row});
  }
  // A document changed before the move is seen moves along too, yet its change may never have
  // been looked at where it was: it is decided at its new place.
  const auto unchanged = [](const platform::LocalItem& item, const state::EntryRow& row) {
    if (item.is_directory || !is_document(row.entity_type)) return true;
    if (!item.in_sync) return false;
    if (!content_on_disk(item)) return true;
    return row.local_size == static_cast<std::int64_t>(item.size) &&
           row.local_mtime == item.mtime_ms;
  };
  auto items = platform::inspect_tree(root, to);
  if (!items) return fail(items.error());
  std::size_t handed = 0;
  for (const platform::LocalItem& item : *items) {
    if (item.entity) {
      const auto along = follows.find(*item.entity);
      if (along != follows.end() && along->second.path == item.path) {
        const bool same = unchanged(item, *along->second.row);
        follows.erase(along);
        if (same) continue;
      }
    }
    platform_->hand_to_writeback(org, item.path);
    ++handed;
  }
  // What is recorded in the folder and is not where the move puts it went away (or elsewhere)
  // before the move was seen: the watcher may have named that at a path no row had yet.
  for (const auto& [entity, along] : follows) {
    platform_->hand_to_writeback(org, along.path);
    ++handed;
  }
  if (handed > 0) {
    log::debug(kTarget, "a moved folder holds what did not move along with it; looked at anew",
               {log::text("path", to), log::display("items", handed)});
  }
  return {};
}

Result<std::optional<std::string>> Writeback::find_by_identity(const platform::DriveRoot& root,
                                                               const state::EntryRow& entry) {
  const std::string& org = root.organisation_id;
  const auto elsewhere = [&](const platform::LocalItem& item) {
    return item.exists && item.entity == entry.entity_id && item.path != entry.path &&
           !set_aside_name(file_name(item.path));
  };
  std::optional<std::string> seen;
  std::vector<std::string> folders;
  {
    std::lock_guard lock(identities_mutex_);
    if (const auto found = identities_.find(org); found != identities_.end()) {
      if (const auto at = found->second.find(entry.entity_id); at != found->second.end()) {
        seen = at->second;
      }
    }
    if (const auto found = arrived_folders_.find(org); found != arrived_folders_.end()) {
      for (const auto& [folder, run] : found->second) folders.push_back(folder);
    }
  }
  if (seen) {
    auto item = platform_->inspect(root, *seen);
    if (!item) return fail(item.error());
    if (elsewhere(*item)) return seen;
  }
  // Each folder once, and nothing twice below a folder that arrived with its parent.
  std::sort(folders.begin(), folders.end());
  folders.erase(std::unique(folders.begin(), folders.end()), folders.end());
  std::vector<std::string> walked;
  for (const std::string& folder : folders) {
    if (std::any_of(walked.begin(), walked.end(),
                    [&](const std::string& w) { return sync::is_under(folder, w); })) {
      continue;
    }
    walked.push_back(folder);
    auto items = platform::inspect_tree(root, folder);
    if (!items) return fail(items.error());
    for (const platform::LocalItem& item : *items) {
      if (elsewhere(item)) return item.path;
    }
  }
  // Moved more than once before anything looked, or into a folder that arrived earlier than
  // the hold: only the whole drive can tell. A delete is sent rarely enough to pay for one
  // walk a run, and a document deleted for want of it is lost on the service.
  std::optional<std::string> walked_at;
  bool walked_drive = false;
  {
    std::lock_guard lock(identities_mutex_);
    if (const auto found = walked_identities_.find(org); found != walked_identities_.end()) {
      walked_drive = true;
      if (const auto at = found->second.find(entry.entity_id); at != found->second.end()) {
        walked_at = at->second;
      }
    }
  }
  if (!walked_drive) {
    auto items = platform::inspect_tree(root, "");
    if (!items) return fail(items.error());
    std::map<std::string, std::string> seen_at;
    for (const platform::LocalItem& item : *items) {
      if (item.entity && !set_aside_name(file_name(item.path))) {
        seen_at.insert_or_assign(*item.entity, item.path);
      }
    }
    if (const auto at = seen_at.find(entry.entity_id); at != seen_at.end()) walked_at = at->second;
    std::lock_guard lock(identities_mutex_);
    walked_identities_.insert_or_assign(org, std::move(seen_at));
  }
  if (walked_at) {
    // The walk may be older than the moves made since: it counts only while it is still true.
    auto item = platform_->inspect(root, *walked_at);
    if (!item) return fail(item.error());
    if (elsewhere(*item)) return walked_at;
  }
  return std::nullopt;
}

void Writeback::note_arrived_folder(const std::string& organisation_id, const std::string& path) {
  std::lock_guard lock(identities_mutex_);
  arrived_folders_[organisation_id].emplace_back(path, intake_run_);
}

void Writeback::prune_arrived_folders(const std::string& organisation_id) {
  std::optional<std::uint64_t> oldest_hold;
  {
    std::lock_guard lock(held_deletes_mutex_);
    if (const auto found = held_deletes_.find(organisation_id); found != held_deletes_.end()) {
      for (const HeldDelete& hold : found->second) {
        oldest_hold = std::min(oldest_hold.value_or(hold.since_run), hold.since_run);
      }
    }
  }
  std::lock_guard lock(identities_mutex_);
  const auto found = arrived_folders_.find(organisation_id);
  if (found == arrived_folders_.end()) return;
  // A folder counts for the holds started in its own run or the next; with no hold, for the
  // holds this run and the next may start.
  const std::uint64_t keep_from = oldest_hold ? *oldest_hold : intake_run_;
  std::erase_if(found->second, [&](const auto& arrived) { return arrived.second + 1 < keep_from; });
}

void Writeback::note_identity(const std::string& organisation_id, const std::string& entity_id,
                              const std::string& path) {
  std::lock_guard lock(identities_mutex_);
  identities_[organisation_id].insert_or_assign(entity_id, path);
}

void Writeback::forget_identity(const std::string& organisation_id,
                                const std::optional<std::string>& entity_id,
                                const std::string& path) {
  if (!entity_id) return;
  std::lock_guard lock(identities_mutex_);
  const auto org = identities_.find(organisation_id);
  if (org == identities_.end()) return;
  const auto found = org->second.find(*entity_id);
  if (found != org->second.end() && found->second == path) org->second.erase(found);
}

}  // namespace yavorn::writeback
