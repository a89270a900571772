// The command handlers that change what the agent holds, over a real store and a platform
// adapter the test steers: signing in and out, taking the drive off this computer, selective
// sync and pins.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "ipc/handlers.h"
#include "remote/client.h"
#include "unit/engine/engine_fixture.h"

namespace yavorn::ipc {
namespace {

namespace fs = std::filesystem;
using engine::testing::MemoryCredentialStore;

// Each test here builds an engine over a store file in a temporary folder, a stub platform, a
// credential store that can be told to refuse, and an empty client slot. It then puts rows, a
// credential or a refusal in place, calls one handler and compares what the handler returned with
// what it left behind in the store, the vault, the slot, the stub's records, the last error and
// the wake signal. A refusal switch goes on after the setup calls that must still succeed.
// Platform calls that no test expects return the error made here, so a handler that strays into
// one meets a failure and not a quiet success.
EngineError not_here() {
  return EngineError::other("not used by these tests");
}

// Records the roots taken down and the pins set; fails `detach_root` for the organisations
// named in `refuse_detach`.
class StubPlatform final : public platform::Platform {
 public:
  Result<void> attach_root(const platform::DriveRoot&) override { return fail(not_here()); }
  // The refusal is tested before anything is recorded, so `detached` holds just the roots that
  // came down, in the order of the calls. The drive.remove tests read both its size and its order.
  Result<void> detach_root(const platform::DriveRoot& root) override {
    if (refuse_detach.contains(root.organisation_id)) {
      return fail(EngineError::other("root is busy"));
    }
    detached.push_back(root);
    return {};
  }
  Result<void> create_placeholder(const platform::DriveRoot&, const state::EntryRow&) override {
    return fail(not_here());
  }
  Result<void> update_placeholder(const platform::DriveRoot&, const state::EntryRow&) override {
    return fail(not_here());
  }
  Result<void> move_path(const platform::DriveRoot&, std::string_view, std::string_view) override {
    return fail(not_here());
  }
  Result<void> remove_path(const platform::DriveRoot&, std::string_view) override {
    return fail(not_here());
  }
  // The path is copied into the record because a string_view owns nothing and may point at text
  // that is gone when the test looks. A set `pin_error` returns first, so a failed call leaves no
  // record.
  Result<void> set_pinned(const platform::DriveRoot& root, std::string_view path,
                          bool pinned) override {
    if (pin_error) return fail(*pin_error);
    pins.push_back({root, std::string(path), pinned});
    return {};
  }
  Result<void> reconcile_pins(const platform::DriveRoot&) override { return fail(not_here()); }
  Result<void> reconcile_guards(const platform::DriveRoot&) override { return fail(not_here()); }
  Result<void> restore_read_only(const platform::DriveRoot&,
                                 const std::vector<std::string>&) override {
    return fail(not_here());
  }
  Result<void> repair_directories(const platform::DriveRoot&) override { return fail(not_here()); }
  Result<platform::LocalItem> inspect(const platform::DriveRoot&, std::string_view) override {
    return fail(not_here());
  }
  Result<void> convert_to_placeholder(const platform::DriveRoot&, const state::EntryRow&) override {
    return fail(not_here());
  }
  Result<std::vector<std::uint8_t>> read_file(const platform::DriveRoot&,
                                              std::string_view) override {
    return fail(not_here());
  }
  Result<std::vector<std::uint8_t>> read_range(const platform::DriveRoot&, std::string_view,
                                               std::uint64_t, std::uint64_t) override {
    return fail(not_here());
  }
  Result<void> copy_file(const platform::DriveRoot&, std::string_view, std::string_view) override {
    return fail(not_here());
  }
  Result<fs::path> carry_out(const platform::DriveRoot&, std::string_view,
                             const fs::path&) override {
    return fail(not_here());
  }
  void hand_to_writeback(std::string_view, std::string_view) override {}
  std::vector<std::string> take_handed_paths(std::string_view) override { return {}; }
  // Holds no files (what a project's folder holds is judged over the real adapter elsewhere);
  // the organisations named in `refuse_listing` cannot be listed.
  Result<std::vector<std::string>> list_tree(const platform::DriveRoot& root) override {
    // An empty list and an error mean different things to a caller: the list says the folder holds
    // nothing, the error leaves its content unknown. The untick tests need both answers.
    if (refuse_listing.contains(root.organisation_id)) return fail(not_here());
    return std::vector<std::string>{};
  }
  bool is_file_free(const platform::DriveRoot&, std::string_view) override { return false; }
  Result<void> stamp_register_columns(const platform::DriveRoot&, const state::EntryRow&) override {
    return fail(not_here());
  }

