// The shared drive-path rules: path predicates, local names and paths, the kept-files
// destination, the baseline comparison and the area lookup over a real store.
#include "writeback/drive_paths.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <optional>
#include <string>

#include "support/temp_dir.h"

namespace yavorn::sync {
namespace {

using platform::LocalItem;
using platform::PlaceholderKnown;
using state::EntityType;
using state::EntryRow;

// A path counts as under a prefix when it starts with the prefix, the next character is a slash
// and at least one more character follows. Comparison is by exact characters, so a path is not
// under itself and case matters.
TEST(DrivePaths, IsUnderNeedsTheSlashAndSomethingAfterIt) {
  struct Case {
    const char* path;
    const char* prefix;
    bool under;
  };
  // With prefix "a", "ab/c" shares the first letter but has "b" where the slash must be, and "a/"
  // ends at the slash. The empty prefix follows the same rule: "/x" has its slash at position 0
  // and an "x" after it, while "" has neither.
  const Case cases[] = {
      {"a/b", "a", true},
      {"a", "a", false},
      {"a/", "a", false},
      {"ab/c", "a", false},
      {"a/b/c", "a/b", true},
      {"a/b/c", "a", true},
      {"A/b", "a", false},
      {"a/bc", "a/b", false},
      {"", "", false},
      {"/x", "", true},
      {"Projects/P/x", "Projects/P", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_under(c.path, c.prefix), c.under) << c.path << " under " << c.prefix;
  }
}

// A path without a slash has no parent, which is nullopt. "/x" does have one, the empty string, so
// callers must tell the two apart.
TEST(DrivePaths, ParentAndDepth) {
  EXPECT_EQ(parent_path("Organisation/a/b.txt"), "Organisation/a");
  EXPECT_EQ(parent_path("Organisation"), std::nullopt);
  EXPECT_EQ(parent_path("/x"), "");
  EXPECT_EQ(path_depth("Organisation/a/b.txt"), 2u);
  // Depth is the number of slashes, not of names: "a//b/" holds three slashes and gives 3, though
  // it has two names. local_path, by contrast, drops the empty components.
  EXPECT_EQ(path_depth("a//b/"), 3u);
  EXPECT_EQ(path_depth(""), 0u);
}

TEST(DrivePaths, LocalPathSkipsEmptyComponents) {
  const std::filesystem::path base = "/roots/Org";
  EXPECT_EQ(local_path(base, "Organisation/a/b.txt"), "/roots/Org/Organisation/a/b.txt");
  // Joining by component matters here: appending a path that starts with a slash through operator/
  // would replace the base instead of extending it.
  EXPECT_EQ(local_path(base, "//Organisation//a/"), "/roots/Org/Organisation/a");
  // Appending an empty component would give "/roots/Org/", which std::filesystem compares as
  // unequal to "/roots/Org", so nothing may be appended for an empty path.
  EXPECT_EQ(local_path(base, ""), base);
  EXPECT_EQ(local_path(base, "/"), base);
}

// Characters such as the colon, the slashes and the wildcards act as white space, runs of white
// space become one space, the ends are trimmed, and then trailing dots go. If nothing is left the
// name falls back to "Organisation", so the result is never empty in these cases.
TEST(DrivePaths, LocalNameCleansServiceNames) {
  struct Case {
    std::string name;
    std::string local;
  };
  const Case cases[] = {
      {"Acme Ltd", "Acme Ltd"},
      {"Acme : Ltd", "Acme Ltd"},
      {"  Acme\t\n Ltd  ", "Acme Ltd"},
      {"Acme\u00A0\u2003Ltd", "Acme Ltd"},  // Unicode white space collapses too
      {"Acme...", "Acme"},
      {"...", "Organisation"},
      {".", "Organisation"},
      {"..", "Organisation"},
      {"", "Organisation"},
      {" :*?<>| \t", "Organisation"},
      {"Acme .", "Acme "},  // the dot goes after the white space was joined
      {"a/b\\c", "a b c"},
      {".hidden", ".hidden"},
      {std::string(100, 'x'), std::string(80, 'x')},
      // Characters, not bytes: 100 two-byte characters give 80 of them.
      {[] {
         // Each of these characters takes two bytes in UTF-8, so the expected result is 160 bytes
         // long. A cut at 80 bytes would leave only 40 characters.
         std::string s;
         for (int i = 0; i < 100; ++i) s += "\u00E9";
         return s;
       }(),
       [] {
         std::string s;
         for (int i = 0; i < 80; ++i) s += "\u00E9";
         return s;
       }()},
  };
  for (const Case& c : cases) EXPECT_EQ(local_name(c.name), c.local) << c.name;
}

// A path under "Projects" loses that first component, so "Projects/Tower/Inbox/a.pdf" is kept as
// "Tower/Inbox/a.pdf". Everything else keeps its whole path, including "Organisation" and a file
// at the top.
TEST(DrivePaths, KeptFilesPathKeepsTheOrganisationFolderButNotTheProjectsFolder) {
  // The name holds a colon and a trailing dot on purpose: the expected folder is the cleaned "Acme
  // Ltd", not the name as the service gives it.
  const platform::DriveRoot root{"o1", "Acme: Ltd.", "/roots/Acme Ltd"};
  const std::filesystem::path kept = "/roots/Kept files/Acme Ltd";
  EXPECT_EQ(kept_files_path("/roots", root, "Organisation/Plans/a.pdf"),
            kept / "Organisation" / "Plans" / "a.pdf");
  EXPECT_EQ(kept_files_path("/roots", root, "Projects/Tower/Inbox/a.pdf"),
            kept / "Tower" / "Inbox" / "a.pdf");
  EXPECT_EQ(kept_files_path("/roots", root, "loose.txt"), kept / "loose.txt");
  EXPECT_EQ(kept_files_path("/roots", root, "Organisation"), kept / "Organisation");
}

TEST(DrivePaths, UnixNowIsTheWallClock) {
  const auto before = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  const std::int64_t now = unix_now();
  EXPECT_GE(now, before);
  // The minute of slack only allows for a slow run. It is still narrow enough to catch a result in
  // milliseconds.
  EXPECT_LE(now, before + 60);
}

// A document row as the service describes it, with no local size, time or checksum, so it has no
// baseline until with_baseline adds one.
EntryRow document(std::optional<std::int64_t> size = 10) {
  EntryRow row;
  row.organisation_id = "o1";
  row.entity_id = "d1";
  row.entity_type = EntityType::Document;
  row.path = "Organisation/a.txt";
  row.name = "a.txt";
  row.size = size;
  row.checksum = "service";
  return row;
}

// Works on its own copy of the row, so one document() can serve both with and without a baseline.
EntryRow with_baseline(EntryRow row, std::int64_t size, std::int64_t mtime,
                       std::optional<std::string> checksum) {
  row.local_size = size;
  row.local_mtime = mtime;
  row.local_checksum = std::move(checksum);
  return row;
}

// The item has the path and entity of document(), so a test's answer turns only on the state
// passed in. The defaults describe a file whose bytes are all here and in sync, with no checksum
// known.
LocalItem file(PlaceholderKnown placeholder, std::uint64_t size, std::int64_t mtime,
               bool full = true, bool in_sync = true,
               std::optional<std::string> checksum = std::nullopt) {
  LocalItem item;
  item.path = "Organisation/a.txt";
  item.entity = "d1";
  item.exists = true;
  item.is_placeholder = placeholder;
  item.size = size;
  item.mtime_ms = mtime;
  item.full = full;
  item.in_sync = in_sync;
  item.checksum = std::move(checksum);
  return item;
}

// Directories, rows that are no document and dehydrated placeholders never differ, whatever their
// size and time. After that a checksum outweighs size and time where it is read, and an ordinary
// file differs unless it has no baseline and its bytes are the service's.
TEST(CompareWithBaseline, Cases) {
  const auto Yes = PlaceholderKnown::Yes;
  const auto No = PlaceholderKnown::No;
  const auto Unknown = PlaceholderKnown::Unknown;
  const EntryRow hydrated = with_baseline(document(), 10, 1000, "local");
  EntryRow folder = hydrated;
  folder.entity_type = EntityType::Folder;
  EntryRow project_document = hydrated;
  project_document.entity_type = EntityType::ProjectDocument;
  // Holds a local size but no local time, a half-filled baseline in which only the size can be
  // compared.
  EntryRow sizes_only = document();
  sizes_only.local_size = 10;
  // Size 0 and time 0 disagree with the hydrated row's 10 and 1000, so the "unchanged" answer can
  // come only from the directory flag.
  LocalItem directory = file(No, 0, 0);
  directory.is_directory = true;
  EntryRow no_size = document(std::nullopt);

  struct Case {
    const char* what;
    EntryRow entry;
    LocalItem item;
    bool differs;
  };
  // Two rows show the weight of the checksum. Size 11 and time 2000 against a baseline of 10 and
  // 1000 is unchanged when both checksums are "local", while 10 and 1000 against the same baseline
  // differs once the checksum is "new".
  const Case cases[] = {
      {"a directory", hydrated, directory, false},
      {"a row that is no document", folder, file(No, 99, 5), false},
      {"a dehydrated placeholder", hydrated, file(Yes, 99, 5, false, false), false},
      {"an ordinary file where a baseline is recorded", hydrated, file(No, 10, 1000), true},
      {"the same size and time", hydrated, file(Yes, 10, 1000), false},
      {"a project document of another time", project_document, file(Yes, 10, 2000), true},
      {"another size", hydrated, file(Yes, 11, 1000), true},
      {"equal checksums, another time", hydrated, file(Yes, 11, 2000, true, true, "local"), false},
      {"other checksums, same size and time", hydrated, file(Yes, 10, 1000, true, true, "new"),
       true},
      {"placeholder state unknown, same size and time", hydrated, file(Unknown, 10, 1000), false},
      {"only a local size: the time is not read", sizes_only, file(Yes, 10, 99), false},
      {"no baseline: the service size", document(), file(Yes, 10, 5), false},
      {"no baseline, another service size", document(), file(Yes, 12, 5), true},
      {"no size recorded at all", no_size, file(Yes, 10, 5), true},
      // Saved by a program into a placeholder that was never hydrated here.
      {"no baseline, full, not in sync", document(), file(Yes, 10, 5, true, false), true},
      // A file saved over a placeholder that was never hydrated is the user's...
      {"no baseline, an ordinary file", document(), file(No, 10, 5), true},
      // ...unless its bytes are the service's.
      {"no baseline, an ordinary file with the service's checksum", document(),
       file(No, 10, 5, true, true, "service"), false},
      {"no baseline, an ordinary file with another checksum", document(),
       file(No, 10, 5, true, true, "other"), true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(compare_with_baseline(c.entry, c.item), c.differs) << c.what;
  }
}

// checksum_decides tells whether a checksum could change the answer. It needs a full file and a
// recorded checksum to hold it against: the local one for a placeholder with a baseline, the
// service's for an ordinary file without one.
TEST(CompareWithBaseline, ChecksumDecidesOnlyWhereTheComparisonReadsIt) {
  const EntryRow hydrated = with_baseline(document(), 10, 1000, "local");
  const EntryRow no_checksum = with_baseline(document(), 10, 1000, std::nullopt);
  EXPECT_TRUE(checksum_decides(hydrated, file(PlaceholderKnown::Yes, 10, 1000)));
  EXPECT_FALSE(checksum_decides(no_checksum, file(PlaceholderKnown::Yes, 10, 1000)));
  EXPECT_TRUE(checksum_decides(document(), file(PlaceholderKnown::No, 10, 5)));
  // An ordinary file where a baseline is recorded differs already, so its checksum has nothing
  // left to decide.
  EXPECT_FALSE(checksum_decides(hydrated, file(PlaceholderKnown::No, 10, 1000)));
  // The bytes are not all on disk, so there is nothing to compute a checksum from.
  EXPECT_FALSE(checksum_decides(hydrated, file(PlaceholderKnown::Yes, 10, 1000, false)));
  EntryRow service_unknown = document();
  service_unknown.checksum.reset();
  EXPECT_FALSE(checksum_decides(service_unknown, file(PlaceholderKnown::No, 10, 5)));
}

TEST(CompareWithBaseline, TheChecksumIsComputedOnlyWhereItDecides) {
  int computed = 0;
  // Builds a checksum callback that counts its calls. The answer is captured by value because the
  // parameter is gone once source returns, while the counter must be shared and is captured by
  // reference.
  const auto source = [&](Result<std::string> answer) {
    return [&computed, answer] {
      ++computed;
      return answer;
    };
  };
  // A file saved over a never-hydrated placeholder, with the service's bytes: unchanged.
  auto same = compare_with_baseline(document(), file(PlaceholderKnown::No, 10, 5),
                                    source(std::string("service")));
  // This checks that the comparison succeeded. The answer itself is the bool inside, read on the
  // next line.
  ASSERT_TRUE(same);
  EXPECT_FALSE(*same);
  auto other = compare_with_baseline(document(), file(PlaceholderKnown::No, 10, 5),
                                     source(std::string("other")));
  ASSERT_TRUE(other);
  EXPECT_TRUE(*other);
  EXPECT_EQ(computed, 2);
  // Where the checksum cannot change the answer it is not read.
  auto dehydrated =
      compare_with_baseline(document(), file(PlaceholderKnown::Yes, 10, 5, false, false),
                            source(fail(EngineError::other("unreadable"))));
  // The callback would have failed, so a successful result shows it was not called, and the
  // unchanged count below confirms it.
  ASSERT_TRUE(dehydrated);
  EXPECT_FALSE(*dehydrated);
  EXPECT_EQ(computed, 2);
  auto unreadable = compare_with_baseline(with_baseline(document(), 10, 1000, "local"),
                                          file(PlaceholderKnown::Yes, 10, 1000),
                                          source(fail(EngineError::other("unreadable"))));
  // Size and time match the baseline, yet the error is passed on: where the checksum decides, the
  // comparison does not fall back to the weaker evidence.
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().display(), EngineError::other("unreadable").display());
}

// Fills a real store on disk with one organisation: a writable folder, a read-only folder, a
// document, and two project inboxes of which only one carries a project id.
class LocateAncestor : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = state::Store::open(dir.path() / "sync.db");
    ASSERT_TRUE(opened) << opened.error().display();
    store.emplace(std::move(*opened));
    ASSERT_TRUE(store->upsert_organisation("o1", "Acme", true));
    add("f1", EntityType::Folder, "Organisation/Plans");
    add("f2", EntityType::Folder, "Organisation/Locked", std::nullopt, true);
    add("d1", EntityType::Document, "Organisation/Plans/a.pdf");
    add("p1", EntityType::ProjectRoot, "Projects/Tower", "p1");
    add("p1:inbox", EntityType::ProjectInbox, "Projects/Tower/Inbox", "p1");
    // The project id is left out, so this row is an inbox that cannot name its project, even
    // though its entity id begins with "p2".
    add("p2:inbox", EntityType::ProjectInbox, "Projects/Other/Inbox");
  }
  void add(const std::string& id, EntityType type, const std::string& path,
           std::optional<std::string> project = std::nullopt, bool read_only = false) {
    EntryRow row;
    row.organisation_id = "o1";
    row.entity_id = id;
    row.entity_type = type;
    row.path = path;
    // Takes the part after the last slash. Without a slash, rfind gives npos, which wraps to 0
    // when 1 is added, and the whole path becomes the name.
    row.name = path.substr(path.rfind('/') + 1);
    row.project_id = std::move(project);
    row.read_only = read_only;
    ASSERT_TRUE(store->upsert_entry(row));
  }
  // A lookup can fail, succeed with no ancestor, or succeed with one. Here a store failure fails
  // the test, so nullopt in a passing test means that no ancestor was found.
  std::optional<AncestorEntry> locate(const std::string& path,
                                      const std::string& organisation = "o1") {
    auto found = locate_ancestor_entry(*store, organisation, path);
    EXPECT_TRUE(found) << found.error().display();
    return found ? *found : std::nullopt;
  }

