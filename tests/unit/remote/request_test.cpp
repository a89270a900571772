// Building the client and its requests: the API base, service URLs and their encoding, the
// headers on the wire in their order, ids that could name another resource, and the test
// that tells an unreachable service from other failures.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "remote/client.h"
#include "remote_fixture.h"
#include "support/raw_server.h"

namespace yavorn::test {
namespace {

using remote::RemoteClient;

// A loopback port nothing listens on.
std::uint16_t closed_port() {
  // Binding to port 0 lets the kernel pick a free port and getsockname reads it back. The socket
  // is closed without listen() being called, so a connection to that port is refused at once
  // instead of timing out.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  // The kernel fills in the port in network byte order; callers put it in a URL as a plain number.
  return ntohs(addr.sin_port);
}

Url url(std::string_view text) {
  return Url::parse(text).value();
}

std::shared_ptr<RemoteClient> client_for(std::string api_base,
                                         std::shared_ptr<MemoryCredentialStore> store = nullptr) {
  StoredCredential credential{"desktop-app", "rt-1", std::move(api_base)};
  // Without a store from the caller, one is seeded with the same credential the client gets, so a
  // refresh finds the value it expects to replace.
  if (!store) store = std::make_shared<MemoryCredentialStore>(credential);
  return RemoteClient::create(store, credential).value();
}

// Positions of the named headers in a raw request, in the order given.
std::vector<std::size_t> header_positions(const RawRequest& request,
                                          std::vector<std::string> names) {
  // A name that is missing gets headers.size() as its position, one past the last valid index.
  // Callers comparing order must also rule out that value, since several missing names would all
  // compare equal and still look sorted.
  const auto headers = request.headers();
  std::vector<std::size_t> out;
  for (const auto& name : names) {
    const auto it = std::find_if(headers.begin(), headers.end(), [&](const auto& h) {
      // Header names are case-insensitive in HTTP, so the lookup must not depend on how the sender
      // spells them.
      return strcasecmp(h.first.c_str(), name.c_str()) == 0;
    });
    out.push_back(static_cast<std::size_t>(it - headers.begin()));
  }
  return out;
}

std::string token_answer() {
  // The server gives this same answer whatever is asked, so a call other than the token request
  // gets JSON of the wrong shape. Tests using it look at what was sent, not at such a call's
  // result.
  return RawServer::canned(200, "OK", {{"Content-Type", "application/json"}},
                           R"({"access_token":"at-raw","refresh_token":"rt-2","expires_in":3600})");
}

// The parser's own message is kept behind the "api base: " prefix, so the texts are compared in
// full. The store is empty because creation takes the credential as an argument.
TEST(ClientCreation, ApiBaseThatDoesNotParseBuildsNoClient) {
  const struct {
    const char* base;
    const char* text;
  } cases[] = {
      {"example.com/api", "api base: relative URL without a base"},
      {"http://", "api base: empty host"},
  };
  for (const auto& c : cases) {
    auto store = std::make_shared<MemoryCredentialStore>(std::nullopt);
    auto built = RemoteClient::create(store, {"id", "rt", c.base});
    ASSERT_FALSE(built) << c.base;
    EXPECT_EQ(built.error().kind(), EngineError::Kind::Other);
    EXPECT_EQ(built.error().display(), c.text);
  }
}

TEST(ClientCreation, ApiBaseOtherThanHttpOrHttpsIsRefused) {
  auto store = std::make_shared<MemoryCredentialStore>(std::nullopt);
  // Both bases are well-formed URLs, so the refusal comes from the scheme and not from parsing.
  for (const char* base : {"file:///etc/", "ftp://example.com/"}) {
    auto built = RemoteClient::create(store, {"id", "rt", base});
    ASSERT_FALSE(built) << base;
    EXPECT_EQ(built.error().kind(), EngineError::Kind::Other);
    EXPECT_TRUE(built.error().display().starts_with("api base: ")) << built.error().display();
  }
}

TEST(ClientCreation, SendsNothingAndKeepsTheParsedBase) {
  RawServer raw(token_answer());
  auto client = client_for(raw.base_url() + "/prefix/");
  // The base keeps its path and trailing slash here, even though request URLs replace that path.
  EXPECT_EQ(client->api_base().text(), raw.base_url() + "/prefix/");
  // Connections are counted as well as requests, which would also reveal one opened in advance
  // without sending anything.
  EXPECT_EQ(raw.connection_count(), 0u);
  EXPECT_TRUE(raw.requests().empty());
}

TEST(ServiceUrls, PathReplacesPrefixAndQueryIsDropped) {
  // Only the scheme, host and port 8443 carry over: "/prefix/v1" gives way to the new path and
  // "tenant=a" is gone. The fragment is left out of the comparison. The second case shows that
  // user info in the base survives.
  const Url base = url("https://api.example.com:8443/prefix/v1?tenant=a#frag");
  EXPECT_EQ(remote::api_url(base, "/oauth/token").text_without_fragment(),
            "https://api.example.com:8443/oauth/token");
  EXPECT_EQ(remote::api_url(url("http://user:pw@10.0.0.1/x"), "/a").text(),
            "http://user:pw@10.0.0.1/a");
}

TEST(ServiceUrls, PathSetterEncodesWhatWouldLeaveThePath) {
  // A raw "?" would begin the query and a raw "#" the fragment, cutting the id short on the wire.
  // The last case is one accented letter of two UTF-8 bytes, C3 and A9, each escaped on its own.
  const Url base = url("http://127.0.0.1:9/");
  const struct {
    const char* path;
    const char* expected;
  } cases[] = {
      {"/api/o/drive/documents/a b", "http://127.0.0.1:9/api/o/drive/documents/a%20b"},
      {"/api/o/drive/documents/a?b", "http://127.0.0.1:9/api/o/drive/documents/a%3Fb"},
      {"/api/o/drive/documents/a#b", "http://127.0.0.1:9/api/o/drive/documents/a%23b"},
      {"/api/o/drive/documents/\xC3\xA9", "http://127.0.0.1:9/api/o/drive/documents/%C3%A9"},
  };
  for (const auto& c : cases) EXPECT_EQ(remote::api_url(base, c.path).text(), c.expected);
}

TEST(Ids, ThoseThatCouldNameAnotherResourceAreRefusedNamingTheId) {
  // Covers the empty id, dot segments, both slashes and control characters, including U+0085 as
  // its two UTF-8 bytes. The percent forms matter because a server may decode them: "%2e%2E"
  // becomes ".." and "a%2Fb" becomes "a/b", in either letter case.
  for (const char* id : {"", ".", "..", "a/b", "a\\b", "a\tb", "a\x7F", "\xC2\x85", "%2e%2E",
                         ".%2e", "a%2Fb", "a%5cb", "a%00"}) {
    auto checked = remote::check_id(id);
    ASSERT_FALSE(checked) << id;
    EXPECT_EQ(checked.error().kind(), EngineError::Kind::Other);
    EXPECT_NE(checked.error().display().find("refusing the id \""), std::string::npos);
  }
  EXPECT_NE(remote::check_id("x/y").error().display().find("\"x/y\""), std::string::npos);
  // A tab shows up as the four characters \x09 in the message, so a control character in an id
  // cannot disturb a log line.
  EXPECT_NE(remote::check_id("a\tb").error().display().find("\"a\\x09b\""), std::string::npos);
  // Near misses that must pass: "50%" and "%zz" are not complete escapes, "..." is no dot segment,
  // and the question mark in "a?b" gets encoded when the URL is built.
  for (const char* id : {"doc-1", "a b", "a?b", "50%", "%zz", "\xC3\xA9t\xC3\xA9", "..."}) {
    EXPECT_TRUE(remote::check_id(id)) << id;
  }
}

TEST_F(RemoteTest, RefusedIdsSendNothing) {
  auto read = client->document("org1", "../../oauth/token");
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().kind(), EngineError::Kind::Other);
  EXPECT_NE(read.error().display().find("../../oauth/token"), std::string::npos);
  // The bad id moves between the organisation, folder and parent positions, so checking only the
  // last argument would not be enough.
  EXPECT_FALSE(client->delete_folder("..", "f1"));
  EXPECT_FALSE(client->tree("", std::nullopt, 500));
  EXPECT_FALSE(client->create_folder("org1", std::string("a/b"), "New"));
  EXPECT_FALSE(client->drive_create_url("o\x01", std::nullopt, "start"));
  // Not even a token request went out: the ids are judged before the client asks for an access
  // token.
  EXPECT_TRUE(service.requests().empty());
}

// A folder id travels in a query pair or a JSON body rather than the path, but an empty one
// would read as "no folder" (the top level) there: every id is judged the same way.
TEST_F(RemoteTest, RefusedFolderIdsOutsideThePathSendNothing) {
  const auto bytes = std::make_shared<const std::string>("x");
  for (const std::string bad : {"", "..", "a/b", "a\nb"}) {
    SCOPED_TRACE(bad);
    const std::optional<std::string> parent = bad;
    // Twenty bytes in parts of 16 make a two-part upload, so the refusal concerns the folder id
    // and not an empty plan.
    UploadKit kit(std::string(20, 'u'), 16);
    // Each lambda is invoked on the spot, so the calls have already run by the time the vector
    // exists. The wrappers reduce differing result types to Result<void>, keeping only the error,
    // so that one loop can judge them; patch_folder already returns that type.
    const std::vector<std::pair<std::string, Result<void>>> calls = {
        {"drive_create",
         [&]() -> Result<void> {
           auto r = client->drive_create("org1", parent, "n.txt", "text/plain", bytes);
           return r ? Result<void>{} : fail(r.error());
         }()},
        {"drive_create_url",
         [&]() -> Result<void> {
           auto r = client->drive_create_url("org1", parent, "start");
           return r ? Result<void>{} : fail(r.error());
         }()},
        {"drive_create_multipart",
         [&]() -> Result<void> {
           auto r = client->drive_create_multipart("org1", parent, "n.bin", "x/y", kit.upload);
           return r ? Result<void>{} : fail(r.error());
         }()},
        {"patch_document",
         [&]() -> Result<void> {
           // The name is left out, so the move target is the only change and its id goes in the
           // body.
           auto r = client->patch_document("org1", "doc", std::nullopt, wire::MoveTarget{bad});
           return r ? Result<void>{} : fail(r.error());
         }()},
        {"patch_folder", client->patch_folder("org1", "fold", std::nullopt, wire::MoveTarget{bad})},
    };
    for (const auto& [name, result] : calls) {
      ASSERT_FALSE(result) << name;
      EXPECT_EQ(result.error().kind(), EngineError::Kind::Other) << name;
      EXPECT_TRUE(result.error().display().starts_with("refusing the id \""))
          << name << ": " << result.error().display();
    }
    // A multipart upload refused for its folder must not touch the journal, or a later run could
    // try to resume a session that was never opened.
    EXPECT_TRUE(kit.journal->calls.empty());
  }
  EXPECT_TRUE(service.requests().empty());
}

TEST(RequestBuilders, HeadersInOrderAndBodies) {
  auto client = client_for("http://127.0.0.1:9/");
  const Url target = url("http://127.0.0.1:9/api/x");

  // The token is handed in by the caller, so the builders work without any exchange with the
  // service.
  const auto plain = client->request("GET", target, "tok");
  EXPECT_EQ(plain.method, "GET");
  EXPECT_EQ(plain.url, target);
  EXPECT_EQ(plain.headers, (remote::HeaderList{{"Authorization", "Bearer tok"},
                                               {"X-Yavorn-Native", "1"},
                                               {"Accept", "application/json"}}));
  EXPECT_EQ(plain.body, nullptr);

  const auto json = client->json_request("PATCH", target, "tok", R"({"name":"x"})");
  EXPECT_EQ(json.headers.back(),
            (std::pair<std::string, std::string>{"Content-Type", "application/json"}));
  // Four headers are the three common ones plus Content-Type, which is added last.
  EXPECT_EQ(json.headers.size(), 4u);
  ASSERT_NE(json.body, nullptr);
  EXPECT_EQ(*json.body, R"({"name":"x"})");

  // The length is explicit because the literal starts with a zero byte; without it the string
  // would be built as a C string and come out empty.
  const auto bytes = std::make_shared<const std::string>("\x00\x01raw", 5);
  const auto raw = client->bytes_request("POST", target, "tok", bytes);
  EXPECT_EQ(raw.headers.back(),
            (std::pair<std::string, std::string>{"Content-Type", "application/octet-stream"}));
  // Shared, not copied: a resend reuses the same bytes.
  EXPECT_EQ(raw.body.get(), bytes.get());
}

TEST(OnTheWire, TokenRequestCarriesOnlyItsOwnHeadersAndBody) {
  RawServer raw(token_answer());
  // The base carries a path and a query on purpose: the request line below shows that neither
  // reaches the token endpoint.
  auto store = std::make_shared<MemoryCredentialStore>(
      StoredCredential{"desktop-app", "rt-1", raw.base_url() + "/prefix?x=1"});
  auto client = RemoteClient::create(store, *store->stored()).value();
  ASSERT_TRUE(client->access_token());

  const auto requests = raw.requests();
  ASSERT_EQ(requests.size(), 1u);
  const RawRequest& grant = requests[0];
  EXPECT_EQ(grant.request_line(), "POST /oauth/token HTTP/1.1");
  EXPECT_EQ(grant.header("User-Agent"), "yavorn-sync/0.1.0");
  EXPECT_EQ(grant.header("X-Yavorn-Native"), "1");
  EXPECT_EQ(grant.header("Content-Type"), "application/json");
  EXPECT_FALSE(grant.has_header("Authorization"));
  EXPECT_FALSE(grant.has_header("Expect"));
  // The token request does not get the JSON Accept header that the service requests carry.
  EXPECT_NE(grant.header("Accept"), "application/json");
  const auto order = header_positions(grant, {"X-Yavorn-Native", "Content-Type"});
  // A missing first header would sit at the end of the list and fail this comparison; the second
  // is known to be present from the check of its value above.
  EXPECT_LT(order[0], order[1]);
  // Compared as text, so the order of the keys is fixed too, not just their values.
  EXPECT_EQ(grant.body,
            R"({"client_id":"desktop-app","grant_type":"refresh_token","refresh_token":"rt-1"})");
}

TEST(OnTheWire, AuthorisedRequestsCarryTheServiceHeadersInOrder) {
  RawServer raw(token_answer());
  auto client = client_for(raw.base_url());
  // The first call has to fetch a token, which makes the grant request 0 and this GET request 1.
  static_cast<void>(client->organisations());  // the canned answer is no organisation list
  // A body larger than libcurl's threshold for asking "100-continue".
  const auto big = std::make_shared<const std::string>(std::string(2 << 20, 'b'));
  static_cast<void>(client->drive_write("org1", "doc 1", "text/plain", big));

  const auto requests = raw.requests();
  // Three and not four: the write reuses the token from the first call, whose lifetime is 3600
  // seconds, instead of asking for another.
  ASSERT_EQ(requests.size(), 3u);
  const RawRequest& get = requests[1];
  EXPECT_EQ(get.request_line(), "GET /api/desktop/sync-engine/organisations HTTP/1.1");
  EXPECT_EQ(get.header("Authorization"), "Bearer at-raw");
  EXPECT_EQ(get.header("Accept"), "application/json");
  EXPECT_EQ(get.header("User-Agent"), "yavorn-sync/0.1.0");
  EXPECT_FALSE(get.has_header("Content-Type"));
  const auto get_order = header_positions(get, {"Authorization", "X-Yavorn-Native", "Accept"});
  EXPECT_TRUE(std::is_sorted(get_order.begin(), get_order.end()));
  // Sorted positions alone would also hold if all three headers were missing. The last one being
  // below the header count proves that each is present.
  EXPECT_LT(get_order.back(), get.headers().size());

  const RawRequest& post = requests[2];
  // The two encodings differ by place: the space in the id becomes %20 in the path, and the slash
  // of the media type becomes %2F in the query.
  EXPECT_EQ(post.request_line(),
            "POST /api/org1/drive/documents/doc%201/drive-write?contentType=text%2Fplain "
            "HTTP/1.1");
  const auto post_order =
      header_positions(post, {"Authorization", "X-Yavorn-Native", "Accept", "Content-Type"});
  EXPECT_TRUE(std::is_sorted(post_order.begin(), post_order.end()));
  EXPECT_EQ(post.header("Content-Type"), "application/octet-stream");
  EXPECT_FALSE(post.has_header("Expect"));
  EXPECT_EQ(post.body, *big);
}

TEST(OnTheWire, PartUploadCarriesNothingButTheBytes) {
  RawServer storage;  // answers 200 with an ETag
  // Storage and service are separate servers, so a token request made for the upload would show up
  // on this one.
  RawServer service(token_answer());
  auto client = client_for(service.base_url());
  RecordingJournal journal;
  const auto bytes = std::make_shared<const std::string>(std::string(2 << 20, 'p'));
  auto etag = client->put_part({1, storage.base_url() + "/bucket/key?partNumber=1&X-Sig=a%2Fb"},
                               bytes, journal);
  ASSERT_TRUE(etag) << etag.error().display();
  // The quotes are part of the ETag and must be kept as received.
  EXPECT_EQ(*etag, "\"etag-1\"");

  const auto requests = storage.requests();
  ASSERT_EQ(requests.size(), 1u);
  const RawRequest& put = requests[0];
  // The query arrives exactly as given, with %2F still encoded. Decoding or re-encoding a signed
  // URL could invalidate its signature.
  EXPECT_EQ(put.request_line(), "PUT /bucket/key?partNumber=1&X-Sig=a%2Fb HTTP/1.1");
  for (const char* absent :
       {"Content-Type", "Expect", "Authorization", "X-Yavorn-Native", "Transfer-Encoding"}) {
    EXPECT_FALSE(put.has_header(absent)) << absent;
  }
  // The length is announced up front, which goes with the absence of Transfer-Encoding above: the
  // body is not sent in chunks.
  EXPECT_EQ(put.header("Content-Length"), std::to_string(bytes->size()));
  EXPECT_EQ(put.body, *bytes);
  // The token was never fetched for it.
  EXPECT_TRUE(service.requests().empty());
  // Putting the bytes does not by itself record the part; the journal stays empty even after
  // success.
  EXPECT_TRUE(journal.calls.empty());
}

// The hydration fetches read-grant URLs through the client's HTTP client: whatever URL the
// service hands out, nothing but http and https is fetched, and no redirect is followed to
// another scheme.
TEST_F(RemoteTest, GrantUrlsOtherThanHttpOrHttpsAreNeverFetched) {
  // The targets use the fake service's real port, so a client that did try one of those schemes
  // would be seen connecting.
  const std::string port = std::to_string(service.port());
  for (const std::string& target :
       std::vector<std::string>{"file:///etc/passwd", "ftp://127.0.0.1:" + port + "/content/x",
                                "ws://127.0.0.1:" + port + "/content/x",
                                "gopher://127.0.0.1:" + port + "/x", "data:text/plain,hello"}) {
    SCOPED_TRACE(target);
    const remote::HttpRequest get{"GET", url(target), {{"Range", "bytes=0-9"}}, nullptr};
    auto answer = client->http().send(get);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().kind(), EngineError::Kind::Http);
    EXPECT_NE(answer.error().display().find("only http and https"), std::string::npos)
        << answer.error().display();
    // The error is of the Http kind although nothing was sent, so the kind alone must not be read
    // as the service being down.
    EXPECT_FALSE(client->is_unreachable(answer.error()));
  }
  // Meaningful because building the fixture's client opens no connection of its own.
  EXPECT_EQ(service.connection_count(), 0u);

