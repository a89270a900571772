/*
 * Checks that sync roots can be registered, listed, queried and removed, and that a failure
 * reports which call failed and with what code. Most tests act through syncroot and then confirm
 * the result with a second query, in places by reading the host's own record. Registrations
 * outlive the process that made them, so ids and prefixes carry the process id and tests
 * unregister what they add. For the cross-process test the same binary is started again with
 * YAVORN_SYNCROOT_CHILD set, and a static initializer turns that copy into a single command that
 * exits before gtest runs.
 */
#include "cfapi/syncroot.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "host/common/codes.h"
#include "host/common/faults.h"
#include "host/user/sync_roots.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace yavorn::cfapi {
namespace {

// This program started again by a test below, as another process of the same user: it does
// one registry operation, prints what it found and exits before any test runs.
//   YAVORN_SYNCROOT_CHILD=register  id in YAVORN_SYNCROOT_ID, folder in YAVORN_SYNCROOT_PATH
//   YAVORN_SYNCROOT_CHILD=unregister  id in YAVORN_SYNCROOT_ID
//   YAVORN_SYNCROOT_CHILD=list  prefix in YAVORN_SYNCROOT_ID; one "id path" line per root
int run_as_child(std::string_view action) {
  const char* id = std::getenv("YAVORN_SYNCROOT_ID");
  // Exit code 2 means the child was started wrongly (a missing variable or an unknown action),
  // while 1 means the registry operation itself failed. Tests rely on telling the two apart.
  if (id == nullptr) return 2;
  if (action == "register") {
    const char* path = std::getenv("YAVORN_SYNCROOT_PATH");
    if (path == nullptr) return 2;
    SyncRootRegistration registration;
    registration.id = id;
    registration.path = path;
    registration.display_name = "from the child";
    // One column only, so the parent can tell this registration from the five-column one the
    // fixture builds.
    registration.columns = {{2, "Register number"}};
    return syncroot::register_root(registration) ? 0 : 1;
  }
  if (action == "unregister") return syncroot::unregister(id) ? 0 : 1;
  if (action == "list") {
    // For this action the id variable holds a prefix, which may match several roots or none.
    const auto roots = syncroot::registered_roots(id);
    if (!roots) return 1;
    // Lines keep the order of the returned list, because the parent compares the whole output as
    // one string.
    for (const auto& [root_id, path] : *roots)
      std::printf("%s %s\n", root_id.c_str(), path.c_str());
    return 0;
  }
  return 2;
}

// The initializer runs before main, which is how a child acts without starting gtest. In a normal
// run the variable is unset and the constant just becomes 0; nothing reads it, hence maybe_unused.
[[maybe_unused]] const int kChildRun = [] {
  if (const char* action = std::getenv("YAVORN_SYNCROOT_CHILD")) {
    std::fflush(stdout);
    const int code = run_as_child(action);
    // _exit does not flush stdio buffers, so without this the lines printed into a pipe would be
    // lost.
    std::fflush(stdout);
    ::_exit(code);
  }
  return 0;
}();

// Gives each test its own temp folder and leaves no injected fault behind for the next one.
class SyncRoot : public ::testing::Test {
 protected:
  // A failed ASSERT returns from the test early and can leave faults waiting; TearDown still runs
  // then, so they are dropped here.
  void TearDown() override { host::faults::clear(); }

  // A folder to register, made fresh.
  std::string folder(const std::string& name) {
    const auto p = dir_.path() / name;
    std::filesystem::create_directories(p);
    return p.string();
  }

  // Also creates the folder on disk, because register_root fails for a path that does not exist.
  // The column ids run from 2 to 6, which later checks compare against.
  SyncRootRegistration registration(const std::string& id, const std::string& name) {
    SyncRootRegistration r;
    r.id = id;
    r.path = folder(name);
    r.display_name = "Acme Ltd";
    r.icon_resource = "/opt/yavorn/app.exe,0";
    r.version = "0.1.0";
    r.show_siblings_as_group = true;
    r.columns = {{2, "Register number"},
                 {3, "Register title"},
                 {4, "Register revision"},
                 {5, "Register status"},
                 {6, "Register revision date"}};
    return r;
  }

  // An id no other test uses, under the given provider.
  static std::string unique_id(const std::string& provider, const std::string& account) {
    // The counter lasts for the whole process, so ids differ between tests, and the process id
    // keeps simultaneous runs apart. In process 4242 the first call for "Yavorn" and "org-1" gives
    // "Yavorn!S-1-22-1-4242-1!org-1".
    static int counter = 0;
    return provider + "!S-1-22-1-" + std::to_string(::getpid()) + "-" + std::to_string(++counter) +
           "!" + account;
  }

