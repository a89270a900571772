#pragma once
// A file a test plants to tell that the code under test left it alone: its bytes, its mode
// and its owner, read without following a link.

#include <sys/types.h>

#include <filesystem>
#include <string>

namespace yavorn::test {

struct Canary {
  std::string bytes;
  mode_t mode = 0;
  uid_t owner = 0;
  bool operator==(const Canary&) const = default;
};

Canary canary_at(const std::filesystem::path& path);
// The permission bits of `path` itself (a link's own, not its target's).
mode_t mode_of(const std::filesystem::path& path);

}  // namespace yavorn::test