  RawServer redirecting(RawServer::canned(302, "Found", {{"Location", "file:///etc/passwd"}}));
  auto answer = client->http().send({"GET", url(redirecting.base_url() + "/content/g"), {}, {}});
  ASSERT_TRUE(answer) << answer.error().display();
  // The redirect comes back as an ordinary answer with its status, leaving the decision to the
  // caller, and no second request follows.
  EXPECT_EQ(answer->status, 302);
  EXPECT_EQ(redirecting.requests().size(), 1u);
}

TEST(Unreachable, ConnectionRefusedByTheServiceHost) {
  const std::uint16_t port = closed_port();
  auto client = client_for("http://127.0.0.1:" + std::to_string(port) + "/base/");
  // The client holds no access token yet, so it is the token request that meets the closed port.
  // Its failure has to pass through the listing call with enough detail to be recognised.
  auto listed = client->organisations();
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().kind(), EngineError::Kind::Http);
  EXPECT_TRUE(client->is_unreachable(listed.error())) << listed.error().display();
}

TEST_F(RemoteTest, ConnectionRefusedByAStorageHostIsNotTheServiceUnreachable) {
  RecordingJournal journal;
  auto put =
      client->put_part({1, "http://127.0.0.1:" + std::to_string(closed_port()) + "/storage/x/1"},
                       std::make_shared<const std::string>("bytes"), journal);
  ASSERT_FALSE(put);
  EXPECT_EQ(put.error().kind(), EngineError::Kind::Http);
  // The connection did fail, exactly as for a service that is down. Only the address in the error
  // tells the two apart, so both facts are checked.
  EXPECT_TRUE(put.error().http_connect_failed());
  EXPECT_FALSE(client->is_unreachable(put.error()));
  EXPECT_TRUE(journal.calls.empty());
}

