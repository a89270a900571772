// The maintenance mode of the built binary: unregistering the agent's sync roots from the
// per-user registry, forgetting the records, tidying or deleting the drive folder, the marker
// file and the credential, with the guard cases that keep the drive folder.
#include <cerrno>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "e2e/agent_fixture.h"
#include "host/common/codes.h"
#include "host/user/sync_roots.h"
#include "state/store.h"

namespace yavorn::test {
namespace {

namespace fs = std::filesystem;

// Fixture for runs of the binary with --unregister-all. The helpers build the state a used agent
// leaves behind (registered roots, a store, queued changes) by calling the host and state code
// inside the test process; run() then starts the binary as a child, and registered() reads the
// registry back to show what the child left. Nothing is seeded by default, so a test that skips
// seed_store() starts the mode without a store.
class MaintenanceE2E : public AgentTest {
 protected:
  // Registers a root of this provider (and one of another) the way the agent would.
  void register_root(const std::string& organisation, const fs::path& folder) {
    fs::create_directories(folder);
    host::sync_roots::SyncRootRecord record;
    // The id's parts are split by "!", with the provider first: "o1" gives "Yavorn!S-1-5-21-1!o1".
    // The mode picks its own roots out of a registry shared with other providers, so the "Yavorn"
    // part matters.
    record.id = "Yavorn!S-1-5-21-1!" + organisation;
    record.path = folder.string();
    record.display_name = organisation;
    // A failed ASSERT returns from this helper but not from the calling test, which goes on and is
    // marked as failed.
    ASSERT_EQ(host::sync_roots::register_root(record), 0);
  }

  // Makes a store with one organisation that has a cursor and the given number of queued uploads.
  // The store is a local, so it is closed before the binary opens the same sync.db. The queued
  // number is what the guard reports as unsent changes; with the default of 0 that guard does not
  // hold the drive back.
  void seed_store(int queued = 0) {
    auto store = state::Store::open(data / "sync.db");
    ASSERT_TRUE(store) << store.error().display();
    ASSERT_TRUE(store->upsert_organisation("o1", "Alpha", true));
    ASSERT_TRUE(store->set_cursor("o1", "d3"));
    for (int i = 0; i < queued; ++i) ASSERT_TRUE(store->enqueue_pending_op("o1", "upload", "{}"));
  }

  // Puts the mode's switch ahead of the caller's arguments. No folder is filled in, so a test that
  // leaves out --data-dir or --roots-dir sees the binary's own default or refusal.
  ProcessResult run(std::vector<std::string> extra) {
    ProcessOptions options;
    options.args = {"--unregister-all"};
    options.args.insert(options.args.end(), extra.begin(), extra.end());
    // The profile folder is HOME's, which the fixture points into the temp folder.
    options.env = {{"USERPROFILE", std::nullopt}};
    return run_process(YAVORN_SYNC_BINARY, options);
  }