  yavorn::test::TempDir dir_;
};

// Builds the expected SID text straight from the effective user id, independently of the code
// under test: user 1000 gives "S-1-22-1-1000".
std::string own_sid() {
  return "S-1-22-1-" + std::to_string(::geteuid());
}

TEST_F(SyncRoot, IdIsProviderUserSidAndAccount) {
  const auto sid = syncroot::user_sid_string();
  ASSERT_TRUE(sid.has_value()) << sid.error().display();
  EXPECT_EQ(*sid, own_sid());
  const auto id = syncroot::sync_root_id("Yavorn", "org-1");
  ASSERT_TRUE(id.has_value()) << id.error().display();
  EXPECT_EQ(*id, "Yavorn!" + own_sid() + "!org-1");
}

TEST_F(SyncRoot, FailuresReadingTheSidNameTheirCall) {
  // The faults of a case are injected in the order listed, so two entries with the same name
  // answer two successive calls of that operation.
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, std::int32_t>> faults;
    const char* operation;
    std::int32_t hresult;
  };
  // Faults are given as HRESULTs, so the Win32 error is converted first.
  const std::int32_t too_small = host::hresult_from_win32(host::ERROR_INSUFFICIENT_BUFFER);
  const Case cases[] = {
      {"opening the token",
       {{"OpenProcessToken", host::E_ACCESSDENIED}},
       "OpenProcessToken",
       host::E_ACCESSDENIED},
      {"asking for the size",
       {{"GetTokenInformation", host::E_ACCESSDENIED}},
       "GetTokenInformation",
       host::E_ACCESSDENIED},
      // The expected "buffer too small" lets the second call go ahead, which fails.
      {"reading the user",
       {{"GetTokenInformation", too_small}, {"GetTokenInformation", host::E_OUTOFMEMORY}},
       "GetTokenInformation",
       host::E_OUTOFMEMORY},
      {"converting the SID",
       {{"ConvertSidToStringSidW", host::E_OUTOFMEMORY}},
       "ConvertSidToStringSidW",
       host::E_OUTOFMEMORY},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& [operation, code] : c.faults) host::faults::inject(operation, code);
    // The SID is read through sync_root_id here, which also shows that the inner error reaches the
    // caller with its operation and code unchanged.
    const auto id = syncroot::sync_root_id("Yavorn", "org-1");
    ASSERT_FALSE(id.has_value());
    EXPECT_EQ(id.error().kind(), CfError::Kind::Call);
    EXPECT_EQ(id.error().operation(), c.operation);
    EXPECT_EQ(id.error().hresult(), c.hresult);
    // Removes any fault this case did not use up, so the next one meets only its own.
    host::faults::clear();
  }
}

TEST_F(SyncRoot, RegistrationCarriesThePoliciesAndColumns) {
  const auto r = registration(unique_id("Yavorn", "org-1"), "Acme");
  // The id must be unknown at the start, or finding it after the call would prove nothing.
  ASSERT_FALSE(syncroot::is_registered(r.id));
  const auto registered = syncroot::register_root(r);
  ASSERT_TRUE(registered.has_value()) << registered.error().display();
  EXPECT_TRUE(syncroot::is_registered(r.id));

  // Reads the host's record directly instead of asking syncroot, so the checks below see what was
  // really stored.
  const auto record = host::sync_roots::find(r.id);
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->path, r.path);
  EXPECT_EQ(record->display_name, "Acme Ltd");
  EXPECT_EQ(record->icon_resource, "/opt/yavorn/app.exe,0");
  EXPECT_EQ(record->version, "0.1.0");
  // registration() sets no policies, so these values get into the record without the test naming
  // them.
  EXPECT_EQ(record->hydration_policy, 2u);
  EXPECT_EQ(record->hydration_policy_modifier, 0u);
  EXPECT_EQ(record->population_policy, 2u);
  EXPECT_EQ(record->in_sync_policy, 17u);
  EXPECT_EQ(record->hardlink_policy, 0u);
  EXPECT_TRUE(record->show_siblings_as_group);
  EXPECT_TRUE(record->allow_pinning);
  // Stops the test on a wrong count, since the lines below index up to column 4.
  ASSERT_EQ(record->columns.size(), 5u);
  EXPECT_EQ(record->columns[1].id, 3);
  EXPECT_EQ(record->columns[1].display_name, "Register title");
  EXPECT_EQ(record->columns[4].display_name, "Register revision date");
  // An error becomes an empty list, which cannot equal five ids, so a failed query fails the check
  // instead of being dereferenced.
  EXPECT_EQ(syncroot::declared_column_ids(r.id).value_or(std::vector<std::int32_t>{}),
            (std::vector<std::int32_t>{2, 3, 4, 5, 6}));

  // Registering the same id again replaces the registration: here without columns.
  auto bare = r;
  // The copy keeps the id and the path, so the second call hits the existing registration.
  bare.columns.clear();
  bare.show_siblings_as_group = false;
  ASSERT_TRUE(syncroot::register_root(bare).has_value());
  // A registered root without columns gives an empty list, not an error; an unknown id gives an
  // error, as the next test checks.
  const auto ids = syncroot::declared_column_ids(r.id);
  ASSERT_TRUE(ids.has_value()) << ids.error().display();
  EXPECT_TRUE(ids->empty());
  EXPECT_FALSE(host::sync_roots::find(r.id)->show_siblings_as_group);

  ASSERT_TRUE(syncroot::unregister(r.id).has_value());
  EXPECT_FALSE(syncroot::is_registered(r.id));
}