TEST_F(RemoteTest, TimeOutIsNotUnreachable) {
  remote::RemoteClient::Options options;
  // The limit of 300 ms is far below the 5 s delay. The delay is set on the listing path alone, so
  // the token exchange completes first and the timeout strikes after a connection was made.
  options.time_limit = std::chrono::milliseconds(300);
  auto hasty = RemoteClient::create(store, credential, options).value();
  service.inject("GET", "/api/desktop/sync-engine/organisations",
                 FakeFault::slow(std::chrono::seconds(5)));
  auto listed = hasty->organisations();
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().kind(), EngineError::Kind::Http);
  EXPECT_FALSE(listed.error().http_connect_failed());
  EXPECT_FALSE(hasty->is_unreachable(listed.error()));
}

TEST(Unreachable, AnswerCutShortIsAnHttpFailureNotAnUnreachableService) {
  RawServer raw(token_answer());
  auto client = client_for(raw.base_url());
  // The token has to be fetched before the response is swapped, or the token request itself would
  // get the truncated answer.
  ASSERT_TRUE(client->access_token());
  // A whole JSON value, but less than the length announced.
  raw.set_response(
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 100\r\n"
      "Connection: close\r\n\r\n{\"organisations\":[]}");
  auto listed = client->organisations();
  // The body is 20 of the announced 100 bytes, yet it parses. Accepting it would report an account
  // without organisations, so the length must be honoured even when the JSON looks complete.
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().kind(), EngineError::Kind::Http);
  EXPECT_FALSE(listed.error().http_connect_failed());
  EXPECT_FALSE(client->is_unreachable(listed.error()));
}

