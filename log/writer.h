#pragma once
// The daily log file and the thread that writes it. Lines are formatted by the threads that log
// and queued; the writer thread writes them in queue order to "yavorn-sync.log.YYYY-MM-DD" in
// the log folder, by the UTC date of each line's time. A line whose date is later than the open
// file's opens that day's file (appending, created when missing); old files are never deleted.
// When the queue is full a new line is dropped and counted: the caller never waits for the file.
// The writer is woken by the first line of an empty queue and then lets more gather, until a
// batch's worth is queued or a short delay has passed, so a burst of lines costs one wake-up and
// one write per batch rather than per line. A clean stop writes out whatever is queued.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace yavorn::log {

using Clock = std::function<std::chrono::system_clock::time_point()>;

inline constexpr std::size_t kDefaultQueueCapacity = 128'000;
// How long the writer waits after the first line of an empty queue for more lines to come, and
// how many lines end that wait at once.
inline constexpr std::chrono::milliseconds kDefaultLinger{50};
inline constexpr std::size_t kBatchLines = 256;

struct WriterOptions {
  // Must exist; start-up creates it.
  std::filesystem::path folder{};
  // The time of each line and so the date of its file; the system clock when empty.
  Clock clock{};
  // The most lines waiting for the writer thread.
  std::size_t capacity = kDefaultQueueCapacity;
  // Called on the writer thread before each batch is written, so a test can hold the writer.
  std::function<void()> before_write{};
  // The most a line waits in the queue for others to join it (unless the writer is stopped).
  std::chrono::milliseconds linger = kDefaultLinger;
  // Called on the writer thread, under the queue's lock, when queued lines wake it (with their
  // count) and when it takes a batch (with the batch's count), so a test can follow its batches.
  std::function<void(std::size_t)> woken{};
  std::function<void(std::size_t)> taken{};
};

// "yavorn-sync.log.2025-01-31".
std::string log_file_name(std::chrono::sys_days day);

struct OpenError {
  std::filesystem::path file;
  std::error_code code;

  // "cannot open the log file {file}: {reason}".
  std::string text() const;
};

class WriterGuard;

// The queue and the open file, shared by the guard, the writer thread and the installed logger.
class Writer {
 public:
  Writer(WriterOptions options, int fd, std::chrono::sys_days day);
  ~Writer();
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  std::chrono::system_clock::time_point now() const { return clock_(); }

  // Queues a line (line feed included) for the file of `day`. False when the queue is full
  // (the line is counted as dropped) or the writer has stopped.
  bool push(std::string line, std::chrono::sys_days day);

  // False once the writer has been told to stop; later lines are not written.
  bool accepting() const { return !stopping_flag_.load(std::memory_order_relaxed); }

  // Lines dropped because the queue was full.
  std::uint64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }

 private:
  friend class WriterGuard;
  friend WriterGuard open_writer(WriterOptions options, OpenError& error);
  struct Item {
    std::string line;
    std::chrono::sys_days day;
  };

  static void run(std::shared_ptr<Writer> self);
  void stop();
  bool wait_finished(std::chrono::milliseconds limit);
  void write_batch(std::vector<Item>& batch);
  void roll_to(std::chrono::sys_days day);
  void flush();

  const std::filesystem::path folder_;
  const Clock clock_;
  const std::size_t capacity_;
  const std::function<void()> before_write_;
  const std::chrono::milliseconds linger_;
  const std::function<void(std::size_t)> woken_;
  const std::function<void(std::size_t)> taken_;

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable finished_cv_;
  std::vector<Item> queue_;
  bool stopping_ = false;
  bool finished_ = false;
  std::atomic<bool> stopping_flag_{false};
  std::atomic<std::uint64_t> dropped_{0};

  // Writer thread only.
  int fd_;
  std::chrono::sys_days day_;
  std::string buffer_;
};

// Owns the writer thread. Releasing it (or destroying it) writes out what is queued and stops
// the thread, waiting for it at most about one second; a writer still busy after that finishes
// on its own.
class WriterGuard {
 public:
  WriterGuard() = default;
  WriterGuard(WriterGuard&&) noexcept = default;
  WriterGuard& operator=(WriterGuard&& other) noexcept;
  ~WriterGuard();

  // False for a guard that never opened a file.
  explicit operator bool() const { return writer_ != nullptr; }
  const std::shared_ptr<Writer>& writer() const { return writer_; }
  std::uint64_t dropped() const { return writer_ ? writer_->dropped() : 0; }

  void release();

 private:
  friend WriterGuard open_writer(WriterOptions options, OpenError& error);
  std::shared_ptr<Writer> writer_;
  std::thread thread_;
};

// Opens today's file (by the options' clock) and starts the writer thread. When the file cannot
// be opened the guard is empty and `error` says why.
WriterGuard open_writer(WriterOptions options, OpenError& error);

}  // namespace yavorn::log
