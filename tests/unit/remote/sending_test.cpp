// Authorised sending: one resend after a 401 with a fresh token, the mapping of every answer
// status to an error kind, and stopping a request in flight.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "remote_fixture.h"

namespace yavorn::test {
namespace {

// Runs client calls against the fixture's in-process service, with faults injected for a chosen
// method and route, and then reads the service's request log to see what was really sent. Most
// tests fetch an access token first, so that the fault meets the API request rather than the
// grant, and so that later grants can be counted from a known start. A fault injected with a count
// of 1 spares the resend, while one without a count stays until it is cleared. The client's
// results are then compared with the credential store, which shows whether a failure also ended
// the sign-in.
constexpr const char* kOrganisations = "/api/desktop/sync-engine/organisations";

TEST_F(RemoteTest, A401IsAnsweredByOneRefreshAndOneResend) {
  ASSERT_TRUE(client->access_token());
  service.inject("GET", kOrganisations, FakeFault::unauthorized(), 1);
  auto listed = client->organisations();
  ASSERT_TRUE(listed) << listed.error().display();
  EXPECT_THAT(listed->organisations, ::testing::SizeIs(1));

  EXPECT_EQ(token_requests(), 2u);
  const auto log = service.requests();
  ASSERT_EQ(log.size(), 4u);  // grant, refused GET, grant, GET
  EXPECT_EQ(log[1].status, 401);
  EXPECT_EQ(log[2].path, "/oauth/token");
  EXPECT_EQ(log[3].status, 200);
  // Differing headers show that the resend took the renewed token; repeating the old one would
  // only earn a second 401.
  EXPECT_NE(log[1].header("Authorization"), log[3].header("Authorization"));
}

// The fault has no count, so the resend is refused too. The refresh in between succeeded and
// rotated the credential, so the store must keep the new refresh token even though the call
// reports a sign-out.
TEST_F(RemoteTest, A401AfterTheResendSignsOutWithoutClearingTheStore) {
  service.inject("GET", kOrganisations, FakeFault::unauthorized());
  auto listed = client->organisations();
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().kind(), EngineError::Kind::SignedOut);
  EXPECT_EQ(service.request_count("GET", kOrganisations), 2u);  // never a third send
  ASSERT_TRUE(store->stored().has_value());
  EXPECT_EQ(store->stored()->refresh_token, service.last_refresh_token());
}

TEST_F(RemoteTest, A401WhoseRefreshIsRefusedSignsOutAndIsNotResent) {
  ASSERT_TRUE(client->access_token());
  // The order matters: the access token is already cached, so the GET still goes out and meets its
  // 401. Revoking first would make the initial grant fail and no GET would be sent.
  service.revoke_refresh_tokens();
  service.inject("GET", kOrganisations, FakeFault::unauthorized(), 1);
  auto listed = client->organisations();
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().kind(), EngineError::Kind::SignedOut);
  // Here the token endpoint itself refused the credential, so the stored copy is removed, unlike
  // after a second 401 on the API request.
  EXPECT_EQ(store->stored(), std::nullopt);
  EXPECT_EQ(service.request_count("GET", kOrganisations), 1u);
}

TEST_F(RemoteTest, ConnectionFailureIsNeitherResentNorRefreshed) {
  ASSERT_TRUE(client->access_token());
  // The connection closes without an answer.
  service.inject("GET", kOrganisations, FakeFault::drop());
  auto listed = client->organisations();
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().kind(), EngineError::Kind::Http);
  // The connection was made and then lost, which does not count as the service being unreachable.
  EXPECT_FALSE(client->is_unreachable(listed.error()));
  // The one grant is the one made at the start of the test; a refresh after the failure would make
  // it two.
  EXPECT_EQ(token_requests(), 1u);
}

