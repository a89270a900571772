// Column values given with a file's creation, as a user without privileges: the file is named
// read-only with its values already on it, online-only (its mode withheld, no reads service
// here) and full alike. Run as root, the test plays that user in a child process that gives up
// root first.
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "cfapi/identity.h"
#include "cfapi/placeholder.h"
#include "cfapi/syncroot.h"
#include "host/cloud/placeholders.h"
#include "host/files/fs.h"
#include "support/temp_dir.h"

namespace yavorn::cfapi {
namespace {

constexpr uid_t kNobody = 65534;
constexpr gid_t kNoGroup = 65534;

enum Step : int {
  kOk = 0,
  kDropPrivileges = 30,
  kSetUp,
  kRegister,
  kCreate,
  kWritable,
  kNotReadOnly,
  kNoValues,
  kOtherValues,
};

// The child's part: a file of `size` bytes made with two values (and a blank one, left out);
// its exit code is the first thing that was not so.
int play(const std::string& home, std::int64_t size) {
  ::setenv("XDG_STATE_HOME", (home + "/state").c_str(), 1);
  ::setenv("HOME", home.c_str(), 1);
  const std::filesystem::path root_folder = std::filesystem::path(home) / "root";
  std::error_code ec;
  std::filesystem::create_directories(root_folder, ec);
  if (ec) return kSetUp;
  auto id = syncroot::sync_root_id("Yavorn", "org-columns-" + std::to_string(size));
  if (!id) return kRegister;
  SyncRootRegistration record;
  record.id = *id;
  record.path = root_folder.string();
  record.display_name = "Org";
  if (!syncroot::register_root(record)) return kRegister;

  PlaceholderSpec spec;
  spec.identity = FileIdentity::new_identity("org", "e1").encode();
  spec.size = size;
  spec.read_only = true;
  spec.columns = {{2, "BR-1"}, {3, "Plan"}, {4, " "}};
  spec.column_icon = "icon.exe,0";
  if (!placeholder::create(root_folder.string(), "doc.pdf", spec)) return kCreate;
  const std::string path = (root_folder / "doc.pdf").string();
  int step = kOk;
  struct stat st {};
  const auto attributes = host::fs::get_attributes(path);
  const auto values = host::item_properties(path);
  if (::stat(path.c_str(), &st) != 0 || (st.st_mode & 0222) != 0) {
    step = kWritable;
  } else if (!attributes || (*attributes & host::fs::FILE_ATTRIBUTE_READONLY) == 0) {
    step = kNotReadOnly;
  } else if (!values) {
    step = kNoValues;
  } else if (*values != std::vector<host::ItemProperty>{{2, "BR-1", "icon.exe,0"},
                                                        {3, "Plan", "icon.exe,0"}}) {
    step = kOtherValues;
  }
  (void)syncroot::unregister(*id);
  return step;
}

TEST(ColumnsAtCreation, AFileMadeWithItsValuesIsNamedReadOnlyWithThemAsAnUnprivilegedUser) {
  for (const std::int64_t size : {std::int64_t{1000}, std::int64_t{0}}) {
    SCOPED_TRACE(size == 0 ? "full" : "online-only");
    test::TempDir dir;
    const bool as_root = ::geteuid() == 0;
    const std::string home = (dir.path() / "home").string();
    std::filesystem::create_directories(home);
    if (as_root) {
      ASSERT_EQ(::chown(home.c_str(), kNobody, kNoGroup), 0);
      ASSERT_EQ(::chmod(dir.path().c_str(), 0711), 0);
    }
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      if (as_root && (::setgroups(0, nullptr) != 0 || ::setgid(kNoGroup) != 0 ||
                      ::setuid(kNobody) != 0 || ::geteuid() == 0)) {
        ::_exit(kDropPrivileges);
      }
      ::_exit(play(home, size));
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), kOk);
  }
}

}  // namespace
}  // namespace yavorn::cfapi
