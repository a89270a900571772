/*
 * Tests how pin marks turn into stored state, downloads and freed space, from the pure planning
 * function up to a folder of 240 files. The first tests pass plain values to the planner, the text
 * form and the deferral filter; the fixture tests call the pin functions on real files, a store
 * and worker pools. Recording a pin or freeing space is done when the call returns, while a
 * download ends later on a worker, so those tests poll before they check. The sets of queued pins
 * and deferred free-ups are shared with the workers and are read under their own mutexes.
 */
#include "platform/pins.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "callbacks_fixture.h"
#include "host/cloud/placeholders.h"
#include "host/files/fs.h"
#include "support/sim.h"

namespace yavorn::platform {
namespace {

namespace sim = host::sim;
namespace hfs = host::fs;
using state::LocalState;
using testing::eventually;
using testing::Logs;
using testing::pattern;
using A = PinAction;
using pin_action::Dehydrate;
using pin_action::Hydrate;
using pin_action::RecordPinned;
using pin_action::SetState;

// One row of the planning table. The inputs describe the file on disk, the recorded fields what
// the store last held; many rows are about the two disagreeing.
struct PlanCase {
  const char* name;
  PinInputs in;
  wire::EntityType type;
  bool recorded_pinned;
  LocalState recorded;
  bool transferring;
  std::vector<A> plan;
};

// All six presets are placeholders and none is pinned and unpinned at once, so the row for an
// ordinary file has to spell out its inputs.
constexpr PinInputs kOnline{
    .is_placeholder = true, .pinned = false, .unpinned = false, .full = false};
constexpr PinInputs kOnlinePinned{
    .is_placeholder = true, .pinned = true, .unpinned = false, .full = false};
constexpr PinInputs kFull{.is_placeholder = true, .pinned = false, .unpinned = false, .full = true};
constexpr PinInputs kFullPinned{
    .is_placeholder = true, .pinned = true, .unpinned = false, .full = true};
// Bytes present and marked unpinned: the only preset whose rows plan a Dehydrate, and then only
// for a document that is neither dirty nor in flight.
constexpr PinInputs kFullUnpinned{
    .is_placeholder = true, .pinned = false, .unpinned = true, .full = true};
constexpr PinInputs kOnlineUnpinned{
    .is_placeholder = true, .pinned = false, .unpinned = true, .full = false};

// The plan first brings the recorded pin in line, then the recorded state, then moves bytes; a
// free-up is the exception, its SetState coming after the Dehydrate it depends on. Folders,
// project roots and inboxes get no actions. A dirty entry gets its pin recorded and nothing that
// would touch its bytes.
TEST(PlanPinActions, EveryRowOfTheTable) {
  using T = wire::EntityType;
  using S = LocalState;
  // Example: an online, pinned document recorded as unpinned and Placeholder gives
  // RecordPinned(true), then Hydrate. With the pin already recorded and a transfer running, both
  // fall away and the plan is empty, so no second download starts.
  const std::vector<PlanCase> cases = {
      {"not a placeholder",
       {.is_placeholder = false, .pinned = true, .unpinned = false, .full = false},
       T::Document,
       false,
       S::Placeholder,
       false,
       {}},
      {"folder", kOnlinePinned, T::Folder, false, S::Placeholder, false, {}},
      {"project root", kOnlinePinned, T::ProjectRoot, false, S::Placeholder, false, {}},
      {"project inbox", kFullUnpinned, T::ProjectInbox, false, S::Hydrated, false, {}},
      {"dirty gets the pin only",
       kOnlinePinned,
       T::Document,
       false,
       S::Dirty,
       false,
       {RecordPinned{true}}},
      {"dirty, unpinned and full",
       kFullUnpinned,
       T::Document,
       true,
       S::Dirty,
       false,
       {RecordPinned{false}}},
      {"online, pinned: hydrate",
       kOnlinePinned,
       T::Document,
       false,
       S::Placeholder,
       false,
       {RecordPinned{true}, Hydrate{}}},
      {"online, pinned, in flight", kOnlinePinned, T::Document, true, S::Placeholder, true, {}},
      {"online, not pinned", kOnline, T::Document, false, S::Placeholder, false, {}},
      {"online, unpinned", kOnlineUnpinned, T::ProjectDocument, false, S::Placeholder, false, {}},
      {"partial recorded hydrated",
       kOnline,
       T::Document,
       false,
       S::Hydrated,
       false,
       {SetState{S::Placeholder}}},
      {"partial recorded pinned",
       kOnlinePinned,
       T::ProjectDocument,
       true,
       S::Pinned,
       false,
       {SetState{S::Placeholder}, Hydrate{}}},
      {"partial pinned, in flight",
       kOnlinePinned,
       T::Document,
       true,
       S::Hydrated,
       true,
       {SetState{S::Placeholder}}},
      {"full placeholder, pinned",
       kFullPinned,
       T::Document,
       true,
       S::Placeholder,
       false,
       {SetState{S::Pinned}}},
      {"full placeholder",
       kFull,
       T::Document,
       false,
       S::Placeholder,
       false,
       {SetState{S::Hydrated}}},
      {"full hydrated, pinned",
       kFullPinned,
       T::Document,
       false,
       S::Hydrated,
       false,
       {RecordPinned{true}, SetState{S::Pinned}}},
      {"full hydrated", kFull, T::Document, false, S::Hydrated, false, {}},
      {"full pinned, pin gone",
       kFull,
       T::Document,
       true,
       S::Pinned,
       false,
       {RecordPinned{false}, SetState{S::Hydrated}}},
      {"full pinned", kFullPinned, T::Document, true, S::Pinned, false, {}},
      {"unpinned: free up",
       kFullUnpinned,
       T::Document,
       true,
       S::Pinned,
       false,
       {RecordPinned{false}, Dehydrate{}, SetState{S::Placeholder}}},
      {"unpinned placeholder",
       kFullUnpinned,
       T::Document,
       false,
       S::Placeholder,
       false,
       {Dehydrate{}, SetState{S::Placeholder}}},
      {"unpinned, in flight", kFullUnpinned, T::Document, false, S::Hydrated, true, {}},
  };
  // EXPECT_EQ does not stop the loop, so one run reports every wrong row, each told apart by its
  // name.
  for (const auto& c : cases) {
    state::EntryRow entry;
    entry.entity_type = c.type;
    entry.pinned = c.recorded_pinned;
    entry.local_state = c.recorded;
    // Vectors compare element by element, so the right actions in the wrong order fail too.
    EXPECT_EQ(plan_pin_actions(c.in, entry, c.transferring), c.plan) << c.name;
  }
}

TEST(PinActionText, DebugForms) {
  EXPECT_EQ(pin_action_text(RecordPinned{true}), "RecordPinned(true)");
  EXPECT_EQ(pin_action_text(RecordPinned{false}), "RecordPinned(false)");
  EXPECT_EQ(pin_action_text(SetState{LocalState::Hydrated}), "SetState(Hydrated)");
  EXPECT_EQ(pin_action_text(SetState{LocalState::Placeholder}), "SetState(Placeholder)");
  EXPECT_EQ(pin_action_text(Hydrate{}), "Hydrate");
  EXPECT_EQ(pin_action_text(Dehydrate{}), "Dehydrate");
}

TEST(DeferredFreeUps, CopiesOneOrganisationsPairs) {
  // The set sorts by organisation and then by entity, so the pairs of "b" lie side by side between
  // those of "a" and "c" and come out in the order expected below.
  const std::set<std::pair<std::string, std::string>> deferred = {
      {"a", "1"}, {"b", "1"}, {"b", "2"}, {"c", "9"}};
  EXPECT_EQ(deferred_free_ups_of(deferred, "b"),
            (std::vector<std::pair<std::string, std::string>>{{"b", "1"}, {"b", "2"}}));
  // An organisation without deferrals, here one that sorts after the last pair, gives an empty
  // list and no error.
  EXPECT_TRUE(deferred_free_ups_of(deferred, "d").empty());
}

class Pins : public testing::PlatformTest {
 protected:
  // Reads the whole file through a program, as an on-demand hydration.
  void read_all(const std::string& item_path, std::size_t size) {
    auto program = sim::Program::open(full(item_path), hfs::GENERIC_READ, hfs::FILE_SHARE_READ);
    // A failed ASSERT leaves only this helper, not the calling test, which goes on and fails at
    // its own next check.
    ASSERT_TRUE(program) << program.error().display();
    auto bytes = program->read(0, size);
    ASSERT_TRUE(bytes) << bytes.error().display();
  }

