// Read-only guards and directory placeholders: which folders refuse creates, the guard
// reconciliation, read-only attributes put back, and the directory repair.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "cfapi/acl.h"
#include "host/common/faults.h"
#include "platform/attach.h"
#include "platform/guards.h"
#include "unit/cfapi/log_capture.h"
#include "unit/platform/adapter_fixture.h"

namespace yavorn::platform {
namespace {

using cfapi::test_support::LogCapture;
using testing::AdapterTest;
using yavorn::test::write_file;

// Keeps the captured log lines that contain the text anywhere, in the order they were written.
// Since the match is a plain substring, a caller can pick one level by putting it in the text, as
// the DEBUG check in the read-only test does.
std::vector<std::string> with_line(const std::vector<std::string>& lines, const std::string& text) {
  std::vector<std::string> out;
  for (const auto& line : lines) {
    if (line.find(text) != std::string::npos) out.push_back(line);
  }
  return out;
}

// The answers come from the store: no folder is created on disk here, so a path's guard follows
// from its row, its ancestors' rows and the drive access.
TEST_F(AdapterTest, GuardedFoldersFollowTheTable) {
  // No organisation row: "Organisation" is not guarded.
  EXPECT_FALSE(is_guarded_dir(*store, "o1", "Organisation").value());
  // With false, the root is registered so that "Organisation" itself is guarded. The last step of
  // the test turns the same answer round by setting the drive access to true.
  register_root(false);
  ASSERT_TRUE(store->upsert_entry(row("p1", state::EntityType::ProjectRoot, "Organisation/P")));
  ASSERT_TRUE(store->upsert_entry(folder("f1", "Organisation/RO", true)));
  ASSERT_TRUE(store->upsert_entry(folder("f2", "Organisation/RW", false)));
  ASSERT_TRUE(store->upsert_entry(document("d1", "Organisation/RO/doc.txt")));
  ASSERT_TRUE(store->upsert_entry(row("i1", state::EntityType::ProjectInbox, "Projects/P1/Inbox")));
  struct Case {
    std::string path;
    bool guarded;
  };
  // The two fixed folders have opposite defaults. Below "Organisation" a path without a row is
  // free ("Organisation/none"), while below "Projects" it is guarded ("Projects/P1/Drawings"). The
  // inbox row exempts its whole subtree, however deep. Names are compared by whole components, so
  // "Projects/P1/Inboxes" gains nothing from the inbox row and "Projectsx" is not taken for
  // "Projects".
  for (const Case& c :
       {Case{"Organisation", true}, Case{"Organisation/P", true}, Case{"Organisation/RO", true},
        Case{"Organisation/RW", false}, Case{"Organisation/RO/doc.txt", false},
        Case{"Organisation/none", false}, Case{"Projects", true}, Case{"Projects/P1", true},
        Case{"Projects/P1/Drawings", true}, Case{"Projects/P1/Inbox", false},
        Case{"Projects/P1/Inbox/Sub/Deeper", false}, Case{"Projects/P1/Inboxes", true},
        Case{"Projectsx", false}, Case{"Organisationx", false}, Case{"", false}}) {
    EXPECT_EQ(is_guarded_dir(*store, "o1", c.path).value(), c.guarded) << c.path;
  }
  ASSERT_TRUE(store->set_drive_access("o1", true, std::nullopt));
  EXPECT_FALSE(is_guarded_dir(*store, "o1", "Organisation").value());
}

// Sets up a disk that disagrees with the records in both directions, so that one walk has to add
// some deny rules and lift others. The root is registered with true, so the records leave
// "Organisation" itself open to creates.
TEST_F(AdapterTest, GuardReconciliationSetsAndLiftsRulesByTheRecords) {
  register_root(true);
  for (const std::string path :
       {"Projects/P1/Drawings", "Projects/P1/Inbox/Sub", "Organisation/Stray", "Organisation/RO"}) {
    std::filesystem::create_directories(root.root / path);
  }
  ASSERT_TRUE(store->upsert_entry(row("i1", state::EntityType::ProjectInbox, "Projects/P1/Inbox")));
  ASSERT_TRUE(store->upsert_entry(folder("f1", "Organisation/RO", true)));
  // These three carry a rule that the records do not ask for: the inbox is exempt, "Stray" has no
  // row, and the drive is writable. The walk has to take the rules off again.
  for (const std::string path : {"Projects/P1/Inbox", "Organisation/Stray", "Organisation"}) {
    ASSERT_TRUE(cfapi::acl::set_deny_create(full(path), true));
  }
  // A link inside the tree leads elsewhere: nothing is set there.
  std::filesystem::create_directories(dir / "elsewhere");
  // The link stands below "Projects", where a folder without a row is guarded. A walk that
  // followed it would put a deny rule on the folder outside the root, which the check on its
  // access list would show.
  std::filesystem::create_directory_symlink(dir / "elsewhere", root.root / "Projects" / "L");

  ASSERT_TRUE(adapter->reconcile_guards(root));
  for (const std::string path :
       {"Projects", "Projects/P1", "Projects/P1/Drawings", "Organisation/RO"}) {
    EXPECT_TRUE(refuses_creates(path)) << path;
  }
  for (const std::string path :
       {"Projects/P1/Inbox", "Projects/P1/Inbox/Sub", "Organisation/Stray", "Organisation"}) {
    EXPECT_FALSE(refuses_creates(path)) << path;
  }
  EXPECT_FALSE(cfapi::acl::read_dacl((dir / "elsewhere").string())
                   .value_or(cfapi::DaclSnapshot{})
                   .entries.size() > 0);

  // The drive turns read-only for this computer: "Organisation" refuses creates.
  ASSERT_TRUE(store->set_drive_access("o1", false, std::nullopt));
  ASSERT_TRUE(adapter->reconcile_guards(root));
  EXPECT_TRUE(refuses_creates("Organisation"));
}

// Five paths are handed over in one call, and one of them qualifies. The others are skipped
// without failing the call: a placeholder out of sync, an ordinary file, a path with nothing at it
// and a path that leaves the root.
TEST_F(AdapterTest, ReadOnlyIsPutBackOnlyOnInSyncPlaceholders) {
  register_root();
  auto lost = document("d1", "Organisation/lost.txt", 1);
  make_hydrated(lost, "a");
  auto not_in_sync = document("d2", "Organisation/edited.txt", 1);
  make_hydrated(not_in_sync, "b");
  // Clearing the in-sync mark stands for a local edit. A read-only attribute put on such a file
  // would lock the user out of work that is still to be sent.
  ASSERT_TRUE(cfapi::placeholder::set_in_sync(full("Organisation/edited.txt"), false));
  write_file(root.root / "Organisation" / "plain.txt", "c");

  LogCapture log;
  ASSERT_TRUE(adapter->restore_read_only(
      root, {"Organisation/lost.txt", "Organisation/edited.txt", "Organisation/plain.txt",
             "Organisation/none.txt", "../x"}));
  EXPECT_TRUE(host::fs::is_read_only(full("Organisation/lost.txt")).value());
  EXPECT_FALSE(host::fs::is_read_only(full("Organisation/edited.txt")).value());
  EXPECT_FALSE(host::fs::is_read_only(full("Organisation/plain.txt")).value());
  // Once more: nothing left to restore, so no INFO line.
  ASSERT_TRUE(adapter->restore_read_only(root, {"Organisation/lost.txt"}));
  // Read after both calls, so the single INFO line below also proves that the second call had
  // nothing to report.
  const auto lines = log.lines();
  const auto info = with_line(lines, "put the read-only attribute back on register files");
  ASSERT_EQ(info.size(), 1u);
  EXPECT_NE(info[0].find("organisation=\"o1\" restored=1"), std::string::npos) << info[0];
  // The level is part of the text searched for because the INFO summary begins with the same words
  // and would otherwise be counted too.
  EXPECT_EQ(with_line(lines, "DEBUG yavorn_sync::platform::cloud_filter: put the read-only").size(),
            1u);
}

// The repair marks a root as done, and later calls in the same run return without looking. A
// folder that appears in between therefore waits until the mark is dropped.
TEST_F(AdapterTest, DirectoryRepairRunsOncePerRunAndAgainAfterTheStateIsForgotten) {
  register_root();
  std::filesystem::create_directories(root.root / "Organisation" / "A");
  ASSERT_TRUE(store->upsert_entry(folder("fa", "Organisation/A", true)));
  // A document whose folders are missing: they are made, one level at a time.
  ASSERT_TRUE(store->upsert_entry(document("d1", "Organisation/B/C/doc.txt")));

  LogCapture log;
  ASSERT_TRUE(adapter->repair_directories(root));
  // A folder with its own row takes the entity's identity: organisation, an empty project and the
  // entity id. "B/C" exists just because a document lies below it, so it gets the projected form,
  // which carries the path instead.
  EXPECT_EQ(identity_of("Organisation/A"), "yavorn1|o1||fa");
  EXPECT_TRUE(refuses_creates("Organisation/A"));
  EXPECT_EQ(identity_of("Organisation/B/C"), "yavorn1-projected|Organisation/B/C");

  // Done already in this run: a new ordinary folder stays as it is.
  std::filesystem::create_directories(root.root / "Organisation" / "D");
  ASSERT_TRUE(store->upsert_entry(folder("fd", "Organisation/D")));
  ASSERT_TRUE(adapter->repair_directories(root));
  EXPECT_FALSE(state_of("Organisation/D").is_placeholder);

  // Drops what is remembered for this root, the done mark included, so the next call does the full
  // repair and adopts "D".
  forget_root_state(*adapter->state(), root);
  ASSERT_TRUE(adapter->repair_directories(root));
  EXPECT_EQ(identity_of("Organisation/D"), "yavorn1|o1||fd");
  const auto checked = with_line(log.lines(), "directories checked for placeholder state");
  // Three calls but two lines: the middle one was skipped. The count in the last line is of rows,
  // not folders: fa, d1 and fd make 3, although "B" and "B/C" were made as well.
  ASSERT_EQ(checked.size(), 2u);
  EXPECT_NE(checked[1].find("entries=3"), std::string::npos) << checked[1];
}

// A folder that cannot be converted may be tried again and again in a run, so the first failure is
// logged at WARN and a repeat for the same folder at DEBUG.
TEST_F(AdapterTest, AFolderThatFailsToConvertIsReportedAtWarnOncePerRun) {
  register_root();
  std::filesystem::create_directories(root.root / "Organisation" / "X");
  LogCapture log;
  // Armed for two conversions, so the first two calls below fail and the third gets through. No
  // result is checked on the calls themselves: the outcome is read from the identity and the log.
  host::faults::inject("CfConvertToPlaceholder", static_cast<std::int32_t>(0x80070005u), 2);
  project_directory(*adapter->state(), root, "Organisation/X", full("Organisation/X"));
  project_directory(*adapter->state(), root, "Organisation/X", full("Organisation/X"));
  // Not recorded on failure: the next call tries again and succeeds.
  project_directory(*adapter->state(), root, "Organisation/X", full("Organisation/X"));
  host::faults::clear();
  EXPECT_EQ(identity_of("Organisation/X"), "yavorn1-projected|Organisation/X");
  const auto lines = with_line(log.lines(), "could not make the projected directory a placeholder");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find(" WARN "), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find(" DEBUG "), std::string::npos) << lines[1];
}

// The path given is a folder path, and its last component is made too, not just the ones above it.
// "Projects/P1" already refuses creates when "Drawings" has to go into it, so the guard must not
// stop the adapter's own work.
TEST_F(AdapterTest, FoldersOnTheWayAreMadeGuardedAndNeverThroughALink) {
  register_root();
  ASSERT_TRUE(ensure_parent_placeholders(*adapter->state(), root, "Projects/P1/Drawings"));
  EXPECT_TRUE(refuses_creates("Projects/P1"));
  EXPECT_TRUE(refuses_creates("Projects/P1/Drawings"));
  EXPECT_EQ(identity_of("Projects/P1/Drawings"), "yavorn1-projected|Projects/P1/Drawings");

  std::filesystem::create_directories(dir / "elsewhere");
  std::filesystem::create_directory_symlink(dir / "elsewhere", root.root / "Organisation" / "L");
  // "M" does not exist behind the link. A version that followed the link would create it in the
  // outside folder, so both the refusal and the absence of "M" are checked.
  const auto through = ensure_parent_placeholders(*adapter->state(), root, "Organisation/L/M");
  ASSERT_FALSE(through);
  EXPECT_FALSE(std::filesystem::exists(dir / "elsewhere" / "M"));
  // Creating a document takes the same way through its parent folders and has to stop at the link
  // as well.
  const auto placed = adapter->create_placeholder(root, document("d1", "Organisation/L/doc.txt"));
  ASSERT_FALSE(placed);
  EXPECT_FALSE(std::filesystem::exists(dir / "elsewhere" / "doc.txt"));

  const auto refused = ensure_parent_placeholders(*adapter->state(), root, "Organisation/../x");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "illegal engine path Organisation/../x");
}

