// Record reading rules shared by every record: object and array forms, presence classes,
// duplicate and missing keys, keys outside the record, lists, enumerations, the envelope.

#include "wire/record_reader.h"

#include <gtest/gtest.h>

#include "wire/change_feed.h"
#include "wire/document_records.h"
#include "wire/drive_entry.h"
#include "wire/organisation.h"
#include "wire/read_grant.h"
#include "wire/upload_answer.h"
#include "wire_test_support.h"

namespace yavorn::wire {
namespace {

using test::accepted;
using test::refusal;

// Columns start at 1 with the first character, and each number shows how far the reader had got,
// so a row pins the moment of a check as well as its wording. A missing key is found only at the
// closing brace, which is character 37 in the first row. A value of the wrong type is reported at
// its own last character: `null` ends at 47 where `1` ends at 44.
TEST(RecordObjectForm, RefusalsNameTheKeyAtTheirPosition) {
  // The two duplicate rows differ by two spaces. The second `id` ends at column 14, and with the
  // spaces the report moves to 16, while the colon at 17 is still unread. A change in when
  // whitespace is skipped therefore shows up in these numbers.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"id":"o","desktopDriveEnabled":true})", "missing field `name` at line 1 column 37"},
      // Required keys are tested in declaration order.
      {R"({"desktopDriveEnabled":true})", "missing field `id` at line 1 column 28"},
      {R"({"id":"o","id":"p","name":"n"})", "duplicate field `id` at line 1 column 14"},
      // The duplicate stands past the key and the whitespace after it...
      {R"({"id":"o","id"  :"p"})", "duplicate field `id` at line 1 column 16"},
      // Nothing past the key is looked at, a closing brace included.
      {R"({"id":"o","id"})", "duplicate field `id` at line 1 column 14"},
      {R"({"id":"o","name":"n","desktopDriveEnabled":null})",
       "invalid type: null, expected a boolean at line 1 column 47"},
      {R"({"id":"o","name":"n","desktopDriveEnabled":1})",
       "invalid type: integer `1`, expected a boolean at line 1 column 44"},
      {R"({"id":5,"name":"n"})", "invalid type: integer `5`, expected a string at line 1 column 7"},
      // A key that differs only in case is a key outside the record.
      {R"({"Id":"o","name":"n"})", "missing field `id` at line 1 column 21"},
      {"null", "invalid type: null, expected struct Organisation at line 1 column 4"},
      {R"("o")", R"(invalid type: string "o", expected struct Organisation at line 1 column 3)"},
      {"12", "invalid type: integer `12`, expected struct Organisation at line 1 column 2"},
      {"@", "expected value at line 1 column 1"},
  };
  // A text that reads makes refusal() return "accepted", so a row that is wrongly let through
  // fails here with that word in place of a message.
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(refusal<Organisation>(text), expected) << "text: " << text;
  }
}

TEST(RecordObjectForm, DefaultedKeysTakeTheirDefaultAndKeysOutsideAreSkipped) {
  // The keys come in reverse order between keys the record does not have. Skipping has to consume
  // each unknown value whole, nested brackets and the exponent number included, or `name` and `id`
  // after them would be misread.
  const auto org = accepted<Organisation>(
      R"({"x":{"a":[[{"b":null}],{}],"c":-1.5e3},"name":"n","y":[true,"s"],"id":"o","z":0})");
  // The text leaves out `desktopDriveEnabled`, so false is its default. The next check reads an
  // explicit true, which a reader that ignored the key would fail.
  EXPECT_EQ(org, (Organisation{"o", "n", false}));
  EXPECT_TRUE(accepted<Organisation>(R"({"id":"o","name":"n","desktopDriveEnabled":true})")
                  .desktop_drive_enabled);
}

TEST(RecordObjectForm, OptionalKeysReadNullAsAbsentButRefuseASecondOccurrence) {
  const char* base = R"("entityType":"folder","entityId":"e","path":"p","name":"n")";
  // fmt takes a doubled brace as a literal one, so `{{{}}}` gives an opening brace, the base text
  // and a closing brace.
  const auto absent = accepted<DriveEntry>(fmt::format("{{{}}}", base));
  const auto null = accepted<DriveEntry>(fmt::format(R"({{{},"writable":null}})", base));
  EXPECT_EQ(absent, null);
  EXPECT_EQ(null.writable, std::nullopt);
  // A null counts as an occurrence even though it leaves the field absent. The opening brace and
  // the base take 59 characters, the first `writable` with its null ends at 75, and the second key
  // fills 77 to 86. A reader that judged duplicates by whether the optional holds a value would
  // miss this one.
  EXPECT_EQ(refusal<DriveEntry>(fmt::format(R"({{{},"writable":null,"writable":true}})", base)),
            "duplicate field `writable` at line 1 column 86");
}

