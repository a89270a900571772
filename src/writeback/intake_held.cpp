// Held deletes: a file gone from its path is held back a while in case it turns up elsewhere,
// as a move, before its delete goes to the server.
#include <algorithm>

#include "log/log.h"
#include "platform/content_checksum.h"
#include "writeback/drive_paths.h"
#include "writeback/intake_shared.h"
#include "writeback/writeback.h"

namespace yavorn::writeback {

using namespace intake_detail;

namespace {

constexpr std::string_view kTarget = "yavorn_sync::writeback";

}  // namespace

Result<bool> Writeback::folder_vanishing_too(const platform::DriveRoot& root,
                                             const state::EntryRow& entry) {
  const std::string& org = root.organisation_id;
  const std::optional<std::string> parent = sync::parent_path(entry.path);
  // The organisation's own folder is never deleted.
  if (!parent || parent->find('/') == std::string::npos) return false;
  // Queued behind a folder's delete, the executor lets that delete take it.
  auto covered = store_.delete_queued_above(org, entry.path);
  if (!covered) return fail(covered.error());
  if (*covered) return false;
  auto folder = store_.entry_by_path(org, *parent);
  if (!folder) return fail(folder.error());
  if (!*folder || (*folder)->entity_type != state::EntityType::Folder) return false;
  auto there = platform_->inspect(root, *parent);
  if (!there) return fail(there.error());
  if (there->exists) return false;
  // Not decided yet: its removal is still being looked at, or its own delete is held.
  {
    std::lock_guard lock(pending_mutex_);
    const auto observed = pending_.find(org);
    if (observed != pending_.end() && observed->second.contains(*parent)) return true;
  }
  std::lock_guard lock(held_deletes_mutex_);
  const auto holds = held_deletes_.find(org);
  return holds != held_deletes_.end() &&
         std::any_of(holds->second.begin(), holds->second.end(),
                     [&](const HeldDelete& h) { return h.entity_id == (*folder)->entity_id; });
}

bool Writeback::hold_delete(std::string_view organisation_id, const state::EntryRow& entry) {
  std::uint64_t run = 0;
  {
    std::lock_guard lock(identities_mutex_);
    run = intake_run_;
  }
  std::lock_guard lock(held_deletes_mutex_);
  auto& holds = held_deletes_[std::string(organisation_id)];
  for (HeldDelete& hold : holds) {
    if (hold.entity_id != entry.entity_id) continue;
    if (++hold.rounds >= 3) {
      hold_delete_retain(holds, entry.entity_id);
      return false;
    }
    return true;
  }
  log::debug(kTarget, "a file has gone; holding the delete for a round in case it was moved",
             {log::text("path", entry.path)});
  HeldDelete hold;
  const std::optional<std::int64_t> size = entry.local_size ? entry.local_size : entry.size;
  if (size && *size >= 0) hold.size = static_cast<std::uint64_t>(*size);
  hold.entity_id = entry.entity_id;
  hold.path = entry.path;
  hold.checksum = entry.local_checksum;
  hold.rounds = 1;
  hold.since_run = run;
  hold.movable = entry.entity_type == state::EntityType::Document && !entry.read_only;
  holds.push_back(std::move(hold));
  return true;
}

std::optional<std::string> Writeback::claim_held_delete(std::string_view organisation_id,
                                                        std::string_view entity_id) {
  std::lock_guard lock(held_deletes_mutex_);
  if (const auto unfound = unfound_.find(std::string(organisation_id)); unfound != unfound_.end()) {
    unfound->second.erase(std::string(entity_id));
  }
  const auto found = held_deletes_.find(std::string(organisation_id));
  if (found == held_deletes_.end()) return std::nullopt;
  auto& holds = found->second;
  for (auto it = holds.begin(); it != holds.end(); ++it) {
    if (it->entity_id != entity_id) continue;
    std::string path = std::move(it->path);
    holds.erase(it);
    return path;
  }
  return std::nullopt;
}

bool Writeback::unfound_again(std::string_view organisation_id, std::string_view entity_id) {
  std::lock_guard lock(held_deletes_mutex_);
  auto& unfound = unfound_[std::string(organisation_id)];
  const std::string entity(entity_id);
  if (unfound.insert(entity).second) return false;
  unfound.erase(entity);
  return true;
}

std::optional<HeldDelete> Writeback::find_moved_from(const platform::DriveRoot& root,
                                                     platform::LocalItem& item) {
  if (!content_on_disk(item)) return std::nullopt;
  std::vector<HeldDelete> holds;
  {
    std::lock_guard lock(held_deletes_mutex_);
    const auto found = held_deletes_.find(root.organisation_id);
    if (found != held_deletes_.end()) holds = found->second;
  }
  // A copy of something a rename may not move (a register file, a view-only document) must
  // stay a new file: the rename would be refused and the copy never sent.
  std::erase_if(
      holds, [&](const HeldDelete& h) { return !h.movable || h.size != item.size || !h.checksum; });
  // Nor can a hold whose row is gone (its folder's delete took the document with it): the new
  // file stays a new file.
  std::erase_if(holds, [&](const HeldDelete& h) {
    const auto row = store_.entry(root.organisation_id, h.entity_id);
    return !row || !*row;
  });
  if (holds.empty()) return std::nullopt;
  if (!item.checksum) {
    auto sum = platform::content_checksum(*platform_, root, item.path, item.size);
    if (!sum) return std::nullopt;
    item.checksum = std::move(*sum);
  }
  std::optional<HeldDelete> match;
  for (const HeldDelete& h : holds) {
    if (*h.checksum != *item.checksum) continue;
    if (match) return std::nullopt;
    match = h;
  }
  return match;
}

}  // namespace yavorn::writeback