TEST(Unreachable, ComparesSchemeHostAndPortOnly) {
  auto client = client_for("https://api.example.com:443/v1?x=1");
  const auto connect_failure = [](std::optional<std::string> url) {
    // The flag says whether connecting failed; the last argument is the address that was tried.
    return EngineError::http("could not connect", true, std::move(url));
  };
  // No port is given here, but 443 is the default for https, so it matches the base. The path and
  // query differ and do not count.
  EXPECT_TRUE(client->is_unreachable(connect_failure("https://api.example.com/other?q")));
  EXPECT_TRUE(client->is_unreachable(connect_failure("https://api.example.com:443/")));
  // Same host and port as the base, but the scheme differs; the next two cases vary the port and
  // then the host.
  EXPECT_FALSE(client->is_unreachable(connect_failure("http://api.example.com:443/")));
  EXPECT_FALSE(client->is_unreachable(connect_failure("https://api.example.com:8443/")));
  EXPECT_FALSE(client->is_unreachable(connect_failure("https://storage.example.com/")));
  // Without an address there is nothing to compare, so the failure is not blamed on the service.
  EXPECT_FALSE(client->is_unreachable(connect_failure(std::nullopt)));
  EXPECT_FALSE(
      client->is_unreachable(EngineError::http("timed out", false, "https://api.example.com/")));
  // An error status means that the service was reached and answered.
  EXPECT_FALSE(client->is_unreachable(EngineError::not_found()));
  EXPECT_FALSE(client->is_unreachable(EngineError::server(503, "down")));
}

