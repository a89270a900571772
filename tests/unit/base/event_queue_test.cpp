/*
 * Exercises the event queue, which hands JSON values from senders to one receiver, and WakeSignal,
 * which carries only the fact that something happened. Ordinary senders hold the queue open, weak
 * ones can push only while it is open, and the receiver drains queued values before it sees the
 * close. The threaded tests sleep briefly so that the main thread is normally waiting already.
 */
#include "base/event_queue.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <thread>

#include "base/wake_signal.h"

namespace yavorn {
namespace {

using namespace std::chrono_literals;

TEST(EventQueue, ValuesLeaveInPushOrderFromEverySender) {
  auto [sender, receiver] = make_event_queue();
  EventSender copy = sender;
  WeakEventSender weak(sender);
  EXPECT_TRUE(sender.push(1));
  EXPECT_TRUE(copy.push(2));
  EXPECT_TRUE(weak.push(3));
  for (int want : {1, 2, 3}) {
    auto v = receiver.pop_for(1s);
    ASSERT_TRUE(v);
    EXPECT_EQ(*v, want);
  }
}

// Two ordinary handles exist, so the first release leaves the queue open and "b" gets in; the
// second closes it and "c" is refused.
TEST(EventQueue, ClosesWhenTheLastOrdinarySenderGoesAndKeepsWhatWasQueued) {
  auto [sender, receiver] = make_event_queue();
  WeakEventSender weak(sender);
  EventSender copy = sender;
  sender.push("a");
  sender.release();
  EXPECT_TRUE(weak.push("b")) << "a copy still holds the queue open";
  copy.release();
  EXPECT_FALSE(weak.push("c")) << "a weak handle does not keep the queue open";
  EXPECT_FALSE(weak.upgrade().has_value());
  EXPECT_EQ(receiver.pop(), nlohmann::json("a"));
  EXPECT_EQ(receiver.pop(), nlohmann::json("b"));
  // Once closed and drained, a blocking pop() returns nullopt instead of waiting forever.
  EXPECT_EQ(receiver.pop(), std::nullopt);
  EXPECT_TRUE(receiver.closed());
}

TEST(EventQueue, PopWaitsForAPushFromAnotherThread) {
  auto [sender, receiver] = make_event_queue();
  std::thread t([s = sender]() mutable {
    std::this_thread::sleep_for(20ms);
    s.push("late");
  });
  EXPECT_EQ(receiver.pop(), nlohmann::json("late"));
  t.join();
}

TEST(EventQueue, AGoneReceiverRefusesLaterPushes) {
  auto [sender, receiver] = make_event_queue();
  receiver.close();
  EXPECT_FALSE(sender.push("lost"));
  {
    auto [s2, r2] = make_event_queue();
    // Points sender at the second queue, whose receiver dies with this block while sender lives
    // on.
    sender = s2;
  }
  EXPECT_FALSE(sender.push("receiver destroyed"));
}

TEST(WakeSignal, ManyWakesWhileNobodyWaitsStoreOne) {
  WakeSignal wake;
  wake.wake();
  wake.wake();
  wake.wake();
  EXPECT_EQ(wake.wait_for(5s), WakeSignal::Outcome::Woken);
  // The first wait used up the single stored wake, so this one runs into its timeout.
  EXPECT_EQ(wake.wait_for(30ms), WakeSignal::Outcome::TimedOut);
}

TEST(WakeSignal, WakesAWaiterAndHonoursAStopRequest) {
  WakeSignal wake;
  std::thread t([&] {
    std::this_thread::sleep_for(20ms);
    wake.wake();
  });
  EXPECT_EQ(wake.wait_for(10s), WakeSignal::Outcome::Woken);
  t.join();

  std::stop_source stop;
  std::thread s([&] {
    std::this_thread::sleep_for(20ms);
    stop.request_stop();
  });
  // The earlier wait consumed its wake, so only the stop request can end this one early.
  EXPECT_EQ(wake.wait_for(10s, stop.get_token()), WakeSignal::Outcome::Stopped);
  s.join();
}

}  // namespace
}  // namespace yavorn
