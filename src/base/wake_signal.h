#pragma once
// A wake-up signal that stores at most one wake: a wake while nobody waits makes the next
// wait return at once; several such wakes still make only one.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>

namespace yavorn {

class WakeSignal {
 public:
  enum class Outcome { Woken, TimedOut, Stopped };

  void wake();
  // Waits until woken, until `timeout` has passed, or until `stop` is requested; a stored
  // wake is used up and returns at once.
  Outcome wait_for(std::chrono::milliseconds timeout, std::stop_token stop = {});

 private:
  std::mutex mutex_;
  std::condition_variable_any cv_;
  bool stored_ = false;
};

}  // namespace yavorn
