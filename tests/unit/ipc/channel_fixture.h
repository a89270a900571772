#pragma once
// Pipes standing in for the agent's standard input and output, a log captured into a temp
// folder, and an engine to serve.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "log/log.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace yavorn::ipc::testing {

class Pipe {
 public:
  Pipe() {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    read_end = fds[0];
    write_end = fds[1];
  }
  ~Pipe() {
    close_read();
    close_write();
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;

  void close_read() {
    if (read_end >= 0) ::close(read_end);
    read_end = -1;
  }
  void close_write() {
    if (write_end >= 0) ::close(write_end);
    write_end = -1;
  }
  void write(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::write(write_end, bytes.data(), bytes.size());
      ASSERT_GT(n, 0);
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  int read_end = -1;
  int write_end = -1;
};

// Reads lines from a file descriptor; a line that does not come within the safety limit is
// none (so a broken agent fails the test instead of hanging it). The limit is the agent's
// patience: a reply may follow megabytes of input, which under ThreadSanitizer on a loaded
// machine took longer than 20 s to go through.
class LineSource {
 public:
  explicit LineSource(int fd) : fd_(fd) {}

  std::optional<std::string> next(std::chrono::seconds limit = yavorn::test::kAgentPatience) {
    for (;;) {
      if (const auto nl = pending_.find('\n'); nl != std::string::npos) {
        std::string line = pending_.substr(0, nl + 1);
        pending_.erase(0, nl + 1);
        return line;
      }
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(limit.count() * 1000)) <= 0) return std::nullopt;
      char buffer[4096];
      const ssize_t n = ::read(fd_, buffer, sizeof buffer);
      if (n <= 0) return std::nullopt;
      pending_.append(buffer, static_cast<std::size_t>(n));
    }
  }

  // Everything up to the end of the stream.
  std::string rest() {
    std::string out = std::move(pending_);
    pending_.clear();
    char buffer[4096];
    for (;;) {
      const ssize_t n = ::read(fd_, buffer, sizeof buffer);
      if (n <= 0) return out;
      out.append(buffer, static_cast<std::size_t>(n));
    }
  }

 private:
  int fd_;
  std::string pending_;
};

// The process-wide log written into a temp folder at the given level; `text` takes it down
// and returns what was written.
class CapturedLog {
 public:
  explicit CapturedLog(std::string_view filter = "debug") {
    log::OpenError error;
    guard_ = log::open_writer({.folder = dir_.path()}, error);
    EXPECT_TRUE(guard_) << error.text();
    log::install(*log::Filter::parse(filter), guard_);
  }
  ~CapturedLog() { log::uninstall(); }

  std::string text() {
    log::uninstall();
    guard_ = log::WriterGuard();
    return written();
  }

  // What the writer has put in the files so far; logging goes on.
  std::string written() const {
    std::string all;
    for (const auto& file : std::filesystem::directory_iterator(dir_.path())) {
      all += yavorn::test::read_file(file.path());
    }
    return all;
  }

 private:
  yavorn::test::TempDir dir_;
  log::WriterGuard guard_;
};

}  // namespace yavorn::ipc::testing
