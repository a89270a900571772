// The command line of the built agent: the version mode, and every error line with its exit
// code.
#include <gtest/gtest.h>

#include "support/process.h"
#include "support/temp_dir.h"

namespace yavorn::test {
namespace {

// Each call starts a process of its own, so no case sees what an earlier one left behind.
ProcessResult run_agent(std::vector<std::string> args) {
  ProcessOptions options;
  options.args = std::move(args);
  return run_process(YAVORN_SYNC_BINARY, options);
}

TEST(CommandLineE2E, VersionLineOnStandardOutput) {
  // The version mode wins wherever it stands: over stray words, an option left without its value
  // and an unknown option.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"--version"},
           {"stray", "--version"},
           {"--version", "stray"},
           {"--unregister-all", "--version"},
           {"--version", "--data-dir"},
           {"--data-dir", "d", "--delete-drive", "--version", "--bogus"}}) {
    const auto r = run_agent(args);
    EXPECT_EQ(r.exit_code, 0);
    // Compared whole, so a new version number has to be changed here too.
    EXPECT_EQ(r.out, "yavorn-sync 0.1.0\n");
    EXPECT_EQ(r.err, "");
  }
}

TEST(CommandLineE2E, ErrorsGiveOneLineAndExitCodeTwo) {
  struct Case {
    std::vector<std::string> args;
    // All of standard error with its newline; a second line would fail the case.
    std::string line;
  };
  // Some rows fix which error wins. Of "one" and "two" only the first is named. "--delete-drive
  // stray" reports the stray word, while "--delete-drive" alone reports its missing partner before
  // the missing --data-dir. In "\xC3(" the first byte opens a two-byte sequence that "(" cannot
  // finish, so only that byte becomes U+FFFD (EF BF BD) and "(" stays.
  const Case cases[] = {
      {{}, "yavorn-sync: --data-dir is required\n"},
      {{"--data-dir"}, "yavorn-sync: --data-dir needs a value\n"},
      {{"--data-dir=/tmp/x"}, "yavorn-sync: unknown argument --data-dir=/tmp/x\n"},
      {{"--data-dir", "d", ""}, "yavorn-sync: unknown argument \n"},
      {{"--unregister-all", "--data-dir"}, "yavorn-sync: --data-dir needs a value\n"},
      {{"--data-dir", "d", "--api-base"}, "yavorn-sync: --api-base needs a value\n"},
      {{"--data-dir", "d", "one", "two"}, "yavorn-sync: unknown argument one\n"},
      {{"--VERSION"}, "yavorn-sync: unknown argument --VERSION\n"},
      {{"--data-Dir", "d"}, "yavorn-sync: unknown argument --data-Dir\n"},
      {{"--delete-drive", "stray"}, "yavorn-sync: unknown argument stray\n"},
      {{"--delete-drive"}, "yavorn-sync: --delete-drive only goes with --unregister-all\n"},
      {{"--data-dir", "d", "--delete-drive"},
       "yavorn-sync: --delete-drive only goes with --unregister-all\n"},
      {{"--data-dir", "d", "\xFF"}, "yavorn-sync: argument is not valid UTF-8: \xEF\xBF\xBD\n"},
      {{"--data-dir", "\xC3("}, "yavorn-sync: argument is not valid UTF-8: \xEF\xBF\xBD(\n"},
  };
  for (const auto& c : cases) {
    const auto r = run_agent(c.args);
    // The expected line tells which row failed, as the loop goes on after a failure.
    EXPECT_EQ(r.exit_code, 2) << c.line;
    EXPECT_EQ(r.err, c.line);
    EXPECT_EQ(r.out, "");
  }
}

}  // namespace
}  // namespace yavorn::test
