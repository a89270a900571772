// Roots brought into service (folders, registration, connection, watcher) and taken out again
// (placeholders made ordinary files or removed, rules lifted, empty folders gone), never
// through a link or a mount point.
#include <gtest/gtest.h>
#include <sys/xattr.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <set>
#include <thread>

#include "cfapi/acl.h"
#include "host/cloud/placeholders.h"
#include "host/files/record.h"
#include "host/user/sync_roots.h"
#include "platform/attach.h"
#include "support/sim.h"
#include "unit/cfapi/log_capture.h"
#include "unit/platform/adapter_fixture.h"

namespace yavorn::platform {
namespace {

using cfapi::test_support::LogCapture;
using testing::AdapterTest;
using yavorn::test::read_file;
using yavorn::test::write_file;

// Plain, case-sensitive substring match that keeps the order of the lines. Tests take size() of
// the result to count how often a message was logged, so a search text must be specific enough not
// to hit other lines.
std::vector<std::string> with(const std::vector<std::string>& lines, const std::string& text) {
  std::vector<std::string> out;
  for (const auto& line : lines) {
    if (line.find(text) != std::string::npos) out.push_back(line);
  }
  return out;
}

class AttachTest : public AdapterTest {
 protected:
  // Writes the organisation's row and nothing else. Folders and registration are left to
  // attach_root, unlike the fixture's register_root, which sets them up by hand. A failed
  // assertion here keeps the test body from running.
  void SetUp() override {
    ASSERT_TRUE(store->upsert_organisation(root.organisation_id, root.organisation_name, true));
  }

  // Reads the adapter's internal state under that state's own mutex; the size is taken before the
  // lock is released.
  std::size_t connections() {
    std::lock_guard lock(adapter->state()->connections.mutex);
    return adapter->state()->connections.value.size();
  }

  // The watcher reports on its own thread: wait (bounded) until `path` was handed over,
  // collecting everything handed meanwhile.
  bool handed_eventually(const std::string& path, std::set<std::string>& seen) {
    // The steady clock keeps the limit at 20 seconds even if the wall clock is changed while the
    // test runs.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      // Taken paths go into the caller's set because a path taken in one round need not come back
      // in the next. The whole batch is stored before the check below, so `seen` also holds
      // whatever arrived together with `path`.
      for (auto& taken : adapter->take_handed_paths(root.organisation_id)) seen.insert(taken);
      if (seen.contains(path)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Running out of time gives false, so a report that never comes fails the caller's expectation
    // instead of hanging the test.
    return false;
  }
};

TEST_F(AttachTest, AttachingMakesRegistersConnectsAndProjectsTheRoot) {
  // Capturing starts before the first attach, so the count at the end covers both attaches.
  LogCapture log;
  ASSERT_TRUE(adapter->attach_root(root));
  const auto id = sync_root_id("o1").value();
  const auto record = host::sync_roots::find(id);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->path, root.root.string());
  EXPECT_EQ(record->display_name, "Acme");
  EXPECT_EQ(record->icon_resource, "/opt/yavorn/yavorn-sync,0");
  EXPECT_EQ(record->version, "0.1.0");
  EXPECT_TRUE(record->show_siblings_as_group);
  EXPECT_EQ(cfapi::syncroot::declared_column_ids(id).value(),
            (std::vector<std::int32_t>{2, 3, 4, 5, 6}));
  const auto organisation = store->organisation("o1").value();
  EXPECT_EQ(organisation->root_path, root.root.string());
  EXPECT_EQ(organisation->sync_root_id, id);
  // Nothing has called set_drive_access here, so the two results come from the row as
  // upsert_organisation leaves it: new items are refused directly under Projects but allowed under
  // Organisation.
  EXPECT_TRUE(refuses_creates("Projects"));
  EXPECT_FALSE(refuses_creates("Organisation"));
  // The identity of a fixed folder is a prefix, a bar and the path relative to the root, so it can
  // be told from the path alone without an entry row.
  EXPECT_EQ(identity_of("Organisation"), "yavorn1-projected|Organisation");
  EXPECT_EQ(identity_of("Projects"), "yavorn1-projected|Projects");
  EXPECT_EQ(connections(), 1u);