TEST_F(SyncRoot, FailuresNameTheirCallAndRegisterNothing) {
  const std::string id = unique_id("Yavorn", "org-2");
  auto r = registration(id, "Org2");
  // A null fault means the path alone must cause the failure. Otherwise the path is good and the
  // named call is made to fail.
  struct Case {
    const char* name;
    std::string path;
    const char* fault;
    const char* operation;
    std::uint32_t hresult;
  };
  const std::string file = (dir_.path() / "plain-file").string();
  yavorn::test::write_file(file, "x");
  // The low 16 bits of each code hold the Win32 error, so a missing last folder (2) and a missing
  // parent (3) must stay distinguishable.
  const Case cases[] = {
      {"a missing folder", (dir_.path() / "missing").string(), nullptr, "GetFolderFromPathAsync",
       0x80070002u},
      {"a missing parent", (dir_.path() / "missing" / "deeper").string(), nullptr,
       "GetFolderFromPathAsync", 0x80070003u},
      {"a file, not a folder", file, nullptr, "GetFolderFromPathAsync", 0x8007010Bu},
      {"the registry refuses", r.path, "StorageProviderSyncRootManager.Register",
       "StorageProviderSyncRootManager.Register", 0x80070005u},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the path changes between cases. The id stays the same, so a registration left by any
    // failed attempt would be found by the check at the end of the loop.
    r.path = c.path;
    if (c.fault != nullptr) host::faults::inject(c.fault, host::E_ACCESSDENIED);
    const auto result = syncroot::register_root(r);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().operation(), c.operation);
    // HRESULTs are signed and failure codes are negative, so the cast is needed to compare them
    // with the unsigned hex values.
    EXPECT_EQ(static_cast<std::uint32_t>(result.error().hresult()), c.hresult);
    EXPECT_FALSE(syncroot::is_registered(id));
  }

  // Unknown ids: 0x80070490 from the registry.
  const auto unregistered = syncroot::unregister(id);
  ASSERT_FALSE(unregistered.has_value());
  EXPECT_EQ(unregistered.error().operation(), "StorageProviderSyncRootManager.Unregister");
  EXPECT_EQ(static_cast<std::uint32_t>(unregistered.error().hresult()), 0x80070490u);
  const auto columns = syncroot::declared_column_ids(id);
  ASSERT_FALSE(columns.has_value());
  EXPECT_EQ(columns.error().operation(),
            "StorageProviderSyncRootInfo.StorageProviderItemPropertyDefinitions");
  EXPECT_EQ(static_cast<std::uint32_t>(columns.error().hresult()), 0x80070490u);
}

TEST_F(SyncRoot, ListingKeepsTheIdsWithThePrefixInRegistrationOrder) {
  const std::string tag = std::to_string(::getpid());
  // Only two of the five match. The others differ in provider, in letter case, or by an extra
  // letter before the "!". Registering b before a shows that the result is not sorted by id.
  const std::vector<std::pair<std::string, std::string>> ids = {
      {"Yavorn!" + tag + "!b", "b"},     {"Other!" + tag + "!x", "x"},
      {"yavorn!" + tag + "!lower", "l"}, {"YavornX!" + tag + "!y", "y"},
      {"Yavorn!" + tag + "!a", "a"},
  };
  for (const auto& [id, name] : ids) {
    ASSERT_TRUE(syncroot::register_root(registration(id, name)).has_value()) << id;
  }
  const auto listed = syncroot::registered_roots("Yavorn!" + tag + "!");
  ASSERT_TRUE(listed.has_value()) << listed.error().display();
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"Yavorn!" + tag + "!b", (dir_.path() / "b").string()},
      {"Yavorn!" + tag + "!a", (dir_.path() / "a").string()},
  };
  EXPECT_EQ(*listed, expected);
  for (const auto& [id, name] : ids) EXPECT_TRUE(syncroot::unregister(id).has_value()) << id;
  // No match is a successful empty list, so dereferencing the result is expected to work here.
  EXPECT_TRUE(syncroot::registered_roots("Yavorn!" + tag + "!")->empty());
}

