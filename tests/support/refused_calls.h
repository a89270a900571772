#pragma once
// Runs code in a forked child in which the kernel refuses some system calls with an errno of
// the test's choosing (a seccomp filter), so a test can show that code does without them.

#include <functional>
#include <initializer_list>

namespace yavorn::test {

// The exit code of `body` run in a child where every call numbered in `calls` fails with
// `err` (`prepare`, when given, runs in the child before the filter is set); -1 when the child
// could not be run or the filter not set, -2 when it did not exit.
int with_calls_refused(std::initializer_list<long> calls, int err, const std::function<int()>& body,
                       const std::function<void()>& prepare = {});

}  // namespace yavorn::test
