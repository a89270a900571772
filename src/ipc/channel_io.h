#pragma once
// The byte ends of the control channel: request lines read from a file descriptor, and the
// output the writer writes replies and events to.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace yavorn::ipc {

// The longest request line the channel reads, its line end not counted. A longer line is
// answered as a bad request and passed over without being kept: a line is held whole in memory
// while it is read, so without a limit one endless line would take all of it.
inline constexpr std::size_t kMaxRequestLine = 16 * 1024 * 1024;

struct InputLine {
  std::string text;
  // The line was longer than the limit: its bytes were passed over and `text` is empty.
  bool too_long = false;
};

// Splits its input into lines at "\n", dropping that byte and one "\r" right before it; text
// after the last "\n" is a last line. Reads through an 8192-byte buffer.
class LineReader {
 public:
  explicit LineReader(int fd, std::size_t max_line = kMaxRequestLine)
      : fd_(fd), max_line_(max_line), buffer_(8192) {}

  // The next line; none at the end of input, on a read failure, or when the line is not
  // valid UTF-8 (all three end the channel alike). A line over the limit is not looked at:
  // it comes back marked, whatever its bytes, and reading goes on after its line end.
  std::optional<InputLine> next_line();

 private:
  int fd_;
  std::size_t max_line_;
  std::vector<char> buffer_;
  std::size_t start_ = 0;
  std::size_t end_ = 0;
  bool done_ = false;
};

// The line without the characters of the Unicode White_Space property at either end.
std::string_view trim_white_space(std::string_view line);

class Output {
 public:
  virtual ~Output() = default;
  // Writes all of `bytes`, continuing after partial writes; false on a failure (a write that
  // accepts nothing counts as one).
  virtual bool write_all(std::string_view bytes) = 0;
  // Failures are not reported: a failed flush is ignored.
  virtual void flush() = 0;
};

// A file descriptor (standard output). Writes are unbuffered, so flushing has nothing to do.
class FdOutput final : public Output {
 public:
  explicit FdOutput(int fd) : fd_(fd) {}
  bool write_all(std::string_view bytes) override;
  void flush() override {}

 private:
  int fd_;
};

}  // namespace yavorn::ipc
