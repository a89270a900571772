// The adapter's operations on single items: placeholders created, updated, moved, removed
// and converted; inspection; reads and copies; carrying an item out; the tree listing; the
// in-use test; the hand-over set.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <utime.h>

#include <algorithm>
#include <array>
#include <span>

#include "cfapi/acl.h"
#include "host/cloud/placeholders.h"
#include "host/common/faults.h"
#include "host/files/record.h"
#include "support/sim.h"
#include "unit/platform/adapter_fixture.h"

namespace yavorn::platform {
namespace {

using testing::AdapterTest;
using testing::bytes_of;
using yavorn::test::read_file;
using yavorn::test::write_file;

// The code expected when the path holds something other than the entry's own placeholder: an
// ordinary file, a folder, another entity's placeholder or one whose identity does not parse. The
// cast is needed because the literal does not fit a signed 32-bit integer as it stands.
constexpr std::int32_t kNotACloudFile = static_cast<std::int32_t>(0x80070178u);

// Digs the code out of whichever layer failed: a platform error may hold a failed call or an I/O
// error, and an engine error may be an I/O error itself. Anything else gives 0, which matches no
// failure code, so a comparison with an expected code fails instead of passing by accident.
std::int32_t hresult_of(const EngineError& error) {
  if (error.kind() == EngineError::Kind::Platform) {
    const auto& cf = error.cf_error();
    if (cf.kind() == cfapi::CfError::Kind::Call) return cf.hresult();
    if (cf.kind() == cfapi::CfError::Kind::Io) return cf.io_error().hresult();
  }
  if (error.kind() == EngineError::Kind::Io) return error.io_error().hresult();
  return 0;
}

// A snapshot of the names below a folder, for comparing before and after. It is sorted because
// directory iteration has no fixed order. A folder that does not exist counts as empty. Links are
// listed but not entered, and contents are not compared.
std::vector<std::string> entries_below(const std::filesystem::path& folder) {
  std::vector<std::string> out;
  if (!std::filesystem::exists(folder)) return out;
  for (const auto& item : std::filesystem::recursive_directory_iterator(folder)) {
    out.push_back(item.path().lexically_relative(folder).string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Sends the same illegal paths through every operation that takes an item path and expects one
// error text from all of them. The snapshot covers the whole test directory, not just the root, so
// that a write escaping through ".." would be seen.
TEST_F(AdapterTest, RefusedItemPathsFailEveryOperationAndTouchNothing) {
  register_root();
  write_file(root.root / "Organisation" / "a.txt", "a");
  const auto before = entries_below(dir.path());
  // One sample for each reason to refuse: leaving the root, a "." component, a colon, a backslash
  // and a bare "..".
  for (const std::string bad : {"../x", "Organisation/./b", "Organisation/a:b", "a\\b", ".."}) {
    SCOPED_TRACE(bad);
    const std::string text = "illegal engine path " + bad;
    const auto entry = document("d1", bad);
    std::vector<std::optional<EngineError>> failures;
    // The operations return results of different types, so a generic lambda reduces each to its
    // error, or to nothing on success. The position in the list then tells which operation
    // misbehaved: 2 and 3 are the two moves, 7 and 8 the two copies.
    auto keep = [&](auto result) {
      failures.push_back(result ? std::nullopt : std::optional<EngineError>(result.error()));
    };
    keep(adapter->inspect(root, bad));
    keep(adapter->remove_path(root, bad));
    keep(adapter->move_path(root, bad, "Organisation/x"));
    // Operations with two paths are tried with the bad one on either side. The source here exists,
    // so the target is the reason for the refusal.
    keep(adapter->move_path(root, "Organisation/a.txt", bad));
    keep(adapter->read_file(root, bad));
    keep(adapter->read_range(root, bad, 0, 10));
    std::array<std::uint8_t, 4> room{};
    keep(adapter->read_into(root, bad, 0, room));
    keep(adapter->copy_file(root, bad, "Organisation/x"));
    keep(adapter->copy_file(root, "Organisation/a.txt", bad));
    keep(adapter->carry_out(root, bad, dir / "out"));
    keep(adapter->create_placeholder(root, entry));
    keep(adapter->update_placeholder(root, entry));
    keep(adapter->convert_to_placeholder(root, entry));
    for (std::size_t i = 0; i < failures.size(); ++i) {
      ASSERT_TRUE(failures[i].has_value()) << "operation " << i;
      EXPECT_EQ(failures[i]->kind(), EngineError::Kind::Other) << "operation " << i;
      EXPECT_EQ(failures[i]->display(), text) << "operation " << i;
    }
    // The in-use test has no failure: a path it may not look at counts as free.
    EXPECT_TRUE(adapter->is_file_free(root, bad));
  }
  EXPECT_EQ(entries_below(dir.path()), before);
}

// The parents start in mixed condition: "A" is an ordinary folder, "B" and "C" do not exist. After
// the creation all three have to be placeholders, the first by adoption and the others by being
// made.
TEST_F(AdapterTest, CreatingADocumentMakesItsFoldersDirectoryPlaceholdersFirst) {
  register_root();
  std::filesystem::create_directories(root.root / "Organisation" / "A");
  auto entry = document("d1", "Organisation/A/B/C/report.pdf", 1234);
  entry.project_id = "p9";
  place(entry);

  const auto file = state_of("Organisation/A/B/C/report.pdf");
  EXPECT_TRUE(file.is_placeholder);
  EXPECT_TRUE(file.in_sync);
  // The file is in sync without being full: it shows the row's size of 1234 bytes while its
  // content has not been fetched.
  EXPECT_FALSE(file.full);
  EXPECT_EQ(identity_of("Organisation/A/B/C/report.pdf"), "yavorn1|o1|p9|d1");
  EXPECT_EQ(std::filesystem::file_size(full("Organisation/A/B/C/report.pdf")), 1234u);
  for (const std::string folder : {"Organisation/A", "Organisation/A/B", "Organisation/A/B/C"}) {
    SCOPED_TRACE(folder);
    EXPECT_TRUE(state_of(folder).is_placeholder);
    // None of the folders has a row, so their identities carry paths. The document's own identity
    // carries its project, p9, in the third field.
    EXPECT_EQ(identity_of(folder), "yavorn1-projected|" + folder);
  }
}

// Creating is safe to repeat: where the entry's own placeholder stands already, the call turns
// into an update, here from 10 to 20 bytes.
TEST_F(AdapterTest, CreatingAnEntryTwiceUpdatesOrRestampsIt) {
  register_root();
  auto entry = document("d1", "Organisation/doc.txt", 10);
  place(entry);
  entry.size = 20;
  ASSERT_TRUE(adapter->create_placeholder(root, entry));
  EXPECT_EQ(std::filesystem::file_size(full("Organisation/doc.txt")), 20u);
  EXPECT_TRUE(state_of("Organisation/doc.txt").in_sync);

  // A folder that exists as an ordinary folder is adopted with the entry's identity.
  std::filesystem::create_directories(root.root / "Organisation" / "F");
  ASSERT_TRUE(adapter->create_placeholder(root, folder("f1", "Organisation/F")));
  EXPECT_TRUE(state_of("Organisation/F").is_placeholder);
  EXPECT_EQ(identity_of("Organisation/F"), "yavorn1|o1||f1");
}

// Only a placeholder that already stands for the entry is updated in place: another item's
// bytes never get this entry's identity.
TEST_F(AdapterTest, CreatingOverAnotherItemFailsAndLeavesItAlone) {
  register_root();
  write_file(root.root / "Organisation" / "mine.txt", "made here");
  place(document("other", "Organisation/theirs.txt", 9));

  // The user's own file is in the way. Both its bytes and its lack of placeholder state have to
  // survive, since stamping it would pass local work off as the service's document.
  const auto over_file = adapter->create_placeholder(root, document("d1", "Organisation/mine.txt"));
  ASSERT_FALSE(over_file);
  EXPECT_EQ(hresult_of(over_file.error()), kNotACloudFile);
  EXPECT_EQ(read_file(root.root / "Organisation" / "mine.txt"), "made here");
  EXPECT_FALSE(state_of("Organisation/mine.txt").is_placeholder);

  // The sizes differ on purpose, 9 in place and 3 asked for, so an update that slipped through
  // would show in the file size even if the identity were kept.
  const auto over_placeholder =
      adapter->create_placeholder(root, document("d1", "Organisation/theirs.txt", 3));
  ASSERT_FALSE(over_placeholder);
  EXPECT_EQ(hresult_of(over_placeholder.error()), kNotACloudFile);
  EXPECT_EQ(identity_of("Organisation/theirs.txt"), "yavorn1|o1||other");
  EXPECT_EQ(std::filesystem::file_size(full("Organisation/theirs.txt")), 9u);

  // A folder under the document's name is refused with the same code as a file, although an
  // ordinary folder would be adopted for a folder entry.
  std::filesystem::create_directories(root.root / "Organisation" / "dir.txt");
  const auto over_folder =
      adapter->create_placeholder(root, document("d1", "Organisation/dir.txt"));
  ASSERT_FALSE(over_folder);
  EXPECT_EQ(hresult_of(over_folder.error()), kNotACloudFile);
}

// An identity that does not parse names no entity: nothing is read from it and nothing
// written over it.
TEST_F(AdapterTest, AnIdentityThatDoesNotParseNamesNoEntry) {
  register_root();
  auto garbled = document("d1", "Organisation/garbled.txt", 4);
  place(garbled);
  cfapi::PlaceholderSpec spec;
  spec.identity = bytes_of("not an identity");
  spec.size = 4;
  // Overwrites the identity of a real placeholder, so the file keeps its placeholder state but can
  // no longer be tied to an entity.
  ASSERT_TRUE(cfapi::placeholder::update(full("Organisation/garbled.txt"), spec, false));

  const auto item = adapter->inspect(root, "Organisation/garbled.txt").value();
  EXPECT_EQ(item.is_placeholder, PlaceholderKnown::Yes);
  EXPECT_EQ(item.entity, std::nullopt);
  // Refused even for the row that made the file in the first place. Ownership is read from the
  // identity on disk, not from the path or the store.
  const auto again = adapter->create_placeholder(root, garbled);
  ASSERT_FALSE(again);
  EXPECT_EQ(hresult_of(again.error()), kNotACloudFile);
  EXPECT_EQ(identity_of("Organisation/garbled.txt"), "not an identity");
}

// The path of the row is legal and its name is not. The two are separate fields, and the name has
// to be checked on its own before it is used to make a file. The error still shows the path.
TEST_F(AdapterTest, ANameThatIsNoSingleNameIsRefused) {
  register_root();
  for (const std::string name : {"../../escape.txt", "a/b.txt", "..", ""}) {
    auto entry = document("d1", "Organisation/x.txt");
    entry.name = name;
    const auto made = adapter->create_placeholder(root, entry);
    ASSERT_FALSE(made) << name;
    EXPECT_EQ(made.error().display(), "illegal engine path Organisation/x.txt");
  }
  EXPECT_TRUE(entries_below(root.root / "Organisation").empty());
  // From "Organisation" two steps up lead to the folder that holds the roots, so this is where the
  // first name would have put its file.
  EXPECT_FALSE(std::filesystem::exists(dir / "roots" / "escape.txt"));
}

// To put an item into a guarded folder the adapter has to lift the deny rule for a moment. These
// steps check that the rule is back afterwards, whichever way the creation ends.
TEST_F(AdapterTest, ReadOnlyFoldersRefuseCreatesAgainAfterAnItemIsMadeInThem) {
  register_root();
  place(folder("f1", "Organisation/Locked", true));
  EXPECT_TRUE(refuses_creates("Organisation/Locked"));
  place(document("d1", "Organisation/Locked/a.txt"));
  EXPECT_TRUE(state_of("Organisation/Locked/a.txt").is_placeholder);
  EXPECT_TRUE(refuses_creates("Organisation/Locked"));

  // Also when the creation failed.
  write_file(root.root / "Organisation" / "Locked" / "b.txt", "x");
  EXPECT_FALSE(adapter->create_placeholder(root, document("d2", "Organisation/Locked/b.txt")));
  EXPECT_TRUE(refuses_creates("Organisation/Locked"));

  // A project root always refuses creates; its inbox never, also when its row is read-only.
  auto project = row("p1", state::EntityType::ProjectRoot, "Projects/P1");
  place(project);
  EXPECT_TRUE(refuses_creates("Projects/P1"));
  auto inbox = row("p1:inbox", state::EntityType::ProjectInbox, "Projects/P1/Inbox");
  // The kind of entry outweighs the flag here: for an ordinary folder the same flag sets the rule,
  // as with "Locked" above.
  inbox.read_only = true;
  place(inbox);
  EXPECT_FALSE(refuses_creates("Projects/P1/Inbox"));
  EXPECT_TRUE(refuses_creates("Projects/P1"));
}

// Setting and lifting a rule for each file would be costly in a long run of creations. Between
// begin and end the adapter keeps one folder open and closes it when it moves on to another
// folder, at the end of the run, or at shutdown.
TEST_F(AdapterTest, AGuardedFoldersRuleIsLiftedOnceForARunOfCreationsAndSetAgainAtItsEnd) {
  register_root();
  place(row("p1", state::EntityType::ProjectRoot, "Projects/P1"));
  place(row("p2", state::EntityType::ProjectRoot, "Projects/P2"));
  // Builds document n of a project, for example P1 and 3 give "Projects/P1/r3.pdf", so that every
  // creation has a name and id of its own.
  auto in = [&](const std::string& project, int n) {
    auto doc = document("d" + project + std::to_string(n),
                        "Projects/" + project + "/r" + std::to_string(n) + ".pdf");
    doc.entity_type = state::EntityType::ProjectDocument;
    return doc;
  };

  // Outside a run every creation sets the rule again as it ends.
  place(in("P1", 0));
  EXPECT_TRUE(refuses_creates("Projects/P1"));

  adapter->begin_creations();
  place(in("P1", 1));
  // Still lifted while the run goes on: the next creation in the folder needs no lift.
  EXPECT_FALSE(refuses_creates("Projects/P1"));
  place(in("P1", 2));
  // Set again by someone else meanwhile: the next creation still goes in.
  ASSERT_TRUE(cfapi::acl::set_deny_create(full("Projects/P1"), true));
  place(in("P1", 3));
  // A creation in another guarded folder sets the first one's rule again.
  place(in("P2", 1));
  EXPECT_TRUE(refuses_creates("Projects/P1"));
  EXPECT_FALSE(refuses_creates("Projects/P2"));
  adapter->end_creations();
  EXPECT_TRUE(refuses_creates("Projects/P2"));

  // Runs nest: the rule comes back when the outermost one ends.
  adapter->begin_creations();
  adapter->begin_creations();
  place(in("P1", 4));
  adapter->end_creations();
  EXPECT_FALSE(refuses_creates("Projects/P1"));
  adapter->end_creations();
  EXPECT_TRUE(refuses_creates("Projects/P1"));
  // Checks r0 to r4 at the end, so a creation that was refused at any of the steps above would be
  // noticed here.
  for (int n = 0; n <= 4; ++n) {
    EXPECT_TRUE(state_of("Projects/P1/r" + std::to_string(n) + ".pdf").is_placeholder) << n;
  }

  // Shut down in a run: the rule is set again.
  adapter->begin_creations();
  place(in("P2", 2));
  EXPECT_FALSE(refuses_creates("Projects/P2"));
  // The run is still open when the adapter goes away. Without this step the folder would stay open
  // to creates after the program ends.
  adapter->shutdown();
  adapter.reset();
  EXPECT_TRUE(refuses_creates("Projects/P2"));
}

// A batch of entries, of several folders, gives each entry what its own creation would: new
// files made (their folder first where it is missing), an entry's own placeholder updated in
// place, another item at a path left alone and refused, a guarded folder's rule lifted for the
// batch and set again after it outside a run, a register document made read-only.
TEST_F(AdapterTest, ABatchOfCreationsGivesEachEntryWhatItsOwnCreationWould) {
  register_root();
  place(row("p1", state::EntityType::ProjectRoot, "Projects/P1"));
  place(document("d3", "Organisation/doc.txt", 10));
  write_file(root.root / "Organisation" / "mine.txt", "made here");
  auto register_doc = document("d5", "Projects/P1/r.pdf");
  register_doc.entity_type = state::EntityType::ProjectDocument;
  register_doc.read_only = true;
  // Two columns have a value and three are empty. Empty ones are not written, which is why two
  // properties are expected on the file further down.
  register_doc.register_columns = wire::RegisterColumns{.document_number = "BR-1",
                                                        .title = "Plan",
                                                        .revision = {},
                                                        .status = {},
                                                        .revision_date = {}};
  auto project_doc = document("d6", "Projects/P1/s.pdf");
  project_doc.entity_type = state::EntityType::ProjectDocument;
  struct Case {
    state::EntryRow entry;
    // The code the entry fails with; 0: made.
    std::int32_t code;
  };
  const std::vector<Case> cases = {
      {document("d1", "Organisation/a.txt", 7), 0},
      {document("d2", "Organisation/mine.txt"), kNotACloudFile},
      {document("d3", "Organisation/doc.txt", 20), 0},
      {document("d4", "Organisation/New/b.txt", 4), 0},
      {register_doc, 0},
      {project_doc, 0},
  };
  std::vector<state::EntryRow> entries;
  for (const Case& c : cases) entries.push_back(c.entry);
  // The results come back in the order of the entries, one for each, so the loop can match them by
  // index.
  const auto results = adapter->create_placeholders(root, entries);
  ASSERT_EQ(results.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.entry.path);
    if (c.code != 0) {
      ASSERT_FALSE(results[i]);
      EXPECT_EQ(hresult_of(results[i].error()), c.code);
      continue;
    }
    ASSERT_TRUE(results[i]) << results[i].error().display();
    EXPECT_TRUE(state_of(c.entry.path).is_placeholder);
    EXPECT_TRUE(state_of(c.entry.path).in_sync);
    // The expected identity is derived from the row, so the updated placeholder of d3 and the new
    // ones are held to the same rule.
    EXPECT_EQ(identity_of(c.entry.path), entry_identity(c.entry));
    EXPECT_EQ(std::filesystem::file_size(full(c.entry.path)),
              static_cast<std::uintmax_t>(*c.entry.size));
  }
  EXPECT_EQ(read_file(root.root / "Organisation" / "mine.txt"), "made here");
  EXPECT_TRUE(state_of("Organisation/New").is_placeholder);
  EXPECT_NE(host::fs::get_attributes(full("Projects/P1/r.pdf")).value_or(0) &
                host::fs::FILE_ATTRIBUTE_READONLY,
            0u);
  const auto props = host::item_properties(full("Projects/P1/r.pdf"));
  ASSERT_TRUE(props);
  EXPECT_EQ(props->size(), 2u);
  // The counterpart to the register document in the same folder: this row is not read-only, so the
  // attribute has to come from the row and not from the guarded folder.
  EXPECT_EQ(host::fs::get_attributes(full("Projects/P1/s.pdf")).value_or(0) &
                host::fs::FILE_ATTRIBUTE_READONLY,
            0u);
  EXPECT_TRUE(refuses_creates("Projects/P1")) << "set again after a batch outside a run";
}

// A register document is read-only with its columns on it from the moment it has its name,
// online-only and full alike, made alone or in a batch: with every later change of its mode
// refused (and its removal, should a step take it back), what stands is what was named.
TEST_F(AdapterTest, ARegisterDocumentIsReadOnlyWithItsColumnsFromItsCreation) {
  register_root();
  place(row("p1", state::EntityType::ProjectRoot, "Projects/P1"));
  auto doc = [&](const std::string& entity, const std::string& name, std::int64_t size) {
    auto d = document(entity, "Projects/P1/" + name, size);
    d.entity_type = state::EntityType::ProjectDocument;
    d.read_only = true;
    d.register_columns = wire::RegisterColumns{.document_number = "BR-1",
                                               .title = "Plan",
                                               .revision = {},
                                               .status = {},
                                               .revision_date = {}};
    return d;
  };
  struct Case {
    const char* name;
    std::int64_t size;
    bool batch;
  };
  // Size decides the kind: with 0 bytes there is nothing left to fetch, so the file counts as full
  // at once. Both kinds are made alone and in a batch because these are separate routes.
  const Case cases[] = {
      {"online-only", 5, false},
      {"full", 0, false},
      {"online-only, in a batch", 5, true},
      {"full, in a batch", 0, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = "doc-" + std::to_string(++n) + ".pdf";
    const auto entry = doc("d" + std::to_string(n), name, c.size);
    // Armed for many calls, so retries are refused as well. Blocking the removal keeps a
    // half-finished file in place to be looked at, where the adapter might otherwise clean it up.
    host::faults::inject("SetFileAttributesW", host::E_ACCESSDENIED, 64);
    host::faults::inject("DeleteFileW", host::E_ACCESSDENIED, 64);
    if (c.batch) {
      (void)adapter->create_placeholders(root, std::vector<state::EntryRow>{entry});
    } else {
      (void)adapter->create_placeholder(root, entry);
    }
    host::faults::clear();
    const std::string path = full("Projects/P1/" + name);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // No write bit for owner, group or others. The mode is checked in addition to the attribute
    // read below, so both views of read-only have to agree.
    EXPECT_EQ(st.st_mode & 0222, 0u) << std::oct << st.st_mode;
    const auto attributes = host::fs::get_attributes(path);
    ASSERT_TRUE(attributes);
    EXPECT_NE(*attributes & host::fs::FILE_ATTRIBUTE_READONLY, 0u)
        << "it stood writable under its name";
    const auto props = host::item_properties(path);
    ASSERT_TRUE(props);
    EXPECT_EQ(props->size(), 2u);
  }
}

// Version, size and checksum stay the same and the modification time alone changes. Fetching the
// content again for that would be wasted work, so the bytes have to stay.
TEST_F(AdapterTest, AnUpdateWithTheSameContentKeepsTheBytesAndRecordsTheNewTime) {
  register_root();
  auto entry = document("d1", "Organisation/doc.txt", 5);
  entry.checksum = "c1";
  entry.version = 3;
  // A value no real write would leave, so that the check at the end shows the store was given the
  // new time.
  entry.local_mtime = 1;
  make_hydrated(entry, "hello");
  ASSERT_TRUE(state_of("Organisation/doc.txt").full);

  auto renamed_title = entry;
  renamed_title.modified_at = "2025-05-06T07:08:09Z";
  ASSERT_TRUE(adapter->update_placeholder(root, renamed_title));
  EXPECT_EQ(read_file(root.root / "Organisation" / "doc.txt"), "hello");
  EXPECT_TRUE(state_of("Organisation/doc.txt").in_sync);
  const auto item = adapter->inspect(root, "Organisation/doc.txt");
  ASSERT_TRUE(item);
  EXPECT_EQ(store->entry("o1", "d1").value()->local_mtime, item->mtime_ms);
  // 2025-05-06 07:08:09 UTC is 1746515289 seconds after 1970, so the file carries the row's time
  // in milliseconds. The store has to record the same value, or the next comparison would take the
  // file for edited.
  EXPECT_EQ(item->mtime_ms, 1746515289000);
}

// The version goes from 3 to 4 and the size from 5 to 8, so the local bytes are outdated. They are
// dropped, and the file becomes an online-only placeholder of the new size.
TEST_F(AdapterTest, AnUpdateWithNewContentDropsTheBytesAndTheBaseline) {
  register_root();
  auto entry = document("d1", "Organisation/doc.txt", 5);
  entry.version = 3;
  entry.local_state = state::LocalState::Hydrated;
  entry.local_size = 5;
  make_hydrated(entry, "hello");
  // Pinned at the file system: unpinned for the update and pinned again.
  ASSERT_TRUE(cfapi::placeholder::set_pin_state(full("Organisation/doc.txt"),
                                                host::CF_PIN_STATE_PINNED, 0));

  auto changed = entry;
  changed.version = 4;
  changed.size = 8;
  ASSERT_TRUE(adapter->update_placeholder(root, changed));
  const auto after = state_of("Organisation/doc.txt");
  EXPECT_FALSE(after.full);
  EXPECT_TRUE(after.in_sync);
  EXPECT_EQ(after.pin, 1u);
  EXPECT_EQ(std::filesystem::file_size(full("Organisation/doc.txt")), 8u);
  // The recorded state has to go along with the bytes. A local size of 5 left in the store would
  // describe content that is no longer there.
  const auto recorded = store->entry("o1", "d1").value();
  EXPECT_EQ(recorded->local_state, state::LocalState::Placeholder);
  EXPECT_EQ(recorded->local_size, std::nullopt);
}

// The same folder is updated with its flag unchanged and then with it turned off. The first must
// keep the rule, the second must lift it, so an update has to work in both directions.
TEST_F(AdapterTest, FolderUpdatesFollowTheirRowsRules) {
  register_root();
  place(folder("f1", "Organisation/F", true));
  ASSERT_TRUE(adapter->update_placeholder(root, folder("f1", "Organisation/F", true)));
  EXPECT_TRUE(refuses_creates("Organisation/F"));
  ASSERT_TRUE(adapter->update_placeholder(root, folder("f1", "Organisation/F", false)));
  EXPECT_FALSE(refuses_creates("Organisation/F"));
}

// A move may create folders for its target, but the last step must not overwrite. The identity
// travels with the file, so it is still known as d1 at its new place.
TEST_F(AdapterTest, MovesMakeTheTargetsFoldersAndNeverReplace) {
  register_root();
  place(document("d1", "Organisation/a.txt"));
  ASSERT_TRUE(adapter->move_path(root, "Organisation/a.txt", "Organisation/X/Y/a.txt"));
  EXPECT_EQ(identity_of("Organisation/X/Y/a.txt"), "yavorn1|o1||d1");

  write_file(root.root / "Organisation" / "mine.txt", "made here");
  // The target is taken by a user's file. The move fails, and both files stay where they were with
  // their contents.
  const auto onto = adapter->move_path(root, "Organisation/X/Y/a.txt", "Organisation/mine.txt");
  ASSERT_FALSE(onto);
  EXPECT_EQ(onto.error().kind(), EngineError::Kind::Platform);
  EXPECT_EQ(hresult_of(onto.error()), host::hresult_from_win32(host::ERROR_ALREADY_EXISTS));
  EXPECT_EQ(read_file(root.root / "Organisation" / "mine.txt"), "made here");
  EXPECT_TRUE(std::filesystem::exists(full("Organisation/X/Y/a.txt")));

  // Into a read-only folder: the move is let through, the folder refuses creates again.
  place(folder("f1", "Organisation/Locked", true));
  ASSERT_TRUE(adapter->move_path(root, "Organisation/X/Y/a.txt", "Organisation/Locked/a.txt"));
  EXPECT_TRUE(refuses_creates("Organisation/Locked"));
}

// Removal is used to follow deletions by the service, so it has to be careful with folders: one
// that still holds something may hold local work and is refused.
TEST_F(AdapterTest, RemovingTakesFilesAndEmptyFoldersOnly) {
  register_root();
  auto entry = document("d1", "Organisation/F/ro.txt");
  entry.read_only = true;
  make_hydrated(entry, "x");
  ASSERT_TRUE(host::fs::is_read_only(full("Organisation/F/ro.txt")).value());

  // Nothing at the path counts as success, since the wanted state is reached already. This makes
  // it possible to repeat a removal.
  EXPECT_TRUE(adapter->remove_path(root, "Organisation/none.txt"));
  const auto not_empty = adapter->remove_path(root, "Organisation/F");
  ASSERT_FALSE(not_empty);
  EXPECT_EQ(not_empty.error().kind(), EngineError::Kind::Platform);
  // The read-only attribute does not protect the file from the adapter. Once it is gone the folder
  // is empty and the second attempt at it succeeds.
  ASSERT_TRUE(adapter->remove_path(root, "Organisation/F/ro.txt"));
  ASSERT_TRUE(adapter->remove_path(root, "Organisation/F"));
  EXPECT_FALSE(std::filesystem::exists(full("Organisation/F")));

  // A link is removed itself, never what it leads to.
  write_file(dir / "elsewhere" / "keep.txt", "k");
  std::filesystem::create_directory_symlink(dir / "elsewhere", root.root / "Organisation" / "L");
  ASSERT_TRUE(adapter->remove_path(root, "Organisation/L"));
  EXPECT_EQ(read_file(dir / "elsewhere" / "keep.txt"), "k");
}

// Inspection answers for whatever it finds and does not fail where nothing is there. The cases
// cover the combinations a caller must tell apart: absent, online-only, ordinary, unreadable
// state, link and folder.
TEST_F(AdapterTest, InspectReportsWhatLiesAtThePath) {
  register_root();
  place(document("d1", "Organisation/online.txt", 42));
  write_file(root.root / "Organisation" / "plain.txt", "abc");
  // The first value is the access time and the second the modification time, five seconds before
  // 1970. Inspection reports such a time as 0 and not as a negative number.
  struct utimbuf old_time {
    100, -5
  };
  write_file(root.root / "Organisation" / "old.txt", "o");
  ASSERT_EQ(::utime(full("Organisation/old.txt").c_str(), &old_time), 0);
  // The link is made before its target exists, which is allowed for symbolic links. The target
  // follows on the next line, so the link leads to a real folder when it is inspected.
  std::filesystem::create_directory_symlink(dir / "elsewhere", root.root / "Organisation" / "L");
  std::filesystem::create_directories(dir / "elsewhere");

  const auto absent = adapter->inspect(root, "Organisation/none.txt").value();
  EXPECT_EQ(absent.path, "Organisation/none.txt");
  EXPECT_FALSE(absent.exists);
  EXPECT_EQ(absent.is_placeholder, PlaceholderKnown::No);
  EXPECT_EQ(absent.size, 0u);
  EXPECT_EQ(absent.mtime_ms, 0);
  EXPECT_FALSE(absent.full || absent.in_sync || absent.is_directory || absent.is_link);
  EXPECT_FALSE(absent.entity || absent.checksum);

  const auto online = adapter->inspect(root, "Organisation/online.txt").value();
  EXPECT_TRUE(online.exists);
  EXPECT_EQ(online.entity, "d1");
  EXPECT_EQ(online.size, 42u);
  // This is 2024-01-02 03:04:05 UTC in milliseconds. The placeholder has a usable time although
  // none of its content is on disk.
  EXPECT_EQ(online.mtime_ms, 1704164645000);
  EXPECT_TRUE(online.in_sync);
  EXPECT_FALSE(online.full);
  EXPECT_EQ(online.is_placeholder, PlaceholderKnown::Yes);
  EXPECT_FALSE(online.checksum);

  const auto plain = adapter->inspect(root, "Organisation/plain.txt").value();
  EXPECT_EQ(plain.is_placeholder, PlaceholderKnown::No);
  EXPECT_EQ(plain.entity, std::nullopt);
  EXPECT_EQ(plain.size, 3u);
  // An ordinary file counts as full because its bytes are all local, even though it has no
  // placeholder state.
  EXPECT_TRUE(plain.full);
  EXPECT_FALSE(plain.is_directory);

  EXPECT_EQ(adapter->inspect(root, "Organisation/old.txt").value().mtime_ms, 0);

  // A placeholder state that cannot be read: the item is there, its state unknown.
  write_file(root.root / "Organisation" / "unknown.txt", "12345");
  // Writes 7 bytes that do not form a valid record to the attribute where the state is kept. That
  // differs from having no attribute, which means an ordinary file.
  ASSERT_EQ(::setxattr(full("Organisation/unknown.txt").c_str(), host::record::kRecordAttribute,
                       "garbage", 7, 0),
            0);
  const auto unknown = adapter->inspect(root, "Organisation/unknown.txt").value();
  EXPECT_TRUE(unknown.exists);
  // The third answer matters: "No" would let a caller treat the file as a local one, and "Yes"
  // would claim an identity that cannot be read. In sync is reported as false, which is the
  // cautious side.
  EXPECT_EQ(unknown.is_placeholder, PlaceholderKnown::Unknown);
  EXPECT_EQ(unknown.size, 5u);
  EXPECT_TRUE(unknown.full);
  EXPECT_FALSE(unknown.in_sync);
  EXPECT_EQ(unknown.entity, std::nullopt);

  const auto link = adapter->inspect(root, "Organisation/L").value();
  EXPECT_TRUE(link.exists);
  EXPECT_TRUE(link.is_link);
  // The link leads to a folder but is not reported as one, so a caller that goes down into
  // directories does not leave the root through it.
  EXPECT_FALSE(link.is_directory);

  const auto folder_item = adapter->inspect(root, "Organisation").value();
  EXPECT_TRUE(folder_item.is_directory);
  EXPECT_FALSE(folder_item.is_link);
}

// The input counts steps of 100 ns since 1601, and the constant is 1970 on that scale. One
// millisecond is 10,000 steps and a rest is cut off: 10,009,999 steps past 1970 give 1000, one
// more gives 1001. Times before 1970 give 0.
TEST(ModifiedMs, CountsWholeMillisecondsSince1970) {
  constexpr std::int64_t epoch = 116444736000000000;
  EXPECT_EQ(modified_ms(epoch), 0);
  EXPECT_EQ(modified_ms(epoch - 1), 0);
  EXPECT_EQ(modified_ms(0), 0);
  EXPECT_EQ(modified_ms(epoch + 10'000'000), 1000);
  EXPECT_EQ(modified_ms(epoch + 10'009'999), 1000);
  EXPECT_EQ(modified_ms(epoch + 10'010'000), 1001);
}

// Without a project the field stays empty but keeps its separators. Every identity therefore has
// the same number of fields, and an entity id cannot be mistaken for a project.
TEST(EntryIdentity, CarriesTheProjectWhenTheRowHasOne) {
  state::EntryRow entry;
  entry.organisation_id = "o1";
  entry.entity_id = "e1";
  EXPECT_EQ(entry_identity(entry), "yavorn1|o1||e1");
  entry.project_id = "p1";
  EXPECT_EQ(entry_identity(entry), "yavorn1|o1|p1|e1");
}

// Converting turns an existing local file into the entry's placeholder without touching its bytes,
// and has to work again on a file that is one already.
TEST_F(AdapterTest, ConvertingMakesAnInSyncPlaceholderWithTheRowsAttributes) {
  register_root();
  auto entry = document("d1", "Organisation/doc.txt", 2);
  entry.read_only = true;
  make_hydrated(entry, "hi");
  const auto converted = state_of("Organisation/doc.txt");
  EXPECT_TRUE(converted.is_placeholder);
  EXPECT_TRUE(converted.in_sync);
  EXPECT_TRUE(converted.read_only);
  EXPECT_EQ(identity_of("Organisation/doc.txt"), "yavorn1|o1||d1");
  EXPECT_EQ(read_file(root.root / "Organisation" / "doc.txt"), "hi");

  // A placeholder that lost its in-sync mark gets it back; its identity stays.
  write_through_host("Organisation/doc2.txt", "x");
  ASSERT_TRUE(adapter->convert_to_placeholder(root, document("d2", "Organisation/doc2.txt")));
  ASSERT_TRUE(cfapi::placeholder::set_in_sync(full("Organisation/doc2.txt"), false));
  // Repeating the call with the same entity repairs the in-sync mark. It is not refused just
  // because the file is a placeholder already.
  ASSERT_TRUE(adapter->convert_to_placeholder(root, document("d2", "Organisation/doc2.txt")));
  EXPECT_TRUE(state_of("Organisation/doc2.txt").in_sync);
  EXPECT_EQ(identity_of("Organisation/doc2.txt"), "yavorn1|o1||d2");

  // The placeholder of a document the service no longer has, sent again as a new document,
  // takes the new one's identity with its bytes: kept under the old one, every later look
  // would take it for a change of an entity that is gone.
  ASSERT_TRUE(cfapi::placeholder::set_in_sync(full("Organisation/doc2.txt"), false));
  // Unlike creation, conversion may take over a placeholder that belongs to another entity. The
  // caller vouches for the bytes here, so the identity changes from d2 to d3 while the content
  // stays "x".
  ASSERT_TRUE(adapter->convert_to_placeholder(root, document("d3", "Organisation/doc2.txt")));
  EXPECT_TRUE(state_of("Organisation/doc2.txt").in_sync);
  EXPECT_EQ(identity_of("Organisation/doc2.txt"), "yavorn1|o1||d3");
  EXPECT_EQ(read_file(root.root / "Organisation" / "doc2.txt"), "x");
}

// An ordinary file is converted in sync at once: no second write of its state follows, which
// the watcher would report as one more change to a file the agent has just finished.
TEST_F(AdapterTest, ConvertingAnOrdinaryFileWritesItsStateOnce) {
  register_root();
  write_through_host("Organisation/new.txt", "x");
  // The fault is a trap: if the conversion made a separate call to set the mark, that call would
  // fail and use the fault up.
  host::faults::inject("CfSetInSyncState", host::E_ACCESSDENIED);
  const auto converted =
      adapter->convert_to_placeholder(root, document("d1", "Organisation/new.txt"));
  // Read before the faults are cleared. One still pending means that the separate call was not
  // made.
  const auto unused = host::faults::pending("CfSetInSyncState");
  host::faults::clear();
  ASSERT_TRUE(converted) << converted.error().display();
  EXPECT_EQ(unused, 1u);
  const auto placed = state_of("Organisation/new.txt");
  EXPECT_TRUE(placed.is_placeholder);
  EXPECT_TRUE(placed.in_sync);
  EXPECT_EQ(identity_of("Organisation/new.txt"), "yavorn1|o1||d1");
}

// A range past the end is cut short and is not an error: offset 7 with length 10 in a file of 10
// bytes gives the last 3. Starting at or beyond the end gives an empty result, so a reader can go
// on until nothing comes back.
TEST_F(AdapterTest, ReadsReturnTheFileOrTheAskedRange) {
  register_root();
  write_file(root.root / "Organisation" / "f.bin", "0123456789");
  EXPECT_EQ(adapter->read_file(root, "Organisation/f.bin").value(), bytes_of("0123456789"));
  struct Case {
    std::uint64_t offset, length;
    std::string want;
  };
  for (const Case& c :
       {Case{0, 4, "0123"}, Case{7, 10, "789"}, Case{10, 5, ""}, Case{50, 5, ""}, Case{3, 0, ""}}) {
    const auto got = adapter->read_range(root, "Organisation/f.bin", c.offset, c.length);
    ASSERT_TRUE(got) << c.offset << "+" << c.length << ": " << got.error().display();
    EXPECT_EQ(*got, bytes_of(c.want)) << c.offset << "+" << c.length;
  }
  const auto missing = adapter->read_file(root, "Organisation/none.bin");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), EngineError::Kind::Io);
  EXPECT_EQ(missing.error().io_error().code, host::ERROR_FILE_NOT_FOUND);
  // A folder can be opened in some ways but has no bytes to read, so it has to come back as an I/O
  // error and not as an empty range.
  const auto folder_read = adapter->read_range(root, "Organisation", 0, 1);
  ASSERT_FALSE(folder_read);
  EXPECT_EQ(folder_read.error().kind(), EngineError::Kind::Io);
}

// Same limits as the range read, but the caller owns the memory. The returned count says how much
// of it was filled, and the rest is left as it was.
TEST_F(AdapterTest, ReadsIntoTheCallersBufferUpToTheEndOfTheFile) {
  register_root();
  write_file(root.root / "Organisation" / "f.bin", "0123456789");
  struct Case {
    std::uint64_t offset;
    std::size_t room;
    std::string want;
  };
  // The last case starts 2 below the largest 64-bit value. Adding the 5 bytes of room would wrap
  // round to 2, so a careless end check would take the range as lying inside the file.
  for (const Case& c :
       {Case{0, 4, "0123"}, Case{0, 10, "0123456789"}, Case{7, 10, "789"}, Case{10, 5, ""},
        Case{50, 5, ""}, Case{3, 0, ""}, Case{UINT64_MAX - 2, 5, ""}}) {
    SCOPED_TRACE(std::to_string(c.offset) + "+" + std::to_string(c.room));
    // A guard byte past the room: nothing is written beyond what the caller gave.
    std::vector<std::uint8_t> buffer(c.room + 1, 0xEE);
    const auto got =
        adapter->read_into(root, "Organisation/f.bin", c.offset, std::span(buffer.data(), c.room));
    ASSERT_TRUE(got) << got.error().display();
    ASSERT_EQ(*got, c.want.size());
    EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*got)),
              c.want);
    EXPECT_EQ(buffer[c.room], 0xEE);
  }

