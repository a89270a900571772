// Entry lookups, listings, upserts, deletes and partial updates.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "state/entry_walk.h"
#include "state/pinned_entries.h"
#include "state/store.h"
#include "state_fixture.h"

namespace yavorn::state::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;
using ::testing::Not;
using ::testing::UnorderedElementsAre;

// Covers what the store's entry table returns and changes, seen from two sides: through the
// store's own calls, and through a second raw connection that reads columns and query plans. Rows
// are keyed by organisation and entity id, so several cases add a near-identical row to another
// organisation and expect it left out. Listings are reduced to their paths here, which keeps their
// order. The plan cases run SQLite's planner over shared SQL constants, so they depend on index
// names and on the planner's wording.
std::vector<std::string> paths_of(const Result<std::vector<EntryRow>>& rows) {
  EXPECT_TRUE(rows) << rows.error().display();
  std::vector<std::string> paths;
  if (rows) {
    for (const auto& row : *rows) paths.push_back(row.path);
  }
  return paths;
}

class EntryTest : public StoreTest {
 protected:
  // The ASSERT ends this helper, not the test that called it: a failed add is reported and the
  // test runs on.
  void add(const std::string& org, const std::string& id, const std::string& path,
           EntityType type = EntityType::Document) {
    ASSERT_TRUE(store().upsert_entry(make_entry(org, id, path, type)));
  }
  // A missing row is reported and a default EntryRow returned, so that the caller can go on to its
  // comparison instead of dereferencing an empty optional.
  EntryRow get(const std::string& org, const std::string& id) {
    auto found = store().entry(org, id);
    EXPECT_TRUE(found) << found.error().display();
    EXPECT_TRUE(found && *found) << org << "/" << id;
    return found && *found ? **found : EntryRow{};
  }
};

TEST_F(EntryTest, LooksUpByIdAndByExactPath) {
  add("o1", "e1", "Reports/a.pdf");
  add("o1", "e2", "reports/a.pdf");
  add("o2", "e1", "Reports/a.pdf");

  EXPECT_EQ(get("o1", "e1").path, "Reports/a.pdf");
  auto by_path = store().entry_by_path("o1", "Reports/a.pdf");
  ASSERT_TRUE(by_path && *by_path);
  EXPECT_EQ((*by_path)->entity_id, "e1");
  EXPECT_EQ((*by_path)->organisation_id, "o1");

  // Not finding a row is a success holding std::nullopt, distinct from a failed read. The misses
  // are an id in the wrong case, an organisation without rows, a path in the wrong case and a path
  // with a trailing slash, so neither lookup normalises its argument.
  for (auto missing : {store().entry("o1", "E1"), store().entry("o3", "e1"),
                       store().entry_by_path("o1", "REPORTS/a.pdf"),
                       store().entry_by_path("o1", "Reports/a.pdf/")}) {
    ASSERT_TRUE(missing);
    EXPECT_EQ(*missing, std::nullopt);
  }
}

TEST_F(EntryTest, FindsTheProjectRootInBothFormsAndTheInbox) {
  // The root recorded under the project's own id, without project_id.
  add("o1", "p1", "Projects/One", EntityType::ProjectRoot);
  EntryRow root2 = make_entry("o1", "root-2", "Projects/Two", EntityType::ProjectRoot);
  root2.project_id = "p2";
  ASSERT_TRUE(store().upsert_entry(root2));
  // Other kinds of item carrying the project id are not roots.
  EntryRow folder = make_entry("o1", "f3", "Projects/Three/x", EntityType::Folder);
  folder.project_id = "p3";
  ASSERT_TRUE(store().upsert_entry(folder));
  EntryRow inbox = make_entry("o1", "p2:inbox", "Projects/Two/Inbox", EntityType::ProjectInbox);
  inbox.project_id = "p2";
  ASSERT_TRUE(store().upsert_entry(inbox));

  auto one = store().project_root_entry("o1", "p1");
  ASSERT_TRUE(one && *one);
  EXPECT_EQ((*one)->path, "Projects/One");
  auto two = store().project_root_entry("o1", "p2");
  ASSERT_TRUE(two && *two);
  EXPECT_EQ((*two)->entity_id, "root-2");
  // p3 has a folder that carries its project id but no root, so the entity type has to be part of
  // the lookup.
  auto three = store().project_root_entry("o1", "p3");
  ASSERT_TRUE(three);
  EXPECT_EQ(*three, std::nullopt);
  auto elsewhere = store().project_root_entry("o2", "p1");
  ASSERT_TRUE(elsewhere);
  EXPECT_EQ(*elsewhere, std::nullopt);

  // The drive's projects, its roots in both forms and no other kind, nor another
  // organisation's.
  add("o2", "p4", "Projects/Four", EntityType::ProjectRoot);
  EXPECT_THAT(paths_of(store().project_roots("o1")),
              UnorderedElementsAre("Projects/One", "Projects/Two"));

  auto found_inbox = store().project_inbox_entry("o1", "p2");
  ASSERT_TRUE(found_inbox && *found_inbox);
  EXPECT_EQ((*found_inbox)->entity_id, "p2:inbox");
  auto no_inbox = store().project_inbox_entry("o1", "p1");
  ASSERT_TRUE(no_inbox);
  EXPECT_EQ(*no_inbox, std::nullopt);
}