TEST_F(RemoteTest, ConsecutiveRequestsReuseOneConnection) {
  ASSERT_TRUE(client->organisations());
  ASSERT_TRUE(client->organisations());
  ASSERT_TRUE(client->projects("org1"));
  // The token exchange ahead of the first listing counts too, so four requests share the one
  // connection.
  EXPECT_EQ(service.connection_count(), 1u);
}

TEST_F(RemoteTest, ConcurrentRequestsShareTheConnectionCache) {
  // Fetching the token first keeps the refresh out of the threads and leaves one connection open
  // for them to pick up.
  ASSERT_TRUE(client->access_token());
  // Forty requests in all, while the bound at the end is five connections: one for each thread and
  // one spare.
  constexpr int kThreads = 4;
  constexpr int kEach = 10;
  std::atomic<int> failures{0};
  {
    // The jthreads join when this vector goes out of scope, so the enclosing block must end before
    // the results are read. It also keeps the captured locals alive for as long as the threads use
    // them.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < kEach; ++i) {
          if (!client->organisations()) ++failures;
        }
      });
    }
  }
  EXPECT_EQ(failures.load(), 0);
  // Exactly forty, so a request that was silently repeated would show up here even if each call
  // succeeded.
  EXPECT_EQ(service.request_count("GET", "/api/desktop/sync-engine/organisations"),
            static_cast<std::size_t>(kThreads * kEach));
  // Connections outlive their transfer and serve the next one, whichever thread sends it.
  EXPECT_LE(service.connection_count(), static_cast<std::size_t>(kThreads) + 1)
      << service.connection_count();
}

}  // namespace
}  // namespace yavorn::test
