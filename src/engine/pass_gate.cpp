/*
 * Keeps passes and holds apart with a running flag and a hold count under one mutex.
 */
#include "engine/pass_gate.h"

namespace yavorn::engine {

std::optional<std::stop_source> PassGate::enter() {
  std::lock_guard lock(mutex_);
  if (holds_ > 0) return std::nullopt;
  running_ = true;
  current_ = std::stop_source();
  // The copy shares its stop state with current_, so a later hold() can stop this pass.
  return current_;
}

void PassGate::leave() {
  {
    std::lock_guard lock(mutex_);
    running_ = false;
  }
  left_.notify_all();
}

void PassGate::hold() {
  std::unique_lock lock(mutex_);
  // Counted before the wait, so no new pass can enter once the running one leaves.
  ++holds_;
  if (running_) current_.request_stop();
  left_.wait(lock, [this] { return !running_; });
}

void PassGate::release() {
  std::lock_guard lock(mutex_);
  --holds_;
}

}  // namespace yavorn::engine
