#include "sync/sync_state.h"

#include <chrono>

namespace yavorn::sync {

std::int64_t system_seconds() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return seconds < 0 ? 0 : seconds;
}

SyncState::SyncState(WallClock clock) : clock_(clock ? std::move(clock) : system_seconds) {}

bool SyncState::first_sweep(std::string_view organisation_id) {
  std::lock_guard lock(swept_mutex_);
  return swept_.emplace(organisation_id).second;
}

bool SyncState::projects_check_due(std::string_view organisation_id,
                                   std::int64_t interval_seconds) const {
  const std::int64_t now = clock_();
  std::lock_guard lock(projects_checks_mutex_);
  const auto it = projects_checks_.find(organisation_id);
  if (it == projects_checks_.end()) return true;
  return now < it->second || now - it->second >= interval_seconds;
}

void SyncState::mark_projects_checked(std::string_view organisation_id) {
  const std::int64_t now = clock_();
  std::lock_guard lock(projects_checks_mutex_);
  projects_checks_.insert_or_assign(std::string(organisation_id), now);
}

void SyncState::forget_projects_check(std::string_view organisation_id) {
  std::lock_guard lock(projects_checks_mutex_);
  if (auto it = projects_checks_.find(organisation_id); it != projects_checks_.end()) {
    projects_checks_.erase(it);
  }
}

}  // namespace yavorn::sync
