// Drive entries and their register columns: the fourteen keys, presence classes, the three
// states of a register, number forms, the array form, and texts kept whole.

#include "wire/drive_entry.h"

#include <gtest/gtest.h>

#include <string>

#include "wire/record_reader.h"
#include "wire_test_support.h"

namespace yavorn::wire {
namespace {

using test::check_reads;
using test::ReadCase;

// An entry object holding the four required keys, then `more` members.
std::string entry_with(std::string_view more) {
  // The fixed part is 59 characters long, so `more` starts at column 60 and must bring its own
  // leading comma. Expected columns are counted from there: in `,"size":-1` the comma is at 60,
  // the key at 61 to 66, the colon at 67, and the number ends at 69. Changing any of the four
  // values moves the columns of the refusals built on this helper.
  return std::string(R"({"entityType":"folder","entityId":"e","path":"p","name":"n")") +
         std::string(more) + "}";
}

// The value that `entry_with("")` reads as. The four texts here and in that helper must be kept
// the same.
DriveEntry minimal() {
  DriveEntry e;
  e.entity_type = EntityType::Folder;
  e.entity_id = "e";
  e.path = "p";
  e.name = "n";
  return e;
}

// Builds an expected entry from a fresh minimal one and a small edit, so a row of the table states
// only what differs and no row can affect another.
template <class Change>
DriveEntry minimal_and(Change change) {
  DriveEntry e = minimal();
  change(e);
  return e;
}

// The parameters follow the order of the array form: number, title, revision, status, date. The
// last three may be left out, but an earlier gap has to be passed as `std::nullopt`.
RegisterColumns register_of(std::optional<std::string> number, std::optional<std::string> title,
                            std::optional<std::string> revision = {},
                            std::optional<std::string> status = {},
                            std::optional<std::string> date = {}) {
  return RegisterColumns{std::move(number), std::move(title), std::move(revision),
                         std::move(status), std::move(date)};
}

// The array order is entityType, entityId, projectId, parentFolderId, path, name, size,
// contentType, modifiedAt, checksum, version, readOnly, writable, register. The last required
// value is at index 5, so six elements are the least that can be read, with null holding the
// places of projectId and parentFolderId.
TEST(DriveEntries, ReadWithTheirDefaultsAndRefusals) {
  DriveEntry full;
  full.entity_type = EntityType::ProjectDocument;
  full.entity_id = "d";
  full.project_id = "p";
  full.parent_folder_id = "f";
  full.path = "Projects/P/Register/d.pdf";
  full.name = "d.pdf";
  full.size = 0;
  full.content_type = "application/pdf";
  full.modified_at = "2024-05-01T10:00:00Z";
  full.checksum = "abc=";
  full.version = -3;
  // `readOnly` is a plain boolean: absent means false, and null is refused in both forms.
  // `writable` is optional and does take null, so the two flags cannot share one reading rule.
  full.read_only = true;
  full.writable = true;
  // In the array form of the entry the register is the fourteenth element and may itself be an
  // array, as the third case shows.
  full.register_columns = register_of("D-1", "T", "B", "IFC", "2024-04-30");

  // Sizes cover the whole unsigned 64-bit range. 18446744073709551615 is 2^64 - 1, which neither a
  // signed integer nor a double can hold exactly, so the digits must not pass through either. The
  // notation decides as well as the value: `1.0` and `1e3` are whole numbers but are refused as
  // floating point.
  const ReadCase<DriveEntry> cases[] = {
      // The four required keys alone: every optional key none, readOnly false.
      {entry_with(""), minimal()},
      {R"({"entityType":"project-document","entityId":"d","projectId":"p","parentFolderId":"f",)"
       R"("path":"Projects/P/Register/d.pdf","name":"d.pdf","size":0,)"
       R"("contentType":"application/pdf","modifiedAt":"2024-05-01T10:00:00Z","checksum":"abc=",)"
       R"("version":-3,"readOnly":true,"writable":true,"register":{"documentNumber":"D-1",)"
       R"("title":"T","revision":"B","status":"IFC","revisionDate":"2024-04-30"}})",
       full},
      {R"(["project-document","d","p","f","Projects/P/Register/d.pdf","d.pdf",0,)"
       R"("application/pdf","2024-05-01T10:00:00Z","abc=",-3,true,true,)"
       R"(["D-1","T","B","IFC","2024-04-30"]])",
       full},
      // Null at an optional key reads as absent.
      {entry_with(R"(,"writable":null,"size":null,"projectId":null,"register":null)"), minimal()},
      // A register has three states: none, present with some texts, present with none.
      {entry_with(R"(,"register":{})"),
       minimal_and([](DriveEntry& e) { e.register_columns = RegisterColumns{}; })},
      {entry_with(R"(,"register":[])"),
       minimal_and([](DriveEntry& e) { e.register_columns = RegisterColumns{}; })},
      {entry_with(R"(,"register":["N","T"])"),
       minimal_and([](DriveEntry& e) { e.register_columns = register_of("N", "T"); })},
      // A zero size is a size; a negative version is a version.
      {entry_with(R"(,"size":0,"version":-5)"), minimal_and([](DriveEntry& e) {
         e.size = 0;
         e.version = -5;
       })},
      {entry_with(R"(,"size":18446744073709551615)"),
       minimal_and([](DriveEntry& e) { e.size = 18446744073709551615u; })},
      // Keys outside the table are skipped whatever their value; case counts.
      {entry_with(R"(,"extra":{"deep":[[{"x":null}],-1.5e3]},"Writable":false,"readonly":"x")"),
       minimal()},
      // The array form may stop after `name`.
      {R"(["folder","e",null,null,"p","n"])", minimal()},
      {R"(["folder","e",null,null,"p","n",null,null,null,null,null,false,null,null,1])",
       "trailing characters at line 1 column 74"},
      {R"(["folder","e",null,null,"p","n",null,null,null,null,null,null])",
       "invalid type: null, expected a boolean at line 1 column 61"},
      // Required keys in the order entityType, entityId, path, name.
      {R"({"entityType":"folder","entityId":"e"})", "missing field `path` at line 1 column 38"},
      {R"({"entityType":"folder","path":"p","name":"n"})",
       "missing field `entityId` at line 1 column 45"},
      {R"({"entityType":"folder","entityId":"e","path":"p"})",
       "missing field `name` at line 1 column 49"},
      {R"({"EntityType":"folder","entityId":"e","path":"p","name":"n"})",
       "missing field `entityType` at line 1 column 60"},
      {entry_with(R"(,"readOnly":null)"),
       "invalid type: null, expected a boolean at line 1 column 75"},
      {entry_with(R"(,"register":"x")"),
       R"(invalid type: string "x", expected struct RegisterColumns at line 1 column 74)"},
      {entry_with(R"(,"register":5)"),
       "invalid type: integer `5`, expected struct RegisterColumns at line 1 column 72"},
      {entry_with(R"(,"register":true)"),
       "invalid type: boolean `true`, expected struct RegisterColumns at line 1 column 75"},
      {entry_with(R"(,"size":-1)"),
       "invalid value: integer `-1`, expected u64 at line 1 column 69"},
      {entry_with(R"(,"size":1.0)"),
       "invalid type: floating point `1.0`, expected u64 at line 1 column 70"},
      {entry_with(R"(,"size":1e3)"),
       "invalid type: floating point `1000.0`, expected u64 at line 1 column 70"},
      {entry_with(R"(,"size":"12")"),
       R"(invalid type: string "12", expected u64 at line 1 column 71)"},
      {entry_with(R"(,"version":2.5)"),
       "invalid type: floating point `2.5`, expected i64 at line 1 column 73"},
      {R"({"entityType":"folder","entityId":7})",
       "invalid type: integer `7`, expected a string at line 1 column 35"},
      // A repeated key is refused even when its first value was null.
      {entry_with(R"(,"size":null,"size":1)"), "duplicate field `size` at line 1 column 78"},
  };
  check_reads(cases);
}

// A name or path from the service is kept as the whole text: an escaped NUL does not cut it.
TEST(DriveEntries, TextsAreKeptWholeAndUntouched) {
  const auto read = read_answer<DriveEntry>(
      R"({"entityType":"document","entityId":"e","path":"a/b\u0000c.txt","name":"b\u0000c.txt",)"
      R"("checksum":"  x  ","modifiedAt":""})");
  // Reading through `read` below is only valid when it holds a value, so a refusal has to end the
  // test here.
  ASSERT_TRUE(read) << read.error().message();
  // The explicit length is essential: built from the pointer alone, the expected string would stop
  // at the NUL and hold `a/b`, 3 characters instead of 9.
  EXPECT_EQ(read->path, std::string("a/b\0c.txt", 9));
  EXPECT_EQ(read->name, std::string("b\0c.txt", 7));
  EXPECT_EQ(read->checksum, "  x  ");
  // The date is carried as plain text and not parsed, so an empty one is accepted as it stands.
  EXPECT_EQ(read->modified_at, "");
}

// None of the five keys is required, so an array of any length up to five is accepted and null
// marks a gap: `["D-1",null,"B"]` sets the number and the revision only. A sixth element is
// refused at its opening quote, column 22. Key names are matched by case, so `Title` counts as a
// foreign key and is skipped.
TEST(RegisterColumnsRecord, ReadsAnySubsetInEitherForm) {
  const ReadCase<RegisterColumns> cases[] = {
      {"{}", RegisterColumns{}},
      {"[]", RegisterColumns{}},
      {R"({"revisionDate":"R","status":"S","revision":"B","title":"T","documentNumber":"D-1"})",
       register_of("D-1", "T", "B", "S", "R")},
      {R"(["D-1",null,"B"])", register_of("D-1", std::nullopt, "B")},
      {R"({"revision":null,"Title":"x","other":[{}]})", RegisterColumns{}},
      {R"(["a","b","c","d","e","f"])", "trailing characters at line 1 column 22"},
      {R"({"title":"t","title":"u"})", "duplicate field `title` at line 1 column 20"},
      {R"({"status":1})", "invalid type: integer `1`, expected a string at line 1 column 11"},
      {R"("x")", R"(invalid type: string "x", expected struct RegisterColumns at line 1 column 3)"},
  };
  check_reads(cases);
}

TEST(RegisterColumnsRecord, OptionalReaderTellsNoneFromEmpty) {
  // The outer optional separates a register that is not there, from null, and one that is there
  // with no texts, from `{}`. Collapsing them would lose a state that drive entries depend on.
  const std::pair<const char*, std::optional<RegisterColumns>> cases[] = {
      {"null", std::nullopt},
      {"{}", RegisterColumns{}},
      {R"([null,"T"])", register_of(std::nullopt, "T")},
  };
  for (const auto& [text, expected] : cases) {
    JsonReader r(text);
    // Starts with leftover values so that the reader has to overwrite them. Null must clear the
    // whole register, and `[null,"T"]` must clear the old number as well as replace the title.
    std::optional<RegisterColumns> value = register_of("stale", "stale");
    // `finish` runs only after a successful read and makes text left over behind the value count
    // as a failure.
    ASSERT_TRUE(RegisterColumns::deserialize_option(r, value) && r.finish()) << r.error().text();
    EXPECT_EQ(value, expected) << text;
  }
}

// The good list mixes an entry in array form with one in object form, and both must arrive in the
// order of the text.
TEST(DriveEntries, ReadListKeepsTheArrayOrderAndFailsWhole) {
  JsonReader good(R"([["folder","a",null,null,"A","A"],)"
                  R"({"entityType":"document","entityId":"b","path":"A/b","name":"b"}])");
  std::vector<DriveEntry> list;
  ASSERT_TRUE(DriveEntry::read_list(good, list)) << good.error().text();
  // Guards the indexing below, which would be undefined on a shorter list.
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].entity_id, "a");
  EXPECT_EQ(list[1].entity_type, EntityType::Document);

  JsonReader bad(R"([["folder","a",null,null,"A","A"],["document","b"]])");
  std::vector<DriveEntry> none;
  EXPECT_FALSE(DriveEntry::read_list(bad, none));
  // The second entry has two elements, yet the refusal says length 4: projectId and parentFolderId
  // at indexes 2 and 3 may be missing, and path at index 4 is the first that may not. Column 50 is
  // the closing bracket of that entry, so the fault is placed at the entry and not at the end of
  // the list.
  EXPECT_EQ(bad.error().text(),
            "invalid length 4, expected struct DriveEntry with 14 elements at line 1 column 50");
}

}  // namespace
}  // namespace yavorn::wire
