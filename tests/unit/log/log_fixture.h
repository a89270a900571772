/*
 * Lets a test choose the time the logger sees and then compare the files it leaves. The usual
 * order is to set the clock, call open(), install the guard with a filter, log, release the guard
 * and read the day's file.
 */
#pragma once
// A clock the test moves by hand, a fixture that sets up a writer in a temp folder, and helpers
// to read log files back.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "log/log.h"
#include "support/temp_dir.h"

namespace yavorn::log::test {

using std::chrono::system_clock;

inline system_clock::time_point utc(std::chrono::year_month_day day,
                                    std::chrono::microseconds since_midnight) {
  return std::chrono::sys_days{day} + since_midnight;
}

class ManualClock {
 public:
  explicit ManualClock(system_clock::time_point start)
      : now_(std::make_shared<std::atomic<system_clock::time_point>>(start)) {}

  void set(system_clock::time_point t) { now_->store(t); }
  // The returned function holds its own share of the time, so it stays valid if a writer outlives
  // the fixture, and later set() calls reach it.
  Clock clock() const {
    return [now = now_] { return now->load(); };
  }

 private:
  std::shared_ptr<std::atomic<system_clock::time_point>> now_;
};

inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Every test that installs the process-wide logger takes it down again.
class LogTest : public ::testing::Test {
 protected:
  using Days = std::chrono::sys_days;

  void TearDown() override { uninstall(); }

  WriterGuard open(std::size_t capacity = kDefaultQueueCapacity,
                   std::function<void()> before_write = {}) {
    OpenError error;
    WriterGuard guard = open_writer({.folder = dir.path(),
                                     .clock = clock.clock(),
                                     .capacity = capacity,
                                     .before_write = std::move(before_write)},
                                    error);
    // A failed open is recorded, but the empty guard is still returned and the test runs on.
    EXPECT_TRUE(guard) << error.text();
    return guard;
  }

  std::filesystem::path file(std::chrono::year_month_day day) const {
    return dir.path() / log_file_name(Days{day});
  }
  std::string read(std::chrono::year_month_day day) const {
    return yavorn::test::read_file(file(day));
  }

  yavorn::test::TempDir dir;
  // Starts at the epoch, so tests that never set it find their lines in the file for 1970-01-01.
  ManualClock clock{system_clock::time_point{}};
};

}  // namespace yavorn::log::test
