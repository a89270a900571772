// The local watch's rhythm: intake runs that queued nothing wake nobody, a failing run is
// logged and the watch goes on, and a stop ends it while it waits.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <thread>

#include "ipc/local_watch.h"
#include "support/wait.h"
#include "unit/engine/engine_fixture.h"
#include "unit/ipc/channel_fixture.h"

namespace yavorn::ipc {
namespace {

using namespace std::chrono_literals;
using engine::testing::EngineTest;

TEST_F(EngineTest, RunsThatQueueNothingWakeNobody) {
  ipc::testing::CapturedLog log;
  std::jthread watch([this](std::stop_token stop) { watch_local(engine, stop, 1ms); });
  std::this_thread::sleep_for(50ms);
  watch.request_stop();
  watch.join();
  EXPECT_EQ(engine->wake_signal().wait_for(0ms), WakeSignal::Outcome::TimedOut);
  EXPECT_EQ(log.text().find("local"), std::string::npos);
}

TEST_F(EngineTest, AFailingRunIsLoggedAndTheWatchGoesOn) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((dir / "data" / "sync.db").c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "PRAGMA foreign_keys=OFF; ALTER TABLE organisation RENAME TO gone;",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);
  ipc::testing::CapturedLog log;
  const auto failures = [&log] {
    const std::string text = log.written();
    std::size_t n = 0;
    for (auto at = text.find("the local watch failed"); at != std::string::npos;
         at = text.find("the local watch failed", at + 1)) {
      ++n;
    }
    return n;
  };
  std::jthread watch([this](std::stop_token stop) { watch_local(engine, stop, 1ms); });
  // However slowly the runs come, two of them must fail in turn.
  EXPECT_TRUE(test::eventually([&] { return failures() >= 2; })) << log.written();
  watch.request_stop();
  watch.join();
  const std::string text = log.text();
  const auto first = text.find("WARN");
  ASSERT_NE(first, std::string::npos) << text;
  EXPECT_NE(text.find("the local watch failed", first), std::string::npos) << text;
  EXPECT_NE(text.find("no such table: organisation"), std::string::npos) << text;
  // One line per run: the watch did not stop at the first failure.
  EXPECT_NE(text.find("the local watch failed", text.find('\n', first)), std::string::npos);
  EXPECT_EQ(engine->wake_signal().wait_for(0ms), WakeSignal::Outcome::TimedOut);
}

// A folder made on the service wakes the intake: its run comes at once, not a period later.
TEST_F(EngineTest, AWakeOfTheIntakeRunsItWithoutWaitingForThePeriod) {
  // A run that fails says so in the log, which shows that it ran.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((dir / "data" / "sync.db").c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "PRAGMA foreign_keys=OFF; ALTER TABLE organisation RENAME TO gone;",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);
  ipc::testing::CapturedLog log;
  std::jthread watch([this](std::stop_token stop) { watch_local(engine, stop, 1h); });
  engine->writeback->intake_wake().wake();
  EXPECT_TRUE(test::eventually([&] {
    return log.written().find("the local watch failed") != std::string::npos;
  })) << log.written();
  watch.request_stop();
  watch.join();
}

TEST_F(EngineTest, AStopEndsTheWatchWhileItWaits) {
  std::jthread watch([this](std::stop_token stop) { watch_local(engine, stop); });
  watch.request_stop();
  watch.join();
  SUCCEED();
}

}  // namespace
}  // namespace yavorn::ipc
