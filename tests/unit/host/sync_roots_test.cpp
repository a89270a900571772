// The per-user sync-root registry: where it lives, what it keeps, its codes, its atomic and
// locked writes shared by every process of the user, and which root a path lies under.
#include "host/user/sync_roots.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "host/common/codes.h"
#include "host/common/faults.h"
#include "support/temp_dir.h"

namespace yavorn::host::sync_roots {
namespace {

const std::int32_t kNotFound = hresult_from_win32(ERROR_NOT_FOUND);

// Points the per-user state at a folder of its own for one test and puts the old value back.
class EnvVar {
 public:
  EnvVar(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      ::setenv(name, value->c_str(), 1);
    else
      ::unsetenv(name);
  }
  ~EnvVar() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }
  EnvVar(const EnvVar&) = delete;
  EnvVar& operator=(const EnvVar&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

mode_t mode_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

ino_t inode_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_ino;
}

// Runs `body` in a child process and returns its exit code.
template <class Body>
int in_child(Body body) {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(body());
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class SyncRootsTest : public ::testing::Test {
 protected:
  void SetUp() override { faults::clear(); }
  void TearDown() override { faults::clear(); }

  std::string folder(const std::string& name) const {
    const std::string path = (dir_.path() / name).string();
    std::filesystem::create_directories(path);
    return path;
  }
  SyncRootRecord record(const std::string& id, const std::string& path) const {
    SyncRootRecord r;
    r.id = id;
    r.path = path;
    r.display_name = "Drive " + id;
    return r;
  }
  std::vector<std::string> ids() const {
    std::vector<std::string> out;
    const auto records = list();
    EXPECT_TRUE(records);
    if (!records) return out;
    for (const auto& r : *records) out.push_back(r.id);
    return out;
  }

  test::TempDir dir_;
  EnvVar state_{"XDG_STATE_HOME", (dir_.path() / "state").string()};
};

TEST_F(SyncRootsTest, TheStateFolderIsPerUserAndPrivate) {
  const std::string state = (dir_.path() / "state").string();
  EXPECT_EQ(state_folder(), state + "/yavorn-host");
  EXPECT_EQ(registry_path(), state + "/yavorn-host/sync-roots.json");
  {
    EnvVar relative("XDG_STATE_HOME", "relative/state");
    EnvVar home("HOME", "/home/someone");
    EXPECT_EQ(state_folder(), "/home/someone/.local/state/yavorn-host")
        << "a relative XDG_STATE_HOME is ignored";
  }
  {
    EnvVar unset("XDG_STATE_HOME", std::nullopt);
    EnvVar home("HOME", "/home/other");
    EXPECT_EQ(state_folder(), "/home/other/.local/state/yavorn-host");
  }
  {
    EnvVar unset("XDG_STATE_HOME", std::nullopt);
    EnvVar no_home("HOME", std::nullopt);
    const passwd* user = ::getpwuid(::geteuid());
    ASSERT_NE(user, nullptr);
    EXPECT_EQ(state_folder(), std::string(user->pw_dir) + "/.local/state/yavorn-host")
        << "without the environment, the user's home from the user database";
  }
  EXPECT_FALSE(std::filesystem::exists(state_folder())) << "reading where it is makes nothing";
  ASSERT_EQ(ensure_state_folder().value(), state + "/yavorn-host");
  EXPECT_EQ(mode_of(state_folder()), 0700u);

  ASSERT_EQ(register_root(record("a", folder("ra"))), S_OK);
  EXPECT_EQ(mode_of(registry_path()), 0600u);
}

TEST_F(SyncRootsTest, AStateFolderOfAnotherUserIsNeverWritten) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can give a folder to another user";
  const std::string state = state_folder();
  std::filesystem::create_directories(state);
  ASSERT_EQ(::chmod(state.c_str(), 0777), 0);
  ASSERT_EQ(::chown(state.c_str(), 65534, 65534), 0);
  EXPECT_EQ(ensure_state_folder().error(), E_ACCESSDENIED);
  EXPECT_EQ(register_root(record("a", folder("ra"))), E_ACCESSDENIED);
  EXPECT_TRUE(std::filesystem::is_empty(state));
  EXPECT_EQ(mode_of(state), 0777u) << "nor is it changed";

  // Given back to the user, it is made private and used.
  ASSERT_EQ(::chown(state.c_str(), ::geteuid(), ::getegid()), 0);
  ASSERT_EQ(register_root(record("a", folder("ra"))), S_OK);
  EXPECT_EQ(mode_of(state), 0700u);
}

TEST_F(SyncRootsTest, RecordsKeepEveryFieldInRegistrationOrder) {
  SyncRootRecord full = record("Yavorn!S-1-22-1-1000!org1", folder("one"));
  full.icon_resource = "/opt/yavorn/app,0";
  full.version = "1.2.3";
  full.in_sync_policy = IN_SYNC_POLICY_FILE_CREATION_TIME | IN_SYNC_POLICY_DIRECTORY_CREATION_TIME;
  full.show_siblings_as_group = true;
  full.allow_pinning = true;
  full.columns = {{2, "Document number"}, {3, "Title"}, {6, "Revision date \xE2\x80\x94 UTC"}};
  ASSERT_EQ(register_root(full), S_OK);
  ASSERT_EQ(register_root(record("b", folder("two"))), S_OK);
  ASSERT_EQ(register_root(record("c", folder("three"))), S_OK);
  EXPECT_EQ(ids(), (std::vector<std::string>{"Yavorn!S-1-22-1-1000!org1", "b", "c"}));
  EXPECT_EQ(find("Yavorn!S-1-22-1-1000!org1").value(), full);

  // The same id again replaces the record where it stands.
  SyncRootRecord replaced = record("b", folder("two-moved"));
  replaced.display_name = "renamed";
  ASSERT_EQ(register_root(replaced), S_OK);
  EXPECT_EQ(ids(), (std::vector<std::string>{"Yavorn!S-1-22-1-1000!org1", "b", "c"}));
  EXPECT_EQ(find("b").value(), replaced);

  ASSERT_EQ(unregister_root("b"), S_OK);
  EXPECT_EQ(ids(), (std::vector<std::string>{"Yavorn!S-1-22-1-1000!org1", "c"}));
  EXPECT_EQ(unregister_root("b"), kNotFound);
  EXPECT_EQ(find("b").error(), kNotFound);
}

// The folder a root was attached to is kept by device and inode, so that another folder put at
// its path is told apart; a registry written before that was kept reads as before and gets the
// identity at the next attach.
TEST_F(SyncRootsTest, TheFolderIdentityIsKeptWithTheRecordOnlyForItsPath) {
  const std::string one = folder("one");
  ASSERT_EQ(register_root(record("a", one)), S_OK);
  EXPECT_EQ(find("a").value().folder_identity, std::nullopt);
  EXPECT_EQ(registered_folder_identity(one), std::nullopt);

  const beneath::Identity identity{41, 4242};
  ASSERT_EQ(record_folder_identity("a", identity), S_OK);
  EXPECT_EQ(find("a").value().folder_identity, identity);
  EXPECT_EQ(registered_folder_identity(one), identity);
  EXPECT_EQ(registered_folder_identity(one + "/"), identity);
  EXPECT_EQ(registered_folder_identity(one + "/x"), std::nullopt);
  EXPECT_EQ(record_folder_identity("missing", identity), kNotFound);

  // Registered again at the same path (columns declared again): the identity stays.
  SyncRootRecord again = record("a", one);
  again.display_name = "renamed";
  ASSERT_EQ(register_root(again), S_OK);
  EXPECT_EQ(find("a").value().folder_identity, identity);
  // At another path: that folder's identity is not known yet.
  ASSERT_EQ(register_root(record("a", folder("two"))), S_OK);
  EXPECT_EQ(find("a").value().folder_identity, std::nullopt);
  EXPECT_EQ(registered_folder_identity(one), std::nullopt);
}

TEST_F(SyncRootsTest, ARegistryWrittenWithoutFolderIdentitiesIsReadAndKept) {
  const std::string one = folder("one");
  ASSERT_EQ(register_root(record("a", one)), S_OK);
  const std::string older = test::read_file(registry_path());
  ASSERT_EQ(older.find("folder_"), std::string::npos) << older;
  ASSERT_EQ(record_folder_identity("a", {7, 8}), S_OK);
  const std::string newer = test::read_file(registry_path());
  EXPECT_NE(newer.find("\"folder_inode\": 8"), std::string::npos) << newer;
  // The older file, put back: every record reads, with no identity.
  test::write_file(registry_path(), older);
  const auto records = list();
  ASSERT_TRUE(records);
  ASSERT_EQ(records->size(), 1u);
  EXPECT_EQ(records->front(), record("a", one));
}

TEST_F(SyncRootsTest, RegistrationCodes) {
  const std::string file = (dir_.path() / "file").string();
  test::write_file(file, "x");
  struct Case {
    const char* what;
    SyncRootRecord r;
    std::int32_t code;
  };
  const std::vector<Case> cases = {
      {"a missing folder", record("x", (dir_.path() / "none").string()),
       hresult_from_win32(ERROR_FILE_NOT_FOUND)},
      {"under a missing folder", record("x", (dir_.path() / "none/deeper").string()),
       hresult_from_win32(ERROR_PATH_NOT_FOUND)},
      {"a file", record("x", file), hresult_from_win32(ERROR_DIRECTORY)},
      {"no id", record("", folder("ok")), E_INVALIDARG},
  };
  for (const Case& c : cases) EXPECT_EQ(register_root(c.r), c.code) << c.what;
  EXPECT_TRUE(list().value().empty());
  EXPECT_EQ(folder_from_path(file).error(), hresult_from_win32(ERROR_DIRECTORY));
  EXPECT_EQ(folder_from_path(folder("ok") + "/.").value(), folder("ok"));

  faults::inject("StorageProviderSyncRootManager.Register", E_ACCESSDENIED);
  EXPECT_EQ(register_root(record("x", folder("ok"))), E_ACCESSDENIED);
  EXPECT_TRUE(list().value().empty());
  faults::inject("GetCurrentSyncRoots", E_FAIL);
  EXPECT_EQ(list().error(), E_FAIL);
}

TEST_F(SyncRootsTest, WritesReplaceTheFileWholeAndKeepAnUnreadableOne) {
  ASSERT_EQ(register_root(record("a", folder("ra"))), S_OK);
  const ino_t before = inode_of(registry_path());
  ASSERT_EQ(register_root(record("b", folder("rb"))), S_OK);
  EXPECT_NE(inode_of(registry_path()), before) << "a new file renamed over the old one";
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(state_folder()))
    names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"sync-roots.json", "sync-roots.lock"}))
      << "no temp file left behind";

  // A half-written temp file of a writer that died changes nothing, and the next write
  // removes it.
  test::write_file(registry_path() + ".tmp.99999", "{\"format\":1,\"roots\":[{\"id\":");
  EXPECT_EQ(ids(), (std::vector<std::string>{"a", "b"}));
  ASSERT_EQ(register_root(record("c", folder("rc"))), S_OK);
  EXPECT_EQ(ids(), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_FALSE(std::filesystem::exists(registry_path() + ".tmp.99999"));

  // A write that stops before its new file is in place leaves the old one as it was, for a
  // registration and an unregistration alike.
  const std::string whole = test::read_file(registry_path());
  faults::inject("StorageProviderSyncRootManager.commit", hresult_from_win32(ERROR_DISK_FULL), 2);
  EXPECT_EQ(register_root(record("x", folder("rx"))), hresult_from_win32(ERROR_DISK_FULL));
  EXPECT_EQ(unregister_root("a"), hresult_from_win32(ERROR_DISK_FULL));
  EXPECT_EQ(test::read_file(registry_path()), whole);
  EXPECT_EQ(ids(), (std::vector<std::string>{"a", "b", "c"}));
  names.clear();
  for (const auto& e : std::filesystem::directory_iterator(state_folder()))
    names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"sync-roots.json", "sync-roots.lock"}));

  // A registry that does not read is reported, and left as it is rather than overwritten.
  test::write_file(registry_path(), "{\"format\":1,\"roots\":[");
  const std::int32_t invalid = hresult_from_win32(ERROR_INVALID_DATA);
  EXPECT_EQ(list().error(), invalid);
  EXPECT_EQ(register_root(record("d", folder("rd"))), invalid);
  EXPECT_EQ(unregister_root("a"), invalid);
  EXPECT_EQ(test::read_file(registry_path()), "{\"format\":1,\"roots\":[");
  EXPECT_FALSE(root_of(folder("ra")).has_value()) << "an unreadable registry has no roots";
  test::write_file(registry_path(), "{\"format\":2,\"roots\":[]}");
  EXPECT_EQ(list().error(), invalid) << "another format";
}