// Keys map to their declaration positions, whole and case-sensitively; any other key (a
// prefix, another case, another record's spelling) is outside the record.
TEST(RecordKeys, MatchWholeKeysToTheirPositions) {
  using Match = std::optional<std::size_t> (*)(std::string_view);
  // Positions count from zero and are the ones the array form uses: `changeType` at 2 is the third
  // element of a DeltaChange array. Reordering a record's fields therefore breaks this table and
  // also the array texts in the other tests. The function pointer type lets rows for different
  // records share one table.
  const std::tuple<Match, const char*, std::optional<std::size_t>> cases[] = {
      {DeltaChange::match_key, "entityType", 0},
      {DeltaChange::match_key, "changeType", 2},
      {DeltaChange::match_key, "path", 6},
      {DeltaChange::match_key, "entries", std::nullopt},
      {DriveEntry::match_key, "path", 4},
      {DriveEntry::match_key, "register", 13},
      {DriveEntry::match_key, "EntityType", std::nullopt},
      {DriveEntry::match_key, "", std::nullopt},
      {DocumentRow::match_key, "id", 0},
      {DocumentRow::match_key, "locked", 8},
      {DocumentRow::match_key, "writable", 9},
      {DocumentRow::match_key, "i", std::nullopt},
      {DocumentRow::match_key, "name", std::nullopt},
      {DriveRead::match_key, "url", 7},
      {DriveRead::match_key, "expiresInSeconds", 8},
      {DriveRead::match_key, "name", std::nullopt},
      {ProjectCheckout::match_key, "contentLength", 5},
      {ProjectCheckout::match_key, "register", 11},
      {ProjectCheckout::match_key, "fileName", std::nullopt},
  };
  for (const auto& [match, key, position] : cases) EXPECT_EQ(match(key), position) << key;
  // A key holding a NUL is compared with its full length.
  EXPECT_EQ(DriveRead::match_key(std::string_view("url\0", 4)), std::nullopt);
  // The same literal cut to three bytes is plain `url`, so the NUL alone made the lookup above
  // fail.
  EXPECT_EQ(DriveRead::match_key(std::string_view("url\0", 3)), 7u);
}

TEST(RecordArrayForm, PositionsStandForKeys) {
  // Two elements are enough because the third position has a default. Only a position without one
  // makes a short array fail.
  EXPECT_EQ(accepted<Organisation>(R"(["o","n"])"), (Organisation{"o", "n", false}));
  EXPECT_EQ(accepted<Organisation>(R"([ "o" , "n" , true ])"), (Organisation{"o", "n", true}));
  // The message depends on what follows the last element read. After all three positions, a comma
  // with another value, or a value with no comma, gives "trailing characters", while a comma
  // followed by the bracket gives "trailing comma". With positions still open, a missing comma
  // gives "expected `,` or `]`" instead. Text that simply stops is an EOF, worded for a list after
  // an element and for a value after a comma.
  const std::pair<const char*, const char*> cases[] = {
      {"[]", "invalid length 0, expected struct Organisation with 3 elements at line 1 column 2"},
      {R"(["o"])",
       "invalid length 1, expected struct Organisation with 3 elements at line 1 column 5"},
      {R"(["o","n",true,1])", "trailing characters at line 1 column 15"},
      {R"(["o","n",true 1])", "trailing characters at line 1 column 15"},
      {R"(["o","n",true,])", "trailing comma at line 1 column 15"},
      {R"(["o","n",])", "trailing comma at line 1 column 10"},
      {R"(["o" "n"])", "expected `,` or `]` at line 1 column 6"},
      {R"(["o","n",null])", "invalid type: null, expected a boolean at line 1 column 13"},
      {R"(["o","n")", "EOF while parsing a list at line 1 column 8"},
      {R"(["o",)", "EOF while parsing a value at line 1 column 5"},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(refusal<Organisation>(text), expected) << "text: " << text;
  }
}

