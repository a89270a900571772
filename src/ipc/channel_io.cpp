#include "ipc/channel_io.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>
#include <unistd.h>

#include <cerrno>

#include "base/utf8.h"

namespace yavorn::ipc {

std::optional<InputLine> LineReader::next_line() {
  if (done_) return std::nullopt;
  InputLine line;
  // Until its "\n" is found a line may hold one byte more: the "\r" of a "\r\n" line end.
  const auto keep = [&](std::size_t from, std::size_t to) {
    if (line.too_long) return;
    if (line.text.size() + (to - from) > max_line_ + 1) {
      line.too_long = true;
      std::string().swap(line.text);
      return;
    }
    line.text.append(buffer_.data() + from, to - from);
  };
  // A whole line: marked when over the limit, none when not UTF-8.
  const auto finish = [&]() -> std::optional<InputLine> {
    if (!line.too_long && line.text.size() > max_line_) {
      line.too_long = true;
      std::string().swap(line.text);
    }
    if (!line.too_long && !utf8::is_valid(line.text)) {
      done_ = true;
      return std::nullopt;
    }
    return std::move(line);
  };
  for (;;) {
    for (std::size_t i = start_; i < end_; ++i) {
      if (buffer_[i] != '\n') continue;
      keep(start_, i);
      start_ = i + 1;
      if (!line.text.empty() && line.text.back() == '\r') line.text.pop_back();
      return finish();
    }
    keep(start_, end_);
    start_ = end_ = 0;
    ssize_t n = 0;
    do {
      n = ::read(fd_, buffer_.data(), buffer_.size());
    } while (n < 0 && errno == EINTR);
    if (n <= 0) {
      // The end of input delivers what is left as a last line; a read failure ends it all.
      done_ = true;
      if (n < 0 || (line.text.empty() && !line.too_long)) return std::nullopt;
      return finish();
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
