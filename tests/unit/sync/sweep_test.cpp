// Ordinary files taken back as placeholders, changes and deletes made while nothing watched,
// and removals that waited for a file to be closed.
#include <fstream>
#include <functional>
#include <map>

#include <gmock/gmock.h>
#include <nlohmann/json.hpp>

#include "support/forwarding_platform.h"
#include "unit/sync/sync_fixture.h"

namespace yavorn::sync {
namespace {

using test::FakeKind;

class Sweep : public testing::SyncTest {
 protected:
  void drive() {
    organisation("o1", "Acme");
    folder = service.add_folder("o1", {.name = "Plans"});
    doc = service.add_document("o1", {.name = "a.txt", .content = "alpha", .parent_id = folder});
    other = service.add_document("o1", {.name = "b.txt", .content = "beta", .parent_id = folder});
    third = service.add_document("o1", {.name = "c.txt", .content = "gamma", .parent_id = folder});
    top_doc = service.add_document("o1", {.name = "top.txt", .content = "top"});
    project = service.add_project("o1", {.name = "Bridge"});
    auto passed = pass("o1");
    ASSERT_TRUE(passed) << passed.error().display();
    root = root_of("Acme");
  }

  platform::DriveRoot drive_root() const { return {"o1", "Acme", root}; }

  // The placeholder replaced by an ordinary file holding `content`.
  void ordinary(const std::string& path, std::string_view content) {
    std::filesystem::remove(root / path);
    std::ofstream(root / path, std::ios::binary) << content;
  }