  // One call fills a large buffer whole.
  std::string big(3 * 1024 * 1024 + 5, '\0');
  // The bytes follow a pattern that shifts by one every 4093 positions. A block copied to the
  // wrong offset would therefore not match, which a plain repeating pattern could hide.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + i / 4093);
  write_file(root.root / "Organisation" / "big.bin", big);
  // Ten bytes more than the file holds, so the count has to come from the end of the file and not
  // from the size of the buffer.
  std::vector<std::uint8_t> whole(big.size() + 10);
  const auto got = adapter->read_into(root, "Organisation/big.bin", 0, whole);
  ASSERT_TRUE(got) << got.error().display();
  ASSERT_EQ(*got, big.size());
  EXPECT_EQ(std::string(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(*got)), big);
}

// The link cases cover both positions: the file itself is a link, and a folder above it is one.
// The content behind them lies outside the drive and must not reach the caller.
TEST_F(AdapterTest, ReadsIntoABufferRefuseLinksOnTheWayMissingFilesAndFolders) {
  register_root();
  write_file(dir / "outside" / "secret.txt", "not in the drive");
  std::filesystem::create_symlink(dir / "outside" / "secret.txt",
                                  root.root / "Organisation" / "link.txt");
  std::filesystem::create_directories(root.root / "Organisation" / "Folder");
  // A folder on the way replaced by a link.
  std::filesystem::create_directory_symlink(dir / "outside", root.root / "Organisation" / "Away");
  for (const char* path : {"Organisation/link.txt", "Organisation/Away/secret.txt",
                           "Organisation/none.bin", "Organisation/Folder"}) {
    SCOPED_TRACE(path);
    std::vector<std::uint8_t> buffer(32, 0xEE);
    const auto got = adapter->read_into(root, path, 0, buffer);
    ASSERT_FALSE(got) << "read " << *got << " bytes";
    EXPECT_EQ(got.error().kind(), EngineError::Kind::Io);
    // A failed read leaves the buffer untouched, so even a caller that overlooked the error would
    // not find foreign bytes in it.
    EXPECT_TRUE(
        std::all_of(buffer.begin(), buffer.end(), [](std::uint8_t b) { return b == 0xEE; }));
  }
}