  // The entry's recorded state is `s` and its fetch has ended: a fetch still registered keeps
  // any free-up or second fill from being planned.
  bool state_is(const std::string& id, LocalState s) {
    // A missing entry counts as "not yet", so a polling caller keeps waiting instead of reading an
    // empty row.
    const auto row = entry(id);
    return row && row->local_state == s && !hydrator->is_transferring(id);
  }
};

// The pin is recorded before set_pinned returns, so it is checked at once; the bytes and the
// Pinned state come from a worker and are waited for.
TEST_F(Pins, PinningAnOnlineOnlyDocumentHydratesItAndRecordsPinned) {
  const std::string content = pattern(9000);
  const std::string id = add_document("Organisation/keep.bin", content);
  connect();
  Logs logs;
  ASSERT_TRUE(set_pinned(state, root, "Organisation/keep.bin", true));
  EXPECT_TRUE(entry(id)->pinned);
  ASSERT_TRUE(eventually([&] { return state_is(id, LocalState::Pinned); }));
  const auto st = placeholder_state("Organisation/keep.bin");
  EXPECT_TRUE(st.full);
  EXPECT_EQ(st.pin, host::CF_PIN_STATE_PINNED);
  // The state can read Pinned while the job is still finishing. Once the job has left the queue
  // its log line can be counted without a race.
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(state->queued_pins.mutex);
    return state->queued_pins.value.empty();
  }));
  EXPECT_EQ(logs.lines_with("pinned file hydrated").size(), 1u);
}

