#pragma once
// UTF-8 checks and repairs shared by every reader of outside text (arguments, environment,
// service answers, file names).

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace yavorn::utf8 {

// The length of the valid UTF-8 sequence starting at `text[pos]`, or 0 when the bytes there
// do not start one (overlong forms, surrogates and values above U+10FFFF are invalid).
std::size_t sequence_length(std::string_view text, std::size_t pos);

bool is_valid(std::string_view text);

// The text with each maximal invalid subpart replaced by U+FFFD, as the Unicode standard's
// recommended practice (and the WHATWG decoder) does it.
std::string to_lossy(std::string_view text);

// The number of Unicode scalar values of a valid UTF-8 text.
std::size_t count_scalars(std::string_view text);

// The byte length of the first `n` scalar values of a valid UTF-8 text (all of it when it
// holds fewer).
std::size_t prefix_bytes(std::string_view text, std::size_t n);

// Appends the UTF-8 form of a scalar value.
void append(std::string& out, char32_t scalar);

// The value of an environment variable, or none when it is unset or not valid UTF-8.
std::optional<std::string> env_text(const char* name);

}  // namespace yavorn::utf8