TEST_F(AdapterTest, CopiesAreAlwaysNewFiles) {
  register_root();
  write_file(root.root / "Organisation" / "src.txt", "content");
  ASSERT_TRUE(adapter->copy_file(root, "Organisation/src.txt", "Organisation/copy.txt"));
  EXPECT_EQ(read_file(root.root / "Organisation" / "copy.txt"), "content");

  write_file(root.root / "Organisation" / "taken.txt", "made here, longer than the source");
  // The existing file is longer than the source. A copy that overwrote it in part would leave a
  // mixture, so its whole text is compared.
  const auto over = adapter->copy_file(root, "Organisation/src.txt", "Organisation/taken.txt");
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().kind(), EngineError::Kind::Io);
  EXPECT_EQ(over.error().io_error().code, host::ERROR_FILE_EXISTS);
  EXPECT_EQ(read_file(root.root / "Organisation" / "taken.txt"),
            "made here, longer than the source");

  // The target's folder is not made.
  const auto no_folder = adapter->copy_file(root, "Organisation/src.txt", "Organisation/N/c.txt");
  ASSERT_FALSE(no_folder);
  EXPECT_EQ(no_folder.error().kind(), EngineError::Kind::Io);
  EXPECT_FALSE(std::filesystem::exists(full("Organisation/N")));
}

