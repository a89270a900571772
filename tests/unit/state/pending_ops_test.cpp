// The write-back queue and its back-off.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>
#include <tuple>
#include <vector>

#include "state/store.h"
#include "state_fixture.h"

namespace yavorn::state::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// Exercises the queue of operations waiting to be sent: when a row is due, how failures and
// deferrals move that time, and how rows are found or dropped by what their payload names. Tests
// enqueue through the fixture, act through the store, and then compare ids from listings or read
// single columns with a raw connection. A row keeps its id for life and listings come in id order,
// so ids stand for both identity and age. The clock moves only when a test sets it, which makes
// the due times exact. This helper reduces a listing to its ids and gives an empty list, with a
// failed expectation, when the listing failed.
std::vector<std::int64_t> ids_of(const Result<std::vector<PendingOp>>& ops) {
  EXPECT_TRUE(ops) << ops.error().display();
  std::vector<std::int64_t> ids;
  if (ops) {
    for (const auto& op : *ops) ids.push_back(op.id);
  }
  return ids;
}

class QueueTest : public StoreTest {
 protected:
  // The defaults suit tests that care only about timing or order. A failed insert is reported and
  // returns -1.
  std::int64_t enqueue(const std::string& org = "o1", const std::string& kind = "upload",
                       const std::string& payload = "{\"kind\":\"upload\"}") {
    auto id = store().enqueue_pending_op(org, kind, payload);
    EXPECT_TRUE(id) << id.error().display();
    return id.value_or(-1);
  }
  // Reads the stored value directly, since next_attempt_at is not part of the PendingOp that the
  // listings return. The column name is joined into the SQL because a name cannot be bound as a
  // parameter.
  std::optional<std::int64_t> column(const char* name, std::int64_t id) {
    RawDb raw(db_path());
    return raw.integer(std::string("SELECT ") + name +
                       " FROM pending_op WHERE id = " + std::to_string(id));
  }
  std::optional<std::string> last_error(std::int64_t id) {
    RawDb raw(db_path());
    return raw.text("SELECT last_error FROM pending_op WHERE id = " + std::to_string(id));
  }
};

// The due time equals the current time and the row is already listed, so a row counts as due at
// its time and not only after it.
TEST_F(QueueTest, ANewOperationIsDueAtOnceWithNoAttempts) {
  const std::int64_t t = now_->load();
  const std::int64_t id = enqueue("o1", "rename", "{\"kind\":\"rename\",\"to\":\"b\"}");
  EXPECT_EQ(column("next_attempt_at", id), t);
  EXPECT_EQ(column("attempts", id), 0);
  EXPECT_EQ(last_error(id), std::nullopt);
  auto due = store().due_pending_ops("o1", 32);
  ASSERT_TRUE(due);
  EXPECT_THAT(*due,
              ElementsAre(PendingOp{id, "o1", "rename", "{\"kind\":\"rename\",\"to\":\"b\"}", 0}));
}

TEST_F(QueueTest, FailuresBackOffExponentiallyUpToAnHour) {
  const std::int64_t t = now_->load();
  const std::int64_t id = enqueue();
  // The delay is 2 to the power of the attempts so far, capped at 3600 seconds: the 11th failure
  // gives 2048, and the 12th would give 4096 and is cut to 3600.
  const std::int64_t expected_delays[] = {2,   4,   8,    16,   32,   64,   128,
                                          256, 512, 1024, 2048, 3600, 3600, 3600};
  std::int64_t attempts = 0;
  for (const std::int64_t delay : expected_delays) {
    ASSERT_TRUE(store().record_pending_op_failure(id, "server answered 503: busy"));
    ++attempts;
    EXPECT_EQ(column("attempts", id), attempts);
    // The clock stands still, so each delay is seen to count from the time of the failure and not
    // from the due time set before it.
    EXPECT_EQ(column("next_attempt_at", id), t + delay) << "after failure " << attempts;
  }
  EXPECT_EQ(last_error(id), "server answered 503: busy");
  auto listed = store().pending_ops("o1");
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].attempts, attempts);
}

