/*
 * Tests the worker pool's promises: a bound on jobs running at once, named threads, a shutdown
 * that fails what is queued and joins what runs, and renewal of waiting jobs. Gate holds jobs at a
 * known point and Meter counts them, so the tests wait for a state instead of sleeping. Each test
 * first brings the pool to that state, then acts, and reads plain results once no job can still
 * change them.
 */
#include "platform/worker_pool.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace yavorn::platform {
namespace {

// A gate the jobs wait at until the test opens it.
class Gate {
 public:
  void open() {
    std::lock_guard lock(mu_);
    // Set under the mutex, so a job that has just seen the gate closed cannot miss the
    // notification. The gate never closes again, and later jobs pass straight through.
    open_ = true;
    cv_.notify_all();
  }
  void pass() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// Counts jobs at work and remembers the most seen at once.
struct Meter {
  std::mutex mu;
  std::condition_variable cv;
  int running = 0;
  int most = 0;
  int done = 0;
  std::vector<std::string> names;

  void enter() {
    char name[32] = {};
    // Read on the worker itself, before taking the lock, as the name belongs to the calling
    // thread.
    pthread_getname_np(pthread_self(), name, sizeof name);
    std::lock_guard lock(mu);
    names.emplace_back(name);
    // The count and its peak change under one lock, so no overlap is missed: with running at 2 and
    // most at 2, the next enter makes both 3.
    most = std::max(most, ++running);
    cv.notify_all();
  }
  void leave() {
    std::lock_guard lock(mu);
    --running;
    ++done;
    cv.notify_all();
  }
  bool wait_running(int n) {
    std::unique_lock lock(mu);
    // The test is for equality: a count already past n waits out the 20 seconds and gives false.
    // Ask for a number the jobs will stay at.
    return cv.wait_for(lock, std::chrono::seconds(20), [&] { return running == n; });
  }
  bool wait_done(int n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(20), [&] { return done == n; });
  }
};

TEST(WorkerPool, RunsEveryJobOnNamedThreadsNeverMoreThanItsBoundAtOnce) {
  auto pool = WorkerPool::create("yavorn-sync-fetch", 3);
  Gate gate;
  Meter meter;
  std::atomic<int> failed{0};
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(pool->submit({.run =
                                  [&] {
                                    meter.enter();
                                    gate.pass();
                                    meter.leave();
                                  },
                              .fail = [&] { ++failed; },
                              .waiting = {}}));
  }
  // Three jobs now stand at the gate and 17 are queued, so a fourth thread would have had its
  // chance to show.
  ASSERT_TRUE(meter.wait_running(3));
  gate.open();
  ASSERT_TRUE(meter.wait_done(20));
  // Joins the workers, after which most and names can be read without the lock.
  pool->shutdown();
  EXPECT_EQ(meter.most, 3);
  EXPECT_EQ(failed, 0);
  // Linux keeps 15 characters of a thread name, so the 17 of "yavorn-sync-fetch" lose their last
  // two.
  for (const auto& name : meter.names) EXPECT_EQ(name, "yavorn-sync-fet");
}

TEST(WorkerPool, ShutdownFailsQueuedJobsStopsRunningOnesAndJoins) {
  auto pool = WorkerPool::create("yavorn-sync-hydrate", 1);
  Meter meter;
  std::atomic<bool> saw_stop{false};
  std::atomic<int> ran{0};
  std::atomic<int> failed{0};
  // The running job ends only once it is asked to stop.
  ASSERT_TRUE(pool->submit({.run =
                                [&, token = pool->stop_token()] {
                                  meter.enter();
                                  while (!token.stop_requested()) std::this_thread::yield();
                                  saw_stop = true;
                                  ++ran;
                                  meter.leave();
                                },
                            .fail = [&] { ++failed; },
                            .waiting = {}}));
  // Without this wait, shutdown could find the first job still queued and fail it as well, giving
  // 0 run and 6 failed instead of 1 and 5.
  ASSERT_TRUE(meter.wait_running(1));
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(pool->submit({.run = [&] { ++ran; }, .fail = [&] { ++failed; }, .waiting = {}}));
  }
  pool->shutdown();
  // Joined: the running job has ended by now.
  EXPECT_TRUE(saw_stop);
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(failed, 5);
  // A second shutdown is harmless and must not call the fail callbacks again.
  pool->shutdown();
  EXPECT_EQ(failed, 5);
}

TEST(WorkerPool, AJobOfAStoppedPoolIsRefusedAndLeftUntouched) {
  auto pool = WorkerPool::create("yavorn-sync-fetch", 2);
  pool->shutdown();
  bool touched = false;
  // A refused job gets none of its callbacks, not even fail, so the caller has to undo its own
  // preparations when submit returns false.
  EXPECT_FALSE(pool->submit({.run = [&] { touched = true; },
                             .fail = [&] { touched = true; },
                             .waiting = [&] { touched = true; }}));
  // Would call waiting if the refused job had been queued after all.
  pool->keep_alive();
  EXPECT_FALSE(touched);
}

TEST(WorkerPool, OnlyQueuedJobsAreKeptAlive) {
  auto pool = WorkerPool::create("yavorn-sync-fetch", 1);
  Gate gate;
  Meter meter;
  std::atomic<int> running_renewed{0};
  std::atomic<int> queued_renewed{0};
  ASSERT_TRUE(pool->submit({.run =
                                [&] {
                                  meter.enter();
                                  gate.pass();
                                  meter.leave();
                                },
                            .fail = {},
                            .waiting = [&] { ++running_renewed; }}));
  ASSERT_TRUE(meter.wait_running(1));
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(pool->submit({.run =
                                  [&] {
                                    meter.enter();
                                    meter.leave();
                                  },
                              .fail = {},
                              .waiting = [&] { ++queued_renewed; }}));
  }
  pool->keep_alive();
  pool->keep_alive();
  EXPECT_EQ(running_renewed, 0);
  // Two queued jobs times two calls make four; the job at the gate has left the queue and is not
  // renewed.
  EXPECT_EQ(queued_renewed, 4);
  gate.open();
  // The gated job and the two queued ones. With the queue empty, the next keep_alive has nothing
  // to renew and the count stays at four.
  ASSERT_TRUE(meter.wait_done(3));
  pool->keep_alive();
  EXPECT_EQ(queued_renewed, 4);
  pool->shutdown();
}

TEST(WorkerPool, AJobThatThrowsLeavesThePoolServing) {
  auto pool = WorkerPool::create("yavorn-sync-fetch", 1);
  Meter meter;
  ASSERT_TRUE(
      pool->submit({.run = [] { throw std::runtime_error("boom"); }, .fail = {}, .waiting = {}}));
  // The pool has one thread, so this job can run only if the worker outlived the exception; one
  // escaping a thread's function would end the whole process.
  ASSERT_TRUE(pool->submit({.run =
                                [&] {
                                  meter.enter();
                                  meter.leave();
                                },
                            .fail = {},
                            .waiting = {}}));
  EXPECT_TRUE(meter.wait_done(1));
  pool->shutdown();
}

}  // namespace
}  // namespace yavorn::platform
