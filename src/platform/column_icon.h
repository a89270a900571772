#pragma once
// The icon file of the Explorer register columns, "register-column.ico", held in the program:
// a Windows icon of three 32-bit images, 16, 24 and 32 pixels square (7886 bytes).

#include <cstdint>
#include <vector>

namespace yavorn::platform {

inline constexpr std::size_t kColumnIconSize = 7886;

const std::vector<std::uint8_t>& column_icon_bytes();

}  // namespace yavorn::platform