TEST_F(QueueTest, AFailedRowIsDueOnceItsDelayHasPassed) {
  const std::int64_t t = now_->load();
  const std::int64_t id = enqueue();
  ASSERT_TRUE(store().record_pending_op_failure(id, "e"));
  ASSERT_TRUE(store().record_pending_op_failure(id, "e"));  // due at t + 4
  // One second before the due time and then exactly at it, to fix the boundary.
  now_->store(t + 3);
  EXPECT_THAT(ids_of(store().due_pending_ops("o1", 32)), IsEmpty());
  now_->store(t + 4);
  EXPECT_THAT(ids_of(store().due_pending_ops("o1", 32)), ElementsAre(id));
}

TEST_F(QueueTest, DeferPushesBackWithoutCountingAnAttempt) {
  const std::int64_t t = now_->load();
  const std::int64_t id = enqueue();
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(store().record_pending_op_failure(id, "e"));

  // Five failures have set the due time to t + 32. The deferral replaces it with t + 30 instead of
  // adding to it, so it can also bring a row forward.
  ASSERT_TRUE(store().defer_pending_op(id, "conflict: open for co-authoring", 30));
  EXPECT_EQ(column("attempts", id), 5);
  EXPECT_EQ(column("next_attempt_at", id), t + 30);
  EXPECT_EQ(last_error(id), "conflict: open for co-authoring");
  now_->store(t + 29);
  EXPECT_THAT(ids_of(store().due_pending_ops("o1", 32)), IsEmpty());

  // A delay of 0 makes the row due at the present time, now t + 29, while the attempts stay at 5.
  ASSERT_TRUE(store().defer_pending_op(id, "the project's inbox was not found", 0));
  EXPECT_EQ(column("attempts", id), 5);
  EXPECT_THAT(ids_of(store().due_pending_ops("o1", 32)), ElementsAre(id));
  // The back-off goes on from the attempts already counted.
  ASSERT_TRUE(store().record_pending_op_failure(id, "e"));
  // This is the sixth failure, so the delay is 2 to the power of 6, or 64, counted from the clock
  // at t + 29.
  EXPECT_EQ(column("next_attempt_at", id), t + 29 + 64);
}

// Adding the largest delay to the current time would overflow, and a wrapped, negative due time
// would make the row due at once. The sum stops at the largest value instead.
TEST_F(QueueTest, AnEndlessDelayNeverWrapsIntoThePast) {
  const std::int64_t id = enqueue();
  ASSERT_TRUE(store().defer_pending_op(id, "wait", std::numeric_limits<std::int64_t>::max()));
  EXPECT_EQ(column("next_attempt_at", id), std::numeric_limits<std::int64_t>::max());
  EXPECT_THAT(ids_of(store().due_pending_ops("o1", 32)), IsEmpty());
  EXPECT_EQ(column("attempts", id), 0);
}

TEST_F(QueueTest, DueRowsAreTheOldestDueOnesOfTheOrganisationUpToTheLimit) {
  std::vector<std::int64_t> ids;
  for (int i = 0; i < 40; ++i) ids.push_back(enqueue());
  enqueue("o2");
  // The two oldest are pushed back: skipped although their ids are lowest.
  ASSERT_TRUE(store().defer_pending_op(ids[0], "wait", 60));
  // One failure is enough to move the second row to two seconds from now, so both ways of pushing
  // back are covered.
  ASSERT_TRUE(store().record_pending_op_failure(ids[1], "e"));

  // Of the 40 rows the first two are not due, and the limit of 32 takes indexes 2 to 33; the last
  // four due rows wait for a later call.
  const std::vector<std::int64_t> expected(ids.begin() + 2, ids.begin() + 34);
  EXPECT_THAT(ids_of(store().due_pending_ops("o1", 32)), ElementsAreArray(expected));
  // Every row of the organisation, due or not.
  EXPECT_THAT(ids_of(store().pending_ops("o1")), ElementsAreArray(ids));
}

