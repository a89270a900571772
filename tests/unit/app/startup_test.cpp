// The icon resource every sync root is registered with: "app.exe" beside the agent's
// executable when it exists there, else the executable itself, followed by ",0".
#include "app/startup.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

#include "support/temp_dir.h"

namespace yavorn::app {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::write_file;

// Runs the test body from another current folder and returns to the old one.
class CurrentFolder {
 public:
  explicit CurrentFolder(const fs::path& folder) : old_(fs::current_path()) {
    fs::current_path(folder);
  }
  ~CurrentFolder() { fs::current_path(old_); }
  CurrentFolder(const CurrentFolder&) = delete;
  CurrentFolder& operator=(const CurrentFolder&) = delete;

 private:
  fs::path old_;
};

TEST(IconResource, AppBesideTheExecutableElseTheExecutable) {
  TempDir dir;
  const fs::path bin = dir / "bin";
  write_file(bin / "yavorn-sync", "agent");
  write_file(dir / "lone" / "yavorn-sync", "agent");
  write_file(dir / "elsewhere" / "real.exe", "app");
  fs::create_directories(dir / "linked");
  fs::create_symlink(dir / "elsewhere" / "real.exe", dir / "linked" / "app.exe");
  fs::create_directories(dir / "dangling");
  fs::create_symlink(dir / "nowhere.exe", dir / "dangling" / "app.exe");
  write_file(bin / "app.exe", "app");

  const struct {
    fs::path executable;
    std::string icon;
  } cases[] = {
      {bin / "yavorn-sync", (bin / "app.exe").string() + ",0"},
      {dir / "lone" / "yavorn-sync", (dir / "lone" / "yavorn-sync").string() + ",0"},
      // A link named app.exe counts when it leads to a file, as opening the icon would.
      {dir / "linked" / "yavorn-sync", (dir / "linked" / "app.exe").string() + ",0"},
      {dir / "dangling" / "yavorn-sync", (dir / "dangling" / "yavorn-sync").string() + ",0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(icon_resource(c.executable), c.icon) << c.executable;
  }
}

TEST(IconResource, AnUnknownExecutableLooksInTheCurrentFolder) {
  TempDir dir;
  CurrentFolder here(dir.path());
  EXPECT_EQ(icon_resource(std::nullopt), "yavorn-sync.exe,0");
  write_file(dir / "app.exe", "app");
  EXPECT_EQ(icon_resource(std::nullopt), "app.exe,0");
}

TEST(IconResource, APathThatIsNotTextIsShownWithReplacements) {
  TempDir dir;
  const fs::path odd = dir / "bin\xff";
  write_file(odd / "yavorn-sync", "agent");
  EXPECT_EQ(icon_resource(odd / "yavorn-sync"),
            dir.path().string() + "/bin\xEF\xBF\xBD/yavorn-sync,0");
}

}  // namespace
}  // namespace yavorn::app
