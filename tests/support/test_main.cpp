// The main of every test program: the per-user folders the host layer and the agent use
// point into one temp folder, so no test touches the real home.
#include <gmock/gmock.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

int main(int argc, char** argv) {
  std::string base = (std::filesystem::temp_directory_path() / "yavorn-home-XXXXXX").string();
  if (mkdtemp(base.data()) != nullptr) {
    setenv("HOME", base.c_str(), 1);
    setenv("XDG_STATE_HOME", (base + "/state").c_str(), 1);
    setenv("XDG_DATA_HOME", (base + "/data").c_str(), 1);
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
