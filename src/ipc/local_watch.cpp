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
    auto next_run = Clock::now() + period;
    for (;;) {
      const auto left =
          std::max(std::chrono::duration_cast<std::chrono::milliseconds>(next_run - Clock::now()),
                   std::chrono::milliseconds(0));
      const WakeSignal::Outcome waited = engine->writeback->intake_wake().wait_for(left, stop);
      if (waited == WakeSignal::Outcome::Stopped) return;
      const bool all = waited == WakeSignal::Outcome::TimedOut;
      const Result<std::uint64_t> queued = engine->writeback->scan_local_changes(
          all ? Writeback::Looks::All : Writeback::Looks::Released);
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