  // Keeps its own copy of the root and path, so a test can compare them after the handler has
  // returned.
  struct Pin {
    platform::DriveRoot root;
    std::string path;
    bool pinned = false;
  };
  // Matched against organisation ids, not names: "o2" refuses Beta in the tests below. Empty by
  // default, so nothing is refused until a test asks.
  std::set<std::string> refuse_detach;
  std::set<std::string> refuse_listing;
  std::vector<platform::DriveRoot> detached;
  // While this holds a value each `set_pinned` call fails with a copy of it; the value is not used
  // up by the first call.
  std::optional<EngineError> pin_error;
  std::vector<Pin> pins;
};

// A credential store whose save and clear fail on demand.
class FlakyCredentialStore final : public CredentialStore {
 public:
  // Reading ignores `refuse`, so a vault that will not be written can still be read.
  Result<std::optional<StoredCredential>> load() override { return memory.load(); }
  Result<void> save(const StoredCredential& credential) override {
    // Refusing before `memory` is touched leaves the earlier credential in place, as a vault that
    // is locked would.
    if (refuse) return fail(EngineError::keyring("vault locked"));
    return memory.save(credential);
  }
  Result<void> clear() override {
    if (refuse) return fail(EngineError::keyring("vault locked"));
    return memory.clear();
  }
  // The two compare-first calls pass straight through whatever `refuse` says; the switch covers
  // plain `save` and `clear` alone.
  Result<bool> save_if_current(const StoredCredential& expected,
                               const StoredCredential& credential) override {
    return memory.save_if_current(expected, credential);
  }
  Result<bool> clear_if_current(const StoredCredential& expected) override {
    return memory.clear_if_current(expected);
  }