// The length in the message is the position of the first required element that is missing, not the
// number of elements given. With two elements, positions 2 and 3 may be absent, so reading goes on
// to 4 and reports "invalid length 4". Giving those two explicitly leaves the number at 4, and
// adding the path moves it on to 5.
TEST(RecordArrayForm, ShortArrayNamesTheFirstMissingRequiredPosition) {
  // DriveEntry requires positions 0, 1, 4 and 5.
  const std::pair<const char*, int> cases[] = {
      {"[]", 0},
      {R"(["folder"])", 1},
      {R"(["folder","e"])", 4},
      {R"(["folder","e",null,"f"])", 4},
      {R"(["folder","e",null,null,"p"])", 5},
  };
  for (const auto& [text, position] : cases) {
    // The closing bracket is the last character of each text and is where the shortage is
    // reported, so the column equals the text's size.
    EXPECT_EQ(
        refusal<DriveEntry>(text),
        fmt::format("invalid length {}, expected struct DriveEntry with 14 elements at line 1 "
                    "column {}",
                    position, std::string_view(text).size()))
        << text;
  }
  // The envelope's one key is counted in the singular.
  EXPECT_EQ(refusal<ApiData<FolderRow>>("[]"),
            "invalid length 0, expected struct ApiData with 1 element at line 1 column 2");
}

TEST(RecordLists, ElementsAreReadInOrderAndTheFirstFaultEndsTheList) {
  // Each element chooses its own form, so objects and arrays may be mixed in one list. The array
  // element also supplies a true flag, which shows that its third position was read.
  const auto orgs = accepted<std::vector<Organisation>>(
      R"([{"id":"a","name":"1"},["a","2",true],{"id":"b","name":"3"}])");
  ASSERT_EQ(orgs.size(), 3u);
  EXPECT_EQ(orgs[0].name, "1");
  EXPECT_EQ(orgs[1], (Organisation{"a", "2", true}));
  EXPECT_EQ(orgs[2].id, "b");
  EXPECT_TRUE(accepted<std::vector<Organisation>>(" [ ] ").empty());
  // A map in place of the list is refused at column 0, before any character is taken, whereas
  // `null` is consumed first and reported at its end, column 4.
  const std::pair<const char*, const char*> cases[] = {
      {"null", "invalid type: null, expected a sequence at line 1 column 4"},
      {"{}", "invalid type: map, expected a sequence at line 1 column 0"},
      // Faults inside an element keep the position where they were found: past the element's
      // closing brace, past the number.
      {R"([{"id":"a","name":"1"},{"id":"b"}])", "missing field `name` at line 1 column 33"},
      {R"([["a","1"],7])",
       "invalid type: integer `7`, expected struct Organisation at line 1 column 12"},
      {R"([["a","1"])", "EOF while parsing a list at line 1 column 10"},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(refusal<std::vector<Organisation>>(text), expected) << "text: " << text;
  }
}

TEST(RecordEnumerations, BothFormsReadAndFaultsAreRefused) {
  // A variant may be written as a bare string or as an object with that name as its single key and
  // null as the value. Whitespace is allowed around each token of the object form.
  const std::pair<const char*, EntityType> read[] = {
      {R"("folder")", EntityType::Folder},
      {R"("project-document")", EntityType::ProjectDocument},
      {R"({"folder":null})", EntityType::Folder},
      {R"( { "project-inbox" : null } )", EntityType::ProjectInbox},
  };
  for (const auto& [text, type] : read) EXPECT_EQ(accepted<EntityType>(text), type) << text;

  const char* five =
      "one of `folder`, `document`, `project-root`, `project-inbox`, `project-document`";
  // The expected texts are std::string because some come from fmt::format; a `const char*` into
  // such a temporary would dangle once the table is built. An unknown name in the object form is
  // refused at column 9, the end of the key, before its value is looked at.
  const std::pair<const char*, std::string> refused[] = {
      {R"("Folder")",
       fmt::format("unknown variant `Folder`, expected {} at line 1 column 8", five)},
      {R"({"Folder":null})",
       fmt::format("unknown variant `Folder`, expected {} at line 1 column 9", five)},
      {R"({"folder":1})", "invalid type: integer `1`, expected unit at line 1 column 11"},
      {R"({"folder":"x"})", R"(invalid type: string "x", expected unit at line 1 column 13)"},
      {"{}", "expected value at line 1 column 2"},
      {"5", "expected value at line 1 column 1"},
      {"null", "expected value at line 1 column 1"},
      {"[]", "expected value at line 1 column 1"},
      {R"({1:null})", "key must be a string at line 1 column 2"},
      {R"({"folder" null})", "expected `:` at line 1 column 11"},
      // Just past the comma that stands where the closing brace must.
      {R"({"folder":null,"document":null})", "expected value at line 1 column 15"},
      {R"({"folder":null)", "EOF while parsing an object at line 1 column 14"},
      {"", "EOF while parsing a value at line 1 column 0"},
  };
  for (const auto& [text, expected] : refused) {
    EXPECT_EQ(refusal<EntityType>(text), expected) << "text: " << text;
  }
  // With two variants the message joins them with "or"; the five of EntityType are introduced by
  // "one of".
  EXPECT_EQ(refusal<ChangeType>(R"("remove")"),
            "unknown variant `remove`, expected `upsert` or `delete` at line 1 column 8");
  EXPECT_EQ(accepted<ChangeType>(R"("delete")"), ChangeType::Delete);
}

