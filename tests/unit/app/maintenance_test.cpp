// The maintenance mode in-process: the deletion plan and its guard rules, deleting and tidying
// trees (links and mount points left whole), and the whole procedure's console lines over a
// real store and a stubbed registry and vault.
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/data_folder_lock.h"
#include "app/maintenance.h"
#include "host/common/codes.h"
#include "state/store.h"
#include "support/temp_dir.h"

namespace yavorn::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::UnregisteredRoot;
using test::BindMount;
using test::read_file;
using test::TempDir;
using test::write_file;

// Builds up from path checks to the whole maintenance run. The plan takes the roots with their
// unregistered flags and gives back folders to delete and folders kept with a reason;
// `delete_tree` returns what would not go, and `remove_empty_folders` returns how many folders
// stayed. `run_maintenance` joins these steps behind the data folder's lock, with the registry,
// the vault and the output streams supplied by the test. The files are real ones in a temporary
// folder, so the checks look at what is left on disk as well as at the lines printed.
TEST(PathWithin, ComparesWholeComponentsExactly) {
  // A doubled slash, a slash at the end or a "." changes nothing, but components must match whole:
  // "Yavorn Drive2" begins with the base's text and is still outside it. A relative path is never
  // matched to an absolute base here.
  const struct {
    const char* path;
    const char* base;
    bool within;
  } cases[] = {
      {"/home/u/Yavorn Drive", "/home/u/Yavorn Drive", true},
      {"/home/u/Yavorn Drive/Org/x", "/home/u/Yavorn Drive", true},
      {"/home/u//Yavorn Drive/", "/home/u/Yavorn Drive", true},
      {"/home/u/./Yavorn Drive", "/home/u/Yavorn Drive", true},
      {"/home/u/Yavorn Drive", "/home/u/yavorn drive", false},
      {"/home/u/Yavorn Drive2", "/home/u/Yavorn Drive", false},
      {"/home/u", "/home/u/Yavorn Drive", false},
      {"home/u/Yavorn Drive", "/home/u/Yavorn Drive", false},
      {"/anything", "/", true},
      {".", "/home", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(path_within(c.path, c.base), c.within) << c.path << " in " << c.base;
  }
}

TEST(MountPoint, TellsAMountRootFromAnOrdinaryFolder) {
  TempDir dir;
  fs::create_directories(dir / "source");
  fs::create_directories(dir / "target");
  // Asked before the mount is made, because the same folder must answer differently afterwards.
  // These two checks also run where mounting is refused and the rest is skipped.
  EXPECT_FALSE(is_mount_point(dir / "target"));
  EXPECT_TRUE(is_mount_point("/"));
  BindMount mount(dir / "source", dir / "target");
  if (!mount.mounted()) GTEST_SKIP() << "mounting is not allowed here";
  EXPECT_TRUE(is_mount_point(dir / "target"));
}

// The drive folder is made up front because the plan says nothing about a refused folder that does
// not exist. The profile is only a path beside it and is never created here.
class Plan : public ::testing::Test {
 protected:
  Plan() { fs::create_directories(drive); }

  DeletionPlan plan(const std::vector<UnregisteredRoot>& roots) const {
    return plan_drive_deletion(drive, profile, roots);
  }
  // Builds the record without making a folder: the plan also has to deal with roots that are
  // registered but no longer on disk.
  UnregisteredRoot root(const std::string& name, bool unregistered = true) const {
    return {(drive / name).string(), unregistered};
  }

  // Declared before `profile` and `drive`, whose initialisers use it; members are initialised in
  // the order of declaration.
  TempDir dir;
  fs::path profile = dir / "home";
  fs::path drive = dir / "Yavorn Drive";
};

TEST_F(Plan, RefusesRootsFoldersThatDoNotLookLikeTheDrive) {
  fs::create_directories(dir / "yavorn drive");
  fs::create_directories(dir / "home" / "Yavorn Drive");
  // The first three are refused by name. The last two have the right name, so only the place of
  // the profile, inside the drive or equal to it, can refuse them.
  const struct {
    fs::path roots;
    fs::path profile;
    std::string reason;
  } cases[] = {
      {"/", profile, "not named Yavorn Drive"},
      {dir.path(), profile, "not named Yavorn Drive"},
      // Linux names are case-sensitive: this is another folder.
      {dir / "yavorn drive", profile, "not named Yavorn Drive"},
      {drive, drive / "me", "the user profile, or a folder above it"},
      {drive, drive, "the user profile, or a folder above it"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.roots.string());
    const DeletionPlan got =
        plan_drive_deletion(c.roots, c.profile, {{(c.roots / "Org").string(), true}});
    // Nothing to delete and a single reason: once the roots folder is refused, the root "Org"
    // inside it gets no line of its own, although it was unregistered.
    EXPECT_EQ(got, (DeletionPlan{{}, {{c.roots, c.reason}}}));
  }
}

// The profile found through ".." or a link is the same folder: the drive folder holding it
// is still refused.
TEST_F(Plan, RefusesARootsFolderThatHoldsTheProfileThroughDotsOrLinks) {
  // The real profile lies inside the drive, at homes/me. The link dir/homes leads to the folder
  // above it, so dir/homes/me is the same folder under a path that does not mention the drive.
  fs::create_directories(drive / "homes" / "me");
  fs::create_directories(dir / "other");
  fs::create_directory_symlink(drive / "homes", dir / "homes");
  const fs::path cases[] = {
      dir / "other" / ".." / "Yavorn Drive" / "homes" / "me",
      dir / "homes" / "me",
      dir / "homes",
  };
  for (const fs::path& profile_path : cases) {
    SCOPED_TRACE(profile_path.string());
    // A comparison of the path texts alone would miss the two cases that go through the link, and
    // the plan would then delete the folder holding the profile.
    EXPECT_EQ(plan_drive_deletion(drive, profile_path, {root("Org")}),
              (DeletionPlan{{}, {{drive, "the user profile, or a folder above it"}}}));
  }
  // A profile beside the drive folder, reached through a link, refuses nothing.
  fs::create_directory_symlink(dir / "other", dir / "to-other");
  // The counterpart: this link resolves to a folder outside the drive, so the whole drive is
  // planned for deletion. Links as such are no ground for refusal, only where they lead.
  EXPECT_EQ(plan_drive_deletion(drive, dir / "to-other", {root("Org")}),
            (DeletionPlan{{drive}, {}}));
}

TEST_F(Plan, RefusesSilentlyWhenTheRefusedFolderDoesNotExist) {
  const std::vector<UnregisteredRoot> roots{root("Org")};
  // The first path is relative and the second has the wrong name, so either would get a reason if
  // it existed. A folder that is not there has nothing to keep, and the plan stays empty.
  EXPECT_EQ(plan_drive_deletion("Yavorn Drive", profile, roots), DeletionPlan{});
  EXPECT_EQ(plan_drive_deletion(dir / "missing" / "Drive", profile, roots), DeletionPlan{});
  // With the folder gone, even an empty list of roots gives no line; while it stood the plan would
  // say that no drive was registered in it.
  fs::remove(drive);
  EXPECT_EQ(plan({}), DeletionPlan{});
}

TEST_F(Plan, ARelativeRootsFolderIsRefused) {
  // Relative to the current folder, which exists.
  const DeletionPlan got = plan_drive_deletion(".", profile, {root("Org")});
  // "." is not named Yavorn Drive either, so the reason given shows that the check for an absolute
  // path comes before the check of the name.
  EXPECT_EQ(got, (DeletionPlan{{}, {{".", "not an absolute path"}}}));
}

TEST_F(Plan, ALinkedRootsFolderIsKept) {
  // The link has the right name and its own parent folder, so it passes the name rule and is
  // refused for being a link. Deleting through it would empty the real drive it leads to.
  const fs::path link = dir / "elsewhere" / "Yavorn Drive";
  fs::create_directories(link.parent_path());
  fs::create_directory_symlink(drive, link);
  EXPECT_EQ(plan_drive_deletion(link, profile, {{(link / "Org").string(), true}}),
            (DeletionPlan{{}, {{link, "a link, not a folder"}}}));
}

TEST_F(Plan, AMountedRootsFolderIsKeptLikeALink) {
  fs::create_directories(dir / "other");
  BindMount mount(dir / "other", drive);
  if (!mount.mounted()) GTEST_SKIP() << "mounting is not allowed here";
  EXPECT_EQ(plan({root("Org")}), (DeletionPlan{{}, {{drive, "a link, not a folder"}}}));
}

TEST_F(Plan, NoRootInTheDrive) {
  // The first root has an empty path and gets no line at all. The other four lie beside the drive,
  // too deep in it, above it, and in a folder whose name differs in one letter's case.
  const DeletionPlan got = plan({{"", true},
                                 {(dir / "Org").string(), true},
                                 {(drive / "Org" / "Deeper").string(), true},
                                 {(drive / "..").string(), true},
                                 {(dir / "Yavorn drive" / "Org").string(), true}});
  // The lines follow the order of the roots, with the drive itself last. Only a direct child of
  // the drive counts as a root in it: Org/Deeper does not, and so none is left to justify a
  // deletion.
  EXPECT_EQ(got, (DeletionPlan{{},
                               {{dir / "Org", "not a folder in Yavorn Drive"},
                                {drive / "Org" / "Deeper", "not a folder in Yavorn Drive"},
                                {drive / "..", "not a folder in Yavorn Drive"},
                                {dir / "Yavorn drive" / "Org", "not a folder in Yavorn Drive"},
                                {drive, "no Yavorn drive was registered in it"}}}));
}

TEST_F(Plan, EverythingUnregisteredDeletesTheWholeRootsFolder) {
  // "//B/" is still a direct child of the drive, whatever the slashes. The root outside gets its
  // own line but does not hold the drive back, because no root inside it is still registered.
  const DeletionPlan got =
      plan({root("A"), {(dir / "outside").string(), true}, {(drive.string() + "//B/"), true}});
  EXPECT_EQ(got, (DeletionPlan{{drive}, {{dir / "outside", "not a folder in Yavorn Drive"}}}));
}

TEST_F(Plan, ARootStillRegisteredKeepsItAndTheRootsFolder) {
  fs::create_directories(dir / "target");
  fs::create_directory_symlink(dir / "target", drive / "Linked");
  // One root still registered turns the deletion of the whole folder into one of single roots.
  // "Gone" is not on disk and is planned all the same, since deleting a missing tree counts as
  // done.
  const DeletionPlan got = plan({root("A"), root("Busy", false), root("Linked"), root("Gone")});
  EXPECT_EQ(got, (DeletionPlan{{drive / "A", drive / "Gone"},
                               {{drive / "Busy", "still registered"},
                                {drive / "Linked", "a link, not a folder"},
                                {drive, "a root in it is still registered"}}}));
}

TEST(DeleteTree, DeletesEverythingButWhatLinksLeadTo) {
  TempDir dir;
  const fs::path tree = dir / "tree";
  write_file(tree / "a" / "b" / "c.txt", "c");
  write_file(tree / "top.txt", "t");
  write_file(dir / "outside" / "keep.txt", "keep");
  fs::create_directory_symlink(dir / "outside", tree / "a" / "link");
  fs::create_symlink(dir / "outside" / "keep.txt", tree / "file-link");
  fs::permissions(tree / "top.txt", fs::perms::owner_read);

  EXPECT_TRUE(delete_tree(tree, 1ms).empty());
  // `symlink_status` does not follow links, so a dangling link left in the tree's place would be
  // noticed; a plain `exists` would call it missing.
  EXPECT_FALSE(fs::exists(fs::symlink_status(tree)));
  EXPECT_EQ(read_file(dir / "outside" / "keep.txt"), "keep");
  // The tree is gone by now, and deleting it again reports no failure. A planned root that was
  // never on disk therefore causes no complaint.
  EXPECT_TRUE(delete_tree(tree, 1ms).empty());
}

TEST(DeleteTree, NeverDescendsIntoAMountPoint) {
  TempDir dir;
  const fs::path tree = dir / "tree";
  write_file(tree / "a.txt", "a");
  fs::create_directories(tree / "mnt");
  // The file lies in the folder that will be mounted, so it shows up under tree/mnt as well.
  // Descending there would delete it from its real place.
  write_file(dir / "mounted" / "precious.txt", "precious");
  BindMount mount(dir / "mounted", tree / "mnt");
  if (!mount.mounted()) GTEST_SKIP() << "mounting is not allowed here";

  // One failure is expected, for the mount point alone. The folder above cannot go either while
  // mnt is in it, but it is not listed as a second failure.
  const std::vector<DeleteFailure> failures = delete_tree(tree, 1ms);
  // The system's text with the Windows code of the failure (a busy item: sharing violation).
  EXPECT_EQ(
      failures,
      (std::vector<DeleteFailure>{
          {tree / "mnt", fmt::format("{} (os error {})", std::generic_category().message(EBUSY),
                                     host::ERROR_SHARING_VIOLATION)}}));
  EXPECT_EQ(read_file(dir / "mounted" / "precious.txt"), "precious");
  // What can go still goes: a failure on one item does not end the walk.
  EXPECT_FALSE(fs::exists(tree / "a.txt"));
}

// A name holding a backslash is no item of the drive, and the host would read it as a deeper
// path, here through the link "x": it stays, reported, and nothing is reached through the link.
TEST(DeleteTree, ANameTheHostCannotAddressStaysAndReachesNothingThroughALink) {
  TempDir dir;
  const fs::path tree = dir / "tree";
  write_file(dir / "outside" / "secret.txt", "secret");
  fs::create_directories(tree);
  fs::create_directory_symlink(dir / "outside", tree / "x");
  // On Linux a backslash is an ordinary character, so this is one file directly in the tree. Read
  // as a separator, the same name would be "secret.txt" behind the link "x".
  write_file(tree / "x\\secret.txt", "mine");
  write_file(tree / "plain.txt", "p");

  EXPECT_EQ(delete_tree(tree, 1ms),
            (std::vector<DeleteFailure>{
                {tree / "x\\secret.txt",
                 host::IoError::from_win32(host::ERROR_INVALID_NAME).display()}}));
  EXPECT_EQ(read_file(dir / "outside" / "secret.txt"), "secret");
  EXPECT_EQ(read_file(tree / "x\\secret.txt"), "mine");
  EXPECT_FALSE(fs::exists(tree / "plain.txt"));

  // The one folder left is the tree itself, held by the file that could not go.
  EXPECT_EQ(remove_empty_folders(tree), 1u);
  EXPECT_EQ(read_file(dir / "outside" / "secret.txt"), "secret");
}

TEST(DeleteTree, AnItemThatCannotBeReadIsAFailureWithTheSystemText) {
  TempDir dir;
  // 300 characters is more than the 255 bytes that the usual Linux file systems allow for a name,
  // so the system answers "name too long" and not "no such file". The second answer would count as
  // already deleted.
  const fs::path long_name = dir / std::string(300, 'x');
  const std::vector<DeleteFailure> failures = delete_tree(long_name, 1ms);
  EXPECT_EQ(
      failures,
      (std::vector<DeleteFailure>{
          {long_name, fmt::format("{} (os error {})", std::generic_category().message(ENAMETOOLONG),
                                  host::ERROR_FILENAME_EXCED_RANGE)}}));
}

TEST(DeleteTree, ClearsAReadOnlyFolderToEmptyIt) {
  if (::geteuid() == 0) GTEST_SKIP() << "root ignores the mode bits";
  TempDir dir;
  write_file(dir / "tree" / "locked" / "a.txt", "a");
  // Without the write bit an ordinary user cannot remove the entries of this folder, so
  // `delete_tree` has to give the bit back before it can empty it.
  fs::permissions(dir / "tree" / "locked", fs::perms::owner_read | fs::perms::owner_exec);
  EXPECT_TRUE(delete_tree(dir / "tree", 1ms).empty());
  EXPECT_FALSE(fs::exists(dir / "tree"));
}

// The same as an ordinary user, for whom the folder's mode is real: a root run plays the user
// in a child process. A read-only file in it goes too.
TEST(DeleteTree, ClearsAReadOnlyFolderToEmptyItAsAnOrdinaryUser) {
  constexpr uid_t kNobody = 65534;
  constexpr gid_t kNoGroup = 65534;
  TempDir dir;
  // The user's own folder holds the tree.
  const fs::path tree = dir / "home" / "tree";
  write_file(tree / "locked" / "a.txt", "a");
  write_file(tree / "locked" / "read-only.txt", "r");
  const bool as_root = ::geteuid() == 0;
  if (as_root) {
    // Lets other users pass through the temporary folder without listing it; the child needs that
    // to reach "home" once it is no longer root.
    ASSERT_EQ(::chmod(dir.path().c_str(), 0711), 0);
    // "home" changes owner as well because removing an entry takes write permission on the folder
    // that holds it, and the tree itself is an entry of "home". Changing the mode of a folder
    // takes its owner, too.
    for (const fs::path& p : {dir / "home", tree, tree / "locked", tree / "locked" / "a.txt",
                              tree / "locked" / "read-only.txt"}) {
      ASSERT_EQ(::chown(p.c_str(), kNobody, kNoGroup), 0);
    }
  }
  fs::permissions(tree / "locked" / "read-only.txt", fs::perms::owner_read);
  fs::permissions(tree / "locked", fs::perms::owner_read | fs::perms::owner_exec);
  // Giving up root cannot be undone in a process, so a child does it; the test process keeps its
  // rights for the tests that follow.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The order matters: after `setuid` the process may no longer change its groups, so these go
    // first. The last condition confirms that root is really gone, or the run would prove nothing.
    // `_exit` ends the child without running destructors, so the temporary folder is left for the
    // parent to check.
    if (as_root && (::setgroups(0, nullptr) != 0 || ::setgid(kNoGroup) != 0 ||
                    ::setuid(kNobody) != 0 || ::geteuid() == 0)) {
      ::_exit(2);
    }
    ::_exit(delete_tree(tree, 1ms).empty() ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // Tests for a normal exit first, because the exit status has a meaning only then; a child ended
  // by a signal fails here too.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "1: failures, 2: still root";
  EXPECT_FALSE(fs::exists(tree));
}

TEST(RemoveEmptyFolders, RemovesEmptyFoldersAndCountsTheOthers) {
  TempDir dir;
  const fs::path root = dir / "root";
  // Each of these becomes empty only when the one inside it has gone, so the removal has to work
  // from the deepest folder upwards.
  fs::create_directories(root / "empty" / "deeper" / "deepest");
  write_file(root / "full" / "file.txt", "x");
  fs::create_directories(root / "full" / "empty");
  write_file(dir / "outside" / "x.txt", "x");
  fs::create_directory_symlink(dir / "outside", root / "link");

  // "full" and "root" stay; the link is left as it is and counts nothing.
  EXPECT_EQ(remove_empty_folders(root), 2u);
  EXPECT_FALSE(fs::exists(root / "empty"));
  EXPECT_FALSE(fs::exists(root / "full" / "empty"));
  EXPECT_EQ(read_file(root / "full" / "file.txt"), "x");
  EXPECT_TRUE(fs::is_symlink(root / "link"));
  EXPECT_EQ(read_file(dir / "outside" / "x.txt"), "x");

  // A missing folder has nothing left in it and counts as 0, the same answer as a complete
  // removal.
  EXPECT_EQ(remove_empty_folders(dir / "missing"), 0u);
  fs::remove(root / "full" / "file.txt");
  fs::remove(root / "link");
  // With the file and the link gone nothing holds "full" or "root" any more: 0 means that the
  // folder passed in was removed as well.
  EXPECT_EQ(remove_empty_folders(root), 0u);
  EXPECT_FALSE(fs::exists(root));
}

class Maintenance : public ::testing::Test {
 protected:
  Maintenance() {
    fs::create_directories(drive);
    environment.unregister_roots = [this](std::ostream& stream) {
      stream << registry_lines;
      return roots;
    };
    environment.clear_credential = [this]() -> Result<void> {
      // Counts before it answers, so a refused clear is counted as well as a successful one.
      ++clears;
      return clear_result;
    };
    environment.user_profile = dir / "home";
    environment.wait = 1ms;
    environment.out = &out;
    environment.err = &err;
  }

  // Drops the exit code; a test that needs it calls `run_maintenance` itself. `drive` is read at
  // the time of the call, so a test may point it to another folder first.
  void run(std::optional<fs::path> data, bool delete_drive) {
    run_maintenance(data, drive, delete_drive, environment);
  }

  // Opens the same file, sync.db in the data folder, that the maintenance run looks for, so a test
  // can fill it before the run and look into it afterwards.
  state::Store open_store() {
    auto store = state::Store::open(data / "sync.db");
    EXPECT_TRUE(store) << store.error().display();
    return std::move(*store);
  }

  // Two organisations with roots and entries, one queued write per `queued`.
  void seed_store(int queued = 0) {
    // A local, so the store is closed when the helper returns and the run opens it afresh.
    state::Store store = open_store();
    for (const std::string id : {"o1", "o2"}) {
      ASSERT_TRUE(store.upsert_organisation(id, id, true));
      ASSERT_TRUE(store.set_cursor(id, "d1"));
      state::EntryRow row;
      row.organisation_id = id;
      row.entity_id = "e";
      row.path = "Organisation/a.txt";
      row.name = "a.txt";
      ASSERT_TRUE(store.upsert_entry(row));
    }
    for (int i = 0; i < queued; ++i) {
      // All queued writes go to "o2". The payload is an empty object: the tests use only the
      // number of operations.
      ASSERT_TRUE(store.enqueue_pending_op("o2", "upload", "{}"));
    }
  }

  // Does both halves together: the folder on disk, and the record the stubbed registry will return
  // for it. Tests that want only one half push to `roots` directly.
  void add_root(const std::string& name, bool unregistered = true) {
    fs::create_directories(drive / name);
    roots.push_back({(drive / name).string(), unregistered});
  }

  TempDir dir;
  fs::path drive = dir / "Yavorn Drive";
  fs::path data = dir / "data";
  std::vector<UnregisteredRoot> roots;
  std::string registry_lines;
  Result<void> clear_result;
  int clears = 0;
  std::ostringstream out;
  std::ostringstream err;
  MaintenanceEnvironment environment;
};

TEST_F(Maintenance, WithoutRootsOrDataFolderOnlyTheCredentialIsCleared) {
  write_file(drive / "mine.txt", "mine");
  for (const bool delete_drive : {false, true}) {
    out.str("");
    err.str("");
    run(std::nullopt, delete_drive);
    EXPECT_EQ(out.str(), "yavorn-sync: unregistered 0 sync root(s)\n");
    // Asking for deletion is not enough: with no data folder no records were forgotten, so the
    // drive stays and the reason goes to the error stream. Without the request there is nothing to
    // explain.
    EXPECT_EQ(err.str(), delete_drive ? "yavorn-sync: kept " + drive.string() +
                                            ": its local records were not forgotten first (no "
                                            "--data-dir, or the store refused)\n"
                                      : "");
    EXPECT_EQ(read_file(drive / "mine.txt"), "mine");
  }
  // Once for each of the two runs: the credential is cleared whether or not the drive may go.
  EXPECT_EQ(clears, 2);
}

TEST_F(Maintenance, WhileAnAgentHoldsTheDataFolderNothingIsTouched) {
  seed_store();
  add_root("A");
  // The lock refuses a second holder within the same process too, so the test can play the agent
  // without starting another process.
  auto agent = DataFolderLock::take(data);
  ASSERT_TRUE(agent && *agent);
  bool unregistered = false;
  environment.unregister_roots = [&](std::ostream&) {
    unregistered = true;
    return roots;
  };
  for (const bool delete_drive : {false, true}) {
    out.str("");
    err.str("");
    EXPECT_EQ(run_maintenance(data, drive, delete_drive, environment), 1);
    EXPECT_EQ(out.str(), "");
    EXPECT_EQ(err.str(), "yavorn-sync: another agent is running with this data folder\n");
  }
  // The lock is asked for before the registry and the vault are touched. Unregistering first would
  // pull the roots away under a running agent.
  EXPECT_FALSE(unregistered);
  EXPECT_EQ(clears, 0);
  EXPECT_TRUE(fs::is_directory(drive / "A"));
  agent->reset();
  // Its records are all still there, and the next run goes through.
  EXPECT_EQ(open_store().organisations()->size(), 2u);
  EXPECT_EQ(run_maintenance(data, drive, false, environment), 0);
  EXPECT_TRUE(unregistered);
  EXPECT_EQ(clears, 1);
  // And holds the folder while it works: an agent starting then is refused.
  environment.unregister_roots = [&](std::ostream&) {
    // Runs in the middle of the maintenance. The attempt itself succeeds but yields no lock, which
    // is how a folder already held is told apart from a folder that cannot be locked.
    auto starting = DataFolderLock::take(data);
    EXPECT_TRUE(starting && !*starting);
    return roots;
  };
  EXPECT_EQ(run_maintenance(data, drive, false, environment), 0);
}

TEST_F(Maintenance, WithoutAStoreTheEmptyFoldersAreRemoved) {
  add_root("A");
  fs::create_directories(drive / "A" / "sub");
  add_root("B");
  write_file(drive / "B" / "kept.txt", "k");
  add_root("Busy", false);
  // A root with no path counts as unregistered but leads to no folder: A, B and this one make the
  // 3 in the first line, and Busy is left out.
  roots.push_back({"", true});
  registry_lines = "yavorn-sync: could not unregister Yavorn!x!Busy: refused\n";
  write_file(data / "start-at-sign-in-applied", "");

  run(data, false);
  // The 1 is B alone. A went together with its empty "sub", and neither Busy nor the drive folder
  // that still holds them is counted.
  EXPECT_EQ(out.str(),
            "yavorn-sync: unregistered 3 sync root(s)\n"
            "yavorn-sync: removed the empty folders; 1 folder(s) still hold files\n");
  EXPECT_EQ(err.str(), registry_lines);
  EXPECT_FALSE(fs::exists(drive / "A"));
  EXPECT_EQ(read_file(drive / "B" / "kept.txt"), "k");
  // A root that stayed registered is not tidied.
  EXPECT_TRUE(fs::exists(drive / "Busy"));
  EXPECT_FALSE(fs::exists(data / "start-at-sign-in-applied"));
  // A data folder without a store has nothing to forget, and the run does not create one by
  // looking.
  EXPECT_FALSE(fs::exists(data / "sync.db"));
  EXPECT_EQ(clears, 1);
}

TEST_F(Maintenance, TidyingEverythingAwayRemovesTheRootsFolder) {
  add_root("A");
  fs::create_directories(drive / "A" / "x" / "y");
  seed_store();
  run(data, false);
  EXPECT_EQ(out.str(),
            "yavorn-sync: unregistered 1 sync root(s)\n"
            "yavorn-sync: forgot the local records of 2 organisation(s)\n"
            "yavorn-sync: removed the empty folders\n");
  EXPECT_EQ(err.str(), "");
  EXPECT_FALSE(fs::exists(drive));
  state::Store store = open_store();
  EXPECT_TRUE(store.entries("o1")->empty());
  // The organisation's row outlasts the run; its entries and its cursor do not.
  EXPECT_EQ((*store.organisation("o1"))->cursor, std::nullopt);
}

TEST_F(Maintenance, AStoreThatCannotBeOpenedKeepsEveryFolder) {
  add_root("A");
  // Bytes that are no database, so the store exists but refuses to open. That is treated
  // differently from a store that is missing.
  write_file(data / "sync.db", std::string(4096, 'x'));
  for (const bool delete_drive : {false, true}) {
    out.str("");
    err.str("");
    run(data, delete_drive);
    EXPECT_EQ(out.str(), "yavorn-sync: unregistered 1 sync root(s)\n");
    EXPECT_TRUE(err.str().starts_with("yavorn-sync: could not forget the local records: "))
        << err.str();
    EXPECT_EQ(err.str().ends_with("yavorn-sync: kept " + drive.string() +
                                  ": its local records were not forgotten first (no --data-dir, "
                                  "or the store refused)\n"),
              delete_drive)
        << err.str();
    // A is empty and would be tidied away in an ordinary run. That it stays shows that neither
    // tidying nor deleting goes on while the records could not be forgotten.
    EXPECT_TRUE(fs::exists(drive / "A"));
  }
}

TEST_F(Maintenance, AStoreWhoseMetadataCannotBeReadIsNotTakenAsForgotten) {
  add_root("A");
  // The data folder is a file: looking for the store fails, but not because it is missing.
  write_file(data, "not a folder");
  // Taking this failure for "no store" would allow the deletion, as it does when the file is
  // really missing; the folder is kept instead.
  run(data, true);
  EXPECT_EQ(out.str(), "yavorn-sync: unregistered 1 sync root(s)\n");
  EXPECT_TRUE(err.str().starts_with("yavorn-sync: could not forget the local records: "))
      << err.str();
  EXPECT_TRUE(
      err.str().ends_with(": its local records were not forgotten first (no --data-dir, "
                          "or the store refused)\n"))
      << err.str();
  EXPECT_TRUE(fs::exists(drive / "A"));
}

TEST_F(Maintenance, DeletingTheDriveWithUnsentChangesKeepsIt) {
  add_root("A");
  write_file(drive / "A" / "edited.txt", "mine");
  seed_store(2);
  run(data, true);
  EXPECT_EQ(out.str(),
            "yavorn-sync: unregistered 1 sync root(s)\n"
            "yavorn-sync: forgot the local records of 2 organisation(s)\n");
  // Two operations were queued, both for "o2", and they hold back the whole drive, not just one
  // root. The records are forgotten all the same, as the second output line shows.
  EXPECT_EQ(err.str(), "yavorn-sync: kept " + drive.string() +
                           ": 2 change(s) made on this computer have not reached Yavorn yet\n");
  EXPECT_EQ(read_file(drive / "A" / "edited.txt"), "mine");
}

TEST_F(Maintenance, DeletingTheDriveWhenEveryRootWentTakesTheWholeFolder) {
  add_root("A");
  write_file(drive / "A" / "x.txt", "x");
  // Lies in the drive but in no root. With every root unregistered the folder is deleted as a
  // whole, so this file goes too.
  write_file(drive / "not-ours.txt", "y");
  seed_store();
  write_file(data / "start-at-sign-in-applied", "");
  run(data, true);
  EXPECT_EQ(out.str(),
            "yavorn-sync: unregistered 1 sync root(s)\n"
            "yavorn-sync: forgot the local records of 2 organisation(s)\n"
            "yavorn-sync: deleted " +
                drive.string() + "\n");
  EXPECT_EQ(err.str(), "");
  EXPECT_FALSE(fs::exists(drive));
  EXPECT_FALSE(fs::exists(data / "start-at-sign-in-applied"));
}

// The reads service is asked to forget the roots folder while it still stands (it is named by
// its descriptor), with or without a deletion of the drive; a refusal is told, and the rest
// goes on.
TEST_F(Maintenance, TheReadsServiceForgetsTheRootsFolderBeforeItGoes) {
  for (const bool refused : {false, true}) {
    SCOPED_TRACE(refused);
    for (const bool delete_drive : {false, true}) {
      SCOPED_TRACE(delete_drive);
      // A run may take the whole drive away, so each round makes it again. `roots` is emptied as
      // well because `add_root` appends, and a leftover would be unregistered twice.
      fs::create_directories(drive);
      roots.clear();
      add_root("A");
      seed_store();
      out.str("");
      err.str("");
      std::vector<fs::path> asked;
      bool stood = false;
      environment.forget_reads = [&](const fs::path& roots_dir) -> std::optional<std::string> {
        asked.push_back(roots_dir);
        // Looked up during the call, because the folder may be gone when the run is over.
        stood = fs::is_directory(roots_dir);
        if (refused) return std::string("the reads service did not answer");
        return std::nullopt;
      };
      run(data, delete_drive);
      ASSERT_EQ(asked.size(), 1u);
      EXPECT_EQ(asked[0], drive);
      EXPECT_TRUE(stood);
      EXPECT_EQ(err.str(), refused ? "yavorn-sync: the reads service still holds " +
                                         drive.string() + ": the reads service did not answer\n"
                                   : "");
      // The counter goes on through all four rounds and is not reset: 1 and 2 without a refusal, 3
      // and 4 with one. A refusal by the reads service does not keep the credential from being
      // cleared.
      EXPECT_EQ(clears, refused ? (delete_drive ? 4 : 3) : (delete_drive ? 2 : 1));
    }
  }
}

TEST_F(Maintenance, DeletingTheDriveWithARootStillRegistered) {
  add_root("A");
  write_file(drive / "A" / "x.txt", "x");
  add_root("Busy", false);
  write_file(drive / "Busy" / "y.txt", "y");
  // No store was made in this test, so there are no records to forget and the deletion may go
  // ahead.
  run(std::optional<fs::path>(data), true);
  // What the plan keeps is told on the output stream and before the deletions, Busy first and then
  // the drive because of it. Only A, the unregistered root, is deleted.
  EXPECT_EQ(out.str(),
            "yavorn-sync: unregistered 1 sync root(s)\n"
            "yavorn-sync: kept " +
                (drive / "Busy").string() +
                ": still registered\n"
                "yavorn-sync: kept " +
                drive.string() +
                ": a root in it is still registered\n"
                "yavorn-sync: deleted " +
                (drive / "A").string() + "\n");
  EXPECT_FALSE(fs::exists(drive / "A"));
  EXPECT_EQ(read_file(drive / "Busy" / "y.txt"), "y");
}

TEST_F(Maintenance, AnUnnamedRootsFolderIsNotDeleted) {
  // Changed before `add_root`, which builds its paths from `drive`; otherwise the root would lie
  // in the folder the constructor made and not in this one.
  drive = dir / "yavorn drive";
  add_root("A");
  write_file(drive / "A" / "x.txt", "x");
  run(data, true);
  EXPECT_EQ(out.str(),
            "yavorn-sync: unregistered 1 sync root(s)\n"
            "yavorn-sync: kept " +
                drive.string() + ": not named Yavorn Drive\n");
  EXPECT_EQ(read_file(drive / "A" / "x.txt"), "x");
}

TEST_F(Maintenance, ItemsThatWouldNotGoAreListedUpToTwenty) {
  add_root("A");
  fs::create_directories(dir / "source");
  // Holds the mounts until the end of the test. The vector may move its elements as it grows;
  // through pointers the mounts themselves stay where they are.
  std::vector<std::unique_ptr<BindMount>> mounts;
  for (int i = 0; i < 25; ++i) {
    const fs::path point = drive / "A" / fmt::format("m{:02}", i);
    fs::create_directories(point);
    mounts.push_back(std::make_unique<BindMount>(dir / "source", point));
    if (!mounts.back()->mounted()) GTEST_SKIP() << "mounting is not allowed here";
  }
  run(data, true);
  std::vector<std::string> lines;
  std::istringstream text(out.str());
  for (std::string line; std::getline(text, line);) lines.push_back(line);
  // Two opening lines, twenty items and one closing line make 23; the 25 mount points less the 20
  // listed give "and 5 more".
  ASSERT_EQ(lines.size(), 2u + 20u + 1u) << out.str();
  EXPECT_EQ(lines[1],
            "yavorn-sync: deleted " + drive.string() + " except 25 item(s) that would not go:");
  const std::string busy = fmt::format("{} (os error {})", std::generic_category().message(EBUSY),
                                       host::ERROR_SHARING_VIOLATION);
  // The listing's order is the file system's; every line names one mount point.
  for (std::size_t i = 2; i < 22; ++i) {
    // Compares only up to the "m", since which twenty of m00 to m24 are listed depends on the
    // order the file system returns them in.
    EXPECT_TRUE(lines[i].starts_with("yavorn-sync:   " + (drive / "A" / "m").string())) << lines[i];
    EXPECT_TRUE(lines[i].ends_with(": " + busy)) << lines[i];
  }
  EXPECT_EQ(lines[22], "yavorn-sync:   and 5 more");
  EXPECT_TRUE(fs::exists(dir / "source"));
}

TEST_F(Maintenance, ACredentialThatCannotBeClearedIsReported) {
  // With no data folder and no deletion asked for, nothing else in this run writes to the error
  // stream, so its whole text can be compared.
  clear_result = fail(EngineError::keyring("vault locked"));
  run(std::nullopt, false);
  EXPECT_EQ(err.str(), "yavorn-sync: could not clear the credential: " +
                           EngineError::keyring("vault locked").display() + "\n");
}

}  // namespace
}  // namespace yavorn::app
