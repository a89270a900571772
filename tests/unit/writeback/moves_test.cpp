// Moves seen by the intake run by run: what takes a moved document's old name is a new item,
// an editor's backup is no move, a held delete whose entity turns up by its identity in a
// folder that moved is a move; and a change the store could not take is decided again.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "unit/cfapi/log_capture.h"
#include "unit/writeback/intake_fixture.h"

namespace yavorn::writeback {
namespace {

bool was_logged(const std::vector<std::string>& lines, std::string_view level,
                std::string_view message) {
  return std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
    return line.find(level) != std::string::npos && line.find(message) != std::string::npos;
  });
}

using state::EntityType;
using testing::IntakeTest;
using yavorn::test::write_file;
using Strings = std::vector<std::string>;
using Counts = std::vector<std::uint64_t>;

class MovesTest : public IntakeTest {
 protected:
  std::string create_of(const std::string& path, std::string_view parent) {
    const auto item = inspect(path);
    return R"(create {"kind":"create","path":")" + path + R"(","parent_folder_id":)" +
           std::string(parent) + R"(,"size":)" + std::to_string(item.size) + R"(,"mtime_ms":)" +
           std::to_string(item.mtime_ms) + "}";
  }
};

// The old name sorts before and after the new path, so the new file is decided both after the
// rename was queued and before the moved document's own path was decided.
struct NewAtOldName {
  const char* moved_to;
  bool hydrated;
};

class NewFileAtOldName : public MovesTest, public ::testing::WithParamInterface<NewAtOldName> {};