// The file leaves the drive and becomes the user's own: no placeholder state, no read-only
// attribute, and a name that does not replace anything kept earlier.
TEST_F(AdapterTest, CarryingOutMakesAnOrdinaryFileUnderAFreeName) {
  register_root();
  auto entry = document("d1", "Organisation/doc.txt", 5);
  entry.read_only = true;
  make_hydrated(entry, "bytes");
  const auto kept = dir / "Kept files" / "Acme";
  write_file(kept / "doc.txt", "an earlier one");

  const auto moved = adapter->carry_out(root, "Organisation/doc.txt", kept / "doc.txt");
  ASSERT_TRUE(moved) << moved.error().display();
  // "doc.txt" is taken, so a number is put before the extension, starting at 2. The file that was
  // there first keeps its name.
  EXPECT_EQ(*moved, kept / "doc (2).txt");
  EXPECT_EQ(read_file(*moved), "bytes");
  EXPECT_EQ(read_file(kept / "doc.txt"), "an earlier one");
  EXPECT_FALSE(cfapi::placeholder::state(moved->string()).value().is_placeholder);
  EXPECT_FALSE(std::filesystem::exists(full("Organisation/doc.txt")));

  // The name it chose taken meanwhile (the move finds an item there): the next free one.
  // An ordinary file loses its read-only attribute on the way out.
  write_file(root.root / "Organisation" / "b.txt", "b");
  ASSERT_TRUE(
      host::fs::set_attributes(full("Organisation/b.txt"), host::fs::FILE_ATTRIBUTE_READONLY));
  // Fails the first move as if another program had just taken the name. The check for a free name
  // and the move are two steps, so the adapter has to try again with another name. The test does
  // not fix which name that is.
  host::faults::inject("MoveFileExW", host::hresult_from_win32(host::ERROR_ALREADY_EXISTS));
  const auto raced = adapter->carry_out(root, "Organisation/b.txt", dir / "new" / "b.txt");
  host::faults::clear();
  ASSERT_TRUE(raced) << raced.error().display();
  EXPECT_EQ(read_file(*raced), "b");
  EXPECT_FALSE(host::fs::is_read_only(raced->string()).value());
}

