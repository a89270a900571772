// The intake and the decision pass: settled local paths are classified against their records
// and decided by the table; the actions queue write operations, hold deletes, keep copies and
// put read-only areas back.
#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <set>

#include "base/naming.h"
#include "log/log.h"
#include "platform/content_checksum.h"
#include "platform/tree_walk.h"
#include "writeback/drive_paths.h"
#include "writeback/item_names.h"
#include "writeback/root_folder.h"
#include "writeback/writeback.h"

namespace yavorn::writeback {

namespace {

constexpr std::string_view kTarget = "yavorn_sync::writeback";
constexpr std::string_view kOrganisationPrefix = "Organisation/";
constexpr std::string_view kRefusedCharacterText =
    "not synced: the name holds a character the service does not take";
// A path's looks on a rhythm of its own: the first and two more, what the settle rule needs to
// decide a file written once.
constexpr std::uint32_t kOwnLooks = 3;

bool content_on_disk(const platform::LocalItem& item) {
  return item.is_placeholder != platform::PlaceholderKnown::Yes || item.full;
}

bool has_baseline(const state::EntryRow& e) {
  return e.local_size || e.local_mtime || e.local_checksum;
}

bool is_document(state::EntityType type) {
  return type == state::EntityType::Document || type == state::EntityType::ProjectDocument;
}

// An editor's backup or a temporary name: a document renamed to it is set aside, not moved.
bool set_aside_name(std::string_view name) {
  return naming::is_ignored_name(name) || naming::is_local_temporary(name);
}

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

Result<state::EntryRow> or_missing_record(const std::optional<state::EntryRow>& record,
                                          std::string_view text) {
  if (!record) return fail(EngineError::other(std::string(text)));
  return *record;
}

}  // namespace

// --- The intake.

Result<std::uint64_t> Writeback::scan_local_changes(Looks looks) {
  auto organisations = attached_organisations();
  if (!organisations) {
    if (looks != Looks::Released) move_on_unlooked();
    return fail(organisations.error());
  }
  std::uint64_t count = 0;
  {
    std::lock_guard lock(identities_mutex_);
    ++intake_run_;
    // A walk tells where things were during its own run only.
    walked_identities_.clear();
  }
  for (const platform::DriveRoot& root : *organisations) {
    const std::string& org = root.organisation_id;
    prune_arrived_folders(org);
    std::vector<std::pair<std::string, char>> refused;
    {
      // Moved into the observed paths, and let go before they are looked at.
      std::vector<std::string> handed = platform_->take_handed_paths(org);
      const auto now = intake_now();
      std::lock_guard lock(pending_mutex_);
      auto& observed = pending_[org];
      for (std::string& path : handed) {
        if (naming::is_ignored_name(file_name(path))) continue;
        // An editor's own files come and go while it works; only what it saves is the user's.
        if (naming::is_local_temporary(file_name(path))) continue;
        // The service could not take the name (and the item-path rules refuse ':' and '\\'),
        // so the item is never observed.
        if (const auto character = naming::refused_character(path)) {
          refused.emplace_back(std::move(path), *character);
          continue;
        }
        const auto [at, added] = observed.try_emplace(std::move(path));
        if (added && looks == Looks::Due) own_rhythm_[org][at->first] = OwnRhythm{now, 0};
      }
    }
    for (const auto& [path, character] : refused) {
      const log::Level level = note_refused(org, path, true) ? log::Level::Info : log::Level::Debug;
      log::emit(level, kTarget, kRefusedCharacterText,
                {log::text("path", path), log::text("character", std::string_view(&character, 1))});
    }

    // Nothing is decided from a root that is gone (renamed away, removed): its items would all
    // read as deleted. The sync pass places the drive again; observed paths wait for that.
    constexpr std::string_view kRootGone = "the root folder is gone";
    if (!root_folder_stands(root.root)) {
      if (note_waiting(org, kRootGone, true)) {
        log::warn(kTarget, "the organisation's root folder is gone; no local change is sent",
                  {log::text("organisation", org), log::display("path", root.root.string())});
      }
      continue;
    }
    note_waiting(org, kRootGone, false);

    // The observed paths a chunk at a time, in path order: after a first projection every
    // item of the drive is observed, and a copy of all their paths would be held for nothing.
    std::vector<std::string> paths;
    std::optional<std::string> after;
    while (next_observed_chunk(org, after, paths, looks)) {
      after = paths.back();
      for (const std::string& path : paths) {
        // Reported while the agent finished a file it sent (its attribute writes), and not
        // changed since: there is nothing to look at.
        if (platform_->stands_as_left(root, path)) {
          std::lock_guard lock(pending_mutex_);
          const auto observed = pending_.find(org);
          if (observed != pending_.end()) observed->second.erase(path);
          end_own_rhythm(org, path);
          continue;
        }
        auto item = platform_->inspect(root, path);
        if (!item) {
          log::debug(kTarget, "could not observe",
                     {log::text("path", path), log::display("error", item.error())});
          continue;
        }
        if (item->exists && item->entity) note_identity(org, *item->entity, path);
        LocalObservation seen;
        seen.missing = !item->exists;
        if (item->exists) {
          // A folder's time moves with every name added to it, and what it holds is looked at
          // on its own: a folder being filled is as settled as one left alone.
          if (!item->is_directory) {
            seen.size = item->size;
            seen.mtime = item->mtime_ms;
          }
          // A link is never opened: what it points at lies outside the drive.
          seen.free =
              item->is_link || !content_on_disk(*item) ? true : platform_->is_file_free(root, path);
        }
        PendingPath::Look look = PendingPath::Look::Wait;
        {
          const auto now = intake_now();
          std::lock_guard lock(pending_mutex_);
          look = pending_[org][path].look(seen);
          advance_own_rhythm(org, path, now);
        }
        if (look == PendingPath::Look::Wait) continue;

        const std::optional<std::string> entity = item->entity;
        auto outcome = handle_local_change(root, std::move(*item));
        bool remove = true;
        std::optional<bool> parked;
        if (outcome) {
          switch (*outcome) {
            case Outcome::Queued:
              ++count;
              note_waiting(org, path, false);
              break;
            case Outcome::Handled:
              note_waiting(org, path, false);
              break;
            case Outcome::KeepWaiting:
              remove = false;
              parked = false;
              break;
            case Outcome::KeepWaitingForFolder:
              remove = false;
              parked = true;
              break;
          }
        } else if (outcome.error().is_in_use()) {
          remove = false;
          if (note_waiting(org, path, true)) {
            log::info(kTarget, "waiting for whoever has the file open",
                      {log::text("path", path), log::display("error", outcome.error())});
          } else {
            log::debug(kTarget, "still waiting for whoever has the file open",
                       {log::text("path", path), log::display("error", outcome.error())});
          }
        } else {
          note_waiting(org, path, false);
          log::warn(kTarget, "could not act on a local change",
                    {log::text("path", path), log::display("error", outcome.error())});
          // Nothing was queued for it: the change stays to be decided again once the store
          // can be written.
          if (outcome.error().kind() == EngineError::Kind::Store) {
            remove = false;
            parked = false;
          }
        }

        std::lock_guard lock(pending_mutex_);
        const auto observed = pending_.find(org);
        if (observed == pending_.end()) continue;
        if (remove) {
          observed->second.erase(path);
          end_own_rhythm(org, path);
          forget_identity(org, entity, path);
          continue;
        }
        const auto record = observed->second.find(path);
        if (record == observed->second.end()) continue;
        record->second.reset();
        if (parked) {
          record->second.parked_decisions = *parked ? record->second.parked_decisions + 1 : 0;
        }
      }
    }
  }
  if (looks != Looks::Released) move_on_unlooked();
  std::lock_guard lock(identities_mutex_);
  walked_identities_.clear();
  return count;
}

bool Writeback::next_observed_chunk(const std::string& organisation_id,
                                    const std::optional<std::string>& after,
                                    std::vector<std::string>& paths, Looks looks) const {
  constexpr std::size_t kChunk = 256;
  paths.clear();
  const auto now = intake_now();
  std::lock_guard lock(pending_mutex_);
  const auto observed = pending_.find(organisation_id);
  if (observed == pending_.end()) return false;
  const auto rhythms = own_rhythm_.find(organisation_id);
  const auto rhythm_of = [&](const std::string& path) -> const OwnRhythm* {
    if (rhythms == own_rhythm_.end()) return nullptr;
    const auto found = rhythms->second.find(path);
    return found == rhythms->second.end() ? nullptr : &found->second;
  };
  auto it = after ? observed->second.upper_bound(*after) : observed->second.begin();
  for (; it != observed->second.end() && paths.size() < kChunk; ++it) {
    const OwnRhythm* rhythm = rhythm_of(it->first);
    const bool due = rhythm != nullptr && rhythm->due <= now;
    bool take = false;
    switch (looks) {
      case Looks::All:
        take = rhythm == nullptr || due;
        break;
      case Looks::Released:
        take = it->second.released;
        break;
      case Looks::Due:
        take = it->second.released || due;
        break;
    }
    if (take) paths.push_back(it->first);
  }
  return !paths.empty();
}

void Writeback::set_intake_clock(IntakeClock clock) {
  std::lock_guard lock(pending_mutex_);
  intake_clock_ = std::move(clock);
}

void Writeback::set_look_interval(std::chrono::milliseconds interval) {
  std::lock_guard lock(pending_mutex_);
  look_interval_ = interval;
}

std::chrono::steady_clock::time_point Writeback::intake_now() const {
  IntakeClock clock;
  {
    std::lock_guard lock(pending_mutex_);
    clock = intake_clock_;
  }
  return clock ? clock() : std::chrono::steady_clock::now();
}

std::optional<std::chrono::steady_clock::time_point> Writeback::next_own_look() const {
  std::optional<std::chrono::steady_clock::time_point> earliest;
  std::lock_guard lock(pending_mutex_);
  for (const auto& [org, rhythms] : own_rhythm_) {
    for (const auto& [path, rhythm] : rhythms) {
      if (!earliest || rhythm.due < *earliest) earliest = rhythm.due;
    }
  }
  return earliest;
}

void Writeback::advance_own_rhythm(const std::string& organisation_id, const std::string& path,
                                   std::chrono::steady_clock::time_point now) {
  const auto rhythms = own_rhythm_.find(organisation_id);
  if (rhythms == own_rhythm_.end()) return;
  const auto rhythm = rhythms->second.find(path);
  if (rhythm == rhythms->second.end()) return;
  if (++rhythm->second.looks >= kOwnLooks) {
    rhythms->second.erase(rhythm);
    return;
  }
  rhythm->second.due = now + look_interval_;
}

void Writeback::end_own_rhythm(const std::string& organisation_id, const std::string& path) {
  const auto rhythms = own_rhythm_.find(organisation_id);
  if (rhythms != own_rhythm_.end()) rhythms->second.erase(path);
}

void Writeback::move_on_unlooked() {
  const auto now = intake_now();
  std::lock_guard lock(pending_mutex_);
  for (auto& [org, rhythms] : own_rhythm_) {
    const auto observed = pending_.find(org);
    for (auto it = rhythms.begin(); it != rhythms.end();) {
      const bool gone = observed == pending_.end() || !observed->second.contains(it->first);
      const bool missed = it->second.due <= now;
      if (gone || (missed && ++it->second.looks >= kOwnLooks)) {
        it = rhythms.erase(it);
        continue;
      }
      if (missed) it->second.due = now + look_interval_;
      ++it;
    }
  }
}

void Writeback::drop_pending(std::string_view organisation_id, std::string_view path) {
  std::lock_guard lock(pending_mutex_);
  const auto observed = pending_.find(std::string(organisation_id));
  if (observed != pending_.end()) observed->second.erase(std::string(path));
  end_own_rhythm(std::string(organisation_id), std::string(path));
}

void Writeback::release_parked_children(std::string_view organisation_id, std::string_view folder) {
  const std::string prefix = std::string(folder) + "/";
  bool released = false;
  {
    std::lock_guard lock(pending_mutex_);
    const auto observed = pending_.find(std::string(organisation_id));
    if (observed == pending_.end()) return;
    for (auto it = observed->second.lower_bound(prefix);
         it != observed->second.end() && it->first.starts_with(prefix); ++it) {
      // What lies deeper waits for a folder of its own.
      if (it->first.find('/', prefix.size()) == std::string::npos) {
        released = it->second.release() || released;
      }
    }
  }
  if (released) intake_wake_.wake();
}

void Writeback::move_pending_under(std::string_view organisation_id, std::string_view from,
                                   std::string_view to) {
  const std::string org(organisation_id);
  const std::string prefix = std::string(from) + "/";
  bool moved = false;
  {
    const auto now = intake_now();
    std::lock_guard lock(pending_mutex_);
    auto& moves = pass_moves_[org];
    moves.emplace_back(std::string(from), std::string(to));
    if (moves.size() > kPassMovesKept) moves.pop_front();
    const auto observed = pending_.find(org);
    if (observed == pending_.end()) return;
    auto& paths = observed->second;
    std::vector<std::string> below;
    for (auto it = paths.lower_bound(prefix); it != paths.end() && it->first.starts_with(prefix);
         ++it) {
      below.push_back(it->first);
    }
    for (const std::string& path : below) {
      paths.erase(path);
      end_own_rhythm(org, path);
      const auto [at, added] = paths.try_emplace(std::string(to) + path.substr(from.size()));
      if (added) own_rhythm_[org][at->first] = OwnRhythm{now, 0};
      moved = true;
    }
  }
  if (moved) intake_wake_.wake();
}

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

// --- The decision.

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

Result<void> Writeback::carry_out(const platform::DriveRoot& root, Decision decision,
                                  const Classification& c,
                                  const std::optional<state::EntryRow>& record,
                                  platform::LocalItem& item,
                                  const std::optional<sync::AncestorEntry>& ancestor, bool announce,
                                  Outcome& outcome) {
  const std::string& org = root.organisation_id;
  const std::string& path = item.path;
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
      if (item.is_directory) return queue_folder_move(root, *r, path, outcome);
      return queue_op(WriteOp::Rename{r->entity_id, path});
    }
    case Decision::PropagateDelete: {
      auto r = or_missing_record(record, "delete without a record");
      if (!r) return fail(r.error());
      if (hold_delete(org, *r)) {
        outcome = Outcome::KeepWaiting;
        return {};
      }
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
      if (r->entity_type == state::EntityType::Document) base = base_of(*r);
      return queue_op(WriteOp::Delete{r->entity_id, base});
    }
    case Decision::CreateRemote: {
      if (!item.is_directory) {
        if (auto moved = find_moved_from(root, item)) {
          log::info(kTarget, "the same bytes at a new path: one move, not a delete and a create",
                    {log::text("from", moved->path), log::text("to", path)});
          if (auto held = claim_held_delete(org, moved->entity_id)) drop_pending(org, *held);
          return queue_op(WriteOp::Rename{moved->entity_id, path});
        }
      }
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
      state::EntryRow moved = *r;
      moved.path = path;
      moved.name = std::string(file_name(path));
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
      if (hold_delete(org, *r)) {
        outcome = Outcome::KeepWaiting;
        return {};
      }
      auto made = platform_->create_placeholder(root, *r);
      if (!made) return fail(made.error());
      log::info(kTarget, "brought back a file the server still has", {log::text("path", r->path)});
      return {};
    }
    case Decision::RevertLocal:
      return revert_local(root, record, item, c.local, c.scope, announce);
  }
  return {};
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

Result<void> Writeback::refresh_baseline(std::string_view organisation_id,
                                         const std::optional<state::EntryRow>& record,
                                         LocalChange local, const platform::LocalItem& item) const {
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

Result<void> Writeback::replace_with_placeholder(const platform::DriveRoot& root,
                                                 const state::EntryRow& entry,
                                                 std::string_view path) const {
  auto removed = platform_->remove_path(root, path);
  if (!removed) return fail(removed.error());
  return platform_->create_placeholder(root, entry);
}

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

// --- Held deletes.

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
