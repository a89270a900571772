/*
 * Keeps one process-wide raiser behind a mutex and two per-thread slots, a descriptor and an
 * answer. raise_fetch runs the raiser on the calling thread, so a raiser working there finds what
 * the scopes put in the slots. Each scope saves the slot's old value and puts it back, so nested
 * scopes must end in reverse order.
 */
#include "host/files/hydrate_hook.h"

#include <mutex>
#include <utility>

#include "host/common/codes.h"

namespace yavorn::host {

namespace {

std::mutex& raiser_lock() {
  static std::mutex m;
  return m;
}

FetchRaiser& installed() {
  static FetchRaiser raiser;
  return raiser;
}

thread_local int t_offered = -1;
thread_local std::function<void()> t_answer;

}  // namespace

FetchRaiser set_fetch_raiser(FetchRaiser raiser) {
  std::lock_guard guard(raiser_lock());
  return std::exchange(installed(), std::move(raiser));
}

std::int32_t raise_fetch(const std::string& path, std::uint64_t offset, std::uint64_t length,
                         std::uint32_t flags) {
  // A copy, so a raiser replaced during the call lives on until it returns.
  FetchRaiser raiser;
  {
    std::lock_guard guard(raiser_lock());
    raiser = installed();
  }
  // Called outside the lock: the raiser blocks until the provider has answered.
  if (!raiser) return STATUS_CLOUD_FILE_PROVIDER_NOT_RUNNING;
  return raiser(path, offset, length, flags);
}

TransferDescriptorScope::TransferDescriptorScope(int fd) : before_(std::exchange(t_offered, fd)) {}

TransferDescriptorScope::~TransferDescriptorScope() {
  t_offered = before_;
}

int offered_transfer_descriptor() {
  return t_offered;
}

EarlyAnswerScope::EarlyAnswerScope(std::function<void()> answer)
    : before_(std::exchange(t_answer, std::move(answer))) {}

EarlyAnswerScope::~EarlyAnswerScope() {
  // The outer answer comes back even when this one was already taken.
  t_answer = std::move(before_);
}

void answer_early() {
  // Taken before it runs: however often the filter calls, it runs once.
  if (std::function<void()> answer = std::exchange(t_answer, nullptr)) answer();
}

}  // namespace yavorn::host
