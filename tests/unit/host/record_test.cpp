// The placeholder record's text form and the range list: what reads back, what is refused.
#include "host/files/record.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/refused_calls.h"
#include "support/temp_dir.h"

namespace yavorn::host::record {
namespace {

// The values are picked to catch narrowing: the sizes and times need more than 32 bits and the
// modification time is negative. The refusal test below edits the encoded text of this record by
// literal strings such as "pin=2", "inode=99" and "held_mode=644", so a value changed here has to
// be changed there too.
CfRecord sample() {
  CfRecord r;
  r.directory = false;
  r.in_sync = true;
  r.full = false;
  r.pin = CF_PIN_STATE_UNPINNED;
  r.size = 123456789012;
  r.stamp_size = 123456789012;
  r.stamp_mtime = -5;
  r.inode = 99;
  r.birth = 1700000000123456789;
  r.created = 133000000000000000;
  r.held_mode = 0644;
  return r;
}

// Compares field by field, so a field added to CfRecord must be added here as well, or the round
// trip would pass without checking it.
bool same(const CfRecord& a, const CfRecord& b) {
  return a.directory == b.directory && a.in_sync == b.in_sync && a.full == b.full &&
         a.pin == b.pin && a.size == b.size && a.stamp_size == b.stamp_size &&
         a.stamp_mtime == b.stamp_mtime && a.inode == b.inode && a.birth == b.birth &&
         a.created == b.created && a.held_mode == b.held_mode;
}

TEST(PlaceholderRecord, EveryFieldReadsBack) {
  const CfRecord r = sample();
  const auto back = parse(encode(r));
  ASSERT_TRUE(back);
  EXPECT_TRUE(same(*back, r));

  // A record left mostly at its defaults covers the optional mode: an absent held_mode has to come
  // back absent, not as a mode of 0.
  CfRecord folder;
  folder.directory = true;
  folder.pin = CF_PIN_STATE_INHERIT;
  const auto folder_back = parse(encode(folder));
  ASSERT_TRUE(folder_back);
  EXPECT_TRUE(same(*folder_back, folder));
  EXPECT_FALSE(folder_back->held_mode.has_value());
}

TEST(PlaceholderRecord, ATextThatIsNotExactlyARecordIsRefused) {
  const std::string good = encode(sample());
  // Changes the first match only. If the text to replace is not there, the expectation reports it
  // and the good text comes back unchanged, so a changed encoding cannot make a case pass by
  // accident.
  auto replaced = [&](const std::string& from, const std::string& to) {
    std::string text = good;
    const auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
  };
  // Apart from the empty text, each case makes one edit to a text that parses, so the refusal
  // comes from that edit. The repeated key carries the value it already had, which shows that even
  // an agreeing duplicate is refused. 17777 has only octal digits and fails on its range alone,
  // while 9 is no octal digit at all.
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"empty", ""},
      {"no final line break", good.substr(0, good.size() - 1)},
      {"another version", replaced("yavorn-cf 1", "yavorn-cf 2")},
      {"not a placeholder", replaced("placeholder=1", "placeholder=0")},
      {"a flag that is not 0 or 1", replaced("in_sync=1", "in_sync=yes")},
      {"a pin past 4", replaced("pin=2", "pin=5")},
      {"a negative size", replaced("size=123456789012\n", "size=-1\n")},
      {"a number with a sign", replaced("inode=99", "inode=+99")},
      {"a mode that is not octal", replaced("held_mode=644", "held_mode=9")},
      {"a mode past 07777", replaced("held_mode=644", "held_mode=17777")},
      {"a missing key", replaced("full=0\n", "")},
      {"a key twice", good + "pin=2\n"},
      {"an unknown key", good + "colour=blue\n"},
      {"a line without =", replaced("full=0", "full")},
      {"an empty line", replaced("\nfull=0", "\n\nfull=0")},
  };
  for (const auto& [what, text] : cases) EXPECT_FALSE(parse(text)) << what;
}

TEST(PlaceholderRanges, MergedInOrderAndRefusedWhenMalformed) {
  // Empty text is a valid list with nothing in it, which differs from the refusals further down,
  // where no list comes back.
  EXPECT_EQ(parse_ranges("").value(), std::vector<ByteRange>{});
  // Sorted by offset, the pieces cover 0 to 4096, 4096 to 8192 and 8192 to 12288. Ranges that
  // merely touch are joined, so one range of 12288 bytes is left.
  EXPECT_EQ(parse_ranges("8192+4096,0+4096,4096+4096").value(),
            (std::vector<ByteRange>{{0, 12288}}));
  // 4000+10 ends at 4010, inside the first range, so merging must keep the larger end, 4096. The
  // gap from 4096 to 8192 keeps the last range apart.
  EXPECT_EQ(parse_ranges("0+4096,8192+100,4000+10").value(),
            (std::vector<ByteRange>{{0, 4096}, {8192, 100}}));
  EXPECT_EQ(parse_ranges("5+0").value(), std::vector<ByteRange>{}) << "empty ranges are dropped";
  // The last text is the largest 64-bit offset plus a length of 2: each number fits alone, but the
  // end of the range would wrap around.
  for (const char* bad : {",", "1", "1+", "+1", "1+2,", "a+1", "1+2+3", "18446744073709551615+2"}) {
    EXPECT_FALSE(parse_ranges(bad)) << bad;
  }
  const std::vector<ByteRange> ranges = {{0, 4096}, {8192, 4096}};
  EXPECT_EQ(encode_ranges(ranges), "0+4096,8192+4096");
  EXPECT_EQ(parse_ranges(encode_ranges(ranges)).value(), ranges);
}