  std::string folder, doc, other, third, top_doc, project;
  std::filesystem::path root;
};

TEST_F(Sweep, AnOrdinaryFileIsTakenBackOnlyWhenItsBytesAreTheRecords) {
  drive();
  struct Case {
    const char* what;
    std::string content;
    bool service_checksum;
    bool adopted;
  };
  const Case cases[] = {
      {"the record's bytes", "alpha", true, true},
      {"no service checksum: the size decides", "alpho", false, true},
      {"other bytes of the same size", "alpho", true, false},
      {"another size", "alphabet", true, false},
  };
  const state::EntryRow recorded = *row("o1", doc);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    state::EntryRow entry = recorded;
    if (!c.service_checksum) entry.checksum.reset();
    entry.local_size.reset();
    entry.local_mtime.reset();
    entry.local_checksum.reset();
    ASSERT_TRUE(store->upsert_entry(entry));
    ordinary(entry.path, c.content);
    (void)platform->take_handed_paths("o1");

    PassSummary summary;
    cfapi::test_support::LogCapture log;
    ASSERT_TRUE(context->sweep_drive(drive_root(), summary));
    const auto after = *row("o1", doc);
    EXPECT_EQ(summary.adopted, c.adopted ? 1u : 0u);
    EXPECT_EQ(summary.stranded, c.adopted ? 0u : 1u);
    EXPECT_EQ(placeholder_state(root / entry.path).is_placeholder, c.adopted);
    if (c.adopted) {
      EXPECT_EQ(after.local_state, state::LocalState::Hydrated);
      EXPECT_EQ(after.local_size, static_cast<std::int64_t>(c.content.size()));
      EXPECT_EQ(after.local_checksum.has_value(), c.service_checksum);
      EXPECT_EQ(log.lines_with("took back a file the drive had left as an ordinary one").size(),
                1u);
    } else {
      EXPECT_FALSE(after.local_size.has_value());
      EXPECT_EQ(log.lines_with("its bytes are not the record's: left as it is").size(), 1u);
      const auto handed = platform->take_handed_paths("o1");
      EXPECT_NE(std::find(handed.begin(), handed.end(), entry.path), handed.end());
    }
    EXPECT_EQ(log.lines_with("swept the drive").size(), 1u);
    // Put the placeholder back for the next case.
    std::filesystem::remove(root / entry.path);
    ASSERT_TRUE(platform->create_placeholder(drive_root(), *row("o1", doc)));
  }
}

TEST_F(Sweep, AnOpenFileIsAdoptedOnceItIsClosed) {
  drive();
  const state::EntryRow entry = *row("o1", doc);
  ordinary(entry.path, "alpha");
  // Readable, so its bytes are proven, but not to be replaced while open.
  auto held = host::sim::Program::open((root / entry.path).string(), host::fs::GENERIC_READ,
                                       host::fs::FILE_SHARE_READ);
  ASSERT_TRUE(held);
  {
    PassSummary summary;
    cfapi::test_support::LogCapture log;
    ASSERT_TRUE(context->sweep_drive(drive_root(), summary));
    EXPECT_EQ(summary.adopted, 0u);
    EXPECT_EQ(summary.failed, 0u);
    EXPECT_EQ(log.lines_with("adoption deferred: the file is open; asked again every pass").size(),
              1u);
  }
  {
    PassSummary summary;
    cfapi::test_support::LogCapture log;
    ASSERT_TRUE(context->retry_deferred_adoptions(drive_root(), summary));
    EXPECT_EQ(log.lines_with("adoption still deferred: the file is open").size(), 1u);
  }
  ASSERT_TRUE(held->close());
  PassSummary summary;
  ASSERT_TRUE(context->retry_deferred_adoptions(drive_root(), summary));
  EXPECT_EQ(summary.adopted, 1u);
  EXPECT_TRUE(placeholder_state(root / entry.path).is_placeholder);
  EXPECT_TRUE(state->deferred_adoptions("o1").empty());
}

TEST_F(Sweep, ASweepThatFindsNothingIsSilentAndAChangedFileIsHandedOver) {
  drive();
  {
    PassSummary summary;
    cfapi::test_support::LogCapture log;
    ASSERT_TRUE(context->sweep_drive(drive_root(), summary));
    EXPECT_EQ(summary, PassSummary{});
    EXPECT_TRUE(log.lines_with("yavorn_sync::sync").empty());
  }
  const state::EntryRow entry = *row("o1", top_doc);
  EXPECT_EQ(read_as_program(root / entry.path), "top");
  ASSERT_TRUE(store->set_local_baseline("o1", top_doc, state::LocalState::Hydrated, 3, std::nullopt,
                                        std::nullopt));
  write_as_program(root / entry.path, "changed while nothing watched");
  PassSummary summary;
  ASSERT_TRUE(context->sweep_drive(drive_root(), summary));
  EXPECT_EQ(summary.nominated, 1u);
  EXPECT_EQ(summary.nominated_paths, (std::set<std::string>{entry.path}));
}

TEST_F(Sweep, DeletesMadeWhileStoppedArePutBack) {
  drive();
  ASSERT_TRUE(store->set_pinned("o1", top_doc, true));
  ASSERT_TRUE(store->set_local_baseline("o1", top_doc, state::LocalState::Pinned, 3, 1, "sum"));
  ASSERT_TRUE(store->enqueue_pending_op(
      "o1", "delete", nlohmann::json{{"kind", "delete"}, {"entity_id", third}}.dump()));
  std::filesystem::remove_all(root / "Organisation");

  PassSummary summary;
  cfapi::test_support::LogCapture log;
  ASSERT_TRUE(context->restore_unwatched_deletes(drive_root(), false, summary));
  const auto top = root / "Organisation" / "top.txt";
  EXPECT_TRUE(placeholder_state(top).is_placeholder);
  EXPECT_EQ(placeholder_state(top).pin, 1u) << "its pin restored";
  EXPECT_EQ(row("o1", top_doc)->local_size, std::nullopt) << "the baseline cleared";
  EXPECT_TRUE(std::filesystem::exists(root / "Organisation" / "Plans" / "a.txt"));
  EXPECT_TRUE(std::filesystem::exists(root / "Organisation" / "Plans" / "b.txt"));
  EXPECT_FALSE(std::filesystem::exists(root / "Organisation" / "Plans" / "c.txt"))
      << "a queued delete";
  // The Organisation folder has no row; Plans with two documents counts once, top.txt once.
  EXPECT_EQ(summary.restored, 2u);
  EXPECT_EQ(log.lines_with("put back what went while nothing was watching").size(), 4u);
  EXPECT_EQ(
      log.lines_with("caught up with the disk as it was left while nothing was watching").size(),
      1u);
}

TEST_F(Sweep, AFolderMovedWhileStoppedIsHandedOverOnceAndNotPutBack) {
  drive();
  std::filesystem::rename(root / "Organisation" / "Plans", root / "Organisation" / "Moved");
  PassSummary summary;
  ASSERT_TRUE(context->restore_unwatched_deletes(drive_root(), false, summary));
  EXPECT_FALSE(std::filesystem::exists(root / "Organisation" / "Plans"));
  EXPECT_EQ(summary.restored, 0u);
  EXPECT_EQ(summary.found, 1u);
  EXPECT_EQ(summary.nominated_paths, (std::set<std::string>{"Organisation/Moved"}));
}

// A folder is built under a hidden name and given its own at the last step: an agent killed
// in between leaves it under the hidden name, with its identity or before it had one. That is
// no item the user made or moved: the folder is put back at its own name, and nothing is
// handed over to be sent.
TEST_F(Sweep, AFolderLeftUnderItsBuildingNameByAKillIsNeitherAMoveNorANewFolder) {
  drive();
  const auto organisation = root / "Organisation";
  struct Case {
    const char* what;
    std::function<void()> left;
  };
  const std::vector<Case> cases = {
      {"with its identity",
       [&] {
         std::filesystem::rename(organisation / "Plans",
                                 organisation / ".yavorn-new-0123456789abcdef");
       }},
      {"before its identity",
       [&] { std::filesystem::create_directory(organisation / ".yavorn-new-fedcba9876543210"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.left();
    PassSummary summary;
    ASSERT_TRUE(context->restore_unwatched_deletes(drive_root(), false, summary));
    EXPECT_EQ(summary.found, 0u);
    EXPECT_TRUE(summary.nominated_paths.empty());
    EXPECT_TRUE(placeholder_state(organisation / "Plans").is_placeholder);
    EXPECT_TRUE(std::filesystem::exists(organisation / "Plans" / "a.txt"));
  }
}

TEST_F(Sweep, NewFilesMadeWhileStoppedAreHandedOverByArea) {
  drive();
  std::ofstream(root / "Organisation" / "Plans" / "new.txt") << "mine";
  std::ofstream(root / "Projects" / "Bridge" / "tree.txt") << "not the inbox";
  std::ofstream(root / "Projects" / "Bridge" / "Inbox" / "drop.txt") << "for the inbox";
  {
    PassSummary summary;
    cfapi::test_support::LogCapture log;
    ASSERT_TRUE(context->restore_unwatched_deletes(drive_root(), true, summary));
    EXPECT_EQ(summary.found + summary.refused, 0u);
    EXPECT_EQ(log.lines_with("on the disk from before this connection; left where it is").size(),
              3u);
    EXPECT_NE(log.lines_with("caught up with the disk")[0].find("left=3"), std::string::npos);
  }
  PassSummary summary;
  ASSERT_TRUE(context->restore_unwatched_deletes(drive_root(), false, summary));
  EXPECT_EQ(summary.found, 2u);
  EXPECT_EQ(summary.refused, 1u);
  EXPECT_EQ(summary.nominated_paths, (std::set<std::string>{"Organisation/Plans/new.txt",
                                                            "Projects/Bridge/Inbox/drop.txt"}));
  const auto handed = platform->take_handed_paths("o1");
  EXPECT_NE(std::find(handed.begin(), handed.end(), "Projects/Bridge/tree.txt"), handed.end());
}

TEST_F(Sweep, AFileTheServiceRemovedWhileItWasOpenIsNotSentBack) {
  drive();
  const auto file = root / row("o1", top_doc)->path;
  const auto edited_file = root / row("o1", other)->path;
  EXPECT_EQ(read_as_program(file), "top");
  EXPECT_EQ(read_as_program(edited_file), "beta");
  service.remove("o1", FakeKind::Document, top_doc);
  service.remove("o1", FakeKind::Document, other);
  {
    auto held = host::sim::Program::open(file.string(), host::fs::GENERIC_READ, 0);
    auto held_too =
        host::sim::Program::open(edited_file.string(), host::fs::GENERIC_READ,
                                 host::fs::FILE_SHARE_READ | host::fs::FILE_SHARE_WRITE);
    ASSERT_TRUE(held && held_too);
    auto passed = pass("o1");
    ASSERT_TRUE(passed) << passed.error().display();
    EXPECT_EQ(*store->entry("o1", top_doc), std::nullopt);
    EXPECT_TRUE(std::filesystem::exists(file)) << "open: its removal waits";
    EXPECT_EQ(state->deferred_removals("o1").size(), 2u);
    // Still open in the next pass: it waits again.
    ASSERT_TRUE(pass("o1"));
    EXPECT_EQ(state->deferred_removals("o1").size(), 2u);
    write_as_program(edited_file, "edited after the service removed it");
    ASSERT_TRUE(held->close());
    ASSERT_TRUE(held_too->close());
  }
  auto passed = pass("o1");
  ASSERT_TRUE(passed) << passed.error().display();
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_TRUE(state->deferred_removals("o1").empty());
  // Edited meanwhile: the user's work is kept and handed over, not removed.
  EXPECT_EQ(read(edited_file), "edited after the service removed it");
  EXPECT_TRUE(passed->nominated_paths.contains("Organisation/Plans/b.txt"));
}

TEST_F(Sweep, AfterARestartAnUnrecordedPlaceholderOfARemovedDocumentGoesUnlessEdited) {
  drive();
  const std::string edited =
      service.add_document("o1", {.name = "edited.txt", .content = "first", .parent_id = folder});
  ASSERT_TRUE(pass("o1"));
  const state::EntryRow clean_row = *row("o1", top_doc);
  const state::EntryRow edited_row = *row("o1", edited);
  EXPECT_EQ(read_as_program(root / clean_row.path), "top");
  EXPECT_EQ(read_as_program(root / edited_row.path), "first");
  write_as_program(root / edited_row.path, "edited after the service removed it");
  // Their rows went while the files were open; the agent restarted, so nothing remembers them.
  ASSERT_TRUE(store->delete_entry("o1", top_doc));
  ASSERT_TRUE(store->delete_entry("o1", edited));
  (void)platform->take_handed_paths("o1");

  PassSummary summary;
  cfapi::test_support::LogCapture log;
  ASSERT_TRUE(context->restore_unwatched_deletes(drive_root(), false, summary));
  EXPECT_FALSE(std::filesystem::exists(root / clean_row.path));
  EXPECT_EQ(log.lines_with("removed a file the server had deleted while it was open").size(), 1u);
  EXPECT_EQ(read(root / edited_row.path), "edited after the service removed it");
  EXPECT_TRUE(summary.nominated_paths.contains(edited_row.path));
  EXPECT_FALSE(summary.nominated_paths.contains(clean_row.path));
}

// The real adapter, counting the items the pass looks at one by one.
class LookCounting : public yavorn::test::ForwardingPlatform {
 public:
  using ForwardingPlatform::ForwardingPlatform;

  std::map<std::string, int, std::less<>> looks;
  // What the read-only repair was asked to look at.
  std::vector<std::string> read_only_looks;

  Result<platform::LocalItem> inspect(const platform::DriveRoot& root,
                                      std::string_view path) override {
    ++looks[std::string(path)];
    return ForwardingPlatform::inspect(root, path);
  }
  Result<void> restore_read_only(const platform::DriveRoot& root,
                                 const std::vector<std::string>& paths) override {
    read_only_looks.insert(read_only_looks.end(), paths.begin(), paths.end());
    return ForwardingPlatform::restore_read_only(root, paths);
  }
};

// The first pass of a drive made every item itself while the watcher ran: its sweep, its
// catch-up and its read-only repair look at none of them one by one. After a restart every
// recorded file is looked at again, and what was done to one meanwhile is found.
TEST_F(Sweep, TheFirstPassLooksAtNoItemItMadeAndARestartLooksAtEveryFile) {
  organisation("o1", "Acme");
  folder = service.add_folder("o1", {.name = "Plans"});
  doc = service.add_document("o1", {.name = "a.txt", .content = "alpha", .parent_id = folder});
  top_doc = service.add_document("o1", {.name = "top.txt", .content = "top"});
  project = service.add_project("o1", {.name = "Bridge"});
  const std::string drawing = service.add_project_document(
      "o1", project,
      {.name = "BR-1.pdf",
       .content = "r",
       .register_columns = test::FakeRegister{.document_number = "BR-1", .title = "Drawing"}});
  const auto counting = std::make_shared<LookCounting>(platform);
  context.emplace(SyncContext(*store, client, counting, dir / "roots").with_state(state));
  auto passed = pass("o1");
  ASSERT_TRUE(passed) << passed.error().display();
  EXPECT_TRUE(passed->swept);
  root = root_of("Acme");
  const std::string a = row("o1", doc)->path;
  const std::string top = row("o1", top_doc)->path;
  const std::string register_file = row("o1", drawing)->path;
  ASSERT_TRUE(row("o1", drawing)->read_only);
  EXPECT_TRUE(placeholder_state(root / register_file).read_only);
  for (const std::string& path : {a, top, register_file, row("o1", folder)->path}) {
    EXPECT_EQ(counting->looks.count(path), 0u) << path;
  }
  EXPECT_TRUE(counting->read_only_looks.empty());

  // Left as an ordinary file with the record's bytes while the agent was stopped.
  ordinary(a, "alpha");
  counting->looks.clear();
  state = std::make_shared<SyncState>([this] { return wall.load(); }, [this] { return monotonic; });
  context.emplace(SyncContext(*store, client, counting, dir / "roots").with_state(state));
  passed = pass("o1");
  ASSERT_TRUE(passed) << passed.error().display();
  EXPECT_TRUE(passed->swept);
  EXPECT_EQ(passed->adopted, 1u);
  EXPECT_TRUE(placeholder_state(root / a).is_placeholder);
  EXPECT_GE(counting->looks[a], 1);
  EXPECT_GE(counting->looks[top], 1);
  EXPECT_GE(counting->looks[register_file], 1);
  EXPECT_THAT(counting->read_only_looks, ::testing::Contains(register_file));
}

// An entity found at a new path after a stop is handed over with the path it is recorded at:
// should the new path go before the intake decides the move, the entity is looked for again
// from there, never left undecided.
TEST_F(Sweep, AnItemMovedWhileStoppedIsHandedOverWithItsRecordedPath) {
  const struct {
    const char* from;
    const char* to;
  } cases[] = {{"Organisation/Plans/a.txt", "Organisation/moved.txt"},
               {"Organisation/Plans", "Organisation/Moved"}};
  drive();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.from);
    (void)platform->take_handed_paths("o1");
    std::filesystem::rename(root / c.from, root / c.to);
    PassSummary summary;
    ASSERT_TRUE(context->restore_unwatched_deletes(drive_root(), false, summary));
    // (The watcher of the drive reports the test's own renames too.)
    const auto handed = platform->take_handed_paths("o1");
    EXPECT_THAT(handed, ::testing::Contains(std::string(c.to)));
    EXPECT_THAT(handed, ::testing::Contains(std::string(c.from)));
    std::filesystem::rename(root / c.to, root / c.from);
  }
}

// An online-only file nothing was read from, found empty after a stop, is put back as the
// service has it and nothing is handed over; one written with bytes of its own is the user's.
TEST_F(Sweep, AnOnlineOnlyFileFoundEmptyIsPutBackAndOneWrittenIsHandedOver) {
  drive();
  // A restart: the placeholders were made by another run.
  state = std::make_shared<SyncState>([this] { return wall.load(); }, [this] { return monotonic; });
  context.emplace(SyncContext(*store, client, platform, dir / "roots").with_state(state));
  const std::string emptied = row("o1", doc)->path;
  const std::string written = row("o1", other)->path;
  (void)platform->take_handed_paths("o1");
  std::filesystem::resize_file(root / emptied, 0);
  {
    std::ofstream out(root / written, std::ios::binary | std::ios::trunc);
    out << "mine, and longer";
  }
  PassSummary summary;
  ASSERT_TRUE(context->restore_unwatched_deletes(drive_root(), false, summary));
  EXPECT_EQ(std::filesystem::file_size(root / emptied), 5u);
  const cfapi::PlaceholderState state = placeholder_state(root / emptied);
  EXPECT_TRUE(state.is_placeholder);
  EXPECT_TRUE(state.in_sync);
  EXPECT_EQ(summary.nominated_paths, (std::set<std::string>{written}));
  EXPECT_THAT(platform->take_handed_paths("o1"), ::testing::Contains(written));
  EXPECT_EQ(read(root / written), "mine, and longer");
}

}  // namespace
}  // namespace yavorn::sync
