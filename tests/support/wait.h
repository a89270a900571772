#pragma once
// Waiting for what another thread or process brings about: the condition, polled, with a limit
// generous enough for a loaded machine under the sanitizers, so only a fault makes it fail.

#include <chrono>
#include <thread>

namespace yavorn::test {

inline constexpr std::chrono::seconds kPatience{60};

// How long one step of an agent (a child's start, a reply, a pass) may take before it counts as
// never coming. With twice as many tests as cores beside other builds, an agent under the
// sanitizers was seen to need 10 s to print its version and minutes for a large first pass, so
// this limit only ends a hang; an agent that answers in time never waits for it.
inline constexpr std::chrono::seconds kAgentPatience{300};

// True as soon as `holds` does; false when it still does not after `limit`. Looked at every
// `poll`: a costly look is taken less often.
template <class F>
bool eventually(F&& holds, std::chrono::steady_clock::duration limit = kPatience,
                std::chrono::steady_clock::duration poll = std::chrono::milliseconds(2)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!holds()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(poll);
  }
  return true;
}

}  // namespace yavorn::test