TEST_F(Pins, PinningAFullDocumentRecordsItWithoutADownload) {
  const std::string id = add_document("Organisation/here.bin", "already here");
  connect();
  // "already here" is 12 bytes long, so this read brings in the whole file and the entry becomes
  // Hydrated.
  read_all("Organisation/here.bin", 12);
  ASSERT_TRUE(eventually([&] { return state_is(id, LocalState::Hydrated); }));
  // Taken after the on-demand read, so that any later rise could only come from the pin.
  const auto gets = content_gets();
  ASSERT_TRUE(set_pinned(state, root, "Organisation/here.bin", true));
  // No wait is needed: a full file's plan is RecordPinned and SetState without a Hydrate, and both
  // are carried out inside the call.
  const auto row = entry(id);
  EXPECT_TRUE(row->pinned);
  EXPECT_EQ(row->local_state, LocalState::Pinned);
  EXPECT_EQ(content_gets(), gets);
}

TEST_F(Pins, UnpinningFreesUpSpace) {
  const std::string id = add_document("Organisation/big.bin", pattern(20000));
  connect();
  ASSERT_TRUE(set_pinned(state, root, "Organisation/big.bin", true));
  ASSERT_TRUE(eventually([&] { return state_is(id, LocalState::Pinned); }));
  // The pin's job ends after the state is recorded; its last look at the pin would otherwise
  // meet the unpin below.
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(state->queued_pins.mutex);
    return state->queued_pins.value.empty();
  }));
  Logs logs;
  ASSERT_TRUE(set_pinned(state, root, "Organisation/big.bin", false));
  // The free-up runs inside set_pinned too, with the plan RecordPinned(false), Dehydrate,
  // SetState(Placeholder), so the row is final here.
  const auto row = entry(id);
  EXPECT_FALSE(row->pinned);
  EXPECT_EQ(row->local_state, LocalState::Placeholder);
  // Size, time and checksum described the local bytes; kept after the free-up they would describe
  // a copy that is gone.
  EXPECT_EQ(row->local_size, std::nullopt);
  EXPECT_EQ(row->local_mtime, std::nullopt);
  EXPECT_EQ(row->local_checksum, std::nullopt);
  EXPECT_FALSE(placeholder_state("Organisation/big.bin").full);
  EXPECT_EQ(logs.lines_with("freed up").size(), 1u);
}

