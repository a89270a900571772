// What every test program sets up before its tests run.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "host/reads/reads_wire.h"

namespace yavorn::test {
namespace {

namespace wire = host::reads_wire;

// An agent a test starts as root starts a reads service where it finds none; on the machine's
// socket that service outlived the suite and served the machine's own agents.
TEST(TestProgram, TheAgentsItStartsUseAReadsSocketOfItsOwn) {
  const char* socket = std::getenv(wire::kSocketVariable);
  ASSERT_NE(socket, nullptr);
  EXPECT_NE(std::string(socket), wire::kDefaultSocket);
  EXPECT_EQ(wire::socket_path(), socket);
  // A root agent takes a named socket only in a folder only root may change.
  struct stat st {};
  ASSERT_EQ(::lstat(std::filesystem::path(socket).parent_path().c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_uid, ::geteuid());
  EXPECT_EQ(st.st_mode & 022, 0u);
  // Nor does the service such an agent starts keep its marks where the machine's does.
  EXPECT_EQ(std::getenv(wire::kStateVariable), nullptr);
}

}  // namespace
}  // namespace yavorn::test
