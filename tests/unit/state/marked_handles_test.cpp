// Handles of marked incomplete files, kept by entity, with the wait of one that left the drive.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "state/store.h"
#include "state_fixture.h"

namespace yavorn::state::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

class MarkedHandleTest : public StoreTest {};

TEST_F(MarkedHandleTest, AHandleIsKeptPerEntityAndItsWaitIsSetOnceUntilMarkedAgain) {
  ASSERT_TRUE(store().keep_marked_handle("o1", "d1", "1:aa"));
  ASSERT_TRUE(store().keep_marked_handle("o2", "d1", "1:bb"));
  auto kept = store().marked_handle("o1", "d1");
  ASSERT_TRUE(kept && *kept);
  EXPECT_EQ(**kept, (MarkedHandle{"o1", "d1", "1:aa", false}));
  EXPECT_FALSE(*store().marked_handle("o1", "d2"));

  auto first = store().set_marked_handle_waits("o1", "d1");
  ASSERT_TRUE(first);
  EXPECT_TRUE(*first);
  auto again = store().set_marked_handle_waits("o1", "d1");
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again) << "already waiting";
  auto none = store().set_marked_handle_waits("o1", "d9");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none) << "no handle to wait on";
  auto waiting = store().waiting_marked_handles("o1");
  ASSERT_TRUE(waiting);
  EXPECT_THAT(*waiting, ElementsAre(MarkedHandle{"o1", "d1", "1:aa", true}));
  EXPECT_THAT(*store().waiting_marked_handles("o2"), IsEmpty());

  // Marked again under a new handle: on the disk again, nothing waits.
  ASSERT_TRUE(store().keep_marked_handle("o1", "d1", "1:cc"));
  EXPECT_EQ(**store().marked_handle("o1", "d1"), (MarkedHandle{"o1", "d1", "1:cc", false}));
  EXPECT_THAT(*store().waiting_marked_handles("o1"), IsEmpty());

  ASSERT_TRUE(store().drop_marked_handle("o1", "d1"));
  EXPECT_FALSE(*store().marked_handle("o1", "d1"));
  EXPECT_TRUE(*store().marked_handle("o2", "d1"));
}

// A database the agent wrote before this table existed opens, and takes handles.
TEST_F(MarkedHandleTest, AStoreWithoutTheTableOpensAndKeepsHandles) {
  store_.reset();
  {
    RawDb raw(db_path());
    raw.exec("DROP TABLE marked_handle");
    ASSERT_EQ(raw.integer("PRAGMA user_version"), 9);
  }
  auto opened = Store::open(db_path(), clock());
  ASSERT_TRUE(opened) << opened.error().display();
  store_.emplace(std::move(*opened));
  ASSERT_TRUE(store().keep_marked_handle("o1", "d1", "1:aa"));
  EXPECT_TRUE(*store().marked_handle("o1", "d1"));
}

}  // namespace
}  // namespace yavorn::state::testing