// The result leaves out the two fixed folders themselves and anything beside them in the root. The
// link is listed as an item, while "hidden.txt" behind it is not. The list is compared in order,
// so sorting is part of what is checked.
TEST_F(AdapterTest, TheTreeListingStopsAtLinks) {
  register_root();
  write_file(root.root / "Organisation" / "A" / "a.txt", "a");
  write_file(root.root / "Projects" / "P" / "p.txt", "p");
  write_file(dir / "elsewhere" / "hidden.txt", "h");
  std::filesystem::create_directory_symlink(dir / "elsewhere", root.root / "Organisation" / "L");
  write_file(root.root / "outside-the-fixed-folders.txt", "x");
  EXPECT_EQ(adapter->list_tree(root).value(),
            (std::vector<std::string>{"Organisation/A", "Organisation/A/a.txt", "Organisation/L",
                                      "Projects/P", "Projects/P/p.txt"}));
  // An unreadable (here: missing) folder contributes nothing.
  std::filesystem::remove_all(root.root / "Projects");
  // Three of the five entries were below "Organisation". They still come back, so one folder that
  // cannot be listed does not fail the whole call.
  EXPECT_EQ(adapter->list_tree(root).value().size(), 3u);
}

// A folder counts as free, and a path with nothing at it does not. The latter differs from an
// illegal path, which is reported as free.
TEST_F(AdapterTest, AFileIsFreeWhenNobodyHoldsItOpen) {
  register_root();
  write_file(root.root / "Organisation" / "f.txt", "f");
  EXPECT_TRUE(adapter->is_file_free(root, "Organisation/f.txt"));
  EXPECT_TRUE(adapter->is_file_free(root, "Organisation"));
  EXPECT_FALSE(adapter->is_file_free(root, "Organisation/none.txt"));
  {
    // The other program merely reads and shares everything. Even so the file counts as in use, so
    // the test has to look for any open handle and not for a sharing conflict. The handle closes
    // with the block.
    auto program = host::sim::Program::open(full("Organisation/f.txt"), host::fs::GENERIC_READ,
                                            host::fs::FILE_SHARE_ALL);
    ASSERT_TRUE(program);
    EXPECT_FALSE(adapter->is_file_free(root, "Organisation/f.txt"));
  }
  EXPECT_TRUE(adapter->is_file_free(root, "Organisation/f.txt"));
}

