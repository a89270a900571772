// Multipart uploads: the session answer with its part URLs, the start and complete bodies of
// the three upload kinds, and the stored part-URL list.

#include "wire/multipart.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "wire/record_reader.h"
#include "wire_test_support.h"

namespace yavorn::wire {
namespace {

using test::check_reads;
using test::ReadCase;

// Each row gives a text and either the record it must yield or the exact refusal, and
// `check_reads` takes both. Objects accept their keys in any order, and the array form needs all
// four elements: `["u","k",5]` is refused at its closing bracket, column 11. With both
// `storageKey` and `partSize` absent, only the first is named. The part number is a u32, so
// 4294967295 is read and 4294967296 is refused.
TEST(MultipartSessions, StartAnswersReadWithTheirPartUrls) {
  const ReadCase<MultipartStart> cases[] = {
      // No parts: the upload then sends none.
      {R"({"uploadId":"u","storageKey":"k","partSize":16777216,"parts":[]})",
       MultipartStart{"u", "k", 16777216, {}}},
      {R"({"parts":[{"partNumber":2,"presignedUrl":"https://s/2?sig=a%2Fb","ttl":60},)"
       R"([1,"https://s/1"]],"partSize":5,"storageKey":"k","uploadId":"u"})",
       MultipartStart{"u", "k", 5, {{2, "https://s/2?sig=a%2Fb"}, {1, "https://s/1"}}}},
      {R"(["u","k",5,[[4294967295,"x"]]])", MultipartStart{"u", "k", 5, {{4294967295u, "x"}}}},
      {R"(["u","k",5])",
       "invalid length 3, expected struct MultipartStart with 4 elements at line 1 column 11"},
      // The first required key in declaration order, though parts are not cut by partSize.
      {R"({"uploadId":"u","parts":[]})", "missing field `storageKey` at line 1 column 27"},
      {R"({"uploadId":"u","storageKey":"k","partSize":1})",
       "missing field `parts` at line 1 column 46"},
      {R"({"uploadId":"u","storageKey":"k","partSize":1,"parts":null})",
       "invalid type: null, expected a sequence at line 1 column 58"},
      {R"({"uploadId":"u","storageKey":"k","partSize":1,"parts":[{"partNumber":4294967296,"presignedUrl":"x"}]})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 79"},
      {R"({"uploadId":"u","storageKey":"k","partSize":1,"parts":[[-1,"x"]]})",
       "invalid value: integer `-1`, expected u32 at line 1 column 58"},
  };
  check_reads(cases);
}

TEST(MultipartSessions, StoredPartUrlListsReadBackWhatWasWritten) {
  // An empty list is written as `[]`, not as empty text, which the reader refuses further down.
  EXPECT_EQ(write_part_url_list({}), "[]");
  // The values probe the writer: `&`, `=` and `%` must pass unchanged, a quote and a backslash
  // must be escaped, an empty URL is kept, and the numbers need not be consecutive.
  const std::vector<PartUrl> parts = {{1, "https://s/1?a=b&c=%2F"}, {2, "u\"q\\"}, {7, ""}};
  const std::string text = write_part_url_list(parts);
  EXPECT_EQ(text,
            R"([{"partNumber":1,"presignedUrl":"https://s/1?a=b&c=%2F"},)"
            R"({"partNumber":2,"presignedUrl":"u\"q\\"},{"partNumber":7,"presignedUrl":""}])");
  const auto back = read_part_url_list(text);
  ASSERT_TRUE(back) << back.error().message();
  // Equality with the list that was written ties both directions together, so a change to the
  // stored form has to be made in the writer and the reader alike.
  EXPECT_EQ(*back, parts);

  // Elements in the array form read too.
  const auto arrays = read_part_url_list(R"([[3,"a"],{"presignedUrl":"b","partNumber":4}])");
  ASSERT_TRUE(arrays) << arrays.error().message();
  EXPECT_EQ(*arrays, (std::vector<PartUrl>{{3, "a"}, {4, "b"}}));