TEST_F(EntryTest, ListsParentsFirstThenByPath) {
  // Depth is the number of slashes, compared first; paths of equal depth go by bytes, so B comes
  // before a. Hence a/b with one slash stands before a/a/a with two, although a/a/a sorts first as
  // text.
  for (const char* path : {"a/b", "a", "b/c/d", "b", "B", "a/a/a"}) add("o1", path, path);
  add("o2", "x", "0");
  EXPECT_THAT(paths_of(store().entries("o1")), ElementsAre("B", "a", "b", "a/b", "a/a/a", "b/c/d"));
}

TEST_F(EntryTest, PagesWalkEveryRowOnceByEntityId) {
  // Ids are compared as text by bytes: capital E2 comes first, and e10 lies between e1 and e2.
  for (const char* id : {"e3", "e10", "e1", "E2", "e2"}) add("o1", id, std::string("p/") + id);
  add("o2", "e0", "other");
  add("o0", "e9", "other");
  const std::vector<std::string> all{"E2", "e1", "e10", "e2", "e3"};
  for (const std::uint32_t limit : {1u, 2u, 4u, 5u, 100u}) {
    SCOPED_TRACE(limit);
    std::vector<std::string> walked;
    std::optional<std::string> after;
    // The bound stops a cursor that never moves on. The longest walk needs six rounds: limit 1
    // gives five full pages and then an empty one, as a full page cannot tell that it is the last.
    for (int pages = 0; pages < 10; ++pages) {
      auto page = store().entries_page("o1", after, limit);
      ASSERT_TRUE(page) << page.error().display();
      ASSERT_LE(page->size(), limit);
      for (const EntryRow& row : *page) {
        EXPECT_EQ(row, get("o1", row.entity_id));
        walked.push_back(row.entity_id);
      }
      if (page->size() < limit) break;
      // The cursor is exclusive: the next page starts after this id, or the row would be met
      // twice.
      after = page->back().entity_id;
    }
    EXPECT_EQ(walked, all);
  }
  auto none = store().entries_page("o3", std::nullopt, 10);
  ASSERT_TRUE(none);
  EXPECT_THAT(*none, IsEmpty());
  // A cursor need not be the id of a row in this organisation; e9 lies past e3, so the page is
  // empty.
  auto past = store().entries_page("o1", std::string_view("e9"), 10);
  ASSERT_TRUE(past);
  EXPECT_THAT(*past, IsEmpty());
}

TEST_F(EntryTest, AWalkMeetsEveryRowOnceAcrossPagesAndStopsAtTheFirstFailure) {
  // Stored in an order of their own, not their ids', among another organisation's rows.
  std::vector<std::string> ids;
  // Two full pages and one row more, so the walk crosses two page borders and ends on a short
  // page. Multiplying by the prime 7919 and taking the remainder scatters the ids; none repeats
  // unless the row count is a multiple of 7919, and a repeat would update a row instead of adding
  // one.
  for (std::uint32_t i = 0; i < 2 * kEntryWalkPage + 1; ++i) {
    ids.push_back(fmt::format("e{:04}", (i * 7919) % (2 * kEntryWalkPage + 1)));
    add("o1", ids.back(), "p/" + ids.back());
    if (i % 3 == 0) add("o2", fmt::format("x{}", i), fmt::format("other/{}", i));
  }
  std::vector<std::string> met;
  ASSERT_TRUE(for_each_entry(store(), "o1", [&](const EntryRow& row) {
    EXPECT_EQ(row.organisation_id, "o1");
    EXPECT_EQ(row.path, "p/" + row.entity_id);
    met.push_back(row.entity_id);
    return Result<void>();
  }));
  // ids holds the order of insertion, so this equality also fixes that the walk does not go by id.
  EXPECT_EQ(met, ids);

  // A visit that removes the row it is given (the last of each page among them) ends nothing.
  met.clear();
  // Deleting the visited row must not cost the walk its place: it has to go on from a remembered
  // position, not by finding the last row again.
  ASSERT_TRUE(for_each_entry(store(), "o1", [&](const EntryRow& row) {
    met.push_back(row.entity_id);
    auto gone = store().delete_entry("o1", row.entity_id);
    // Both returns are spelled as Result<void>, since a lambda without a declared return type
    // needs the same type at each return.
    if (!gone) return Result<void>(fail(gone.error()));
    return Result<void>();
  }));
  EXPECT_EQ(met, ids);
  for (const std::string& id : ids) add("o1", id, "p/" + id);

  // The visit may use the store between rows; a failure ends the walk and is its result.
  std::size_t visits = 0;
  const auto stopped = for_each_entry(store(), "o1", [&](const EntryRow& row) -> Result<void> {
    EXPECT_TRUE(store().entry("o1", row.entity_id));
    // The failure falls on the second row of the second page, so it has to pass out through the
    // paging as well; the count below shows that no further row was visited.
    if (++visits == kEntryWalkPage + 2) return fail(EngineError::other("stop here"));
    return {};
  });
  ASSERT_FALSE(stopped);
  EXPECT_THAT(stopped.error().display(), HasSubstr("stop here"));
  EXPECT_EQ(visits, kEntryWalkPage + 2);
}