// Paths wait in a set for each organisation: "b.txt" was handed over twice and comes out once.
// Taking empties the set of that organisation and leaves the other one alone.
TEST_F(AdapterTest, HandedPathsAreKeptPerOrganisationAndTakenOnce) {
  adapter->hand_to_writeback("o1", "b.txt");
  adapter->hand_to_writeback("o1", "a.txt");
  adapter->hand_to_writeback("o1", "b.txt");
  adapter->hand_to_writeback("o2", "c.txt");
  record_handed_path(*adapter->state(), root, root.root / "Organisation" / "x y.txt");
  // Three paths that have to be dropped: the root itself, a neighbour whose name merely begins
  // like the root's, and a place elsewhere.
  record_handed_path(*adapter->state(), root, root.root);
  record_handed_path(*adapter->state(), root, dir / "roots" / "Acme2" / "z.txt");
  record_handed_path(*adapter->state(), root, dir / "other" / "z.txt");
  auto taken = adapter->take_handed_paths("o1");
  // Sorted here because the order in which handed paths come out is not something callers may rely
  // on.
  std::sort(taken.begin(), taken.end());
  EXPECT_EQ(taken, (std::vector<std::string>{"Organisation/x y.txt", "a.txt", "b.txt"}));
  EXPECT_TRUE(adapter->take_handed_paths("o1").empty());
  EXPECT_EQ(adapter->take_handed_paths("o2"), std::vector<std::string>{"c.txt"});
}

