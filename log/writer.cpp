#include "log/writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include <fmt/format.h>

#include "log/line.h"
#include "log/private_file.h"

namespace yavorn::log {

namespace {

// Large batches are written in pieces so the buffer stays small.
constexpr std::size_t kFlushBytes = 64 * 1024;

int open_append(const std::filesystem::path& file) {
  return open_private_file(file, O_WRONLY | O_APPEND, true);
}

void close_fd(int fd) {
  if (fd >= 0) ::close(fd);
}

}  // namespace

std::string log_file_name(std::chrono::sys_days day) {
  std::string name = "yavorn-sync.log.";
  append_date(name, day);
  return name;
}

std::string OpenError::text() const {
  return fmt::format("cannot open the log file {}: {}", file.native(), code.message());
}

Writer::Writer(WriterOptions options, int fd, std::chrono::sys_days day)
    : folder_(std::move(options.folder)),
      clock_(options.clock ? std::move(options.clock) : Clock(&std::chrono::system_clock::now)),
      capacity_(options.capacity),
      before_write_(std::move(options.before_write)),
      linger_(options.linger),
      woken_(std::move(options.woken)),
      taken_(std::move(options.taken)),
      fd_(fd),
      day_(day) {}

Writer::~Writer() {
  close_fd(fd_);
}

bool Writer::push(std::string line, std::chrono::sys_days day) {
  bool wake;
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return false;
    if (queue_.size() >= capacity_) {
      dropped_.fetch_add(1, std::memory_order_relaxed);
      return false;
    }
    queue_.push_back({std::move(line), day});
    // The writer sleeps on an empty queue, or lets lines gather until a batch is full.
    wake = queue_.size() == 1 || queue_.size() == kBatchLines;
  }
  if (wake) wake_.notify_one();
  return true;
}

void Writer::run(std::shared_ptr<Writer> self) {
  std::vector<Item> batch;
  while (true) {
    {
      std::unique_lock lock(self->mutex_);
      self->wake_.wait(lock, [&] { return !self->queue_.empty() || self->stopping_; });
      if (self->queue_.empty()) break;
      if (self->woken_) self->woken_(self->queue_.size());
      if (!self->stopping_ && self->queue_.size() < kBatchLines) {
        const auto until = std::chrono::steady_clock::now() + self->linger_;
        self->wake_.wait_until(
            lock, until, [&] { return self->queue_.size() >= kBatchLines || self->stopping_; });
      }
      batch.swap(self->queue_);
      if (self->taken_) self->taken_(batch.size());
    }
    try {
      if (self->before_write_) self->before_write_();
      self->write_batch(batch);
    } catch (...) {
      // Nowhere to report a failure of the log itself; the batch is lost, the writer goes on.
      self->buffer_.clear();
    }
    batch.clear();
  }
  {
    std::lock_guard lock(self->mutex_);
    self->finished_ = true;
  }
  self->finished_cv_.notify_all();
}

void Writer::write_batch(std::vector<Item>& batch) {
  for (Item& item : batch) {
    // Lines of an earlier day than the open file (threads racing at midnight) stay in it.
    if (item.day > day_) roll_to(item.day);
    buffer_.append(item.line);
    if (buffer_.size() >= kFlushBytes) flush();
  }
  flush();
}

void Writer::roll_to(std::chrono::sys_days day) {
  flush();
  const int fd = open_append(folder_ / log_file_name(day));
  // Without the new file, keep writing to the old one rather than losing lines; the next line
  // tries again.
  if (fd < 0) return;
  close_fd(fd_);
  fd_ = fd;
  day_ = day;
}

void Writer::flush() {
  std::size_t done = 0;
  while (done < buffer_.size()) {
    const ssize_t n = ::write(fd_, buffer_.data() + done, buffer_.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  buffer_.clear();
}

void Writer::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    stopping_flag_.store(true, std::memory_order_relaxed);
  }
  wake_.notify_all();
}

bool Writer::wait_finished(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  return finished_cv_.wait_for(lock, limit, [&] { return finished_; });
}

WriterGuard& WriterGuard::operator=(WriterGuard&& other) noexcept {
  if (this != &other) {
    release();
    writer_ = std::move(other.writer_);
    thread_ = std::move(other.thread_);
  }
  return *this;
}

WriterGuard::~WriterGuard() {
  release();
}

void WriterGuard::release() {
  if (!thread_.joinable()) return;
  writer_->stop();
  if (writer_->wait_finished(std::chrono::seconds(1))) {
    thread_.join();
  } else {
    // The thread holds its own reference to the writer and ends once the file takes the rest.
    thread_.detach();
  }
}

WriterGuard open_writer(WriterOptions options, OpenError& error) {
  const Clock clock = options.clock ? options.clock : Clock(&std::chrono::system_clock::now);
  const std::chrono::sys_days day = utc_day(clock());
  const std::filesystem::path file = options.folder / log_file_name(day);
  const int fd = open_append(file);
  if (fd < 0) {
    const int code = errno;
    error = OpenError{file, std::error_code(code, std::generic_category())};
    return {};
  }
  WriterGuard guard;
  guard.writer_ = std::make_shared<Writer>(std::move(options), fd, day);
  guard.thread_ = std::thread(&Writer::run, guard.writer_);
  return guard;
}

}  // namespace yavorn::log
