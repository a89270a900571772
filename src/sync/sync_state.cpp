/*
 * Keeps the in-memory bookkeeping that decides whether work for an organisation is due, waiting or
 * already done, in maps and sets keyed by the organisation or by the organisation and a second
 * string. Timed work is split into a query that changes nothing and a separate call that records
 * the moment, so a caller asks, acts and then marks; until it marks, the query keeps its answer.
 * Guards and enumeration waits are measured on the monotonic clock, projects checks on the wall
 * clock. Every method that needs the time reads its clock before taking the lock, so a supplied
 * clock function never runs under one.
 */
#include "sync/sync_state.h"

#include <algorithm>

namespace yavorn::sync {

std::int64_t system_seconds() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return seconds < 0 ? 0 : seconds;
}

// Replacing empty functions here lets the other methods call both clocks unchecked; calling an
// empty std::function throws.
SyncState::SyncState(WallClock wall, MonotonicClock monotonic)
    : wall_(wall ? std::move(wall) : system_seconds),
      monotonic_(monotonic ? std::move(monotonic)
                           : [] { return std::chrono::steady_clock::now(); }) {}

bool SyncState::guard_due(std::string_view organisation_id,
                          std::chrono::nanoseconds interval) const {
  const auto now = monotonic_();
  std::lock_guard lock(guard_times_mutex_);
  const auto it = guard_times_.find(organisation_id);
  // The boundary counts as due: with an interval of 900 s and a mark at 100 s, 999 s is too early
  // and 1000 s is due.
  return it == guard_times_.end() || now - it->second >= interval;
}

void SyncState::mark_guarded(std::string_view organisation_id) {
  const auto now = monotonic_();
  std::lock_guard lock(guard_times_mutex_);
  guard_times_.insert_or_assign(std::string(organisation_id), now);
}

bool SyncState::first_sweep(std::string_view organisation_id) {
  std::lock_guard lock(swept_mutex_);
  // Asking is also recording: the insertion succeeds once per organisation, so of two threads
  // asking together only one gets true.
  return swept_.emplace(organisation_id).second;
}

bool SyncState::projects_check_due(std::string_view organisation_id,
                                   std::int64_t interval_seconds) const {
  const std::int64_t now = wall_();
  std::lock_guard lock(projects_checks_mutex_);
  const auto it = projects_checks_.find(organisation_id);
  if (it == projects_checks_.end()) return true;
  // The first test covers a wall clock set back. With a mark at 1000, an interval of 300 and the
  // clock now at 400, the difference is -600, and without that test no check would be due until
  // 1300.
  return now < it->second || now - it->second >= interval_seconds;
}

void SyncState::mark_projects_checked(std::string_view organisation_id) {
  const std::int64_t now = wall_();
  std::lock_guard lock(projects_checks_mutex_);
  projects_checks_.insert_or_assign(std::string(organisation_id), now);
}

void SyncState::forget_projects_check(std::string_view organisation_id) {
  std::lock_guard lock(projects_checks_mutex_);
  if (auto it = projects_checks_.find(organisation_id); it != projects_checks_.end()) {
    projects_checks_.erase(it);
  }
}

SyncState::RemovalNote SyncState::note_project_removal(std::string_view organisation_id,
                                                       std::string_view project_key,
                                                       std::uint64_t count) {
  std::lock_guard lock(project_removals_mutex_);
  // A recorded pair is left untouched by `try_emplace`, so `added` separates the first
  // announcement from later ones. Counts of 3, 0 and 2 in turn give {true, 3}, {false, 0} and
  // {true, 5}.
  auto [it, added] = project_removals_.try_emplace(
      Key{std::string(organisation_id), std::string(project_key)}, count);
  if (added) return {true, it->second};
  // The total of 0 here only accompanies "not noted"; the recorded total stays as it was. A first
  // announcement with count 0 never gets here and is noted.
  if (count == 0) return {false, 0};
  it->second += count;
  return {true, it->second};
}

void SyncState::forget_project_removal(std::string_view organisation_id,
                                       std::string_view project_key) {
  std::lock_guard lock(project_removals_mutex_);
  project_removals_.erase(Key{std::string(organisation_id), std::string(project_key)});
}