TEST_F(QueueTest, DueRowsAtATimeTheCallerGivesAreThoseDueByThen) {
  const std::int64_t t = now_->load();
  const std::int64_t soon = enqueue();
  const std::int64_t later = enqueue();
  const std::int64_t at_once = enqueue();
  enqueue("o2");
  // These two are due at t + 10 and t + 100, while at_once keeps its due time of t.
  ASSERT_TRUE(store().defer_pending_op(soon, "wait", 10));
  ASSERT_TRUE(store().defer_pending_op(later, "wait", 100));

  struct Case {
    std::int64_t now;
    std::int64_t limit;
    std::vector<std::int64_t> due;
  };
  // Due rows come in id order, not by due time: at t + 10 the row deferred until then stands
  // before at_once, which has been due since t. With a limit of 2 at t + 100, at_once is therefore
  // the one left out. At t - 1 nothing is due, not even a fresh row.
  const Case cases[] = {
      {t - 1, 32, {}},
      {t, 32, {at_once}},
      {t + 9, 32, {at_once}},
      {t + 10, 32, {soon, at_once}},
      {t + 100, 32, {soon, later, at_once}},
      {t + 100, 2, {soon, later}},
  };
  // The store's own clock stays at t: only the time given decides.
  for (const Case& c : cases) {
    EXPECT_THAT(ids_of(store().due_pending_ops("o1", c.now, c.limit)), ElementsAreArray(c.due))
        << "at t" << (c.now - t >= 0 ? "+" : "") << (c.now - t) << ", limit " << c.limit;
  }
  // The call without a time uses the store's clock, which is still at t.
  EXPECT_THAT(ids_of(store().due_pending_ops("o1", 32)), ElementsAre(at_once));
}

TEST_F(QueueTest, IdsOfDeletedRowsAreNotGivenOutAgain) {
  const std::int64_t first = enqueue();
  const std::int64_t second = enqueue();
  // Deleting the newest row and then the last one left empties the table. Without AUTOINCREMENT
  // SQLite would number the next row from 1 again, and an id still held by a caller could then
  // name a different operation.
  ASSERT_TRUE(store().delete_pending_op(second));
  ASSERT_TRUE(store().delete_pending_op(first));
  const std::int64_t third = enqueue();
  EXPECT_GT(third, second);
  EXPECT_THAT(ids_of(store().pending_ops("o1")), ElementsAre(third));
}

TEST_F(QueueTest, DeletingAnOrganisationsQueueCountsTheRows) {
  enqueue("o1");
  enqueue("o1");
  const std::int64_t other = enqueue("o2");
  auto count = store().delete_organisation_pending_ops("o1");
  ASSERT_TRUE(count);
  EXPECT_EQ(*count, 2u);
  EXPECT_THAT(ids_of(store().pending_ops("o2")), ElementsAre(other));
  // An empty queue is a success with a count of 0, not an error.
  auto none = store().delete_organisation_pending_ops("o1");
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, 0u);
}

// These three report success even when no row matches, so their result does not tell whether the
// operation was still queued. Replacing a payload does tell, by returning false.
TEST_F(QueueTest, UpdatesOfAnUnknownIdChangeNothing) {
  const std::int64_t id = enqueue();
  EXPECT_TRUE(store().record_pending_op_failure(id + 100, "e"));
  EXPECT_TRUE(store().defer_pending_op(id + 100, "r", 5));
  EXPECT_TRUE(store().delete_pending_op(id + 100));
  EXPECT_EQ(column("attempts", id), 0);
  EXPECT_THAT(ids_of(store().pending_ops("o1")), ElementsAre(id));
}

TEST_F(QueueTest, AListingFailsAsAWholeOnARowItCannotRead) {
  enqueue();
  const std::int64_t bad = enqueue();
  RawDb raw(db_path());
  raw.exec("UPDATE pending_op SET attempts = 'many' WHERE id = " + std::to_string(bad));
  auto listed = store().pending_ops("o1");
  ASSERT_FALSE(listed);
  // Columns are counted from 0, from id to attempts at 4. The first row is readable, but no
  // partial list is returned.
  EXPECT_EQ(listed.error().display(), "store: column 4 (attempts): expected INTEGER, found TEXT");
}