  // Declared before the store because members are destroyed in reverse order: the database is
  // closed before its directory object goes.
  yavorn::test::TempDir dir;
  std::optional<state::Store> store;
};

// An unrecorded parent gives no answer here, unlike in the project tree, where the search climbs.
// The top "Organisation" folder needs no entry row: its access comes from the organisation, and
// the result carries no folder id.
TEST_F(LocateAncestor, TheOrganisationTreeLooksAtTheImmediateParentOnly) {
  using A = AncestorArea;
  EXPECT_EQ(locate("Organisation/new.txt"), (AncestorEntry{A::WritableFolder, std::nullopt}));
  EXPECT_EQ(locate("Organisation/Plans/new.txt"), (AncestorEntry{A::WritableFolder, "f1"}));
  EXPECT_EQ(locate("Organisation/Locked/new.txt"), (AncestorEntry{A::ReadOnlyFolder, "f2"}));
  // Two levels below an unrecorded folder: none, though a higher folder is recorded.
  EXPECT_EQ(locate("Organisation/Plans/New/deeper/x.txt"), std::nullopt);
  // A parent recorded as a document.
  EXPECT_EQ(locate("Organisation/Plans/a.pdf/x"), std::nullopt);
  EXPECT_EQ(locate("Elsewhere/x.txt"), std::nullopt);
  EXPECT_EQ(locate("Organisation"), std::nullopt);
  // Without an organisation row the top counts as writable.
  EXPECT_EQ(locate("Organisation/x.txt", "unknown"),
            (AncestorEntry{A::WritableFolder, std::nullopt}));
  // Withdrawing write access turns the answer for the same path from writable to read-only, still
  // without a folder id.
  ASSERT_TRUE(store->set_drive_access("o1", false, std::nullopt));
  EXPECT_EQ(locate("Organisation/new.txt"), (AncestorEntry{A::ReadOnlyFolder, std::nullopt}));
}