// A request written in full on a reused connection that then closes without an answer may
// have been carried out: sending it again could create a document twice or spend a rotated
// refresh token. The failure is reported instead.
TEST_F(RemoteTest, RequestWrittenOnAReusedConnectionThatDiesIsNotSentAgain) {
  const struct {
    const char* method;
    const char* route;
    std::function<EngineError()> call;
  } cases[] = {
      {"GET", kOrganisations, [&] { return client->organisations().error(); }},
      {"POST", "/api/org1/drive/drive-create",
       [&] {
         return client
             ->drive_create("org1", std::nullopt, "n.txt", "text/plain",
                            std::make_shared<const std::string>("new"))
             .error();
       }},
      {"POST", "/oauth/token",
       [&] {
         // Without this the cached token would be returned and no request would reach the token
         // endpoint.
         client->forget_token();
         return client->access_token().error();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.route);
    // The previous case's fault has no count and would otherwise break the warm-up call below.
    service.clear_faults();
    ASSERT_TRUE(client->organisations());  // leaves an open connection to reuse
    // The warm-up is itself a GET of the organisations, so leaving it in the log would make the
    // first case count two requests instead of one.
    service.clear_log();
    service.inject(c.method, c.route, FakeFault::drop());
    const EngineError error = c.call();
    EXPECT_EQ(error.kind(), EngineError::Kind::Http) << error.display();
    EXPECT_FALSE(client->is_unreachable(error));
    EXPECT_EQ(service.request_count(c.method, c.route), 1u);
  }
  service.clear_faults();
  // The dropped grant rotated nothing, so the stored refresh token is still the last one issued.
  EXPECT_EQ(store->stored()->refresh_token, service.last_refresh_token());
}

TEST_F(RemoteTest, BodiesAreResentUnchangedWithTheNewToken) {
  // The fixed id lets the faults below name the exact routes.
  const std::string doc =
      service.add_document("org1", {.name = "Report.pdf", .content = "v1", .id = "doc-1"});
  ASSERT_TRUE(client->access_token());

  service.inject("PATCH", "/api/org1/drive/documents/doc-1", FakeFault::unauthorized(), 1);
  auto patched = client->patch_document("org1", doc, std::string("Summary"), std::nullopt);
  ASSERT_TRUE(patched) << patched.error().display();
  // The new name is given without an extension, and the answer keeps the document's own: "Summary"
  // becomes "Summary.pdf".
  EXPECT_EQ(patched->file_name, "Summary.pdf");

  service.inject("POST", "/api/org1/drive/documents/doc-1/drive-write", FakeFault::unauthorized(),
                 1);
  const auto bytes = std::make_shared<const std::string>("version two");
  auto written = client->drive_write("org1", doc, "application/pdf", bytes);
  ASSERT_TRUE(written) << written.error().display();
  EXPECT_EQ(written->version, 2);

  for (const char* path :
       {"/api/org1/drive/documents/doc-1", "/api/org1/drive/documents/doc-1/drive-write"}) {
    // The pattern has to match the whole path. The drive-write path begins with the document's
    // path, so a prefix match would find four requests for the first entry instead of two.
    const auto sent = requests_to(path);
    ASSERT_EQ(sent.size(), 2u) << path;
    EXPECT_EQ(sent[0].body, sent[1].body) << path;
    EXPECT_EQ(sent[0].header("Content-Type"), sent[1].header("Content-Type"));
    EXPECT_NE(sent[0].header("Authorization"), sent[1].header("Authorization"));
  }
  // The argument passed as nullopt is left out of the JSON rather than sent as null.
  EXPECT_EQ(requests_to("/api/org1/drive/documents/doc-1")[1].body, R"({"name":"Summary"})");
  EXPECT_EQ(service.item("org1", FakeKind::Document, doc)->content, "version two");
}

TEST_F(RemoteTest, AnswerStatusesMapToErrorKinds) {
  // Three whitespace characters come before the markup and well over 200 characters follow. The
  // expected text starts at index 3 and takes 200 characters, so the body is trimmed first and cut
  // afterwards.
  const std::string page = "\n  <html><head><title>502 Bad Gateway</title></head><body>" +
                           std::string(400, '.') + "</body></html>";
  const struct {
    FakeFault fault;
    EngineError::Kind kind;
    // Left empty where only the kind is checked, as for the two Decode cases.
    std::string display;
  } cases[] = {
      {FakeFault::answer(403, R"({"code":"drive_disabled","message":"Drive is off"})"),
       EngineError::Kind::AccessWithdrawn, "access withdrawn (drive_disabled): Drive is off"},
      {FakeFault::answer(403, R"({"code":"other","message":"No entry"})"),
       EngineError::Kind::Forbidden, "forbidden: No entry"},
      {FakeFault::answer(403, ""), EngineError::Kind::Forbidden, "forbidden: (no body)"},
      {FakeFault::answer(404, R"({"message":"gone away"})"), EngineError::Kind::NotFound,
       "not found"},
      {FakeFault::answer(409, R"({"error":"locked by Ann"})"), EngineError::Kind::Conflict,
       "conflict: locked by Ann"},
      {FakeFault::answer(502, page, "text/html"), EngineError::Kind::Server,
       "server answered 502: " + page.substr(3, 200)},
      {FakeFault::answer(418, R"({"message":"teapot"})"), EngineError::Kind::Server,
       "server answered 418: teapot"},
      {FakeFault::answer(500, "bad \xFF byte"), EngineError::Kind::Server,
       "server answered 500: bad \xEF\xBF\xBD byte"},
      {FakeFault::answer(200, ""), EngineError::Kind::Decode, ""},
      {FakeFault::not_json(), EngineError::Kind::Decode, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.display);
    // Each case starts without leftovers, so exactly one prepared answer meets the request.
    service.clear_faults();
    service.inject("GET", kOrganisations, c.fault, 1);
    auto listed = client->organisations();
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error().kind(), c.kind);
    if (!c.display.empty()) {
      EXPECT_EQ(listed.error().display(), c.display);
    }
  }
}