  MemoryCredentialStore memory;
  // Switch it on after the sign-in a test starts from: `set_credential` saves through this store
  // and would fail as well.
  bool refuse = false;
};

// Members are destroyed in reverse order of declaration: the fixture lets go of the engine first
// and of the temporary folder last, so the folder is still there while the store opened in it
// closes. Keep `dir` first and `engine` last.
class Handlers : public ::testing::Test {
 protected:
  Handlers() {
    // EXPECT and not ASSERT, because gtest's fatal assertions return from the function they stand
    // in and cannot be used in a constructor.
    auto opened = state::Store::open(dir / "data" / "sync.db");
    EXPECT_TRUE(opened) << opened.error().display();
    store.emplace(std::move(*opened));
    platform = std::make_shared<StubPlatform>();
    credentials = std::make_shared<FlakyCredentialStore>();
    slot = std::make_shared<remote::ClientSlot>();
    // The configured base ends in a slash on purpose: the test without a base of its own expects
    // it stored with the slash and reported without it. The function passed last gives the same
    // number on each call, so no result depends on when the test runs.
    engine = engine::Engine::create(*store, platform, credentials, slot, dir / "Yavorn Drive",
                                    "http://127.0.0.1:9/api/", [] { return 1'700'000'000; });
  }

  // Looks at the memory behind the flaky store directly, so `refuse` has no say in it. It returns
  // a reference, so each call shows the value of that moment.
  const std::optional<StoredCredential>& stored() const { return credentials->memory.stored; }

  // A root of nullopt leaves the row without a root folder, yet the cursor is set in either case,
  // so a test can tell a forgotten organisation by its missing cursor. A failed ASSERT ends this
  // helper only; the calling test records the failure and goes on.
  void add_organisation(const std::string& id, const std::string& name,
                        std::optional<std::string> root) {
    ASSERT_TRUE(store->upsert_organisation(id, name, true));
    if (root) {
      ASSERT_TRUE(store->set_root(id, *root, "Yavorn!S-1!" + id));
    }
    ASSERT_TRUE(store->set_cursor(id, "d1"));
  }

  // The name is the last component of the path: "Projects/P" gives "P". Project tests pass the
  // type ProjectRoot and the same id for entity and project; other callers leave the project
  // empty.
  void add_entry(const std::string& organisation, const std::string& id, const std::string& path,
                 state::EntityType type = state::EntityType::Document,
                 std::optional<std::string> project = std::nullopt) {
    state::EntryRow row;
    row.organisation_id = organisation;
    row.entity_id = id;
    row.entity_type = type;
    row.project_id = std::move(project);
    row.path = path;
    row.name = fs::path(path).filename().string();
    ASSERT_TRUE(store->upsert_entry(row));
  }

  // Needs no organisation row: one test calls it for the id "gone", which is never added. The
  // paths and ids are the same for each organisation, so only the organisation id tells the
  // records apart.
  void add_kept_and_retracted(const std::string& organisation) {
    state::KeptFile kept;
    kept.organisation_id = organisation;
    kept.path = "Kept/a.txt";
    ASSERT_TRUE(store->upsert_kept_file(kept));
    state::RetractedEdit edit;
    edit.organisation_id = organisation;
    edit.path = "Projects/P/b.txt";
    edit.entity_id = "e";
    edit.name = "b";
    ASSERT_TRUE(store->upsert_retracted_edit(edit));
  }

  yavorn::test::TempDir dir;
  std::optional<state::Store> store;
  std::shared_ptr<StubPlatform> platform;
  std::shared_ptr<FlakyCredentialStore> credentials;
  std::shared_ptr<remote::ClientSlot> slot;
  std::shared_ptr<engine::Engine> engine;
};

// --- install_client and credential.set

TEST_F(Handlers, InstallClientPutsAClientForTheCredentialInTheSlot) {
  ASSERT_TRUE(install_client(*engine, {"c", "r", "http://127.0.0.1:8080/base///"}));
  const auto client = slot->get();
  ASSERT_NE(client, nullptr);
  // All the slashes at the end go, not just one, while the path before them stays: "/base///"
  // becomes "/base".
  EXPECT_EQ(engine::client_api_base(*client), "http://127.0.0.1:8080/base");
  // Installing touches neither the vault nor the status.
  EXPECT_EQ(stored(), std::nullopt);
}

TEST_F(Handlers, InstallClientWithABaseThatDoesNotParseLeavesTheSlotAsItWas) {
  // A good client goes in first, so the comparison at the end is between two real pointers. With
  // an empty slot, "unchanged" would also be true of a slot that had been emptied.
  ASSERT_TRUE(install_client(*engine, {"c", "r", "http://127.0.0.1:8080/"}));
  const auto before = slot->get();
  const auto installed = install_client(*engine, {"c", "r", "not a url"});
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error().kind(), EngineError::Kind::Other);
  EXPECT_TRUE(installed.error().display().starts_with("api base: ")) << installed.error().display();
  EXPECT_EQ(slot->get(), before);
}

TEST_F(Handlers, SetCredentialSavesSignsInClearsTheLastErrorAndWakesTheLoop) {
  // Set beforehand, so that finding no error afterwards shows the sign-in cleared it.
  engine->set_last_error("Signed out");
  ASSERT_TRUE(set_credential(*engine, {"client", "refresh", "http://127.0.0.1:7/x/"}));
  // The vault keeps the base exactly as given, with its last slash, while the client made from it
  // has the slash removed. The two forms are not interchangeable in comparisons.
  EXPECT_EQ(stored(), (StoredCredential{"client", "refresh", "http://127.0.0.1:7/x/"}));
  ASSERT_NE(slot->get(), nullptr);
  EXPECT_EQ(engine::client_api_base(*slot->get()), "http://127.0.0.1:7/x");
  EXPECT_EQ(engine->last_error(), std::nullopt);
  // The kept wake lets the next wait return at once.
  EXPECT_EQ(engine->wake_signal().wait_for(std::chrono::hours(1), {}), WakeSignal::Outcome::Woken);
}

TEST_F(Handlers, SetCredentialWithoutABaseStoresTheConfiguredOne) {
  ASSERT_TRUE(set_credential(*engine, {"client", "refresh", std::nullopt}));
  // Stored as the engine was configured, slash included; the status report further down shows the
  // same base trimmed.
  EXPECT_EQ(stored(), (StoredCredential{"client", "refresh", "http://127.0.0.1:9/api/"}));
  const auto status = engine->status_report();
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->signed_in);
  EXPECT_EQ(status->api_base, "http://127.0.0.1:9/api");
}

TEST_F(Handlers, SetCredentialThatCannotMakeAClientKeepsTheStoredOneAndTheClient) {
  // This sign-in gives the test something to lose: a stored credential and a client. It also
  // leaves a wake behind, which has to be used up before the call under test.
  ASSERT_TRUE(set_credential(*engine, {"old", "old-token", "http://127.0.0.1:7/"}));
  const auto before = slot->get();
  // Comes after the good sign-in, which would have cleared it. The short wait that follows takes
  // the wake left by that sign-in; without it the last check would find the old wake and read
  // Woken.
  engine->set_last_error("Signed out");
  (void)engine->wake_signal().wait_for(std::chrono::milliseconds(0), {});

  const auto set = set_credential(*engine, {"new", "new-token", "::not a url::"});
  ASSERT_FALSE(set);
  EXPECT_TRUE(set.error().display().starts_with("api base: ")) << set.error().display();
  // The vault still holds the old credential, so the base must be judged before the new one is
  // saved. Saving first would leave a stored credential that no client can be made from.
  EXPECT_EQ(stored(), (StoredCredential{"old", "old-token", "http://127.0.0.1:7/"}));
  EXPECT_EQ(slot->get(), before);
  EXPECT_EQ(engine->last_error(), "Signed out");
  // A wait of zero returns at once, with Woken if a wake was kept and TimedOut if not, so this
  // shows the failed call left none.
  EXPECT_EQ(engine->wake_signal().wait_for(std::chrono::milliseconds(0), {}),
            WakeSignal::Outcome::TimedOut);
}

TEST_F(Handlers, SetCredentialThatCannotBeSavedChangesNothing) {
  engine->set_last_error("Signed out");
  credentials->refuse = true;
  const auto set = set_credential(*engine, {"client", "refresh", "http://127.0.0.1:7/"});
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error().kind(), EngineError::Kind::Keyring);
  // Nobody had signed in, so null is the untouched state: a credential that could not be saved
  // must not put a client to work either.
  EXPECT_EQ(slot->get(), nullptr);
  EXPECT_EQ(engine->last_error(), "Signed out");
}

TEST_F(Handlers, SetCredentialWhileSignedInReplacesTheClient) {
  ASSERT_TRUE(set_credential(*engine, {"a", "t1", "http://127.0.0.1:7/one"}));
  const auto first = slot->get();
  ASSERT_TRUE(set_credential(*engine, {"b", "t2", "http://127.0.0.1:7/two"}));
  // Compares pointers: the slot holds another client object, and `first`, still held here, is not
  // altered in place.
  ASSERT_NE(slot->get(), first);
  EXPECT_EQ(engine::client_api_base(*slot->get()), "http://127.0.0.1:7/two");
  EXPECT_EQ(stored(), (StoredCredential{"b", "t2", "http://127.0.0.1:7/two"}));
}

// --- credential.clear

TEST_F(Handlers, SignOutClearsTheVaultAndEmptiesTheSlot) {
  ASSERT_TRUE(set_credential(*engine, {"a", "t", "http://127.0.0.1:7/"}));
  engine->set_last_error("boom");
  ASSERT_TRUE(sign_out(*engine));
  EXPECT_EQ(stored(), std::nullopt);
  EXPECT_EQ(slot->get(), nullptr);
  // Signing out leaves the last error alone, unlike `set_credential`, which clears it on success.
  EXPECT_EQ(engine->last_error(), "boom");
  // Signed out already: still a success.
  EXPECT_TRUE(sign_out(*engine));
}

TEST_F(Handlers, SignOutThatCannotClearKeepsTheClient) {
  ASSERT_TRUE(set_credential(*engine, {"a", "t", "http://127.0.0.1:7/"}));
  // Has to follow the sign-in, whose save goes through the same switch.
  credentials->refuse = true;
  const auto out = sign_out(*engine);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind(), EngineError::Kind::Keyring);
  // A credential still in the vault and a client still in the slot agree with each other. Emptying
  // the slot before the clear had succeeded would show a sign-out that did not happen.
  EXPECT_NE(slot->get(), nullptr);
}

