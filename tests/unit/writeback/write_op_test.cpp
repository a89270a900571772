// The queued write operation: its payload byte for byte, reading it back in both forms, the
// reader's refusals, and the duplicate check of the queue.
#include <gtest/gtest.h>

#include "unit/writeback/writeback_fixture.h"
#include "writeback/write_op.h"

namespace yavorn::writeback {
namespace {

using testing::WritebackTest;

// The expected texts are compared whole, so a member written out of order, a stray space or a
// left-out null all fail here. Only the members an operation always writes are covered; `sent` and
// `base` have their own test below.
TEST(WriteOpPayload, KeepsDeclarationOrderAndWritesAbsentParentsAsNull) {
  // The modification time is signed: a file dated before the epoch keeps its minus sign.
  EXPECT_EQ(WriteOp(WriteOp::Upload{"e1", "Organisation/a.pdf", 10, -5}).serialize(),
            R"({"kind":"upload","entity_id":"e1","path":"Organisation/a.pdf","size":10,)"
            R"("mtime_ms":-5})");
  // An absent parent is written as null instead of being left out, and a size or time of 0 is
  // still written.
  EXPECT_EQ(WriteOp(WriteOp::Create{"Organisation/n.txt", std::nullopt, 0, 0}).serialize(),
            R"({"kind":"create","path":"Organisation/n.txt","parent_folder_id":null,"size":0,)"
            R"("mtime_ms":0})");
  EXPECT_EQ(WriteOp(WriteOp::Create{"Organisation/F/n.txt", "f1", 3, 7}).serialize(),
            R"({"kind":"create","path":"Organisation/F/n.txt","parent_folder_id":"f1","size":3,)"
            R"("mtime_ms":7})");
  // Both ends of the integer ranges must come out digit for digit. A writer that went through a
  // double would round 18446744073709551615 up to 18446744073709551616.
  EXPECT_EQ(
      WriteOp(WriteOp::Drop{"Projects/P/_Inbox/d.pdf", "p1", 18446744073709551615ull, INT64_MIN})
          .serialize(),
      R"({"kind":"drop","path":"Projects/P/_Inbox/d.pdf","project_id":"p1",)"
      R"("size":18446744073709551615,"mtime_ms":-9223372036854775808})");
  EXPECT_EQ(WriteOp(WriteOp::Mkdir{"Organisation/F", std::nullopt}).serialize(),
            R"({"kind":"mkdir","path":"Organisation/F","parent_folder_id":null})");
  EXPECT_EQ(WriteOp(WriteOp::Rename{"e2", "Organisation/b.pdf"}).serialize(),
            R"({"kind":"rename","entity_id":"e2","to":"Organisation/b.pdf"})");
  EXPECT_EQ(WriteOp(WriteOp::Delete{"e3"}).serialize(), R"({"kind":"delete","entity_id":"e3"})");
}

TEST(WriteOpPayload, EscapesOnlyWhatJsonRequires) {
  const std::string text = "q\"b\\s\b\f\n\r\t\x01\x1f\x7f/\xc3\xa9";
  EXPECT_EQ(WriteOp(WriteOp::Delete{text}).serialize(),
            "{\"kind\":\"delete\",\"entity_id\":\"q\\\"b\\\\s\\b\\f\\n\\r\\t\\u0001\\u001f\x7f/"
            "\xc3\xa9\"}");
}

TEST(WriteOpPayload, EveryVariantReadsBackEqual) {
  const std::string odd = "a \"quoted\" \\ path\n\t\x02 \xe2\x80\xa6";
  // Each optional parent appears both absent and present, and the odd text goes through each kind
  // at least once, so an escape that the writer makes and the reader does not undo shows up as an
  // inequality.
  const std::vector<WriteOp> ops = {
      WriteOp::Upload{"e1", odd, 0, 0},
      WriteOp::Upload{"e1", "p", 1, -1'700'000'000'000},
      WriteOp::Create{odd, std::nullopt, 5, 6},
      WriteOp::Create{"p", odd, 5, 6},
      WriteOp::Drop{odd, "p1", 18446744073709551615ull, INT64_MAX},
      WriteOp::Mkdir{"p", std::nullopt},
      WriteOp::Mkdir{odd, "f"},
      WriteOp::Rename{"e", odd},
      WriteOp::Delete{odd},
  };
  for (const WriteOp& op : ops) {
    auto read = WriteOp::deserialize(op.serialize());
    ASSERT_TRUE(read) << op.serialize() << ": " << read.error().display();
    // Equality leaves `sent` and `base` out, so this proves the round trip only for the other
    // members. The test of those two compares the written text instead.
    EXPECT_EQ(*read, op) << op.serialize();
    EXPECT_EQ(read->kind(), op.kind());
  }
}

TEST(WriteOpPayload, EqualityCountsEveryMember) {
  // An absent parent and an empty one are different operations: the first is written as null, the
  // second as "".
  EXPECT_NE(WriteOp(WriteOp::Create{"p", std::nullopt, 1, 2}),
            WriteOp(WriteOp::Create{"p", "", 1, 2}));
  // Names compare byte for byte, so a rename that changes only the case of a letter is an
  // operation of its own.
  EXPECT_NE(WriteOp(WriteOp::Rename{"e", "A"}), WriteOp(WriteOp::Rename{"e", "a"}));
  // The kind counts too: operations on the same entity are unequal when their kinds differ.
  EXPECT_NE(WriteOp(WriteOp::Rename{"e", "a"}), WriteOp(WriteOp::Delete{"e"}));
  EXPECT_EQ(WriteOp(WriteOp::Upload{"e", "p", 1, 2}), WriteOp(WriteOp::Upload{"e", "p", 1, 2}));
}

// `sent` and `base` are written last and only when present, so the rows of an older agent read
// as before and the rows written now read back whole.
TEST(WriteOpPayload, TheSendRecordAndTheDeletedRevisionGoLastAndOnlyWhenPresent) {
  struct Case {
    WriteOp op;
    std::string payload;
  };
  // Presence is what counts, not content: an empty `Sent{}` is still written, with an empty
  // candidates list. A base writes version and checksum each time, as null when unknown, but name
  // and parent_id come as a pair that depends on the name. Without a name neither is written; with
  // a name and no folder, parent_id is written as null.
  const std::vector<Case> cases = {
      {WriteOp::Create{"p", "f", 3, 7, WriteOp::Sent{{"d1", "d\"2"}}},
       R"({"kind":"create","path":"p","parent_folder_id":"f","size":3,"mtime_ms":7,)"
       R"("sent":{"candidates":["d1","d\"2"]}})"},
      {WriteOp::Create{"p", std::nullopt, 3, 7, WriteOp::Sent{}},
       R"({"kind":"create","path":"p","parent_folder_id":null,"size":3,"mtime_ms":7,)"
       R"("sent":{"candidates":[]}})"},
      {WriteOp::Drop{"p", "pr", 1, 2, WriteOp::Sent{{"x"}}},
       R"({"kind":"drop","path":"p","project_id":"pr","size":1,"mtime_ms":2,)"
       R"("sent":{"candidates":["x"]}})"},
      {WriteOp::Delete{"e", WriteOp::Base{4, "c=="}},
       R"({"kind":"delete","entity_id":"e","base":{"version":4,"checksum":"c=="}})"},
      {WriteOp::Delete{"e", WriteOp::Base{std::nullopt, std::nullopt}},
       R"({"kind":"delete","entity_id":"e","base":{"version":null,"checksum":null}})"},
      {WriteOp::Delete{"e", WriteOp::Base{4, "c==", "a.txt", "f"}},
       R"({"kind":"delete","entity_id":"e","base":{"version":4,"checksum":"c==",)"
       R"("name":"a.txt","parent_id":"f"}})"},
      {WriteOp::Upload{"e", "p", 1, 2, WriteOp::Base{3, "c", "n.txt", "f"}},
       R"({"kind":"upload","entity_id":"e","path":"p","size":1,"mtime_ms":2,)"
       R"("base":{"version":3,"checksum":"c","name":"n.txt","parent_id":"f"}})"},
      // A name with no folder: the top of the drive.
      {WriteOp::Rename{"e", "t", WriteOp::Base{std::nullopt, std::nullopt, "n", std::nullopt}},
       R"({"kind":"rename","entity_id":"e","to":"t",)"
       R"("base":{"version":null,"checksum":null,"name":"n","parent_id":null}})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.op.serialize(), c.payload);
    auto read = WriteOp::deserialize(c.payload);
    ASSERT_TRUE(read) << c.payload << ": " << read.error().display();
    // The text is compared a second time, not the operation, because == would accept a reader that
    // dropped `sent` or `base`.
    EXPECT_EQ(read->serialize(), c.payload);
  }
  // Rows without them, in both forms, read with them absent.
  for (const std::string& older :
       {std::string(R"({"kind":"delete","entity_id":"e"})"), std::string(R"(["delete","e"])")}) {
    // The array form carries the kind first and then the members by position, so ["delete","e"]
    // means the same as the object with entity_id "e".
    auto read = WriteOp::deserialize(older);
    ASSERT_TRUE(read) << older;
    EXPECT_FALSE(std::get<WriteOp::Delete>(read->op).base) << older;
  }
  for (const std::string& older :
       {std::string(R"({"kind":"upload","entity_id":"e","path":"p","size":1,"mtime_ms":2})"),
        std::string(R"(["upload","e","p",1,2])")}) {
    auto read = WriteOp::deserialize(older);
    ASSERT_TRUE(read) << older;
    EXPECT_FALSE(std::get<WriteOp::Upload>(read->op).base) << older;
  }
  for (const std::string& older : {std::string(R"({"kind":"rename","entity_id":"e","to":"t"})"),
                                   std::string(R"(["rename","e","t"])")}) {
    auto read = WriteOp::deserialize(older);
    ASSERT_TRUE(read) << older;
    EXPECT_FALSE(std::get<WriteOp::Rename>(read->op).base) << older;
  }
  // A delete's base written before names were recorded reads without them.
  auto named = WriteOp::deserialize(R"({"kind":"delete","entity_id":"e","base":{"version":1}})");
  ASSERT_TRUE(named);
  // The base itself must be there, since it is dereferenced; only its name is absent. The payload
  // also leaves out the checksum, so a base reads with just some of its members.
  EXPECT_FALSE(std::get<WriteOp::Delete>(named->op).base->name);
  // In the array form the null has to hold the parent's place: the four elements after the kind
  // are path, parent, size and time.
  auto create = WriteOp::deserialize(R"(["create","p",null,1,2])");
  ASSERT_TRUE(create);
  EXPECT_FALSE(std::get<WriteOp::Create>(create->op).sent);
  // A send record is no part of what the operation is: the queue finds it queued either way.
  EXPECT_EQ(WriteOp(WriteOp::Create{"p", std::nullopt, 1, 2, WriteOp::Sent{{"d"}}}),
            WriteOp(WriteOp::Create{"p", std::nullopt, 1, 2}));
  // A delete of an entity already queued for deletion is therefore a duplicate, even when the two
  // were decided on different revisions.
  EXPECT_EQ(WriteOp(WriteOp::Delete{"e", WriteOp::Base{1, "c"}}), WriteOp(WriteOp::Delete{"e"}));
  // Nor is the state an edit or a move was decided on.
  EXPECT_EQ(WriteOp(WriteOp::Upload{"e", "p", 1, 2, WriteOp::Base{1, "c", "n", "f"}}),
            WriteOp(WriteOp::Upload{"e", "p", 1, 2}));
  EXPECT_EQ(WriteOp(WriteOp::Rename{"e", "t", WriteOp::Base{1, "c", "n", "f"}}),
            WriteOp(WriteOp::Rename{"e", "t"}));
}