  // A stored list fails as a whole if one element lacks its URL, and an object in place of the
  // list is refused at column 0, before its bracket.
  const std::pair<const char*, const char*> refused[] = {
      {R"([{"partNumber":1}])", "missing field `presignedUrl` at line 1 column 17"},
      {"{}", "invalid type: map, expected a sequence at line 1 column 0"},
      {"", "EOF while parsing a value at line 1 column 0"},
  };
  for (const auto& [stored, message] : refused) {
    const auto list = read_part_url_list(stored);
    ASSERT_FALSE(list) << stored;
    // A stored text that cannot be read has the same error kind as an answer that cannot be
    // decoded, so callers can handle both alike.
    EXPECT_EQ(list.error().kind(), EngineError::Kind::Decode);
    EXPECT_EQ(list.error().message(), message);
  }
}

TEST(MultipartSessions, RecordsWriteTheirOwnKeyOrders) {
  // `PartUrl` gives finished text with `partNumber` first, in the order the stored list uses.
  // `UploadPart` gives a JSON object that still has to be dumped.
  EXPECT_EQ((PartUrl{3, "u"}.serialize()), R"({"partNumber":3,"presignedUrl":"u"})");
  // A sorted object: `etag` first, the quotes of the ETag kept and escaped.
  EXPECT_EQ((UploadPart{3, "\"abc\""}.serialize().dump()), R"({"etag":"\"abc\"","partNumber":3})");
}

TEST(MultipartBodies, StartAndCompleteBodiesHoldTheKeysOfTheirKind) {
  const std::vector<UploadPart> parts = {{1, "\"e1\""}, {2, "\"e2\""}};
  // Kept apart because the three complete bodies embed the same array; the quotes belong to the
  // ETag and so appear escaped.
  const std::string parts_json =
      R"([{"etag":"\"e1\"","partNumber":1},{"etag":"\"e2\"","partNumber":2}])";
  struct Case {
    UploadKind kind;
    std::string start;
    std::string complete;
  };
  // The bodies are compared as exact text, so key order counts, and here it is alphabetical. The
  // figures fit together: 20000000 bytes in parts of 16777216 make one full part and a rest of
  // 3222784, hence a count of 2.
  const Case cases[] = {
      {UploadKind::NewRevision, R"({"contentLength":20000000,"partCount":2,"partSize":16777216})",
       R"({"checksum":"c=","contentLength":20000000,"parts":)" + parts_json +
           R"(,"storageKey":"k","uploadId":"u"})"},
      {UploadKind::NewDocument,
       R"({"contentLength":20000000,"contentType":"application/pdf","fileName":"a \"b\".pdf",)"
       R"("partCount":2,"partSize":16777216})",
       R"({"checksum":"c=","contentLength":20000000,"contentType":"application/pdf",)"
       R"("fileName":"a \"b\".pdf","parts":)" +
           parts_json + R"(,"storageKey":"k","uploadId":"u"})"},
      // An inbox drop's complete body carries no checksum.
      {UploadKind::InboxDrop,
       R"({"contentLength":20000000,"contentType":"application/pdf","fileName":"a \"b\".pdf",)"
       R"("partCount":2,"partSize":16777216})",
       R"({"contentLength":20000000,"contentType":"application/pdf","fileName":"a \"b\".pdf",)"
       R"("parts":)" +
           parts_json + R"(,"storageKey":"k","uploadId":"u"})"},
  };
  for (const Case& c : cases) {
    // The same file goes to each kind. A new revision therefore has a content type and a name
    // available, and its bodies must leave them out. The quotes in the name test the escaping.
    const UploadBodyFile file{c.kind, 20000000, "application/pdf", "a \"b\".pdf"};
    EXPECT_EQ(write_multipart_start_body(file, 2, 16777216), c.start);
    // The checksum is passed for an inbox drop as well, so its absence from that body is decided
    // by the writer. The upload id comes before the storage key; both are strings, and swapping
    // them would still compile.
    EXPECT_EQ(write_multipart_complete_body(file, "c=", "u", "k", parts), c.complete);
  }
}

}  // namespace
}  // namespace yavorn::wire
