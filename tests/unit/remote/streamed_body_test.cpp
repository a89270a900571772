// Request bodies read as they go out: on the wire they are the same bytes with the same
// headers as a body held whole, and a failure to read one ends the request with that failure.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "remote/client.h"
#include "remote/http.h"
#include "remote_fixture.h"
#include "support/raw_server.h"

namespace yavorn::test {
namespace {

constexpr std::size_t kMiB = 1024 * 1024;

std::string sized_bytes(std::size_t size) {
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>((i * 131 + i / 509) & 0xFF);
  return out;
}

// A body served from `content`, recording where each read began and how much it gave.
struct TextBody {
  std::string content;
  std::vector<std::pair<std::uint64_t, std::size_t>> reads;

  remote::StreamedBody body() {
    return {content.size(), [this](std::uint64_t offset, std::span<std::uint8_t> buffer) {
              const std::size_t n = std::min<std::size_t>(buffer.size(), content.size() - offset);
              std::memcpy(buffer.data(), content.data() + offset, n);
              reads.emplace_back(offset, n);
              return Result<std::size_t>(n);
            }};
  }
};

TEST(StreamedBody, APartGoesOutAsTheBytesAloneInBoundedReads) {
  RawServer storage;  // answers 200 with an ETag
  StoredCredential credential{"desktop-app", "rt-1", "http://127.0.0.1:1/"};
  auto client =
      remote::RemoteClient::create(std::make_shared<MemoryCredentialStore>(credential), credential)
          .value();
  TextBody source{sized_bytes(5 * kMiB + 3), {}};
  RecordingJournal journal;
  auto etag = client->put_part({2, storage.base_url() + "/bucket/key?partNumber=2&X-Sig=a%2Fb"},
                               source.body(), journal);
  ASSERT_TRUE(etag) << etag.error().display();
  EXPECT_EQ(*etag, "\"etag-1\"");

  const auto requests = storage.requests();
  ASSERT_EQ(requests.size(), 1u);
  const RawRequest& put = requests[0];
  EXPECT_EQ(put.request_line(), "PUT /bucket/key?partNumber=2&X-Sig=a%2Fb HTTP/1.1");
  for (const char* absent :
       {"Content-Type", "Expect", "Authorization", "X-Yavorn-Native", "Transfer-Encoding"}) {
    EXPECT_FALSE(put.has_header(absent)) << absent;
  }
  EXPECT_EQ(put.header("Content-Length"), std::to_string(source.content.size()));
  EXPECT_EQ(put.body, source.content);
  // Read once, in order, in pieces no larger than the transfer's buffer.
  std::uint64_t next = 0;
  for (const auto& [offset, length] : source.reads) {
    EXPECT_EQ(offset, next);
    EXPECT_GT(length, 0u);
    EXPECT_LE(length, 2 * kMiB);
    next += length;
  }
  EXPECT_EQ(next, source.content.size());
  EXPECT_TRUE(journal.calls.empty());
}

TEST(StreamedBody, AFailedReadEndsTheRequestWithThatFailure) {
  constexpr std::uint64_t kLength = 5 * kMiB + 3;
  const EngineError unreadable = EngineError::io(host::IoError{});
  struct Case {
    const char* name;
    std::uint64_t fails_at;  // the read from this offset fails...
    bool ends = false;       // ...or gives nothing
    bool stops = false;      // ...or finds the stop requested
    std::string display;
  };
  const Case cases[] = {
      {"unreadable at once", 0, false, false, unreadable.display()},
      {"unreadable later", 2 * kMiB, false, false, unreadable.display()},
      {"ends early", 2 * kMiB, true, false,
       "the request body ended after 2097152 of its 5242883 bytes"},
      {"stopped", 2 * kMiB, false, true, "http: the request was cancelled"},
  };
  auto http = remote::HttpClient::create(std::chrono::seconds(30)).value();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawServer storage;
    std::stop_source stop;
    const std::string content = sized_bytes(kLength);
    remote::StreamedBody body{
        kLength, [&](std::uint64_t offset, std::span<std::uint8_t> buffer) -> Result<std::size_t> {
          if (offset >= c.fails_at) {
            if (c.stops) {
              stop.request_stop();
            } else if (c.ends) {
              return std::size_t{0};
            } else {
              return fail(unreadable);
            }
          }
          const std::size_t n = std::min<std::size_t>(buffer.size(), kLength - offset);
          std::memcpy(buffer.data(), content.data() + offset, n);
          return n;
        }};
    const remote::HttpRequest put{
        "PUT", Url::parse(storage.base_url() + "/p").value(), {}, nullptr};
    auto answer = http->send_streamed(put, body, stop.get_token());
    ASSERT_FALSE(answer) << "answered " << answer->status;
    EXPECT_EQ(answer.error().display(), c.display);
    // Storage never saw a whole request.
    EXPECT_TRUE(storage.requests().empty());
  }
}

}  // namespace
}  // namespace yavorn::test
