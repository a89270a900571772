/*
 * Turns the process's arguments into one of four outcomes and acts on those that need no agent. A
 * single pass collects the options, and the rules on how they combine are applied only after it,
 * so options may come in any order. That reading takes the environment through a passed-in lookup
 * and has no side effects; the wrapper at the end supplies the real environment, does the printing
 * and ends the process for the version and maintenance modes.
 */
#include "app/args.h"

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "app/maintenance.h"
#include "base/url.h"
#include "base/utf8.h"

namespace yavorn::app {

std::filesystem::path user_profile_dir(const EnvLookup& env) {
  if (auto v = env("USERPROFILE")) return std::filesystem::path(*v);
  if (auto v = env("HOME")) return std::filesystem::path(*v);
  return std::filesystem::path(".");
}

std::filesystem::path default_roots_dir(const EnvLookup& env) {
  // Deleting the drive is refused for a folder with another last name, so this must stay equal to
  // kDriveName in maintenance.cpp.
  return user_profile_dir(env) / "Yavorn Drive";
}

CommandLine read_command_line(const std::vector<std::string>& args, const EnvLookup& env) {
  std::string api_base = kDefaultApiBase;
  std::optional<std::string> data_dir;
  std::optional<std::string> roots_dir;
  bool unregister_all = false;
  bool delete_drive = false;
  std::vector<std::string> unknown;

  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // An argument that is not text ends the reading where it is met, like any other
    // malformed command line; the line shows it with its bad bytes replaced.
    if (!utf8::is_valid(arg)) {
      return fmt::format("argument is not valid UTF-8: {}", utf8::to_lossy(arg));
    }
    // Wins over whatever follows it, even malformed text, but an error met earlier has already
    // returned.
    if (arg == "--version") return VersionRequest{};
    if (arg == "--data-dir" || arg == "--roots-dir" || arg == "--api-base") {
      if (i + 1 >= args.size()) return fmt::format("{} needs a value", arg);
      // The next argument is taken whatever it looks like: "--data-dir --version" sets the folder
      // to "--version". arg still refers to the option's name after i moves on.
      const std::string& value = args[++i];
      if (!utf8::is_valid(value)) {
        return fmt::format("argument is not valid UTF-8: {}", utf8::to_lossy(value));
      }
      if (arg == "--data-dir")
        data_dir = value;
      else if (arg == "--roots-dir")
        roots_dir = value;
      else
        api_base = value;
      continue;
    }
    if (arg == "--unregister-all") {
      unregister_all = true;
      continue;
    }
    if (arg == "--delete-drive") {
      delete_drive = true;
      continue;
    }
    unknown.push_back(arg);
  }

  const std::filesystem::path roots =
      roots_dir ? std::filesystem::path(*roots_dir) : default_roots_dir(env);

  // Decided before the checks below, so this mode runs without --data-dir and passes unknown
  // arguments along instead of failing.
  if (unregister_all) {
    MaintenanceRequest request;
    if (data_dir) request.data_dir = std::filesystem::path(*data_dir);
    request.roots_dir = roots;
    request.delete_drive = delete_drive;
    request.ignored = std::move(unknown);
    return request;
  }
  if (!unknown.empty()) return fmt::format("unknown argument {}", unknown.front());
  if (delete_drive) return std::string("--delete-drive only goes with --unregister-all");
  if (!data_dir) return std::string("--data-dir is required");
  if (auto refusal = api_base_user_info_refusal(api_base)) return "--api-base: " + *refusal;
  return Args{std::filesystem::path(*data_dir), roots, api_base};
}

tl::expected<Args, std::string> parse_args(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  const EnvLookup env = [](const char* name) { return utf8::env_text(name); };

  CommandLine line = read_command_line(args, env);
  if (std::holds_alternative<VersionRequest>(line)) {
    std::fputs(fmt::format("{} {}\n", kProgramName, kVersion).c_str(), stdout);
    std::fflush(stdout);
    std::exit(0);
  }
  if (auto* request = std::get_if<MaintenanceRequest>(&line)) {
    for (const auto& arg : request->ignored) {
      std::fputs(fmt::format("yavorn-sync: ignored unknown argument {}\n", arg).c_str(), stderr);
    }
    // The code is 1 when another holder has the data folder's lock, otherwise 0.
    const int code = unregister_all(request->data_dir, request->roots_dir, request->delete_drive);
    std::fflush(stdout);
    std::fflush(stderr);
    std::exit(code);
  }
  if (auto* error = std::get_if<std::string>(&line)) return tl::unexpected(std::move(*error));
  // Only Args can be left here, so the get cannot throw.
  return std::get<Args>(std::move(line));
}

}  // namespace yavorn::app
