// The pure rules of applying one change: how the service's row differs from the recorded one,
// and what lying at a file's path makes the file the user's.
#include "sync/apply.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "sync/sync_context.h"
#include "writeback/write_op.h"

namespace yavorn::sync {
namespace {

// The recorded row both rule tests start from. Each call gives a fresh copy, so a case's change
// cannot reach the next case.
state::EntryRow document() {
  state::EntryRow row;
  row.organisation_id = "o1";
  row.entity_id = "d1";
  row.entity_type = state::EntityType::Document;
  row.path = "Organisation/a.txt";
  row.name = "a.txt";
  row.size = 5;
  row.checksum = "sum";
  row.version = 1;
  row.modified_at = "2024-01-01T00:00:00Z";
  return row;
}

TEST(RemoteChangeKind, Cases) {
  struct Case {
    const char* what;
    // A plain function pointer is enough because the lambdas capture nothing; each edits the
    // service's copy and leaves the recorded one alone.
    void (*change)(state::EntryRow&);
    RemoteChange kind;
  };
  const Case cases[] = {
      {"nothing", [](state::EntryRow&) {}, RemoteChange::Same},
      {"a new path", [](state::EntryRow& r) { r.path = "Organisation/b.txt"; },
       RemoteChange::Moved},
      {"a size", [](state::EntryRow& r) { r.size = 6; }, RemoteChange::Modified},
      {"a size gone", [](state::EntryRow& r) { r.size.reset(); }, RemoteChange::Modified},
      {"a checksum", [](state::EntryRow& r) { r.checksum = "other"; }, RemoteChange::Modified},
      // Only two checksums compare.
      {"a checksum gone", [](state::EntryRow& r) { r.checksum.reset(); }, RemoteChange::Same},
      {"a version", [](state::EntryRow& r) { r.version = 2; }, RemoteChange::Modified},
      {"a time", [](state::EntryRow& r) { r.modified_at = "x"; }, RemoteChange::Modified},
      {"read-only alone", [](state::EntryRow& r) { r.read_only = true; }, RemoteChange::Modified},
      {"read-only and a path",
       [](state::EntryRow& r) {
         // Read-only alone already counts as Modified, so together with a new path it gives the
         // combined kind and neither half is lost.
         r.read_only = true;
         r.path = "Organisation/b.txt";
       },
       RemoteChange::ModifiedAndMoved},
      {"content and a path",
       [](state::EntryRow& r) {
         r.version = 3;
         r.path = "Organisation/b.txt";
       },
       RemoteChange::ModifiedAndMoved},
  };
  for (const Case& c : cases) {
    state::EntryRow entry = document();
    c.change(entry);
    // The recorded row goes first and the service's second. The order matters, since a time
    // missing from the record is treated differently in the next test.
    EXPECT_EQ(remote_change(document(), entry), c.kind) << c.what;
  }
}

// A row recorded from this computer's own create or new folder has no time yet.
TEST(RemoteChangeKind, ARecordWithoutATimeTakesTheServicesTimeOfTheSameRevision) {
  // Only the time is missing from the record. If that counted as a difference, the first case
  // would be Modified and the computer's own new file would be updated for nothing. Version,
  // checksum and path still compare as usual.
  state::EntryRow made = document();
  made.modified_at.reset();
  struct Case {
    const char* what;
    void (*change)(state::EntryRow&);
    RemoteChange kind;
  };
  const Case cases[] = {
      {"the same revision with its time", [](state::EntryRow&) {}, RemoteChange::Same},
      {"still without a time", [](state::EntryRow& r) { r.modified_at.reset(); },
       RemoteChange::Same},
      {"a later revision", [](state::EntryRow& r) { r.version = 2; }, RemoteChange::Modified},
      {"other bytes", [](state::EntryRow& r) { r.checksum = "other"; }, RemoteChange::Modified},
      {"moved", [](state::EntryRow& r) { r.path = "Organisation/b.txt"; }, RemoteChange::Moved},
  };
  for (const Case& c : cases) {
    state::EntryRow entry = document();
    c.change(entry);
    EXPECT_EQ(remote_change(made, entry), c.kind) << c.what;
  }
}

// A file is foreign when it exists, is no folder, and is either known not to be a placeholder or
// names an entity other than "d1". Where the state or the identity cannot be read, the answer is
// not foreign.
TEST(ForeignFile, Cases) {
  struct Case {
    const char* what;
    platform::PlaceholderKnown placeholder;
    std::optional<std::string> entity;
    bool exists;
    bool directory;
    bool foreign;
  };
  using K = platform::PlaceholderKnown;
  const Case cases[] = {
      {"an ordinary file", K::No, std::nullopt, true, false, true},
      {"another entity's placeholder", K::Yes, "d2", true, false, true},
      {"its own placeholder", K::Yes, "d1", true, false, false},
      {"a placeholder without a readable identity", K::Yes, std::nullopt, true, false, false},
      {"an unreadable state", K::Unknown, std::nullopt, true, false, false},
      {"nothing there", K::No, std::nullopt, false, false, false},
      {"a folder", K::No, std::nullopt, true, true, false},
  };
  for (const Case& c : cases) {
    platform::LocalItem item;
    item.exists = c.exists;
    item.is_directory = c.directory;
    item.is_placeholder = c.placeholder;
    item.entity = c.entity;
    EXPECT_EQ(is_foreign(document(), item), c.foreign) << c.what;
  }
  state::EntryRow folder = document();
  folder.entity_type = state::EntityType::Folder;
  platform::LocalItem ordinary;
  ordinary.exists = true;
  EXPECT_FALSE(is_foreign(folder, ordinary)) << "only files are judged";
}

// Two readers of the same queue: queued_paths sorts what the operations name into entity ids and
// paths, and queued_work_under picks the operations that belong to one project.
TEST(QueueReaders, CollectWhatTheQueuedOperationsName) {
  test::TempDir dir;
  auto store = state::Store::open(dir / "sync.db");
  ASSERT_TRUE(store) << store.error().display();
  using writeback::WriteOp;
  const WriteOp ops[] = {
      WriteOp::Upload{"e-up", "Projects/P/a.txt", 1, 2},
      WriteOp::Create{"Projects/P/new.txt", std::nullopt, 1, 2},
      WriteOp::Drop{"Elsewhere/drop.txt", "p1", 1, 2},
      WriteOp::Mkdir{"Organisation/M", std::nullopt},
      WriteOp::Rename{"e-other", "Projects/P/moved in.txt"},
      WriteOp::Delete{"e-del"},
      WriteOp::Upload{"e-out", "Organisation/x.txt", 1, 2},
  };
  std::vector<std::int64_t> ids;
  for (const WriteOp& op : ops) {
    // The ids are gathered in the order of ops, so ids[3] is the Mkdir and ids[6] the last Upload.
    auto id = store->enqueue_pending_op("o1", op.kind(), op.serialize());
    ASSERT_TRUE(id);
    ids.push_back(*id);
  }
  // A row that does not parse as an operation. Both readers have to succeed and leave it out, so
  // one bad row does not hide the rest of the queue.
  ASSERT_TRUE(store->enqueue_pending_op("o1", "upload", "not an operation"));

  auto queued = SyncContext::queued_paths(*store, "o1");
  ASSERT_TRUE(queued) << queued.error().display();
  // An upload gives its id but not its path, so "Projects/P/a.txt" is absent below. A rename gives
  // both its id and its target, and the project "p1" named by the drop is not listed here.
  EXPECT_EQ(queued->first, (PathSet{"e-del", "e-other", "e-out", "e-up"}));
  EXPECT_EQ(queued->second, (PathSet{"Elsewhere/drop.txt", "Organisation/M",
                                     "Projects/P/moved in.txt", "Projects/P/new.txt"}));

  state::EntryRow project;
  project.entity_id = "p1";
  project.entity_type = state::EntityType::ProjectRoot;
  project.path = "Projects/P";
  state::EntryRow deleted = document();
  // Its path stays outside the project's folder, so the queued delete can match only by the id
  // "e-del" among the rows handed in.
  deleted.entity_id = "e-del";
  // Left out are ids[3] and ids[6], whose paths lie under Organisation. The drop counts although
  // its path is under Elsewhere, because it names project "p1".
  auto under = SyncContext::queued_work_under(*store, "o1", project, {project, deleted});
  ASSERT_TRUE(under) << under.error().display();
  // The upload and create below the folder, the drop by its project, the rename into it, the
  // delete of one of its rows; in queue order.
  EXPECT_EQ(*under, (std::vector<std::int64_t>{ids[0], ids[1], ids[2], ids[4], ids[5]}));
}

}  // namespace
}  // namespace yavorn::sync