// What a pass brings to a place is not taken by a delete queued before it came: the deletes of
// the entity itself and of every folder above the place go, in either payload form.
TEST_F(QueueTest, DeletesCoveringAPlaceAreDroppedWithTheirRecordedPaths) {
  // A delete's payload holds only an entity id, so the entries recorded here are what gives it a
  // path to compare. "Organisation/AB" begins with the same letters as "Organisation/A" without
  // lying below it, which catches a comparison of bare prefixes.
  for (const auto& [id, path, type] : std::vector<std::tuple<std::string, std::string, EntityType>>{
           {"fa", "Organisation/A", EntityType::Folder},
           {"fb", "Organisation/A/B", EntityType::Folder},
           {"fab", "Organisation/AB", EntityType::Folder},
           {"d", "Organisation/A/B/d.txt", EntityType::Document},
           {"e", "Organisation/e.txt", EntityType::Document}}) {
    ASSERT_TRUE(store().upsert_entry(make_entry("o1", id, path, type)));
  }
  // The first two are the folders above the place, one in each payload form. The rest must stay: a
  // folder beside them, a file elsewhere, the same id in another organisation, another kind of
  // operation, and a payload that names nothing.
  enqueue("o1", "delete", R"({"kind":"delete","entity_id":"fa"})");
  enqueue("o1", "delete", R"(["delete","fb"])");
  const std::int64_t ab = enqueue("o1", "delete", R"({"kind":"delete","entity_id":"fab"})");
  const std::int64_t e = enqueue("o1", "delete", R"({"kind":"delete","entity_id":"e"})");
  const std::int64_t other_org = enqueue("o2", "delete", R"({"kind":"delete","entity_id":"fa"})");
  const std::int64_t rename =
      enqueue("o1", "rename", R"({"kind":"rename","entity_id":"fa","to":"x"})");
  const std::int64_t unread = enqueue("o1", "delete", "not json");

  auto dropped = store().drop_deletes_covering("o1", "new", "Organisation/A/B/new.txt");
  ASSERT_TRUE(dropped) << dropped.error().display();
  // The result lists the paths from the entry rows, not the ids of the dropped queue rows.
  EXPECT_THAT(*dropped, ElementsAre("Organisation/A", "Organisation/A/B"));
  EXPECT_THAT(ids_of(store().pending_ops("o1")), ElementsAre(ab, e, rename, unread));
  EXPECT_THAT(ids_of(store().pending_ops("o2")), ElementsAre(other_org));

  // The entity's own delete goes too, wherever the pass now puts it.
  dropped = store().drop_deletes_covering("o1", "e", "Organisation/Moved/e.txt");
  ASSERT_TRUE(dropped);
  // The path returned is the one recorded in the entry, not the new place that was passed in.
  EXPECT_THAT(*dropped, ElementsAre("Organisation/e.txt"));
  EXPECT_THAT(ids_of(store().pending_ops("o1")), ElementsAre(ab, rename, unread));
}

