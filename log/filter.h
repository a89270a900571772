#pragma once
// Which events are written: a default threshold and thresholds for targets and the targets below
// them, read from directives such as "warn,yavorn_sync::ipc=debug".
//
// Directive form:
// - items are separated by commas; blanks (spaces and tabs) around an item, and around the "=" in
//   it, are ignored; an item that is empty or only blanks is skipped, so "" and "debug," parse;
// - an item is a level or `target=level`; levels are trace, debug, info, warn, error and off, in
//   any letter case;
// - a target is one or more names of ASCII letters, digits, '_' or '-', joined by "::"; it
//   matches itself and every target below it ("a" matches "a::b", not "ab");
// - the longest matching target decides; a bare level sets the threshold for targets that no
//   item matches, which is info when no bare level is given;
// - when an item repeats a target, or a bare level is given twice, the later one counts;
// - anything else (a bare target, an unknown level, a second "=", other characters) makes the
//   whole text fail to parse.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "log/level.h"

namespace yavorn::log {

class Filter {
 public:
  // The "info" filter.
  Filter() = default;

  static std::optional<Filter> parse(std::string_view directives);

  bool enabled(Level level, std::string_view target) const;

  // The most verbose threshold of any item: no event below it can pass for any target.
  LevelFilter most_verbose() const;

 private:
  struct Directive {
    std::string target;
    LevelFilter threshold;
  };
  LevelFilter default_ = LevelFilter::Info;
  std::vector<Directive> directives_;  // longest target first
};

// The filter for the text of the environment variable: "info" when there is none, when it is
// not valid UTF-8, or when it does not parse as a whole.
Filter filter_from_text(std::optional<std::string_view> text);

}  // namespace yavorn::log
