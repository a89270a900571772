#include "app/args.h"

#include <gtest/gtest.h>

#include <map>

namespace yavorn::app {
namespace {

struct Env {
  std::map<std::string, std::string> vars{{"HOME", "/home/anna"}};
  EnvLookup lookup() const {
    return [this](const char* name) -> std::optional<std::string> {
      auto it = vars.find(name);
      if (it == vars.end()) return std::nullopt;
      return it->second;
    };
  }
};

CommandLine read(std::vector<std::string> args, const Env& env = Env{}) {
  return read_command_line(args, env.lookup());
}

std::string error_of(const CommandLine& line) {
  if (auto* e = std::get_if<std::string>(&line)) return *e;
  return "<no error>";
}

TEST(CommandLine, ErrorsInTheirOrder) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  const Case cases[] = {
      {{}, "--data-dir is required"},
      {{"--data-dir"}, "--data-dir needs a value"},
      {{"--unregister-all", "--data-dir"}, "--data-dir needs a value"},
      {{"--data-dir", "d", "--roots-dir"}, "--roots-dir needs a value"},
      {{"--api-base"}, "--api-base needs a value"},
      {{"--data-dir=/x"}, "unknown argument --data-dir=/x"},
      {{"--data-dir", "d", "one", "two"}, "unknown argument one"},
      {{"--data-dir", "d", ""}, "unknown argument "},
      {{"--delete-drive", "stray"}, "unknown argument stray"},
      {{"--data-dir", "d", "--delete-drive"}, "--delete-drive only goes with --unregister-all"},
      {{"--delete-drive"}, "--delete-drive only goes with --unregister-all"},
      {{"--VERSION", "--data-dir", "d"}, "unknown argument --VERSION"},
      {{"--data-Dir", "d"}, "unknown argument --data-Dir"},
      {{"-v"}, "unknown argument -v"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of(read(c.args)), c.error) << ::testing::PrintToString(c.args);
  }
}

TEST(CommandLine, VersionWinsOverWhatFollowsAndUnknownsBefore) {
  const std::vector<std::vector<std::string>> cases = {
      {"--version"},
      {"stray", "--version"},
      {"--version", "stray", "--data-dir"},
      {"--unregister-all", "--version"},
      {"--version", "--data-dir"},
  };
  for (const auto& args : cases) {
    EXPECT_TRUE(std::holds_alternative<VersionRequest>(read(args)))
        << ::testing::PrintToString(args);
  }
}

TEST(CommandLine, AValueIsTakenWhateverItHolds) {
  auto line = read({"--data-dir", "--version"});
  ASSERT_TRUE(std::holds_alternative<Args>(line));
  EXPECT_EQ(std::get<Args>(line).data_dir, "--version");
}

TEST(CommandLine, AgentModeOptionsLastValueWins) {
  auto line = read({"--data-dir", "a", "--api-base", "http://127.0.0.1:9", "--data-dir", "b",
                    "--roots-dir", "rel/roots"});
  ASSERT_TRUE(std::holds_alternative<Args>(line));
  const auto& args = std::get<Args>(line);
  EXPECT_EQ(args.data_dir, "b");
  EXPECT_EQ(args.roots_dir, "rel/roots");
  EXPECT_EQ(args.api_base, "http://127.0.0.1:9");
}

TEST(CommandLine, DefaultsOfTheAgentMode) {
  auto line = read({"--data-dir", "d"});
  ASSERT_TRUE(std::holds_alternative<Args>(line));
  EXPECT_EQ(std::get<Args>(line).api_base, kDefaultApiBase);
  EXPECT_EQ(std::get<Args>(line).roots_dir, std::filesystem::path("/home/anna/Yavorn Drive"));
}

TEST(CommandLine, DefaultRootsFolderLookup) {
  Env env;
  env.vars = {{"USERPROFILE", "/profile"}, {"HOME", "/home/anna"}};
  EXPECT_EQ(default_roots_dir(env.lookup()), std::filesystem::path("/profile/Yavorn Drive"));
  env.vars = {{"HOME", "/home/anna/"}};
  EXPECT_EQ(default_roots_dir(env.lookup()), std::filesystem::path("/home/anna/Yavorn Drive"));
  env.vars = {};
  EXPECT_EQ(default_roots_dir(env.lookup()), std::filesystem::path("./Yavorn Drive"));
}

TEST(CommandLine, MaintenanceModeKeepsUnknownsAndOptionalDataDir) {
  auto line = read({"--unregister-all", "x", "--delete-drive", "y"});
  ASSERT_TRUE(std::holds_alternative<MaintenanceRequest>(line));
  const auto& m = std::get<MaintenanceRequest>(line);
  EXPECT_FALSE(m.data_dir.has_value());
  EXPECT_TRUE(m.delete_drive);
  EXPECT_EQ(m.ignored, (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(m.roots_dir, std::filesystem::path("/home/anna/Yavorn Drive"));

  line = read({"--data-dir", "d", "--unregister-all", "--roots-dir", "r"});
  ASSERT_TRUE(std::holds_alternative<MaintenanceRequest>(line));
  EXPECT_EQ(std::get<MaintenanceRequest>(line).data_dir, std::filesystem::path("d"));
  EXPECT_EQ(std::get<MaintenanceRequest>(line).roots_dir, std::filesystem::path("r"));
  EXPECT_FALSE(std::get<MaintenanceRequest>(line).delete_drive);
}

TEST(CommandLine, ArgumentsThatAreNotTextGiveAnOrderlyError) {
  EXPECT_EQ(error_of(read({"--data-dir", "a\xFFz"})),
            "argument is not valid UTF-8: a\xEF\xBF\xBDz");
  EXPECT_EQ(error_of(read({"\xC0"})), "argument is not valid UTF-8: \xEF\xBF\xBD");
  // Reading stops at --version before it reaches the bad argument.
  EXPECT_TRUE(std::holds_alternative<VersionRequest>(read({"--version", "\xFF"})));
}

}  // namespace
}  // namespace yavorn::app
