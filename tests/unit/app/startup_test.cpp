// The icon resource every sync root is registered with: "app.exe" beside the agent's
// executable when it exists there, else the executable itself, followed by ",0"; and the
// standard descriptors made sure of before anything is opened.
#include "app/startup.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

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

// Where a descriptor leads, "" when it is closed.
std::string target_of(int fd) {
  std::error_code error;
  const auto target = fs::read_symlink("/proc/self/fd/" + std::to_string(fd), error);
  return error ? "" : target.string();
}

// In a child process, with the descriptors of `closed` closed: each comes back as /dev/null and
// the next file opened gets a number above 2. The child's exit code tells what went wrong.
int with_closed(const std::vector<int>& closed) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    std::vector<std::string> before;
    for (int fd = 0; fd <= 2; ++fd) before.push_back(target_of(fd));
    for (const int fd : closed) ::close(fd);
    if (!ensure_standard_descriptors()) ::_exit(10);
    for (int fd = 0; fd <= 2; ++fd) {
      const bool was_closed = std::find(closed.begin(), closed.end(), fd) != closed.end();
      const std::string now = target_of(fd);
      if (was_closed ? now != "/dev/null" : now != before[static_cast<std::size_t>(fd)])
        ::_exit(20 + fd);
    }
    if ((::fcntl(0, F_GETFL) & O_ACCMODE) != O_RDONLY &&
        std::find(closed.begin(), closed.end(), 0) != closed.end())
      ::_exit(30);
    const int next = ::open("/dev/null", O_RDONLY);
    ::_exit(next > 2 ? 0 : 40);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(StandardDescriptors, AClosedOneIsOpenedOnDevNullBeforeAnythingElse) {
  for (const std::vector<int>& closed :
       std::vector<std::vector<int>>{{}, {0}, {1}, {2}, {0, 1}, {1, 2}, {0, 2}, {0, 1, 2}}) {
    std::string shown;
    for (const int fd : closed) shown += std::to_string(fd) + " ";
    EXPECT_EQ(with_closed(closed), 0) << "closed: " << shown;
  }
}

}  // namespace
}  // namespace yavorn::app
