#pragma once
// The writer: the only one that writes to standard output. It takes the outgoing queue's
// values in order and writes each as one compact JSON line, flushing after each.

#include "base/event_queue.h"
#include "ipc/channel_io.h"

namespace yavorn::ipc {

// Ends when the queue is closed and empty, or at once, silently, when a write fails: the queue
// is then closed from the receiving end, so whatever is queued or pushed later is dropped.
void write_out(EventReceiver& receiver, Output& output);

}  // namespace yavorn::ipc
