#pragma once
// What the sync passes remember for the whole run of the agent, per organisation. Created
// empty with the engine and shared by every pass's context and the control channel; nothing of
// it is stored on disk, so after a restart every organisation's first pass sweeps again, its
// projects are asked for at once, its guards are reconciled at once, and deferred adoptions,
// removals and removal announcements start afresh.
//
// Each collection has its own lock, held for one lookup or update and never across a wait.
// None of the operations can fail.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace yavorn::sync {

// The system clock in whole seconds since the Unix epoch, 0 before 1970.
std::int64_t system_seconds();

class SyncState {
 public:
  // Whole seconds since the Unix epoch, 0 before 1970.
  using WallClock = std::function<std::int64_t()>;
  using MonotonicClock = std::function<std::chrono::steady_clock::time_point()>;

  // The first wait before an enumeration that failed items is tried again; each further one
  // doubles, up to the full-enumeration interval.
  static constexpr std::chrono::seconds kFirstEnumerationWait{300};

  // A file whose removal waits because it was open when the service removed it.
  struct DeferredRemoval {
    std::string path;
    // The entity whose placeholder it was: only that file is removed later.
    std::string entity_id;

    bool operator==(const DeferredRemoval&) const = default;
  };

  // What `note_project_removal` did: whether the count changed, and the total after it.
  struct RemovalNote {
    bool noted = false;
    std::uint64_t total = 0;

    bool operator==(const RemovalNote&) const = default;
  };

  // Empty clocks are the system's.
  explicit SyncState(WallClock wall = {}, MonotonicClock monotonic = {});

  // Guard reconciliation: due when none is recorded or at least `interval` has passed since
  // the recorded one (monotonic clock).
  bool guard_due(std::string_view organisation_id, std::chrono::nanoseconds interval) const;
  void mark_guarded(std::string_view organisation_id);

  // True the first time it is asked for an organisation since the agent started.
  bool first_sweep(std::string_view organisation_id);

  // True when no check is recorded, the clock went back before the recorded one, or at least
  // `interval_seconds` have passed since it (wall clock).
  bool projects_check_due(std::string_view organisation_id, std::int64_t interval_seconds) const;
  void mark_projects_checked(std::string_view organisation_id);
  // The next pass asks for the organisation's projects at once.
  void forget_projects_check(std::string_view organisation_id);

  // A project removal announced: a pair not yet recorded is recorded with `count`; a recorded
  // one grows by a non-zero count. A count of 0 for a recorded pair changes nothing and is not
  // noted.
  RemovalNote note_project_removal(std::string_view organisation_id, std::string_view project_key,
                                   std::uint64_t count);
  void forget_project_removal(std::string_view organisation_id, std::string_view project_key);

  // Adoptions deferred because the file was open; asked again every pass.
  void defer_adoption(std::string_view organisation_id, std::string_view path);
  // True when the pair was recorded.
  bool clear_deferred_adoption(std::string_view organisation_id, std::string_view path);
  // In byte order of the paths.
  std::vector<std::string> deferred_adoptions(std::string_view organisation_id) const;

  // Removals deferred because the file was open: the row is gone, so without this the file
  // would later look like a new one of the user's and be sent to the service again. Every
  // pass tries them again. A later deferral of the same path replaces the entity.
  void defer_removal(std::string_view organisation_id, std::string_view path,
                     std::string_view entity_id);
  bool clear_deferred_removal(std::string_view organisation_id, std::string_view path);
  // In byte order of the paths.
  std::vector<DeferredRemoval> deferred_removals(std::string_view organisation_id) const;

  // An enumeration asked for only because the last one failed items waits: true when no wait
  // is recorded or it is over.
  bool enumeration_wait_over(std::string_view organisation_id) const;
  // After an enumeration that failed items: the next one waits 5 minutes, twice the previous
  // wait after each further such enumeration, never more than `longest`.
  void wait_before_enumerating_again(std::string_view organisation_id,
                                     std::chrono::nanoseconds longest);
  // Any other reason for an enumeration (and a complete one) ends the wait and its doubling.
  void drop_enumeration_wait(std::string_view organisation_id);

  // True the first time a key is noted for the organisation while the agent runs: a warning
  // about a condition that lasts is logged once, not in every pass.
  bool note_once(std::string_view organisation_id, std::string_view key);

  // How many passes in a row the same change failed to be fetched again for a reason that may
  // pass (a server or transport failure); `failed` false forgets it.
  std::uint64_t note_refetch_failure(std::string_view organisation_id, std::string_view entity_id,
                                     bool failed);

 private:
  using Key = std::pair<std::string, std::string>;

  struct EnumerationWait {
    std::chrono::steady_clock::time_point until;
    std::chrono::nanoseconds length{0};
  };

  WallClock wall_;
  MonotonicClock monotonic_;

  mutable std::mutex guard_times_mutex_;
  std::map<std::string, std::chrono::steady_clock::time_point, std::less<>> guard_times_;

  std::mutex swept_mutex_;
  std::set<std::string, std::less<>> swept_;

  mutable std::mutex projects_checks_mutex_;
  std::map<std::string, std::int64_t, std::less<>> projects_checks_;

  mutable std::mutex project_removals_mutex_;
  std::map<Key, std::uint64_t> project_removals_;

  mutable std::mutex deferred_mutex_;
  std::set<Key> deferred_;

  mutable std::mutex deferred_removals_mutex_;
  std::map<Key, std::string> deferred_removals_;

  mutable std::mutex enumeration_waits_mutex_;
  std::map<std::string, EnumerationWait, std::less<>> enumeration_waits_;

  std::mutex noted_mutex_;
  std::set<Key> noted_;

  std::mutex refetch_failures_mutex_;
  std::map<Key, std::uint64_t> refetch_failures_;
};

}  // namespace yavorn::sync