TEST_F(SyncRootsTest, EveryProcessOfTheUserSharesTheRegistry) {
  const std::string ra = folder("ra");
  ASSERT_EQ(register_root(record("parent", ra)), S_OK);
  // Another process (a later run of the agent, the maintenance mode) sees it, and what it
  // registers is seen here.
  EXPECT_EQ(in_child([&] {
              if (!find("parent")) return 1;
              return register_root(record("child", (dir_.path() / "ra").string())) == S_OK ? 0 : 2;
            }),
            0);
  EXPECT_EQ(ids(), (std::vector<std::string>{"parent", "child"}));

  // Processes writing at the same time lose nothing: the lock makes each write whole.
  constexpr int kProcesses = 4;
  constexpr int kEach = 8;
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      int failures = 0;
      for (int i = 0; i < kEach; ++i) {
        if (register_root(record("p" + std::to_string(p) + "-" + std::to_string(i), ra)) != S_OK)
          ++failures;
      }
      ::_exit(failures);
    }
    children.push_back(pid);
  }
  for (const pid_t pid : children) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  const auto all = list().value();
  EXPECT_EQ(all.size(), 2u + kProcesses * kEach);
  for (int p = 0; p < kProcesses; ++p) {
    for (int i = 0; i < kEach; ++i)
      EXPECT_TRUE(find("p" + std::to_string(p) + "-" + std::to_string(i))) << p << " " << i;
  }
}

