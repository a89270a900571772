#pragma once
// What the sync passes remember for the whole run of the agent, per organisation. Created
// empty with the engine and shared by every pass's context; nothing of it is stored on disk,
// so after a restart every organisation's first pass sweeps again and its projects are asked
// for at once. Each collection has its own lock, held for one lookup or update.
//
// This build holds the collections the control channel and the pass reports touch: the
// organisations swept since start and the times of the projects checks.

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

namespace yavorn::sync {

// The system clock in whole seconds since the Unix epoch, 0 before 1970.
std::int64_t system_seconds();

class SyncState {
 public:
  // Whole seconds since the Unix epoch, 0 before 1970.
  using WallClock = std::function<std::int64_t()>;

  // An empty clock is the system clock.
  explicit SyncState(WallClock clock = {});

  // True the first time it is asked for an organisation since the agent started.
  bool first_sweep(std::string_view organisation_id);

  // True when no check is recorded, the clock went back before the recorded one, or at least
  // `interval_seconds` have passed since it.
  bool projects_check_due(std::string_view organisation_id, std::int64_t interval_seconds) const;
  void mark_projects_checked(std::string_view organisation_id);
  // The next pass asks for the organisation's projects at once.
  void forget_projects_check(std::string_view organisation_id);

 private:
  WallClock clock_;

  std::mutex swept_mutex_;
  std::set<std::string, std::less<>> swept_;

  mutable std::mutex projects_checks_mutex_;
  std::map<std::string, std::int64_t, std::less<>> projects_checks_;
};

}  // namespace yavorn::sync
