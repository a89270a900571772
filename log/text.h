#pragma once
// How text reaches a log line. This library sits below every other layer, so it scans UTF-8
// itself.
//
// Escape form, used for quoted field values (and, without the first two, for everything else
// written into a line, so that no value can break a line in two or forge another one):
//   double quote -> \"    backslash -> \\    line feed -> \n    carriage return -> \r
//   tab -> \t
//   other control characters (U+0000..U+001F, U+007F, U+0080..U+009F) -> \u{hex}, lower-case
//   hex without leading zeros, e.g. ESC -> \u{1b}
//   a byte that is not part of valid UTF-8 -> \x{hex}, e.g. \x{ff}
// Every other character, non-ASCII ones included, is written as it is.

#include <cstddef>
#include <string>
#include <string_view>

namespace yavorn::log {

// The length of the valid UTF-8 sequence starting at `text[pos]`, or 0 when the bytes there do
// not start one (overlong forms, surrogates and values above U+10FFFF are invalid).
std::size_t utf8_sequence_length(std::string_view text, std::size_t pos);

bool is_valid_utf8(std::string_view text);

// Appends `text` in double quotes with the escapes above.
void append_quoted(std::string& out, std::string_view text);

// Appends `text` without quotes; only control characters and invalid bytes are escaped.
void append_display(std::string& out, std::string_view text);

}  // namespace yavorn::log