TEST_F(SyncRootsTest, WritesRemoveOnlyTheTempFilesOfWritersThatAreGone) {
  ASSERT_EQ(register_root(record("a", folder("ra"))), S_OK);
  // What writers killed between their temp file and its rename leave, beside names that only
  // look alike and are someone else's.
  const std::vector<std::string> stale = {"sync-roots.json.tmp.1", "sync-roots.json.tmp.4242"};
  const std::vector<std::string> foreign = {"sync-roots.json.tmp.", "sync-roots.json.tmp.x1",
                                            "sync-roots.json.bak", "notes.tmp.1"};
  for (const auto& name : stale) test::write_file(state_folder() + "/" + name, "{\"format\":");
  for (const auto& name : foreign) test::write_file(state_folder() + "/" + name, "keep");
  for (const auto& write : {std::function<std::int32_t()>([&] { return unregister_root("a"); }),
                            std::function<std::int32_t()>([&] { return unregister_root("x"); })}) {
    for (const auto& name : stale) test::write_file(state_folder() + "/" + name, "{\"format\":");
    // Even a write that then fails: the sweep comes with the lock, before the change.
    (void)write();
    for (const auto& name : stale)
      EXPECT_FALSE(std::filesystem::exists(state_folder() + "/" + name));
    for (const auto& name : foreign)
      EXPECT_TRUE(std::filesystem::exists(state_folder() + "/" + name));
  }
}

