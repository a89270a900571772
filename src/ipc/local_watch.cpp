/*
 * Repeats a wait and a scan: it sleeps on the write-back's intake signal until the next full run
 * or the earliest look a path needs, whichever comes first, then scans for local changes. A failed
 * scan is logged and the loop goes on, while an exception ends the watch.
 */
#include "ipc/local_watch.h"

#include <algorithm>
#include <exception>

#include "log/log.h"

namespace yavorn::ipc {

namespace {

constexpr std::string_view kTarget = "yavorn_sync::ipc";

using Clock = std::chrono::steady_clock;

}  // namespace

void watch_local(std::shared_ptr<engine::Engine> engine, std::stop_token stop,
                 std::chrono::milliseconds period) {
  using writeback::Writeback;
  try {
    engine->writeback->set_look_interval(period);
    auto next_run = Clock::now() + period;
    for (;;) {
      auto wake_at = next_run;
      if (const auto own = engine->writeback->next_own_look()) wake_at = std::min(wake_at, *own);
      // Rounded up: a wait cut short to the millisecond would come back just before it is due.
      const auto left =
          std::max(std::chrono::ceil<std::chrono::milliseconds>(wake_at - Clock::now()),
                   std::chrono::milliseconds(0));
      const WakeSignal::Outcome waited = engine->writeback->intake_wake().wait_for(left, stop);
      if (waited == WakeSignal::Outcome::Stopped) return;
      // The clock decides, not what ended the wait, so a wake arriving once the full run is due
      // gets the full run.
      const bool all = Clock::now() >= next_run;
      const Result<std::uint64_t> queued = engine->writeback->scan_local_changes(
          all ? Writeback::Looks::All : Writeback::Looks::Due);
      // Counted from the scan's end: with a period of 2000 ms, a full run from 2000 to 2500 puts
      // the next at 4500.
      if (all) next_run = Clock::now() + period;
      if (!queued) {
        log::warn(kTarget, "the local watch failed",
                  {log::display("error", queued.error().display())});
      } else if (*queued > 0) {
        log::debug(kTarget, "local changes queued", {log::display("queued", *queued)});
        engine->wake();
      }
    }
  } catch (const std::exception& e) {
    log::error(kTarget, "the local watch stopped", {log::display("error", e.what())});
  }
}

}  // namespace yavorn::ipc
