#pragma once
// The byte ends of the control channel: request lines read from a file descriptor, and the
// output the writer writes replies and events to.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace yavorn::ipc {

// Splits its input into lines at "\n", dropping that byte and one "\r" right before it; text
// after the last "\n" is a last line. Reads through an 8192-byte buffer; a line has no length
// limit.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd), buffer_(8192) {}

  // The next line; none at the end of input, on a read failure, or when the line is not
  // valid UTF-8 (all three end the channel alike).
  std::optional<std::string> next_line();

 private:
  int fd_;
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
