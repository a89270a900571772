#include "state/checkpointer.h"

#include <sqlite3.h>

#include <optional>

#include "state/sqlite.h"

namespace yavorn::state {

Checkpointer::~Checkpointer() {
  {
    const std::lock_guard lock(mutex_);
    if (thread_.joinable()) thread_.request_stop();
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void Checkpointer::wake() {
  {
    const std::lock_guard lock(mutex_);
    due_ = true;
    if (!thread_.joinable()) thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
  }
  changed_.notify_all();
}

void Checkpointer::hold(bool held) {
  {
    const std::lock_guard lock(mutex_);
    held_ = held;
  }
  changed_.notify_all();
}

void Checkpointer::wait_until_idle() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return (!due_ || held_) && !running_; });
}

void Checkpointer::run(std::stop_token stop) {
  // The connection is this thread's alone.
  std::optional<sqlite::Database> db;
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, stop, [&] { return due_ && !held_; });
    if (stop.stop_requested()) return;
    due_ = false;
    running_ = true;
    lock.unlock();
    if (!db) {
      auto opened = sqlite::Database::open(path_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX);
      // A connection that has read nothing has not opened the log, and its checkpoint would
      // copy nothing: one read opens it.
      if (opened && opened->exec("SELECT 1 FROM sqlite_schema LIMIT 1")) {
        db.emplace(std::move(*opened));
      }
    }
    // A failure (the disk full, the file gone) leaves the log to grow until a later commit asks
    // again.
    if (db) {
      (void)sqlite3_wal_checkpoint_v2(db->handle(), nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr,
                                      nullptr);
    }
    lock.lock();
    running_ = false;
    changed_.notify_all();
  }
}

}  // namespace yavorn::state
