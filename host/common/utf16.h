#pragma once
// Conversions between our UTF-8 text and the UTF-16 the Windows-style calls take and give.

#include <optional>
#include <string>
#include <string_view>

namespace yavorn::host {

// None for an unpaired surrogate, which UTF-8 cannot carry.
std::optional<std::string> to_utf8(std::u16string_view text);

// None for text that is not valid UTF-8 (a stray or missing continuation byte, an overlong or
// surrogate form, a value above U+10FFFF).
std::optional<std::u16string> to_utf16(std::string_view text);

}  // namespace yavorn::host
