/*
 * Runs the process-wide logging functions end to end, from the call to the bytes in the file.
 * install() pairs a filter with a writer guard, the logging calls go through that pair, and
 * release() writes out what is queued. The tests therefore release the guard before they read a
 * file. Those that leave the clock alone get epoch timestamps and read the file for 1970-01-01.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <thread>

#include <fmt/format.h>

#include "log_fixture.h"

namespace yavorn::log::test {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

constexpr auto kLogDay = 2025y / January / 31;

using Logger = LogTest;

TEST_F(Logger, CallsWriteTheExactLineToTheFile) {
  clock.set(utc(kLogDay, 9h + 15min + 2s + 123456us));
  WriterGuard guard = open();
  install(Filter{}, guard);
  info("yavorn_sync", "starting",
       {text("version", "0.1.0"), display("data_dir", std::filesystem::path("/srv/data"))});
  warn("yavorn_sync", "could not restore the credential",
       {display("error", std::string("credential: \"bad\""))});
  // Lines are written by the writer's own thread, so before this call the file may still lack some
  // of them.
  guard.release();
  EXPECT_EQ(read(kLogDay),
            "2025-01-31T09:15:02.123456Z  INFO yavorn_sync: starting version=\"0.1.0\" "
            "data_dir=/srv/data\n"
            "2025-01-31T09:15:02.123456Z  WARN yavorn_sync: could not restore the credential "
            "error=credential: \"bad\"\n");
}

TEST_F(Logger, TheInstalledFilterDecidesWhatIsWritten) {
  clock.set(utc(kLogDay, 0us));
  WriterGuard guard = open();
  install(*Filter::parse("warn,yavorn_sync::ipc=debug"), guard);
  // Example: Info for yavorn_sync::remote matches no item and falls to the bare warn, so it is
  // dropped, while Debug for yavorn_sync::ipc::x is covered by the ipc item and is written.
  const struct {
    Level level;
    const char* target;
    bool written;
  } cases[] = {
      {Level::Debug, "yavorn_sync::ipc", true},
      {Level::Debug, "yavorn_sync::ipc::x", true},
      {Level::Trace, "yavorn_sync::ipc", false},
      {Level::Debug, "yavorn_sync", false},
      {Level::Info, "yavorn_sync::remote", false},
      {Level::Warn, "yavorn_sync::remote", true},
      {Level::Error, "other", true},
  };
  std::string expected;
  for (const auto& c : cases) {
    EXPECT_EQ(enabled(c.level, c.target), c.written) << c.target;
    // Called for refused rows as well, so the comparison of the file shows that emit() applies the
    // filter itself and does not rely on callers asking enabled() first.
    emit(c.level, c.target, "event");
    if (c.written) {
      expected +=
          fmt::format("2025-01-31T00:00:00.000000Z {} {}: event\n", level_label(c.level), c.target);
    }
  }
  guard.release();
  EXPECT_EQ(read(kLogDay), expected);
}

TEST_F(Logger, NothingIsWrittenWithoutAnInstalledLogger) {
  EXPECT_FALSE(enabled(Level::Error, "yavorn_sync"));
  error("yavorn_sync", "before set-up");

  WriterGuard guard = open();
  install(*Filter::parse("trace"), guard);
  EXPECT_TRUE(enabled(Level::Trace, "yavorn_sync"));
  info("yavorn_sync", "kept");
  // The guard is still open here, so the next line is lost because no logger is installed and not
  // because the writer has stopped.
  uninstall();
  EXPECT_FALSE(enabled(Level::Error, "yavorn_sync"));
  error("yavorn_sync", "after uninstall");
  guard.release();
  EXPECT_EQ(read(1970y / January / 1), "1970-01-01T00:00:00.000000Z  INFO yavorn_sync: kept\n");
}

TEST_F(Logger, InstallingAgainReplacesTheLogger) {
  // Each writer gets its own folder; in a shared one both would append to the same day's file and
  // the test could not tell them apart.
  yavorn::test::TempDir other;
  WriterGuard first = open();
  OpenError error_text;
  WriterGuard second = open_writer({.folder = other.path(), .clock = clock.clock()}, error_text);
  ASSERT_TRUE(second);
  install(Filter{}, first);
  info("t", "to first");
  // The new filter replaces the old one along with the writer: Info passed under the default
  // filter and is refused from here on.
  install(*Filter::parse("error"), second);
  info("t", "filtered out");
  error("t", "to second");
  first.release();
  second.release();
  EXPECT_EQ(read(1970y / January / 1), "1970-01-01T00:00:00.000000Z  INFO t: to first\n");
  EXPECT_EQ(yavorn::test::read_file(other / "yavorn-sync.log.1970-01-01"),
            "1970-01-01T00:00:00.000000Z ERROR t: to second\n");
}

TEST_F(Logger, LinesFromManyThreadsAllArriveInEachThreadsOrder) {
  // 8 * 2000 = 16000 lines stay far below the default queue's 128000 places, so nothing may be
  // dropped even if the writer never gets to run meanwhile.
  constexpr int kThreads = 8;
  constexpr int kLines = 2000;
  WriterGuard guard = open();
  install(Filter{}, guard);
  {
    // The jthreads join when this block ends, so every line has been handed over before the guard
    // is released.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([t] {
        for (int i = 0; i < kLines; ++i) {
          info("t", "line", {display("thread", t), display("i", i)});
        }
      });
    }
  }
  guard.release();
  ASSERT_EQ(guard.dropped(), 0u);

  std::map<int, int> next;  // per thread, the index expected next
  const auto lines = lines_of(read(1970y / January / 1));
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kLines));
  for (const std::string& line : lines) {
    int t = -1;
    int i = -1;
    ASSERT_EQ(std::sscanf(line.c_str(), "1970-01-01T00:00:00.000000Z  INFO t: line thread=%d i=%d",
                          &t, &i),
              2)
        << line;
    // A new map entry starts at 0, so each thread's numbers have to run 0, 1, 2 without a gap or
    // repeat. How lines of different threads interleave is left open.
    EXPECT_EQ(i, next[t]++) << line;
  }
  EXPECT_EQ(next.size(), static_cast<std::size_t>(kThreads));
}

}  // namespace
}  // namespace yavorn::log::test
