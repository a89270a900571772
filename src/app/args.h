#pragma once
// The command line: which of the three modes runs, and the options of the agent mode.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <tl/expected.hpp>

namespace yavorn::app {

inline constexpr const char* kProgramName = "yavorn-sync";
inline constexpr const char* kVersion = "0.1.0";
inline constexpr const char* kDefaultApiBase = "https://app.yavorn.com";

struct Args {
  std::filesystem::path data_dir;
  std::filesystem::path roots_dir;
  std::string api_base;
};

// The maintenance mode as the command line asked for it.
struct MaintenanceRequest {
  std::optional<std::filesystem::path> data_dir;
  std::filesystem::path roots_dir;
  bool delete_drive = false;
  // Unknown arguments, in the order given; each is reported and otherwise ignored.
  std::vector<std::string> ignored;
};

struct VersionRequest {};

// The outcome of reading the arguments: run the agent, print the version, run the
// maintenance mode, or an error text (without the "yavorn-sync: " prefix).
using CommandLine = std::variant<Args, VersionRequest, MaintenanceRequest, std::string>;

// Looks up an environment variable as text: none when unset or not valid UTF-8.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;

// Reads the arguments (without the program name). Pure: it prints nothing and ends nothing.
CommandLine read_command_line(const std::vector<std::string>& args, const EnvLookup& env);

// The default roots folder: USERPROFILE, else HOME, else "." joined with "Yavorn Drive".
std::filesystem::path default_roots_dir(const EnvLookup& env);

// The user-profile folder: USERPROFILE, else HOME, else ".".
std::filesystem::path user_profile_dir(const EnvLookup& env);

// Reads the process's arguments. The version and maintenance modes end the process here
// with exit code 0; the agent mode gets its options back, a command-line error its text.
tl::expected<Args, std::string> parse_args(int argc, char** argv);

}  // namespace yavorn::app
