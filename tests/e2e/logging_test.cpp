// The log set-up of the built agent: the daily file under the data folder, named by the UTC
// date, the start line in the exact line format, and the filter taken from YAVORN_SYNC_LOG.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "host/reads/reads_wire.h"
#include "support/process.h"
#include "support/reads_service.h"
#include "support/temp_dir.h"

namespace yavorn::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

// Fourteen hours ahead of UTC, so a line or file dated by local time would show.
const std::string kFarEastZone = "XXX-14";

std::string utc_date(system_clock::time_point time) {
  const year_month_day day{floor<days>(time)};
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(day.year()),
                     static_cast<unsigned>(day.month()), static_cast<unsigned>(day.day()));
}

struct LogRun {
  ProcessResult result;
  system_clock::time_point before;
  system_clock::time_point after;
};

LogRun run_agent(const std::string& data_dir, std::optional<std::string> filter,
                 const std::string& cwd = {}) {
  ProcessOptions options;
  options.args = {"--data-dir", data_dir};
  options.env = {{"YAVORN_SYNC_LOG", std::move(filter)}, {"TZ", kFarEastZone}};
  options.cwd = cwd;
  // A root agent that finds no reads service starts one on the machine's socket, and it
  // would outlive the test: this run's agent is given one of its own.
  TempDir reads_dir;
  std::optional<ReadsService> reads;
  if (::geteuid() == 0) {
    reads.emplace(ReadsService::Config{reads_dir / "reads.sock", reads_dir / "state", {}});
    if (!reads->start()) ADD_FAILURE() << "the reads service did not start: " << reads->errors();
    options.env.emplace(host::reads_wire::kSocketVariable, (reads_dir / "reads.sock").string());
  }
  LogRun run;
  run.before = system_clock::now();
  run.result = run_process(YAVORN_SYNC_BINARY, options);
  run.after = system_clock::now();
  if (reads && run.result.exit_code == 0) {
    // The service makes its state folder at the first registration (the roots folder's file
    // in it goes once the agent is gone with no marks held).
    EXPECT_TRUE(fs::is_directory(reads_dir / "state"))
        << "the agent did not register with the reads service it was given";
  }
  return run;
}