// Whether a delete is queued, asked of one organisation: another kind, or another
// organisation's delete, is no answer; an unreadable delete still is one (it is a delete row).
TEST_F(QueueTest, AQueuedDeleteIsToldOfOnlyForItsOwnOrganisation) {
  // The answer rests on the kind of the row and not on its payload, which is why text that is not
  // JSON still counts.
  struct Case {
    const char* what;
    std::vector<std::tuple<std::string, std::string, std::string>> queued;
    bool expected;
  };
  const Case cases[] = {
      {"nothing queued", {}, false},
      {"an upload", {{"o1", "upload", R"({"kind":"upload","entity_id":"a","path":"p"})"}}, false},
      {"another organisation's delete",
       {{"o2", "delete", R"({"kind":"delete","entity_id":"a"})"}},
       false},
      {"a delete", {{"o1", "delete", R"({"kind":"delete","entity_id":"a"})"}}, true},
      {"an unreadable delete", {{"o1", "delete", "not json"}}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The cases share one database, so both queues are emptied first; otherwise a delete from an
    // earlier case would answer for the next.
    ASSERT_TRUE(store().delete_organisation_pending_ops("o1"));
    ASSERT_TRUE(store().delete_organisation_pending_ops("o2"));
    for (const auto& [org, kind, payload] : c.queued) enqueue(org, kind, payload);
    auto queued = store().has_queued_deletes("o1");
    ASSERT_TRUE(queued) << queued.error().display();
    EXPECT_EQ(*queued, c.expected);
  }
}

// A folder deleted on the service took what it held: the queued deletes of the entities
// recorded below it go, in either payload form; its own, a namesake's and other kinds stay.
TEST_F(QueueTest, DeletesBelowAFolderAreDroppedAndTheFoldersOwnStays) {
  // "AB" again shares its first letters with "A", and its file w.txt must not count as lying below
  // "A".
  for (const auto& [id, path, type] : std::vector<std::tuple<std::string, std::string, EntityType>>{
           {"fa", "Organisation/A", EntityType::Folder},
           {"fb", "Organisation/A/B", EntityType::Folder},
           {"fab", "Organisation/AB", EntityType::Folder},
           {"d", "Organisation/A/B/d.txt", EntityType::Document},
           {"x", "Organisation/A/x.txt", EntityType::Document},
           {"w", "Organisation/AB/w.txt", EntityType::Document}}) {
    ASSERT_TRUE(store().upsert_entry(make_entry("o1", id, path, type)));
  }
  const std::int64_t own = enqueue("o1", "delete", R"({"kind":"delete","entity_id":"fa"})");
  const std::int64_t b = enqueue("o1", "delete", R"(["delete","fb"])");
  const std::int64_t d = enqueue("o1", "delete", R"({"kind":"delete","entity_id":"d"})");
  const std::int64_t x = enqueue("o1", "delete", R"({"kind":"delete","entity_id":"x"})");
  const std::int64_t namesake = enqueue("o1", "delete", R"({"kind":"delete","entity_id":"w"})");
  const std::int64_t other_org = enqueue("o2", "delete", R"({"kind":"delete","entity_id":"x"})");
  const std::int64_t upload =
      enqueue("o1", "upload", R"({"kind":"upload","entity_id":"x","path":"Organisation/A/x.txt"})");
  const std::int64_t unread = enqueue("o1", "delete", "not json");

  // The deletes of both folders above d.txt are queued, so the answer is true whether or not its
  // own delete counts.
  auto above = store().delete_queued_above("o1", "Organisation/A/B/d.txt");
  ASSERT_TRUE(above);
  EXPECT_TRUE(*above);
  above = store().delete_queued_above("o1", "Organisation/AB/w.txt");
  ASSERT_TRUE(above);
  EXPECT_FALSE(*above);  // "Organisation/A" is no folder above it
  above = store().delete_queued_above("o1", "Organisation/A");
  ASSERT_TRUE(above);
  EXPECT_FALSE(*above);  // its own delete is not one above it

  // Returns the ids of the dropped rows in queue order: the folder B, the file inside it, and
  // x.txt directly below "A". The upload of x.txt stays because only deletes are looked at.
  auto dropped = store().drop_deletes_below("o1", "Organisation/A");
  ASSERT_TRUE(dropped) << dropped.error().display();
  EXPECT_THAT(*dropped, ElementsAre(b, d, x));
  EXPECT_THAT(ids_of(store().pending_ops("o1")), ElementsAre(own, namesake, upload, unread));
  EXPECT_THAT(ids_of(store().pending_ops("o2")), ElementsAre(other_org));
}

// The row keeps its id and kind, and so its place before the second one. Deleting it and enqueuing
// it again would move it to the end under a new id.
TEST_F(QueueTest, APayloadIsReplacedInPlace) {
  const std::int64_t first = enqueue("o1", "create", R"({"kind":"create"})");
  const std::int64_t second = enqueue();
  auto replaced = store().set_pending_op_payload(first, R"({"kind":"create","sent":1})");
  ASSERT_TRUE(replaced);
  EXPECT_TRUE(*replaced);
  auto rows = store().pending_ops("o1");
  ASSERT_TRUE(rows);
  EXPECT_THAT(ids_of(rows), ElementsAre(first, second));
  EXPECT_EQ(rows->front().payload, R"({"kind":"create","sent":1})");
  EXPECT_EQ(rows->front().kind, "create");
  ASSERT_TRUE(store().delete_pending_op(first));
  replaced = store().set_pending_op_payload(first, "{}");
  ASSERT_TRUE(replaced);
  EXPECT_FALSE(*replaced);
}

// What each kind acts on is read from the payload in the object form and in the array form
// older agents wrote; a payload that does not read acts on nothing.
TEST_F(QueueTest, RowsAreFoundByWhatTheirOperationActsOn) {
  // target is what the lookup compares: the path for upload, create, drop and mkdir, the new path
  // for rename, and the entity id for delete. In the array form its position depends on the kind:
  // it is the third element for upload and rename, as in "A/v.txt" after "d1", and the second for
  // create, mkdir and delete.
  struct Case {
    const char* kind;
    const char* payload;
    const char* target;
  };
  const Case cases[] = {
      {"upload", R"({"kind":"upload","entity_id":"d1","path":"A/u.txt","size":1,"mtime_ms":2})",
       "A/u.txt"},
      {"upload", R"(["upload","d1","A/v.txt",1,2])", "A/v.txt"},
      {"create",
       R"({"kind":"create","path":"A/c.txt","parent_folder_id":"f1","size":1,)"
       R"("mtime_ms":2,"sent":{"candidates":["d7"]}})",
       "A/c.txt"},
      {"create", R"(["create","A/d.txt",null,1,2])", "A/d.txt"},
      {"drop",
       R"({"kind":"drop","path":"P/_Inbox/x.pdf","project_id":"p1","size":1,)"
       R"("mtime_ms":2})",
       "P/_Inbox/x.pdf"},
      {"mkdir", R"({"kind":"mkdir","path":"A/New","parent_folder_id":null})", "A/New"},
      {"mkdir", R"(["mkdir","A/Old",null])", "A/Old"},
      {"rename", R"({"kind":"rename","entity_id":"d2","to":"A/r.txt"})", "A/r.txt"},
      {"rename", R"(["rename","d3","A/s.txt"])", "A/s.txt"},
      {"delete", R"({"kind":"delete","entity_id":"d4","base":{"version":3}})", "d4"},
      {"delete", R"(["delete","d5"])", "d5"},
  };
  std::vector<std::int64_t> ids;
  for (const Case& c : cases) ids.push_back(enqueue("o1", c.kind, c.payload));
  // Matches no target, yet is still listed by kind below, because the kind is a column of its own.
  const std::int64_t unreadable = enqueue("o1", "create", "not json");
  enqueue("o2", "create", R"(["create","A/d.txt",null,1,2])");
  // Each lookup must give exactly one row. The row of o2 has the same kind and target as the
  // fourth case, so a lookup that ignored the organisation would return two.
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_THAT(ids_of(store().pending_ops_for("o1", cases[i].kind, cases[i].target)),
                ElementsAre(ids[i]))
        << cases[i].payload;
  }
  // Another kind, another target: nothing.
  EXPECT_THAT(ids_of(store().pending_ops_for("o1", "create", "A/u.txt")), IsEmpty());
  // d1 appears only as the entity of the uploads, so neither the entity of another kind nor its id
  // may answer for a delete.
  EXPECT_THAT(ids_of(store().pending_ops_for("o1", "delete", "d1")), IsEmpty());
  EXPECT_THAT(ids_of(store().pending_ops_of_kind("o1", "create")),
              ElementsAre(ids[2], ids[3], unreadable));
}

// Looking for a row by its target reads the queue's index for that target only, whatever the
// length of the queue: adding the thousandth row must not read the other 999.
TEST_F(QueueTest, FindingARowByItsTargetSearchesTheQueuesIndex) {
  // SQLite uses an index on an expression only when the query writes that expression the same way
  // as the index does. An edit to either side alone would keep the results right but turn the
  // lookup into a longer read of the queue, and only the query plan shows that.
  RawDb raw(db_path());
  const std::string plan = raw.query_plan(std::string(QUEUED_FOR_TARGET_SQL));
  EXPECT_THAT(plan, ::testing::HasSubstr("USING INDEX pending_op_target (organisation_id=? AND "
                                         "kind=? AND <expr>=?)"))
      << plan;
  // Without a target the same index still serves, through its first two columns, so listing by
  // kind needs no index of its own.
  EXPECT_THAT(raw.query_plan(std::string(QUEUED_OF_KIND_SQL)),
              ::testing::HasSubstr("USING INDEX pending_op_target (organisation_id=? AND kind=?)"));
}

}  // namespace
}  // namespace yavorn::state::testing