void SyncState::defer_adoption(std::string_view organisation_id, std::string_view path) {
  std::lock_guard lock(deferred_mutex_);
  deferred_.emplace(std::string(organisation_id), std::string(path));
}

bool SyncState::clear_deferred_adoption(std::string_view organisation_id, std::string_view path) {
  std::lock_guard lock(deferred_mutex_);
  return deferred_.erase(Key{std::string(organisation_id), std::string(path)}) > 0;
}

std::vector<std::string> SyncState::deferred_adoptions(std::string_view organisation_id) const {
  std::lock_guard lock(deferred_mutex_);
  std::vector<std::string> out;
  // Pairs sort by organisation and then by path, and an empty path sorts before any other, so the
  // walk starts at the organisation's first entry and ends at the first entry of another one.
  for (auto it = deferred_.lower_bound(Key{std::string(organisation_id), std::string()});
       it != deferred_.end() && it->first == organisation_id; ++it) {
    out.push_back(it->second);
  }
  return out;
}

void SyncState::defer_removal(std::string_view organisation_id, std::string_view path,
                              std::string_view entity_id) {
  std::lock_guard lock(deferred_removals_mutex_);
  deferred_removals_.insert_or_assign(Key{std::string(organisation_id), std::string(path)},
                                      std::string(entity_id));
}

bool SyncState::clear_deferred_removal(std::string_view organisation_id, std::string_view path) {
  std::lock_guard lock(deferred_removals_mutex_);
  // The pair is dropped whichever entity is stored for it.
  return deferred_removals_.erase(Key{std::string(organisation_id), std::string(path)}) > 0;
}

std::vector<SyncState::DeferredRemoval> SyncState::deferred_removals(
    std::string_view organisation_id) const {
  std::lock_guard lock(deferred_removals_mutex_);
  std::vector<DeferredRemoval> out;
  for (auto it = deferred_removals_.lower_bound(Key{std::string(organisation_id), std::string()});
       it != deferred_removals_.end() && it->first.first == organisation_id; ++it) {
    out.push_back({it->first.second, it->second});
  }
  return out;
}

bool SyncState::enumeration_wait_over(std::string_view organisation_id) const {
  const auto now = monotonic_();
  std::lock_guard lock(enumeration_waits_mutex_);
  const auto it = enumeration_waits_.find(organisation_id);
  return it == enumeration_waits_.end() || now >= it->second.until;
}

void SyncState::wait_before_enumerating_again(std::string_view organisation_id,
                                              std::chrono::nanoseconds longest) {
  const auto now = monotonic_();
  std::lock_guard lock(enumeration_waits_mutex_);
  auto [it, added] = enumeration_waits_.try_emplace(std::string(organisation_id));
  const std::chrono::nanoseconds first = kFirstEnumerationWait;
  // A new entry starts at the first wait, because doubling its zero length would stay zero. With a
  // cap of 86400 s the waits run 300, 600, 1200 and so on to 76800, then stay at 86400. A cap
  // below 300 s shortens the first wait too.
  const std::chrono::nanoseconds length = std::min(added ? first : it->second.length * 2, longest);
  it->second.length = length;
  it->second.until = now + length;
}

void SyncState::drop_enumeration_wait(std::string_view organisation_id) {
  std::lock_guard lock(enumeration_waits_mutex_);
  if (auto it = enumeration_waits_.find(organisation_id); it != enumeration_waits_.end()) {
    enumeration_waits_.erase(it);
  }
}

bool SyncState::note_once(std::string_view organisation_id, std::string_view key) {
  std::lock_guard lock(noted_mutex_);
  // Nothing removes a noted key, so the set grows with each distinct key; keep keys free of parts
  // that change from pass to pass.
  return noted_.emplace(std::string(organisation_id), std::string(key)).second;
}

std::uint64_t SyncState::note_refetch_failure(std::string_view organisation_id,
                                              std::string_view entity_id, bool failed) {
  std::lock_guard lock(refetch_failures_mutex_);
  Key key{std::string(organisation_id), std::string(entity_id)};
  if (!failed) {
    refetch_failures_.erase(key);
    return 0;
  }
  // A missing key starts at zero, so the first failure returns 1. One call with `failed` false
  // erases the entry, and the next failure counts from 1 again.
  return ++refetch_failures_[key];
}

}  // namespace yavorn::sync
