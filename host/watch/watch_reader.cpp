// The watcher's reader thread: it waits on the inotify queue (or on a run of the process's own
// creations), reads the events and hands what they say to the handler thread.
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "host/beneath/beneath.h"
#include "host/beneath/by_folder.h"
#include "host/watch/watch.h"
#include "host/watch/watch_shared.h"
#include "log/log.h"

namespace yavorn::host::watch_detail {

namespace {

// Each turn of the loop waits in poll for a command, for kernel events or for the next look at the
// polled subtrees. Raw events are decoded into a vector and given to process, whose results come
// back through emit and emit_error into the queue shared with the handler thread. That queue is
// touched only under its own mutex, and commands change hands under control_mutex_. A command is
// answered through its promise, also when the loop ends before running it.
constexpr char kTarget[] = "yavorn_sync::host::watch";

}  // namespace

void InotifyWatcher::emit(WatchKind kind, std::vector<std::string> paths) {
  HandlerQueue::Queued item;
  item.kind = kind;
  item.single = paths.size() == 1;
  if (!item.single) {
    item.paths = std::move(paths);
    push(std::move(item));
    return;
  }
  const std::string& path = paths.front();
  // "/a/b/c" is kept as folder "/a/b" and name "c"; "/x" gets an empty folder, and path() still
  // joins it back to "/x".
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) {
    item.name = path;
  } else {
    const std::string_view folder(path.data(), slash);
    // The events of a tree being filled come folder by folder.
    if (!last_folder_ || *last_folder_ != folder) {
      // A new string, not a change to the old one: items still queued point at the previous
      // folder.
      last_folder_ = std::make_shared<const std::string>(folder);
    }
    item.folder = last_folder_;
    item.name = path.substr(slash + 1);
  }
  push(std::move(item));
}

void InotifyWatcher::emit_error(std::string message, const std::string& path) {
  HandlerQueue::Queued item;
  item.error = true;
  item.name = std::move(message);
  // pop reads paths[0] of an error unchecked, so one path must go in.
  item.paths.push_back(path);
  push(std::move(item));
}

void InotifyWatcher::push(HandlerQueue::Queued item) {
  {
    std::lock_guard lock(queue_->mutex);
    if (queue_->stopped) return;
    queue_->push(std::move(item));
  }
  queue_->wake.notify_one();
}

void InotifyWatcher::read_loop() {
  for (;;) {
    try {
      // After an exception the loop goes on, but events already read and not yet processed are
      // gone.
      if (!read_once()) break;
    } catch (const std::exception& e) {
      log::error(kTarget, "the watch reader failed", {log::text("error", e.what())});
    } catch (...) {
      log::error(kTarget, "the watch reader failed", {log::text("error", "unknown exception")});
    }
  }
  std::deque<std::unique_ptr<Command>> left;
  {
    std::lock_guard lock(control_mutex_);
    reader_done_ = true;
    left.swap(commands_);
  }
  for (auto& command : left) {
    command->done.set_value(tl::unexpected(IoError::other("the watcher is stopped")));
  }
}

bool InotifyWatcher::read_once() {
  int timeout = -1;
  const auto now = std::chrono::steady_clock::now();
  if (!polled_.empty()) {
    // Rounded up: 1.2 ms left waits 2 ms, where rounding down would wake too early and spin on
    // zero timeouts.
    timeout = next_poll_ <= now
                  ? 0
                  : static_cast<int>(
                        std::chrono::ceil<std::chrono::milliseconds>(next_poll_ - now).count());
  }
  const bool held = own_creations::run_open();
  pollfd fds[2] = {{wake_fd_, POLLIN, 0}, {inotify_fd_, POLLIN, 0}};
  // With a run open only wake_fd_ is polled; fds[1].revents then keeps its initial 0, so the event
  // branch below is not taken.
  const int ready = ::poll(fds, held ? 1 : 2, timeout);
  if (ready < 0 && errno != EINTR) {
    log::error(kTarget, "the watch reader cannot wait", {log::text("error", errno_text(errno))});
    return false;
  }
  const bool woken = ready > 0 && (fds[0].revents & POLLIN) != 0;
  if (woken) {
    std::uint64_t count = 0;
    // Read before the commands are taken: the other way round, this could swallow the wake of a
    // command posted in between.
    [[maybe_unused]] const auto got = ::read(wake_fd_, &count, sizeof count);
    std::deque<std::unique_ptr<Command>> commands;
    {
      std::lock_guard lock(control_mutex_);
      // Commands still waiting stay in commands_, where read_loop answers them with an error.
      if (stopping_) return false;
      commands.swap(commands_);
    }
    for (auto& command : commands) {
      try {
        run_command(*command);
      } catch (...) {
        // The caller waits for an answer: give it the failure.
        command->done.set_exception(std::current_exception());
      }
    }
  }
  if (ready > 0 && (fds[1].revents & POLLIN) != 0) {
    std::vector<RawEvent> events;
    read_events(events);
    process(events);
  } else if (held && woken) {
    // Everything queued: the queue is not waited on again until the next time it is told.
    std::vector<RawEvent> events;
    while (read_events(events)) {
      process(events);
      events.clear();
    }
  }
  if (!polled_.empty() && std::chrono::steady_clock::now() >= next_poll_) {
    poll_subtrees();
    // Counted from the end of the listing, so a slow one is still followed by a full interval.
    next_poll_ = std::chrono::steady_clock::now() + settings_.poll_interval;
  }
  return true;
}

void InotifyWatcher::run_command(Command& command) {
  if (command.kind == Command::Kind::Overflow) {
    if (command.meanwhile) command.meanwhile();
    // As the kernel does on overflow: what was queued is gone.
    std::vector<RawEvent> dropped;
    while (read_events(dropped)) dropped.clear();
    overflowed();
    command.done.set_value({});
    return;
  }
  command.done.set_value(add_root(command.folder));
}

bool InotifyWatcher::read_events(std::vector<RawEvent>& out) {
  alignas(inotify_event) char buffer[64 * 1024];
  const auto got = ::read(inotify_fd_, buffer, sizeof buffer);
  if (got <= 0) return false;
  reads_.fetch_add(1, std::memory_order_relaxed);
  for (ssize_t at = 0; at < got;) {
    const auto* raw = reinterpret_cast<const inotify_event*>(buffer + at);
    RawEvent event;
    event.wd = raw->wd;
    event.mask = raw->mask;
    event.cookie = raw->cookie;
    // With no name the string stays empty, which process takes as an event of the watched folder
    // itself.
    if (raw->len > 0) event.name = raw->name;  // NUL-padded
    out.push_back(std::move(event));
    // len includes the padding: a 16-byte header with len 16 moves on by 32.
    at += static_cast<ssize_t>(sizeof(inotify_event) + raw->len);
  }
  return true;
}

bool InotifyWatcher::read_more(std::vector<RawEvent>& events) {
  pollfd fd = {inotify_fd_, POLLIN, 0};
  if (::poll(&fd, 1, static_cast<int>(settings_.move_grace.count())) <= 0) return false;
  // Appending may move the vector's storage while process walks it, so process must go by index
  // and hold no reference into it across this call.
  return read_events(events);
}

}  // namespace yavorn::host::watch_detail
