// A queued rename of an entity accounts for its old path going missing only while its target
// still holds the item: a rename that keeps failing never hides the removal of what it moved.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "unit/writeback/intake_fixture.h"

namespace yavorn::writeback {
namespace {

using state::EntityType;
using testing::IntakeTest;
using yavorn::test::write_file;

class QueuedRenameTest : public IntakeTest {};

TEST_F(QueuedRenameTest, AnOldPathIsNoRemovalOnlyWhileTheRenamesTargetHoldsTheItem) {
  struct Case {
    std::string entity;
    std::string target;  // where the queued rename takes the item
    bool moved;          // the item lies at the target, its identity with it
    bool copied;         // a copy of its bytes, with no identity yet, lies at the target
    bool deleted;        // the old path is decided as a removal
  };
  const std::vector<Case> cases = {
      {"moved", "Organisation/moved.md", true, false, false},
      {"copied", "Organisation/copied.md", false, true, false},
      {"removed", "Organisation/removed.md", false, false, true},
      {"removed-after-move", "Organisation/gone.md", true, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entity);
    const std::string old_path = "Organisation/" + c.entity + ".txt";
    hydrated(row(c.entity, EntityType::Document, old_path), "bytes of " + c.entity);
    ASSERT_TRUE(writeback->queue(root.organisation_id, WriteOp::Rename{c.entity, c.target}));
    if (c.moved) {
      std::filesystem::rename(root.root / old_path, root.root / c.target);
      if (c.deleted) std::filesystem::remove(root.root / c.target);
    } else {
      if (c.copied) write_file(root.root / c.target, "bytes of " + c.entity);
      std::filesystem::remove(root.root / old_path);
    }
    hand(old_path);
  }
  runs(12);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entity);
    const auto rows = queued(root.organisation_id);
    const bool delete_queued = std::any_of(rows.begin(), rows.end(), [&](const std::string& r) {
      return r.starts_with(R"(delete {"kind":"delete","entity_id":")" + c.entity + "\"");
    });
    EXPECT_EQ(delete_queued, c.deleted);
  }
}

// A rename decided on a row that its folder's rename has since moved to the target has nothing
// left to send and is not queued; one that takes the item back after another rename of it,
// still waiting, is.
TEST_F(QueuedRenameTest, ARenameWhoseRowIsAlreadyAtItsTargetIsNotQueued) {
  const auto renames = [&] {
    auto rows = store->pending_ops_of_kind(root.organisation_id, "rename");
    EXPECT_TRUE(rows);
    return rows ? rows->size() : 0u;
  };
  ASSERT_TRUE(store->upsert_entry(row("d", EntityType::Document, "Organisation/F/d.txt")));
  auto queued = writeback->queue(root.organisation_id, WriteOp::Rename{"d", "Organisation/F/d.txt"});
  ASSERT_TRUE(queued);
  EXPECT_FALSE(*queued);
  EXPECT_EQ(renames(), 0u);

  ASSERT_TRUE(writeback->queue(root.organisation_id, WriteOp::Rename{"d", "Organisation/x.txt"}));
  queued = writeback->queue(root.organisation_id, WriteOp::Rename{"d", "Organisation/F/d.txt"});
  ASSERT_TRUE(queued);
  EXPECT_TRUE(*queued);
  EXPECT_EQ(renames(), 2u);
}

}  // namespace
}  // namespace yavorn::writeback
