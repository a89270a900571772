/*
 * Passes JSON values from any number of senders to a receiver through one shared, mutex-guarded
 * state. Ordinary senders are counted in that state, and the count, not the shared pointer's own,
 * decides when the queue closes. Pushing, releasing and closing change the state under the lock
 * and then signal the condition variable on which the receiver waits.
 */
#include "base/event_queue.h"

#include <condition_variable>
#include <deque>
#include <mutex>

#include <nlohmann/json.hpp>

namespace yavorn {

namespace detail {
struct EventQueueState {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<nlohmann::json> values;
  std::size_t senders = 0;
  bool receiver_gone = false;
  // Says nothing about values still queued: after the last sender leaves, the receiver can still
  // drain them.
  bool closed() const { return senders == 0 || receiver_gone; }
};
}  // namespace detail

EventSender::EventSender(std::shared_ptr<detail::EventQueueState> state)
    : state_(std::move(state)) {
  std::lock_guard lock(state_->mutex);
  ++state_->senders;
}

EventSender::EventSender(const EventSender& other) : state_(other.state_) {
  if (state_) {
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }
}

// The count stays as it is, because the moved-from sender is left without a state and its release
// does nothing.
EventSender::EventSender(EventSender&& other) noexcept : state_(std::move(other.state_)) {}

// The parameter already holds its own count, and after the swap its destructor releases the old
// state. Assigning a sender to itself therefore never drops the count to zero.
EventSender& EventSender::operator=(EventSender other) noexcept {
  std::swap(state_, other.state_);
  return *this;
}

EventSender::~EventSender() {
  release();
}

void EventSender::release() {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mutex);
    // Changed under the lock so that a receiver about to wait cannot miss it.
    --state_->senders;
  }
  state_->ready.notify_all();
  state_.reset();
}

bool EventSender::push(nlohmann::json value) const {
  if (!state_) return false;
  {
    std::lock_guard lock(state_->mutex);
    // Check and append share one lock, so no value can slip in after close() has cleared the
    // queue.
    if (state_->closed()) return false;
    state_->values.push_back(std::move(value));
  }
  state_->ready.notify_one();
  return true;
}

std::optional<EventSender> WeakEventSender::upgrade() const {
  auto state = state_.lock();
  if (!state) return std::nullopt;
  {
    std::lock_guard lock(state->mutex);
    if (state->closed()) return std::nullopt;
  }
  // Between the check and the count another sender may have gone; the pushed value is then
  // refused by push itself, as for any closed queue.
  EventSender sender(state);
  return sender;
}

bool WeakEventSender::push(nlohmann::json value) const {
  auto sender = upgrade();
  return sender && sender->push(std::move(value));
}

EventReceiver::~EventReceiver() {
  close();
}

std::optional<nlohmann::json> EventReceiver::pop() {
  if (!state_) return std::nullopt;
  std::unique_lock lock(state_->mutex);
  state_->ready.wait(lock, [&] { return !state_->values.empty() || state_->closed(); });
  if (state_->values.empty()) return std::nullopt;
  auto value = std::move(state_->values.front());
  state_->values.pop_front();
  return value;
}

std::optional<nlohmann::json> EventReceiver::pop_for(std::chrono::milliseconds timeout) {
  if (!state_) return std::nullopt;
  std::unique_lock lock(state_->mutex);
  state_->ready.wait_for(lock, timeout,
                         [&] { return !state_->values.empty() || state_->closed(); });
  // The queue decides, not the result of the wait, so a value that arrives right at the deadline
  // is still returned.
  if (state_->values.empty()) return std::nullopt;
  auto value = std::move(state_->values.front());
  state_->values.pop_front();
  return value;
}

bool EventReceiver::closed() const {
  if (!state_) return true;
  std::lock_guard lock(state_->mutex);
  return state_->closed() && state_->values.empty();
}

void EventReceiver::close() {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mutex);
    state_->receiver_gone = true;
    state_->values.clear();
  }
  state_->ready.notify_all();
}

std::pair<EventSender, EventReceiver> make_event_queue() {
  auto state = std::make_shared<detail::EventQueueState>();
  // Counted before the receiver is handed out; with zero senders its first pop would report a
  // closed queue.
  EventSender sender(state);
  EventReceiver receiver(state);
  return {std::move(sender), std::move(receiver)};
}

}  // namespace yavorn
