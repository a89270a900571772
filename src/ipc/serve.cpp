/*
 * Divides the work among four threads around one event queue: the calling thread reads and answers
 * requests in turn, the sync loop and the local watch work on the shared engine, and the writer
 * alone drains the queue. Replies and events meet only in that queue, so their lines cannot
 * interleave, and replies keep the order of their requests.
 */
#include "ipc/serve.h"

#include <csignal>
#include <exception>
#include <thread>

#include <fmt/format.h>

#include "base/event_queue.h"
#include "ipc/channel_io.h"
#include "ipc/commands.h"
#include "ipc/local_watch.h"
#include "ipc/messages.h"
#include "ipc/request.h"
#include "ipc/sync_loop.h"
#include "ipc/writer.h"
#include "log/log.h"

namespace yavorn::ipc {

namespace {

constexpr std::string_view kTarget = "yavorn_sync::ipc";

// An exception becomes a failure reply under the request's own id, with no stop, so one failed
// command leaves the channel serving.
CommandOutcome carry_out(engine::Engine& engine, const Request& request) {
  try {
    return handle_command(engine, request);
  } catch (const std::exception& e) {
    log::error(
        kTarget, "command failed",
        {log::text("command", command_name(request.command)), log::display("error", e.what())});
    return {request.id, fail(EngineError::other(e.what())), false};
  }
}

}  // namespace

void serve(int input_fd, int output_fd, std::shared_ptr<engine::Engine> engine,
           ServeOptions options) {
  std::signal(SIGPIPE, SIG_IGN);
  auto [sender, receiver] = make_event_queue();
  FdOutput output(output_fd);
  std::jthread writer([&receiver, &output] { write_out(receiver, output); });
  std::jthread sync_loop(
      [engine, events = sender, interval = options.interval](std::stop_token stop) mutable {
        run_sync_loop(std::move(engine), std::move(events), interval, std::move(stop));
      });
  std::jthread local_watch([engine, period = options.watch_period](std::stop_token stop) {
    watch_local(engine, std::move(stop), period);
  });

  LineReader reader(input_fd);
  while (auto line = reader.next_line()) {
    if (line->too_long) {
      sender.push(bad_request_reply(
          fmt::format("request line longer than the limit of {} bytes", kMaxRequestLine)));
      continue;
    }
    const std::string_view text = trim_white_space(line->text);
    if (text.empty()) continue;
    auto request = Request::deserialize(text);
    if (!request) {
      sender.push(bad_request_reply(request.error()));
      continue;
    }
    CommandOutcome outcome = carry_out(*engine, *request);
    sender.push(outcome.result ? success_reply(outcome.id, std::move(*outcome.result))
                               : failure_reply(outcome.id, outcome.result.error()));
    if (outcome.stop) {
      log::info(kTarget, "shutdown requested");
      break;
    }
  }

  // Stops are requested before the writer is joined: the sync loop holds a sender of its own, and
  // the writer goes on waiting while the queue is open.
  sync_loop.request_stop();
  local_watch.request_stop();
  sender.release();
  writer.join();
  sync_loop.join();
  local_watch.join();
}

}  // namespace yavorn::ipc
