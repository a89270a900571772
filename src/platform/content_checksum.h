#pragma once
// The agent's one way of computing a local file's checksum in the service's form (base64 of
// the SHA-256 of its bytes), read through the platform in 4 MiB pieces so that memory stays
// bounded for any file size.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/engine_error.h"
#include "platform/platform.h"

namespace yavorn::platform {

// The checksum of the file's first `size` bytes: exactly the bytes a caller that queued that
// size will send, whatever the file grew to since. A shorter file ends the reading early. A
// read failure is returned as it is.
Result<std::string> content_checksum(Platform& platform, const DriveRoot& root,
                                     std::string_view path, std::uint64_t size);

}  // namespace yavorn::platform