// Each payload is complete but for its last member, so the refusal can only come from `sent` or
// `base`. A create without parent_folder_id is fine by itself, as the accepting cases below show.
// Unlike a base, which may lack members, a send record must have its candidates: "sent":{} is
// refused.
TEST(WriteOpPayload, ASendRecordOrBaseOfAnotherShapeDoesNotRead) {
  for (const std::string& payload : {
           std::string(R"({"kind":"create","path":"p","size":1,"mtime_ms":2,"sent":[]})"),
           std::string(R"({"kind":"create","path":"p","size":1,"mtime_ms":2,"sent":{}})"),
           std::string(R"({"kind":"drop","path":"p","project_id":"x","size":1,"mtime_ms":2,)"
                       R"("sent":{"candidates":[1]}})"),
           std::string(R"({"kind":"delete","entity_id":"e","base":"v1"})"),
           std::string(R"({"kind":"delete","entity_id":"e","base":{"version":"1"}})"),
           std::string(R"({"kind":"delete","entity_id":"e","base":{"checksum":5}})"),
           std::string(R"({"kind":"delete","entity_id":"e","base":{"name":5}})"),
           std::string(R"({"kind":"rename","entity_id":"e","to":"t","base":{"parent_id":[]}})"),
           std::string(R"({"kind":"upload","entity_id":"e","path":"p","size":1,"mtime_ms":2,)"
                       R"("base":"v1"})"),
       }) {
    auto read = WriteOp::deserialize(payload);
    EXPECT_FALSE(read) << payload;
    // EXPECT_FALSE does not leave the loop, so the error is asked for only when there is one and
    // the remaining payloads are still tried.
    if (!read) {
      EXPECT_EQ(read.error().kind(), EngineError::Kind::Decode) << payload;
    }
  }
}

