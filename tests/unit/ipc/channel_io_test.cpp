// Splitting standard input into request lines, trimming them, and writing whole lines out.
#include <gtest/gtest.h>

#include <thread>

#include "ipc/channel_io.h"
#include "unit/ipc/channel_fixture.h"

namespace yavorn::ipc {
namespace {

using testing::Pipe;

std::vector<std::string> lines_of(const std::string& input) {
  Pipe pipe;
  std::thread feeder([&] {
    pipe.write(input);
    pipe.close_write();
  });
  LineReader reader(pipe.read_end);
  std::vector<std::string> lines;
  while (auto line = reader.next_line()) lines.push_back(*line);
  feeder.join();
  return lines;
}

TEST(LineReading, SplitsAtLineFeedsAndDropsOneCarriageReturn) {
  EXPECT_EQ(lines_of("a\nb\r\n\r\r\nc"), (std::vector<std::string>{"a", "b", "\r", "c"}));
  EXPECT_EQ(lines_of("a\n\nb\n"), (std::vector<std::string>{"a", "", "b"}));
  EXPECT_EQ(lines_of(""), std::vector<std::string>{});
}

TEST(LineReading, HasNoLengthLimit) {
  const std::string long_line(100'000, 'x');
  EXPECT_EQ(lines_of(long_line + "\n" + long_line),
            (std::vector<std::string>{long_line, long_line}));
}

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
