// Read answers: asked of the service, cached per document, reused while enough of their
// validity remains.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "hydration_fixture.h"

namespace yavorn::hydration::testing {
namespace {

class ReadAnswerTest : public HydrationTest {
 protected:
  HydrationResult<ReadAnswer> ask(const HydrationRequest& request) {
    // Calls the read step alone, with the client now in the slot, so no content is fetched and no
    // sink is needed.
    return read_answer(*hydrator, *slot->get(), request);
  }
};

TEST_F(ReadAnswerTest, ADriveDocumentIsReadThroughItsDriveRead) {
  service.set_grant_lifetime(900);
  const std::string content = pattern(1000);
  const auto request = document(content);
  auto answer = ask(request);
  ASSERT_TRUE(answer) << answer.error().display();
  EXPECT_TRUE(answer->url.starts_with(service.base_url() + "/content/"));
  EXPECT_EQ(answer->checksum, yavorn::test::FakeService::checksum_of(content));
  EXPECT_EQ(answer->content_length, 1000u);
  EXPECT_EQ(answer->valid_for, std::chrono::seconds(900));
  EXPECT_EQ(
      service.request_count("GET", "/api/org1/drive/documents/" + request.entity + "/drive-read"),
      1u);
  // The answer is cached under the entity alone as a side effect of asking.
  EXPECT_EQ(hydrator->cached_read(request.entity)->url, answer->url);
}

TEST_F(ReadAnswerTest, AProjectDocumentIsReadThroughItsCheckout) {
  const std::string project = service.add_project("org1", {.name = "Bridge"});
  const std::string id =
      service.add_project_document("org1", project, {.name = "plan.pdf", .content = "plan bytes"});
  // The project in the third field is what selects the checkout instead of the drive read. The two
  // 10s are the length of "plan bytes".
  const HydrationRequest request{"org1", id, project, 10, 0, 10};
  auto answer = ask(request);
  ASSERT_TRUE(answer) << answer.error().display();
  EXPECT_EQ(answer->content_length, 10u);
  EXPECT_EQ(
      service.request_count("GET", "/api/org1/drive/projects/" + project + "/documents/" + id), 1u);
}

TEST_F(ReadAnswerTest, ACheckoutWithoutAUrlFails) {
  const std::string project = service.add_project("org1", {.name = "Bridge"});
  const std::string id = service.add_project_document("org1", project, {.name = "a.pdf"});
  // Removes the URL from an otherwise good answer, so the failure comes from the check on the
  // answer and not from the request.
  service.rewrite_answers("GET", "/api/.*/documents/.*", [](nlohmann::json& j) { j.erase("url"); });
  auto answer = ask({"org1", id, project, 0, 0, 0});
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), HydrationError::other("the project checkout answered without a URL"));
  EXPECT_FALSE(hydrator->cached_read(id));
}

TEST_F(ReadAnswerTest, WithoutAnExpiryAnAnswerLastsAnHour) {
  // No lifetime means the answer names no expiry, and the default of 3600 seconds applies.
  service.set_grant_lifetime(std::nullopt);
  auto answer = ask(document("x"));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->valid_for, std::chrono::seconds(3600));
}

TEST_F(ReadAnswerTest, ACachedAnswerIsReusedOnlyWhileMoreThan120SecondsRemain) {
  service.set_grant_lifetime(300);
  const auto request = document("abc");
  ASSERT_TRUE(ask(request));
  // 300 - 179 = 121 seconds left: reused.
  advance(std::chrono::seconds(179));
  ASSERT_TRUE(ask(request));
  EXPECT_EQ(read_requests(), 1u);
  // 120 seconds left: asked again, and the new answer is cached.
  advance(std::chrono::seconds(1));
  ASSERT_TRUE(ask(request));
  EXPECT_EQ(read_requests(), 2u);
  // The renewed answer has its full 300 seconds again, so the count stays at 2.
  ASSERT_TRUE(ask(request));
  EXPECT_EQ(read_requests(), 2u);
}