// Covers folders that exist already: real ones are adopted one level at a time, and a link is
// refused wherever it stands in the path.
TEST_F(AdapterTest, OrdinaryFoldersOnTheWayBecomePlaceholdersAndALinkAtAnyLevelIsRefused) {
  register_root();
  // Made by someone else: there, but no placeholders yet.
  std::filesystem::create_directories(root.root / "Organisation" / "Plain" / "Sub" / "Deep");
  ASSERT_TRUE(ensure_parent_placeholders(*adapter->state(), root, "Organisation/Plain/Sub/Deep"));
  for (const char* folder :
       {"Organisation/Plain", "Organisation/Plain/Sub", "Organisation/Plain/Sub/Deep"}) {
    EXPECT_EQ(identity_of(folder), std::string("yavorn1-projected|") + folder);
  }

  std::filesystem::create_directories(dir / "outside" / "B" / "C");
  std::filesystem::create_directories(root.root / "Organisation" / "R" / "B");
  std::filesystem::create_directories(root.root / "Organisation" / "S");
  // The links stand at the first, middle and last component below "Organisation". All three paths
  // asked for lead to the existing folder outside/B/C, so a check that merely asked whether the
  // path is a directory would accept them.
  std::filesystem::create_directory_symlink(dir / "outside", root.root / "Organisation" / "Top");
  std::filesystem::create_directory_symlink(dir / "outside" / "B",
                                            root.root / "Organisation" / "R" / "Mid");
  std::filesystem::create_directory_symlink(dir / "outside" / "B" / "C",
                                            root.root / "Organisation" / "S" / "Last");
  for (const char* path : {"Organisation/Top/B/C", "Organisation/R/Mid/C", "Organisation/S/Last"}) {
    SCOPED_TRACE(path);
    EXPECT_FALSE(ensure_parent_placeholders(*adapter->state(), root, path));
  }
  // "R/B" lies next to the link "R/Mid" and is on none of the three paths. Adopting it would mean
  // that siblings are converted along the way.
  EXPECT_FALSE(state_of("Organisation/R/B").is_placeholder) << "not reached by any path asked";
  // The iterator visits "B" and "B/C" in the outside folder. A refusal that came after converting
  // something through a link would leave its trace here.
  for (const auto& inside : std::filesystem::recursive_directory_iterator(dir / "outside")) {
    EXPECT_FALSE(cfapi::placeholder::state(inside.path().string())->is_placeholder)
        << inside.path();
  }
}