TEST_F(SyncRootsTest, LookupsSeeEveryChangeToTheFile) {
  const std::string ra = folder("ra");
  const std::string rb = folder("rb");
  const std::string in_a = ra + "/x/y.txt";
  ASSERT_EQ(register_root(record("a", ra)), S_OK);
  ASSERT_EQ(root_of(in_a)->id, "a");
  ASSERT_EQ(find("a")->display_name, "Drive a");

  // Another process (the maintenance mode, another run) changes the registry.
  EXPECT_EQ(in_child([&] { return unregister_root("a") == S_OK ? 0 : 1; }), 0);
  EXPECT_FALSE(root_of(in_a).has_value());
  EXPECT_EQ(find("a").error(), kNotFound);
  EXPECT_EQ(in_child([&] { return register_root(record("a", rb)) == S_OK ? 0 : 1; }), 0);
  EXPECT_FALSE(root_of(in_a).has_value());
  EXPECT_EQ(root_of(rb + "/f")->id, "a");

  // A file of the same size put in place by rename, then one edited in place, as by hand.
  const std::string text = test::read_file(registry_path());
  std::string swapped = text;
  const auto at = swapped.find("Drive a");
  ASSERT_NE(at, std::string::npos);
  swapped.replace(at, 7, "Drive Z");
  test::write_file(registry_path() + ".new", swapped);
  std::filesystem::rename(registry_path() + ".new", registry_path());
  EXPECT_EQ(find("a")->display_name, "Drive Z");
  swapped.replace(at, 7, "Drive QQ");
  test::write_file(registry_path(), swapped);
  EXPECT_EQ(find("a")->display_name, "Drive QQ");

  // Gone, and back.
  std::filesystem::remove(registry_path());
  EXPECT_TRUE(list()->empty());
  EXPECT_FALSE(root_of(rb + "/f").has_value());
  test::write_file(registry_path(), text);
  EXPECT_EQ(root_of(rb + "/f")->id, "a");

  // Another user folder is another registry.
  const std::string other = (dir_.path() / "other-state").string();
  {
    EnvVar moved("XDG_STATE_HOME", other);
    EXPECT_FALSE(root_of(rb + "/f").has_value());
  }
  EXPECT_EQ(root_of(rb + "/f")->id, "a");
}