// The files of a log folder, by name.
std::set<std::string> log_files(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

// Checks one line "<UTC time> <rest>" and returns its time.
system_clock::time_point line_time(const std::string& line, const std::string& rest) {
  static const std::regex kTime(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z)");
  EXPECT_GE(line.size(), 28u) << line;
  if (line.size() < 28) return {};
  EXPECT_TRUE(std::regex_match(line.substr(0, 27), kTime)) << line;
  EXPECT_EQ(line.substr(27), " " + rest) << line;
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
  long us = 0;
  std::sscanf(line.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d.%6ld", &y, &mo, &d, &h, &mi, &s, &us);
  return sys_days{year{y} / mo / d} + hours{h} + minutes{mi} + seconds{s} + microseconds{us};
}

std::string starting_line(const std::string& data_dir) {
  return " INFO yavorn_sync: starting version=\"0.1.0\" data_dir=" + data_dir;
}

// With nothing in the vault, start-up's next line says the agent waits signed out.
const std::string kNoCredentialLine =
    " INFO yavorn_sync: no credential; waiting for the desktop app";

// Every line of every log file, checked to carry its file's date.
std::vector<std::string> all_lines(const fs::path& folder) {
  std::vector<std::string> lines;
  for (const std::string& name : log_files(folder)) {
    EXPECT_TRUE(name.starts_with("yavorn-sync.log.")) << name;
    const std::string date = name.substr(std::string("yavorn-sync.log.").size());
    const std::string text = read_file(folder / name);
    std::size_t start = 0;
    while (start < text.size()) {
      const std::size_t end = text.find('\n', start);
      EXPECT_NE(end, std::string::npos) << "unterminated line in " << name;
      if (end == std::string::npos) break;
      std::string line = text.substr(start, end - start);
      EXPECT_EQ(line.substr(0, 10), date) << name;
      lines.push_back(std::move(line));
      start = end + 1;
    }
  }
  return lines;
}

TEST(LoggingE2E, StartingLineGoesToTheUtcDatedFileInAFreshDataFolder) {
  TempDir dir;
  const fs::path data = dir / "new data" / "agent";
  const LogRun run = run_agent(data.string(), std::nullopt);
  EXPECT_EQ(run.result.exit_code, 0) << run.result.err;
  EXPECT_EQ(run.result.out, "");
  EXPECT_EQ(run.result.err, "");

  const fs::path logs = data / "logs";
  const std::set<std::string> files = log_files(logs);
  ASSERT_EQ(files.size(), 1u);
  const std::string name = *files.begin();
  EXPECT_TRUE(name == "yavorn-sync.log." + utc_date(run.before) ||
              name == "yavorn-sync.log." + utc_date(run.after))
      << name;

  const std::string text = read_file(logs / name);
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  const std::vector<std::string> lines = all_lines(logs);
  ASSERT_EQ(lines.size(), 2u) << text;
  const system_clock::time_point time = line_time(lines[0], starting_line(data.string()));
  EXPECT_GE(time, floor<microseconds>(run.before)) << lines[0];
  EXPECT_LE(time, run.after) << lines[0];
  EXPECT_GE(line_time(lines[1], kNoCredentialLine), time) << lines[1];
}

TEST(LoggingE2E, RelativeDataFolderIsTakenFromTheCurrentFolderAndShownAsGiven) {
  TempDir dir;
  const LogRun run = run_agent("rel dir/d", std::nullopt, dir.path().string());
  EXPECT_EQ(run.result.exit_code, 0) << run.result.err;
  const std::vector<std::string> lines = all_lines(dir / "rel dir" / "d" / "logs");
  ASSERT_EQ(lines.size(), 2u);
  line_time(lines[0], starting_line("rel dir/d"));
  line_time(lines[1], kNoCredentialLine);
  EXPECT_TRUE(fs::exists(dir / "rel dir" / "d" / "sync.db"));
}

TEST(LoggingE2E, TwoStartsAppendToTheDaysFile) {
  TempDir dir;
  const fs::path data = dir / "data";
  const LogRun first = run_agent(data.string(), std::nullopt);
  const LogRun second = run_agent(data.string(), std::nullopt);
  EXPECT_EQ(first.result.exit_code, 0);
  EXPECT_EQ(second.result.exit_code, 0);
  const std::vector<std::string> lines = all_lines(data / "logs");
  ASSERT_EQ(lines.size(), 4u);
  for (std::size_t i = 0; i < lines.size(); i += 2) {
    line_time(lines[i], starting_line(data.string()));
    line_time(lines[i + 1], kNoCredentialLine);
  }
  if (utc_date(first.before) == utc_date(second.after)) {
    EXPECT_EQ(log_files(data / "logs").size(), 1u);
  }
}

TEST(LoggingE2E, FilterComesFromTheEnvironment) {
  const struct {
    std::optional<std::string> filter;
    bool written;
  } cases[] = {
      {std::nullopt, true},
      {"OFF", false},
      {"error,yavorn_sync::ipc=trace", false},
      {"warn,yavorn_sync=INFO", true},
      // Anything that does not parse, or is not UTF-8, leaves the filter at info.
      {"warn,not a directive", true},
      {"warn\xff", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.filter.value_or("(unset)"));
    TempDir dir;
    const fs::path data = dir / "data";
    const LogRun run = run_agent(data.string(), c.filter);
    EXPECT_EQ(run.result.exit_code, 0) << run.result.err;
    // The file is opened at start even when nothing passes the filter.
    EXPECT_EQ(log_files(data / "logs").size(), 1u);
    const std::vector<std::string> lines = all_lines(data / "logs");
    ASSERT_EQ(lines.size(), c.written ? 2u : 0u);
    if (c.written) {
      line_time(lines[0], starting_line(data.string()));
      line_time(lines[1], kNoCredentialLine);
    }
  }
}

TEST(LoggingE2E, LogFileThatCannotBeOpenedEndsStartUpWithALine) {
  TempDir dir;
  const fs::path data = dir / "not a folder";
  write_file(data, "a file where the data folder should be\n");
  const LogRun run = run_agent(data.string(), std::nullopt);
  EXPECT_EQ(run.result.exit_code, 3);
  EXPECT_EQ(run.result.out, "");
  const std::string head =
      "yavorn-sync: cannot open the log file " + (data / "logs" / "yavorn-sync.log.").string();
  const std::string tail = ": " + std::generic_category().message(ENOTDIR) + "\n";
  EXPECT_TRUE(run.result.err.starts_with(head)) << run.result.err;
  EXPECT_TRUE(run.result.err.ends_with(tail)) << run.result.err;
  EXPECT_EQ(run.result.err.size(), head.size() + 10 + tail.size()) << run.result.err;
  EXPECT_EQ(read_file(data), "a file where the data folder should be\n");
}

}  // namespace
}  // namespace yavorn::test
