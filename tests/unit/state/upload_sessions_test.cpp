// Upload sessions of queued operations and the parts storage accepted.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "state/store.h"
#include "state_fixture.h"

namespace yavorn::state::testing {
namespace {

using ::testing::ElementsAre;

// Each test starts with one upload already queued for "o1". Its id, kept in op_, is the key that
// sessions and parts are saved under, since the store refuses a session without a queue row.
class UploadSessionTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    auto id = store().enqueue_pending_op("o1", "upload", "{}");
    ASSERT_TRUE(id);
    op_ = *id;
  }

  // The values fit together: 40 MiB in parts of 16 MiB makes parts of 16, 16 and 8 MiB, hence
  // three URLs. The quotes in the first URL force the stored JSON to escape them. No parts are
  // set, so a session read back without parts equals this one.
  UploadSession session() const {
    UploadSession s;
    s.op_id = op_;
    s.local_size = 40ull << 20;
    s.local_mtime = 1'700'000'000'123;
    s.local_checksum = "47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=";
    s.part_size = 16ull << 20;
    s.upload_id = "upload-1";
    s.storage_key = "org/1/doc.bin";
    s.part_urls = {{1, "https://storage.test/p1?sig=a&x=\"q\""},
                   {2, "https://storage.test/p2"},
                   {3, "https://storage.test/p3"}};
    s.started_at = 1'700'000'000;
    return s;
  }

  // Keeps a failed read apart from a missing session: both give nullopt, but the failed read also
  // records a test failure, so a comparison with nullopt cannot pass by mistake.
  std::optional<UploadSession> load(std::int64_t op) {
    auto found = store().upload_session(op);
    EXPECT_TRUE(found) << found.error().display();
    return found ? *found : std::nullopt;
  }

  std::int64_t op_ = 0;
};

TEST_F(UploadSessionTest, ASavedSessionReadsBackWithItsPartsInAscendingOrder) {
  const UploadSession saved = session();
  ASSERT_TRUE(store().save_upload_session(saved));
  // Written as 3, 1, 2 so that the ascending order expected below has to come from the read and
  // not from the order of insertion.
  for (std::uint32_t n : {3u, 1u, 2u}) {
    ASSERT_TRUE(
        store().upsert_upload_part(op_, UploadPart{n, "\"etag-" + std::to_string(n) + "\""}));
  }
  UploadSession expected = saved;
  expected.parts = {{1, "\"etag-1\""}, {2, "\"etag-2\""}, {3, "\"etag-3\""}};
  EXPECT_EQ(load(op_), expected);

  // Reads the column behind the store's back, which pins the stored form itself: key names, key
  // order and escaping. A change there would leave rows of existing databases unreadable even if a
  // round trip still worked.
  RawDb raw(db_path());
  EXPECT_EQ(raw.text("SELECT part_urls FROM upload_session"),
            "[{\"partNumber\":1,\"presignedUrl\":\"https://storage.test/p1?sig=a&x=\\\"q\\\"\"},"
            "{\"partNumber\":2,\"presignedUrl\":\"https://storage.test/p2\"},"
            "{\"partNumber\":3,\"presignedUrl\":\"https://storage.test/p3\"}]");
}

TEST_F(UploadSessionTest, RecordingAPartAgainReplacesItsEtag) {
  ASSERT_TRUE(store().save_upload_session(session()));
  ASSERT_TRUE(store().upsert_upload_part(op_, UploadPart{2, "\"first\""}));
  ASSERT_TRUE(store().upsert_upload_part(op_, UploadPart{2, "\"second\""}));
  auto loaded = load(op_);
  ASSERT_TRUE(loaded);
  EXPECT_THAT(loaded->parts, ElementsAre(UploadPart{2, "\"second\""}));
}

TEST_F(UploadSessionTest, SavingAgainReplacesTheSessionAndDropsItsParts) {
  ASSERT_TRUE(store().save_upload_session(session()));
  for (std::uint32_t n : {1u, 2u, 3u})
    ASSERT_TRUE(store().upsert_upload_part(op_, UploadPart{n, "e"}));
  UploadSession replacement = session();
  replacement.upload_id = "upload-2";
  replacement.part_urls = {};
  ASSERT_TRUE(store().save_upload_session(replacement));
  // The replacement has no parts, so equality also shows that the three old ones are gone from the
  // loaded session; the count below shows it for the table.
  EXPECT_EQ(load(op_), replacement);
  RawDb raw(db_path());
  EXPECT_EQ(raw.text("SELECT part_urls FROM upload_session"), "[]");
  EXPECT_EQ(raw.integer("SELECT count(*) FROM upload_part"), 0);
}

