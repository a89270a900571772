#pragma once
// The control channel's main loop: the agent mode of the process. It starts the writer, the
// sync loop and the local watch, then reads requests from standard input one line at a time,
// carries out each through `handle_command` and queues one reply per non-empty line. A line
// over `kMaxRequestLine` (channel_io.h) is answered as a bad request naming the limit.
//
// It ends the same way on `shutdown` (after queuing its reply), at the end of input and on a
// read failure (a line that is not valid UTF-8 included): it stops the sync loop and the local
// watch (their stop tokens reach a running pass at once), releases its sender and waits until
// the writer has written everything queued. A closed standard output ends only the writer: the
// agent goes on serving, and its replies and events are dropped. SIGPIPE is ignored.

#include <chrono>
#include <memory>

#include "engine/engine.h"

namespace yavorn::ipc {

struct ServeOptions {
  // Between sync passes.
  std::chrono::milliseconds interval{30000};
  // Between runs of the write-back intake.
  std::chrono::milliseconds watch_period{2000};
};

// Has no failure result: however the channel ended, the agent then exits with code 0.
void serve(int input_fd, int output_fd, std::shared_ptr<engine::Engine> engine,
           ServeOptions options = {});

}  // namespace yavorn::ipc