// The rows go in out of order, and an unpinned row at b and another organisation's pin at c would
// both fall inside the list if either condition were dropped.
TEST_F(EntryTest, ListsPinnedEntriesByPath) {
  for (const char* path : {"z", "m/n", "a"}) add("o1", path, path);
  add("o1", "unpinned", "b");
  add("o2", "other", "c");
  for (const char* id : {"z", "m/n", "a"}) ASSERT_TRUE(store().set_pinned("o1", id, true));
  ASSERT_TRUE(store().set_pinned("o2", "other", true));
  EXPECT_THAT(paths_of(store().pinned_entries("o1")), ElementsAre("a", "m/n", "z"));
}

// Adds a fixed set of awkward paths to EntryTest. The plan cases use it as well, which gives them
// a table with rows in it.
class EntriesUnderTest : public EntryTest {
 protected:
  void SetUp() override {
    EntryTest::SetUp();
    for (const auto& path : paths_) add("o1", path, path);
    add("o2", "A/other", "A/other");
  }

  // What the folder's rows are by definition: every path of the organisation that starts
  // with the folder (trailing "/" removed) followed by "/".
  std::vector<std::string> by_definition(std::string folder) {
    while (!folder.empty() && folder.back() == '/') folder.pop_back();
    // An empty folder, / and // all become a single /, so they ask for the paths with a leading
    // slash: /lead and //double.
    folder += '/';
    std::vector<std::string> expected;
    for (const auto& path : paths_) {
      if (path.starts_with(folder)) expected.push_back(path);
    }
    std::sort(expected.begin(), expected.end());
    return expected;
  }

  // Names chosen around the slash, byte 0x2F: - and . sort just below it and 0 just above, so
  // A-/c, A.b/c and A0/c are the neighbours that a range with a wrong bound would catch. AB shares
  // the prefix without the slash, a/x differs in case, B/A/x has the folder further in, and Ä
  // takes more bytes than characters.
  const std::vector<std::string> paths_ = {
      "A",  "A/x",  "A/x/y", "A/x/y/zz", "AB",       "AB/c", "A.b",   "A.b/c", "A-/c",
      "A0", "A0/c", "a/x",   "/lead",    "//double", "Ä/ü",  "Ä/ü/ö", "Äx/ü",  "B/A/x"};
};

TEST_F(EntriesUnderTest, ListsEveryRowBelowTheFolderDeepestFirst) {
  // Longest path first puts children ahead of their parent, because a child's path is its parent's
  // plus a slash and a name. The lengths here are 8, 5 and 3.
  EXPECT_THAT(paths_of(store().entries_under("o1", "A")), ElementsAre("A/x/y/zz", "A/x/y", "A/x"));
  auto under = store().has_entries_under("o1", "A");
  ASSERT_TRUE(under);
  EXPECT_TRUE(*under);
}

TEST_F(EntriesUnderTest, MatchesExactlyThePathsThatStartWithTheFolderAndASlash) {
  for (const char* folder : {"A", "A/", "A//", "A/x", "AB", "A.b", "A-", "A0", "a", "B", "Ä", "Äx",
                             "", "/", "//", "A/x/y/zz", "nothing"}) {
    const auto expected = by_definition(folder);
    auto listed = paths_of(store().entries_under("o1", folder));
    // Longest first; among equal lengths any order.
    EXPECT_TRUE(std::is_sorted(listed.begin(), listed.end(), [](const auto& a, const auto& b) {
      return a.size() > b.size();
    })) << folder;
    // Order was checked above, so both lists are sorted before their contents are compared;
    // otherwise ties in length could fail the equality.
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(listed, expected) << "folder '" << folder << "'";
    auto any = store().has_entries_under("o1", folder);
    ASSERT_TRUE(any);
    EXPECT_EQ(*any, !expected.empty()) << "folder '" << folder << "'";
  }
}

