#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

#include "app/args.h"
#include "log/log.h"

namespace {

// Start-up cannot go on without its log file; 1 and 2 already mean a state store that cannot be
// opened and a command-line error.
constexpr int kLogFileExitCode = 3;

std::optional<std::string_view> log_filter_text() {
  const char* value = std::getenv("YAVORN_SYNC_LOG");
  if (value == nullptr) return std::nullopt;
  return value;
}

}  // namespace

int main(int argc, char** argv) {
  // A closed pipe must fail the write, not end the process.
  std::signal(SIGPIPE, SIG_IGN);

  auto args = yavorn::app::parse_args(argc, argv);
  if (!args) {
    std::fputs(fmt::format("yavorn-sync: {}\n", args.error()).c_str(), stderr);
    return 2;
  }

  const std::filesystem::path log_folder = args->data_dir / "logs";
  // A folder that cannot be made shows up as a log file that cannot be opened.
  std::error_code ignored;
  std::filesystem::create_directories(log_folder, ignored);
  yavorn::log::OpenError open_error;
  // Released when `main` returns, which writes out every queued line.
  yavorn::log::WriterGuard log_guard = yavorn::log::open_writer({.folder = log_folder}, open_error);
  if (!log_guard) {
    std::fputs(fmt::format("yavorn-sync: {}\n", open_error.text()).c_str(), stderr);
    return kLogFileExitCode;
  }
  yavorn::log::install(yavorn::log::filter_from_text(log_filter_text()), log_guard);
  yavorn::log::info("yavorn_sync", "starting",
                    {yavorn::log::text("version", yavorn::app::kVersion),
                     yavorn::log::display("data_dir", args->data_dir)});
  return 0;
}
