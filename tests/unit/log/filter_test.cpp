/*
 * Pins down how a comma-separated directive text turns into a threshold per target, and which
 * threshold is left when the text cannot be used. The tables feed each text to Filter::parse() and
 * then probe the result with enabled() or most_verbose(). filter_from_text() is held to a second
 * contract: where parse() gives no filter, it still returns one, set to info. parse_level_filter()
 * is tested by itself at the end. The tests build their filters afresh and share no state, so rows
 * can be added without regard to order.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "log/filter.h"

namespace yavorn::log {
namespace {

struct Check {
  Level level;
  const char* target;
  bool enabled;
};

// One directive text with the probes run against it. The text has to parse; texts that must be
// rejected belong in the bad-item table further down.
struct FilterCase {
  const char* directives;
  std::vector<Check> checks;
};

TEST(Filter, DirectivesDecideByLevelAndMostSpecificTarget) {
  // Most rows probe both sides of a threshold, since one probe alone would also pass with a looser
  // or stricter filter. Example: in "a=debug,a::b=error" the target a::b::c matches both items,
  // a::b is the longer, so the threshold is error and Warn is refused; a::c matches only a, so
  // Debug passes.
  const FilterCase cases[] = {
      {"debug", {{Level::Debug, "x", true}, {Level::Trace, "x", false}}},
      {"WARN", {{Level::Info, "x", false}, {Level::Warn, "x", true}, {Level::Error, "x", true}}},
      {"Info", {{Level::Info, "x", true}, {Level::Debug, "x", false}}},
      {"tRaCe", {{Level::Trace, "x::y", true}}},
      {"off", {{Level::Error, "x", false}}},
      {"error", {{Level::Warn, "x", false}, {Level::Error, "x", true}}},
      // A target covers itself and what is below it, never a longer name.
      {"error,yavorn_sync::ipc=trace",
       {{Level::Trace, "yavorn_sync::ipc", true},
        {Level::Trace, "yavorn_sync::ipc::reader", true},
        {Level::Warn, "yavorn_sync::ipcx", false},
        {Level::Warn, "yavorn_sync", false},
        {Level::Error, "yavorn_sync", true}}},
      // The longest matching target wins, whatever the order of the items.
      {"a=debug,a::b=error",
       {{Level::Warn, "a::b::c", false},
        {Level::Error, "a::b", true},
        {Level::Debug, "a::c", true},
        {Level::Debug, "a", true}}},
      {"a::b=error,a=debug", {{Level::Warn, "a::b::c", false}, {Level::Debug, "a::c", true}}},
      // Without a bare level, targets no item matches stay at info.
      {"a=warn",
       {{Level::Info, "a", false},
        {Level::Info, "a::x", false},
        {Level::Info, "ab", true},
        {Level::Info, "z", true},
        {Level::Debug, "z", false}}},
      {"yavorn_sync=off", {{Level::Error, "yavorn_sync::x", false}, {Level::Error, "other", true}}},
      {"off,yavorn_sync::remote=DEBUG",
       {{Level::Error, "yavorn_sync", false}, {Level::Debug, "yavorn_sync::remote::token", true}}},
      // Blanks around items and around "=" are ignored; empty items are skipped.
      {" debug , a = error\t", {{Level::Debug, "x", true}, {Level::Warn, "a", false}}},
      {"debug,,a=error,", {{Level::Debug, "x", true}, {Level::Warn, "a::b", false}}},
      {"", {{Level::Info, "x", true}, {Level::Debug, "x", false}}},
      {" , ", {{Level::Info, "x", true}, {Level::Debug, "x", false}}},
      // The later of two items for the same thing counts.
      {"debug,error", {{Level::Warn, "x", false}}},
      {"a=debug,a=error", {{Level::Debug, "a", false}, {Level::Error, "a", true}}},
      // Target names: letters, digits, '_' and '-'; a level word can be a target.
      {"debug=trace,my-lib2=error",
       {{Level::Trace, "debug::x", true}, {Level::Warn, "my-lib2", false}}},
  };
  for (const auto& c : cases) {
    const std::optional<Filter> filter = Filter::parse(c.directives);
    // ASSERT, because the loop below dereferences the optional. A failure here ends the test, and
    // the rows after it are not run.
    ASSERT_TRUE(filter.has_value()) << '"' << c.directives << '"';
    for (const Check& check : c.checks) {
      // All rows share this line, so the message has to carry the directives, level and target to
      // tell which probe failed.
      EXPECT_EQ(filter->enabled(check.level, check.target), check.enabled)
          << '"' << c.directives << "\" level " << static_cast<int>(check.level) << " target "
          << check.target;
    }
  }
}

TEST(Filter, MostVerboseIsTheLowestThresholdOfAnyItem) {
  // The level for unmatched targets counts as an item too, even when it is only implied: "a=warn"
  // gives Info, not Warn. In "off,a=debug,b=error" the lowest threshold is a's, so the answer is
  // Debug.
  const struct {
    const char* directives;
    LevelFilter most_verbose;
  } cases[] = {
      {"", LevelFilter::Info},
      {"off", LevelFilter::Off},
      {"error,a::b=trace", LevelFilter::Trace},
      {"a=warn", LevelFilter::Info},
      {"off,a=debug,b=error", LevelFilter::Debug},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Filter::parse(c.directives)->most_verbose(), c.most_verbose) << c.directives;
  }
}

// Each bad item follows "debug," so a parser that skipped it would let DEBUG through.
TEST(Filter, AnyItemThatDoesNotParseMakesTheWholeFilterInfo) {
  // A bare target without a level, an empty name part and a stray colon are all errors. A line
  // feed is not a blank here: "a=debug\n" is rejected, although the tab in " debug , a = error\t"
  // is trimmed.
  const char* bad_items[] = {
      "verbose",   "yavorn_sync", "a=",         "=debug",         "a=verbose",     "a=b=debug",
      "a::=debug", "::a=debug",   "a:::b=info", "a:b=debug",      "a b=debug",     "a=de bug",
      "a.b=debug", "a=debug;",    "a=debug\n",  "\xc3\xa9=debug", "a[span]=debug", "info2",
  };
  for (const char* item : bad_items) {
    const std::string text = std::string("debug,") + item;
    EXPECT_FALSE(Filter::parse(text).has_value()) << text;
    const Filter filter = filter_from_text(text);
    EXPECT_FALSE(filter.enabled(Level::Debug, "a")) << text;
    // Info getting through shows that the fallback is info and not off; the Debug probe alone
    // could not tell the two apart.
    EXPECT_TRUE(filter.enabled(Level::Info, "a")) << text;
  }
}

TEST(Filter, FromEnvironmentText) {
  EXPECT_TRUE(filter_from_text("debug").enabled(Level::Debug, "x"));
  EXPECT_TRUE(filter_from_text("a=trace").enabled(Level::Trace, "a::b"));
  // Unset, or not valid UTF-8: info.
  for (const std::optional<std::string_view> text :
       {std::optional<std::string_view>{}, std::optional<std::string_view>{"debug,\xff"},
        std::optional<std::string_view>{"debug,\xed\xa0\x80"}}) {
    const Filter filter = filter_from_text(text);
    // Debug refused and Info let through together leave info as the only possible threshold.
    EXPECT_FALSE(filter.enabled(Level::Debug, "x"));
    EXPECT_TRUE(filter.enabled(Level::Info, "x"));
  }
  // The default-constructed filter is info too.
  EXPECT_FALSE(Filter{}.enabled(Level::Debug, "x"));
  EXPECT_TRUE(Filter{}.enabled(Level::Info, "x"));
}

TEST(Filter, LevelWords) {
  const struct {
    const char* text;
    // The whole word has to match in any letter case: "inf" and "warning" give nullopt. Blanks are
    // not trimmed at this level, so "info " fails here although Filter::parse() accepts blanks
    // around its items.
    std::optional<LevelFilter> level;
  } cases[] = {
      {"trace", LevelFilter::Trace}, {"DEBUG", LevelFilter::Debug},
      {"Info", LevelFilter::Info},   {"wArN", LevelFilter::Warn},
      {"ERROR", LevelFilter::Error}, {"OFF", LevelFilter::Off},
      {"warning", std::nullopt},     {"", std::nullopt},
      {"inf", std::nullopt},         {"info ", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_level_filter(c.text), c.level) << c.text;
}

}  // namespace
}  // namespace yavorn::log
