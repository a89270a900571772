#include "log/log.h"

#include <atomic>
#include <memory>
#include <mutex>

namespace yavorn::log {

namespace {

struct Logger {
  Filter filter;
  std::shared_ptr<Writer> writer;
};

constinit std::atomic<std::shared_ptr<const Logger>> g_logger;
// Lets a call below every threshold return before touching the logger.
constinit std::atomic<LevelFilter> g_most_verbose{LevelFilter::Off};
// Serialises install and uninstall so the two globals always describe the same logger.
constinit std::mutex g_install_mutex;

std::shared_ptr<const Logger> logger_for(Level level, std::string_view target) {
  if (!passes(level, g_most_verbose.load(std::memory_order_relaxed))) return nullptr;
  auto logger = g_logger.load(std::memory_order_acquire);
  if (!logger || !logger->writer->accepting() || !logger->filter.enabled(level, target)) {
    return nullptr;
  }
  return logger;
}

}  // namespace

void install(Filter filter, const WriterGuard& guard) {
  if (!guard) {
    uninstall();
    return;
  }
  std::lock_guard lock(g_install_mutex);
  const LevelFilter most_verbose = filter.most_verbose();
  g_logger.store(std::make_shared<const Logger>(Logger{std::move(filter), guard.writer()}),
                 std::memory_order_release);
  g_most_verbose.store(most_verbose, std::memory_order_relaxed);
}

void uninstall() {
  std::lock_guard lock(g_install_mutex);
  g_most_verbose.store(LevelFilter::Off, std::memory_order_relaxed);
  g_logger.store(nullptr, std::memory_order_release);
}

bool enabled(Level level, std::string_view target) noexcept {
  try {
    return logger_for(level, target) != nullptr;
  } catch (...) {
    return false;
  }
}

void emit(Level level, std::string_view target, std::string_view message,
          std::initializer_list<Field> fields) noexcept {
  try {
    const auto logger = logger_for(level, target);
    if (!logger) return;
    Writer& writer = *logger->writer;
    const auto now = writer.now();
    writer.push(format_line(now, level, target, message, fields), utc_day(now));
  } catch (...) {
    // A line that cannot be built is lost; logging never fails its caller.
  }
}

}  // namespace yavorn::log