// A folder made in this run is not looked at again before each creation in it; what became of
// it since is found by the creation itself. Removed: it is made again and the item lands in it.
// A link or a file in its place: nothing is made, nothing through the link. A plain folder put
// in its place takes the item as before.
TEST_F(AdapterTest, AFolderMadeInThisRunAndChangedSinceIsFoundByTheNextCreationInIt) {
  register_root();
  std::filesystem::create_directories(dir / "elsewhere");
  struct Case {
    const char* what;
    std::function<void(const std::filesystem::path&)> change;
    bool made;
  };
  // The link case captures the test's directory by reference, which is fine because the table is
  // used up before the test returns. The last field says whether the second creation is expected
  // to succeed.
  const std::vector<Case> cases = {
      {"removed", [](const std::filesystem::path& at) { std::filesystem::remove_all(at); }, true},
      {"a link in its place",
       [&](const std::filesystem::path& at) {
         std::filesystem::remove_all(at);
         std::filesystem::create_directory_symlink(dir / "elsewhere", at);
       },
       false},
      {"a file in its place",
       [](const std::filesystem::path& at) {
         std::filesystem::remove_all(at);
         yavorn::test::write_file(at, "x");
       },
       false},
      {"a plain folder in its place",
       [](const std::filesystem::path& at) {
         std::filesystem::remove_all(at);
         std::filesystem::create_directory(at);
       },
       true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh folder for each case keeps one case's change and remembered state out of the next.
    const std::string folder_path = "Organisation/F" + std::to_string(++n);
    place(folder("f" + std::to_string(n), folder_path));
    // The first document makes the adapter use the folder once. The change that follows is not
    // passed to the watcher, so the second creation starts from outdated knowledge.
    place(document("a" + std::to_string(n), folder_path + "/first.txt"));
    c.change(root.root / folder_path);
    const auto entry = document("b" + std::to_string(n), folder_path + "/second.txt");
    ASSERT_TRUE(store->upsert_entry(entry));
    const auto made = adapter->create_placeholder(root, entry);
    EXPECT_EQ(made.has_value(), c.made);
    // This check follows links, so in the link case it would also find a file that had landed in
    // the outside folder.
    EXPECT_EQ(std::filesystem::exists(root.root / folder_path / "second.txt"), c.made);
    if (c.made) {
      EXPECT_TRUE(state_of(folder_path + "/second.txt").is_placeholder);
    }
  }
  EXPECT_TRUE(std::filesystem::is_empty(dir / "elsewhere"));
}

// Six documents share five folders, none of which has a row. "A" and "A/B" are needed by several
// documents, and "A/D" is needed just as a step towards "A/D/E". Each must end up with a projected
// identity however often it was asked for.
TEST_F(AdapterTest, DirectoryRepairMakesEveryMissingFolderOfManyRows) {
  register_root();
  const char* documents[] = {"Organisation/A/one.txt",     "Organisation/A/two.txt",
                             "Organisation/A/B/three.txt", "Organisation/A/B/four.txt",
                             "Organisation/C/five.txt",    "Organisation/A/D/E/six.txt"};
  int id = 0;
  for (const char* path : documents) {
    ASSERT_TRUE(store->upsert_entry(document("d" + std::to_string(++id), path)));
  }
  ASSERT_TRUE(adapter->repair_directories(root));
  for (const char* folder : {"Organisation/A", "Organisation/A/B", "Organisation/C",
                             "Organisation/A/D", "Organisation/A/D/E"}) {
    SCOPED_TRACE(folder);
    EXPECT_EQ(identity_of(folder), std::string("yavorn1-projected|") + folder);
  }
}

// Folders the adapter made in the current pass need no second look, which saves work on large
// trees. That shortcut holds until the watcher reports something at the folder, or until the root
// is attached again.
TEST_F(AdapterTest, TheRepairPassesByFoldersMadeInThisPassUntilSomethingIsReportedThere) {
  register_root();
  for (const auto& made : {folder("fa", "Organisation/A"), folder("fb", "Organisation/A/B"),
                           folder("fc", "Organisation/C"), folder("fe", "Organisation/E")}) {
    place(made);
  }
  place(document("d1", "Organisation/A/B/doc.txt"));
  // Found as an ordinary folder: not made here, so adopted as ever.
  std::filesystem::create_directories(root.root / "Organisation" / "Old");
  ASSERT_TRUE(store->upsert_entry(folder("fo", "Organisation/Old")));
  // Made here, then changed and reported: looked at, and re-stamped.
  ASSERT_TRUE(cfapi::placeholder::revert(full("Organisation/C")));
  const std::weak_ptr<CloudFilterState> state = adapter->state();
  watch_handler(state, root,
                host::WatchEvent{host::WatchKind::Modify, {root.root / "Organisation" / "C"}});

  LogCapture log;
  ASSERT_TRUE(adapter->repair_directories(root));
  EXPECT_EQ(identity_of("Organisation/C"), "yavorn1|o1||fc");
  EXPECT_EQ(identity_of("Organisation/Old"), "yavorn1|o1||fo");
  auto checked = with_line(log.lines(), "directories checked for placeholder state");
  ASSERT_EQ(checked.size(), 1u);
  // Six rows: A, A/B, C, E, the document and Old. Three of them are passed by: A, A/B and E. C was
  // reported and Old was not made by the adapter, so both are looked at.
  EXPECT_NE(checked[0].find("entries=6 made_in_pass=3"), std::string::npos) << checked[0];

  // The next pass attaches the root again: what the last one made is looked at like the rest.
  ASSERT_TRUE(adapter->attach_root(root));
  {
    // Clears the once-per-run marks by hand so that the repair does not skip the root. The lock
    // guards the shared set, and the block releases it before the repair starts.
    std::lock_guard lock(adapter->state()->repaired.mutex);
    adapter->state()->repaired.value.clear();
  }
  LogCapture again;
  ASSERT_TRUE(adapter->repair_directories(root));
  checked = with_line(again.lines(), "directories checked for placeholder state");
  ASSERT_EQ(checked.size(), 1u);
  EXPECT_NE(checked[0].find("entries=6 made_in_pass=0"), std::string::npos) << checked[0];
}

// Feeds made-up events to the watcher handler and asks which folders still count as made. Nothing
// moves on disk, so the outcome depends on the paths in the event alone.
TEST_F(AdapterTest, AReportedChangeDropsTheFoldersMadeAtAndBelowItsPathAndLostEventsDropThemAll) {
  register_root();
  const std::vector<std::string> made = {"Organisation/A", "Organisation/A/B", "Organisation/AB",
                                         "Organisation/C", "Organisation/C/D"};
  int id = 0;
  // Brings all five folders back to "made" before a case. Those already on disk are not placed
  // again, just noted again, so a case does not depend on what the previous one dropped.
  const auto place_all = [&] {
    for (const std::string& path : made) {
      if (!std::filesystem::exists(full(path))) place(folder("f" + std::to_string(++id), path));
      note_made_folder(*adapter->state(), root, path);
    }
  };
  place_all();
  for (const std::string& path : made) EXPECT_TRUE(is_made_folder(*adapter->state(), root, path));

  const std::weak_ptr<CloudFilterState> state = adapter->state();
  struct Case {
    host::WatchEvent event;
    std::vector<std::string> left;
  };
  const auto at = [&](const char* path) { return root.root / path; };
  // For example, the rename of "A" drops "A" and "A/B" but keeps "AB", because paths are compared
  // by components. The expected lists keep the order of the five folders, since the result is
  // collected in that order and compared as a whole.
  const std::vector<Case> cases = {
      // A folder moved away takes what it holds; a name that merely begins alike stays.
      {{host::WatchKind::Rename, {at("Organisation/A"), at("Organisation/Z")}},
       {"Organisation/AB", "Organisation/C", "Organisation/C/D"}},
      // A file made inside a folder leaves the folder itself made as it was.
      {{host::WatchKind::Create, {at("Organisation/C/new.txt")}},
       {"Organisation/A", "Organisation/A/B", "Organisation/AB", "Organisation/C",
        "Organisation/C/D"}},
      {{host::WatchKind::Modify, {at("Organisation/C/D")}},
       {"Organisation/A", "Organisation/A/B", "Organisation/AB", "Organisation/C"}},
      {{host::WatchKind::Rescan, {root.root}}, {}},
  };
  for (const Case& c : cases) {
    place_all();
    watch_handler(state, root, c.event);
    std::vector<std::string> left;
    for (const std::string& path : made) {
      if (is_made_folder(*adapter->state(), root, path)) left.push_back(path);
    }
    EXPECT_EQ(left, c.left) << c.event.paths.front();
  }
}

// The walk skips the look at folders made in this pass but still goes down into them, because
// something below may have come from elsewhere.
TEST_F(AdapterTest, TheGuardWalkPassesByFoldersMadeInThisPassAndLooksBelowThem) {
  register_root();
  place(folder("fw", "Organisation/W"));
  place(folder("fr", "Organisation/W/R", true));
  place(folder("fv", "Organisation/V"));
  // A rule put on behind the watcher's back stays on a folder the walk passes by: that is how
  // this test sees which folders it looked at.
  ASSERT_TRUE(cfapi::acl::set_deny_create(full("Organisation/W"), true));
  // Stray rules the walk must still lift: on a folder someone else made inside a made one, and
  // on a made folder whose change was reported.
  std::filesystem::create_directories(root.root / "Organisation" / "W" / "U");
  ASSERT_TRUE(cfapi::acl::set_deny_create(full("Organisation/W/U"), true));
  ASSERT_TRUE(cfapi::acl::set_deny_create(full("Organisation/V"), true));
  watch_handler(adapter->state(), root,
                host::WatchEvent{host::WatchKind::Modify, {root.root / "Organisation" / "V"}});
  // A made folder put aside for a link before anything reported it: never walked through.
  place(folder("fl", "Organisation/L"));
  std::filesystem::create_directories(dir / "elsewhere" / "Sub");
  ASSERT_TRUE(cfapi::acl::set_deny_create((dir / "elsewhere" / "Sub").string(), true));
  // The made folder is moved out of the root and a link takes its name without any event. The
  // adapter still counts the path as made, so the walk has to notice the link itself. The rule on
  // "Sub" would be lifted if it went through.
  std::filesystem::rename(root.root / "Organisation" / "L", dir / "old-L");
  std::filesystem::create_directory_symlink(dir / "elsewhere", root.root / "Organisation" / "L");

  ASSERT_TRUE(adapter->reconcile_guards(root));
  EXPECT_TRUE(cfapi::acl::read_dacl((dir / "elsewhere" / "Sub").string())
                  .value_or(cfapi::DaclSnapshot{})
                  .entries.size() > 0);
  EXPECT_TRUE(refuses_creates("Organisation/W"));
  EXPECT_TRUE(refuses_creates("Organisation/W/R"));
  EXPECT_FALSE(refuses_creates("Organisation/W/U"));
  EXPECT_FALSE(refuses_creates("Organisation/V"));

  // The next pass looks at every folder again.
  ASSERT_TRUE(adapter->attach_root(root));
  ASSERT_TRUE(adapter->reconcile_guards(root));
  EXPECT_FALSE(refuses_creates("Organisation/W"));
  EXPECT_TRUE(refuses_creates("Organisation/W/R"));
}

}  // namespace
}  // namespace yavorn::platform
