#pragma once
// A bounded pool of named worker threads with a queue of jobs. The platform adapter keeps two:
// "yavorn-sync-fetch" serves FETCH_DATA requests, "yavorn-sync-hydrate" fills pinned files.
// They are separate because a pinned hydration blocks until a fetch worker serves the
// FETCH_DATA it raised.
//
// A job is a pair of callables: `run` on a worker, or `fail` (on the caller's thread or at
// shutdown) when the job is dropped before it ran.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>

namespace yavorn::platform {

struct PoolJob {
  std::function<void()> run;
  // Called instead of `run` when the job is dropped unrun (shutdown, or cancelled while queued).
  std::function<void()> fail;
  // Called now and then while the job waits in the queue (a fetch renews its request's
  // deadline with it). May be empty.
  std::function<void()> waiting;
};

class WorkerPool {
 public:
  // Cannot fail; threads are started as jobs arrive, up to `threads`. Queued jobs are given
  // their `waiting` call every `keep_alive_every`.
  static std::shared_ptr<WorkerPool> create(
      std::string thread_name, std::size_t threads,
      std::chrono::milliseconds keep_alive_every = std::chrono::seconds(15));

  virtual ~WorkerPool() = default;

  // Queues a job. False (and the job untouched) when it cannot be queued: the pool was shut
  // down, or no thread could be started.
  virtual bool submit(PoolJob job) = 0;

  // Gives every queued job its `waiting` call now (the pool's timer does it on its own).
  virtual void keep_alive() = 0;

  // Requested when shutdown begins: running jobs watch it to stop early.
  virtual std::stop_token stop_token() const = 0;

  // Fails every queued job, asks running ones to stop (stop_token), lets them end and joins
  // every thread. Idempotent.
  virtual void shutdown() = 0;
};

}  // namespace yavorn::platform
