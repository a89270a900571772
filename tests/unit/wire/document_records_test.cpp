// Single documents and folders: the four records the service answers (and their envelope), and
// the rename, move and new-folder bodies the agent writes.

#include "wire/document_records.h"

#include <gtest/gtest.h>

#include "wire/record_reader.h"
#include "wire_test_support.h"

namespace yavorn::wire {
namespace {

using test::check_reads;
using test::ReadCase;

// `id` and `fileName` are the two required keys of a document. Whatever this helper leaves unset
// must come out of the reader at its default for a case to match.
DocumentRow document(std::string id, std::string file_name) {
  DocumentRow d;
  d.id = std::move(id);
  d.file_name = std::move(file_name);
  return d;
}

// The array order is id, folderId, fileName, then the seven other optional values, so an optional
// position stands before a required one. The length in a refusal is therefore the index of the
// required position that could not be filled, not the number of elements: `["d"]` has one element,
// folderId at index 1 may be missing, and fileName at index 2 fails, which gives `invalid length
// 2`.
TEST(DocumentRows, ReadWithTheirDefaultsAndRefusals) {
  DocumentRow full = document("d", "Plan.pdf");
  full.folder_id = "f";
  full.content_type = "application/pdf";
  // Zero is a length that was given, not a missing one. The length is unsigned, so `-1` is refused
  // as an invalid value, while `"5"` and `2.5` are refused for their type.
  full.content_length = 0;
  // Versions are signed, so -1 is accepted. They must still be written as integers: `1e2` is
  // refused as the floating point `100.0` even though its value is whole.
  full.version = -1;
  full.checksum = "c=";
  full.date_modified = "2024-01-02T03:04:05Z";
  // A plain boolean that may be absent but not null. `writable`, next to it, does accept null.
  full.locked = true;
  full.writable = false;

  // Pairs with the null case: `["d",null,"a.txt"]` and `["d","f","a.txt"]` differ only at position
  // 1, so the two expectations show that the value there reaches `folder_id` and nothing else.
  DocumentRow in_folder = document("d", "a.txt");
  in_folder.folder_id = "f";

  const ReadCase<DocumentRow> cases[] = {
      {R"({"id":"d","fileName":"a.txt"})", document("d", "a.txt")},
      // A null `writable` is none, which leaves the document writable.
      {R"({"id":"d","fileName":"a.txt","writable":null,"folderId":null,"version":null})",
       document("d", "a.txt")},
      {R"({"writable":false,"locked":true,"dateModified":"2024-01-02T03:04:05Z","checksum":"c=",)"
       R"("version":-1,"contentLength":0,"contentType":"application/pdf","fileName":"Plan.pdf",)"
       R"("folderId":"f","id":"d"})",
       full},
      {R"(["d","f","Plan.pdf","application/pdf",0,-1,"c=","2024-01-02T03:04:05Z",true,false])",
       full},
      // Position 1 may be null but must be there when the file name is.
      {R"(["d",null,"a.txt"])", document("d", "a.txt")},
      {R"(["d","f","a.txt"])", in_folder},
      {R"(["d"])",
       "invalid length 2, expected struct DocumentRow with 10 elements at line 1 column 5"},
      {R"(["d","f"])",
       "invalid length 2, expected struct DocumentRow with 10 elements at line 1 column 9"},
      {"[]", "invalid length 0, expected struct DocumentRow with 10 elements at line 1 column 2"},
      {R"(["d",null,"a",null,null,null,null,null,false,null,1])",
       "trailing characters at line 1 column 51"},
      {"{}", "missing field `id` at line 1 column 2"},
      {R"({"fileName":"a"})", "missing field `id` at line 1 column 16"},
      {R"({"id":"d"})", "missing field `fileName` at line 1 column 10"},
      {R"({"id":"d","fileName":"a.txt","locked":null})",
       "invalid type: null, expected a boolean at line 1 column 42"},
      {R"({"id":"d","fileName":"a","contentLength":-1})",
       "invalid value: integer `-1`, expected u64 at line 1 column 43"},
      {R"({"id":"d","fileName":"a","contentLength":"5"})",
       R"(invalid type: string "5", expected u64 at line 1 column 44)"},
      {R"({"id":"d","fileName":"a","contentLength":2.5})",
       "invalid type: floating point `2.5`, expected u64 at line 1 column 44"},
      {R"({"id":"d","fileName":"a","version":1e2})",
       "invalid type: floating point `100.0`, expected i64 at line 1 column 38"},
  };
  check_reads(cases);
}

// The braces follow the member order id, name, parent folder, modification date, writable, which
// is also the order of the array form. Both required values come first, so here the length in a
// refusal equals the number of elements: `["f"]` gives 1. An empty `{}` stands for an optional
// value that was not given.
TEST(FolderRecords, FolderRowsReadWithTheirDefaultsAndRefusals) {
  const ReadCase<FolderRow> cases[] = {
      {R"({"id":"f","name":"n"})", FolderRow{"f", "n", {}, {}, {}}},
      {R"({"id":"f","name":"n","writable":null,"parentFolderId":null})",
       FolderRow{"f", "n", {}, {}, {}}},
      {R"({"id":"f","name":"n","parentFolderId":"p","dateModified":"t","writable":true})",
       FolderRow{"f", "n", "p", "t", true}},
      {R"(["f","n","p","t",false])", FolderRow{"f", "n", "p", "t", false}},
      {R"(["f","n"])", FolderRow{"f", "n", {}, {}, {}}},
      {R"(["f"])",
       "invalid length 1, expected struct FolderRow with 5 elements at line 1 column 5"},
      {R"(["f","n",null,null,null,1])", "trailing characters at line 1 column 25"},
      {R"({"name":"n"})", "missing field `id` at line 1 column 12"},
      {R"({"id":"f"})", "missing field `name` at line 1 column 10"},
      {R"({"id":"f","name":"n","id":"g"})", "duplicate field `id` at line 1 column 25"},
  };
  check_reads(cases);
}

// Two answers with opposite layouts. A created folder gives id and name before its optional parent
// and path, while a patched document has the file name first and the optional folder second, the
// reverse of their order in `DocumentRow`. Copying an array text from one record's cases to
// another's would change its meaning.
TEST(FolderRecords, CreatedFoldersAndPatchedDocumentsRead) {
  const ReadCase<FolderCreated> created[] = {
      {R"({"id":"f","name":"n","parentFolderId":"p","path":"a/n"})",
       FolderCreated{"f", "n", "p", "a/n"}},
      {R"({"id":"f","name":"n","path":null})", FolderCreated{"f", "n", {}, {}}},
      {R"(["f","n"])", FolderCreated{"f", "n", {}, {}}},
      {R"(["f"])",
       "invalid length 1, expected struct FolderCreated with 4 elements at line 1 column 5"},
      {R"({"name":"n"})", "missing field `id` at line 1 column 12"},
  };
  check_reads(created);

  const ReadCase<DocumentPatched> patched[] = {
      {R"({"fileName":"x.pdf"})", DocumentPatched{"x.pdf", {}}},
      {R"({"folderId":"f","fileName":"x.pdf","id":"ignored"})", DocumentPatched{"x.pdf", "f"}},
      {R"(["x.pdf",null])", DocumentPatched{"x.pdf", {}}},
      {"[]",
       "invalid length 0, expected struct DocumentPatched with 2 elements at line 1 column 2"},
      {R"(["x","f","extra"])", "trailing characters at line 1 column 10"},
      {R"({"folderId":"f"})", "missing field `fileName` at line 1 column 16"},
  };
  check_reads(patched);
}

// The envelope has an object form and an array form of its own, independent of the form of the
// record inside. In `[["d",null,"a"]]` the outer brackets are the envelope and the inner ones the
// document. Refusals of the inner record come through unchanged, with columns counted from the
// start of the whole text: the bad value in `{"data":"f"}` ends at column 11.
TEST(FolderRecords, EnvelopesHandTheInnerRecordOver) {
  const ReadCase<ApiData<DocumentRow>> rows[] = {
      {R"({"data":{"id":"d","fileName":"a"},"meta":{"x":1}})",
       ApiData<DocumentRow>{document("d", "a")}},
      {R"([["d",null,"a"]])", ApiData<DocumentRow>{document("d", "a")}},
      {R"({"data":{"id":"d","fileName":"a","locked":"no"}})",
       R"(invalid type: string "no", expected a boolean at line 1 column 46)"},
  };
  check_reads(rows);
  // The same envelope around another record type, which shows that the expected struct named in a
  // refusal comes from the inner type.
  const ReadCase<ApiData<FolderCreated>> created[] = {
      {R"({"data":["f","n","p"]})", ApiData<FolderCreated>{FolderCreated{"f", "n", "p", {}}}},
      {R"({"data":"f"})",
       R"(invalid type: string "f", expected struct FolderCreated at line 1 column 11)"},
  };
  check_reads(created);
}

// Both writers get the same inputs, so a row shows where they differ: the folder key is `folderId`
// for a document and `parentFolderId` for a folder.
TEST(RequestBodies, DocumentAndFolderPatchesWriteOnlyWhatChanges) {
  using Move = std::optional<MoveTarget>;
  // A move has three states, told apart by two levels of optionality. This one is an empty outer
  // optional, and the writers then leave the folder key out.
  const Move none;
  // An engaged optional holding a target without a folder, written as null. Writing `Move{}`
  // instead would give the empty state above, and the body would no longer ask for a move.
  const Move top = MoveTarget{};
  const Move into_f2 = MoveTarget{"f2"};
  struct Case {
    // No value leaves the key out, while an empty string is still written as `"name":""`. The
    // writers must not treat the two alike.
    std::optional<std::string> name;
    Move move;
    const char* document_body;
    const char* folder_body;
  };
  const Case cases[] = {
      {"report-v2", none, R"({"name":"report-v2"})", R"({"name":"report-v2"})"},
      {std::nullopt, into_f2, R"({"folderId":"f2"})", R"({"parentFolderId":"f2"})"},
      // Null asks for the top level of the drive.
      {std::nullopt, top, R"({"folderId":null})", R"({"parentFolderId":null})"},
      // Keys in ascending byte order whatever the order of insertion.
      {"n", into_f2, R"({"folderId":"f2","name":"n"})", R"({"name":"n","parentFolderId":"f2"})"},
      {std::nullopt, none, "{}", "{}"},
      {"", none, R"({"name":""})", R"({"name":""})"},
      {"say \"hi\" \\ \xC3\xA9\x01", none,
       R"({"name":"say \"hi\" \\ )"
       "\xC3\xA9"
       R"(\u0001"})",
       R"({"name":"say \"hi\" \\ )"
       "\xC3\xA9"
       R"(\u0001"})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(write_document_patch_body(c.name, c.move), c.document_body);
    EXPECT_EQ(write_folder_patch_body(c.name, c.move), c.folder_body);
  }
  EXPECT_EQ(write_new_folder_body("Plans 2024"), R"({"name":"Plans 2024"})");
}

// The cut is made at the last dot, unless that dot is the first or the last character of the name.
// So `a.b.c` gives `a.b`, `.profile` and `a..` stay whole, and `..x` gives `.` because its last
// dot is at index 1.
TEST(RequestBodies, DocumentNamesLoseTheirExtensionOnly) {
  const std::pair<const char*, const char*> cases[] = {
      {"report.docx", "report"}, {"a.b.c", "a.b"}, {".profile", ".profile"},
      {"archive.", "archive."},  {"a..", "a.."},   {"..x", "."},
      {"noext", "noext"},        {"", ""},         {".", "."},
  };
  for (const auto& [name, stem] : cases) EXPECT_EQ(document_name_stem(name), stem) << name;
}

}  // namespace
}  // namespace yavorn::wire