TEST_F(ReadAnswerTest, AnAnswerAskedForBeforeTheEntityWasForgottenIsNotCached) {
  const auto request = document("first");
  const auto other = document("other");
  // The content changes while the answer is on its way: built before, arriving after.
  auto forgotten = std::make_shared<std::atomic<bool>>(false);
  service.rewrite_answers("GET", "/api/org1/drive/documents/" + request.entity + "/drive-read",
                          [this, forgotten, entity = request.entity](nlohmann::json&) {
                            // The exchange makes only the first answer trigger the forget. Without
                            // it the second ask would be forgotten in flight too and never be
                            // cached.
                            if (!forgotten->exchange(true)) hydrator->forget_read(entity);
                          });
  // The caller still gets the late answer; only the cache turns it down.
  auto late = ask(request);
  ASSERT_TRUE(late) << late.error().display();
  EXPECT_FALSE(hydrator->cached_read(request.entity)) << "the answer in flight is the old one";

  // Asked again after the forget: kept, and another entity's answer is kept all along.
  ASSERT_TRUE(ask(request));
  EXPECT_TRUE(hydrator->cached_read(request.entity));
  // Forgetting one entity just before asking for another must not keep the other's answer out of
  // the cache.
  hydrator->forget_read(request.entity);
  ASSERT_TRUE(ask(other));
  EXPECT_TRUE(hydrator->cached_read(other.entity));
}

TEST_F(ReadAnswerTest, FailuresMapToTheirKindsAndAreNotCached) {
  using Kind = HydrationError::Kind;
  const std::vector<std::pair<yavorn::test::FakeFault, HydrationError::Kind>> cases = {
      {yavorn::test::FakeFault::not_found(), Kind::NotFound},
      {yavorn::test::FakeFault::forbidden(), Kind::Forbidden},
      {yavorn::test::FakeFault::forbidden("not_a_member"), Kind::Forbidden},
      {yavorn::test::FakeFault::server_error(503), Kind::Other},
      {yavorn::test::FakeFault::not_json(), Kind::Other},
  };
  // One request serves all cases, which works only because failures are not cached: a kept answer
  // would be reused and the next fault never met.
  const auto request = document("abc");
  for (const auto& [fault, kind] : cases) {
    // Clears the previous fault first, so each round meets only its own.
    service.clear_faults();
    service.inject("GET", ".*/drive-read", fault);
    auto answer = ask(request);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().kind(), kind) << answer.error().display();
    EXPECT_FALSE(hydrator->cached_read(request.entity));
  }
  service.clear_faults();
  // The client drops its access token and the service revokes both sorts, so no token is left to
  // use or to renew with. That is what turns the refusal into SignedOut.
  slot->get()->forget_token();
  service.revoke_access_tokens();
  service.revoke_refresh_tokens();
  auto refused = ask(request);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), Kind::SignedOut);
}

TEST_F(ReadAnswerTest, AUrlThatIsNotHttpIsRefusedBeforeAnyRequest) {
  for (const std::string url : {"file:///etc/passwd", "ftp://127.0.0.1/x", "not a url"}) {
    service.clear_rewrites();
    // The URL is captured by value because the loop variable ends with each round, while the
    // rewrite stays registered until it is cleared.
    service.rewrite_answers("GET", ".*/drive-read", [url](nlohmann::json& j) { j["url"] = url; });
    const auto request = document("abc");
    auto answer = ask(request);
    ASSERT_FALSE(answer) << url;
    EXPECT_EQ(answer.error().kind(), HydrationError::Kind::Network) << url;
    EXPECT_FALSE(hydrator->cached_read(request.entity));

    // A whole hydration must stop at the same refusal, before the sink is handed a single piece.
    RecordingSink sink(3);
    auto hydrated = run(request, sink);
    ASSERT_FALSE(hydrated);
    EXPECT_EQ(hydrated.error().kind(), HydrationError::Kind::Network);
    EXPECT_TRUE(sink.transfers.empty());
  }
  // Checked after the loop, so it covers the direct asks and the hydrations of all three URLs.
  EXPECT_TRUE(content_gets().empty());
}

}  // namespace
}  // namespace yavorn::hydration::testing