  std::vector<std::string> registered() const {
    std::vector<std::string> ids;
    // A listing that fails gives no ids, the same as an empty registry.
    if (auto list = host::sync_roots::list()) {
      for (const auto& record : *list) ids.push_back(record.id);
    }
    return ids;
  }
};

TEST_F(MaintenanceE2E, DeletesTheDriveAfterUnregisteringAndForgetting) {
  register_root("o1", roots / "Alpha");
  register_root("o2", roots / "Beta");
  write_file(roots / "Alpha" / "a.txt", "a");
  write_file(roots / "stray.txt", "s");
  {
    // A root of another provider. Three roots are now registered, but the mode must count 2 and
    // leave this one.
    host::sync_roots::SyncRootRecord other;
    other.id = "Other!S-1!x";
    other.path = (dir / "other").string();
    fs::create_directories(dir / "other");
    ASSERT_EQ(host::sync_roots::register_root(other), 0);
  }
  seed_store();
  write_file(data / "start-at-sign-in-applied", "");
  ASSERT_TRUE(vault().save({"c", "t", "http://127.0.0.1:9/"}));

  const ProcessResult result =
      run({"--data-dir", data.string(), "--roots-dir", roots.string(), "--delete-drive"});
  EXPECT_EQ(result.exit_code, 0);
  // The records are forgotten before the folder is deleted, and the lines come in that order. The
  // counts differ because they have different sources: two roots in the registry, but one
  // organisation in the store.
  EXPECT_EQ(result.out,
            "yavorn-sync: unregistered 2 sync root(s)\n"
            "yavorn-sync: forgot the local records of 1 organisation(s)\n"
            "yavorn-sync: deleted " +
                roots.string() + "\n");
  EXPECT_EQ(result.err, "");
  EXPECT_FALSE(fs::exists(roots));
  EXPECT_EQ(registered(), std::vector<std::string>{"Other!S-1!x"});
  EXPECT_FALSE(fs::exists(data / "start-at-sign-in-applied"));
  // The outer result says the vault could be read; the empty optional inside it says no credential
  // is left.
  EXPECT_EQ(*vault().load(), std::nullopt);
  // The mode writes no log.
  EXPECT_FALSE(fs::exists(data / "logs"));

  // A second run finds nothing left to do and says so.
  const ProcessResult again =
      run({"--data-dir", data.string(), "--roots-dir", roots.string(), "--delete-drive"});
  EXPECT_EQ(again.exit_code, 0);
  // The store file is still there and still counts o1, so the second line says 1 again. There is
  // no third line because the drive folder is already gone.
  EXPECT_EQ(again.out,
            "yavorn-sync: unregistered 0 sync root(s)\n"
            "yavorn-sync: forgot the local records of 1 organisation(s)\n");
  EXPECT_EQ(again.err, "");
}

// Alpha holds just an empty folder, so both levels go; Beta stays for its file and is the 1 in the
// output. The two unknown arguments are reported on stderr without stopping the run or changing
// the exit code.
TEST_F(MaintenanceE2E, WithoutDeleteDriveOnlyEmptyFoldersGo) {
  register_root("o1", roots / "Alpha");
  fs::create_directories(roots / "Alpha" / "empty");
  register_root("o2", roots / "Beta");
  write_file(roots / "Beta" / "b.txt", "b");
  const ProcessResult result =
      run({"stray", "--data-dir", data.string(), "--roots-dir", roots.string(), "--also"});
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.err,
            "yavorn-sync: ignored unknown argument stray\n"
            "yavorn-sync: ignored unknown argument --also\n");
  // No store was seeded, so no "forgot" line appears, and its absence is not reported as an error.
  EXPECT_EQ(result.out,
            "yavorn-sync: unregistered 2 sync root(s)\n"
            "yavorn-sync: removed the empty folders; 1 folder(s) still hold files\n");
  EXPECT_FALSE(fs::exists(roots / "Alpha"));
  EXPECT_EQ(read_file(roots / "Beta" / "b.txt"), "b");
  EXPECT_TRUE(registered().empty());
}

TEST_F(MaintenanceE2E, GuardCasesKeepTheDriveFolder) {
  // Differs from the real drive name in letter case alone: the name check is exact, so this folder
  // must be kept.
  const fs::path other_case = dir / "home" / "yavorn drive";
  const struct {
    std::string name;
    fs::path roots;
    // Both seeds the store and passes --data-dir; queued has no effect when this is false.
    bool with_data;
    int queued;
    std::string out;
    std::string err;
  } cases[] = {
      {"no data folder", roots, false, 0, "",
       "yavorn-sync: kept " + roots.string() +
           ": its local records were not forgotten first (no --data-dir, or the store "
           "refused)\n"},
      {"unsent changes", roots, true, 3,
       "yavorn-sync: forgot the local records of 1 organisation(s)\n",
       "yavorn-sync: kept " + roots.string() +
           ": 3 change(s) made on this computer have not reached Yavorn yet\n"},
      // The data folder is a file: the store cannot be looked for, which is not its absence.
      {"store cannot be looked at", roots, false, 0, "",
       "yavorn-sync: could not forget the local records: "},
      {"other letter case", other_case, true, 0,
       "yavorn-sync: forgot the local records of 1 organisation(s)\n"
       "yavorn-sync: kept " +
           other_case.string() + ": not named Yavorn Drive\n",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one temp folder. Without this the store of "unsent changes" would still be
    // there when the next case needs a plain file at the same path.
    fs::remove_all(data);
    fs::remove_all(c.roots);
    register_root("o1", c.roots / "Alpha");
    write_file(c.roots / "Alpha" / "a.txt", "a");
    if (c.with_data) seed_store(c.queued);
    const bool data_is_a_file = c.name == std::string("store cannot be looked at");
    if (data_is_a_file) write_file(data, "not a folder");
    std::vector<std::string> args{"--roots-dir", c.roots.string(), "--delete-drive"};
    // The file case passes --data-dir without a seeded store, so the binary meets a path it cannot
    // look into, whereas "no data folder" names no path at all.
    if (c.with_data || data_is_a_file) args.insert(args.end(), {"--data-dir", data.string()});
    const ProcessResult result = run(args);
    EXPECT_EQ(result.exit_code, 0);
    // A guard holds back the deletion alone: the root is unregistered in all four cases, and the
    // exit code stays 0.
    EXPECT_EQ(result.out, "yavorn-sync: unregistered 1 sync root(s)\n" + c.out);
    // The first error line goes on with a reason that the table does not spell out, so the start
    // and the end of the text are checked instead of the whole.
    if (data_is_a_file) {
      EXPECT_TRUE(result.err.starts_with(c.err)) << result.err;
      EXPECT_TRUE(result.err.ends_with("yavorn-sync: kept " + roots.string() +
                                       ": its local records were not forgotten first (no "
                                       "--data-dir, or the store refused)\n"))
          << result.err;
    } else {
      EXPECT_EQ(result.err, c.err);
    }
    EXPECT_EQ(read_file(c.roots / "Alpha" / "a.txt"), "a");
  }
}

TEST_F(MaintenanceE2E, DeletingTheDriveLeavesAMountedFolderWhole) {
  register_root("o1", roots / "Alpha");
  write_file(roots / "Alpha" / "a.txt", "a");
  write_file(dir / "elsewhere" / "precious.txt", "precious");
  fs::create_directories(roots / "Mounted");
  BindMount mount(dir / "elsewhere", roots / "Mounted");
  if (!mount.mounted()) GTEST_SKIP() << "mounting is not allowed here";
  const ProcessResult result =
      run({"--data-dir", data.string(), "--roots-dir", roots.string(), "--delete-drive"});
  EXPECT_EQ(result.exit_code, 0);
  // The mount point itself cannot be removed (EBUSY), and the line pairs that errno's text with
  // the sharing violation number. The rest of the drive still goes and the exit code is 0. A data
  // folder without a store does not block the deletion, unlike a run with no --data-dir.
  EXPECT_EQ(result.out,
            "yavorn-sync: unregistered 1 sync root(s)\n"
            "yavorn-sync: deleted " +
                roots.string() +
                " except 1 item(s) that would not go:\n"
                "yavorn-sync:   " +
                (roots / "Mounted").string() + ": " + std::generic_category().message(EBUSY) +
                " (os error " + std::to_string(host::ERROR_SHARING_VIOLATION) + ")\n");
  EXPECT_EQ(result.err, "");
  EXPECT_FALSE(fs::exists(roots / "Alpha"));
  // Proves the deletion did not go down into the mount, where it would have removed files that
  // live outside the drive.
  EXPECT_EQ(read_file(dir / "elsewhere" / "precious.txt"), "precious");
}

TEST_F(MaintenanceE2E, TheDefaultRootsFolderIsUnderHome) {
  register_root("o1", roots / "Alpha");
  // Without --roots-dir the folder is worked out from HOME, so this deletes the fixture's drive
  // folder in the temp folder, not the one of the user running the tests.
  const ProcessResult result = run({"--data-dir", data.string(), "--delete-drive"});
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.out,
            "yavorn-sync: unregistered 1 sync root(s)\n"
            "yavorn-sync: deleted " +
                roots.string() + "\n");
  EXPECT_FALSE(fs::exists(roots));
  EXPECT_TRUE(fs::exists(dir / "home"));
}

}  // namespace
}  // namespace yavorn::test