TEST_P(NewFileAtOldName, IsANewDocument) {
  const NewAtOldName& c = GetParam();
  place(folder("f1", "Organisation/Archive"));
  place(folder("f2", "Organisation/zeta"));
  const std::string old_name = "Organisation/report.txt";
  if (c.hydrated) {
    hydrated(row("d1", EntityType::Document, old_name), "last year");
  } else {
    place(row("d1", EntityType::Document, old_name, 9));
  }
  std::filesystem::rename(root.root / old_name, root.root / c.moved_to);
  write_file(root.root / old_name, "this year");
  hand(old_name);
  hand(c.moved_to);
  EXPECT_EQ(runs(6), (Counts{0, 0, 2, 0, 0, 0}));
  const std::string rename =
      R"(rename {"kind":"rename","entity_id":"d1","to":")" + std::string(c.moved_to) + R"("})";
  const std::string create = create_of(old_name, "null");
  const Strings expected =
      std::string(c.moved_to) < old_name ? Strings{rename, create} : Strings{create, rename};
  EXPECT_EQ(queued("o1"), expected);
  // Nothing was set aside, and no second placeholder of the document came back.
  EXPECT_TRUE(conflicts().empty());
  EXPECT_EQ(content(old_name), "this year");
  EXPECT_EQ(inspect(old_name).entity, std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(Moves, NewFileAtOldName,
                         ::testing::Values(NewAtOldName{"Organisation/Archive/report.txt", true},
                                           NewAtOldName{"Organisation/zeta/report.txt", true},
                                           NewAtOldName{"Organisation/Archive/report.txt", false},
                                           NewAtOldName{"Organisation/zeta/report.txt", false}));

TEST_F(MovesTest, AnEditorsBackupByRenameIsTheDocumentsNextRevisionNotAMove) {
  hydrated(row("d1", EntityType::Document, "Organisation/notes.txt"), "first draft");
  std::filesystem::rename(root.root / "Organisation/notes.txt",
                          root.root / "Organisation/notes.txt~");
  write_file(root.root / "Organisation/notes.txt", "second draft");
  hand("Organisation/notes.txt~");
  hand("Organisation/notes.txt");
  cfapi::test_support::LogCapture capture;
  EXPECT_EQ(runs(5), (Counts{0, 0, 1, 0, 0}));
  const auto saved = inspect("Organisation/notes.txt");
  EXPECT_EQ(queued("o1"), (Strings{R"(upload {"kind":"upload","entity_id":"d1",)"
                                   R"("path":"Organisation/notes.txt","size":12,"mtime_ms":)" +
                                   std::to_string(saved.mtime_ms) + "}"}));
  EXPECT_EQ(entry("d1")->path, "Organisation/notes.txt");
}

TEST_F(MovesTest, AFolderMovedIntoAFolderThatIsThenRenamedIsMovedNotDeleted) {
  place(folder("fa", "Organisation/A"));
  place(folder("fb", "Organisation/B"));
  place(folder("fc", "Organisation/A/C"));
  place(row("d1", EntityType::Document, "Organisation/A/C/c1.txt", 5));
  const auto org = root.root / "Organisation";
  std::filesystem::rename(org / "A/C", org / "B/C");
  std::filesystem::rename(org / "B", org / "B2");
  // What the watcher hands for the two renames: their paths, and nothing below a folder it
  // already watched.
  for (const char* p :
       {"Organisation/A/C", "Organisation/B/C", "Organisation/B", "Organisation/B2"}) {
    hand(p);
  }
  cfapi::test_support::LogCapture capture;
  // B2's move looks anew at what it holds; the document is decided on its own as well, and
  // lands where C's move takes it anyway.
  EXPECT_EQ(runs(8), (Counts{0, 0, 1, 0, 0, 2, 0, 0}));
  EXPECT_EQ(
      queued("o1"),
      (Strings{R"(rename {"kind":"rename","entity_id":"fb","to":"Organisation/B2"})",
               R"(rename {"kind":"rename","entity_id":"fc","to":"Organisation/B2/C"})",
               R"(rename {"kind":"rename","entity_id":"d1","to":"Organisation/B2/C/c1.txt"})"}));
  EXPECT_TRUE(was_logged(capture.lines(), "INFO",
                         R"(found elsewhere by its identity: one move, not a delete )"
                         R"(from="Organisation/A/C" to="Organisation/B2/C")"));
}

TEST_F(MovesTest, AHeldDeleteWhoseEntityIsAnywhereInTheDriveIsAMoveEvenUnhanded) {
  place(folder("fa", "Organisation/A"));
  place(folder("fb", "Organisation/B"));
  place(folder("fc", "Organisation/A/C"));
  place(row("d1", EntityType::Document, "Organisation/A/C/c1.txt", 5));
  place(row("d2", EntityType::Document, "Organisation/loose.txt", 5));
  const auto org = root.root / "Organisation";
  std::filesystem::rename(org / "A/C", org / "B/C");
  std::filesystem::rename(org / "loose.txt", org / "B/C/kept.txt");
  // Moved on before anything looked: only the old paths were handed while the holds ran.
  hand("Organisation/A/C");
  hand("Organisation/loose.txt");
  runs(8);
  EXPECT_EQ(
      queued("o1"),
      (Strings{R"(rename {"kind":"rename","entity_id":"fc","to":"Organisation/B/C"})",
               R"(rename {"kind":"rename","entity_id":"d2","to":"Organisation/B/C/kept.txt"})"}));
}

// The user makes a file in a folder just before the sync pass moves that folder for the
// service's rename: the watcher's word of the file reaches the intake after the move, under the
// folder's old path. The file went with its folder and is sent from there, never dropped as a
// path where nothing stands. Twice moved, it is followed to the folder's last place.
TEST_F(MovesTest, AFileReportedUnderTheOldPathOfAFolderThePassMovedIsSentFromItsNewPlace) {
  place(folder("f1", "Organisation/Inbox"));
  const auto org = root.root / "Organisation";
  write_file(org / "Inbox" / "new.txt", "written by the user");
  std::filesystem::rename(org / "Inbox", org / "Sorted");
  ASSERT_TRUE(store->upsert_entry(folder("f1", "Organisation/Sorted")));
  writeback->move_pending_under("o1", "Organisation/Inbox", "Organisation/Sorted");
  std::filesystem::rename(org / "Sorted", org / "Filed");
  ASSERT_TRUE(store->upsert_entry(folder("f1", "Organisation/Filed")));
  writeback->move_pending_under("o1", "Organisation/Sorted", "Organisation/Filed");
  hand("Organisation/Inbox/new.txt");
  runs(8);
  EXPECT_EQ(queued("o1"), Strings{create_of("Organisation/Filed/new.txt", R"("f1")")});
}

// The user edits a file in a folder they moved, and moves the folder on before its first move
// is decided: the file's waiting path vanishes, and no row ever had it. The file is followed by
// its identity to where it stands now, and its edit is sent from there; never judged gone.
TEST_F(MovesTest, AFileEditedInAFolderThatMovesOnBeforeItsMoveIsDecidedIsSentFromItsNewPlace) {
  place(folder("f1", "Organisation/F1"));
  place(folder("f2", "Organisation/F2"));
  hydrated(row("d4", EntityType::Document, "Organisation/F1/doc4.txt"), "first bytes");
  const auto org = root.root / "Organisation";
  std::filesystem::rename(org / "F1", org / "F2/D6");
  save("Organisation/F2/D6/doc4.txt", "edited in the moved folder");
  for (const char* p : {"Organisation/F1", "Organisation/F2/D6", "Organisation/F2/D6/doc4.txt"}) {
    hand(p);
  }
  // Seen once, and left to settle.
  EXPECT_EQ(runs(1), Counts{0});
  std::filesystem::rename(org / "F2/D6", org / "F2/D15");
  hand("Organisation/F2/D15");
  runs(8);
  // The document is decided on its own as well: its move lands where the folder's takes it.
  const auto edited = inspect("Organisation/F2/D15/doc4.txt");
  EXPECT_EQ(
      queued("o1"),
      (Strings{R"(rename {"kind":"rename","entity_id":"f1","to":"Organisation/F2/D15"})",
               R"(rename {"kind":"rename","entity_id":"d4","to":"Organisation/F2/D15/doc4.txt"})",
               R"(upload {"kind":"upload","entity_id":"d4",)"
               R"("path":"Organisation/F2/D15/doc4.txt","size":26,"mtime_ms":)" +
                   std::to_string(edited.mtime_ms) + "}"}));
}

// The same, the file removed before the folder moves on: found nowhere by its identity, it is
// a removal of what its row records, sent once; the folder itself only moves.
TEST_F(MovesTest, AFileRemovedInAFolderThatMovesOnBeforeItsMoveIsDecidedIsDeletedOnce) {
  place(folder("f1", "Organisation/F1"));
  place(folder("f2", "Organisation/F2"));
  hydrated(row("d4", EntityType::Document, "Organisation/F1/doc4.txt"), "first bytes");
  hydrated(row("d5", EntityType::Document, "Organisation/F1/doc5.txt"), "kept bytes");
  const auto org = root.root / "Organisation";
  std::filesystem::rename(org / "F1", org / "F2/D6");
  save("Organisation/F2/D6/doc4.txt", "edited in the moved folder");
  for (const char* p : {"Organisation/F1", "Organisation/F2/D6", "Organisation/F2/D6/doc4.txt"}) {
    hand(p);
  }
  EXPECT_EQ(runs(1), Counts{0});
  std::filesystem::remove(org / "F2/D6/doc4.txt");
  std::filesystem::rename(org / "F2/D6", org / "F2/D15");
  hand("Organisation/F2/D15");
  runs(12);
  const auto rows = queued("o1");
  const auto sent = [&](std::string_view kind, const std::string& entity) {
    return std::count_if(rows.begin(), rows.end(), [&](const std::string& r) {
      return r.starts_with(std::string(kind) + R"( {"kind":")" + std::string(kind) +
                           R"(","entity_id":")" + entity + "\"");
    });
  };
  EXPECT_EQ(sent("rename", "f1"), 1) << ::testing::PrintToString(rows);
  EXPECT_EQ(sent("delete", "d4"), 1) << ::testing::PrintToString(rows);
  EXPECT_EQ(sent("upload", "d4"), 0) << ::testing::PrintToString(rows);
  EXPECT_EQ(sent("delete", "d5"), 0) << ::testing::PrintToString(rows);
  EXPECT_EQ(sent("delete", "f1"), 0) << ::testing::PrintToString(rows);
}

// The user edits a file, then moves its folder before the intake has looked at the file even
// once: the folder's move takes the file along, and its edit is sent from the new place.
TEST_F(MovesTest, AFileEditedBeforeItsFolderMovesOnUnlookedIsSentFromItsNewPlace) {
  place(folder("fa", "Organisation/A"));
  hydrated(row("d1", EntityType::Document, "Organisation/A/doc.txt"), "first bytes");
  hydrated(row("d2", EntityType::Document, "Organisation/A/kept.txt"), "kept bytes");
  save("Organisation/A/doc.txt", "edited before the folder moved");
  const auto org = root.root / "Organisation";
  std::filesystem::rename(org / "A", org / "B");
  for (const char* p : {"Organisation/A/doc.txt", "Organisation/A", "Organisation/B"}) hand(p);
  runs(8);
  const auto edited = inspect("Organisation/B/doc.txt");
  EXPECT_EQ(queued("o1"),
            (Strings{R"(rename {"kind":"rename","entity_id":"fa","to":"Organisation/B"})",
                     R"(rename {"kind":"rename","entity_id":"d1","to":"Organisation/B/doc.txt"})",
                     R"(upload {"kind":"upload","entity_id":"d1",)"
                     R"("path":"Organisation/B/doc.txt","size":30,"mtime_ms":)" +
                         std::to_string(edited.mtime_ms) + "}"}));
}

// A folder under a name that is never synced has no move or creation of its own to wait for:
// a document moved into it waits there, said once, and nothing is sent nor lost. Renamed to a
// synced name, the folder is created and the document's move follows it.
TEST_F(MovesTest, AMoveIntoAFolderWhoseNameIsNeverSyncedWaitsSaidOnce) {
  place(folder("fa", "Organisation/A"));
  hydrated(row("d1", EntityType::Document, "Organisation/A/doc.txt"), "first bytes");
  const auto org = root.root / "Organisation";
  std::filesystem::create_directory(org / "old~");
  std::filesystem::rename(org / "A/doc.txt", org / "old~/doc.txt");
  std::vector<std::string> lines;
  {
    cfapi::test_support::LogCapture capture;
    for (const char* p :
         {"Organisation/A/doc.txt", "Organisation/old~", "Organisation/old~/doc.txt"}) {
      hand(p);
    }
    runs(16);
    lines = capture.lines_with("Organisation/old~/doc.txt");
  }
  EXPECT_EQ(queued("o1"), Strings{});
  EXPECT_EQ(content("Organisation/old~/doc.txt"), "first bytes");
  const auto said = std::count_if(lines.begin(), lines.end(), [](const std::string& line) {
    return line.find("INFO") != std::string::npos;
  });
  EXPECT_EQ(said, 1) << ::testing::PrintToString(lines);

  std::filesystem::rename(org / "old~", org / "Old");
  for (const char* p : {"Organisation/old~", "Organisation/Old"}) hand(p);
  runs(12);
  const auto rows = queued("o1");
  ASSERT_EQ(rows.size(), 2U) << ::testing::PrintToString(rows);
  EXPECT_TRUE(rows[0].starts_with(R"(mkdir {"kind":"mkdir","path":"Organisation/Old")")) << rows[0];
  EXPECT_EQ(rows[1],
            R"(rename {"kind":"rename","entity_id":"d1","to":"Organisation/Old/doc.txt"})");
}

TEST_F(MovesTest, AMoveIntoAFolderWhoseOwnMoveIsUndecidedWaitsForIt) {
  place(folder("fa", "Organisation/A"));
  place(folder("fb", "Organisation/B"));
  place(folder("fc", "Organisation/A/C"));
  const auto org = root.root / "Organisation";
  std::filesystem::rename(org / "A/C", org / "B/C");
  std::filesystem::rename(org / "B", org / "B2");
  // The folder's own rename reaches the intake later than what was moved into it.
  hand("Organisation/A/C");
  hand("Organisation/B2/C");
  runs(4);
  EXPECT_EQ(queued("o1"), Strings{});
  hand("Organisation/B");
  hand("Organisation/B2");
  runs(8);
  EXPECT_EQ(queued("o1"),
            (Strings{R"(rename {"kind":"rename","entity_id":"fb","to":"Organisation/B2"})",
                     R"(rename {"kind":"rename","entity_id":"fc","to":"Organisation/B2/C"})"}));
}

TEST_F(MovesTest, AMoveBelowAQueuedFolderMoveWaitsForTheFolderItLandsIn) {
  place(folder("fb", "Organisation/B"));
  place(folder("fx", "Organisation/X"));
  place(folder("fa", "Organisation/A"));
  const auto org = root.root / "Organisation";
  std::filesystem::rename(org / "B", org / "B2");
  std::filesystem::rename(org / "X", org / "B2/X");
  std::filesystem::rename(org / "A", org / "B2/X/A");
  hand("Organisation/B");
  hand("Organisation/B2");
  runs(4);
  // B's move is queued, but X does not move with it: X came from elsewhere.
  hand("Organisation/A");
  hand("Organisation/B2/X/A");
  runs(4);
  hand("Organisation/X");
  hand("Organisation/B2/X");
  runs(8);
  EXPECT_EQ(queued("o1"),
            (Strings{R"(rename {"kind":"rename","entity_id":"fb","to":"Organisation/B2"})",
                     R"(rename {"kind":"rename","entity_id":"fx","to":"Organisation/B2/X"})",
                     R"(rename {"kind":"rename","entity_id":"fa","to":"Organisation/B2/X/A"})"}));
}

// A file removed from a moved folder before the folder's move is sent: its row still has the
// path from before the move, and the removal is a delete of it all the same.
TEST_F(MovesTest, AFileRemovedFromAFolderWhoseMoveIsQueuedIsDeleted) {
  place(folder("f1", "Organisation/F1"));
  place(folder("f2", "Organisation/F2"));
  hydrated(row("d2", EntityType::Document, "Organisation/F2/doc2.txt"), "bytes of doc2");
  hydrated(row("d5", EntityType::Document, "Organisation/F2/doc5.txt"), "bytes of doc5");
  const auto org = root.root / "Organisation";
  std::filesystem::rename(org / "F2", org / "F1/D6");
  ASSERT_TRUE(writeback->queue(root.organisation_id, WriteOp::Rename{"f2", "Organisation/F1/D6"}));
  std::filesystem::remove(org / "F1/D6/doc2.txt");
  hand("Organisation/F1/D6/doc2.txt");
  runs(12);
  const auto rows = queued("o1");
  const auto deletes = [&](const std::string& entity) {
    return std::count_if(rows.begin(), rows.end(), [&](const std::string& r) {
      return r.starts_with(R"(delete {"kind":"delete","entity_id":")" + entity + "\"");
    });
  };
  EXPECT_EQ(deletes("d2"), 1) << ::testing::PrintToString(rows);
  EXPECT_EQ(deletes("d5"), 0) << ::testing::PrintToString(rows);
  EXPECT_EQ(deletes("f2"), 0) << ::testing::PrintToString(rows);
}