// The byte E9 is not valid UTF-8 when a quote follows it. It is read as U+FFFD, the bytes EF BF
// BD, so one badly encoded name does not lose the whole list.
TEST_F(RemoteTest, InvalidUtf8InASuccessfulBodyIsReadNotRefused) {
  service.inject("GET", kOrganisations,
                 FakeFault::answer(200,
                                   "{\"organisations\":[{\"id\":\"o\",\"name\":\"Caf\xE9\","
                                   "\"desktopDriveEnabled\":true}]}"),
                 1);
  auto listed = client->organisations();
  ASSERT_TRUE(listed) << listed.error().display();
  EXPECT_EQ(listed->organisations.at(0).name, "Caf\xEF\xBF\xBD");
}

// A 204 is a success for a call that returns no record, whereas an empty 200 to the organisations
// request is a Decode error.
TEST_F(RemoteTest, SuccessWithoutBodyNeedsNoRecord) {
  const std::string doc = service.add_document("org1", {.name = "a.txt", .content = "x"});
  ASSERT_TRUE(client->delete_document("org1", doc));
  EXPECT_EQ(service.item("org1", FakeKind::Document, doc), std::nullopt);
  EXPECT_EQ(requests_to("/api/org1/drive/documents/.*").back().status, 204);

  // Deleting twice is not treated as success: the second call reports that the document is gone.
  auto again = client->delete_document("org1", doc);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind(), EngineError::Kind::NotFound);
}

TEST_F(RemoteTest, StopEndsARequestInFlight) {
  // With the token cached, the only request left to wait on is the slow GET.
  ASSERT_TRUE(client->access_token());
  service.inject("GET", kOrganisations, FakeFault::slow(std::chrono::seconds(20)), 1);
  std::stop_source stop;
  // A placeholder failure, needed because the variable must exist before the thread assigns to it.
  Result<wire::OrganisationsResponse> listed = fail(EngineError::not_found());
  std::thread caller([&] { listed = client->organisations(stop.get_token()); });
  // Gives the request time to get under way. The answer is held for 20 seconds, so an early return
  // comes from the stop and not from the service.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  stop.request_stop();
  // The result may be read only after the join, since the other thread writes it.
  caller.join();
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().kind(), EngineError::Kind::Http);
  EXPECT_EQ(listed.error().message(), remote::kCancelledText);
  // A cancelled call must not be mistaken for a lost network.
  EXPECT_FALSE(client->is_unreachable(listed.error()));
}

TEST_F(RemoteTest, StoppedBeforehandSendsNothing) {
  std::stop_source stop;
  stop.request_stop();
  auto listed = client->organisations(stop.get_token());
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().message(), remote::kCancelledText);
  // No token was cached, so an empty log shows that the stop is honoured before the grant as well
  // as before the GET.
  EXPECT_TRUE(service.requests().empty());
}

}  // namespace
}  // namespace yavorn::test
