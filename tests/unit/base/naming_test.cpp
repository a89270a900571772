#include "base/naming.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/utf8.h"
#include "support/temp_dir.h"

namespace yavorn::naming {
namespace {

namespace fs = std::filesystem;

std::string repeat(std::string_view piece, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out.append(piece);
  return out;
}

// ---- cleaning of names and labels

struct CleanCase {
  std::string input;
  std::string as_name;
  std::string as_label;
};

TEST(NamingSanitize, ReplacesForbiddenCharactersOneForOne) {
  const std::vector<CleanCase> cases = {
      {"a:b|c", "a b c", "a b c"},
      {"Q1 (final)", "Q1 (final)", "Q1  final "},
      {"\"*/:<>?\\|", "         ", "         "},
      {std::string("a\0b\t\n\x1F\x20z", 8), "a b    z", "a b    z"},
      // U+007F and everything above it stay, as do leading and trailing blanks and dots.
      {"\x7F\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\x7F\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80",
       "\x7F\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {" .name. ", " .name. ", " .name. "},
      {"[a]{b}'c'!", "[a]{b}'c'!", "[a]{b}'c'!"},
      // Invalid input is repaired, then cleaned.
      {"a\xFF:", "a\xEF\xBF\xBD ", "a\xEF\xBF\xBD "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    const std::string name = sanitize_name(c.input);
    const std::string label = sanitize_label(c.input);
    EXPECT_EQ(name, c.as_name);
    EXPECT_EQ(label, c.as_label);
    EXPECT_EQ(utf8::count_scalars(name), utf8::count_scalars(utf8::to_lossy(c.input)));
  }
}

TEST(NamingDeviceLabel, CleansJoinsAndCuts) {
  const std::string x60(60, 'x');
  const std::string e45 = repeat("\xC3\xA9", 45);
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"  Anna's PC (2)  ", "Anna's PC 2"},
      {" ( ) : * | \t", std::string(kNoDeviceName)},
      {"", std::string(kNoDeviceName)},
      {x60, std::string(40, 'x')},
      // Counts are characters: 40 two-byte letters, not 40 bytes.
      {e45, repeat("\xC3\xA9", 40)},
      // Every White_Space character separates; a zero-width space (not White_Space) does not.
      {"a\xC2\xA0\xE3\x80\x80"
       "b\xE2\x80\xA8"
       "c\xC2\x85\xE2\x80\xAF"
       "d\x0B"
       "e",
       "a b c d e"},
      {"a\xE2\x80\x8B"
       "b",
       "a\xE2\x80\x8B"
       "b"},
      // The cut comes after the joining, so a blank just before it stays at the end.
      {std::string(39, 'x') + "   tail", std::string(39, 'x') + " "},
      {"PC:7/home", "PC 7 home"},
  };
  for (const auto& [name, label] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(device_label(name), label);
  }
}

// ---- stems and extensions

TEST(NamingSplit, SplitsAtTheLastInnerDot) {
  struct Case {
    std::string name, stem, extension;
  };
  const std::vector<Case> cases = {
      {"report.final.docx", "report.final", ".docx"},
      {".hidden", ".hidden", ""},
      {"notes.", "notes.", ""},
      {".config.json", ".config", ".json"},
      {"README", "README", ""},
      {"", "", ""},
      {".", ".", ""},
      {"a.b", "a", ".b"},
      {"\xC3\xA9t\xC3\xA9.\xC3\xBC", "\xC3\xA9t\xC3\xA9", ".\xC3\xBC"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const SplitName split = split_extension(c.name);
    EXPECT_EQ(split.stem, c.stem);
    EXPECT_EQ(split.extension, c.extension);
  }
}

TEST(NamingTruncate, KeepsTheFirst120Characters) {
  EXPECT_EQ(truncate_stem(repeat("\xE2\x82\xAC", 130)), repeat("\xE2\x82\xAC", 120));
  EXPECT_EQ(truncate_stem(std::string(120, 'a')), std::string(120, 'a'));
  EXPECT_EQ(truncate_stem("short"), "short");
}

TEST(NamingStripMarker, RemovesOneEarlierMarkerOfTheSameWord) {
  struct Case {
    std::string stem, word, expected;
  };
  const std::vector<Case> cases = {
      {"report (edited on PC 2024-01-01) (2)", "edited", "report"},
      {"report (edited on PC 2024-01-01)", "edited", "report"},
      {"report (3)", "edited", "report (3)"},
      {"report (conflicted copy on PC 2024-01-01)", "edited",
       "report (conflicted copy on PC 2024-01-01)"},
      {"report (conflicted copy on PC 2024-01-01) (12)", "conflicted copy", "report"},
      {"report (edited)", "edited", "report (edited)"},
      {"report ()", "edited", "report ()"},
      // Only a counter of digits is looked through.
      {"report (edited on PC 2024-01-01) (x)", "edited", "report (edited on PC 2024-01-01) (x)"},
      {"report (edited on PC 2024-01-01) ()", "edited", "report (edited on PC 2024-01-01) ()"},
      // One counter only, and the marker must follow a blank.
      {"a (edited on b) (2) (3)", "edited", "a (edited on b) (2) (3)"},
      {"(edited on PC 2024-01-01)", "edited", "(edited on PC 2024-01-01)"},
      // An earlier counter before the marker belongs to the stem.
      {"report (2) (edited on PC 2024-01-01)", "edited", "report (2)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stem);
    EXPECT_EQ(strip_marker(c.stem, c.word), c.expected);
  }
}

// ---- copy names

enum class Copy { Conflicted, Edited };

std::string copy(Copy kind, std::string_view name, std::string_view label, std::string_view date,
                 std::uint32_t attempt) {
  return kind == Copy::Conflicted ? conflicted_copy_name(name, label, date, attempt)
                                  : edited_copy_name(name, label, date, attempt);
}

TEST(NamingCopyName, FillsTheTemplatesWithOneMarker) {
  struct Case {
    Copy kind;
    std::string name;
    std::uint32_t attempt;
    std::string expected;
  };
  const std::string d = "2024-03-05";
  const std::vector<Case> cases = {
      {Copy::Conflicted, "Budget.xlsx", 0, "Budget (conflicted copy on PC-7 2024-03-05).xlsx"},
      {Copy::Conflicted, "Budget.xlsx", 1, "Budget (conflicted copy on PC-7 2024-03-05) (2).xlsx"},
      {Copy::Conflicted, "Budget.xlsx", 9, "Budget (conflicted copy on PC-7 2024-03-05) (10).xlsx"},
      // A copy of a copy, with or without its counter, carries one marker.
      {Copy::Conflicted, "Budget (conflicted copy on OLD 2023-01-01).xlsx", 0,
       "Budget (conflicted copy on PC-7 2024-03-05).xlsx"},
      {Copy::Conflicted, "Budget (conflicted copy on OLD 2023-01-01) (4).xlsx", 2,
       "Budget (conflicted copy on PC-7 2024-03-05) (3).xlsx"},
      {Copy::Edited, "report.docx", 0, "report (edited on PC-7 2024-03-05).docx"},
      {Copy::Edited, "report (edited on OLD 2023-01-01) (2).docx", 1,
       "report (edited on PC-7 2024-03-05) (2).docx"},
      // Each kind strips its own word only.
      {Copy::Edited, "r (conflicted copy on OLD 2023-01-01).docx", 0,
       "r (conflicted copy on OLD 2023-01-01) (edited on PC-7 2024-03-05).docx"},
      {Copy::Conflicted, "r (edited on OLD 2023-01-01).docx", 0,
       "r (edited on OLD 2023-01-01) (conflicted copy on PC-7 2024-03-05).docx"},
      {Copy::Conflicted, ".hidden", 0, ".hidden (conflicted copy on PC-7 2024-03-05)"},
      {Copy::Edited, "a.tar.gz", 0, "a.tar (edited on PC-7 2024-03-05).gz"},
      // The last attempt counts on instead of wrapping.
      {Copy::Conflicted, "x.txt", std::numeric_limits<std::uint32_t>::max(),
       "x (conflicted copy on PC-7 2024-03-05) (4294967296).txt"},
      // The 120-character cut comes after the marker is stripped; the extension stays whole.
      {Copy::Conflicted, std::string(130, 's') + ".longextension", 0,
       std::string(120, 's') + " (conflicted copy on PC-7 2024-03-05).longextension"},
      {Copy::Conflicted, std::string(110, 's') + " (conflicted copy on OLD 2023-01-01).txt", 0,
       std::string(110, 's') + " (conflicted copy on PC-7 2024-03-05).txt"},
      // Invalid names are repaired rather than carried into the copy.
      {Copy::Edited, "bad\xFF.txt", 0, "bad\xEF\xBF\xBD (edited on PC-7 2024-03-05).txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(copy(c.kind, c.name, "PC-7", d, c.attempt), c.expected);
  }
}

TEST(NamingCopyName, ShortensTheStemOnACharacterBoundaryToFit255Bytes) {
  const std::string smile = "\xF0\x9F\x98\x80";  // four bytes
  const std::string euro = "\xE2\x82\xAC";       // three bytes
  struct Case {
    Copy kind;
    std::string stem;
    std::string extension;
    std::uint32_t attempt;
    std::string expected_stem;
  };
  // " (conflicted copy on PC 2024-01-01)" is 35 bytes, " (edited on PC 2024-01-01)" 26.
  const std::vector<Case> cases = {
      // 255 - 35 - 4 = 216 bytes for the stem: 72 three-byte characters exactly.
      {Copy::Conflicted, repeat(euro, 120), ".txt", 0, repeat(euro, 72)},
      // 216 bytes: "a" and 53 four-byte characters (217 would split the 54th).
      {Copy::Conflicted, "a" + repeat(smile, 119), ".txt", 0, "a" + repeat(smile, 53)},
      // The counter " (5)" takes 4 bytes more: 212 bytes, "a" and 52.
      {Copy::Conflicted, "a" + repeat(smile, 119), ".txt", 4, "a" + repeat(smile, 52)},
      // 255 - 26 - 5 = 224 bytes: 74 three-byte characters and two one-byte ones.
      {Copy::Edited, "ab" + repeat(euro, 118), ".docx", 0, "ab" + repeat(euro, 74)},
      // A long extension leaves little: 255 - 35 - 201 = 19 bytes, 6 three-byte characters.
      {Copy::Conflicted, repeat(euro, 10), "." + std::string(200, 'e'), 0, repeat(euro, 6)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stem + c.extension);
    const std::string name = copy(c.kind, c.stem + c.extension, "PC", "2024-01-01", c.attempt);
    const std::string marker =
        (c.kind == Copy::Conflicted ? " (conflicted copy on PC 2024-01-01)"
                                    : " (edited on PC 2024-01-01)") +
        (c.attempt == 0 ? std::string() : " (" + std::to_string(c.attempt + 1) + ")");
    EXPECT_EQ(name, c.expected_stem + marker + c.extension);
    EXPECT_LE(name.size(), kLongestNameBytes);
    EXPECT_TRUE(utf8::is_valid(name));
  }
}

TEST(NamingCopyName, KeepsTheExtensionWhenNothingCanMakeRoom) {
  // Marker and extension alone exceed the limit: cutting the stem would lose it for nothing.
  const std::string extension = "." + std::string(230, 'e');
  EXPECT_EQ(conflicted_copy_name("stem" + extension, "PC", "2024-01-01", 0),
            "stem (conflicted copy on PC 2024-01-01)" + extension);
}

// ---- ignored names

TEST(NamingIgnored, MatchesAfterFullUnicodeLowerCasing) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"Thumbs.DB", true},
      {"THUMBS.DB", true},
      {"thumbs.db", true},
      {"Desktop.INI", true},
      {".DS_Store", true},
      {"~$Budget.xlsx", true},
      {"~$", true},
      {".~lock.report.odt#", true},
      {".~LOCK.X", true},
      {"X.TMP", true},
      {".tmp", true},
      {"drawing.DWL", true},
      {"drawing.dwl2", true},
      {"old.Bak", true},
      {"video.mp4.YAVORN-PARTIAL", true},
      // Non-ASCII capitals lower-case too: KELVIN SIGN becomes "k", Ä becomes ä.
      {"notes.BA\xE2\x84\xAA", true},
      {"\xC3\x84RGER.TMP", true},
      // İ lower-cases to "i" and a combining dot: no longer "desktop.ini".
      {"\xC4\xB0.TMP", true},
      {"DESKTOP.\xC4\xB0NI", false},
      {"a", false},
      {"~", false},
      {"", false},
      {"report.tmp.docx", false},
      {"thumbs.db.txt", false},
      {"mythumbs.db", false},
      {".~lock", false},
      {"tmp", false},
      {"x.dwl3", false},
      {"\xC3\x84rger.txt", false},
      {"bad\xFF.doc", false},
      {"bad\xFF.TMP", true},
  };
  for (const auto& [name, ignored] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(is_ignored_name(name), ignored);
  }
}

// ---- local temporaries and refused characters

TEST(NamingLocalTemporary, KnowsTheLinuxEditorsOwnFiles) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {".notes.txt.swp", true},
      {".notes.txt.swo", true},
      {".notes.txt.swa", true},
      {".notes.txt.swx", true},
      {"..swp", true},
      {"#notes.txt#", true},
      {"##", true},
      {".#notes.txt", true},
      {"notes.txt~", true},
      {"~", true},
      {".goutputstream-7XQ2K1", true},
      // vim's letters run from p back to a only.
      {".notes.txt.swq", false},
      {".notes.txt.swz", false},
      {"notes.txt.swp", false},
      {".swp", false},
      {".notes.txt.SWP", false},
      {"#notes.txt", false},
      {"notes#", false},
      {"#", false},
      {"~notes.txt", false},
      {"notes.txt", false},
      {".goutputstream", false},
      {"", false},
  };
  for (const auto& [name, temporary] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(is_local_temporary(name), temporary);
  }
}

