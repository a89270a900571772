/*
 * Drives the gate from both sides: a pass enters, polls its stop flag and leaves, while a holder
 * stops the running pass, waits for it and keeps new ones out until every hold is released.
 */
#include "engine/pass_gate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace yavorn::engine {
namespace {

TEST(PassGate, AHoldCutsTheRunningPassShortAndWaitsForItToLeave) {
  PassGate gate;
  auto pass = gate.enter();
  ASSERT_TRUE(pass);
  std::atomic<bool> left{false};
  std::thread loop([&] {
    // The pass runs until it is asked to stop, as a pass does at its next request.
    while (!pass->stop_requested()) std::this_thread::yield();
    // Set before leaving, so a hold that returned without waiting could still find it false.
    left = true;
    gate.leave();
  });
  gate.hold();
  EXPECT_TRUE(left);
  EXPECT_TRUE(pass->stop_requested());
  loop.join();
  gate.release();
}

TEST(PassGate, NoPassEntersWhileHeldAndTheNextOneIsNotStopped) {
  PassGate gate;
  gate.hold();
  // Holds are counted: after two of them, one release still leaves the gate shut.
  gate.hold();
  EXPECT_FALSE(gate.enter());
  gate.release();
  EXPECT_FALSE(gate.enter());
  gate.release();
  auto pass = gate.enter();
  ASSERT_TRUE(pass);
  EXPECT_FALSE(pass->stop_requested());
  gate.leave();
}

TEST(PassGate, AHoldWithNoPassRunningReturnsAtOnce) {
  PassGate gate;
  {
    const HeldPasses held(gate);
    EXPECT_FALSE(gate.enter());
  }
  auto pass = gate.enter();
  EXPECT_TRUE(pass);
  gate.leave();
}

}  // namespace
}  // namespace yavorn::engine