// The watcher named the removed file by its path from before its folder moved, and its delete
// was held while the folder's move waited in the queue. The move is sent meanwhile and carries
// the row to the folder's new place: the held delete follows it there and is still sent.
TEST_F(MovesTest, AFileRemovedFromAFolderWhoseMoveWasSentWhileItsDeleteWasHeldIsDeleted) {
  place(folder("f1", "Organisation/F1"));
  place(folder("f2", "Organisation/F2"));
  hydrated(row("d2", EntityType::Document, "Organisation/F2/doc2.txt"), "bytes of doc2");
  hydrated(row("d5", EntityType::Document, "Organisation/F2/doc5.txt"), "bytes of doc5");
  const auto org = root.root / "Organisation";
  std::filesystem::rename(org / "F2", org / "F1/D6");
  std::filesystem::remove(org / "F1/D6/doc2.txt");
  hand("Organisation/F2");
  hand("Organisation/F2/doc2.txt");
  hand("Organisation/F1/D6");
  const std::string rename =
      R"(rename {"kind":"rename","entity_id":"f2","to":"Organisation/F1/D6"})";
  const auto deletes = [&](const std::string& entity) {
    const auto rows = queued("o1");
    return std::count_if(rows.begin(), rows.end(), [&](const std::string& r) {
      return r.starts_with(R"(delete {"kind":"delete","entity_id":")" + entity + "\"");
    });
  };
  for (int run = 0; run < 6 && queued("o1") != Strings{rename}; ++run) runs(1);
  ASSERT_EQ(queued("o1"), Strings{rename});

  // The move is sent, as the executor records it: the folder's row and the rows below it take
  // the new place, and the operation leaves the queue.
  auto moved = entry("f2");
  ASSERT_TRUE(moved);
  moved->path = "Organisation/F1/D6";
  moved->name = "D6";
  moved->parent_folder_id = "f1";
  ASSERT_TRUE(store->upsert_entry(*moved));
  for (const char* id : {"d2", "d5"}) {
    auto below = entry(id);
    ASSERT_TRUE(below);
    below->path = "Organisation/F1/D6/" + below->name;
    ASSERT_TRUE(store->upsert_entry(*below));
  }
  auto pending = store->pending_ops(root.organisation_id);
  ASSERT_TRUE(pending);
  ASSERT_EQ(pending->size(), 1u);
  ASSERT_TRUE(store->delete_pending_op(pending->front().id));

  runs(12);
  EXPECT_EQ(deletes("d2"), 1) << ::testing::PrintToString(queued("o1"));
  EXPECT_EQ(deletes("d5"), 0) << ::testing::PrintToString(queued("o1"));
  EXPECT_EQ(deletes("f2"), 0) << ::testing::PrintToString(queued("o1"));
}

