#include "ipc/local_watch.h"

#include <condition_variable>
#include <exception>
#include <mutex>

#include "log/log.h"

namespace yavorn::ipc {

namespace {

constexpr std::string_view kTarget = "yavorn_sync::ipc";

// False when stopped before the time was up.
bool sleep_for(std::chrono::milliseconds period, std::stop_token stop) {
  std::mutex mutex;
  std::condition_variable_any cv;
  std::unique_lock lock(mutex);
  return !cv.wait_for(lock, stop, period, [] { return false; }) && !stop.stop_requested();
}

}  // namespace

void watch_local(std::shared_ptr<engine::Engine> engine, std::stop_token stop,
                 std::chrono::milliseconds period) {
  try {
    while (sleep_for(period, stop)) {
      const Result<std::uint64_t> queued = engine->writeback->scan_local_changes();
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
