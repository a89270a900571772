#include "app/args.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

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
      // A password in the base URL would be sent and shown everywhere; the error never quotes
      // it.
      {{"--data-dir", "d", "--api-base", "https://user:s3cret@api.example.com/"},
       "--api-base: an API base must not hold a user name or password"},
      {{"--api-base", "http://u@h/", "--data-dir", "d"},
       "--api-base: an API base must not hold a user name or password"},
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

// Sets environment variables for one test and puts the old values back.
class ScopedEnv {
 public:
  void set(const char* name, const char* value) {
    if (!saved_.count(name)) {
      const char* old = std::getenv(name);
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnv() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        setenv(name.c_str(), value->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

tl::expected<Args, std::string> parse(std::vector<std::string> args) {
  args.insert(args.begin(), "yavorn-sync");
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  return parse_args(static_cast<int>(args.size()), argv.data());
}

TEST(ParseArgs, EnvironmentValuesThatAreNotTextCountAsUnset) {
  const struct {
    const char* userprofile;
    const char* home;
    std::filesystem::path roots;
  } cases[] = {
      {"/profile", "/home/anna", "/profile/Yavorn Drive"},
      {"/pro\xFF-file", "/home/anna", "/home/anna/Yavorn Drive"},
      {nullptr, "/home/\xC3\xA9", "/home/\xC3\xA9/Yavorn Drive"},
      {"\xC3", "/home/\xFF", "./Yavorn Drive"},
      {nullptr, nullptr, "./Yavorn Drive"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.roots.string());
    ScopedEnv env;
    env.set("USERPROFILE", c.userprofile);
    env.set("HOME", c.home);
    const auto args = parse({"--data-dir", "d"});
    ASSERT_TRUE(args) << args.error();
    EXPECT_EQ(args->roots_dir, c.roots);
    EXPECT_EQ(args->data_dir, "d");
  }
}

TEST(ParseArgs, ArgumentsThatAreNotTextAreAnError) {
  const struct {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"--data-dir", "d\xFF"}, "argument is not valid UTF-8: d\xEF\xBF\xBD"},
      {{"--roots-dir", "\xED\xA0\x80", "--data-dir", "d"},
       "argument is not valid UTF-8: \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {{"--data-dir", "d", "--api-base", "http://\xC0host"},
       "argument is not valid UTF-8: http://\xEF\xBF\xBDhost"},
      // Also in the maintenance mode, which is then not run.
      {{"--unregister-all", "\xFE"}, "argument is not valid UTF-8: \xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const auto args = parse(c.args);
    ASSERT_FALSE(args);
    EXPECT_EQ(args.error(), c.error);
  }
}

}  // namespace
}  // namespace yavorn::app