TEST(RecordEnumerations, WireTextsMapBothWays) {
  const std::pair<EntityType, const char*> kinds[] = {
      {EntityType::Folder, "folder"},
      {EntityType::Document, "document"},
      {EntityType::ProjectRoot, "project-root"},
      {EntityType::ProjectInbox, "project-inbox"},
      {EntityType::ProjectDocument, "project-document"},
  };
  // Checking both directions on the same row catches a text that was changed in one mapping and
  // not in the other.
  for (const auto& [type, text] : kinds) {
    EXPECT_EQ(entity_type_text(type), text);
    EXPECT_EQ(entity_type_from_text(text), type);
  }
  EXPECT_EQ(entity_type_from_text("Folder"), std::nullopt);
  EXPECT_EQ(entity_type_from_text(""), std::nullopt);
  EXPECT_EQ(change_type_text(ChangeType::Upsert), "upsert");
  EXPECT_EQ(change_type_text(ChangeType::Delete), "delete");
}

// Names and paths from the service keep every byte after an escaped NUL: no reader turns them
// into shorter C strings.
TEST(RecordTexts, EmbeddedNulsAreKeptInEveryRecordThatCarriesANameOrPath) {
  // The length has to be given: built from the bare literal, the string would stop at the first
  // NUL and hold just `a`. The seven bytes are `a`, the NUL and `b.txt`; the path adds `P/` and
  // makes nine.
  const std::string nul_name("a\0b.txt", 7);
  const std::string nul_path("P/a\0b.txt", 9);
  const auto change = accepted<DeltaChange>(
      R"(["document","d","upsert",null,null,"a\u0000b.txt","P/a\u0000b.txt"])");
  EXPECT_EQ(change.name, nul_name);
  EXPECT_EQ(change.path, nul_path);
  EXPECT_EQ(accepted<ApiData<DocumentRow>>(R"({"data":{"id":"d","fileName":"a\u0000b.txt"}})")
                .data.file_name,
            nul_name);
  EXPECT_EQ(accepted<ApiData<FolderRow>>(R"({"data":{"id":"f","name":"a\u0000b.txt"}})").data.name,
            nul_name);
  const auto created = accepted<ApiData<FolderCreated>>(
      R"({"data":{"id":"f","name":"a\u0000b.txt","path":"P/a\u0000b.txt"}})");
  EXPECT_EQ(created.data.name, nul_name);
  EXPECT_EQ(created.data.path, nul_path);
  EXPECT_EQ(
      accepted<ApiData<DocumentPatched>>(R"({"data":{"fileName":"a\u0000b.txt"}})").data.file_name,
      nul_name);
  const auto checkout = accepted<ProjectCheckout>(
      R"({"documentId":"d","projectId":"p","path":"P/a\u0000b.txt","name":"a\u0000b.txt",)"
      R"("contentLength":1})");
  EXPECT_EQ(checkout.name, nul_name);
  EXPECT_EQ(checkout.path, nul_path);
  EXPECT_EQ(
      accepted<DriveCreated>(R"({"documentId":"d","name":"a\u0000b.txt","contentLength":1})").name,
      nul_name);
  const auto dropped = accepted<InboxDropped>(R"(["d","p","a\u0000b.txt","P/a\u0000b.txt",1])");
  EXPECT_EQ(dropped.name, nul_name);
  EXPECT_EQ(dropped.path, nul_path);
  // The nulls hold optional places so that `url` lands on position 7, the one its key maps to.
  // `expiresInSeconds` at 8 is left off the end.
  EXPECT_EQ(accepted<DriveRead>(R"(["d",null,"a\u0000b.txt",null,1,null,null,"u"])").file_name,
            nul_name);
  // A raw NUL byte is a control character inside a string, refused as such.
  EXPECT_EQ(refusal<DriveCreated>(std::string("[\"d\",\"a\0b\",null,1]", 15)),
            "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 8");
}