TEST_F(EntryTest, AFolderWithOnlyItsOwnRowHasNothingBelowIt) {
  // The folder's own row, and siblings whose paths sort right next to the range below it:
  // "Docs.old" and "Docs-1" just before "Docs/", "Docs0" exactly at its upper bound.
  for (const char* path :
       {"Docs", "Docs.old/x", "Docs-1/x", "Docs0", "Docs0/x", "DocsA/x", "Doc/x", "Other/Docs/x"}) {
    add("o1", path, path);
  }
  add("o2", "Docs/x", "Docs/x");
  for (const char* folder : {"Docs", "Docs/", "Docs0/x"}) {
    auto any = store().has_entries_under("o1", folder);
    ASSERT_TRUE(any) << any.error().display();
    EXPECT_FALSE(*any) << folder;
    EXPECT_THAT(paths_of(store().entries_under("o1", folder)), IsEmpty()) << folder;
  }

  // The counterpart: one row really below the folder turns both answers, so the empty results
  // above do not come from a lookup that finds nothing.
  add("o1", "Docs/x", "Docs/x");
  auto any = store().has_entries_under("o1", "Docs");
  ASSERT_TRUE(any);
  EXPECT_TRUE(*any);
  EXPECT_THAT(paths_of(store().entries_under("o1", "Docs")), ElementsAre("Docs/x"));
}

// Where a plan reads `entry`: a SEARCH names the index and the terms it narrows by; a SCAN
// reads the whole table or index.
std::vector<std::string> entry_plan_lines(RawDb& raw, const std::string& sql) {
  std::vector<std::string> lines;
  // The added line break lets the loop find the end of the last line too.
  std::string plan = raw.query_plan(sql) + "\n";
  for (std::size_t start = 0, end; (end = plan.find('\n', start)) != std::string::npos;
       start = end + 1) {
    std::string line = plan.substr(start, end - start);
    // The space after SEARCH entry keeps longer table names out; SCAN entry has none because the
    // line may end there.
    if (line.starts_with("SEARCH entry ") || line.starts_with("SCAN entry")) {
      lines.push_back(std::move(line));
    }
  }
  return lines;
}

TEST_F(EntriesUnderTest, QueriesBelowAFolderSearchThePathIndexByRange) {
  RawDb raw(db_path());
  const std::string listing = std::string(ENTRY_SELECT) + " " + std::string(ENTRIES_UNDER_CLAUSE);
  for (const std::string& sql : {listing, std::string(HAS_ENTRIES_UNDER_SQL)}) {
    // One read of entry, through entry_path narrowed to the organisation and the path range;
    // no full scan of the table, nor of the organisation's part of the index.
    EXPECT_THAT(entry_plan_lines(raw, sql),
                ElementsAre(MatchesRegex("SEARCH entry USING (COVERING )?INDEX entry_path "
                                         "\\(organisation_id=\\? AND path>\\? AND path<\\?\\)")))
        << raw.query_plan(sql);
  }
  // The check tells the two apart: a comparison of each path's prefix narrows the search to
  // the organisation only, reading every row of it.
  EXPECT_THAT(entry_plan_lines(raw,
                               "SELECT EXISTS(SELECT 1 FROM entry WHERE organisation_id = ?1 "
                               "AND substr(path, 1, length(?2)) = ?2)"),
              ElementsAre(Not(HasSubstr("path>"))));
}

// The documents a new file's bytes may already be: in its folder (or a project's inbox),
// of its size, with its checksum on the service's side or the local one; parents first.
TEST_F(EntryTest, DocumentsWithTheSameBytesAreFoundInTheirFolderOnly) {
  // The parent goes where the type keeps it: project_id for a project document, parent_folder_id
  // otherwise.
  const auto put = [&](const std::string& org, const std::string& id, const std::string& path,
                       EntityType type, std::optional<std::string> parent, std::int64_t size,
                       std::optional<std::string> checksum,
                       std::optional<std::string> local_checksum) {
    EntryRow row = make_entry(org, id, path, type);
    if (type == EntityType::ProjectDocument) {
      row.project_id = parent;
    } else {
      row.parent_folder_id = parent;
    }
    row.size = size;
    row.checksum = std::move(checksum);
    row.local_checksum = std::move(local_checksum);
    ASSERT_TRUE(store().upsert_entry(row));
  };
  const auto ids = [&](EntityType type, std::optional<std::string_view> parent) {
    auto rows = store().entries_with_bytes("o1", type, parent, 4, "sum");
    EXPECT_TRUE(rows) << rows.error().display();
    std::vector<std::string> out;
    if (rows) {
      for (const auto& row : *rows) out.push_back(row.entity_id);
    }
    return out;
  };
  // The question is fixed at o1, size 4 and checksum sum. In folder f1, same matches by its
  // checksum and local by its local_checksum. The rows size, bytes, folder, top and org each miss
  // in the one respect they are named for, and kind carries f1 as its project id, which must not
  // pass for a folder id.
  put("o1", "same", "Team/b.txt", EntityType::Document, "f1", 4, "sum", std::nullopt);
  put("o1", "local", "Team/a.txt", EntityType::Document, "f1", 4, "other", "sum");
  put("o1", "size", "Team/c.txt", EntityType::Document, "f1", 5, "sum", "sum");
  put("o1", "bytes", "Team/d.txt", EntityType::Document, "f1", 4, "other", "other");
  put("o1", "folder", "Else/b.txt", EntityType::Document, "f2", 4, "sum", "sum");
  put("o1", "top", "b.txt", EntityType::Document, std::nullopt, 4, "sum", "sum");
  put("o2", "org", "Team/b.txt", EntityType::Document, "f1", 4, "sum", "sum");
  put("o1", "drop", "P/_Inbox/b.txt", EntityType::ProjectDocument, "p1", 4, "sum", "sum");
  put("o1", "kind", "Team/e.txt", EntityType::ProjectDocument, "f1", 4, "sum", "sum");

  EXPECT_THAT(ids(EntityType::Document, "f1"), ElementsAre("local", "same"));
  // No parent means the top of the drive, not any parent. In SQL a plain = never matches NULL, so
  // the clause has to treat this case on its own.
  EXPECT_THAT(ids(EntityType::Document, std::nullopt), ElementsAre("top"));
  EXPECT_THAT(ids(EntityType::ProjectDocument, "p1"), ElementsAre("drop"));
  EXPECT_THAT(ids(EntityType::Document, "f9"), IsEmpty());
}