TEST(PlaceholderRanges, FirstMissingByteAndCoverage) {
  const std::vector<ByteRange> ranges = {{0, 4096}, {8192, 4096}};
  struct Case {
    std::uint64_t from;
    std::uint64_t size;
    std::uint64_t first_missing;
  };
  // A range does not include its end, so 4096 is itself missing when the search starts there. From
  // 9000 the range runs on to 12288, but the answer stops at the size, 10000, which means that
  // nothing is missing up to the end of the file. A start outside the ranges, 13000, is its own
  // answer.
  const Case cases[] = {{0, 20000, 4096},     {100, 20000, 4096},   {4096, 20000, 4096},
                        {8192, 20000, 12288}, {9000, 10000, 10000}, {13000, 20000, 13000},
                        {0, 3000, 3000}};
  for (const Case& c : cases)
    EXPECT_EQ(first_missing(ranges, c.from, c.size), c.first_missing) << c.from;
  EXPECT_EQ(covered(ranges, 20000), 8192u);
  // The second range starts at 8192, so only 10000 - 8192 = 1808 of its bytes count.
  EXPECT_EQ(covered(ranges, 10000), 4096u + 1808u) << "cut at the end of the file";
  EXPECT_EQ(covered(ranges, 100), 100u);
  EXPECT_EQ(covered({}, 100), 0u);
}

TEST(ProcessUmask, ReadWithoutBeingChanged) {
  // umask gives the old mask only while setting a new one, so 022 serves just to fetch it. The
  // mask belongs to the whole process and is put back at the end for the tests that follow.
  const mode_t saved = ::umask(022);
  for (const mode_t mask : {mode_t{0}, mode_t{02}, mode_t{022}, mode_t{077}, mode_t{0777}}) {
    ::umask(mask);
    EXPECT_EQ(current_umask(), mask) << std::oct << mask;
    // Reading it leaves it as it was.
    EXPECT_EQ(::umask(mask), mask);
  }
  ::umask(saved);
}

}  // namespace
}  // namespace yavorn::host::record

namespace yavorn::host::record {
namespace {

// A record is bound to its item and checked against it with one statx, which gives the inode
// and the birth time of the same item together: here the kernel refuses every stat call, and
// the record of a file is still read by its path, and written and read through a descriptor.
TEST(PlaceholderRecordBinding, WrittenAndCheckedWithOneStatxOfTheItem) {
  // An ordinary user's attribute calls look at the item's mode first (kept aside or not).
  if (::geteuid() != 0) GTEST_SKIP() << "root's attribute calls alone go without a stat";
  test::TempDir dir;
  const std::string path = (dir.path() / "file").string();
  // Five bytes, the size that the loaded stat data is compared with below.
  test::write_file(path, "bytes");
  CfRecord r;
  r.full = true;
  r.in_sync = true;
  ASSERT_EQ(save(Node{path, false}, r), 0);
  // Loaded while stat calls still work, as the reference for the inode number.
  const auto before = load(Node{path, false});
  ASSERT_TRUE(before) << before.error();
  ASSERT_EQ(before->kind, RecordKind::Placeholder);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // This path names the file only while fd is open, so the descriptor is closed after the
  // refused-call run.
  const Node by_descriptor{"/proc/self/fd/" + std::to_string(fd), true};
  // The body returns a different number for each step that fails, so the final comparison shows
  // which it was: 1 for the save, 2 for the load or its kind, 3 for the birth time, 4 for the
  // inode or size.
  const int code = test::with_calls_refused({SYS_newfstatat, SYS_fstat}, EPERM, [&] {
    if (save(by_descriptor, r) != 0) return 1;
    for (const Node& node : {Node{path, false}, by_descriptor}) {
      const auto loaded = load(node);
      if (!loaded || loaded->kind != RecordKind::Placeholder) return 2;
      if (!loaded->birth || *loaded->birth != loaded->record->birth) return 3;
      if (loaded->st.st_ino != before->st.st_ino || loaded->st.st_size != 5) return 4;
    }
    return 0;
  });
  ::close(fd);
  EXPECT_EQ(code, 0);
}

}  // namespace
}  // namespace yavorn::host::record
