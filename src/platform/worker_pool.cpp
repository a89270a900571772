/*
 * Implements the worker pool behind WorkerPool::create. submit queues a job and starts threads as
 * needed, work takes jobs in the order they came, and tick gives those still queued their
 * `waiting` call. One mutex guards the queue, the thread handles, the idle count and the stopping
 * flag, and the callables of a job run outside it. shutdown sets the flag, fails what is queued
 * and joins the threads.
 */
#include "platform/worker_pool.h"

#include <pthread.h>

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "log/log.h"

namespace yavorn::platform {
namespace {

constexpr std::string_view kTarget = "yavorn_sync::platform";

// The system keeps at most 15 bytes of a thread's name.
void name_this_thread(const std::string& name) {
  const std::string shown = name.substr(0, 15);
  (void)pthread_setname_np(pthread_self(), shown.c_str());
}

// A job's callables, shared so the keep-alive can call `waiting` outside the lock while a
// worker takes the job.
using Shared = std::shared_ptr<PoolJob>;

// An exception that escaped a thread's function would end the process, so it is caught and logged
// here. An empty callable is skipped, which makes each of the three optional.
void call_guarded(const std::function<void()>& f, std::string_view what) noexcept {
  if (!f) return;
  try {
    f();
  } catch (const std::exception& e) {
    log::error(kTarget, "a worker job failed",
               {log::text("step", what), log::text("error", e.what())});
  } catch (...) {
    log::error(kTarget, "a worker job failed", {log::text("step", what), log::text("error", "?")});
  }
}

// A pool asked for zero threads gets one, since otherwise no job could run.
class Pool final : public WorkerPool {
 public:
  Pool(std::string name, std::size_t threads, std::chrono::milliseconds keep_alive_every)
      : name_(std::move(name)),
        max_threads_(threads == 0 ? 1 : threads),
        keep_alive_every_(keep_alive_every) {}

  ~Pool() override { shutdown(); }

  bool submit(PoolJob job) override {
    std::unique_lock lock(mutex_);
    // Checked under the same lock that shutdown takes to set the flag, so no job can slip into the
    // queue after shutdown has emptied it.
    if (stopping_) return false;
    // Every queued job beyond the idle workers wants a thread of its own, up to the bound.
    if (queue_.size() + 1 > idle_ && workers_.size() < max_threads_) {
      try {
        workers_.emplace_back([this] { work(); });
      } catch (const std::system_error&) {
        // With no worker at all the job would never run.
        if (workers_.empty()) return false;
      }
    }
    // The timer thread starts with the first job that has a `waiting` callable, so a pool without
    // such jobs does not carry one.
    if (!timer_.joinable() && job.waiting) {
      try {
        timer_ = std::thread([this] { tick(); });
      } catch (const std::system_error&) {
        // Without the timer a queued job only misses its renewals.
      }
    }
    queue_.push_back(std::make_shared<PoolJob>(std::move(job)));
    lock.unlock();
    wake_.notify_one();
    return true;
  }

  // Works on a snapshot, so a worker may take a job, or shutdown may fail it, before its turn
  // comes here. A `waiting` callable must therefore tolerate being called while `run` or `fail` is
  // under way or after it has ended.
  void keep_alive() override {
    std::vector<Shared> waiting;
    {
      std::lock_guard lock(mutex_);
      waiting.assign(queue_.begin(), queue_.end());
    }
    for (const auto& job : waiting) call_guarded(job->waiting, "waiting");
  }

  std::stop_token stop_token() const override { return stop_.get_token(); }

  void shutdown() override {
    // The queue and the threads are swapped out under the lock, so a second call finds nothing
    // left to fail or join. The lock is released before joining because the workers need it to see
    // the flag and leave.
    std::deque<Shared> dropped;
    std::vector<std::thread> workers;
    std::thread timer;
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      dropped.swap(queue_);
      workers.swap(workers_);
      timer.swap(timer_);
    }
    stop_.request_stop();
    wake_.notify_all();
    timer_wake_.notify_all();
    // Runs on the thread that called shutdown, before any join, so queued jobs are failed without
    // waiting for the running ones to end.
    for (const auto& job : dropped) call_guarded(job->fail, "fail");
    const auto self = std::this_thread::get_id();
    for (auto& worker : workers) {
      if (worker.get_id() == self) {
        // A job that shuts its own pool down cannot join itself.
        worker.detach();
      } else if (worker.joinable()) {
        worker.join();
      }
    }
    if (timer.joinable()) {
      if (timer.get_id() == self) {
        timer.detach();
      } else {
        timer.join();
      }
    }
  }

 private:
  void work() {
    name_this_thread(name_);
    std::unique_lock lock(mutex_);
    for (;;) {
      ++idle_;
      wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      --idle_;
      // Stopping is tested before the queue is touched: shutdown has emptied it, and front() on an
      // empty deque is undefined.
      if (stopping_) return;
      Shared job = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      call_guarded(job->run, "run");
      // Lets go of the job while the lock is still free, so that destructors of captured objects
      // do not run under it.
      job.reset();
      lock.lock();
    }
  }

  void tick() {
    name_this_thread(name_);
    std::unique_lock lock(mutex_);
    while (!stopping_) {
      // An early wake-up does no harm: unless the pool is stopping, it only brings the next round
      // of `waiting` calls forward.
      timer_wake_.wait_for(lock, keep_alive_every_);
      if (stopping_) return;
      lock.unlock();
      keep_alive();
      lock.lock();
    }
  }

  const std::string name_;
  const std::size_t max_threads_;
  const std::chrono::milliseconds keep_alive_every_;

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable timer_wake_;
  std::deque<Shared> queue_;
  std::vector<std::thread> workers_;
  std::thread timer_;
  std::size_t idle_ = 0;
  bool stopping_ = false;
  std::stop_source stop_;
};

}  // namespace

std::shared_ptr<WorkerPool> WorkerPool::create(std::string thread_name, std::size_t threads,
                                               std::chrono::milliseconds keep_alive_every) {
  return std::make_shared<Pool>(std::move(thread_name), threads, keep_alive_every);
}

}  // namespace yavorn::platform