  // Again in the same run: one connection, nothing registered again.
  ASSERT_TRUE(adapter->attach_root(root));
  EXPECT_EQ(connections(), 1u);
  EXPECT_EQ(with(log.lines(), "sync root registered").size(), 1u);
}

TEST_F(AttachTest, ShuttingDownDisconnectsEveryRootAndClosesThePools) {
  ASSERT_TRUE(adapter->attach_root(root));
  adapter->shutdown();
  EXPECT_EQ(connections(), 0u);
  // Once shut down, both pools turn work away: submit gives false. Code that submits must expect
  // that answer.
  EXPECT_FALSE(adapter->state()->runtime.fetch->submit({[] {}, [] {}, {}}));
  EXPECT_FALSE(adapter->state()->runtime.hydrate->submit({[] {}, [] {}, {}}));
  // A second shutdown has to be harmless, with the connections already gone and the pools closed.
  adapter->shutdown();
}

TEST_F(AttachTest, AnOrganisationThatMayNotWriteGetsAGuardedOrganisationFolder) {
  ASSERT_TRUE(store->set_drive_access("o1", false, std::nullopt));
  ASSERT_TRUE(adapter->attach_root(root));
  EXPECT_TRUE(refuses_creates("Organisation"));
  // The access is changed in the store alone. The attach that follows, with no detach in between,
  // must bring the folder's rule into line, so the rule is lifted as well as set by attaching.
  ASSERT_TRUE(store->set_drive_access("o1", true, std::nullopt));
  ASSERT_TRUE(adapter->attach_root(root));
  EXPECT_FALSE(refuses_creates("Organisation"));
}

TEST_F(AttachTest, WhatTheWatcherSeesReachesTheHandOverSet) {
  ASSERT_TRUE(adapter->attach_root(root));
  std::set<std::string> seen;
  // Folder A does not exist yet, so this one call gives the watcher two new items to report, the
  // folder and the file in it.
  write_file(root.root / "Organisation" / "A" / "new.txt", "made here");
  EXPECT_TRUE(handed_eventually("Organisation/A/new.txt", seen));
  // Checked without a further wait: it relies on the folder being handed over no later than the
  // batch that brought the file.
  EXPECT_TRUE(seen.contains("Organisation/A"));
  std::filesystem::rename(root.root / "Organisation" / "A" / "new.txt",
                          root.root / "Organisation" / "renamed.txt");
  // The wait is for the new name. The old one is already in `seen` from the step before, so
  // finding it there would prove nothing about the rename.
  EXPECT_TRUE(handed_eventually("Organisation/renamed.txt", seen));
  // The root folder itself is never handed over.
  for (const auto& path : seen) EXPECT_FALSE(path.empty());

  // After the detach nothing more arrives: the watcher is gone with the connection.
  ASSERT_TRUE(adapter->detach_root(root));
  EXPECT_EQ(connections(), 0u);
  EXPECT_TRUE(adapter->take_handed_paths("o1").empty());
}

// "Free up space" in the shell changes only the pin attribute; the watcher's pin step frees
// the file.
TEST_F(AttachTest, WhatTheWatcherSeesReachesThePinStep) {
  ASSERT_TRUE(adapter->attach_root(root));
  make_hydrated(document("d1", "Organisation/big.bin", 5), "bytes");
  // Without this check the wait below could end at once on a file that never had its bytes, and
  // the test would pass without anything being freed.
  ASSERT_TRUE(state_of("Organisation/big.bin").full);
  ASSERT_TRUE(
      host::sim::Shell().set_pin(full("Organisation/big.bin"), host::CF_PIN_STATE_UNPINNED));
  // The file is freed on another thread, so the state is polled. The loop ends on either outcome,
  // and the expectation after it decides the result.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (state_of("Organisation/big.bin").full && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_FALSE(state_of("Organisation/big.bin").full);
}

// The handler is called directly and the root is never attached, so no watcher adds paths of its
// own and each result is there as soon as the call returns.
TEST_F(AttachTest, TheWatchHandlerHandsOverEveryPathAndDropsErrors) {
  std::filesystem::create_directories(root.root / "Organisation" / "F");
  const std::weak_ptr<CloudFilterState> weak = adapter->state();
  watch_handler(weak, root,
                host::WatchEvent{host::WatchKind::Rename,
                                 {root.root / "Organisation" / "F", root.root / "gone.txt",
                                  root.root, dir / "outside.txt"}});
  // An error carries a path too, here the root, but it must add nothing to the set compared below.
  watch_handler(weak, root, host::WatchError{"overflow", root.root});
  auto taken = adapter->take_handed_paths("o1");
  // Sorting keeps the comparison free of the order in which paths are handed out. Capitals sort
  // before small letters, so "Organisation/F" comes before "gone.txt". The root itself and the
  // path outside it are absent, while "gone.txt" is kept although no such file exists.
  std::sort(taken.begin(), taken.end());
  EXPECT_EQ(taken, (std::vector<std::string>{"Organisation/F", "gone.txt"}));

  // Once the adapter is gone, nothing happens.
  std::weak_ptr<CloudFilterState> dead;
  {
    // A second adapter with its own data folder lives just for this block. Its state is kept
    // through a weak pointer, so nothing here prolongs its life.
    auto other = CloudFilter::create(*store, nullptr, "/x,0", dir / "data2");
    dead = other->state();
  }
  // There is no result to compare: the call has to return without touching the state that is gone.
  watch_handler(dead, root, host::WatchEvent{host::WatchKind::Create, {root.root / "a.txt"}});
}

// A new register document is reported as made (its columns, should they not go on with it, go
// on after it has its name); a new folder is built under a hidden name first. The watcher's reports
// of these are the adapter's own and are neither handed on nor looked at. What anyone else does to
// such an item, or next to it, is handed on, and the next attach (a pass, a restart) forgets them.
TEST_F(AttachTest, TheAdaptersOwnChangesToWhatItMadeAreNotHandedOn) {
  // Registered but not attached, so no live watcher runs during the cases and the events are
  // exactly those that `handed` feeds in.
  register_root();
  const std::weak_ptr<CloudFilterState> weak = adapter->state();
  int made = 0;
  // Each call makes a fresh document under the next number, the first being reg-1.pdf with
  // document number A-1, so what one case does to its item cannot affect another.
  const auto register_document = [&](bool read_only) {
    const std::string n = std::to_string(++made);
    auto entry = document("r" + n, "Organisation/reg-" + n + ".pdf", 5);
    entry.read_only = read_only;
    entry.register_columns = wire::RegisterColumns{.document_number = "A-" + n,
                                                   .title = "Plan",
                                                   .revision = {},
                                                   .status = {},
                                                   .revision_date = {}};
    place(entry);
    return entry.path;
  };
  // Feeds one event to the handler and drains the set straight away, so the answer belongs to that
  // event. Other paths in the batch are ignored.
  const auto handed = [&](host::WatchKind kind, const std::string& path) {
    watch_handler(weak, root, host::WatchEvent{kind, {root.root / path}});
    const auto taken = adapter->take_handed_paths("o1");
    return std::find(taken.begin(), taken.end(), path) != taken.end();
  };
  // The hidden prefix followed by sixteen hexadecimal digits. The last case uses the same prefix
  // with a different ending and must be treated as anyone's file.
  const std::string building = "Organisation/.yavorn-new-0123456789abcdef";
  struct Case {
    const char* what;
    // Makes the item and does whatever else happens to it; gives the path reported.
    std::function<std::string()> act;
    host::WatchKind kind;
    bool handed;
  };
  // The actions are stored here and run in the loop below, one at a time. Order matters for the
  // building name: the case where it is gone must come before the one that creates a folder there
  // and leaves it.
  const std::vector<Case> cases = {
      {"a register document as made", [&] { return register_document(false); },
       host::WatchKind::Modify, false},
      {"a read-only register document as made", [&] { return register_document(true); },
       host::WatchKind::Modify, false},
      {"its creation reported", [&] { return register_document(false); }, host::WatchKind::Create,
       false},
      {"pinned since",
       [&] {
         const std::string path = register_document(false);
         EXPECT_TRUE(host::sim::Shell().set_pin(full(path), host::CF_PIN_STATE_PINNED));
         return path;
       },
       host::WatchKind::Modify, true},
      {"made writable since",
       [&] {
         const std::string path = register_document(true);
         std::filesystem::permissions(full(path), std::filesystem::perms::owner_write,
                                      std::filesystem::perm_options::add);
         return path;
       },
       host::WatchKind::Modify, true},
      {"replaced by another file",
       [&] {
         const std::string path = register_document(false);
         std::filesystem::remove(full(path));
         // The new file has the same path and, with five bytes, the same size as the row records,
         // so neither name nor size is enough to take it for the adapter's own item.
         write_file(full(path), "other");
         return path;
       },
       host::WatchKind::Create, true},
      {"moved", [&] { return register_document(false); }, host::WatchKind::Rename, true},
      {"a file someone made beside them",
       [&] {
         write_file(full("Organisation/beside.txt"), "mine");
         return std::string("Organisation/beside.txt");
       },
       host::WatchKind::Create, true},
      {"a building name gone", [&] { return building; }, host::WatchKind::Modify, false},
      {"a folder of that name that stands",
       [&] {
         // The same name as in the case before, but now something stands there. The name alone
         // must not silence a report.
         std::filesystem::create_directories(full(building));
         return building;
       },
       host::WatchKind::Modify, true},
      {"a name merely like it, gone", [&] { return std::string("Organisation/.yavorn-new-x"); },
       host::WatchKind::Modify, true},
  };
  for (const Case& c : cases) {
    const std::string path = c.act();
    EXPECT_EQ(handed(c.kind, path), c.handed) << c.what;
    // Reported again: the same answer (a move leaves the item as it was).
    if (c.kind != host::WatchKind::Rename) {
      // The repeat is a Modify whatever the first kind was, so an answer must not be used up by
      // the first report. A moved item is left out because it is still as the adapter made it: a
      // Modify for it would give false where the case expects true.
      EXPECT_EQ(handed(host::WatchKind::Modify, path), c.handed) << c.what << ", again";
    }
  }

  const std::string before = register_document(false);
  // Asserted first so that the opposite answer after the attach can come from the attach alone;
  // the document is not touched in between.
  ASSERT_FALSE(handed(host::WatchKind::Modify, before));
  ASSERT_TRUE(adapter->attach_root(root));
  EXPECT_TRUE(handed(host::WatchKind::Modify, before));
}

TEST_F(AttachTest, DetachingKeepsFilesWithBytesAndRemovesEverythingElse) {
  ASSERT_TRUE(adapter->attach_root(root));
  // Made read-only so that there is a rule on the folder for the detach to lift, which is checked
  // below by creating an item in it.
  place(folder("f1", "Organisation/Kept", true));
  place(document("d1", "Organisation/Kept/online.txt"));
  auto hydrated = document("d2", "Organisation/Kept/hydrated.txt", 5);
  make_hydrated(hydrated, "bytes");
  place(folder("f2", "Organisation/Gone"));
  place(document("d3", "Organisation/Gone/online.txt"));
  // A file whose placeholder state cannot be read is left as it is.
  ASSERT_TRUE(store->upsert_entry(document("d5", "Organisation/Kept/unreadable.txt")));
  write_file(root.root / "Organisation" / "Kept" / "unreadable.txt", "mine");
  // Seven bytes that are no valid record, put where the placeholder record is kept, make reading
  // the state fail while the file's content stays intact.
  ASSERT_EQ(::setxattr(full("Organisation/Kept/unreadable.txt").c_str(),
                       host::record::kRecordAttribute, "garbage", 7, 0),
            0);
  place(row("p1", state::EntityType::ProjectRoot, "Projects/P1"));
  // The Drawings folder gets no row of its own, yet it must go as well for Projects to disappear.
  place(document("d4", "Projects/P1/Drawings/plan.pdf"));
  // Leaves a path waiting in the hand-over set, so that finding the set empty after the detach
  // means something.
  adapter->hand_to_writeback("o1", "Organisation/x.txt");
  ASSERT_TRUE(adapter->repair_directories(root));

  // Capturing starts after the preparations, so the lines counted below come from the detach.
  LogCapture log;
  ASSERT_TRUE(adapter->detach_root(root));
  EXPECT_EQ(read_file(root.root / "Organisation" / "Kept" / "hydrated.txt"), "bytes");
  EXPECT_FALSE(state_of("Organisation/Kept/hydrated.txt").is_placeholder);
  EXPECT_FALSE(state_of("Organisation/Kept").is_placeholder);
  EXPECT_FALSE(state_of("Organisation").is_placeholder);
  EXPECT_FALSE(refuses_creates("Organisation/Kept"));
  EXPECT_FALSE(std::filesystem::exists(full("Organisation/Kept/online.txt")));
  EXPECT_EQ(read_file(root.root / "Organisation" / "Kept" / "unreadable.txt"), "mine");
  // Gone held nothing but an online-only file, so it is empty once that is deleted and is removed
  // too. Kept stays because two files with bytes remain in it.
  EXPECT_FALSE(std::filesystem::exists(full("Organisation/Gone")));
  EXPECT_FALSE(std::filesystem::exists(full("Projects")));
  EXPECT_FALSE(cfapi::syncroot::is_registered(sync_root_id("o1").value()));
  EXPECT_EQ(connections(), 0u);
  EXPECT_TRUE(adapter->take_handed_paths("o1").empty());
  {
    // The block releases the mutex before the test goes on to call the adapter again.
    std::lock_guard lock(adapter->state()->repaired.mutex);
    EXPECT_FALSE(adapter->state()->repaired.value.contains("o1"));
  }
  const auto lines = log.lines();
  const auto shed = with(lines, "tree shed for unlink");
  ASSERT_EQ(shed.size(), 1u);
  // The three deleted are the two online.txt files and plan.pdf; the one reverted is hydrated.txt.
  // The unreadable file counts in neither. The text stops at the equals sign, which leaves the
  // number of directories open.
  EXPECT_NE(shed[0].find("deleted=3 reverted=1 reverted_directories="), std::string::npos)
      << shed[0];
  EXPECT_EQ(with(lines, "root removed; files with bytes kept").size(), 1u);

  // With only online-only files left, the root folder goes too.
  ASSERT_EQ(::removexattr(full("Organisation/Kept/unreadable.txt").c_str(),
                          host::record::kRecordAttribute),
            0);
  // Takes away the kept files, so nothing with bytes is left under the root. The detach that
  // follows runs with connection and registration already gone and must still succeed.
  std::filesystem::remove_all(root.root / "Organisation");
  ASSERT_TRUE(adapter->detach_root(root));
  EXPECT_FALSE(std::filesystem::exists(root.root));
}

TEST_F(AttachTest, ARootFolderThatIsALinkIsNeverTakenDown) {
  const auto target = dir / "target";
  // The target holds one thing for each kind of damage a detach could do through the link: an
  // empty folder to remove, a file to touch and a deny rule to lift.
  std::filesystem::create_directories(target / "Projects" / "empty");
  write_file(target / "Organisation" / "file.txt", "theirs");
  ASSERT_TRUE(cfapi::acl::set_deny_create((target / "Projects").string(), true));
  std::filesystem::create_directories(root.root.parent_path());
  std::filesystem::create_directory_symlink(target, root.root);
  // The row names a folder that can be reached through the link, giving the detach a reason to go
  // there.
  ASSERT_TRUE(store->upsert_entry(folder("f1", "Projects/empty")));

  LogCapture log;
  const auto detached = adapter->detach_root(root);
  ASSERT_FALSE(detached);
  EXPECT_TRUE(std::filesystem::is_symlink(root.root));
  EXPECT_TRUE(std::filesystem::is_directory(target / "Projects" / "empty"));
  EXPECT_EQ(read_file(target / "Organisation" / "file.txt"), "theirs");
  // Entries still in the list show that the deny rule set above was not lifted.
  EXPECT_FALSE(cfapi::acl::read_dacl((target / "Projects").string())->entries.empty());
  EXPECT_EQ(with(log.lines(), " WARN ").size(), 1u);
}

// The user who owns the roots folder puts a link to a folder of root's in place of the
// organisation's folder: the agent makes nothing there, and says so once.
TEST_F(AttachTest, ARootFolderThatIsALinkIsNeverAttachedNorMadeThrough) {
  const auto secret = dir / "secret";
  std::filesystem::create_directories(secret);
  write_file(secret / "shadow", "root's own bytes");
  ::chmod(secret.c_str(), 0700);
  std::filesystem::create_directories(root.root.parent_path());
  std::filesystem::create_directory_symlink(secret, root.root);

  LogCapture log;
  EXPECT_FALSE(adapter->attach_root(root));
  // Refused again, but the second attempt must not add a warning; the count at the end expects one
  // for both.
  EXPECT_FALSE(adapter->attach_root(root));
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(secret))
    names.push_back(entry.path().filename().string());
  // Neither Organisation nor Projects may appear here, as they would if the attach created its
  // fixed folders through the link.
  EXPECT_EQ(names, std::vector<std::string>{"shadow"});
  EXPECT_EQ(read_file(secret / "shadow"), "root's own bytes");
  struct stat st {};
  ASSERT_EQ(::stat(secret.c_str(), &st), 0);
  // The mask takes in the setuid, setgid and sticky bits as well as the permissions, so a change
  // to any of them shows.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(st.st_uid, ::getuid());
  EXPECT_TRUE(std::filesystem::is_symlink(root.root));
  EXPECT_EQ(connections(), 0u);
  EXPECT_FALSE(cfapi::syncroot::is_registered(sync_root_id("o1").value()));
  EXPECT_EQ(with(log.lines(), " WARN ").size(), 1u) << ::testing::PrintToString(log.lines());
}

TEST_F(AttachTest, ALinkOrMountPointBelowTheRootIsNeitherFollowedNorRemoved) {
  ASSERT_TRUE(adapter->attach_root(root));
  const auto elsewhere = dir / "elsewhere";
  std::filesystem::create_directories(elsewhere / "inner");
  ASSERT_TRUE(cfapi::acl::set_deny_create((elsewhere / "inner").string(), true));
  // Made after the attach, which is what creates the Organisation folder the link is placed in.
  std::filesystem::create_directory_symlink(elsewhere, root.root / "Organisation" / "L");
  // A row that the link would reach, and an empty folder of the drive beside it.
  ASSERT_TRUE(store->upsert_entry(folder("f1", "Organisation/L/inner", true)));
  // An ordinary empty folder as a counter-check: it must be removed, which shows that the detach
  // did its work around the link rather than stopping at it.
  place(folder("f2", "Organisation/Empty"));
  const auto mounted_from = dir / "mounted";
  std::filesystem::create_directories(mounted_from / "deep");
  std::filesystem::create_directories(root.root / "Projects" / "mnt");
  // Mounting may be refused. In that case mnt stays an ordinary empty folder, and the test goes on
  // as far as the skip below.
  yavorn::test::BindMount mount(mounted_from, root.root / "Projects" / "mnt");

  // Unlike a root that is itself a link, a link or mount further down does not make the detach
  // fail; it is passed over and the root is still unregistered.
  ASSERT_TRUE(adapter->detach_root(root));
  EXPECT_TRUE(std::filesystem::is_symlink(root.root / "Organisation" / "L"));
  EXPECT_TRUE(std::filesystem::is_directory(elsewhere / "inner"));
  EXPECT_FALSE(cfapi::acl::read_dacl((elsewhere / "inner").string())->entries.empty());
  EXPECT_FALSE(std::filesystem::exists(full("Organisation/Empty")));
  EXPECT_FALSE(cfapi::syncroot::is_registered(sync_root_id("o1").value()));
  // Placed last so that the link checks above run even where mounting is refused; just the two
  // mount checks are skipped.
  if (!mount.mounted()) GTEST_SKIP() << "mounting is not allowed here";
  EXPECT_TRUE(std::filesystem::is_directory(root.root / "Projects" / "mnt" / "deep"));
  EXPECT_TRUE(std::filesystem::is_directory(mounted_from / "deep"));
}

}  // namespace
}  // namespace yavorn::platform
