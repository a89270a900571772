// Splitting standard input into request lines, trimming them, and writing whole lines out.
#include <gtest/gtest.h>

#include <thread>

#include "ipc/channel_io.h"
#include "unit/ipc/channel_fixture.h"

namespace yavorn::ipc {
namespace {

using testing::Pipe;

// The lines read, a line over the limit as "<too long>".
std::vector<std::string> lines_of(const std::string& input,
                                  std::size_t max_line = kMaxRequestLine) {
  Pipe pipe;
  std::thread feeder([&] {
    pipe.write(input);
    pipe.close_write();
  });
  LineReader reader(pipe.read_end, max_line);
  std::vector<std::string> lines;
  while (auto line = reader.next_line()) {
    if (line->too_long) {
      EXPECT_TRUE(line->text.empty());
    }
    lines.push_back(line->too_long ? "<too long>" : line->text);
  }
  feeder.join();
  return lines;
}

TEST(LineReading, SplitsAtLineFeedsAndDropsOneCarriageReturn) {
  EXPECT_EQ(lines_of("a\nb\r\n\r\r\nc"), (std::vector<std::string>{"a", "b", "\r", "c"}));
  EXPECT_EQ(lines_of("a\n\nb\n"), (std::vector<std::string>{"a", "", "b"}));
  EXPECT_EQ(lines_of(""), std::vector<std::string>{});
}

TEST(LineReading, LinesUpToTheLimitAreReadWhole) {
  const std::string long_line(100'000, 'x');
  EXPECT_EQ(lines_of(long_line + "\n" + long_line),
            (std::vector<std::string>{long_line, long_line}));
  const std::string at_limit(kMaxRequestLine, 'y');
  EXPECT_EQ(lines_of(at_limit + "\r\n" + at_limit), (std::vector<std::string>{at_limit, at_limit}));
}

struct LimitCase {
  const char* name;
  std::string input;
  std::vector<std::string> lines;
};

class LineLimit : public ::testing::TestWithParam<LimitCase> {};

// With a limit of 4 bytes (the line end not counted): a longer line is marked, not kept, and
// reading goes on after its line end, spanning the reader's buffer or not.
TEST_P(LineLimit, MarksALongerLineAndReadsOn) {
  EXPECT_EQ(lines_of(GetParam().input, 4), GetParam().lines);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LineLimit,
    ::testing::Values(
        LimitCase{"AtTheLimit", "abcd\nab\n", {"abcd", "ab"}},
        LimitCase{"CarriageReturnIsTheLineEnd", "abcd\r\nx", {"abcd", "x"}},
        LimitCase{"OneByteOver", "abcde\nab\n", {"<too long>", "ab"}},
        LimitCase{"OverWithCarriageReturn", "abcde\r\nab\n", {"<too long>", "ab"}},
        LimitCase{"OnlyTheLastCarriageReturnIsTheLineEnd",
                  "abcd\r\r\nabc\r\r\n",
                  {"<too long>", "abc\r"}},
        LimitCase{"ManyBuffersLong", std::string(50'000, 'z') + "\n{}\n", {"<too long>", "{}"}},
        // Its bytes are never looked at: not UTF-8 does not end the channel here.
        LimitCase{"NotUtf8", "ab\xff\xff\xff\nab\n", {"<too long>", "ab"}},
        LimitCase{"LastLineWithoutLineEnd", "ab\nabcdef", {"ab", "<too long>"}},
        LimitCase{"LastLineEndsWithCarriageReturn", "abcd\r", {"<too long>"}},
        LimitCase{"NothingAfter", "abcdefgh\n", {"<too long>"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LineReading, EndsAtALineThatIsNotUtf8) {
  EXPECT_EQ(lines_of("a\nb\xff\nc\n"), std::vector<std::string>{"a"});
  EXPECT_EQ(lines_of("a\n\xc3"), std::vector<std::string>{"a"});
  EXPECT_EQ(lines_of("\xc3\xa9\n"), std::vector<std::string>{"\xc3\xa9"});
}

TEST(LineReading, EndsOnAReadFailure) {
  LineReader reader(-1);
  EXPECT_FALSE(reader.next_line());
}

struct TrimCase {
  std::string line;
  std::string trimmed;
};

class Trimming : public ::testing::TestWithParam<TrimCase> {};

TEST_P(Trimming, RemovesUnicodeWhiteSpaceAtBothEnds) {
  EXPECT_EQ(trim_white_space(GetParam().line), GetParam().trimmed);
}

INSTANTIATE_TEST_SUITE_P(
    Lines, Trimming,
    ::testing::Values(TrimCase{"", ""}, TrimCase{" \t\r", ""},
                      TrimCase{"\xc2\xa0", ""},                      // no-break space
                      TrimCase{"\xe3\x80\x80{}\xe2\x80\xa8", "{}"},  // ideographic, line sep.
                      TrimCase{"\xc2\x85 x \x0b\x0c", "x"},          // next line, VT, FF
                      TrimCase{" a b ", "a b"},
                      // A byte-order mark and a zero-width space are not white space.
                      TrimCase{"\xef\xbb\xbf{}", "\xef\xbb\xbf{}"},
                      TrimCase{"{}\xe2\x80\x8b", "{}\xe2\x80\x8b"}));

TEST(FdOutputs, WriteWholeLinesBeyondThePipesBuffer) {
  Pipe pipe;
  std::string received;
  std::thread reader([&] {
    char buffer[1000];
    for (;;) {
      const ssize_t n = ::read(pipe.read_end, buffer, sizeof buffer);
      if (n <= 0) return;
      received.append(buffer, static_cast<std::size_t>(n));
    }
  });
  FdOutput output(pipe.write_end);
  const std::string big(1'000'000, 'z');
  EXPECT_TRUE(output.write_all(big));
  pipe.close_write();
  reader.join();
  EXPECT_EQ(received, big);
}

TEST(FdOutputs, FailWhenNobodyReads) {
  std::signal(SIGPIPE, SIG_IGN);
  Pipe pipe;
  pipe.close_read();
  FdOutput output(pipe.write_end);
  EXPECT_FALSE(output.write_all("x\n"));
}

}  // namespace
}  // namespace yavorn::ipc