// --- drive.remove

TEST_F(Handlers, RemoveDriveTakesEveryRootDownAndSignsOut) {
  // Beta is added before Alpha, so the order Alpha, Beta in the report cannot be the order of
  // insertion.
  add_organisation("o2", "Beta", (dir / "elsewhere" / "B").string());
  add_organisation("o1", "Alpha", std::nullopt);
  add_entry("o1", "e1", "Organisation/a.txt");
  add_entry("o2", "e2", "Organisation/b.txt");
  add_kept_and_retracted("o1");
  ASSERT_TRUE(set_credential(*engine, {"a", "t", "http://127.0.0.1:7/"}));
  // Left empty: the stub's `detach_root` deletes nothing on disk, so the folder can go at the end
  // only if nothing was put in it.
  fs::create_directories(engine->roots_dir);

  const auto report = remove_drive(*engine);
  ASSERT_TRUE(report) << report.error().display();
  EXPECT_EQ(report->removed, (std::vector<std::string>{"Alpha", "Beta"}));
  // In name order; a row without a root folder gets one under the roots folder.
  ASSERT_EQ(platform->detached.size(), 2u);
  // Alpha has no recorded root, so its folder is worked out as the roots folder joined with its
  // name; Beta's recorded path is used as it is, even outside the roots folder.
  EXPECT_EQ(platform->detached[0],
            (platform::DriveRoot{"o1", "Alpha", engine->roots_dir / "Alpha"}));
  EXPECT_EQ(platform->detached[1], (platform::DriveRoot{"o2", "Beta", dir / "elsewhere" / "B"}));
  // The organisation rows themselves stay. What goes is their root, their cursor and their
  // entries.
  for (const std::string id : {"o1", "o2"}) {
    const auto row = store->organisation(id);
    ASSERT_TRUE(row && *row);
    EXPECT_EQ((*row)->root_path, std::nullopt);
    EXPECT_EQ((*row)->cursor, std::nullopt);
    EXPECT_EQ(store->entries(id)->size(), 0u);
  }
  EXPECT_TRUE(store->kept_files("o1")->empty());
  EXPECT_TRUE(store->retracted_edits("o1")->empty());
  EXPECT_FALSE(fs::exists(engine->roots_dir));
  EXPECT_EQ(stored(), std::nullopt);
  EXPECT_EQ(slot->get(), nullptr);
}

