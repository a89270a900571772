/*
 * Checks environment and host name lookups against the live process and kernel, then drives the
 * computer name choice with lambdas, so its result does not depend on the machine.
 */
#include "host/common/system.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <string>

namespace yavorn::host {
namespace {

TEST(HostSystem, ReadsTheEnvironmentRaw) {
  setenv("YAVORN_TEST_SYSTEM_VAR", "v\xFF", 1);
  // 0xFF never occurs in valid UTF-8, so this holds only if the bytes come back unchecked and
  // unconverted.
  EXPECT_EQ(process_env("YAVORN_TEST_SYSTEM_VAR"), std::optional<std::string>("v\xFF"));
  unsetenv("YAVORN_TEST_SYSTEM_VAR");
  EXPECT_EQ(process_env("YAVORN_TEST_SYSTEM_VAR"), std::nullopt);
}

TEST(HostSystem, HostNameIsTheKernelsNodeName) {
  std::ifstream in("/proc/sys/kernel/hostname");
  std::string expected;
  if (!std::getline(in, expected)) GTEST_SKIP() << "the kernel does not show its host name";
  // A blank first line still reads successfully, and an empty node name must come back as no
  // value, not an empty string.
  if (expected.empty()) {
    EXPECT_EQ(system_host_name(), std::nullopt);
  } else {
    EXPECT_EQ(system_host_name(), std::optional<std::string>(expected));
  }
}

TEST(HostSystem, ComputerNameStandsInForTheWindowsVariable) {
  const auto env = [](const char* name) -> std::optional<std::string> {
    if (std::string(name) == "COMPUTERNAME") return "WS-9";
    return std::nullopt;
  };
  const auto unset = [](const char*) -> std::optional<std::string> { return std::nullopt; };
  // An overlong encoding of "/": the variable is set and not empty, but is invalid UTF-8, so
  // computer_name must pass over it to the host name.
  const auto invalid = [](const char*) -> std::optional<std::string> { return "\xC0\xAF"; };
  const auto host = []() -> std::optional<std::string> { return "box"; };
  const auto no_host = []() -> std::optional<std::string> { return std::nullopt; };
  EXPECT_EQ(computer_name(env, host), std::optional<std::string>("WS-9"));
  EXPECT_EQ(computer_name(unset, host), std::optional<std::string>("box"));
  EXPECT_EQ(computer_name(invalid, host), std::optional<std::string>("box"));
  EXPECT_EQ(computer_name(unset, no_host), std::nullopt);
  EXPECT_EQ(computer_name(invalid, no_host), std::nullopt);
}

}  // namespace
}  // namespace yavorn::host
