/*
 * Parses a list of log directives into thresholds and decides by them whether an event is written.
 * Parsing is all or nothing: one bad item rejects the text, and filter_from_text then falls back
 * to the default filter. parse leaves the directives sorted longest target first, and enabled
 * relies on that order to stop at its first match.
 */
#include "log/filter.h"

#include <algorithm>

#include "log/text.h"

namespace yavorn::log {

namespace {

std::string_view trim_blanks(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

bool name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

// Checks one name per round and cuts it off with its separator. "a::b" passes, while "a::", "::a"
// and "a:b" fail, the first two on an empty name and the last on the single colon.
bool valid_target(std::string_view target) {
  while (true) {
    const std::size_t sep = target.find("::");
    const std::string_view name = target.substr(0, sep);
    if (name.empty() || !std::all_of(name.begin(), name.end(), name_char)) return false;
    if (sep == std::string_view::npos) return true;
    target.remove_prefix(sep + 2);
  }
}

bool matches(std::string_view directive, std::string_view target) {
  if (!target.starts_with(directive)) return false;
  // What follows the prefix must start a new name, so "a" takes "a::b" but not "ab".
  return target.size() == directive.size() || target.substr(directive.size()).starts_with("::");
}

}  // namespace

std::optional<Filter> Filter::parse(std::string_view directives) {
  Filter filter;
  std::size_t start = 0;
  // With "debug," the second round starts at the text's end and finds an empty item. Each round
  // moves start past the comma or the end, which ends the loop.
  while (start <= directives.size()) {
    std::size_t end = directives.find(',', start);
    if (end == std::string_view::npos) end = directives.size();
    const std::string_view item = trim_blanks(directives.substr(start, end - start));
    start = end + 1;
    if (item.empty()) continue;

    // Splits at the first "="; a second one stays in the level text and makes it unknown.
    const std::size_t eq = item.find('=');
    if (eq == std::string_view::npos) {
      const auto level = parse_level_filter(item);
      if (!level) return std::nullopt;
      filter.default_ = *level;
      continue;
    }
    const std::string_view target = trim_blanks(item.substr(0, eq));
    const auto level = parse_level_filter(trim_blanks(item.substr(eq + 1)));
    if (!level || !valid_target(target)) return std::nullopt;
    auto same = std::find_if(filter.directives_.begin(), filter.directives_.end(),
                             [&](const Directive& d) { return d.target == target; });
    if (same != filter.directives_.end()) {
      same->threshold = *level;
    } else {
      filter.directives_.push_back({std::string(target), *level});
    }
  }
  std::stable_sort(
      filter.directives_.begin(), filter.directives_.end(),
      [](const Directive& a, const Directive& b) { return a.target.size() > b.target.size(); });
  return filter;
}

bool Filter::enabled(Level level, std::string_view target) const {
  // Two matching targets are always nested, so the first (longest) match is the most specific.
  for (const Directive& d : directives_) {
    if (matches(d.target, target)) return passes(level, d.threshold);
  }
  return passes(level, default_);
}

LevelFilter Filter::most_verbose() const {
  LevelFilter most = default_;
  // Lower values let more through, so the minimum is the most verbose threshold.
  for (const Directive& d : directives_) most = std::min(most, d.threshold);
  return most;
}

Filter filter_from_text(std::optional<std::string_view> text) {
  if (!text || !is_valid_utf8(*text)) return Filter{};
  return Filter::parse(*text).value_or(Filter{});
}

}  // namespace yavorn::log