TEST_F(Handlers, RemoveDriveKeepsWhatBelongsToARootThatStayed) {
  add_organisation("o1", "Alpha", (dir / "Yavorn Drive" / "Alpha").string());
  add_organisation("o2", "Beta", (dir / "Yavorn Drive" / "Beta").string());
  add_entry("o1", "e1", "Organisation/a.txt");
  add_entry("o2", "e2", "Organisation/b.txt");
  add_kept_and_retracted("o1");
  add_kept_and_retracted("o2");
  platform->refuse_detach = {"o2"};
  // Only Beta's folder is made on disk. It keeps the roots folder from being empty, which the last
  // check relies on.
  fs::create_directories(dir / "Yavorn Drive" / "Beta");

  const auto report = remove_drive(*engine);
  // One root that would not come down does not fail the call: the caller learns of it by Beta's
  // absence from `removed`.
  ASSERT_TRUE(report) << report.error().display();
  EXPECT_EQ(report->removed, (std::vector<std::string>{"Alpha"}));
  // The organisation whose root stayed keeps its root, cursor, entries, kept files and edits.
  const auto beta = store->organisation("o2");
  // Two things are tested: the outer value says the store could be read, the inner one that it has
  // such a row.
  ASSERT_TRUE(beta && *beta);
  EXPECT_EQ((*beta)->root_path, (dir / "Yavorn Drive" / "Beta").string());
  EXPECT_EQ((*beta)->cursor, "d1");
  EXPECT_EQ(store->entries("o2")->size(), 1u);
  EXPECT_EQ(store->kept_files("o2")->size(), 1u);
  EXPECT_EQ(store->retracted_edits("o2")->size(), 1u);
  EXPECT_TRUE(store->kept_files("o1")->empty());
  EXPECT_TRUE(store->retracted_edits("o1")->empty());
  EXPECT_EQ(store->entries("o1")->size(), 0u);
  // A roots folder that still holds something stays.
  EXPECT_TRUE(fs::exists(dir / "Yavorn Drive" / "Beta"));
}

