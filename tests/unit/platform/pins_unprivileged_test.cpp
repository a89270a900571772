// Pinning a folder as a user without privileges, for whom an online-only file's mode bits deny
// reading: the pin step still reaches every file below the folder. Run as root, the test plays
// that user in a child process that gives up root first.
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
#include "platform/cloud_filter_state.h"
#include "platform/root_columns.h"
#include "support/temp_dir.h"

namespace yavorn::platform {
namespace {

constexpr uid_t kNobody = 65534;
constexpr gid_t kNoGroup = 65534;
constexpr int kFiles = 12;

enum Step : int { kOk = 0, kDropPrivileges = 30, kSetUp, kRegister, kPlaceholders, kStore, kPin };

// The child's part: a registered root with a folder of online-only files, each with its entry,
// pinned through the folder. Its exit code is the step that failed, or the number of files the
// pin step missed (above 100).
int play(const std::string& home) {
  ::setenv("XDG_STATE_HOME", (home + "/state").c_str(), 1);
  ::setenv("HOME", home.c_str(), 1);
  const std::filesystem::path root_folder = std::filesystem::path(home) / "root";
  std::error_code ec;
  std::filesystem::create_directories(root_folder / "Organisation", ec);
  if (ec) return kSetUp;
  auto id = cfapi::syncroot::sync_root_id("Yavorn", "org-unprivileged");
  if (!id) return kRegister;
  cfapi::SyncRootRegistration record;
  record.id = *id;
  record.path = root_folder.string();
  record.display_name = "Org";
  record.columns = register_column_definitions();
  if (!cfapi::syncroot::register_root(record)) return kRegister;

  auto opened = state::Store::open(std::filesystem::path(home) / "sync.db");
  if (!opened) return kStore;
  state::Store store = std::move(*opened);

  const auto make_folder = [&](const std::string& item) {
    cfapi::PlaceholderSpec spec;
    spec.identity = cfapi::projected_identity(item);
    spec.is_directory = true;
    const auto path = root_folder / item;
    return cfapi::placeholder::create(path.parent_path().string(), path.filename().string(), spec)
        .has_value();
  };
  if (!make_folder("Organisation/F") || !make_folder("Organisation/F/sub")) return kPlaceholders;
  for (int i = 0; i < kFiles; ++i) {
    const std::string item = std::string(i % 2 == 0 ? "Organisation/F/" : "Organisation/F/sub/") +
                             "f" + std::to_string(i) + ".bin";
    const std::string entity = "e" + std::to_string(i);
    cfapi::PlaceholderSpec spec;
    spec.identity = cfapi::FileIdentity::new_identity("org", entity).encode();
    spec.size = 1000;
    const auto path = root_folder / item;
    if (!cfapi::placeholder::create(path.parent_path().string(), path.filename().string(), spec))
      return kPlaceholders;
    state::EntryRow row;
    row.organisation_id = "org";
    row.entity_id = entity;
    row.entity_type = wire::EntityType::Document;
    row.path = item;
    row.name = path.filename().string();
    row.size = 1000;
    if (!store.upsert_entry(row)) return kStore;
  }

  // No hydration runs here: the pool is stopped, so each file's pin is recorded and its fill
  // refused.
  Workers workers{WorkerPool::create("yavorn-sync-fetch", 1),
                  WorkerPool::create("yavorn-sync-hydrate", 1)};
  workers.hydrate->shutdown();
  auto state = std::make_shared<CloudFilterState>(workers, "", "", store, nullptr);
  const DriveRoot root{"org", "Org", root_folder};
  if (!set_pinned(state, root, "Organisation/F", true)) return kPin;
  int missed = 0;
  for (int i = 0; i < kFiles; ++i) {
    auto row = store.entry("org", "e" + std::to_string(i));
    if (!row || !*row || !(*row)->pinned) ++missed;
  }
  workers.fetch->shutdown();
  (void)cfapi::syncroot::unregister(*id);
  return missed == 0 ? kOk : 100 + missed;
}

TEST(PinsUnprivileged, PinningAFolderReachesEveryFileBelowIt) {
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
    ::_exit(play(home));
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), kOk);
}

}  // namespace
}  // namespace yavorn::platform
