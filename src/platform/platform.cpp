#include "platform/platform.h"

#include <fmt/format.h>

namespace yavorn::platform {

EngineError illegal_path(std::string_view path) {
  return EngineError::other(fmt::format("illegal engine path {}", path));
}

}  // namespace yavorn::platform