// A new file in a folder of many files of its size reads the rows of its checksum, not every
// sibling: the two checksum indexes, then each row found by its rowid; never the parent index
// (all siblings) nor a scan.
TEST_F(EntriesUnderTest, DocumentsWithTheSameBytesAreSearchedThroughTheChecksumIndexes) {
  RawDb raw(db_path());
  for (const std::string_view clause : {SAME_BYTES_IN_FOLDER_CLAUSE, SAME_BYTES_IN_INBOX_CLAUSE}) {
    const std::string sql = std::string(ENTRY_SELECT) + " " + std::string(clause);
    // ElementsAre fixes the number of reads as well as their kind: one by rowid and one in either
    // checksum index.
    EXPECT_THAT(entry_plan_lines(raw, sql),
                ElementsAre(MatchesRegex("SEARCH entry USING INTEGER PRIMARY KEY \\(rowid=\\?\\)"),
                            MatchesRegex("SEARCH entry USING COVERING INDEX entry_checksum "
                                         "\\(organisation_id=\\? AND checksum=\\?\\)"),
                            MatchesRegex("SEARCH entry USING COVERING INDEX entry_local_checksum "
                                         "\\(organisation_id=\\? AND local_checksum=\\?\\)")))
        << raw.query_plan(sql);
  }
}

// Whatever the siblings, the lookup gives exactly the rows the rule names, in its order: same
// organisation, type and parent (none: the top of the drive; the project for a drop), same
// size, and the checksum on either side; fewest "/" first, then by path. The local state
// (a placeholder, a file being edited) does not matter here.
TEST_F(EntryTest, DocumentsWithTheSameBytesAreExactlyThoseTheRuleNames) {
  const std::vector<std::string> orgs = {"o1", "o2"};
  const std::vector<EntityType> types = {EntityType::Document, EntityType::ProjectDocument,
                                         EntityType::Folder};
  const std::vector<std::optional<std::string>> parents = {"f1", "f2", std::nullopt};
  const std::vector<std::int64_t> sizes = {4, 5};
  const std::vector<std::optional<std::string>> sums = {"sum", "other", std::nullopt};
  const std::vector<std::string> folders = {"A", "A/B", "C/D/E"};
  const std::vector<LocalState> states = {LocalState::Placeholder, LocalState::Hydrated,
                                          LocalState::Dirty};
  std::vector<EntryRow> rows;
  int n = 0;
  // The grid makes 2 × 3 × 3 × 2 × 3 × 3 = 324 rows. The file number runs down from 996 to 673 as
  // the id runs up, and it keeps three digits, so text order equals number order and a result in
  // id or insertion order would not pass.
  for (const auto& org : orgs)
    for (const auto type : types)
      for (const auto& parent : parents)
        for (const auto size : sizes)
          for (const auto& checksum : sums)
            for (const auto& local : sums) {
              ++n;
              // n steps through the three folders in time with the innermost loop, so depth varies
              // among the rows that match one question.
              const std::string& folder = folders[n % folders.size()];
              EntryRow row = make_entry(org, fmt::format("e{:03}", n),
                                        fmt::format("{}/{:03}.txt", folder, 997 - n), type);
              if (type == EntityType::ProjectDocument) {
                row.project_id = parent;
              } else {
                row.parent_folder_id = parent;
              }
              row.size = size;
              row.checksum = checksum;
              row.local_checksum = local;
              row.local_state = states[n % states.size()];
              ASSERT_TRUE(store().upsert_entry(row));
              rows.push_back(std::move(row));
            }
  const auto depth = [](const std::string& path) {
    return std::count(path.begin(), path.end(), '/');
  };
  for (const auto type : {EntityType::Document, EntityType::ProjectDocument}) {
    for (const auto& parent : parents) {
      for (const auto size : sizes) {
        std::vector<EntryRow> expected;
        // The rule restated in plain C++ over the rows kept in memory. For Document, f1 and size 4
        // it picks n = 1, 2, 3, 4 and 7; sorted, that gives e003 (A/994.txt), e007 (A/B/990.txt),
        // e004 (A/B/993.txt), e001 (A/B/996.txt) and e002 (C/D/E/995.txt).
        for (const auto& row : rows) {
          const auto& row_parent =
              type == EntityType::ProjectDocument ? row.project_id : row.parent_folder_id;
          if (row.organisation_id == "o1" && row.entity_type == type && row_parent == parent &&
              row.size == size && (row.checksum == "sum" || row.local_checksum == "sum")) {
            expected.push_back(row);
          }
        }
        std::sort(expected.begin(), expected.end(), [&](const EntryRow& a, const EntryRow& b) {
          return std::pair(depth(a.path), a.path) < std::pair(depth(b.path), b.path);
        });
        std::vector<std::string> want;
        for (const auto& row : expected) want.push_back(row.entity_id);
        // Two empty lists would be equal and prove nothing; the grid gives five rows for each
        // question.
        ASSERT_FALSE(want.empty());
        auto found = store().entries_with_bytes(
            "o1", type, parent ? std::optional<std::string_view>(*parent) : std::nullopt, size,
            "sum");
        ASSERT_TRUE(found) << found.error().display();
        std::vector<std::string> got;
        for (const auto& row : *found) got.push_back(row.entity_id);
        EXPECT_EQ(got, want) << "type " << static_cast<int>(type) << ", parent "
                             << parent.value_or("(none)") << ", size " << size;
      }
    }
  }
}