// Trailing slashes on either side make no difference. The root itself has no relative path,
// "AcmeX" is not inside "Acme", and a path without its leading slash does not match an absolute
// root.
TEST(RootRelativePath, ComparesWholeComponents) {
  const std::filesystem::path root = "/r/Acme";
  EXPECT_EQ(root_relative_path(root, "/r/Acme/Organisation/a.txt"), "Organisation/a.txt");
  EXPECT_EQ(root_relative_path("/r/Acme/", "/r/Acme/Projects/"), "Projects");
  EXPECT_EQ(root_relative_path(root, "/r/Acme"), std::nullopt);
  EXPECT_EQ(root_relative_path(root, "/r/AcmeX/a.txt"), std::nullopt);
  EXPECT_EQ(root_relative_path(root, "/r/a.txt"), std::nullopt);
  EXPECT_EQ(root_relative_path(root, "r/Acme/a.txt"), std::nullopt);
  // The byte 0xFF cannot occur in UTF-8. It is replaced by U+FFFD, written here as its three
  // bytes, so the result is valid text but no longer names the file on disk exactly.
  EXPECT_EQ(root_relative_path(root, std::string("/r/Acme/bad\xff.txt")), "bad\xEF\xBF\xBD.txt");
}

}  // namespace
}  // namespace yavorn::platform