// Removed from the folder's new place after the folder's move was queued: the removal is
// looked at where the row still has the file, and held there. The move is sent while it is
// held and the row moves along; the hold follows the row, and the delete goes.
TEST_F(MovesTest, AFileRemovedAfterItsFoldersMoveWasQueuedIsDeletedOnceTheMoveIsSent) {
  place(folder("f1", "Organisation/F1"));
  place(folder("f2", "Organisation/F2"));
  hydrated(row("d2", EntityType::Document, "Organisation/F2/doc2.txt"), "bytes of doc2");
  hydrated(row("d5", EntityType::Document, "Organisation/F2/doc5.txt"), "bytes of doc5");
  const auto org = root.root / "Organisation";
  std::filesystem::rename(org / "F2", org / "F1/D6");
  hand("Organisation/F2");
  hand("Organisation/F1/D6");
  const std::string rename =
      R"(rename {"kind":"rename","entity_id":"f2","to":"Organisation/F1/D6"})";
  for (int run = 0; run < 6 && queued("o1") != Strings{rename}; ++run) runs(1);
  ASSERT_EQ(queued("o1"), Strings{rename});

  std::filesystem::remove(org / "F1/D6/doc2.txt");
  hand("Organisation/F1/D6/doc2.txt");
  // Seen gone below the moved folder, looked at where the row has it, and held there.
  runs(5);
  ASSERT_EQ(queued("o1"), Strings{rename});

  auto moved = entry("f2");
  ASSERT_TRUE(moved);
  moved->path = "Organisation/F1/D6";
  moved->name = "D6";
  moved->parent_folder_id = "f1";
  ASSERT_TRUE(store->upsert_entry(*moved));
  for (const char* id : {"d2", "d5"}) {
    auto below = entry(id);
    ASSERT_TRUE(below);
    below->path = "Organisation/F1/D6/" + below->name;
    ASSERT_TRUE(store->upsert_entry(*below));
  }
  auto pending = store->pending_ops(root.organisation_id);
  ASSERT_TRUE(pending);
  ASSERT_EQ(pending->size(), 1u);
  ASSERT_TRUE(store->delete_pending_op(pending->front().id));

  runs(12);
  const auto rows = queued("o1");
  ASSERT_EQ(rows.size(), 1u) << ::testing::PrintToString(rows);
  EXPECT_TRUE(rows.front().starts_with(R"(delete {"kind":"delete","entity_id":"d2",)"))
      << rows.front();
}

