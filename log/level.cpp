/*
 * Turns levels into their labels, compares them with thresholds, and reads thresholds from text.
 */
#include "log/level.h"

#include <array>
#include <cstddef>

namespace yavorn::log {

std::string_view level_label(Level level) {
  switch (level) {
    case Level::Trace:
      return "TRACE";
    case Level::Debug:
      return "DEBUG";
    case Level::Info:
      return " INFO";
    case Level::Warn:
      return " WARN";
    case Level::Error:
      return "ERROR";
  }
  // Reached only by a value outside the enumerators, which is labelled as an error.
  return "ERROR";
}

bool passes(Level level, LevelFilter threshold) {
  // Relies on both enums listing their shared names in the same order. Off comes after Error, 5
  // against 4, so no level reaches it.
  return static_cast<int>(level) >= static_cast<int>(threshold);
}

std::optional<LevelFilter> parse_level_filter(std::string_view text) {
  static constexpr std::array<std::pair<std::string_view, LevelFilter>, 6> kNames{{
      {"trace", LevelFilter::Trace},
      {"debug", LevelFilter::Debug},
      {"info", LevelFilter::Info},
      {"warn", LevelFilter::Warn},
      {"error", LevelFilter::Error},
      {"off", LevelFilter::Off},
  }};
  for (const auto& [name, filter] : kNames) {
    if (name.size() != text.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < text.size() && same; ++i) {
      char c = text[i];
      // Folds ASCII letters only, so the result doesn't depend on the locale.
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      same = c == name[i];
    }
    if (same) return filter;
  }
  return std::nullopt;
}

}  // namespace yavorn::log
