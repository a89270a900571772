#pragma once
// The local watch: gives the write-back intake its rhythm. Each run starts `period` (2 seconds)
// after the previous one ended, the first one `period` after the start; runs never overlap and
// missed time is not made up. A run that queued work wakes the sync loop. Between them, a wake
// of the write-back's intake (a path handed, paths a made folder let go) runs it at once over
// those paths, and the paths on a rhythm of their own get their looks when each is due; the
// rhythm of the runs over all paths stays.

#include <chrono>
#include <memory>
#include <stop_token>

#include "engine/engine.h"

namespace yavorn::ipc {

inline constexpr std::chrono::milliseconds kLocalWatchPeriod{2000};

// Returns only when stopped; a stop takes effect while it waits, a run in progress finishes.
void watch_local(std::shared_ptr<engine::Engine> engine, std::stop_token stop,
                 std::chrono::milliseconds period = kLocalWatchPeriod);

}  // namespace yavorn::ipc