TEST_F(Pins, AFreeUpOfAFileInUseIsDeferredUntilItIsFree) {
  const std::string id = add_document("Organisation/open.bin", pattern(6000));
  connect();
  read_all("Organisation/open.bin", 6000);
  ASSERT_TRUE(eventually([&] { return state_is(id, LocalState::Hydrated); }));
  // A share mode of 0 lets nobody else open the file while the holder lives, which is what makes
  // the Dehydrate fail.
  auto holder = sim::Program::open(full("Organisation/open.bin"), hfs::GENERIC_READ, 0);
  ASSERT_TRUE(holder) << holder.error().display();
  {
    Logs logs;
    // The call still succeeds: a file in use is put off, not reported as an error.
    ASSERT_TRUE(set_pinned(state, root, "Organisation/open.bin", false));
    EXPECT_EQ(logs.lines_with("free up space deferred: the file is in use").size(), 1u);
    // The SetState after the failed Dehydrate is not carried out.
    EXPECT_EQ(entry(id)->local_state, LocalState::Hydrated);
  }
  {
    Logs logs;
    // A retry that fails again keeps the deferral and logs a line of its own, so the first message
    // is not repeated at each reconciliation.
    ASSERT_TRUE(reconcile_pins(state, root));
    EXPECT_EQ(logs.lines_with("free up space still deferred").size(), 1u);
  }
  ASSERT_TRUE(holder->close());
  {
    Logs logs;
    // With the holder closed the same call frees the file, and the success also takes the pair out
    // of the deferred set.
    ASSERT_TRUE(reconcile_pins(state, root));
    EXPECT_EQ(logs.lines_with("freed up").size(), 1u);
  }
  EXPECT_EQ(entry(id)->local_state, LocalState::Placeholder);
  std::lock_guard lock(state->deferred_free_ups.mutex);
  EXPECT_TRUE(state->deferred_free_ups.value.empty());
}

TEST_F(Pins, TheDeferredFreeUpOfARemovedEntryIsDropped) {
  const std::string id = add_document("Organisation/removed.bin", "x");
  make_state();
  const auto row = entry(id);
  // Deferred twice, so the test also covers an entry whose free-up failed more than once.
  defer_free_up(*state, *row, full("Organisation/removed.bin"), EngineError::other("busy"));
  defer_free_up(*state, *row, full("Organisation/removed.bin"), EngineError::other("busy"));
  ASSERT_TRUE(store->delete_entry(kOrg, id));
  // The deferral names an entry the store no longer has. Reconciling succeeds and forgets it;
  // kept, it would be retried for ever.
  ASSERT_TRUE(reconcile_pins(state, root));
  std::lock_guard lock(state->deferred_free_ups.mutex);
  EXPECT_TRUE(state->deferred_free_ups.value.empty());
}

TEST_F(Pins, AnIllegalPathEndsTheReconciliation) {
  const std::string id = add_document("Organisation/ok.bin", "x");
  make_state();
  // The ".." would lead out of the Organisation folder if the path were resolved, so the stored
  // row itself is refused.
  auto bad = entry_for("bad", "Organisation/../escape.bin", 1);
  bad.pinned = true;
  ASSERT_TRUE(store->upsert_entry(bad));
  const auto ok = entry(id);
  defer_free_up(*state, *ok, full("Organisation/ok.bin"), EngineError::other("busy"));
  const auto result = reconcile_pins(state, root);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().display(), "illegal engine path Organisation/../escape.bin");
  std::lock_guard lock(state->deferred_free_ups.mutex);
  // The valid file's deferral outlives the failed pass, so a later reconciliation can still free
  // it.
  EXPECT_EQ(state->deferred_free_ups.value.size(), 1u);
}

