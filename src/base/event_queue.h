#pragma once
// The outgoing queue of the control channel: unbounded, first in first out, of JSON values.
// It closes when the last ordinary sender is released (or when its receiver goes away); a weak
// sender pushes only while some ordinary sender still exists.

#include <chrono>
#include <memory>
#include <optional>
#include <utility>

#include <nlohmann/json_fwd.hpp>

namespace yavorn {

namespace detail {
// The queue itself, shared by its senders and its receiver.
struct EventQueueState;
}  // namespace detail

class WeakEventSender;

class EventSender {
 public:
  EventSender() = default;
  EventSender(const EventSender& other);
  EventSender(EventSender&& other) noexcept;
  EventSender& operator=(EventSender other) noexcept;
  ~EventSender();

  // Queues a value; false (and the value dropped) when the queue is closed. Never waits.
  bool push(nlohmann::json value) const;
  // Gives up this sender now; the queue closes when it was the last.
  void release();
  explicit operator bool() const { return state_ != nullptr; }

 private:
  friend class WeakEventSender;
  friend std::pair<EventSender, class EventReceiver> make_event_queue();
  explicit EventSender(std::shared_ptr<detail::EventQueueState> state);

  std::shared_ptr<detail::EventQueueState> state_;
};

// A handle that does not keep the queue open.
class WeakEventSender {
 public:
  WeakEventSender() = default;
  explicit WeakEventSender(const EventSender& sender) : state_(sender.state_) {}

  // An ordinary sender while one still exists and the queue is open; none otherwise.
  std::optional<EventSender> upgrade() const;
  // Pushes through a temporary ordinary sender; false when the value was dropped.
  bool push(nlohmann::json value) const;

 private:
  std::weak_ptr<detail::EventQueueState> state_;
};

class EventReceiver {
 public:
  EventReceiver() = default;
  EventReceiver(EventReceiver&&) noexcept = default;
  EventReceiver& operator=(EventReceiver&&) noexcept = default;
  ~EventReceiver();

  // The next value, waiting while the queue is empty; none once it is closed and empty.
  std::optional<nlohmann::json> pop();
  // As pop, but gives up after `timeout` (none then too; `closed()` tells the two apart).
  std::optional<nlohmann::json> pop_for(std::chrono::milliseconds timeout);
  bool closed() const;
  // Closes the queue from the receiving end: later pushes are dropped.
  void close();

 private:
  friend std::pair<EventSender, EventReceiver> make_event_queue();
  explicit EventReceiver(std::shared_ptr<detail::EventQueueState> state)
      : state_(std::move(state)) {}

  std::shared_ptr<detail::EventQueueState> state_;
};

std::pair<EventSender, EventReceiver> make_event_queue();

}  // namespace yavorn