// Every pass reads the pinned rows: a drive of many rows and few pins reads the pins alone,
// and a pin taken off leaves the rows read.
TEST_F(EntriesUnderTest, PinnedRowsAreSearchedThroughTheirOwnIndex) {
  RawDb raw(db_path());
  const std::string sql = std::string(ENTRY_SELECT) + " " + std::string(PINNED_ENTRIES_CLAUSE);
  EXPECT_THAT(entry_plan_lines(raw, sql),
              ElementsAre(MatchesRegex("SEARCH entry USING INDEX entry_pinned "
                                       "\\(organisation_id=\\?\\)")))
      << raw.query_plan(sql);
  // INDEXED BY makes SQLite use that index or refuse the statement, so this reads what the index
  // itself holds: no row while nothing is pinned.
  EXPECT_THAT(raw.texts("SELECT path FROM entry INDEXED BY entry_pinned "
                        "WHERE organisation_id = 'o1' AND pinned = 1"),
              IsEmpty());
  ASSERT_TRUE(store().set_pinned("o1", "AB/c", true));
  ASSERT_TRUE(store().set_pinned("o1", "A/x", true));
  ASSERT_TRUE(store().set_pinned("o1", "A/x", false));
  EXPECT_THAT(raw.texts("SELECT path FROM entry INDEXED BY entry_pinned "
                        "WHERE organisation_id = 'o1' AND pinned = 1"),
              ElementsAre("AB/c"));
  EXPECT_THAT(paths_of(store().pinned_entries("o1")), ElementsAre("AB/c"));
}

// A walk over every row reads the organisation's rows in the order they are stored, through
// an index of its own, with no sort of the organisation's rows for each page; no other query
// takes that index.
TEST_F(EntriesUnderTest, TheWalkOverEveryRowReadsThemInTheOrderTheyAreStored) {
  RawDb raw(db_path());
  const std::string sql = std::string(ENTRY_SELECT) + " " + std::string(ENTRY_WALK_CLAUSE);
  // The rowid bound is the walk's cursor; it lets a page start at its place without reading the
  // rows before it.
  EXPECT_THAT(entry_plan_lines(raw, sql),
              ElementsAre(MatchesRegex("SEARCH entry USING INDEX entry_walk "
                                       "\\(organisation_id=\\? AND rowid>\\?\\)")))
      << raw.query_plan(sql);
  // TEMP B-TREE is how SQLite's plan names a sort.
  EXPECT_THAT(raw.query_plan(sql), Not(HasSubstr("TEMP B-TREE"))) << raw.query_plan(sql);
  // These queries also narrow by organisation, the first term of the walk's index, so the planner
  // could be drawn to it.
  for (const std::string_view clause :
       {std::string_view("WHERE organisation_id = ?1"), PINNED_ENTRIES_CLAUSE,
        PROJECT_ROOTS_CLAUSE, std::string_view("WHERE organisation_id = ?1 AND read_only = 1")}) {
    const std::string other = std::string(ENTRY_SELECT) + " " + std::string(clause);
    EXPECT_THAT(raw.query_plan(other), Not(HasSubstr("entry_walk"))) << other;
  }
}