// The file's removal was looked at under the folder's new name before the folder's move was:
// no row had that path yet, so the removal was nothing then. The folder's move finds it missing.
TEST_F(MovesTest, AFileRemovedFromAMovedFolderAndSeenBeforeTheFolderIsDeleted) {
  place(folder("f1", "Organisation/F1"));
  place(folder("f2", "Organisation/F2"));
  hydrated(row("d2", EntityType::Document, "Organisation/F2/doc2.txt"), "bytes of doc2");
  hydrated(row("d5", EntityType::Document, "Organisation/F2/doc5.txt"), "bytes of doc5");
  const auto org = root.root / "Organisation";
  std::filesystem::rename(org / "F2", org / "F1/D6");
  std::filesystem::remove(org / "F1/D6/doc2.txt");
  hand("Organisation/F1/D6/doc2.txt");
  EXPECT_EQ(runs(4), (Counts{0, 0, 0, 0}));
  hand("Organisation/F2");
  hand("Organisation/F1/D6");
  runs(20);
  const auto rows = queued("o1");
  const auto deletes = [&](const std::string& entity) {
    return std::count_if(rows.begin(), rows.end(), [&](const std::string& r) {
      return r.starts_with(R"(delete {"kind":"delete","entity_id":")" + entity + "\"");
    });
  };
  EXPECT_EQ(deletes("d2"), 1) << ::testing::PrintToString(rows);
  EXPECT_EQ(deletes("d5"), 0) << ::testing::PrintToString(rows);
  EXPECT_EQ(deletes("f2"), 0) << ::testing::PrintToString(rows);
  EXPECT_EQ(rows.front(), R"(rename {"kind":"rename","entity_id":"f2","to":"Organisation/F1/D6"})");
}

