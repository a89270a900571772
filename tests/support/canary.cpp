/*
 * Reads a path with `lstat`, so a link reports its own mode and owner, and adds a gtest failure
 * when that call fails.
 */
#include "support/canary.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/temp_dir.h"

namespace yavorn::test {

Canary canary_at(const std::filesystem::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return {read_file(path), st.st_mode, st.st_uid};
}

mode_t mode_of(const std::filesystem::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

}  // namespace yavorn::test