// Every projects check reads the drive's projects: their roots alone are read, not every row.
TEST_F(EntriesUnderTest, ProjectRootsAreSearchedThroughTheirOwnIndex) {
  RawDb raw(db_path());
  // The index is partial, so narrowing by organisation is enough to leave the other rows unread.
  const std::string sql = std::string(ENTRY_SELECT) + " " + std::string(PROJECT_ROOTS_CLAUSE);
  EXPECT_THAT(entry_plan_lines(raw, sql),
              ElementsAre(MatchesRegex("SEARCH entry USING INDEX entry_project_root "
                                       "\\(organisation_id=\\?\\)")))
      << raw.query_plan(sql);
}

TEST_F(EntryTest, KeepLocalUpsertKeepsTheLocalSideWhileTheFullUpsertReplacesIt) {
  EntryRow existing = make_entry("o1", "e1", "a.txt");
  existing.size = 10;
  existing.local_state = LocalState::Hydrated;
  existing.pinned = true;
  existing.local_size = 10;
  existing.local_mtime = 1'700'000'000'000;
  existing.local_checksum = "bG9jYWw=";
  existing.register_columns = RegisterColumns{"N", "T", "R", "S", "D"};
  ASSERT_TRUE(store().upsert_entry(existing));

  EntryRow incoming = make_entry("o1", "e1", "renamed.txt");
  incoming.entity_type = EntityType::ProjectDocument;
  incoming.size = 20;
  incoming.version = 2;
  incoming.read_only = true;
  ASSERT_TRUE(store().upsert_entry_keep_local(incoming));

  // The merged row is the incoming one with five fields of the stored one: state, pin, and the
  // size, time and checksum of the local copy. Type, path, size, version and read_only move to the
  // new values, so size goes from 10 to 20 while local_size stays 10.
  EntryRow expected = incoming;
  expected.local_state = LocalState::Hydrated;
  expected.pinned = true;
  expected.local_size = 10;
  expected.local_mtime = 1'700'000'000'000;
  expected.local_checksum = "bG9jYWw=";
  // The register columns belong to the service's side: gone with the incoming row.
  expected.register_columns.reset();
  EXPECT_EQ(get("o1", "e1"), expected);

  // The full upsert has no such exception: the local fields that incoming never set replace the
  // stored ones.
  ASSERT_TRUE(store().upsert_entry(incoming));
  EXPECT_EQ(get("o1", "e1"), incoming);

  // A new row takes every value in both forms.
  EntryRow fresh = existing;
  fresh.entity_id = "e2";
  ASSERT_TRUE(store().upsert_entry_keep_local(fresh));
  EXPECT_EQ(get("o1", "e2"), fresh);
}

TEST_F(EntryTest, ARowWithoutRegisterClearsTheRegisterColumns) {
  EntryRow row = make_entry("o1", "e1", "a");
  row.register_columns = RegisterColumns{"N", "T", "R", "S", "D"};
  ASSERT_TRUE(store().upsert_entry(row));
  row.register_columns.reset();
  ASSERT_TRUE(store().upsert_entry(row));
  // Read past the store, because a row read through it could hide values left behind under
  // has_register 0. quote() writes NULL as the word NULL; joining a bare NULL with || would make
  // the whole text NULL.
  RawDb raw(db_path());
  EXPECT_EQ(raw.text("SELECT has_register || quote(register_number) || quote(register_title) || "
                     "quote(register_revision) || quote(register_status) || "
                     "quote(register_revision_date) FROM entry"),
            "0NULLNULLNULLNULLNULL");
  // A register with no values is still a register.
  row.register_columns = RegisterColumns{};
  // has_register tells no register from one whose values are absent, which the five columns alone
  // could not.
  ASSERT_TRUE(store().upsert_entry_keep_local(row));
  EXPECT_EQ(get("o1", "e1").register_columns, RegisterColumns{});
  EXPECT_EQ(raw.integer("SELECT has_register FROM entry"), 1);
}

TEST_F(EntryTest, DeletesOneEntryOrAllOfAnOrganisation) {
  add("o1", "e1", "a");
  add("o1", "e2", "b");
  add("o2", "e1", "a");
  // The returned flag tells whether a row was there: true the first time, false the second, and
  // neither is a failure. The o2 row with the same id and path must outlive both kinds of delete.
  auto deleted = store().delete_entry("o1", "e1");
  ASSERT_TRUE(deleted);
  EXPECT_TRUE(*deleted);
  auto again = store().delete_entry("o1", "e1");
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
  EXPECT_THAT(paths_of(store().entries("o1")), ElementsAre("b"));

  ASSERT_TRUE(store().delete_organisation_entries("o1"));
  EXPECT_THAT(paths_of(store().entries("o1")), IsEmpty());
  EXPECT_THAT(paths_of(store().entries("o2")), ElementsAre("a"));
}

// One row of the parameter table: apply makes the store call, and expect makes the same change to
// a row in memory. A column that apply changes beyond that shows up as a difference.
struct PartialUpdate {
  const char* name;
  std::function<Result<void>(const Store&, const std::string& org, const std::string& id)> apply;
  std::function<void(EntryRow&)> expect;
};