// The search climbs past unrecorded folders: from "Tower/Inbox/new/deeper" it goes up to the
// recorded "Tower/Inbox". The id returned is the row's project id "p1", not its entity id
// "p1:inbox". Where no usable inbox is found the path still belongs to the project tree.
TEST_F(LocateAncestor, ProjectsFindTheNearestRecordedInbox) {
  using A = AncestorArea;
  EXPECT_EQ(locate("Projects/Tower/Inbox/a.pdf"), (AncestorEntry{A::ProjectInbox, "p1"}));
  EXPECT_EQ(locate("Projects/Tower/Inbox/new/deeper/a.pdf"),
            (AncestorEntry{A::ProjectInbox, "p1"}));
  EXPECT_EQ(locate("Projects/Tower/Drawings/a.pdf"), (AncestorEntry{A::ProjectTree, std::nullopt}));
  // An inbox without a project id decides for the project tree.
  EXPECT_EQ(locate("Projects/Other/Inbox/a.pdf"), (AncestorEntry{A::ProjectTree, std::nullopt}));
  EXPECT_EQ(locate("Projects/x"), (AncestorEntry{A::ProjectTree, std::nullopt}));
}

TEST_F(LocateAncestor, AStoreFailureIsReturned) {
  // A value the strict row reader refuses makes the parent's lookup fail.
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open((dir.path() / "sync.db").c_str(), &raw), SQLITE_OK);
  // SQLite keeps text that is no number as text even in an integer column, so the update succeeds
  // and the fault shows only when the row is read. EXPECT rather than ASSERT lets the connection
  // be closed even if this fails.
  EXPECT_EQ(sqlite3_exec(raw, "UPDATE entry SET read_only = 'x' WHERE entity_id = 'f1'", nullptr,
                         nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(raw);
  auto found = locate_ancestor_entry(*store, "o1", "Organisation/Plans/x");
  // The failure must come back as an error and not as "no ancestor", which a caller could not tell
  // from an unrecorded parent.
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().kind(), EngineError::Kind::Store);
}

}  // namespace
}  // namespace yavorn::sync