TEST_F(UploadSessionTest, AnOperationWithoutSessionHasNone) {
  // The first operation is queued without a session, the second id was not handed out here;
  // neither is an error.
  EXPECT_EQ(load(op_), std::nullopt);
  EXPECT_EQ(load(op_ + 1), std::nullopt);
}

TEST_F(UploadSessionTest, ASessionNeedsItsQueueRowAndAPartItsSession) {
  UploadSession orphan = session();
  orphan.op_id = op_ + 50;
  auto refused = store().save_upload_session(orphan);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), EngineError::Kind::Store);
  EXPECT_EQ(load(orphan.op_id), std::nullopt);

  // The queue row exists here but no session was saved for it, so the part's own foreign key is
  // what refuses it.
  auto part = store().upsert_upload_part(op_, UploadPart{1, "e"});
  ASSERT_FALSE(part);
  EXPECT_EQ(part.error().display(), "store: FOREIGN KEY constraint failed");
}

TEST_F(UploadSessionTest, TheSessionAndItsPartsGoWithTheQueueRowOrOnTheirOwn) {
  auto second = store().enqueue_pending_op("o1", "upload", "{}");
  ASSERT_TRUE(second);
  for (std::int64_t op : {op_, *second}) {
    UploadSession s = session();
    s.op_id = op;
    ASSERT_TRUE(store().save_upload_session(s));
    ASSERT_TRUE(store().upsert_upload_part(op, UploadPart{1, "e"}));
  }
  RawDb raw(db_path());

  ASSERT_TRUE(store().delete_pending_op(op_));
  EXPECT_EQ(load(op_), std::nullopt);
  // Filtered by operation because the second upload still has its part at this point; the later
  // count covers the whole table.
  EXPECT_EQ(raw.integer("SELECT count(*) FROM upload_part WHERE op_id = " + std::to_string(op_)),
            0);

  ASSERT_TRUE(store().delete_upload_session(*second));
  EXPECT_EQ(load(*second), std::nullopt);
  EXPECT_EQ(raw.integer("SELECT count(*) FROM upload_part"), 0);
  // The queue row itself stays.
  auto queued = store().pending_ops("o1");
  ASSERT_TRUE(queued);
  EXPECT_EQ(queued->size(), 1u);
  // Deleting a session that is already gone succeeds, so a caller may repeat the call.
  EXPECT_TRUE(store().delete_upload_session(*second));
}

TEST_F(UploadSessionTest, DeletingAnOrganisationsQueueTakesItsSessions) {
  ASSERT_TRUE(store().save_upload_session(session()));
  ASSERT_TRUE(store().upsert_upload_part(op_, UploadPart{1, "e"}));
  auto count = store().delete_organisation_pending_ops("o1");
  ASSERT_TRUE(count);
  EXPECT_EQ(*count, 1u);
  RawDb raw(db_path());
  EXPECT_EQ(raw.integer("SELECT count(*) FROM upload_session"), 0);
  EXPECT_EQ(raw.integer("SELECT count(*) FROM upload_part"), 0);
}

TEST_F(UploadSessionTest, StoredPartUrlsThatDoNotReadAreADecodeFailure) {
  ASSERT_TRUE(store().save_upload_session(session()));
  RawDb raw(db_path());
  // Three depths of damage: text that is no JSON, JSON that is an object where an array is
  // expected, and an array whose entry lacks its presignedUrl.
  for (const char* text : {"not json", "{\"partNumber\":1}", "[{\"partNumber\":1}]"}) {
    raw.exec(std::string("UPDATE upload_session SET part_urls = '") + text + "'");
    auto found = store().upload_session(op_);
    ASSERT_FALSE(found) << text;
    EXPECT_EQ(found.error().kind(), EngineError::Kind::Decode) << text;
  }
}

TEST_F(UploadSessionTest, APartNumberOutsideItsRangeFailsTheRead) {
  ASSERT_TRUE(store().save_upload_session(session()));
  RawDb raw(db_path());
  // 4294967296 is 2^32, one more than a 32-bit part number can hold; a plain narrowing would turn
  // it into 0. SQLite stores it without complaint, so the read has to catch it.
  raw.exec("INSERT INTO upload_part (op_id, part_number, etag) VALUES (" + std::to_string(op_) +
           ", 4294967296, 'e')");
  auto found = store().upload_session(op_);
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().kind(), EngineError::Kind::Store);
}

}  // namespace
}  // namespace yavorn::state::testing