TEST_F(Handlers, RemoveDriveWithNoOrganisationsStillSignsOutAndClearsTheNotices) {
  ASSERT_TRUE(set_credential(*engine, {"a", "t", "http://127.0.0.1:7/"}));
  fs::create_directories(engine->roots_dir);
  sync::PassSummary summary;
  summary.organisation = "o1";
  summary.swept = true;
  summary.restored = 2;
  engine->add_to_launch_summary({summary});
  // Makes sure there was a summary to lose; without this the nullopt checks below would pass even
  // if nothing had been cleared.
  ASSERT_NE(engine->launch_summary(), std::nullopt);

  const auto report = remove_drive(*engine);
  ASSERT_TRUE(report);
  EXPECT_TRUE(report->removed.empty());
  EXPECT_FALSE(fs::exists(engine->roots_dir));
  EXPECT_EQ(slot->get(), nullptr);
  EXPECT_EQ(engine->launch_summary(), std::nullopt);
  EXPECT_EQ(engine->announce_launch_summary(), std::nullopt);
  EXPECT_TRUE(engine->withdrawals().empty());
}

TEST_F(Handlers, RemoveDriveWithEveryRootDownEmptiesTheKeptFilesAndEditsOfEveryOrganisation) {
  // Records left by an organisation the store no longer lists belong to no root that stayed.
  add_kept_and_retracted("gone");
  add_organisation("o1", "Alpha", std::nullopt);
  add_kept_and_retracted("o1");
  ASSERT_TRUE(remove_drive(*engine));
  for (const std::string id : {"gone", "o1"}) {
    EXPECT_TRUE(store->kept_files(id)->empty()) << id;
    EXPECT_TRUE(store->retracted_edits(id)->empty()) << id;
  }
}

TEST_F(Handlers, RemoveDriveTakesNothingDownOutsideTheRootsFolderForAName) {
  // Without a recorded root the folder would be the roots folder joined with the name; a name
  // that is not one plain folder name would lead to the roots folder itself or out of it.
  const std::vector<std::string> names = {"..", ".", "", "../Documents", "a/b", "a\\..\\.."};
  // The ids come from the index, o0 to o5, so each odd name, the empty one included, has a row
  // that can be found again.
  for (std::size_t i = 0; i < names.size(); ++i) {
    add_organisation("o" + std::to_string(i), names[i], std::nullopt);
  }
  // An ordinary name beside the odd ones shows that the handler still takes roots down, so the
  // single entry in `detached` comes from a choice and not from a stop.
  add_organisation("plain", "Plain", std::nullopt);
  const auto report = remove_drive(*engine);
  ASSERT_TRUE(report) << report.error().display();
  ASSERT_EQ(platform->detached.size(), 1u);
  EXPECT_EQ(platform->detached[0],
            (platform::DriveRoot{"plain", "Plain", engine->roots_dir / "Plain"}));
  // Nothing of theirs was ever placed: they are forgotten and listed all the same.
  EXPECT_EQ(report->removed.size(), names.size() + 1);
  // `add_organisation` gave each of them the cursor "d1", so a missing cursor shows the row was
  // worked on although no root of it was detached.
  for (std::size_t i = 0; i < names.size(); ++i) {
    const auto row = store->organisation("o" + std::to_string(i));
    ASSERT_TRUE(row && *row);
    EXPECT_EQ((*row)->cursor, std::nullopt) << names[i];
  }
}

TEST_F(Handlers, RemoveDriveRemovesOnlyAnEmptyRootsFolder) {
  // Something other than a folder at the roots folder's place stays as it is.
  test::write_file(engine->roots_dir, "not a folder");
  ASSERT_TRUE(remove_drive(*engine));
  EXPECT_EQ(test::read_file(engine->roots_dir), "not a folder");
  fs::remove(engine->roots_dir);
  fs::create_directories(dir / "target");
  // The link leads to an empty folder, so a check that followed it would find something fit to
  // remove. The last line asks `is_symlink`, which looks at the link itself and not at its target.
  fs::create_symlink(dir / "target", engine->roots_dir);
  ASSERT_TRUE(remove_drive(*engine));
  EXPECT_TRUE(fs::is_symlink(engine->roots_dir));
}

