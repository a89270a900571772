// Read grants: a drive document's and a project document's, their required keys, number
// ranges, the register, and how far an array form must reach.

#include "wire/read_grant.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdint>

#include "wire/record_reader.h"
#include "wire_test_support.h"

namespace yavorn::wire {
namespace {

using test::check_reads;
using test::ReadCase;

// A drive-read object with its four required keys, then `more` members.
std::string drive_read_with(std::string_view more) {
  // `more` must start with its own comma, or be empty, because it is glued behind the last member.
  // The fixed part is 60 bytes long, which is how the columns below come about: `,"checksum":5`
  // adds 13, so its number is refused at column 73.
  return std::string(R"({"documentId":"d","fileName":"a","contentLength":5,"url":"u")") +
         std::string(more) + "}";
}

// The record that the four required keys alone must yield. The optional fields are left as the
// type sets them, so comparing with this record also checks their defaults.
DriveRead drive_read() {
  DriveRead g;
  g.document_id = "d";
  g.file_name = "a";
  g.content_length = 5;
  g.url = "u";
  return g;
}

template <class Change>
DriveRead drive_read_and(Change change) {
  // Changes a fresh record, so a row names just the field in which it differs and no change leaks
  // into the next row.
  DriveRead g = drive_read();
  change(g);
  return g;
}

TEST(DriveReadGrants, ReadWithTheirDefaultsAndRefusals) {
  // The one expected record for both the complete object and the complete array, which shows that
  // the two forms agree field by field.
  DriveRead full = drive_read();
  full.folder_id = "f";
  full.content_type = "text/plain";
  full.version = -3;
  full.checksum = "c=";
  full.expires_in_seconds = 60;

  // A format text kept in a variable, which is why its uses go through `fmt::runtime`. The
  // placeholders take the length first, then the column.
  const std::string too_short =
      "invalid length {}, expected struct DriveRead with 9 elements at line 1 column {}";
  // The length in a refusal is the position of the next required element, not the number found.
  // Positions 0, 2, 4 and 7 are required, so five elements report 7, three report 4 and one
  // reports 2. For optional keys, null reads like an absent key, while `"expiresInSeconds":0` is a
  // value in its own right. Values are checked as they are read: `"contentLength":-1` is refused
  // for its range although `url` is absent too.
  const ReadCase<DriveRead> cases[] = {
      {drive_read_with(""), drive_read()},
      {drive_read_with(R"(,"folderId":"f","contentType":"text/plain","version":-3,)"
                       R"("checksum":"c=","expiresInSeconds":60)"),
       full},
      {drive_read_with(R"(,"expiresInSeconds":null,"checksum":null)"), drive_read()},
      {drive_read_with(R"(,"expiresInSeconds":0)"),
       drive_read_and([](DriveRead& g) { g.expires_in_seconds = 0; })},
      {drive_read_with(R"(,"expiresInSeconds":18446744073709551615)"),
       drive_read_and([](DriveRead& g) { g.expires_in_seconds = 18446744073709551615u; })},
      // The array form must reach `url` at position 7.
      {R"(["d","f","a","text/plain",5,-3,"c=","u",60])", full},
      {R"(["d",null,"a",null,5,null,null,"u"])", drive_read()},
      {R"(["d",null,"a",null,5,null,null])", fmt::format(fmt::runtime(too_short), 7, 31)},
      {R"(["d",null,"a",null,5])", fmt::format(fmt::runtime(too_short), 7, 21)},
      {R"(["d",null,"a",null])", fmt::format(fmt::runtime(too_short), 4, 19)},
      {R"(["d",null,"a"])", fmt::format(fmt::runtime(too_short), 4, 14)},
      {R"(["d",null])", fmt::format(fmt::runtime(too_short), 2, 10)},
      {R"(["d"])", fmt::format(fmt::runtime(too_short), 2, 5)},
      {"[]", fmt::format(fmt::runtime(too_short), 0, 2)},
      {R"(["d",null,"a",null,5,null,null,"u",60,1])", "trailing characters at line 1 column 39"},
      // Required keys in the order documentId, fileName, contentLength, url.
      {R"({"documentId":"d","fileName":"a","contentLength":5})",
       "missing field `url` at line 1 column 51"},
      {R"({"documentId":"d","contentLength":5})", "missing field `fileName` at line 1 column 36"},
      // A drive document is named by `fileName`; `name` is a key outside the record.
      {R"({"documentId":"d","name":"a","contentLength":5,"url":"u"})",
       "missing field `fileName` at line 1 column 57"},
      {drive_read_with(R"(,"version":-9223372036854775808)"),
       drive_read_and([](DriveRead& g) { g.version = INT64_MIN; })},
      {R"({"documentId":"d","fileName":"a","contentLength":-1})",
       "invalid value: integer `-1`, expected u64 at line 1 column 51"},
      {R"({"documentId":"d","fileName":"a","contentLength":"5"})",
       R"(invalid type: string "5", expected u64 at line 1 column 52)"},
      {R"({"documentId":"d","fileName":"a","contentLength":5.0})",
       "invalid type: floating point `5.0`, expected u64 at line 1 column 52"},
      {drive_read_with(R"(,"checksum":5)"),
       "invalid type: integer `5`, expected a string at line 1 column 73"},
      {drive_read_with(R"(,"expiresInSeconds":-1)"),
       "invalid value: integer `-1`, expected u64 at line 1 column 82"},
      {R"({"documentId":"d","fileName":"a","contentLength":5,"url":null})",
       "invalid type: null, expected a string at line 1 column 61"},
      {R"("x")", R"(invalid type: string "x", expected struct DriveRead at line 1 column 3)"},
      {"5", "invalid type: integer `5`, expected struct DriveRead at line 1 column 1"},
      {"null", "invalid type: null, expected struct DriveRead at line 1 column 4"},
  };
  check_reads(cases);
}

// Works like the drive version, with the five required keys of a project document and the comma
// again left to `more`. Here the fixed part is 75 bytes long.
std::string checkout_with(std::string_view more) {
  return std::string(
             R"({"documentId":"d","projectId":"p","path":"P/a","name":"a","contentLength":5)") +
         std::string(more) + "}";
}

// What the required keys alone must yield; `url`, the register and the other optional fields keep
// their defaults.
ProjectCheckout checkout() {
  ProjectCheckout c;
  c.document_id = "d";
  c.project_id = "p";
  c.path = "P/a";
  c.name = "a";
  c.content_length = 5;
  return c;
}

template <class Change>
ProjectCheckout checkout_and(Change change) {
  // Again a fresh record for each change, so the rows stay independent.
  ProjectCheckout c = checkout();
  change(c);
  return c;
}

TEST(ProjectCheckouts, ReadWithTheirDefaultsAndRefusals) {
  ProjectCheckout full = checkout();
  full.content_type = "application/pdf";
  full.modified_at = "2024-02-03T04:05:06Z";
  full.checksum = "c=";
  full.read_only = true;
  full.url = "https://storage/x";
  full.expires_in_seconds = 120;
  // The third and fifth columns are empty on purpose. The object row leaves their keys out, and
  // the array row writes null for the third and ends before the fifth, so the three ways of giving
  // no value must read alike.
  full.register_columns = RegisterColumns{"D-1", "T", std::nullopt, "S", std::nullopt};

  // The same pattern as for the drive grant, with twelve elements.
  const std::string too_short =
      "invalid length {}, expected struct ProjectCheckout with 12 elements at line 1 column {}";
  // An empty `register` object yields a register without values, which is not the same as null,
  // which yields none. `readOnly` may be left out but not be null. Required positions are 0 to 3
  // and 5, so arrays of four and of five elements both report 5. A repeated key is refused even if
  // its first value was null: the second `url` ends at 75 + 17 = 92. In `[1]` the array is taken
  // as the record itself, so the fault lies with its first field.
  const ReadCase<ProjectCheckout> cases[] = {
      // Without `url`: the metadata answer; reading does not insist on it.
      {checkout_with(""), checkout()},
      {checkout_with(R"(,"register":{"documentNumber":"D-1","title":"T","status":"S"},)"
                     R"("expiresInSeconds":120,"url":"https://storage/x","readOnly":true,)"
                     R"("checksum":"c=","modifiedAt":"2024-02-03T04:05:06Z",)"
                     R"("contentType":"application/pdf")"),
       full},
      {checkout_with(R"(,"register":{})"),
       checkout_and([](ProjectCheckout& c) { c.register_columns = RegisterColumns{}; })},
      {checkout_with(R"(,"register":null,"url":null,"expiresInSeconds":null)"), checkout()},
      {R"(["d","p","P/a","a","application/pdf",5,"2024-02-03T04:05:06Z","c=",true,)"
       R"("https://storage/x",120,["D-1","T",null,"S"]])",
       full},
      // The array form must reach `contentLength` at position 5.
      {R"(["d","p","P/a","a",null,5])", checkout()},
      {R"(["d","p","P/a","a",null])", fmt::format(fmt::runtime(too_short), 5, 24)},
      {R"(["d","p","P/a","a"])", fmt::format(fmt::runtime(too_short), 5, 19)},
      {R"(["d","p","P/a"])", fmt::format(fmt::runtime(too_short), 3, 15)},
      {R"(["d","p","P/a","a",null,5,null,null,false,null,null,null,1])",
       "trailing characters at line 1 column 58"},
      // Required keys in the order documentId, projectId, path, name, contentLength.
      {R"({"documentId":"d","projectId":"p","path":"P/a","name":"a"})",
       "missing field `contentLength` at line 1 column 58"},
      {R"({"documentId":"d","path":"P/a","contentLength":5})",
       "missing field `projectId` at line 1 column 49"},
      // A project document is named by `name`; `fileName` is a key outside the record.
      {R"({"documentId":"d","projectId":"p","path":"P/a","fileName":"a","contentLength":5})",
       "missing field `name` at line 1 column 80"},
      {checkout_with(R"(,"readOnly":null)"),
       "invalid type: null, expected a boolean at line 1 column 91"},
      {checkout_with(R"(,"url":null,"url":"u")"), "duplicate field `url` at line 1 column 92"},
      {checkout_with(R"(,"modifiedAt":5)"),
       "invalid type: integer `5`, expected a string at line 1 column 90"},
      {"[1]", "invalid type: integer `1`, expected a string at line 1 column 2"},
  };
  check_reads(cases);
}

}  // namespace
}  // namespace yavorn::wire
