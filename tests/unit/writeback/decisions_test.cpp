// The classification of one settled path from its records, and the decisions that end before
// anything is queued: refused bytes, retracted edits, a stale baseline refreshed.
#include <gtest/gtest.h>

#include <sys/time.h>

#include "unit/writeback/intake_fixture.h"
#include "writeback/classify.h"

namespace yavorn::writeback {
namespace {

using platform::LocalItem;
using platform::PlaceholderKnown;
using state::EntityType;
using sync::AncestorArea;
using sync::AncestorEntry;
using testing::IntakeTest;
using yavorn::test::write_file;
using Counts = std::vector<std::uint64_t>;

// Makes an item that is present and in sync. Its mtime of 1000 equals the local_mtime that doc()
// records, and doc() records a local size of 4, so a size of 4 agrees with the recorded baseline
// and 9 departs from it. The checksum stays unset unless with_sum() adds one.
LocalItem file_at(std::string path, PlaceholderKnown placeholder, bool full, std::uint64_t size,
                  std::optional<std::string> entity = std::nullopt) {
  LocalItem item;
  item.path = std::move(path);
  item.exists = true;
  item.is_placeholder = placeholder;
  item.full = full;
  item.in_sync = true;
  item.size = size;
  item.mtime_ms = 1000;
  item.entity = std::move(entity);
  return item;
}

// The service checksum "svc" and the local baseline "base" differ on purpose: a plain doc() row
// already shows a revision on the service that was never taken here. Both sizes are 4, so the
// checksums alone carry that difference. Changing either string changes the expected RemoteChange
// of the cases built on this row.
state::EntryRow doc(std::string entity, std::string path, EntityType type = EntityType::Document) {
  state::EntryRow r;
  r.organisation_id = "o1";
  r.entity_id = std::move(entity);
  r.entity_type = type;
  r.path = std::move(path);
  r.size = 4;
  r.checksum = "svc";
  r.local_size = 4;
  r.local_mtime = 1000;
  r.local_checksum = "base";
  return r;
}

// The inputs of one classify() call and its expected result. A case fills at most one of at_path
// and by_identity: the first for a row recorded at the item's own path, the second for a row that
// records the entity at another path, which is how a move is shown.
struct Case {
  // Becomes the suffix of the test's name through the generator at the end of the suite, so it has
  // to be unique and made of letters, digits and underscores, or gtest rejects it.
  std::string name;
  LocalItem item;
  std::optional<state::EntryRow> at_path;
  std::optional<state::EntryRow> by_identity;
  bool entries_below;
  std::optional<AncestorEntry> ancestor;
  Classification expected;
  // Last and defaulted, so that a case leaves it out unless a waiting service change is what it is
  // about.
  bool service_change_waiting = false;
};

class Classify : public ::testing::TestWithParam<Case> {};

// classify() gets plain values only, so these cases need no store, disk or service; whatever
// decides the result has to be in the Case.
TEST_P(Classify, FromTheRecordsAlone) {
  const Case& c = GetParam();
  EXPECT_EQ(classify(c.item, c.at_path, c.by_identity, c.entries_below, c.ancestor,
                     c.service_change_waiting),
            c.expected);
}

// The three ancestors lead to different scopes for an item without a row of its own to narrow
// them. The ids "f1" and "p1" appear in no expected Classification: the entity in the result comes
// from the row, not from the ancestor.
const AncestorEntry kWritable{AncestorArea::WritableFolder, "f1"};
const AncestorEntry kTree{AncestorArea::ProjectTree, std::nullopt};
const AncestorEntry kInbox{AncestorArea::ProjectInbox, "p1"};

LocalItem folder_at(std::string path) {
  LocalItem item = file_at(std::move(path), PlaceholderKnown::No, true, 0);
  item.is_directory = true;
  return item;
}
// Sets nothing but the path; file_at() is what marks an item as existing. With a row at the path
// this is expected to be Missing, and without one it is Same, since nothing known was lost.
LocalItem gone(std::string path) {
  LocalItem item;
  item.path = std::move(path);
  return item;
}
// Passing "svc" makes the baseline equal to the service checksum of doc(), which turns the row's
// own remote side from Modified into Same.
state::EntryRow with_local_checksum(state::EntryRow r, std::string sum) {
  r.local_checksum = std::move(sum);
  return r;
}
// Clears the three local fields together and leaves the service's size and checksum. With no
// baseline to compare, the cases expect Same for the service only when a placeholder still carries
// the entity id and no service change is waiting; a plain file, or a placeholder without the id,
// is expected to be Modified on both sides.
state::EntryRow without_baseline(state::EntryRow r) {
  r.local_size.reset();
  r.local_mtime.reset();
  r.local_checksum.reset();
  return r;
}
// Narrows a writable ancestor to ViewOnly, as in MovedKeepsItsOwnScope, but does not override an
// inbox: InboxWhateverTheRow has a read-only row and still expects Inbox.
state::EntryRow read_only(state::EntryRow r) {
  r.read_only = true;
  return r;
}
// The sum is what separates an edit from an untouched file of the same size: against doc(), "base"
// gives Same and "mine" gives Modified, both with 4 bytes.
LocalItem with_sum(LocalItem item, std::string sum) {
  item.checksum = std::move(sum);
  return item;
}

// Many cases are pairs that differ in one input, so a failure points at that input.
// RouteFolderInTheTree and NewFolderInTheTree differ only in entries_below, which turns New into
// Same. OnlineOnlyNeverModified has size 99 against a recorded 4, yet expects Same because the
// file is not full: its bytes are not here to have been edited.
INSTANTIATE_TEST_SUITE_P(
    Cases, Classify,
    ::testing::Values(
        Case{"RecordedUnchanged",
             with_sum(file_at("a", PlaceholderKnown::Yes, true, 4), "base"),
             doc("d", "a"),
             std::nullopt,
             false,
             kWritable,
             {Scope::Writable, LocalChange::Same, RemoteChange::Same, "d"}},
        Case{"EditedServiceSame",
             with_sum(file_at("a", PlaceholderKnown::Yes, true, 4), "mine"),
             with_local_checksum(doc("d", "a"), "svc"),
             std::nullopt,
             false,
             kWritable,
             {Scope::Writable, LocalChange::Modified, RemoteChange::Same, "d"}},
        Case{"EditedServiceChanged",
             with_sum(file_at("a", PlaceholderKnown::Yes, true, 4), "mine"),
             doc("d", "a"),
             std::nullopt,
             false,
             kWritable,
             {Scope::Writable, LocalChange::Modified, RemoteChange::Modified, "d"}},
        Case{"EditedNoBaseline",
             file_at("a", PlaceholderKnown::Yes, true, 9),
             without_baseline(doc("d", "a")),
             std::nullopt,
             false,
             kWritable,
             {Scope::Writable, LocalChange::Modified, RemoteChange::Modified, "d"}},
        Case{"OverwrittenPlaceholderNoBaseline",
             file_at("a", PlaceholderKnown::Yes, true, 9, "d"),
             without_baseline(doc("d", "a")),
             std::nullopt,
             false,
             kWritable,
             {Scope::Writable, LocalChange::Modified, RemoteChange::Same, "d"}},
        Case{"OverwrittenPlaceholderNoBaselineServiceChangeWaiting",
             file_at("a", PlaceholderKnown::Yes, true, 9, "d"),
             without_baseline(doc("d", "a")),
             std::nullopt,
             false,
             kWritable,
             {Scope::Writable, LocalChange::Modified, RemoteChange::Modified, "d"},
             true},
        Case{"OrdinaryFileNoBaseline",
             file_at("a", PlaceholderKnown::No, true, 9),
             without_baseline(doc("d", "a")),
             std::nullopt,
             false,
             kWritable,
             {Scope::Writable, LocalChange::Modified, RemoteChange::Modified, "d"}},
        Case{"OnlineOnlyNeverModified",
             file_at("a", PlaceholderKnown::Yes, false, 99),
             doc("d", "a"),
             std::nullopt,
             false,
             kWritable,
             {Scope::Writable, LocalChange::Same, RemoteChange::Same, "d"}},
        Case{"MovedAndOverwrittenPlaceholderNoBaseline",
             file_at("b", PlaceholderKnown::Yes, true, 9, "d"),
             std::nullopt,
             without_baseline(doc("d", "a")),
             false,
             kWritable,
             {Scope::Writable, LocalChange::ModifiedAndMoved, RemoteChange::Same, "d"}},
        Case{"MovedAndOverwrittenPlaceholderNoBaselineServiceChangeWaiting",
             file_at("b", PlaceholderKnown::Yes, true, 9, "d"),
             std::nullopt,
             without_baseline(doc("d", "a")),
             false,
             kWritable,
             {Scope::Writable, LocalChange::ModifiedAndMoved, RemoteChange::Modified, "d"},
             true},
        Case{"MovedOrdinaryFileNoBaseline",
             file_at("b", PlaceholderKnown::No, true, 9, "d"),
             std::nullopt,
             without_baseline(doc("d", "a")),
             false,
             kWritable,
             {Scope::Writable, LocalChange::ModifiedAndMoved, RemoteChange::Modified, "d"}},
        Case{"MovedKeepsItsOwnScope",
             file_at("b", PlaceholderKnown::Yes, false, 4, "d"),
             std::nullopt,
             read_only(doc("d", "a")),
             false,
             kWritable,
             {Scope::ViewOnly, LocalChange::Moved, RemoteChange::Modified, "d"}},
        Case{"MovedIntoAnInbox",
             file_at("b", PlaceholderKnown::Yes, false, 4, "d"),
             std::nullopt,
             doc("d", "a"),
             false,
             kInbox,
             {Scope::Inbox, LocalChange::Moved, RemoteChange::Modified, "d"}},
        Case{"FolderMoved",
             folder_at("G"),
             std::nullopt,
             [] {
               // A folder has no bytes to compare, so its row loses the baseline. Unlike
               // MovedOrdinaryFileNoBaseline, that is not taken as a service change: the expected
               // remote side is Same and the local side a plain Moved.
               auto r = doc("g", "F", EntityType::Folder);
               return without_baseline(r);
             }(),
             false,
             kWritable,
             {Scope::Writable, LocalChange::Moved, RemoteChange::Same, "g"}},
        Case{"RecordedGone",
             gone("a"),
             doc("d", "a"),
             std::nullopt,
             false,
             kWritable,
             {Scope::Writable, LocalChange::Missing, RemoteChange::Modified, "d"}},
        Case{"UnrecordedGone",
             gone("a"),
             std::nullopt,
             std::nullopt,
             false,
             kWritable,
             {Scope::Writable, LocalChange::Same, RemoteChange::Same, std::nullopt}},
        Case{"NewAtTheTop",
             file_at("x", PlaceholderKnown::No, true, 1),
             std::nullopt,
             std::nullopt,
             false,
             std::nullopt,
             {Scope::ReadOnly, LocalChange::New, RemoteChange::Unknown, std::nullopt}},
        Case{"RouteFolderInTheTree",
             folder_at("Projects/P/Sub"),
             std::nullopt,
             std::nullopt,
             true,
             kTree,
             {Scope::ReadOnly, LocalChange::Same, RemoteChange::Same, std::nullopt}},
        Case{"NewFolderInTheTree",
             folder_at("Projects/P/Sub"),
             std::nullopt,
             std::nullopt,
             false,
             kTree,
             {Scope::ReadOnly, LocalChange::New, RemoteChange::Unknown, std::nullopt}},
        Case{"InboxWhateverTheRow",
             with_sum(file_at("i", PlaceholderKnown::Yes, true, 4), "x"),
             read_only(doc("d", "i", EntityType::ProjectDocument)),
             std::nullopt,
             false,
             kInbox,
             {Scope::Inbox, LocalChange::Modified, RemoteChange::Modified, "d"}}),
    [](const auto& info) { return info.param.name; });

// What a check before sending found of the entity adds to what its row shows, for a change
// made here; the table's columns for a service-side move and delete are reached.
TEST(ClassifyAfterACheckBeforeSending, AddsWhatTheServiceDidToTheRow) {
  struct DriftCase {
    std::string name;
    LocalItem item;
    state::EntryRow row;
    // Chooses which lookup finds the row: true gives it as at_path, false as by_identity, for an
    // item that now lies at another path.
    bool at_its_path;
    ServiceDrift drift;
    Scope scope;
    LocalChange local;
    RemoteChange remote;
    Decision decision;
  };
  // Used as it is, this row shows a service revision ("svc" against "base"); through
  // with_local_checksum(recorded, "svc") it shows none, and the drift is then the only remote
  // change.
  const state::EntryRow recorded = doc("d", "a");
  const LocalItem edited = with_sum(file_at("a", PlaceholderKnown::No, true, 9), "mine");
  // Lies at "b", carries the entity id and has the sum "svc". The rows it is paired with have
  // "svc" as their baseline too, so the result is Moved and not ModifiedAndMoved.
  const LocalItem moved = with_sum(file_at("b", PlaceholderKnown::Yes, true, 4, "d"), "svc");
  const LocalItem unchanged = with_sum(file_at("a", PlaceholderKnown::Yes, true, 4), "base");
  // The drift is added to what the row shows and does not replace it: a row showing a revision
  // plus a drift of Moved gives ModifiedAndMoved, and so a conflict copy, where the same rename
  // over an unrevised row gives ApplyRemoteMoveAndUpload. The second drift value narrows the scope
  // to ViewOnly although ancestor and row are writable. With no local change the drift is ignored,
  // even a delete.
  const std::vector<DriftCase> cases = {
      {"an edit against a rename",
       edited,
       with_local_checksum(recorded, "svc"),
       true,
       {RemoteChange::Moved},
       Scope::Writable,
       LocalChange::Modified,
       RemoteChange::Moved,
       Decision::ApplyRemoteMoveAndUpload},
      {"an edit against a delete",
       edited,
       with_local_checksum(recorded, "svc"),
       true,
       {RemoteChange::Deleted},
       Scope::Writable,
       LocalChange::Modified,
       RemoteChange::Deleted,
       Decision::KeepLocalAsNew},
      {"an edit against a revision the row shows too",
       edited,
       recorded,
       true,
       {RemoteChange::Modified},
       Scope::Writable,
       LocalChange::Modified,
       RemoteChange::Modified,
       Decision::ConflictCopy},
      {"an edit against a rename the row shows a revision of",
       edited,
       recorded,
       true,
       {RemoteChange::Moved},
       Scope::Writable,
       LocalChange::Modified,
       RemoteChange::ModifiedAndMoved,
       Decision::ConflictCopy},
      {"a move against a rename",
       moved,
       with_local_checksum(recorded, "svc"),
       false,
       {RemoteChange::Moved},
       Scope::Writable,
       LocalChange::Moved,
       RemoteChange::Moved,
       Decision::ApplyRemote},
      {"a move against a delete",
       moved,
       with_local_checksum(recorded, "svc"),
       false,
       {RemoteChange::Deleted},
       Scope::Writable,
       LocalChange::Moved,
       RemoteChange::Deleted,
       Decision::KeepLocalAsNew},
      {"a move refused as view-only",
       moved,
       with_local_checksum(recorded, "svc"),
       false,
       {RemoteChange::Same, true},
       Scope::ViewOnly,
       LocalChange::Moved,
       RemoteChange::Same,
       Decision::RevertLocal},
      {"no change here",
       unchanged,
       recorded,
       true,
       {RemoteChange::Deleted},
       Scope::Writable,
       LocalChange::Same,
       RemoteChange::Same,
       Decision::Nothing},
  };
  for (const DriftCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The row goes to exactly one of the two lookups. Giving it to both would describe a moved
    // item as also recorded where it now lies.
    const std::optional<state::EntryRow> at_path =
        c.at_its_path ? std::optional(c.row) : std::nullopt;
    const std::optional<state::EntryRow> by_identity =
        c.at_its_path ? std::nullopt : std::optional(c.row);
    // No entries below and no waiting service change, so whatever differs from the row's own
    // reading comes from the drift.
    const Classification found =
        classify(c.item, at_path, by_identity, false, kWritable, false, c.drift);
    EXPECT_EQ(found.scope, c.scope);
    EXPECT_EQ(found.local, c.local);
    EXPECT_EQ(found.remote, c.remote);
    EXPECT_EQ(found.entity_id, std::optional<std::string>("d"));
    // Decides from what classify() returned, not from the expected columns, so the two functions
    // are checked as a chain.
    EXPECT_EQ(decide(found.scope, found.local, found.remote), c.decision);
  }
}

TEST(DecisionTable, ReadOnlyAreasNeverSend) {
  for (const Scope scope : {Scope::ReadOnly, Scope::Inbox, Scope::ViewOnly}) {
    // New is left out because an inbox does send new files; it is checked by itself after the
    // loops.
    for (const LocalChange local : {LocalChange::Modified, LocalChange::Moved,
                                    LocalChange::ModifiedAndMoved, LocalChange::Missing}) {
      // Walks the underlying values 0 to 5, giving 3 x 4 x 6 = 72 combinations. A RemoteChange
      // with a higher value would not be reached until this bound is raised. The failure message
      // shows the remote side as this number.
      for (int r = 0; r < 6; ++r) {
        const Decision d = decide(scope, local, static_cast<RemoteChange>(r));
        EXPECT_TRUE(d != Decision::Upload && d != Decision::PropagateMove &&
                    d != Decision::PropagateDelete && d != Decision::UploadAndPropagateMove &&
                    d != Decision::CreateRemote)
            << name_of(scope) << " " << name_of(local) << " " << r << " " << name_of(d);
      }
    }
  }
  EXPECT_EQ(decide(Scope::Inbox, LocalChange::New, RemoteChange::Unknown), Decision::CreateRemote);
  EXPECT_EQ(decide(Scope::ViewOnly, LocalChange::New, RemoteChange::Unknown),
            Decision::RevertLocal);
}

TEST_F(IntakeTest, RefusedBytesStayUntilTheFileChangesOrGoes) {
  write_file(root.root / "Organisation/plan.pdf", "pdf");
  // Read from disk after the write, so that the refusal carries the very size and mtime the intake
  // will find. With other values it would describe other bytes.
  const auto item = inspect("Organisation/plan.pdf");
  writeback->record_refusal(
      "o1", WriteOp::Create{"Organisation/plan.pdf", std::nullopt, item.size, item.mtime_ms},
      "File type not allowed");
  hand("Organisation/plan.pdf");
  // Several passes are needed for the zeros to mean something: the first pass over a path only
  // looks at it and would count nothing in any case.
  EXPECT_EQ(runs(3), (Counts{0, 0, 0}));
  EXPECT_TRUE(queued("o1").empty());
  std::filesystem::remove(root.root / "Organisation/plan.pdf");
  // The path is handed over again because the removal alone tells the intake nothing here.
  hand("Organisation/plan.pdf");
  EXPECT_EQ(runs(2), (Counts{0, 0}));
  EXPECT_TRUE(writeback->refused_uploads().empty());
  // The vanished file's refusal left the list, and the list went out again.
  const auto sent = events();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], R"({"event":"refused-uploads","message":null,"refusedUploads":[]})");
}

