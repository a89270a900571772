#pragma once
// The write-ahead log of the state database is copied into the database (a checkpoint: the
// copy, and a flush of the log before it and of the database after it to the disk) on a thread
// of the store's own, with a connection of its own, once a commit leaves the log past its mark.
// SQLite would run it in the commit that crossed the mark, so a writer (the drain between two
// requests) would wait for two flushes of the disk. This checkpoint never waits for a reader or
// writer and never holds one up; whatever it does not copy is copied by a later one. A kill at
// any moment leaves the database as any checkpoint does: SQLite finishes the copy at the next
// opening.

#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

namespace yavorn::state {

class Checkpointer {
 public:
  // SQLite's own mark for a checkpoint, in pages of the log.
  static constexpr int kLogPages = 1000;

  // `path`: the database file.
  explicit Checkpointer(std::string path) : path_(std::move(path)) {}
  // Waits for a checkpoint under way.
  ~Checkpointer();
  Checkpointer(const Checkpointer&) = delete;
  Checkpointer& operator=(const Checkpointer&) = delete;

  // After a commit, under the store's lock: asks for a checkpoint (starting the thread the
  // first time) and returns at once.
  void wake();

  // The tests: while held, no checkpoint starts.
  void hold(bool held);
  // The tests: waits until no checkpoint is asked for (or the checkpoints are held) and none
  // runs.
  void wait_until_idle();

 private:
  void run(std::stop_token stop);

  const std::string path_;
  std::mutex mutex_;
  std::condition_variable_any changed_;
  bool due_ = false;
  bool held_ = false;
  bool running_ = false;
  std::jthread thread_;
};

}  // namespace yavorn::state
