// Pages of the change feed and of the full listing: keys, defaults, both forms, refusals.

#include "wire/change_feed.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "wire/record_reader.h"
#include "wire_test_support.h"

namespace yavorn::wire {
namespace {

using test::check_reads;
using test::ReadCase;

// The tail of the refusal for an unlisted kind, spliced into one expected text in each of the
// three record tests below. Messages are compared as whole text, so a kind that is added, renamed
// or moved in the reader's list has to change here in the same order.
constexpr const char* kFiveKinds =
    "one of `folder`, `document`, `project-root`, `project-inbox`, `project-document`";

// Sets only the three required keys. The four optional fields keep the values `DeltaChange` starts
// with, so a case that expects this result also claims that the reader left those fields alone.
DeltaChange change(EntityType type, std::string id, ChangeType kind) {
  DeltaChange c;
  c.entity_type = type;
  c.entity_id = std::move(id);
  c.change_type = kind;
  return c;
}

// With nothing but the cursor set, this is the expected value for texts that omit the other five
// keys, and equally for texts where `accessKey` or `organisationWritable` is null.
DeltaPage page(std::string cursor) {
  DeltaPage p;
  p.cursor = std::move(cursor);
  return p;
}

// Unlike `page`, this takes an optional cursor, because a listing page without one is valid and
// means that no further page follows.
TreePage tree(std::vector<DriveEntry> entries, std::optional<std::string> cursor) {
  TreePage t;
  t.entries = std::move(entries);
  t.cursor = std::move(cursor);
  return t;
}

// Null and absence differ by key. `accessKey` and `organisationWritable` accept null, while
// `resync` and `changes` may be left out but refuse it. Columns depend on how far the reader got:
// `"changes":null` is refused at column 28, the last letter of `null`, but `"changes":{}` at
// column 24, the colon, because the brace has not been consumed yet.
TEST(DeltaPages, ReadWithTheirDefaultsAndRefusals) {
  DeltaPage full;
  full.cursor = "c2";
  full.resync = true;
  // A list element may use the array form inside either form of the page.
  // `["document","d","delete"]` stops after the third position and still gives a complete change.
  full.changes = {change(EntityType::Document, "d", ChangeType::Delete)};
  full.has_more = true;
  full.organisation_writable = false;
  full.access_key = "k";

  // A repeated key is refused at the key itself, before its second value is read: in
  // `{"cursor":"c","cursor":"d"}` the second key closes at column 22. A surplus array element is
  // refused at its first character, so the seventh value of `["c",false,[],false,null,null,1]` is
  // reported at column 31.
  const ReadCase<DeltaPage> cases[] = {
      // Only the cursor: every other key at its absent value.
      {R"({"cursor":"c"})", page("c")},
      {R"({"cursor":"","accessKey":null,"organisationWritable":null})", page("")},
      {R"({"hasMore":true,"changes":[{"entityType":"document","entityId":"d","changeType":"delete"}],)"
       R"("accessKey":"k","organisationWritable":false,"resync":true,"cursor":"c2"})",
       full},
      // Keys of another record are keys outside this one.
      {R"({"cursor":"c","entries":[1,{"a":[]}]})", page("c")},
      // Array form: the cursor alone is a whole page.
      {R"(["c"])", page("c")},
      {R"(["c2",true,[["document","d","delete"]],true,false,"k"])", full},
      {"[]", "invalid length 0, expected struct DeltaPage with 6 elements at line 1 column 2"},
      {R"(["c",false,[],false,null,null,1])", "trailing characters at line 1 column 31"},
      // A resync answer still carries a cursor.
      {R"({"resync":true})", "missing field `cursor` at line 1 column 15"},
      {R"({"cursor":"c","changes":null})",
       "invalid type: null, expected a sequence at line 1 column 28"},
      {R"({"cursor":"c","changes":{}})",
       "invalid type: map, expected a sequence at line 1 column 24"},
      {R"({"cursor":"c","resync":null})",
       "invalid type: null, expected a boolean at line 1 column 27"},
      {R"({"cursor":"c","hasMore":"true"})",
       R"(invalid type: string "true", expected a boolean at line 1 column 30)"},
      {R"({"cursor":"c","organisationWritable":1})",
       "invalid type: integer `1`, expected a boolean at line 1 column 38"},
      {R"({"cursor":5})", "invalid type: integer `5`, expected a string at line 1 column 11"},
      {R"({"cursor":"c","cursor":"d"})", "duplicate field `cursor` at line 1 column 22"},
      {R"("c")", R"(invalid type: string "c", expected struct DeltaPage at line 1 column 3)"},
      // One unreadable change fails the whole page, at the change's own fault.
      {R"({"cursor":"c","changes":[{"entityType":"Folder","entityId":"e","changeType":"upsert"}]})",
       fmt::format("unknown variant `Folder`, expected {} at line 1 column 47", kFiveKinds)},
      {R"({"cursor":"c","changes":[["folder","e","upsert"],["folder","e"]]})",
       "invalid length 2, expected struct DeltaChange with 7 elements at line 1 column 63"},
  };
  check_reads(cases);
}

// The array order is entityType, entityId, changeType, projectId, parentFolderId, name, path. With
// the required keys in front, an array may stop after three elements. Missing keys are reported at
// the closing brace, once the object has been read, whereas a bad value stops the read on the
// spot: `Folder` is refused at column 22 although `changeType` is missing too.
TEST(DeltaChanges, ReadWithTheirDefaultsAndRefusals) {
  // Fills all seven fields with distinct texts, so a reader that swapped two positions of the
  // array form, or two keys of the object form, would not match.
  DeltaChange located = change(EntityType::ProjectInbox, "i", ChangeType::Upsert);
  located.project_id = "p";
  located.parent_folder_id = "f";
  located.name = "Inbox";
  located.path = "Projects/P/Inbox";

  DeltaChange named = change(EntityType::Folder, "e", ChangeType::Delete);
  // Only the path is set, although it ends in `n` and the text gives `"name":null`. The reader
  // must not work out a name from the path.
  named.path = "a/n";

  const ReadCase<DeltaChange> cases[] = {
      {R"(["folder","e","delete"])", change(EntityType::Folder, "e", ChangeType::Delete)},
      {R"(["project-inbox","i","upsert","p","f","Inbox","Projects/P/Inbox"])", located},
      // Keys in any order; an extra key holding objects of arrays is skipped.
      {R"({"path":"Projects/P/Inbox","x":{"a":[[1],{"b":[]}]},"name":"Inbox",)"
       R"("parentFolderId":"f","projectId":"p","changeType":"upsert","entityId":"i",)"
       R"("entityType":"project-inbox"})",
       located},
      // Both enumeration forms; null optional keys read as absent.
      {R"({"entityType":{"folder":null},"entityId":"e","changeType":{"delete":null},)"
       R"("projectId":null,"name":null,"path":"a/n"})",
       named},
      {R"(["folder","e"])",
       "invalid length 2, expected struct DeltaChange with 7 elements at line 1 column 14"},
      {"[]", "invalid length 0, expected struct DeltaChange with 7 elements at line 1 column 2"},
      {R"(["folder","e","upsert","p","f","n","a/n",1])", "trailing characters at line 1 column 42"},
      // Required keys are tested in declaration order.
      {R"({"changeType":"upsert"})", "missing field `entityType` at line 1 column 23"},
      {R"({"entityType":"folder","changeType":"upsert"})",
       "missing field `entityId` at line 1 column 45"},
      {R"({"entityType":"folder","entityId":"e"})",
       "missing field `changeType` at line 1 column 38"},
      // An unlisted kind is refused at once, before any missing key is considered.
      {R"({"entityType":"Folder","entityId":"e"})",
       fmt::format("unknown variant `Folder`, expected {} at line 1 column 22", kFiveKinds)},
      {R"({"entityType":"folder","entityId":"e","changeType":"remove"})",
       "unknown variant `remove`, expected `upsert` or `delete` at line 1 column 59"},
      {R"({"entityType":{"folder":1},"entityId":"e","changeType":"upsert"})",
       "invalid type: integer `1`, expected unit at line 1 column 25"},
      {R"({"entityType":"folder","entityId":1,"changeType":"upsert"})",
       "invalid type: integer `1`, expected a string at line 1 column 35"},
      {R"({"entityType":"folder","entityId":"e","changeType":"upsert","projectId":null,"projectId":"p"})",
       "duplicate field `projectId` at line 1 column 88"},
  };
  check_reads(cases);
}

// Neither key is required here, in contrast to `DeltaPage`, which refuses a text without a cursor.
// A null cursor counts as absent, but `entries` must be a sequence whenever the key is there, so
// null is refused for it.
TEST(TreePages, ReadWithTheirDefaultsAndRefusals) {
  DriveEntry folder;
  folder.entity_type = EntityType::Folder;
  folder.entity_id = "a";
  folder.path = "A";
  folder.name = "A";
  // Copies the folder and then replaces all four fields set above, so nothing of the folder
  // remains. The matching text writes this entry as an array with nulls at positions 2 and 3, next
  // to a folder written as an object: the form is chosen per element, not per list.
  DriveEntry document = folder;
  document.entity_type = EntityType::Document;
  document.entity_id = "b";
  document.path = "A/b.txt";
  document.name = "b.txt";

  const ReadCase<TreePage> cases[] = {
      // Both empty forms end a full listing: no entries, no cursor.
      {"{}", TreePage{}},
      {"[]", TreePage{}},
      {R"({"cursor":null})", TreePage{}},
      // No entries, but another page to ask for.
      {R"({"entries":[],"cursor":"next"})", tree({}, "next")},
      {R"([[],"next"])", tree({}, "next")},
      {R"({"entries":[{"entityType":"folder","entityId":"a","path":"A","name":"A"},)"
       R"(["document","b",null,null,"A/b.txt","b.txt"]],"cursor":"n"})",
       tree({folder, document}, "n")},
      {R"([[],"c",1])", "trailing characters at line 1 column 9"},
      {R"({"entries":null})", "invalid type: null, expected a sequence at line 1 column 15"},
      {R"({"entries":{}})", "invalid type: map, expected a sequence at line 1 column 11"},
      {R"({"cursor":1})", "invalid type: integer `1`, expected a string at line 1 column 11"},
      // One entry of an unlisted kind fails the whole page.
      {R"({"entries":[{"entityType":"folder","entityId":"a","path":"A","name":"A"},)"
       R"({"entityType":"shortcut","entityId":"b","path":"B","name":"B"}],"cursor":"n"})",
       fmt::format("unknown variant `shortcut`, expected {} at line 1 column 97", kFiveKinds)},
  };
  check_reads(cases);
}

TEST(DeltaChanges, ReadListKeepsTheArrayOrder) {
  JsonReader r(R"([{"entityType":"folder","entityId":"a","changeType":"upsert"},)"
               R"(["document","b","delete"]])");
  std::vector<DeltaChange> list;
  // Stops the test on a refusal and prints the reader's own error, since the checks below mean
  // nothing unless the list was read.
  ASSERT_TRUE(DeltaChange::read_list(r, list)) << r.error().text();
  // Must be an ASSERT: indexing a shorter list below would be undefined behaviour.
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0], change(EntityType::Folder, "a", ChangeType::Upsert));
  EXPECT_EQ(list[1], change(EntityType::Document, "b", ChangeType::Delete));
}

}  // namespace
}  // namespace yavorn::wire
