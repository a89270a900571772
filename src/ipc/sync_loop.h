#pragma once
// The sync loop: runs a pass whenever a service client is installed, tells the desktop app
// what the pass left behind, and sleeps for its interval or until the engine is woken. After a
// pass that found the service unreachable it sleeps on a back-off instead (1 s, doubling, at
// most the interval), so work queued meanwhile goes out soon after the service is back.
//
// A stop (the control channel's end) reaches the pass through its stop token; a pass ended
// that way is silent: no ERROR line, no event, the last error unchanged.

#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>

#include "base/engine_error.h"
#include "base/event_queue.h"
#include "base/wake_signal.h"
#include "engine/engine.h"
#include "sync/sync_context.h"

namespace yavorn::ipc {

// Stores a weak handle on the queue in the write-back, then runs cycles until `stop`: one pass
// (with a client), its "status", "signed-out" or "error" event, then "launch-summary" and
// "access-withdrawn" events, then the wait. A refused credential signs out only the pass's own
// client: when another was installed meanwhile, the slot keeps it and nothing is reported.
// Pushes on a closed queue are dropped. Returns only when stopped; the sender goes with it.
void run_sync_loop(std::shared_ptr<engine::Engine> engine, EventSender events,
                   std::chrono::milliseconds interval, std::stop_token stop);

// The wait between cycles, given its length; the engine's wake signal unless a test moves the
// time itself.
using LoopWaiter =
    std::function<WakeSignal::Outcome(std::chrono::milliseconds timeout, std::stop_token stop)>;
void run_sync_loop(std::shared_ptr<engine::Engine> engine, EventSender events,
                   std::chrono::milliseconds interval, std::stop_token stop, LoopWaiter wait);

// The length of each wait: the interval after a pass that reached the service (or ran none),
// else 1 s, doubled after each further such pass, never beyond the interval.
class LoopPace {
 public:
  explicit LoopPace(std::chrono::milliseconds interval) : interval_(interval) {}
  std::chrono::milliseconds next_wait(bool service_unreachable);

 private:
  std::chrono::milliseconds interval_;
  std::chrono::milliseconds backoff_{0};
};

// One pass: the organisations are refreshed from the service, every stored organisation's
// drive is worked on (or retracted when disabled), the results go to the launch summary and
// the withdrawals, the write-back's queue is drained, the organisations whose inbox the
// write-back missed are asked for again. Every phase runs; the result is the first failure of
// the refresh, the organisation walk, the drain, in that order; otherwise the last error
// becomes the organisations' failure texts joined by "; " (or none). A stop ends a request in
// flight; the pass then ends at once and silently.
Result<void> run_sync_pass(sync::SyncContext& context, engine::Engine& engine,
                           std::stop_token stop);

}  // namespace yavorn::ipc