TEST_F(Pins, ALinkIsNeverPinnedNorFollowed) {
  const std::string id = add_document("Organisation/target.bin", "x");
  std::filesystem::create_directories(root.root / "Organisation" / "real");
  std::filesystem::create_symlink(full("Organisation/target.bin"), full("Organisation/link.bin"));
  // This link leads back to the folder it lies in, so via/target.bin names the real target through
  // a link in the middle of the path; link.bin covers a link as the last part.
  std::filesystem::create_directory_symlink(full("Organisation"), full("Organisation/via"));
  make_state();
  for (const char* path : {"Organisation/link.bin", "Organisation/via/target.bin"}) {
    const auto pinned = set_pinned(state, root, path, true);
    ASSERT_FALSE(pinned) << path;
    EXPECT_EQ(pinned.error().kind(), EngineError::Kind::Platform) << path;
  }
  // The refusals alone do not prove that nothing was followed; the target's own mark and entry
  // must be unchanged too.
  EXPECT_EQ(placeholder_state("Organisation/target.bin").pin, host::CF_PIN_STATE_UNSPECIFIED);
  EXPECT_FALSE(entry(id)->pinned);
  const auto refused = set_pinned(state, root, "Organisation/../x", true);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "illegal engine path Organisation/../x");
}

TEST_F(Pins, PinningAFolderLeavesWhatItsLinksPointAt) {
  const std::string outside = add_document("Organisation/outside.bin", pattern(300));
  make_folder("Organisation/F");
  const std::string inside = add_document("Organisation/F/inside.bin", pattern(200));
  std::filesystem::create_symlink(full("Organisation/outside.bin"), full("Organisation/F/out.bin"));
  // "up" points at a folder above F. A walk that followed it would reach outside.bin and come
  // round to F again without end.
  std::filesystem::create_directory_symlink(full("Organisation"), full("Organisation/F/up"));
  connect();
  const auto pinned = set_pinned(state, root, "Organisation/F", true);
  // Links met below a pinned folder are passed over and the call succeeds, whereas a link named
  // directly is an error.
  ASSERT_TRUE(pinned) << pinned.error().display();
  ASSERT_TRUE(eventually([&] { return state_is(inside, LocalState::Pinned); }));
  EXPECT_EQ(placeholder_state("Organisation/outside.bin").pin, host::CF_PIN_STATE_UNSPECIFIED);
  EXPECT_FALSE(placeholder_state("Organisation/outside.bin").full);
  EXPECT_FALSE(entry(outside)->pinned);
}

TEST_F(Pins, AnOnDemandReadOfAnUnpinnedFileClearsTheMark) {
  const std::string id = add_document("Organisation/marked.bin", pattern(100));
  connect();
  // The mark is set on the placeholder itself, not through set_pinned, so no plan runs and the
  // file waits unpinned and online-only.
  ASSERT_TRUE(cfapi::placeholder::set_pin_state(full("Organisation/marked.bin"),
                                                host::CF_PIN_STATE_UNPINNED, 0));
  read_all("Organisation/marked.bin", 100);
  // The check runs on the fetch worker once the bytes are in.
  ASSERT_TRUE(eventually([&] { return !hydrator->is_transferring(id); }));
  EXPECT_EQ(placeholder_state("Organisation/marked.bin").pin, host::CF_PIN_STATE_UNSPECIFIED);
  // No longer freed at the next reconciliation.
  reconcile_pin_at(state, root, full("Organisation/marked.bin"));
  // With the mark still there the file would be full and unpinned, and the call above would have
  // planned a Dehydrate.
  EXPECT_TRUE(placeholder_state("Organisation/marked.bin").full);
}