// Takes WithParamInterface rather than TestWithParam, because EntryTest is already a test class
// and a second Test base would be ambiguous.
class EntryPartialUpdate : public EntryTest, public ::testing::WithParamInterface<PartialUpdate> {};

TEST_P(EntryPartialUpdate, ChangesOnlyItsColumnsOfOneRow) {
  EntryRow row = make_entry("o1", "e1", "a.txt");
  row.size = 5;
  row.local_state = LocalState::Hydrated;
  row.local_size = 5;
  row.local_mtime = 1000;
  row.local_checksum = "c";
  ASSERT_TRUE(store().upsert_entry(row));
  // One copy differs in id and one in organisation; both are taken before expect alters row, so
  // they keep the values that must not change.
  EntryRow neighbour = row;
  neighbour.entity_id = "e2";
  ASSERT_TRUE(store().upsert_entry(neighbour));
  EntryRow elsewhere = row;
  elsewhere.organisation_id = "o2";
  ASSERT_TRUE(store().upsert_entry(elsewhere));

  auto done = GetParam().apply(store(), "o1", "e1");
  ASSERT_TRUE(done) << done.error().display();
  GetParam().expect(row);
  EXPECT_EQ(get("o1", "e1"), row);
  EXPECT_EQ(get("o1", "e2"), neighbour);
  EXPECT_EQ(get("o2", "e1"), elsewhere);
  // An unknown row matches nothing and is no failure.
  EXPECT_TRUE(GetParam().apply(store(), "o1", "missing"));
}

// The name given to a case becomes part of the test's name, so it has to be unique and made of
// letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, EntryPartialUpdate,
    ::testing::Values(PartialUpdate{"SetPinned",
                                    [](const Store& s, const std::string& o, const std::string& e) {
                                      return s.set_pinned(o, e, true);
                                    },
                                    [](EntryRow& r) { r.pinned = true; }},
                      PartialUpdate{"SetLocalState",
                                    [](const Store& s, const std::string& o, const std::string& e) {
                                      return s.set_local_state(o, e, LocalState::Dirty);
                                    },
                                    [](EntryRow& r) { r.local_state = LocalState::Dirty; }},
                      PartialUpdate{"SetLocalBaseline",
                                    [](const Store& s, const std::string& o, const std::string& e) {
                                      return s.set_local_baseline(o, e, LocalState::Pinned, 9, 2000,
                                                                  "new");
                                    },
                                    [](EntryRow& r) {
                                      r.local_state = LocalState::Pinned;
                                      r.local_size = 9;
                                      r.local_mtime = 2000;
                                      r.local_checksum = "new";
                                    }},
                      PartialUpdate{"SetLocalBaselineAbsent",
                                    [](const Store& s, const std::string& o, const std::string& e) {
                                      // An absent value is written as NULL; it does not mean that
                                      // the old value stays.
                                      return s.set_local_baseline(o, e, LocalState::Placeholder,
                                                                  std::nullopt, std::nullopt,
                                                                  std::nullopt);
                                    },
                                    [](EntryRow& r) {
                                      r.local_state = LocalState::Placeholder;
                                      r.local_size.reset();
                                      r.local_mtime.reset();
                                      r.local_checksum.reset();
                                    }},
                      PartialUpdate{"SetLocalMtime",
                                    [](const Store& s, const std::string& o, const std::string& e) {
                                      return s.set_local_mtime(o, e, 1'700'000'000'999);
                                    },
                                    [](EntryRow& r) { r.local_mtime = 1'700'000'000'999; }},
                      PartialUpdate{"SetLocalSizeMtime",
                                    [](const Store& s, const std::string& o, const std::string& e) {
                                      return s.set_local_size_mtime(o, e, 77, 3000);
                                    },
                                    [](EntryRow& r) {
                                      r.local_size = 77;
                                      r.local_mtime = 3000;
                                    }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(EntryTest, AListingOrLookupFailsAsAWholeOnARowItCannotRead) {
  add("o1", "e1", "a");
  add("o1", "e2", "b");
  RawDb raw(db_path());
  // SQLite does not convert a BLOB on its way into a text column, so e2 ends up with a name the
  // store refuses.
  raw.exec("UPDATE entry SET name = X'00' WHERE entity_id = 'e2'");
  // e1 is still readable here, yet the listing fails as a whole and hands back no partial list.
  auto all = store().entries("o1");
  ASSERT_FALSE(all);
  EXPECT_EQ(all.error().display(), "store: column 6 (name): expected TEXT, found BLOB");
  auto one = store().entry_by_path("o1", "b");
  ASSERT_FALSE(one);
  EXPECT_EQ(one.error().kind(), EngineError::Kind::Store);
  // The text big cannot be turned into a number, so SQLite keeps it as text in the integer column.
  raw.exec("UPDATE entry SET size = 'big' WHERE entity_id = 'e1'");
  auto first = store().entry("o1", "e1");
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().display(), "store: column 7 (size): expected INTEGER, found TEXT");
}

}  // namespace
}  // namespace yavorn::state::testing