// A reader given a record or list that already holds values gives what the text holds and
// nothing else: absent keys are none or their default, and a list is the array alone. A list
// that fails keeps nothing of the elements read before the fault.
TEST(RecordReaders, GiveOnlyWhatTheTextHoldsWhateverTheTargetHeld) {
  // The values set here belong to keys that the texts below leave out or give as null, so any of
  // them showing up after a read was left over from the target.
  DriveEntry stale;
  stale.entity_type = EntityType::Document;
  stale.project_id = "old-project";
  stale.size = 7;
  stale.read_only = true;
  stale.register_columns = RegisterColumns{"old", {}, {}, {}, {}};
  {
    JsonReader r(R"({"entityType":"folder","entityId":"e","path":"p","name":"n"})");
    // Reading goes into a copy because `stale` is needed again for the list below.
    DriveEntry entry = stale;
    // finish() runs only after a successful read, and the reader's own error text is printed if
    // either step fails.
    ASSERT_TRUE(DriveEntry::deserialize(r, entry) && r.finish()) << r.error().text();
    // entity_type is not assigned, so it keeps what a new DriveEntry starts with, and the `folder`
    // in the text has to compare equal to that.
    DriveEntry expected;
    expected.entity_id = "e";
    expected.path = "p";
    expected.name = "n";
    EXPECT_EQ(entry, expected);
  }
  {
    JsonReader r(R"([["folder","a",null,null,"A","A"]])");
    // The list starts with one element and the text holds one, so appending would give a size of 2
    // and replacing gives 1.
    std::vector<DriveEntry> list = {stale};
    ASSERT_TRUE(DriveEntry::read_list(r, list) && r.finish()) << r.error().text();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].entity_id, "a");
  }
  {
    // The first element is complete and the second stops before the required position 2, so the
    // fault comes after one good read. An empty result means that both this element and the one
    // placed in the list beforehand are gone.
    JsonReader changes(R"([["folder","a","upsert"],["folder","b"]])");
    std::vector<DeltaChange> read = {DeltaChange{}};
    EXPECT_FALSE(DeltaChange::read_list(changes, read));
    EXPECT_TRUE(read.empty()) << read.size() << " changes kept";
  }
  {
    JsonReader r(R"({"cursor":"c"})");
    DeltaPage page;
    page.resync = true;
    page.changes.emplace_back();
    page.access_key = "old";
    ASSERT_TRUE(DeltaPage::deserialize(r, page) && r.finish()) << r.error().text();
    // Only the cursor is set, so the flag, the changes and the access key must all be back at the
    // values of a new page.
    DeltaPage expected;
    expected.cursor = "c";
    EXPECT_EQ(page, expected);
  }
}

TEST(RecordEnvelope, DataHoldsTheInnerRecord) {
  EXPECT_EQ(accepted<ApiData<FolderRow>>(R"({"data":{"id":"f","name":"n"},"meta":{}})").data,
            (FolderRow{"f", "n", std::nullopt, std::nullopt, std::nullopt}));
  // Both levels use the array form: the outer position 0 is `data` and the inner position 0 is
  // `fileName`.
  EXPECT_EQ(accepted<ApiData<DocumentPatched>>(R"([["a.txt"]])").data.file_name, "a.txt");
  // Faults inside `data` are worded by the inner record: an empty inner object reports `id` at its
  // own closing brace, column 10, and not at the envelope's brace, column 11. A wrong case in
  // `Data` makes it an unknown key, so the envelope reports its own key as missing.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"Data":{}})", "missing field `data` at line 1 column 11"},
      {R"({"data":null})", "invalid type: null, expected struct DocumentRow at line 1 column 12"},
      {R"({"data":{}})", "missing field `id` at line 1 column 10"},
      {"[]", "invalid length 0, expected struct ApiData with 1 element at line 1 column 2"},
      {"true", "invalid type: boolean `true`, expected struct ApiData at line 1 column 4"},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(refusal<ApiData<DocumentRow>>(text), expected) << "text: " << text;
  }
}

}  // namespace
}  // namespace yavorn::wire