// A payload the writer would not necessarily produce, with the operation it must be read as.
struct Accepted {
  std::string payload;
  WriteOp expected;
};

class WriteOpReaderAccepts : public ::testing::TestWithParam<Accepted> {};

TEST_P(WriteOpReaderAccepts, ReadsTheOperation) {
  auto read = WriteOp::deserialize(GetParam().payload);
  ASSERT_TRUE(read) << read.error().display();
  EXPECT_EQ(*read, GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Forms, WriteOpReaderAccepts,
    ::testing::Values(
        // The kind after the members, the members in any order, other members passed over.
        Accepted{R"({"mtime_ms":-2,"size":1,"extra":{"a":[1,{"b":null}]},"path":"p",)"
                 R"("entity_id":"e","kind":"upload"})",
                 WriteOp::Upload{"e", "p", 1, -2}},
        Accepted{R"({"kind":"create","path":"p","size":0,"mtime_ms":0})",
                 WriteOp::Create{"p", std::nullopt, 0, 0}},
        Accepted{R"({"kind":"mkdir","path":"p","parent_folder_id":"f"})", WriteOp::Mkdir{"p", "f"}},
        Accepted{R"(["mkdir","p",null])", WriteOp::Mkdir{"p", std::nullopt}},
        Accepted{R"(["drop","p","pr",4,5])", WriteOp::Drop{"p", "pr", 4, 5}},
        Accepted{" \n\t{\"kind\":\"delete\",\"entity_id\":\"e\"}\r\n ", WriteOp::Delete{"e"}},
        Accepted{R"({"kind":"rename","entity_id":"e","to":"a\u00e9\/b"})",
                 WriteOp::Rename{"e", "a\xc3\xa9/b"}}));

// A payload that must fail, with the complete message expected for it.
struct Refused {
  std::string payload;
  std::string error;
};

class WriteOpReaderRefuses : public ::testing::TestWithParam<Refused> {};

TEST_P(WriteOpReaderRefuses, WithTheReadersText) {
  auto read = WriteOp::deserialize(GetParam().payload);
  ASSERT_FALSE(read) << GetParam().payload;
  EXPECT_EQ(read.error().kind(), EngineError::Kind::Decode);
  // Columns count from 1 and name the last character read. In {"kind":"delete","kind":"delete"}
  // the first member and its comma end at column 17, and the second key's closing quote is at 23,
  // so the duplicate is reported before its value is read. A newline starts the count again, and
  // empty input gives column 0.
  EXPECT_EQ(read.error().message(), GetParam().error) << GetParam().payload;
}

// The order of the kinds is part of the message, so a new or moved kind changes the text expected
// here.
const std::string kExpectedKinds = "one of `upload`, `create`, `drop`, `mkdir`, `rename`, `delete`";

// The variant's members are checked before any text after the value: {"kind":"delete"} x reports
// the missing entity_id, while the same tail after a complete delete reports trailing characters.
// An integer outside the range is an invalid value, as with -1 for a size or 2^63 for a time; a
// fraction, boolean or string is an invalid type. Array lengths leave out the kind, so
// ["upload","e","p"] has length 2, and a list that is too long gets another wording than one that
// is too short.
INSTANTIATE_TEST_SUITE_P(
    Texts, WriteOpReaderRefuses,
    ::testing::Values(
        // The JSON text and the kind: with the position.
        Refused{"", "EOF while parsing a value at line 1 column 0"},
        Refused{"x", "expected value at line 1 column 1"},
        Refused{R"({"kind":"delete","entity_id":"e"} x)",
                "trailing characters at line 1 column 35"},
        Refused{R"("upload")",
                "invalid type: string \"upload\", expected internally tagged enum WriteOp at "
                "line 1 column 8"},
        Refused{"5",
                "invalid type: integer `5`, expected internally tagged enum WriteOp at line 1 "
                "column 1"},
        Refused{"{}", "missing field `kind` at line 1 column 2"},
        Refused{"[]", "missing field `kind` at line 1 column 2"},
        Refused{R"({"entity_id":"e"})", "missing field `kind` at line 1 column 17"},
        Refused{R"({"kind":"delete","kind":"delete"})",
                "duplicate field `kind` at line 1 column 23"},
        Refused{R"({"kind":5})",
                "invalid type: integer `5`, expected variant identifier at line 1 column 9"},
        Refused{R"([true,"e"])",
                "invalid type: boolean `true`, expected variant identifier at line 1 column 5"},
        Refused{R"({"kind":"Upload"})",
                "unknown variant `Upload`, expected " + kExpectedKinds + " at line 1 column 16"},
        Refused{"{\n\"kind\": \"nope\"}",
                "unknown variant `nope`, expected " + kExpectedKinds + " at line 2 column 14"},
        // The variant's members: no position.
        Refused{R"({"kind":"delete"})", "missing field `entity_id`"},
        Refused{R"({"kind":"delete"} x)", "missing field `entity_id`"},
        Refused{R"({"kind":"upload","entity_id":"e","path":"p","size":1})",
                "missing field `mtime_ms`"},
        Refused{R"({"kind":"delete","entity_id":"a","entity_id":"b"})",
                "duplicate field `entity_id`"},
        Refused{R"({"kind":"delete","entity_id":7})",
                "invalid type: integer `7`, expected a string"},
        Refused{R"({"kind":"rename","entity_id":"e","to":null})",
                "invalid type: null, expected a string"},
        Refused{R"({"kind":"mkdir","path":"p","parent_folder_id":[]})",
                "invalid type: sequence, expected a string"},
        Refused{R"({"kind":"drop","path":{},"project_id":"p","size":1,"mtime_ms":1})",
                "invalid type: map, expected a string"},
        Refused{R"({"kind":"upload","entity_id":"e","path":"p","size":-1,"mtime_ms":0})",
                "invalid value: integer `-1`, expected u64"},
        Refused{R"({"kind":"upload","entity_id":"e","path":"p","size":1.5,"mtime_ms":0})",
                "invalid type: floating point `1.5`, expected u64"},
        Refused{R"({"kind":"upload","entity_id":"e","path":"p","size":true,"mtime_ms":0})",
                "invalid type: boolean `true`, expected u64"},
        Refused{R"({"kind":"upload","entity_id":"e","path":"p","size":1,)"
                R"("mtime_ms":9223372036854775808})",
                "invalid value: integer `9223372036854775808`, expected i64"},
        Refused{R"({"kind":"upload","entity_id":"e","path":"p","size":1,"mtime_ms":"0"})",
                "invalid type: string \"0\", expected i64"},
        // The array form's lengths.
        Refused{R"(["upload","e","p"])",
                "invalid length 2, expected struct variant WriteOp::Upload with 4 elements"},
        Refused{R"(["mkdir"])",
                "invalid length 0, expected struct variant WriteOp::Mkdir with 2 elements"},
        Refused{R"(["delete","e","x"])", "invalid length 2, expected 1 element in sequence"},
        Refused{R"(["rename","e","t",1])", "invalid length 3, expected 2 elements in sequence"}));

// The result tells whether a row was inserted: true for a new operation, false when an equal one
// already waits in that organisation's queue.
TEST_F(WritebackTest, QueueInsertsOnceAndOnlyForEqualOperations) {
  const WriteOp upload = WriteOp::Upload{"e1", "Organisation/a.pdf", 10, 5};
  EXPECT_EQ(writeback->queue("o1", upload), true);
  EXPECT_EQ(writeback->queue("o1", upload), false);
  // Another size is another operation; another organisation has its own queue.
  EXPECT_EQ(writeback->queue("o1", WriteOp::Upload{"e1", "Organisation/a.pdf", 11, 5}), true);
  EXPECT_EQ(writeback->queue("o2", upload), true);
  EXPECT_EQ(writeback->queue("o1", WriteOp::Create{"Organisation/n", std::nullopt, 1, 1}), true);
  // The parent is part of the operation, so the same path under "f" does not match the row queued
  // with no parent.
  EXPECT_EQ(writeback->queue("o1", WriteOp::Create{"Organisation/n", "f", 1, 1}), true);
  EXPECT_EQ(writeback->queue("o1", WriteOp::Create{"Organisation/n", "f", 1, 1}), false);

  // Of the six calls for o1, the two that returned false left no row; the other four stand in the
  // order they were queued.
  EXPECT_EQ(
      queued("o1"),
      (std::vector<std::string>{
          R"(upload {"kind":"upload","entity_id":"e1","path":"Organisation/a.pdf","size":10,"mtime_ms":5})",
          R"(upload {"kind":"upload","entity_id":"e1","path":"Organisation/a.pdf","size":11,"mtime_ms":5})",
          R"(create {"kind":"create","path":"Organisation/n","parent_folder_id":null,"size":1,"mtime_ms":1})",
          R"(create {"kind":"create","path":"Organisation/n","parent_folder_id":"f","size":1,"mtime_ms":1})"}));
  EXPECT_EQ(queued("o2").size(), 1u);
}

TEST_F(WritebackTest, QueuePassesOverRowsThatDoNotRead) {
  // A damaged row of the same kind, and a row whose kind column disagrees with its payload.
  ASSERT_TRUE(store->enqueue_pending_op("o1", "delete", R"({"kind":"delete")"));
  // This payload equals the delete queued next, but its kind column says rename, so it must not
  // count as that delete.
  ASSERT_TRUE(store->enqueue_pending_op("o1", "rename", R"({"kind":"delete","entity_id":"e"})"));
  EXPECT_EQ(writeback->queue("o1", WriteOp::Delete{"e"}), true);
  // The row just inserted is found although two unusable rows stand before it.
  EXPECT_EQ(writeback->queue("o1", WriteOp::Delete{"e"}), false);
  // The two planted rows stay in the queue beside the one inserted: passing over a row does not
  // remove it.
  EXPECT_EQ(queued("o1").size(), 3u);
}

}  // namespace
}  // namespace yavorn::writeback
