// The orders, filters and record builders over drive paths and rows.
#include "sync/orders.h"

#include <gtest/gtest.h>

namespace yavorn::sync {
namespace {

using state::EntityType;
using state::EntryRow;
using state::LocalState;

using Paths = std::vector<std::string>;

// The id is built from the path before the path is moved into the row, so the move has to stay
// after it. Every distinct path gets its own id, "a" giving "id:a".
EntryRow row(std::string path, EntityType type = EntityType::Document) {
  EntryRow r;
  r.organisation_id = "o1";
  r.entity_id = "id:" + path;
  r.entity_type = type;
  r.path = std::move(path);
  return r;
}

TEST(Orders, SortsAreStableByTheirKeys) {
  Paths paths{"b/c", "a", "a/b/c", "b", "a/b", "a/c"};
  Paths by_path = paths;
  // Plain text order puts a folder just ahead of its contents, and "a/b/c" ahead of "a/c" although
  // it is deeper.
  sort_paths(by_path);
  EXPECT_EQ(by_path, (Paths{"a", "a/b", "a/b/c", "a/c", "b", "b/c"}));

  Paths deepest = paths;
  sort_deepest_first(deepest);
  // Equal depths keep the order they had; a folder comes after everything below it.
  EXPECT_EQ(deepest, (Paths{"a/b/c", "b/c", "a/b", "a/c", "a", "b"}));

  // Here equal depths are ordered by path, not by input order: "b/c" came first in the input but
  // ends after "a/b" and "a/c".
  Paths parents = paths;
  sort_parents_first(parents);
  EXPECT_EQ(parents, (Paths{"a", "b", "a/b", "a/c", "b/c", "a/b/c"}));

  // The second sort works on the result of the first: "w/z" then stands behind "x/y" and must
  // still come out ahead of it at equal depth.
  std::vector<EntryRow> rows{row("x/y"), row("x"), row("w/z")};
  sort_deepest_first(rows);
  EXPECT_EQ(rows[0].path, "x/y");
  EXPECT_EQ(rows[1].path, "w/z");
  EXPECT_EQ(rows[2].path, "x");
  sort_parents_first(rows);
  EXPECT_EQ(rows[0].path, "x");
  EXPECT_EQ(rows[1].path, "w/z");
}

TEST(Orders, SortedUniquePathsDropsIgnoredLastNames) {
  // Only the last name decides: "desktop.ini" as a folder keeps its "inside.txt". The repeated
  // "b.txt" collapses to one, and "a b" precedes "a.txt" because a space sorts below a dot.
  const Paths listed{"Organisation/b.txt",       "Organisation/THUMBS.DB",
                     "Organisation/~$lock.docx", "Organisation/desktop.ini/inside.txt",
                     "Organisation/a.txt",       "Organisation/b.txt",
                     "Organisation/a.txt/x",     "Organisation/a b"};
  const Paths expected{"Organisation/a b", "Organisation/a.txt", "Organisation/a.txt/x",
                       "Organisation/b.txt", "Organisation/desktop.ini/inside.txt"};
  const auto set = sorted_unique_paths(listed);
  EXPECT_EQ(Paths(set.begin(), set.end()), expected);
  Paths in_place = listed;
  sort_unique_paths(in_place);
  EXPECT_EQ(in_place, expected);
}

TEST(Orders, RetainUnderKeepsListOrder) {
  // "P" is not under itself, and "Px/1" only shares its first letter, since a match has to
  // continue with "/".
  const Paths paths{"P/x/2", "P", "P/x", "Px/1", "P/x/1", "Q/x"};
  EXPECT_EQ(retain_under(paths, "P"), (Paths{"P/x/2", "P/x", "P/x/1"}));
  Paths one_by_one;
  for (const std::string& p : paths_under(paths, "P/x")) one_by_one.push_back(p);
  EXPECT_EQ(one_by_one, (Paths{"P/x/2", "P/x/1"}));
  EXPECT_TRUE(entries_under({row("a"), row("a/b")}, "a"));
  // The row of the folder itself does not count as an entry under it, nor does "ab/c".
  EXPECT_FALSE(entries_under({row("a"), row("ab/c")}, "a"));
}

TEST(Orders, ReadOnlyCandidatesAreUnheldCleanReadOnlyFiles) {
  std::vector<EntryRow> rows;
  auto add = [&](std::string path, EntityType type, bool read_only, LocalState local) {
    EntryRow r = row(std::move(path), type);
    r.read_only = read_only;
    r.local_state = local;
    rows.push_back(r);
  };
  // Two file types pass. Then "c" fails as a folder, "d" as writable and "e" as dirty, while "f"
  // is named in the set given below.
  add("a", EntityType::Document, true, LocalState::Hydrated);
  add("b", EntityType::ProjectDocument, true, LocalState::Placeholder);
  add("c", EntityType::Folder, true, LocalState::Placeholder);
  add("d", EntityType::Document, false, LocalState::Placeholder);
  add("e", EntityType::Document, true, LocalState::Dirty);
  add("f", EntityType::ProjectDocument, true, LocalState::Pinned);
  EXPECT_EQ(read_only_candidates(rows, {"f"}), (Paths{"a", "b"}));
}

TEST(Orders, TakenRootsAndPrefixes) {
  state::OrganisationRow a;
  a.id = "a";
  a.root_path = "/r/A";
  state::OrganisationRow b;
  b.id = "b";
  state::OrganisationRow c;
  c.id = "c";
  c.root_path = "/r/C";
  // The organisation named by the second argument is left out, and "b" has no root to add.
  EXPECT_EQ(taken_root_names({a, b, c}, "a"), (std::set<std::string>{"/r/C"}));
  // The result holds the paths that do not start with the prefix. The comparison is by text
  // without a "/" boundary, so "/r/AB" drops out along with "/r/A/x".
  EXPECT_EQ(retain_by_prefix({"/r/A/x", "/r/AB", "/r/B"}, "/r/A"), (std::set<std::string>{"/r/B"}));
}

TEST(Orders, RecordsFromRows) {
  EntryRow r = row("Projects/P/Inbox/a.pdf", EntityType::ProjectDocument);
  r.project_id = "p1";
  r.name = "a.pdf";
  r.version = 4;
  r.local_size = 12;
  r.local_mtime = 99;
  r.local_checksum = "sum";
  EXPECT_EQ(retracted_edit_from(r),
            (state::RetractedEdit{"o1", r.path, r.entity_id, "p1", "a.pdf", std::nullopt,
                                  std::nullopt, std::nullopt}));
  EXPECT_EQ(kept_file_from(r), (state::KeptFile{"o1", r.path, r.entity_id, 4, 12, 99, "sum"}));
  // A negative size becomes an absent one.
  r.local_size = -1;
  EXPECT_EQ(kept_file_from(r).local_size, std::nullopt);
  EXPECT_EQ(kept_file_at("o1", "Organisation/new"),
            (state::KeptFile{"o1", "Organisation/new", std::nullopt, std::nullopt, std::nullopt,
                             std::nullopt, std::nullopt}));
  EXPECT_EQ(r.project_key(), "p1");
  // Without a project id the row's own entity id serves as the key.
  r.project_id.reset();
  EXPECT_EQ(r.project_key(), r.entity_id);
}

}  // namespace
}  // namespace yavorn::sync
