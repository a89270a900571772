// The intake: the paths handed over are observed run by run until they settle, each on a
// rhythm of its own when it is new, and a settled path is decided.
#include "base/naming.h"
#include "log/log.h"
#include "writeback/intake_shared.h"
#include "writeback/item_names.h"
#include "writeback/root_folder.h"
#include "writeback/writeback.h"

namespace yavorn::writeback {

using namespace intake_detail;

namespace {

constexpr std::string_view kTarget = "yavorn_sync::writeback";

constexpr std::string_view kRefusedCharacterText =
    "not synced: the name holds a character the service does not take";
// A path's looks on a rhythm of its own: the first and two more, what the settle rule needs to
// decide a file written once.
constexpr std::uint32_t kOwnLooks = 3;

}  // namespace

Result<std::uint64_t> Writeback::scan_local_changes(Looks looks) {
  const auto run_start = intake_now();
  auto organisations = attached_organisations();
  if (!organisations) {
    if (looks != Looks::Released) move_on_unlooked(run_start);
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
        if (added && looks == Looks::Due) {
          own_rhythm_[org][at->first] = OwnRhythm::starting(now);
        } else if (!added) {
          hurry_own_rhythm(org, at->first, at->second, now, looks == Looks::Due);
        }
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
          PendingPath& record = pending_[org][path];
          look = record.look(seen);
          advance_own_rhythm(org, path, record, now);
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
  if (looks != Looks::Released) move_on_unlooked(run_start);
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
                                   const PendingPath& record,
                                   std::chrono::steady_clock::time_point now) {
  const auto rhythms = own_rhythm_.find(organisation_id);
  if (rhythms == own_rhythm_.end()) return;
  const auto found = rhythms->second.find(path);
  if (found == rhythms->second.end()) return;
  OwnRhythm& rhythm = found->second;
  if (++rhythm.looks >= kOwnLooks) {
    rhythms->second.erase(found);
    return;
  }
  rhythm.last_look = now;
  // A look that found the file changed (or gone) starts its settling.
  if (record.stable_looks == 0) rhythm.seen_since = now;
  rhythm.due = now + look_interval_;
  // The next look may decide: not before the file stood two intervals as it is.
  if (record.stable_looks > 0)
    rhythm.due = std::max(rhythm.due, rhythm.seen_since + 2 * look_interval_);
}

void Writeback::hurry_own_rhythm(const std::string& organisation_id, const std::string& path,
                                 const PendingPath& record,
                                 std::chrono::steady_clock::time_point now, bool may_start) {
  // Not looked at yet, its look is due already. A file the last look missed is not hurried:
  // how long it has been gone is counted in looks an interval apart.
  if (!record.last_seen || record.missing_looks > 0) return;
  const auto gap = look_interval_ / 8;
  auto& rhythms = own_rhythm_[organisation_id];
  const auto found = rhythms.find(path);
  if (found == rhythms.end()) {
    // Looked at with the runs over all. Once found unchanged, the next of those may decide it
    // and comes soon enough; before that, it takes a rhythm of its own from this hand, the
    // file counted as it is since the hand.
    if (!may_start || record.stable_looks > 0) return;
    rhythms.emplace(path, OwnRhythm{now + gap, 0, now, now});
    return;
  }
  OwnRhythm& rhythm = found->second;
  if (!rhythm.last_look) return;
  auto due = std::max(now, *rhythm.last_look + gap);
  if (record.stable_looks > 0) due = std::max(due, rhythm.seen_since + 2 * look_interval_);
  rhythm.looks = 0;
  rhythm.due = std::min(rhythm.due, due);
}

void Writeback::end_own_rhythm(const std::string& organisation_id, const std::string& path) {
  const auto rhythms = own_rhythm_.find(organisation_id);
  if (rhythms != own_rhythm_.end()) rhythms->second.erase(path);
}

void Writeback::move_on_unlooked(std::chrono::steady_clock::time_point run_start) {
  const auto now = intake_now();
  std::lock_guard lock(pending_mutex_);
  for (auto& [org, rhythms] : own_rhythm_) {
    const auto observed = pending_.find(org);
    for (auto it = rhythms.begin(); it != rhythms.end();) {
      const bool gone = observed == pending_.end() || !observed->second.contains(it->first);
      // Due when the run began and not looked at since. A look that came due while the run
      // went on was not missed: it is due now, and the next run takes it.
      const bool missed = it->second.due <= run_start;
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
      if (added) own_rhythm_[org][at->first] = OwnRhythm::starting(now);
      moved = true;
    }
  }
  if (moved) intake_wake_.wake();
}

}  // namespace yavorn::writeback