TEST(NamingLocalTemporary, LeavesTheSharedIgnoreRuleAsItIs) {
  // The sync engine shares is_ignored_name: a service document named like an editor's file is
  // still projected.
  for (const std::string name :
       {".notes.txt.swp", "#notes.txt#", ".#notes.txt", "notes.txt~", ".goutputstream-7XQ2K1"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(is_ignored_name(name));
  }
}

TEST(NamingRefusedCharacter, FindsTheFirstCharacterTheServiceDoesNotTake) {
  const std::vector<std::pair<std::string, std::optional<char>>> cases = {
      {"plain name.txt", std::nullopt},
      {"a:b.txt", ':'},
      {"a\\b.txt", '\\'},
      {"a*b.txt", '*'},
      {"why?.txt", '?'},
      {"Organisation/x?y/a*b.txt", '?'},
      {"<>|\"", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, character] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(refused_character(text), character);
  }
}

// ---- free names

TEST(NamingFreeName, FindsTheFirstFreeNumberedName) {
  test::TempDir dir;
  test::write_file(dir / "a.txt", "1");
  test::write_file(dir / "a (2).txt", "2");
  test::write_file(dir / ".env", "3");
  test::write_file(dir / "r.final.docx", "4");
  fs::create_directory(dir / "docs");
  // A dangling link is an existing name: the link itself is what would be overwritten.
  fs::create_symlink(dir / "missing", dir / "link.txt");
  fs::create_symlink(dir / "missing", dir / "b.txt");
  test::write_file(dir / "b (2).txt", "5");

  const std::vector<std::pair<fs::path, fs::path>> cases = {
      {dir / "new.txt", dir / "new.txt"}, {dir / "a.txt", dir / "a (3).txt"},
      {dir / ".env", dir / ".env (2)"},   {dir / "r.final.docx", dir / "r.final (2).docx"},
      {dir / "docs", dir / "docs (2)"},   {dir / "link.txt", dir / "link (2).txt"},
      {dir / "b.txt", dir / "b (3).txt"}, {dir / "docs" / "", dir / "docs (2)"},
  };
  for (const auto& [path, expected] : cases) {
    SCOPED_TRACE(path.string());
    EXPECT_EQ(free_name(path), expected);
  }
}

TEST(NamingFreeName, ShortensTheStemSoTheNumberedNameFits255Bytes) {
  test::TempDir dir;
  const std::string e_acute = "\xC3\xA9";                         // two bytes
  const std::string long_ascii = std::string(250, 'a') + ".txt";  // 254 bytes
  const std::string long_accented = repeat(e_acute, 125) + ".txt";
  const std::string exact = std::string(247, 'b') + ".txt";  // " (2)" still fits: 255 bytes
  for (const auto& name : {long_ascii, long_accented, exact}) test::write_file(dir / name, "x");
  // The first shortened candidate is taken too: the next number is tried, shortened alike.
  test::write_file(dir / (std::string(247, 'a') + " (2).txt"), "x");

  const std::vector<std::pair<fs::path, fs::path>> cases = {
      {dir / long_ascii, dir / (std::string(247, 'a') + " (3).txt")},
      // 247 bytes left for the stem: 123 two-byte characters, never half of the 124th.
      {dir / long_accented, dir / (repeat(e_acute, 123) + " (2).txt")},
      {dir / exact, dir / (std::string(247, 'b') + " (2).txt")},
  };
  for (const auto& [path, expected] : cases) {
    SCOPED_TRACE(path.filename().string());
    const fs::path found = free_name(path);
    EXPECT_EQ(found, expected);
    EXPECT_LE(found.filename().string().size(), kLongestNameBytes);
    // The name can really be created.
    test::write_file(found, "new");
    EXPECT_EQ(test::read_file(found), "new");
  }
}

// ---- device name

struct DeviceCase {
  std::map<std::string, std::string> env;
  std::optional<std::string> host_name;
  std::string expected;
};

TEST(NamingDeviceName, FallsBackInOrder) {
  const std::string bad = "bad\xFF";
  const std::vector<DeviceCase> cases = {
      {{{"COMPUTERNAME", "WS-1"}, {"HOSTNAME", "build-07"}}, "box", "WS-1"},
      {{{"COMPUTERNAME", ""}, {"HOSTNAME", "build-07"}}, "box", ""},
      {{{"HOSTNAME", "build-07"}}, "box", "box"},
      {{{"HOSTNAME", "build-07"}}, std::nullopt, "build-07"},
      {{{"COMPUTERNAME", bad}, {"HOSTNAME", "build-07"}}, "box", "box"},
      {{{"COMPUTERNAME", bad}, {"HOSTNAME", "build-07"}}, std::nullopt, "build-07"},
      {{{"HOSTNAME", "build-07"}}, bad, "build-07"},
      {{{"HOSTNAME", "build-07"}}, "", "build-07"},
      {{{"HOSTNAME", ""}}, std::nullopt, ""},
      {{{"HOSTNAME", bad}}, std::nullopt, std::string(kNoDeviceName)},
      {{}, std::nullopt, std::string(kNoDeviceName)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    const auto env = [&](const char* name) -> std::optional<std::string> {
      const auto it = c.env.find(name);
      if (it == c.env.end()) return std::nullopt;
      return it->second;
    };
    const auto host = [&] { return c.host_name; };
    EXPECT_EQ(device_name(env, host), c.expected);
  }
}

TEST(NamingDeviceName, ReadsTheProcessEnvironment) {
  const std::optional<std::string> saved = host::process_env("COMPUTERNAME");
  setenv("COMPUTERNAME", "desk-\xC3\xA9", 1);
  EXPECT_EQ(device_name(), "desk-\xC3\xA9");
  unsetenv("COMPUTERNAME");
  const std::optional<std::string> host_name = host::system_host_name();
  if (host_name) {
    EXPECT_EQ(device_name(), *host_name);
  }
  if (saved) setenv("COMPUTERNAME", saved->c_str(), 1);
}

}  // namespace
}  // namespace yavorn::naming
