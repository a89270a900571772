#pragma once
// The sync loop: runs a pass whenever a service client is installed, tells the desktop app
// what the pass left behind, and sleeps for its interval or until the engine is woken.
//
// A stop (the control channel's end) reaches the pass through its stop token; a pass ended
// that way is silent: no ERROR line, no event, the last error unchanged.

#include <chrono>
#include <memory>
#include <stop_token>

#include "base/engine_error.h"
#include "base/event_queue.h"
#include "engine/engine.h"
#include "sync/sync_context.h"

namespace yavorn::ipc {

// Stores a weak handle on the queue in the write-back, then runs cycles until `stop`: one pass
// (with a client), its "status", "signed-out" or "error" event, then "launch-summary" and
// "access-withdrawn" events, then the wait. Pushes on a closed queue are dropped. Returns only
// when stopped; the sender goes with it.
void run_sync_loop(std::shared_ptr<engine::Engine> engine, EventSender events,
                   std::chrono::milliseconds interval, std::stop_token stop);

// One pass over every organisation: the organisations are refreshed from the service (its
// error, a refused credential included, is the pass's result), then the results are recorded
// in the launch summary and withdrawals, the organisations whose inbox the write-back missed
// are asked for again, and the last error is left as the results say. Projecting each
// organisation's drive and sending the write-back's queue are not built yet, so no
// organisation has a result. A stop ends a request in flight; the pass then ends at once.
Result<void> run_sync_pass(sync::SyncContext& context, engine::Engine& engine,
                           std::stop_token stop);

}  // namespace yavorn::ipc
