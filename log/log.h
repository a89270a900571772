#pragma once
// The logging calls every layer makes, and the one process-wide logger they go to.
//
//   log::info("yavorn_sync", "starting", {log::text("version", "0.1.0"),
//                                         log::display("data_dir", args.data_dir)});
//
// Calls are safe from any thread, never wait for the file, never throw, and go nowhere before a
// logger is installed or after it is uninstalled. Targets are module paths
// ("yavorn_sync::ipc"); messages are short lower-case texts without a final full stop. Check
// `enabled` first where a field is costly to build.

#include <initializer_list>
#include <string_view>

#include "log/filter.h"
#include "log/level.h"
#include "log/line.h"
#include "log/writer.h"

namespace yavorn::log {

// Makes events that pass `filter` go to `guard`'s writer, replacing any earlier logger. The
// guard still owns the writer: releasing it ends the writing, whatever is installed. An empty
// guard uninstalls.
void install(Filter filter, const WriterGuard& guard);

// Events go nowhere from now on.
void uninstall();

bool enabled(Level level, std::string_view target) noexcept;

// Formats the line on the calling thread and queues it.
void emit(Level level, std::string_view target, std::string_view message,
          std::initializer_list<Field> fields = {}) noexcept;

inline void trace(std::string_view target, std::string_view message,
                  std::initializer_list<Field> fields = {}) noexcept {
  emit(Level::Trace, target, message, fields);
}
inline void debug(std::string_view target, std::string_view message,
                  std::initializer_list<Field> fields = {}) noexcept {
  emit(Level::Debug, target, message, fields);
}
inline void info(std::string_view target, std::string_view message,
                 std::initializer_list<Field> fields = {}) noexcept {
  emit(Level::Info, target, message, fields);
}
inline void warn(std::string_view target, std::string_view message,
                 std::initializer_list<Field> fields = {}) noexcept {
  emit(Level::Warn, target, message, fields);
}
inline void error(std::string_view target, std::string_view message,
                  std::initializer_list<Field> fields = {}) noexcept {
  emit(Level::Error, target, message, fields);
}

}  // namespace yavorn::log
