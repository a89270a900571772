// The access token: reuse until 60 seconds before expiry, renewal, the rotated refresh token
// saved through the credential store's compare-and-write form, one refresh for concurrent
// callers, and sign-out on a refused credential.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <latch>
#include <mutex>
#include <thread>

#include "base/credential_store.h"
#include "remote_fixture.h"
#include "wire/token.h"

namespace yavorn::test {
namespace {

using std::chrono::seconds;

// A gate a test holds a thread at until it opens it.
class Gate {
 public:
  // Announces the arrival, then sleeps until open() is called. The wait releases the mutex, which
  // lets the test thread see the arrival and open the gate.
  void arrive_and_wait() {
    std::unique_lock lock(mutex_);
    arrived_ = true;
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_; });
  }
  void wait_for_arrival() {
    std::unique_lock lock(mutex_);
    // The predicate covers an arrival that came before this call; waiting for the notification
    // alone could then sleep forever.
    cv_.wait(lock, [&] { return arrived_; });
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    // Both kinds of waiter share one condition variable, so all are woken and each checks its own
    // flag.
    cv_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  // Neither flag goes back to false, so a gate holds threads only until its first opening and lets
  // later arrivals straight through.
  bool arrived_ = false;
  bool open_ = false;
};

TEST_F(RemoteTest, TokenIsReusedUntilSixtySecondsBeforeExpiry) {
  auto first = client->access_token();
  ASSERT_TRUE(first) << first.error().display();
  EXPECT_EQ(*first, service.last_access_token());
  EXPECT_EQ(token_requests(), 1u);

  // The token lives 3600 seconds, so after 3539 it has 61 left, which is still more than 60 and
  // allows reuse.
  clock.advance(seconds(3539));
  EXPECT_EQ(client->access_token().value(), *first);
  EXPECT_EQ(token_requests(), 1u);

  // Now the expiry lies exactly 60 seconds ahead: renewed, the reuse test is strict.
  clock.advance(seconds(1));
  auto renewed = client->access_token();
  ASSERT_TRUE(renewed);
  EXPECT_NE(*renewed, *first);
  EXPECT_EQ(token_requests(), 2u);
}

// A lifetime of 60 seconds never exceeds the 60-second margin, so the token is handed to the
// caller that fetched it but is not reused by the next one.
TEST_F(RemoteTest, ShortLivedTokenServesItsCallerAndIsRenewedEveryTime) {
  service.set_token_lifetime(60);
  auto a = client->access_token();
  auto b = client->access_token();
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  EXPECT_EQ(token_requests(), 2u);
}

TEST_F(RemoteTest, ExpiryBeyondTheClocksRangeNeverFallsDueAndNeverWraps) {
  // The largest signed and unsigned 64-bit values. Added to the current time without a limit they
  // would overflow, and a wrapped expiry would lie in the past and force a grant on each call.
  for (const char* expires_in : {"9223372036854775807", "18446744073709551615"}) {
    SCOPED_TRACE(expires_in);
    service.clear_faults();
    service.inject(
        "POST", "/oauth/token",
        FakeFault::answer(200, std::string(R"({"access_token":"at-long",)") +
                                   R"("refresh_token":"rt-long","expires_in":)" + expires_in + "}"),
        1);
    // A new client has no cached token, so each value goes through a grant of its own.
    auto fresh = make_client(credential);
    // The count runs on across both rounds, so each round is measured from its own start.
    const std::size_t grants = token_requests();
    EXPECT_EQ(fresh->access_token().value(), "at-long");
    clock.advance(seconds(10LL * 365 * 24 * 3600));
    EXPECT_EQ(fresh->access_token().value(), "at-long");
    EXPECT_EQ(token_requests(), grants + 1);
  }
}

TEST_F(RemoteTest, RotatedRefreshTokenIsSavedAndPresentedNext) {
  ASSERT_TRUE(client->access_token());
  const std::string rotated = service.last_refresh_token();
  EXPECT_NE(rotated, credential.refresh_token);
  EXPECT_FALSE(service.refresh_token_live(credential.refresh_token));
  // Only the refresh token changes; the client id and the API base are written back as they were.
  EXPECT_EQ(store->stored(), (StoredCredential{"desktop-app", rotated, service.base_url()}));

  client->forget_token();
  ASSERT_TRUE(client->access_token());
  const auto grants = requests_to("/oauth/token");
  ASSERT_EQ(grants.size(), 2u);
  // The second grant must carry the token from the first answer, because the original was spent by
  // that grant.
  EXPECT_NE(grants[1].body.find(rotated), std::string::npos);
  // Each rotation is saved in turn: the second save found the first one stored.
  EXPECT_EQ(store->stored()->refresh_token, service.last_refresh_token());
  EXPECT_EQ(store->write_count(), 2);
}

TEST_F(RemoteTest, ConcurrentCallersShareOneRefresh) {
  // The delay keeps the first refresh running while the other callers arrive, so they have to wait
  // for it and share its result.
  service.inject("POST", "/oauth/token", FakeFault::slow(std::chrono::milliseconds(200)), 1);
  constexpr int kCallers = 5;
  std::latch start(kCallers);
  // Sized in advance, so each thread writes only its own element and needs no lock.
  std::vector<Result<std::string>> tokens(kCallers, fail(EngineError::not_found()));
  std::vector<std::thread> threads;
  for (int i = 0; i < kCallers; ++i) {
    // The index is captured by value because the loop changes it while the threads run.
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      tokens[i] = client->access_token();
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(token_requests(), 1u);
  for (const auto& token : tokens) {
    ASSERT_TRUE(token);
    EXPECT_EQ(*token, service.last_access_token());
  }
}

TEST_F(RemoteTest, AnswerWithoutRefreshTokenIsADecodeFailureAndChangesNothing) {
  service.inject("POST", "/oauth/token",
                 FakeFault::answer(200, R"({"access_token":"at-x","expires_in":3600})"), 1);
  auto token = client->access_token();
  ASSERT_FALSE(token);
  // The answer is rejected as a whole: its access token is not used, since the client would have
  // no refresh token to go on with.
  EXPECT_EQ(token.error().kind(), EngineError::Kind::Decode);
  EXPECT_EQ(store->write_count(), 0);
  EXPECT_EQ(store->stored(), credential);

  // The old refresh token is presented again, and still works.
  ASSERT_TRUE(client->access_token());
  const auto grants = requests_to("/oauth/token");
  ASSERT_EQ(grants.size(), 2u);
  // Equal bodies mean the same refresh token was presented twice. The injected answer rotated
  // nothing at the service, so the second grant succeeds.
  EXPECT_EQ(grants[0].body, grants[1].body);
}

// The grant succeeds and only the save fails. The old refresh token is already spent by then, so
// dropping the new one would leave the client unable to refresh again.
TEST_F(RemoteTest, FailedSaveGivesItsErrorButKeepsTheRotatedTokenInMemory) {
  store->fail_writes(true);
  auto token = client->access_token();
  ASSERT_FALSE(token);
  EXPECT_EQ(token.error().kind(), EngineError::Kind::Keyring);
  const std::string rotated = service.last_refresh_token();

  store->fail_writes(false);
  auto next = client->access_token();
  ASSERT_TRUE(next) << next.error().display();
  // Not cached after the failed save: a second grant, which presented the rotated token.
  const auto grants = requests_to("/oauth/token");
  ASSERT_EQ(grants.size(), 2u);
  EXPECT_NE(grants[1].body.find(rotated), std::string::npos);
  // The store still held the original credential while the client held a newer one in memory. This
  // save therefore has to compare against what was last stored, not against the token just
  // presented.
  EXPECT_EQ(store->stored()->refresh_token, service.last_refresh_token());
}

TEST_F(RemoteTest, RefusedCredentialSignsOutAndClearsTheStore) {
  service.revoke_refresh_tokens();
  auto token = client->access_token();
  ASSERT_FALSE(token);
  EXPECT_EQ(token.error().kind(), EngineError::Kind::SignedOut);
  EXPECT_EQ(token.error().display(), "signed out - the credential was revoked or has expired");
  EXPECT_EQ(store->stored(), std::nullopt);
}

TEST_F(RemoteTest, TokenEndpointAnswersMapToSignOutOrServerError) {
  // Two leading spaces are trimmed before the cut, so the expected message is the 200 characters
  // from index 2.
  const std::string long_page = "  <html>" + std::string(300, 'x') + "</html>\n";
  // A 401 signs out whatever its body says, but a 400 does so only for the exact, case-sensitive
  // code invalid_grant. For other answers the message is the description if there is one, then the
  // error code, then the trimmed text, and "(no body)" when nothing was sent.
  const struct {
    int status;
    std::string body;
    bool signed_out;
    std::string message;  // of the Server error
  } cases[] = {
      {400, R"({"error":"invalid_grant","error_description":"expired"})", true, ""},
      {401, "nothing readable", true, ""},
      {401, R"({"error":"invalid_client"})", true, ""},
      {400, R"({"error":"invalid_request","error_description":"bad"})", false, "bad"},
      {400, R"({"error":"Invalid_Grant"})", false, "Invalid_Grant"},
      {400, "  not json at all \n", false, "not json at all"},
      {400, long_page, false, long_page.substr(2, 200)},
      {503, "", false, "(no body)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    // An earlier case may have cleared the store, and the checks below need this client's
    // credential in it.
    store->replace(credential);
    service.clear_faults();
    service.inject("POST", "/oauth/token", FakeFault::answer(c.status, c.body), 1);
    auto fresh = make_client(credential);
    auto token = fresh->access_token();
    ASSERT_FALSE(token);
    if (c.signed_out) {
      EXPECT_EQ(token.error().kind(), EngineError::Kind::SignedOut);
      EXPECT_EQ(store->stored(), std::nullopt);
    } else {
      EXPECT_EQ(token.error().kind(), EngineError::Kind::Server);
      EXPECT_EQ(token.error().status(), c.status);
      EXPECT_EQ(token.error().message(), c.message);
      // A server error says nothing final about the credential, so it stays for a later attempt.
      EXPECT_EQ(store->stored(), credential);
    }
  }
}

// The failed clear does not replace the result: the caller learns of the sign-out and not of a
// Keyring error, unlike when saving a rotated token fails.
TEST_F(RemoteTest, FailedClearStillSignsOut) {
  store->fail_writes(true);
  service.inject("POST", "/oauth/token", FakeFault::answer(401, "{}"), 1);
  auto token = client->access_token();
  ASSERT_FALSE(token);
  EXPECT_EQ(token.error().kind(), EngineError::Kind::SignedOut);
}

TEST_F(RemoteTest, ReplacedClientNeitherOverwritesNorClearsTheNewSignIn) {
  const StoredCredential newer{"desktop-app", service.issue_refresh_token("desktop-app"),
                               service.base_url()};
  store->replace(newer);
  // The old client still refreshes for the work it carries, but leaves the new sign-in alone.
  ASSERT_TRUE(client->access_token());
  EXPECT_EQ(store->stored(), newer);

  // Drops the cached token so that the next call has to make a grant and meets the injected
  // refusal.
  client->forget_token();
  service.inject("POST", "/oauth/token", FakeFault::answer(401, "{}"), 1);
  auto refused = client->access_token();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), EngineError::Kind::SignedOut);
  // Clearing is conditional in the same way as saving: the store holds another credential than
  // this client's, so it is left alone.
  EXPECT_EQ(store->stored(), newer);
}

TEST_F(RemoteTest, ClientDoesNotRecreateACredentialAfterSignOut) {
  store->replace(std::nullopt);
  ASSERT_TRUE(client->access_token());
  EXPECT_EQ(store->stored(), std::nullopt);
  // An empty store does not match the client's credential, so the rotation is not even attempted
  // as a write.
  EXPECT_EQ(store->write_count(), 0);
}

// The same guards against the host's credential vault, as the agent runs: what one store
// handle writes, a fresh one reads back.
TEST_F(RemoteTest, RotationsReachTheVaultOnlyWhileItHoldsThisClientsCredential) {
  // Builds a new handle on each call, so a value read back has come through the vault and not from
  // a handle's own memory.
  const auto vault = [] {
    return std::make_shared<KeyringCredentialStore>(
        StoredCredentialText{wire::write_stored_credential, wire::read_stored_credential});
  };
  const auto in_vault = [&] { return vault()->load().value(); };
  ASSERT_TRUE(vault()->save(credential));
  auto signed_in = remote::RemoteClient::create(vault(), credential).value();

  ASSERT_TRUE(signed_in->access_token());
  const std::string rotated = service.last_refresh_token();
  EXPECT_EQ(in_vault(), (StoredCredential{"desktop-app", rotated, service.base_url()}));
  signed_in->forget_token();
  ASSERT_TRUE(signed_in->access_token());
  EXPECT_EQ(in_vault()->refresh_token, service.last_refresh_token());

  // A new sign-in replaces the credential: the old client's rotation leaves it alone, and so
  // does its refused grant.
  const StoredCredential newer{"desktop-app", service.issue_refresh_token("desktop-app"),
                               service.base_url()};
  ASSERT_TRUE(vault()->save(newer));
  signed_in->forget_token();
  ASSERT_TRUE(signed_in->access_token());
  EXPECT_EQ(in_vault(), newer);
  signed_in->forget_token();
  service.inject("POST", "/oauth/token", FakeFault::answer(400, R"({"error":"invalid_grant"})"), 1);
  EXPECT_EQ(signed_in->access_token().error().kind(), EngineError::Kind::SignedOut);
  EXPECT_EQ(in_vault(), newer);

  // A client of the current credential clears it when its grant is refused; a client of an
  // earlier one does not bring it back afterwards.
  auto current = remote::RemoteClient::create(vault(), newer).value();
  // Both clients start from the same credential and neither has a cached token, so each will make
  // its own grant.
  auto earlier = remote::RemoteClient::create(vault(), newer).value();
  service.inject("POST", "/oauth/token", FakeFault::answer(401, "{}"), 1);
  EXPECT_EQ(current->access_token().error().kind(), EngineError::Kind::SignedOut);
  EXPECT_EQ(in_vault(), std::nullopt);
  // The injected 401 was used up by the other client and left the refresh token live at the
  // service, so this grant succeeds. Its rotation finds the vault empty and is not saved.
  ASSERT_TRUE(earlier->access_token());
  EXPECT_EQ(in_vault(), std::nullopt);
}

TEST_F(RemoteTest, ForgetTokenWaitsForARefreshAndDropsWhatItProduced) {
  Gate saving;
  // The hook runs on the refreshing thread in the middle of its save, so closing the gate there
  // keeps the refresh unfinished for as long as the test needs.
  store->before_write = [&] { saving.arrive_and_wait(); };
  std::thread refresher([&] { EXPECT_TRUE(client->access_token()); });
  saving.wait_for_arrival();  // the refresh holds the token cache, answer in hand

  // Atomic because the test reads it while the other thread may be setting it.
  std::atomic<bool> forgotten{false};
  std::thread forgetter([&] {
    client->forget_token();
    forgotten = true;
  });
  // Leaves time for forget_token to return if it did not wait for the refresh.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(forgotten.load());
  saving.open();
  refresher.join();
  forgetter.join();
  // The hook refers to the local gate, so it is removed before the gate goes out of scope, and
  // only after the thread that runs it has been joined.
  store->before_write = nullptr;

  ASSERT_TRUE(client->access_token());
  // A second grant shows that the forget took effect after the refresh had filled the cache;
  // otherwise the first token would have been reused.
  EXPECT_EQ(token_requests(), 2u);
}

TEST_F(RemoteTest, CallerWaitingForTheTokenCacheCanBeStopped) {
  Gate saving;
  store->before_write = [&] { saving.arrive_and_wait(); };
  std::thread refresher([&] { EXPECT_TRUE(client->access_token()); });
  saving.wait_for_arrival();

  std::stop_source stop;
  Result<std::string> waited = std::string();
  std::thread waiter([&] { waited = client->access_token(stop.get_token()); });
  // The outcome is the same whether the stop comes before the waiter reaches the cache or while it
  // is waiting there.
  stop.request_stop();
  // The gate is still closed here, so this join returns only because the wait for the cache heeds
  // the stop token. Opening the gate first would let the waiter obtain a token and prove nothing.
  waiter.join();
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error().kind(), EngineError::Kind::Http);
  EXPECT_EQ(waited.error().message(), remote::kCancelledText);

  saving.open();
  refresher.join();
  store->before_write = nullptr;
}

}  // namespace
}  // namespace yavorn::test