TEST_F(Handlers, RemoveDriveThatCannotClearTheCredentialFailsAfterTakingTheRootsDown) {
  add_organisation("o1", "Alpha", std::nullopt);
  ASSERT_TRUE(set_credential(*engine, {"a", "t", "http://127.0.0.1:7/"}));
  credentials->refuse = true;
  const auto report = remove_drive(*engine);
  ASSERT_FALSE(report);
  EXPECT_EQ(report.error().kind(), EngineError::Kind::Keyring);
  // The roots come down before the credential is cleared, and the failed clear does not put them
  // back. The caller gets an error although the drive part is done.
  EXPECT_EQ(platform->detached.size(), 1u);
  EXPECT_NE(slot->get(), nullptr);
}

// --- selective.set

TEST_F(Handlers, TickingWritesTheRowForAnyIdsAndWakes) {
  // The store takes an exclusion for an organisation it has no row for, and the tick below must
  // delete it again without looking one up.
  ASSERT_TRUE(store->set_project_excluded("nowhere", "p1", true));
  const auto report = set_selective(*engine, "nowhere", "p1", false);
  ASSERT_TRUE(report);
  EXPECT_EQ(*report, (engine::SelectiveReport{false, {}, 0}));
  EXPECT_TRUE(store->excluded_projects("nowhere")->empty());
  EXPECT_EQ(engine->wake_signal().wait_for(std::chrono::hours(1), {}), WakeSignal::Outcome::Woken);
}

TEST_F(Handlers, TickingAsksForTheProjectsAgainAtOnce) {
  engine->sync_state->mark_projects_checked("o1");
  // Guards the test: the check must not be due after the mark, or finding it due at the end would
  // say nothing about the tick.
  ASSERT_FALSE(engine->sync_state->projects_check_due("o1", 3600));
  ASSERT_TRUE(set_selective(*engine, "o1", "p1", false));
  EXPECT_TRUE(engine->sync_state->projects_check_due("o1", 3600));
}

TEST_F(Handlers, UntickingWithNothingToCheckIsStored) {
  add_organisation("rooted", "Rooted", (dir / "Yavorn Drive" / "Rooted").string());
  add_organisation("rootless", "Rootless", std::nullopt);
  // Unknown organisation, no root yet, no project-root entry: nothing to look at.
  for (const auto& [organisation, project] : std::vector<std::pair<std::string, std::string>>{
           {"unknown", "p1"}, {"rootless", "p2"}, {"rooted", "p3"}}) {
    SCOPED_TRACE(organisation);
    const auto report = set_selective(*engine, organisation, project, true);
    ASSERT_TRUE(report) << report.error().display();
    EXPECT_EQ(*report, (engine::SelectiveReport{true, {}, 0}));
    // The choice is stored although nothing could be examined, so it is already there if the
    // project turns up later.
    EXPECT_EQ(*store->excluded_projects(organisation), std::vector<std::string>{project});
    // Again: written again, the same answer.
    EXPECT_EQ(*set_selective(*engine, organisation, project, true),
              (engine::SelectiveReport{true, {}, 0}));
  }
}

TEST_F(Handlers, UntickingAProjectWhoseWorkCannotBeCountedFailsAndWritesNothing) {
  add_organisation("o1", "Alpha", (dir / "Yavorn Drive" / "Alpha").string());
  // This entry, in an organisation that has a root, gives the handler a project folder to look
  // into. In the test above, where it is missing, the untick goes through unexamined.
  add_entry("o1", "p1", "Projects/P", state::EntityType::ProjectRoot, "p1");
  // The drive cannot be listed.
  platform->refuse_listing = {"o1"};
  const auto report = set_selective(*engine, "o1", "p1", true);
  ASSERT_FALSE(report);
  // Work that could not be counted is treated as work that may exist: the exclusion is not written
  // on an error.
  EXPECT_TRUE(store->excluded_projects("o1")->empty());
}

