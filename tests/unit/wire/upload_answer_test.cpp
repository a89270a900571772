// The service's answers to an upload: a new revision, a new document, an inbox drop.

#include "wire/upload_answer.h"

#include <gtest/gtest.h>

#include "wire/record_reader.h"
#include "wire_test_support.h"

namespace yavorn::wire {
namespace {

using test::check_reads;
using test::ReadCase;

TEST(UploadAnswers, NewRevisionsNeedEveryKey) {
  // `version` is signed, so -2 reads, while `contentLength` is unsigned and refuses -1. The value
  // 18446744073709551615 is the largest that 64 bits hold, and it must arrive exactly, without
  // passing through a floating point number. For the same field `5e0` is refused despite being
  // whole, since the exponent makes it a floating point number. An array of four elements stops
  // short of `checksum` at position 4.
  const ReadCase<DriveWritten> cases[] = {
      {R"({"documentId":"d","storageKey":"k","version":-2,"contentLength":5,"checksum":"c"})",
       DriveWritten{"d", "k", -2, 5, "c"}},
      {R"(["d","k",7,18446744073709551615,"c"])",
       DriveWritten{"d", "k", 7, 18446744073709551615u, "c"}},
      {R"(["d","k",1,5])",
       "invalid length 4, expected struct DriveWritten with 5 elements at line 1 column 13"},
      {R"({"documentId":"d","storageKey":"k","version":1,"contentLength":5})",
       "missing field `checksum` at line 1 column 65"},
      {R"({"documentId":"d","version":1,"contentLength":5})",
       "missing field `storageKey` at line 1 column 48"},
      {R"({"documentId":"d","storageKey":"k","version":1,"contentLength":-1})",
       "invalid value: integer `-1`, expected u64 at line 1 column 65"},
      {R"({"documentId":"d","storageKey":"k","version":1,"contentLength":5.5})",
       "invalid type: floating point `5.5`, expected u64 at line 1 column 66"},
      {R"({"documentId":"d","storageKey":"k","version":1,"contentLength":5e0})",
       "invalid type: floating point `5.0`, expected u64 at line 1 column 66"},
  };
  check_reads(cases);
}

TEST(UploadAnswers, NewDocumentsReadTheirOptionalKeys) {
  // The required fields are at positions 0, 1 and 3. Both `["d","n"]` and `["d","n",null]`
  // therefore report length 3: the optional `folderId` at 2 may be absent, and `contentLength` at
  // 3 is the first one that may not. With one element, `name` at 1 is the first missing. A
  // `version` of 1.0 is refused because the optional field still needs an integer once it is
  // given.
  const ReadCase<DriveCreated> cases[] = {
      {R"({"documentId":"d","name":"n","contentLength":5})",
       DriveCreated{"d", "n", std::nullopt, 5, std::nullopt, std::nullopt}},
      {R"({"documentId":"d","name":"n","contentLength":5,"folderId":null,"checksum":null,"version":null})",
       DriveCreated{"d", "n", std::nullopt, 5, std::nullopt, std::nullopt}},
      {R"({"documentId":"d","name":"n [1]","folderId":"f","contentLength":5,"checksum":"c","version":-1})",
       DriveCreated{"d", "n [1]", "f", 5, "c", -1}},
      // The array form must reach `contentLength`, so `folderId` stands there as text or null.
      {R"(["d","n",null,5])", DriveCreated{"d", "n", std::nullopt, 5, std::nullopt, std::nullopt}},
      {R"(["d","n","f",5,"c",3])", DriveCreated{"d", "n", "f", 5, "c", 3}},
      {R"(["d","n",null])",
       "invalid length 3, expected struct DriveCreated with 6 elements at line 1 column 14"},
      {R"(["d","n"])",
       "invalid length 3, expected struct DriveCreated with 6 elements at line 1 column 9"},
      {R"(["d"])",
       "invalid length 1, expected struct DriveCreated with 6 elements at line 1 column 5"},
      {R"({"documentId":"d","name":"n","contentLength":5,"version":1.0})",
       "invalid type: floating point `1.0`, expected i64 at line 1 column 60"},
  };
  check_reads(cases);
}

TEST(UploadAnswers, InboxDropsNeedEveryKey) {
  // A content length of 0 is a valid value and not a sign of absence. The four-element array fails
  // at its closing bracket, column 25, because `contentLength` at position 4 has no default.
  const ReadCase<InboxDropped> cases[] = {
      {R"({"documentId":"d","projectId":"p","name":"n","path":"P/Inbox/n","contentLength":5})",
       InboxDropped{"d", "p", "n", "P/Inbox/n", 5}},
      {R"(["d","p","n","P/Inbox/n",0])", InboxDropped{"d", "p", "n", "P/Inbox/n", 0}},
      // `path` is required although the agent does not use it.
      {R"({"documentId":"d","projectId":"p","name":"n","contentLength":5})",
       "missing field `path` at line 1 column 63"},
      {R"(["d","p","n","P/Inbox/n"])",
       "invalid length 4, expected struct InboxDropped with 5 elements at line 1 column 25"},
  };
  check_reads(cases);
}

}  // namespace
}  // namespace yavorn::wire
