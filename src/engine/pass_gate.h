#pragma once
// Lets one command take the drive down without a sync pass at work on it: the sync loop runs
// each pass inside the gate, and `drive.remove` holds the gate, which cuts the running pass
// short and keeps further passes out until it is released. Without it, a pass that was
// attaching a root while the command took it down would put the root back.

#include <condition_variable>
#include <mutex>
#include <optional>
#include <stop_token>

namespace yavorn::engine {

class PassGate {
 public:
  // The sync loop, before a pass: the pass's own stop source, or none while the gate is held
  // (no pass then). Every `enter` that gives a source is followed by one `leave`.
  std::optional<std::stop_source> enter();
  void leave();

  // Asks the running pass to stop, waits until it has left, and keeps passes out until the
  // matching `release`. Holds may nest.
  void hold();
  void release();

 private:
  std::mutex mutex_;
  std::condition_variable left_;
  bool running_ = false;
  int holds_ = 0;
  std::stop_source current_;
};

// A hold for one scope.
class HeldPasses {
 public:
  explicit HeldPasses(PassGate& gate) : gate_(gate) { gate_.hold(); }
  ~HeldPasses() { gate_.release(); }
  HeldPasses(const HeldPasses&) = delete;
  HeldPasses& operator=(const HeldPasses&) = delete;

 private:
  PassGate& gate_;
};

}  // namespace yavorn::engine
