/*
 * Passes one stored flag from wakers to a waiter under a mutex, so a wake that comes before the
 * wait is not lost.
 */
#include "base/wake_signal.h"

namespace yavorn {

void WakeSignal::wake() {
  {
    std::lock_guard lock(mutex_);
    stored_ = true;
  }
  cv_.notify_all();
}

WakeSignal::Outcome WakeSignal::wait_for(std::chrono::milliseconds timeout, std::stop_token stop) {
  std::unique_lock lock(mutex_);
  // The result is the predicate's value, so a stored wake wins over a stop request or an expired
  // timeout.
  const bool woken = cv_.wait_for(lock, stop, timeout, [&] { return stored_; });
  if (woken) {
    stored_ = false;
    return Outcome::Woken;
  }
  return stop.stop_requested() ? Outcome::Stopped : Outcome::TimedOut;
}

}  // namespace yavorn