TEST_F(IntakeTest, AFileUnderARetractedEditIsLeftToTheSyncPass) {
  write_file(root.root / "Organisation/edited.txt", "edit");
  // The retraction names the same path that is handed over below. It has to be stored before the
  // passes run, or they would judge the file without it.
  state::RetractedEdit edit;
  edit.organisation_id = "o1";
  edit.path = "Organisation/edited.txt";
  edit.entity_id = "gone";
  edit.name = "edited.txt";
  ASSERT_TRUE(store->upsert_retracted_edit(edit));
  hand("Organisation/edited.txt");
  EXPECT_EQ(runs(3), (Counts{0, 0, 0}));
  EXPECT_TRUE(queued("o1").empty());
}

TEST_F(IntakeTest, TheSameBytesWithAnotherTimeRefreshTheBaseline) {
  auto d = hydrated(row("d1", EntityType::Document, "Organisation/a.txt"), "same");
  const std::string full = (root.root / "Organisation/a.txt").string();
  // The second element is the modification time, in seconds; the first is the access time.
  const struct timeval times[2] = {{1'600'000'000, 0}, {1'600'000'000, 0}};
  // Asserted because without the new time the file would still match its baseline and there would
  // be nothing to refresh.
  ASSERT_EQ(utimes(full.c_str(), times), 0);
  hand("Organisation/a.txt");
  EXPECT_EQ(runs(3), (Counts{0, 0, 0}));
  EXPECT_TRUE(queued("o1").empty());
  const auto now_row = entry("d1");
  // The row keeps milliseconds: 1,600,000,000 s x 1000 = 1,600,000,000,000. Size and checksum stay
  // as they were, 4 bytes for "same", so only the time moved.
  EXPECT_EQ(now_row->local_mtime, 1'600'000'000'000);
  EXPECT_EQ(now_row->local_size, 4);
  EXPECT_EQ(now_row->local_checksum, d.local_checksum);
}

}  // namespace
}  // namespace yavorn::writeback