TEST_F(SyncRoot, UnreadableRegistryListsNothingAndFailsTheListing) {
  const std::string id = unique_id("Yavorn", "org-3");
  ASSERT_TRUE(syncroot::register_root(registration(id, "Org3")).has_value());
  const auto registry = host::sync_roots::registry_path();
  // The registry file is shared by all roots of the user, so its text is kept to be put back after
  // the damage.
  const std::string saved = yavorn::test::read_file(registry);
  yavorn::test::write_file(registry, "{ not a registry");
  // is_registered can only answer yes or no, so an unreadable registry counts as not registered,
  // while the listing below reports an error.
  EXPECT_FALSE(syncroot::is_registered(id));
  const auto listed = syncroot::registered_roots("Yavorn!");
  // Restored before the first ASSERT that follows: a failure there returns from the test and would
  // leave the registry broken for later ones.
  yavorn::test::write_file(registry, saved);
  ASSERT_FALSE(listed.has_value());
  EXPECT_EQ(listed.error().operation(), "GetCurrentSyncRoots");
  EXPECT_EQ(static_cast<std::uint32_t>(listed.error().hresult()), 0x8007000Du);
  EXPECT_TRUE(syncroot::is_registered(id));
  EXPECT_TRUE(syncroot::unregister(id).has_value());
}

// Starts this program again as another process of the user, with the same host state folder.
yavorn::test::ProcessResult in_other_process(const std::string& action, const std::string& id,
                                             const std::string& path = "") {
  yavorn::test::ProcessOptions options;
  options.env = {{"YAVORN_SYNCROOT_CHILD", action}, {"YAVORN_SYNCROOT_ID", id}};
  if (!path.empty()) options.env["YAVORN_SYNCROOT_PATH"] = path;
  // A safeguard: if the child hook did not run, the program would only list its tests instead of
  // running them and starting further children.
  options.args = {"--gtest_list_tests"};
  // The link is resolved in this process, giving the path of the test binary itself.
  return yavorn::test::run_process(std::filesystem::read_symlink("/proc/self/exe").string(),
                                   options);
}

TEST_F(SyncRoot, RegistrationsAreSharedByTheUsersProcesses) {
  const std::string tag = "Cross" + std::to_string(::getpid());
  const std::string theirs = tag + "!sid!theirs";
  const std::string ours = tag + "!sid!ours";
  const std::string their_folder = folder("theirs");

  const auto registered = in_other_process("register", theirs, their_folder);
  ASSERT_EQ(registered.exit_code, 0) << registered.err;
  EXPECT_TRUE(syncroot::is_registered(theirs));
  // Column 2 alone is what the child declares, so this proves that the child's own data came
  // across.
  EXPECT_EQ(syncroot::declared_column_ids(theirs).value_or(std::vector<std::int32_t>{}),
            std::vector<std::int32_t>{2});

  ASSERT_TRUE(syncroot::register_root(registration(ours, "ours")).has_value());
  // The child must see both roots, its predecessor's first because that was registered first.
  const auto listed = in_other_process("list", tag + "!");
  ASSERT_EQ(listed.exit_code, 0) << listed.err;
  EXPECT_EQ(listed.out, theirs + " " + their_folder + "\n" + ours + " " +
                            (dir_.path() / "ours").string() + "\n");

  const auto unregistered = in_other_process("unregister", ours);
  ASSERT_EQ(unregistered.exit_code, 0) << unregistered.err;
  EXPECT_FALSE(syncroot::is_registered(ours));
  // Unknown to the other process as well once this one took it down.
  ASSERT_TRUE(syncroot::unregister(theirs).has_value());
  // Exit code 1 is the failed unregister itself; 2 would mean that the child never got that far.
  EXPECT_EQ(in_other_process("unregister", theirs).exit_code, 1);
}

}  // namespace
}  // namespace yavorn::cfapi
