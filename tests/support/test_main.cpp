// The main of every test program: the per-user folders the host layer and the agent use, and
// the reads service socket, point into one temp folder, so no test touches the real home or
// the machine's reads service.
#include <gmock/gmock.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "host/reads/reads_wire.h"

int main(int argc, char** argv) {
  std::string base = (std::filesystem::temp_directory_path() / "yavorn-home-XXXXXX").string();
  if (mkdtemp(base.data()) != nullptr) {
    setenv("HOME", base.c_str(), 1);
    setenv("XDG_STATE_HOME", (base + "/state").c_str(), 1);
    setenv("XDG_DATA_HOME", (base + "/data").c_str(), 1);
    // An agent a test starts as root starts a reads service where it finds none: on a socket
    // of this program's own (in a folder only root may change), never on the machine's, even
    // when the shell that runs the tests names the machine's (as one set up for the agent does).
    const std::string run = base + "/run";
    if (mkdir(run.c_str(), 0755) == 0 && chmod(run.c_str(), 0755) == 0) {
      setenv(yavorn::host::reads_wire::kSocketVariable, (run + "/reads.sock").c_str(), 1);
    }
    // A service started so keeps its marks beside that socket, not in the machine's folder.
    unsetenv(yavorn::host::reads_wire::kStateVariable);
  }
  // Every test talks to loopback; a proxy set for the machine must not carry that traffic.
  for (const char* name :
       {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"}) {
    unsetenv(name);
  }
  ::testing::InitGoogleMock(&argc, argv);
  const int rc = RUN_ALL_TESTS();
  std::error_code ec;
  std::filesystem::remove_all(base, ec);
  return rc;
}