TEST_F(SyncRootsTest, APathLiesUnderTheDeepestRootHoldingIt) {
  const std::string outer = folder("drive");
  const std::string inner = folder("drive/org");
  folder("drive2");
  folder("drive/org/Projects/A");
  ASSERT_EQ(register_root(record("outer", outer)), S_OK);
  ASSERT_EQ(register_root(record("inner", inner + "/")), S_OK);
  std::filesystem::create_directory_symlink(inner, (dir_.path() / "link").string());
  // A link inside a root that leads out of it, and a file reached through it.
  std::filesystem::create_directory_symlink(dir_.path() / "drive2", outer + "/escape");
  test::write_file((dir_.path() / "drive2/out.txt").string(), "x");
  struct Case {
    std::string path;
    std::optional<std::string> root;
  };
  const std::vector<Case> cases = {
      {outer, "outer"},
      {outer + "/file.txt", "outer"},
      {inner, "inner"},
      {inner + "/Projects/A/new/missing.txt", "inner"},
      {outer + "/org/../x", "outer"},
      {(dir_.path() / "drive2/x").string(), std::nullopt},
      {(dir_.path() / "drive/org2").string(), "outer"},
      {dir_.path().string(), std::nullopt},
      {(dir_.path() / "link/Projects").string(), "inner"},
      {"\\\\?\\" + inner + "\\Projects\\A", "inner"},
      {outer + "/escape", std::nullopt},
      {outer + "/escape/out.txt", std::nullopt},
      {outer + "/escape/missing/new.txt", std::nullopt},
      {outer + "/escape/../file.txt", std::nullopt},
  };
  for (const Case& c : cases) {
    const auto root = root_of(c.path);
    EXPECT_EQ(root ? std::optional<std::string>(root->id) : std::nullopt, c.root) << c.path;
    // The name the kernel gives an open item is resolved already, and finds the same root.
    std::error_code ec;
    const auto resolved = std::filesystem::canonical(c.path, ec);
    if (ec) continue;
    const auto same = root_of_resolved(resolved.string());
    EXPECT_EQ(same ? std::optional<std::string>(same->id) : std::nullopt, c.root) << resolved;
  }
  // A path that is not absolute is resolved as root_of would.
  const auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir_.path() / "link");
  const auto relative = root_of_resolved("Projects/A");
  std::filesystem::current_path(cwd);
  ASSERT_TRUE(relative);
  EXPECT_EQ(relative->id, "inner");
}

}  // namespace
}  // namespace yavorn::host::sync_roots
