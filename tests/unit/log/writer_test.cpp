#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <future>
#include <mutex>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "log_fixture.h"

namespace yavorn::log::test {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

constexpr auto kDay = 2025y / January / 31;

std::set<std::string> files_in(const std::filesystem::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

using DailyFiles = LogTest;

TEST_F(DailyFiles, FirstLineAfterUtcMidnightOpensTheNextDaysFile) {
  clock.set(utc(kDay, 23h + 59min + 59s + 999999us));
  WriterGuard guard = open();
  install(Filter{}, guard);
  info("yavorn_sync", "before midnight");
  clock.set(utc(2025y / February / 1, 0us));
  info("yavorn_sync", "after midnight", {display("n", 1)});
  // A day without lines leaves no file.
  clock.set(utc(2025y / February / 2, 5s));
  guard.release();

  EXPECT_EQ(read(kDay), "2025-01-31T23:59:59.999999Z  INFO yavorn_sync: before midnight\n");
  EXPECT_EQ(read(2025y / February / 1),
            "2025-02-01T00:00:00.000000Z  INFO yavorn_sync: after midnight n=1\n");
  EXPECT_EQ(files_in(dir.path()),
            (std::set<std::string>{"yavorn-sync.log.2025-01-31", "yavorn-sync.log.2025-02-01"}));
}

TEST_F(DailyFiles, ClockSteppingBackAcrossMidnightStaysInTheNewerFile) {
  clock.set(utc(2025y / February / 1, 10s));
  WriterGuard guard = open();
  install(Filter{}, guard);
  info("t", "after midnight");
  clock.set(utc(kDay, 23h + 59min + 50s));
  info("t", "clock went back");
  guard.release();

  EXPECT_EQ(read(2025y / February / 1),
            "2025-02-01T00:00:10.000000Z  INFO t: after midnight\n"
            "2025-01-31T23:59:50.000000Z  INFO t: clock went back\n");
  EXPECT_FALSE(std::filesystem::exists(file(kDay)));
}

TEST_F(DailyFiles, NextDaysFileThatCannotBeOpenedLosesNoLines) {
  clock.set(utc(kDay, 23h));
  WriterGuard guard = open();
  install(Filter{}, guard);
  info("t", "first day");
  // The next day's name is taken by a folder: its lines stay in the open file...
  std::filesystem::create_directory(file(2025y / February / 1));
  clock.set(utc(2025y / February / 1, 1h));
  info("t", "kept in the old file");
  // Wait for the writer to have dealt with that line (bounded, so a lost line fails the test).
  const auto deadline = steady_clock::now() + 10s;
  while (read(kDay).find("kept") == std::string::npos && steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_NE(read(kDay).find("kept"), std::string::npos) << "the line was lost";
  // ...and the next line tries the new day's file again.
  std::filesystem::remove(file(2025y / February / 1));
  info("t", "in the new file");
  guard.release();

  EXPECT_EQ(read(kDay),
            "2025-01-31T23:00:00.000000Z  INFO t: first day\n"
            "2025-02-01T01:00:00.000000Z  INFO t: kept in the old file\n");
  EXPECT_EQ(read(2025y / February / 1), "2025-02-01T01:00:00.000000Z  INFO t: in the new file\n");
}

TEST_F(DailyFiles, FileNameCarriesTheUtcDate) {
  EXPECT_EQ(log_file_name(sys_days{kDay}), "yavorn-sync.log.2025-01-31");
  EXPECT_EQ(log_file_name(sys_days{2024y / February / 29}), "yavorn-sync.log.2024-02-29");
  EXPECT_EQ(log_file_name(sys_days{}), "yavorn-sync.log.1970-01-01");
}

TEST_F(DailyFiles, TwoSetUpsOnOneDayAppendToTheSameFile) {
  yavorn::test::write_file(file(kDay), "kept from an earlier run\n");
  clock.set(utc(kDay, 8h));
  {
    WriterGuard guard = open();
    install(Filter{}, guard);
    warn("yavorn_sync", "first run");
  }
  clock.set(utc(kDay, 17h));
  {
    WriterGuard guard = open();
    install(Filter{}, guard);
    error("yavorn_sync", "second run");
  }
  EXPECT_EQ(read(kDay),
            "kept from an earlier run\n"
            "2025-01-31T08:00:00.000000Z  WARN yavorn_sync: first run\n"
            "2025-01-31T17:00:00.000000Z ERROR yavorn_sync: second run\n");
}

TEST_F(DailyFiles, FileThatCannotBeOpenedIsReportedToTheCaller) {
  clock.set(utc(kDay, 0us));
  std::filesystem::create_directory(file(kDay));  // the name is taken by a folder
  const struct {
    std::filesystem::path folder;
    int code;
  } cases[] = {{dir / "missing", ENOENT}, {dir.path(), EISDIR}};
  for (const auto& c : cases) {
    OpenError error;
    WriterGuard guard = open_writer({.folder = c.folder, .clock = clock.clock()}, error);
    EXPECT_FALSE(guard);
    EXPECT_EQ(error.file, c.folder / "yavorn-sync.log.2025-01-31");
    EXPECT_EQ(error.code.value(), c.code);
    EXPECT_EQ(error.text(), fmt::format("cannot open the log file {}: {}", error.file.native(),
                                        std::generic_category().message(c.code)));
    // Installing the empty guard leaves logging going nowhere.
    install(Filter{}, guard);
    EXPECT_FALSE(enabled(Level::Error, "yavorn_sync"));
    info("yavorn_sync", "nowhere");
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "missing"));
}

TEST_F(DailyFiles, ALinkUnderADaysNameIsNeverWrittenThroughAndNewFilesAre0600) {
  const std::filesystem::path canary = dir / "canary";
  yavorn::test::write_file(canary, "not a log\n");
  ::chmod(canary.c_str(), 0640);
  std::filesystem::create_symlink(canary, file(kDay));
  std::filesystem::create_symlink(dir / "made-through-a-link", file(2025y / February / 1));

  // Opening on a planted day is refused...
  clock.set(utc(kDay, 1h));
  OpenError error;
  EXPECT_FALSE(open_writer({.folder = dir.path(), .clock = clock.clock()}, error));
  EXPECT_EQ(error.code.value(), ELOOP);

  // ...and rolling onto one keeps the lines in the open file.
  clock.set(utc(2025y / January / 30, 23h));
  WriterGuard guard = open();
  install(Filter{}, guard);
  info("t", "first day");
  clock.set(utc(2025y / February / 1, 1h));
  info("t", "stays in the open file");
  guard.release();

  EXPECT_EQ(read(2025y / January / 30),
            "2025-01-30T23:00:00.000000Z  INFO t: first day\n"
            "2025-02-01T01:00:00.000000Z  INFO t: stays in the open file\n");
  EXPECT_EQ(yavorn::test::read_file(canary), "not a log\n");
  struct stat st {};
  ASSERT_EQ(::stat(canary.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_FALSE(std::filesystem::exists(dir / "made-through-a-link"));
  ASSERT_EQ(::stat(file(2025y / January / 30).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// Holds the writer thread inside its first batch until the test lets it go.
class HeldWriter : public LogTest {
 protected:
  // The hook shares the gate rather than pointing into the fixture: a writer thread that
  // outlives its guard's wait must not reach into a finished test.
  std::function<void()> hold_first_batch() {
    return [gate = gate_] {
      if (gate->held.exchange(true)) return;
      gate->entered.set_value();
      gate->go.wait();
    };
  }
  void wait_until_held() { gate_->entered.get_future().wait(); }
  void let_go() { gate_->go_promise.set_value(); }

 private:
  struct Gate {
    std::atomic<bool> held{false};
    std::promise<void> entered;
    std::promise<void> go_promise;
    std::shared_future<void> go = go_promise.get_future().share();
  };
  std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
};

TEST_F(HeldWriter, FullQueueDropsNewLinesWithoutWaiting) {
  clock.set(utc(kDay, 12h));
  WriterGuard guard = open(3, hold_first_batch());
  install(Filter{}, guard);
  info("t", "line 0");
  wait_until_held();  // line 0 is out of the queue, in the writer's hands
  for (int i = 1; i <= 6; ++i) info("t", "line", {display("i", i)});
  EXPECT_EQ(guard.dropped(), 3u);
  let_go();
  guard.release();

  const auto lines = lines_of(read(kDay));
  ASSERT_EQ(lines.size(), 4u) << read(kDay);
  EXPECT_EQ(lines[0], "2025-01-31T12:00:00.000000Z  INFO t: line 0");
  for (int i = 1; i <= 3; ++i) {
    EXPECT_EQ(lines[i], fmt::format("2025-01-31T12:00:00.000000Z  INFO t: line i={}", i));
  }
}

TEST_F(HeldWriter, TheDefaultQueueHolds128000LinesAndDropsTheNext) {
  clock.set(utc(kDay, 12h));
  WriterGuard guard = open(kDefaultQueueCapacity, hold_first_batch());
  install(Filter{}, guard);
  info("t", "held");
  wait_until_held();
  // Every call returns although nothing drains the queue: the lines beyond the last place are
  // dropped, not waited for.
  for (int i = 0; i < 128'000 + 5; ++i) info("t", "q", {display("i", i)});
  EXPECT_EQ(guard.dropped(), 5u);
  let_go();
  // The guard waits only so long for the writer; wait here (bounded) until all kept lines are
  // out, so a busy machine cannot make the count come up short.
  std::uintmax_t expected_bytes = std::string("2025-01-31T12:00:00.000000Z  INFO t: held\n").size();
  for (int i = 0; i < 128'000; ++i) {
    expected_bytes += std::string("2025-01-31T12:00:00.000000Z  INFO t: q i=\n").size() +
                      std::to_string(i).size();
  }
  const auto deadline = steady_clock::now() + 60s;
  while (std::filesystem::file_size(file(kDay)) < expected_bytes &&
         steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  guard.release();

  const auto lines = lines_of(read(kDay));
  ASSERT_EQ(lines.size(), 1u + 128'000u);
  // The oldest lines are kept; the newest went.
  EXPECT_EQ(lines[1], "2025-01-31T12:00:00.000000Z  INFO t: q i=0");
  EXPECT_EQ(lines.back(), "2025-01-31T12:00:00.000000Z  INFO t: q i=127999");
}

TEST_F(HeldWriter, ReleaseWritesOutEverythingQueuedAndStopsTakingLines) {
  clock.set(utc(kDay, 12h));
  WriterGuard guard = open(kDefaultQueueCapacity, hold_first_batch());
  install(Filter{}, guard);
  info("t", "first");
  wait_until_held();
  for (int i = 0; i < 1000; ++i) info("t", "queued", {display("i", i)});

  // Release while the writer still holds the first batch, so the queued lines are written only
  // because release drains them.
  std::thread releaser([&] { guard.release(); });
  while (guard.writer()->accepting()) std::this_thread::yield();
  info("t", "after release");
  let_go();
  releaser.join();

  const auto lines = lines_of(read(kDay));
  ASSERT_EQ(lines.size(), 1001u);
  EXPECT_EQ(lines.front(), "2025-01-31T12:00:00.000000Z  INFO t: first");
  for (int i = 0; i < 1000; ++i) {
    EXPECT_EQ(lines[1 + i], fmt::format("2025-01-31T12:00:00.000000Z  INFO t: queued i={}", i));
  }
  EXPECT_EQ(guard.dropped(), 0u);
}

TEST_F(DailyFiles, ReleaseOfAGuardIsIdempotentAndMovesWithIt) {
  clock.set(utc(kDay, 1h));
  WriterGuard moved;
  {
    WriterGuard guard = open();
    install(Filter{}, guard);
    info("t", "one");
    moved = std::move(guard);
  }  // the moved-from guard owns nothing: the writer keeps running
  info("t", "two");
  moved.release();
  moved.release();
  info("t", "three");
  EXPECT_EQ(read(kDay),
            "2025-01-31T01:00:00.000000Z  INFO t: one\n"
            "2025-01-31T01:00:00.000000Z  INFO t: two\n");
}

// The writer's wake-ups: a burst of lines is written in a few batches, a line alone waits no
// longer than the delay, and a stop writes out what is still gathering.
class Batches : public LogTest {
 protected:
  // What the writer told of its wake-ups and batches; shared, as its hooks may outlive the
  // guard's wait.
  struct Seen {
    std::mutex mutex;
    std::vector<std::size_t> batches;
    std::promise<void> first_wake;
    bool woken = false;
  };

  WriterGuard open_watched(milliseconds linger) {
    OpenError error;
    WriterGuard guard = open_writer({.folder = dir.path(),
                                     .clock = clock.clock(),
                                     .linger = linger,
                                     .woken =
                                         [seen = seen_](std::size_t) {
                                           std::lock_guard lock(seen->mutex);
                                           if (!std::exchange(seen->woken, true))
                                             seen->first_wake.set_value();
                                         },
                                     .taken =
                                         [seen = seen_](std::size_t lines) {
                                           std::lock_guard lock(seen->mutex);
                                           seen->batches.push_back(lines);
                                         }},
                                    error);
    EXPECT_TRUE(guard) << error.text();
    return guard;
  }
  void wait_for_first_wake() { seen_->first_wake.get_future().wait(); }
  std::vector<std::size_t> batches() {
    std::lock_guard lock(seen_->mutex);
    return seen_->batches;
  }

 private:
  std::shared_ptr<Seen> seen_ = std::make_shared<Seen>();
};

TEST_F(Batches, ABurstOfLinesIsWrittenABatchAtATimeNotLineByLine) {
  clock.set(utc(kDay, 12h));
  // A delay that never passes in the test: only a full batch or the stop ends the wait.
  WriterGuard guard = open_watched(hours(1));
  install(Filter{}, guard);
  constexpr int kLines = 10 * static_cast<int>(kBatchLines);
  info("t", "burst", {display("i", 0)});
  // The writer is awake with the first line before the rest come: a writer that takes what is
  // queued at once takes that line alone.
  wait_for_first_wake();
  for (int i = 1; i < kLines; ++i) info("t", "burst", {display("i", i)});
  guard.release();

  const auto lines = lines_of(read(kDay));
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kLines));
  for (int i = 0; i < kLines; ++i) {
    ASSERT_EQ(lines[i], fmt::format("2025-01-31T12:00:00.000000Z  INFO t: burst i={}", i));
  }
  // Each batch but the last (taken at the stop) holds at least a batch's worth of lines.
  const std::vector<std::size_t> taken = batches();
  ASSERT_FALSE(taken.empty());
  EXPECT_LE(taken.size(), 10u) << ::testing::PrintToString(taken);
  for (std::size_t i = 0; i + 1 < taken.size(); ++i) {
    EXPECT_GE(taken[i], kBatchLines) << ::testing::PrintToString(taken);
  }
}

TEST_F(Batches, ALineAloneIsWrittenOnceTheDelayHasPassed) {
  clock.set(utc(kDay, 12h));
  WriterGuard guard = open_watched(milliseconds(1));
  install(Filter{}, guard);
  info("t", "alone");
  // Written while the guard still runs: nothing but the delay ends the writer's wait.
  const auto deadline = steady_clock::now() + 30s;
  while (read(kDay).empty() && steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(read(kDay), "2025-01-31T12:00:00.000000Z  INFO t: alone\n");
  EXPECT_EQ(batches(), std::vector<std::size_t>{1});
  guard.release();
}

TEST_F(Batches, AStopWritesOutTheLinesStillGathering) {
  clock.set(utc(kDay, 12h));
  WriterGuard guard = open_watched(hours(1));
  install(Filter{}, guard);
  for (int i = 0; i < 3; ++i) info("t", "gathering", {display("i", i)});
  guard.release();
  EXPECT_EQ(read(kDay),
            "2025-01-31T12:00:00.000000Z  INFO t: gathering i=0\n"
            "2025-01-31T12:00:00.000000Z  INFO t: gathering i=1\n"
            "2025-01-31T12:00:00.000000Z  INFO t: gathering i=2\n");
}

}  // namespace
}  // namespace yavorn::log::test