TEST_F(Handlers, UntickingAProjectThatHoldsUnsentWorkIsRefused) {
  const fs::path project = dir / "Yavorn Drive" / "Alpha" / "Projects" / "P";
  const struct {
    const char* name;
    int queued;
    engine::SelectiveReport report;
  } cases[] = {
      {"queued operations", 2, {false, {}, 2}},
      {"nothing unsent", 0, {true, {}, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both cases share one store and folder, so the files, the queue and the exclusion are put
    // back first. Otherwise the second case would still find the two uploads of the first.
    fs::remove_all(dir / "Yavorn Drive");
    ASSERT_TRUE(store->delete_organisation_pending_ops("o1"));
    ASSERT_TRUE(store->set_project_excluded("o1", "p1", false));
    add_organisation("o1", "Alpha", (dir / "Yavorn Drive" / "Alpha").string());
    add_entry("o1", "p1", "Projects/P", state::EntityType::ProjectRoot, "p1");
    fs::create_directories(project);
    // Both uploads are identical and still count as two: operations are counted, not paths.
    for (int i = 0; i < c.queued; ++i) {
      ASSERT_TRUE(store->enqueue_pending_op(
          "o1", "upload",
          R"({"kind":"upload","entity_id":"e","path":"Projects/P/a.txt","size":1,"mtime_ms":1})"));
    }
    // Another project's work does not hold this one back.
    ASSERT_TRUE(store->enqueue_pending_op(
        "o1", "create", R"({"kind":"create","path":"Projects/Q/b.txt","size":1,"mtime_ms":1})"));
    const auto report = set_selective(*engine, "o1", "p1", true);
    ASSERT_TRUE(report) << report.error().display();
    // In the first case three operations are queued, two under Projects/P and one under
    // Projects/Q. The report says 2, so the third was left out.
    EXPECT_EQ(*report, c.report);
    const bool excluded = c.report.excluded;
    EXPECT_EQ(*store->excluded_projects("o1"),
              excluded ? std::vector<std::string>{"p1"} : std::vector<std::string>{});
    // Only an applied untick wakes the sync loop.
    EXPECT_EQ(engine->wake_signal().wait_for(std::chrono::milliseconds(0), {}),
              excluded ? WakeSignal::Outcome::Woken : WakeSignal::Outcome::TimedOut);
  }
}

// --- pin.set

TEST_F(Handlers, PinGoesToThePlatformWithTheOrganisationsRoot) {
  add_organisation("o1", "Alpha", (dir / "roots" / "A").string());
  ASSERT_TRUE(set_pin(*engine, "o1", "Organisation/a.txt", true));
  ASSERT_TRUE(set_pin(*engine, "o1", "Organisation", false));
  // Both calls reached the platform in order, a file to pin and a folder to unpin; the handler
  // passes the path and the flag on as they came.
  ASSERT_EQ(platform->pins.size(), 2u);
  EXPECT_EQ(platform->pins[0].root, (platform::DriveRoot{"o1", "Alpha", dir / "roots" / "A"}));
  EXPECT_EQ(platform->pins[0].path, "Organisation/a.txt");
  EXPECT_TRUE(platform->pins[0].pinned);
  EXPECT_EQ(platform->pins[1].path, "Organisation");
  EXPECT_FALSE(platform->pins[1].pinned);
}

TEST_F(Handlers, PinFailures) {
  add_organisation("rootless", "Rootless", std::nullopt);
  add_organisation("o1", "Alpha", (dir / "roots" / "A").string());
  platform->pin_error = EngineError::other("illegal engine path ../x");
  const struct {
    std::string organisation;
    std::string text;
  } cases[] = {
      {"ghost", "unknown organisation ghost"},
      {"rootless", "organisation has no root yet"},
      {"o1", "illegal engine path ../x"},
  };
  // `pin_error` is set for all three cases, yet the first two give texts of their own, so the
  // organisation and its root are judged before the platform is called. The third shows that the
  // platform's error comes back with its text unchanged.
  for (const auto& c : cases) {
    const auto pinned = set_pin(*engine, c.organisation, "../x", true);
    ASSERT_FALSE(pinned) << c.organisation;
    EXPECT_EQ(pinned.error().display(), c.text);
  }
  EXPECT_TRUE(platform->pins.empty());
}

}  // namespace
}  // namespace yavorn::ipc
