// Bounded answers: a ranged GET reads into the caller's buffer and stops one byte past it, and
// no buffered answer grows past the client's limit.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "remote/http.h"
#include "remote_fixture.h"

namespace yavorn::test {
namespace {

using remote::HttpClient;

// Because 131 is odd, i * 131 runs through 256 different byte values before it repeats, and i /
// 251 shifts the pattern as it goes: byte 0 is 0, byte 1 is 131, and byte 256 is 1, not 0 again. A
// slice read from a slightly wrong offset therefore differs from the expected one. The pattern
// does repeat after 251 * 128 = 32,128 bytes, so offsets that far apart look the same.
std::string bytes_of(std::size_t size) {
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>((i * 131 + i / 251) & 0xFF);
  return out;
}

class BoundedAnswerTest : public RemoteTest {
 protected:
  // The base set-up has to run first, as service and client are used right after it. A failed
  // ASSERT here keeps the test body from running, so the tests may dereference content_url
  // unchecked.
  void SetUp() override {
    RemoteTest::SetUp();
    content = bytes_of(100'000);
    const std::string id = service.add_document("org1", {.name = "a.bin", .content = content});
    auto grant = client->drive_read("org1", id);
    ASSERT_TRUE(grant) << grant.error().display();
    content_url = Url::parse(grant->url).value();
  }

  std::string content;
  std::optional<Url> content_url;
};

TEST_F(BoundedAnswerTest, ARangeIsReadIntoTheBuffer) {
  // Range ends are inclusive, so 5000 to 5999 is 1000 bytes. The spare last byte holds 0xEE to
  // show that nothing is written past the answer.
  std::vector<std::uint8_t> buffer(1001, 0xEE);
  auto answer = client->http().get_range(*content_url, 5000, 5999, buffer);
  ASSERT_TRUE(answer) << answer.error().display();
  EXPECT_EQ(answer->status, 206);
  EXPECT_EQ(answer->received, 1000u);
  EXPECT_FALSE(answer->overflowed);
  EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + 1000), content.substr(5000, 1000));
  EXPECT_EQ(buffer[1000], 0xEE);
  // Looked up in two spellings, since header names match whatever their case.
  ASSERT_NE(answer->header("content-range"), nullptr);
  EXPECT_EQ(*answer->header("Content-Range"), "bytes 5000-5999/100000");

  const auto sent = service.requests_to("GET", "/content/.*");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].header("Range"), "bytes=5000-5999");
  EXPECT_EQ(sent[0].header("User-Agent"), std::string(HttpClient::kUserAgent));
  // The granted URL is fetched without the client's credential.
  EXPECT_FALSE(sent[0].has_header("Authorization"));
  EXPECT_FALSE(sent[0].has_header("X-Yavorn-Native"));
}

TEST_F(BoundedAnswerTest, AServerThatIgnoresTheRangeIsCutOneBytePastTheBuffer) {
  service.inject("GET", "/content/.*", FakeFault::answer(200, content, "application/octet-stream"));
  std::vector<std::uint8_t> buffer(1001);
  auto answer = client->http().get_range(*content_url, 0, 999, buffer);
  ASSERT_TRUE(answer) << answer.error().display();
  EXPECT_EQ(answer->status, 200);
  EXPECT_TRUE(answer->overflowed);
  // The count may include bytes that arrived after the buffer was full, so only its bounds are
  // fixed.
  EXPECT_GT(answer->received, 1000u);
  EXPECT_LE(answer->received, content.size());
  EXPECT_EQ(std::string(buffer.begin(), buffer.end()), content.substr(0, 1001));

  // The connection it was cut on is not reused; the next request still works.
  service.clear_faults();
  auto next = client->http().get_range(*content_url, 0, 9, buffer);
  ASSERT_TRUE(next) << next.error().display();
  EXPECT_EQ(next->received, 10u);
}

TEST_F(BoundedAnswerTest, AnErrorAnswerFitsTheBufferAndKeepsItsStatus) {
  service.inject("GET", "/content/.*", FakeFault::server_error(500));
  std::vector<std::uint8_t> buffer(4097);
  auto answer = client->http().get_range(*content_url, 0, 4095, buffer);
  // An HTTP error status is still an answer at this level; the caller has to look at status.
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 500);
  EXPECT_FALSE(answer->overflowed);
}

TEST_F(BoundedAnswerTest, OnlyHttpAndHttpsAreFetched) {
  std::vector<std::uint8_t> buffer(10);
  // Both texts parse as URLs, so the refusal comes from get_range.
  for (const char* text : {"file:///etc/passwd", "ftp://127.0.0.1/x"}) {
    auto answer = client->http().get_range(Url::parse(text).value(), 0, 8, buffer);
    ASSERT_FALSE(answer) << text;
    EXPECT_EQ(answer.error().kind(), EngineError::Kind::Http);
    EXPECT_NE(answer.error().message().find("only http and https"), std::string::npos);
  }
}

TEST_F(BoundedAnswerTest, ABufferedAnswerLongerThanTheLimitFails) {
  // A limit of 1000 puts the edge between the two requests: 0-999 is exactly 1000 bytes and
  // passes, 0-1000 is 1001 and fails.
  auto http = HttpClient::create(std::chrono::seconds(30), 1000).value();
  const remote::HttpRequest at_limit{"GET", *content_url, {{"Range", "bytes=0-999"}}, nullptr};
  auto fits = http->send(at_limit);
  ASSERT_TRUE(fits) << fits.error().display();
  EXPECT_EQ(fits->body, content.substr(0, 1000));

  const remote::HttpRequest over{"GET", *content_url, {{"Range", "bytes=0-1000"}}, nullptr};
  auto too_long = http->send(over);
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().kind(), EngineError::Kind::Http);
  EXPECT_TRUE(too_long.error().message().ends_with(": the answer is larger than 1000 bytes"))
      << too_long.error().message();

  EXPECT_EQ(HttpClient::kMaxBufferedBody, 64u * 1024 * 1024);
}

}  // namespace
}  // namespace yavorn::test
