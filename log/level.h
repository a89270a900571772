#pragma once
// Severity levels of log events and the thresholds a filter compares them with.

#include <optional>
#include <string_view>

namespace yavorn::log {

enum class Level { Trace, Debug, Info, Warn, Error };

// A threshold: an event passes when its level is at or above it. `Off` lets nothing through.
enum class LevelFilter { Trace, Debug, Info, Warn, Error, Off };

// The level as written in a line: right-aligned in five characters ("TRACE", " INFO").
std::string_view level_label(Level level);

bool passes(Level level, LevelFilter threshold);

// "trace", "debug", "info", "warn", "error" or "off", in any letter case.
std::optional<LevelFilter> parse_level_filter(std::string_view text);

}  // namespace yavorn::log
