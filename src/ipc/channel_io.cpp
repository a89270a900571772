#include "ipc/channel_io.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>
#include <unistd.h>

#include <cerrno>

#include "base/utf8.h"

namespace yavorn::ipc {

std::optional<std::string> LineReader::next_line() {
  if (done_) return std::nullopt;
  std::string line;
  for (;;) {
    for (std::size_t i = start_; i < end_; ++i) {
      if (buffer_[i] != '\n') continue;
      line.append(buffer_.data() + start_, i - start_);
      start_ = i + 1;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (!utf8::is_valid(line)) {
        done_ = true;
        return std::nullopt;
      }
      return line;
    }
    line.append(buffer_.data() + start_, end_ - start_);
    start_ = end_ = 0;
    ssize_t n = 0;
    do {
      n = ::read(fd_, buffer_.data(), buffer_.size());
    } while (n < 0 && errno == EINTR);
    if (n <= 0) {
      // The end of input delivers what is left as a last line; a read failure ends it all.
      done_ = true;
      if (n < 0 || line.empty() || !utf8::is_valid(line)) return std::nullopt;
      return line;
    }
    end_ = static_cast<std::size_t>(n);
  }
}

std::string_view trim_white_space(std::string_view line) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(line.data());
  const auto length = static_cast<std::int32_t>(line.size());
  std::int32_t begin = 0;
  while (begin < length) {
    std::int32_t next = begin;
    UChar32 c = 0;
    U8_NEXT(bytes, next, length, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    begin = next;
  }
  std::int32_t end = length;
  while (end > begin) {
    std::int32_t previous = end;
    UChar32 c = 0;
    U8_PREV(bytes, begin, previous, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    end = previous;
  }
  return line.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin));
}

bool FdOutput::write_all(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace yavorn::ipc
