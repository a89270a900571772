// The cost of a logging call on the caller's thread: an enabled call with two fields (formatting
// and queueing; the writer thread writes to a temp folder meanwhile) and calls the filter turns
// away, by level alone and by target.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

#include "log/log.h"

namespace {

namespace log = yavorn::log;

// Opens a writer on a temp folder and installs it with a filter for as long as the object lives.
// Logging calls reach it through the installed state and not through this object, so benchmarks
// hold one at a time.
class BenchLog {
 public:
  // mkdtemp rewrites the pattern in place, so the folder is read from it afterwards. The
  // directives must parse, since the result is dereferenced unchecked.
  explicit BenchLog(std::string_view directives) {
    std::string pattern = (std::filesystem::temp_directory_path() / "yavorn-bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    folder_ = pattern;
    log::OpenError error;
    guard_ = log::open_writer({.folder = folder_}, error);
    if (!guard_) throw std::runtime_error(error.text());
    log::install(*log::Filter::parse(directives), guard_);
  }
  // The order matters: the log is uninstalled before its writer is released, and the folder goes
  // last because the writer writes into it.
  ~BenchLog() {
    log::uninstall();
    guard_.release();
    std::error_code ec;
    std::filesystem::remove_all(folder_, ec);
  }
  std::uint64_t dropped() const { return guard_.dropped(); }

 private:
  std::filesystem::path folder_;
  log::WriterGuard guard_;
};

// Built once, so the loops do not pay for constructing the string.
const std::string kPath = "Organisation/Projects/Alpha/Register/report-final.docx";

void BM_EnabledCallTwoFields(benchmark::State& state) {
  BenchLog bench("info");
  std::int64_t i = 0;
  for (auto _ : state) {
    log::info("yavorn_sync::writeback", "upload finished",
              {log::text("path", kPath), log::display("bytes", ++i)});
  }
  // Read while bench is alive, since its destructor releases the guard that keeps the count.
  state.counters["dropped"] = static_cast<double>(bench.dropped());
}
BENCHMARK(BM_EnabledCallTwoFields);

void BM_EnabledCallTwoFieldsFourThreads(benchmark::State& state) {
  // Set up by the first thread before the loop; the others wait for it at the loop's start.
  static std::optional<BenchLog> bench;
  if (state.thread_index() == 0) bench.emplace("info");
  std::int64_t i = 0;
  for (auto _ : state) {
    log::info("yavorn_sync::writeback", "upload finished",
              {log::text("path", kPath), log::display("bytes", ++i)});
  }
  // The threads also meet at the end of the loop, so none is still logging when the first one
  // resets the shared log.
  if (state.thread_index() == 0) {
    state.counters["dropped"] = static_cast<double>(bench->dropped());
    bench.reset();
  }
}
BENCHMARK(BM_EnabledCallTwoFieldsFourThreads)->Threads(4)->UseRealTime();

// The two fields are arguments and are built before the call can be turned away, so their cost is
// part of the figure.
void BM_FilteredOutByLevel(benchmark::State& state) {
  BenchLog bench("info");
  std::int64_t i = 0;
  for (auto _ : state) {
    log::debug("yavorn_sync::writeback", "upload finished",
               {log::text("path", kPath), log::display("bytes", ++i)});
  }
}
BENCHMARK(BM_FilteredOutByLevel);

void BM_FilteredOutByTarget(benchmark::State& state) {
  // Two other targets are open at debug, so the level alone cannot settle the call; this target
  // matches neither and falls back to info.
  BenchLog bench("info,yavorn_sync::ipc=debug,yavorn_sync::remote=debug");
  std::int64_t i = 0;
  for (auto _ : state) {
    log::debug("yavorn_sync::writeback", "upload finished",
               {log::text("path", kPath), log::display("bytes", ++i)});
  }
}
BENCHMARK(BM_FilteredOutByTarget);

void BM_FormatLineTwoFields(benchmark::State& state) {
  // Taken once outside the loop, which keeps the clock read out of the formatting cost. No log is
  // installed here.
  const auto now = std::chrono::system_clock::now();
  std::int64_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        log::format_line(now, log::Level::Info, "yavorn_sync::writeback", "upload finished",
                         {log::text("path", kPath), log::display("bytes", ++i)}));
  }
}
BENCHMARK(BM_FormatLineTwoFields);

}  // namespace