TEST_F(Pins, AFileQueuedForPinningIsQueuedOnce) {
  // A single hydration worker, so that the one blocking job below holds up everything queued after
  // it.
  make_state(1, 1);
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  ASSERT_TRUE(state->runtime.hydrate->submit({.run =
                                                  [&] {
                                                    std::unique_lock lock(mu);
                                                    cv.wait(lock, [&] { return open; });
                                                  },
                                              .fail = {},
                                              .waiting = {}}));
  Logs logs;
  // No such file was added, so the job that runs must fail, and its log line can be counted below.
  for (int i = 0; i < 3; ++i) spawn_hydration(state, full("Organisation/nothing.bin"));
  {
    std::lock_guard lock(state->queued_pins.mutex);
    EXPECT_EQ(state->queued_pins.value.size(), 1u);
  }
  {
    std::lock_guard lock(mu);
    // Changed under the mutex the job waits with, so the wake-up cannot fall between its check and
    // its sleep.
    open = true;
  }
  cv.notify_all();
  // The lone worker reaches the queued file only after the blocking job, so this wait also keeps
  // mu, cv and open alive until that job is done with them.
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(state->queued_pins.mutex);
    return state->queued_pins.value.empty();
  }));
  // One failure line shows that one job ran; the size of the set alone would not reveal duplicate
  // jobs.
  EXPECT_EQ(logs.lines_with("pinned file could not be hydrated").size(), 1u);
}

TEST_F(Pins, AHydrationThatCannotBeQueuedIsAnError) {
  make_state();
  // A stopped pool refuses new jobs, so spawn_hydration fails within the call and nothing has to
  // be waited for.
  state->runtime.hydrate->shutdown();
  Logs logs;
  spawn_hydration(state, full("Organisation/x.bin"));
  const auto lines = logs.lines_with("could not spawn the hydration thread");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("ERROR"), std::string::npos);
  std::lock_guard lock(state->queued_pins.mutex);
  // The file must leave the set when its job is refused; left there, it would count as queued and
  // later attempts would be skipped.
  EXPECT_TRUE(state->queued_pins.value.empty());
}

// A folder of some hundreds of files: every file below it ends pinned with its bytes, and the
// service never sees more content requests at once than the fetch pool has workers.
TEST_F(Pins, PinningAFolderReachesEveryFileBelowItThroughBoundedPools) {
  constexpr std::size_t kFetchThreads = 2;
  // More pinned hydrations at once than fetch workers: the fetch pool alone bounds downloads.
  constexpr std::size_t kHydrateThreads = 5;
  constexpr int kFiles = 240;
  std::vector<std::string> ids;
  make_folder("Organisation/Big");
  for (int i = 0; i < 4; ++i) make_folder("Organisation/Big/" + std::to_string(i));
  for (int i = 0; i < kFiles; ++i) {
    // Files are dealt out over the four subfolders: i = 6 gives Organisation/Big/2/f6.bin with 106
    // bytes.
    const std::string path =
        "Organisation/Big/" + std::to_string(i % 4) + "/f" + std::to_string(i) + ".bin";
    ids.push_back(add_document(path, pattern(100 + i, i)));
  }
  // Slow answers keep downloads side by side, so an unbounded pool would show here.
  service.inject("GET", "/content/.*",
                 yavorn::test::FakeFault::slow(std::chrono::milliseconds(20)));
  make_state(kFetchThreads, kHydrateThreads);
  connect();
  const auto pinned = set_pinned(state, root, "Organisation/Big", true);
  ASSERT_TRUE(pinned) << pinned.error().display();
  // At 20 ms an answer and two at a time, 240 files need at least 2.4 seconds; the long limit
  // leaves room for a slow machine.
  for (int i = 0; i < kFiles; ++i) {
    ASSERT_TRUE(
        eventually([&] { return state_is(ids[i], LocalState::Pinned); }, std::chrono::seconds(120)))
        << i;
  }
  // Exactly one request for each file: none was skipped and none fetched twice.
  EXPECT_EQ(content_gets(), static_cast<std::size_t>(kFiles));
  EXPECT_LE(service.max_concurrent_content_requests(), kFetchThreads);
  // Guards the check above, which a counter stuck at zero would also pass.
  EXPECT_GE(service.max_concurrent_content_requests(), 1u);
}

}  // namespace
}  // namespace yavorn::platform