TEST_F(MovesTest, AVanishedFolderFoundNowhereIsStillDeleted) {
  place(folder("fa", "Organisation/A"));
  place(folder("fc", "Organisation/A/C"));
  std::filesystem::create_directories(root.root / "Organisation/Fresh");
  std::filesystem::remove_all(root.root / "Organisation/A/C");
  hand("Organisation/A/C");
  hand("Organisation/Fresh");
  EXPECT_EQ(runs(10), (Counts{0, 0, 1, 0, 0, 0, 0, 0, 0, 1}));
  EXPECT_EQ(queued("o1"), (Strings{R"(mkdir {"kind":"mkdir","path":"Organisation/Fresh",)"
                                   R"("parent_folder_id":null})",
                                   R"(delete {"kind":"delete","entity_id":"fc"})"}));
}

// Sets or clears the immutable flag; false where the file system has none.
bool set_immutable(const std::filesystem::path& path, bool on) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  int flags = 0;
  bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  if (done) {
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    done = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  }
  ::close(fd);
  return done;
}

TEST_F(MovesTest, ANewFileSeenWhileTheStoreCannotBeWrittenIsQueuedOnceItCan) {
  const auto db = dir / "data" / "sync.db";
  std::vector<std::filesystem::path> files;
  // The shared-memory index stays writable: it is mapped, and a write to a mapped immutable
  // file is a bus error rather than a failed call.
  for (const char* suffix : {"", "-wal"}) {
    if (std::filesystem::exists(db.string() + suffix)) files.emplace_back(db.string() + suffix);
  }
  write_file(root.root / "Organisation/new.txt", "written while frozen");
  hand("Organisation/new.txt");
  for (const auto& file : files) {
    if (!set_immutable(file, true)) {
      for (const auto& f : files) set_immutable(f, false);
      GTEST_SKIP() << "no immutable flag here";
    }
  }
  cfapi::test_support::LogCapture capture;
  const Counts frozen = runs(3);
  for (const auto& file : files) ASSERT_TRUE(set_immutable(file, false));
  EXPECT_EQ(frozen, (Counts{0, 0, 0}));
  EXPECT_TRUE(was_logged(capture.lines(), "WARN", "could not act on a local change"));
  // Decided again once it settles anew.
  EXPECT_EQ(runs(3), (Counts{0, 1, 0}));
  EXPECT_EQ(queued("o1"), (Strings{create_of("Organisation/new.txt", "null")}));
}

}  // namespace
}  // namespace yavorn::writeback
