// The hydrator's registries and the hydration error's texts.

#include <gtest/gtest.h>

#include "hydration_fixture.h"

namespace yavorn::hydration::testing {
namespace {

using Kind = HydrationError::Kind;

// Cancelling and ending go by the number, while is_transferring() goes by the document. The two
// registrations show that neither step touches the other transfer.
TEST_F(HydrationTest, TransfersAreRegisteredCancelledAndEnded) {
  const CancelFlag first = hydrator->begin_transfer(11, "doc-a");
  const CancelFlag other = hydrator->begin_transfer(12, "doc-b");
  EXPECT_FALSE(first->load());
  EXPECT_TRUE(hydrator->is_transferring("doc-a"));
  EXPECT_TRUE(hydrator->is_transferring("doc-b"));
  EXPECT_FALSE(hydrator->is_transferring("doc-c"));

  EXPECT_TRUE(hydrator->cancel_transfer(11));
  EXPECT_TRUE(first->load());
  EXPECT_FALSE(other->load());
  // A cancel leaves the registration in place.
  EXPECT_TRUE(hydrator->is_transferring("doc-a"));

  hydrator->end_transfer(11);
  EXPECT_FALSE(hydrator->is_transferring("doc-a"));
  // cancel_transfer() tells whether the key was registered, so it answers false once the transfer
  // has ended.
  EXPECT_FALSE(hydrator->cancel_transfer(11));
  hydrator->end_transfer(11);  // unknown: nothing happens
  EXPECT_TRUE(hydrator->is_transferring("doc-b"));
}

TEST_F(HydrationTest, ARegistrationUnderTheSameKeyReplacesTheEarlierOne) {
  const CancelFlag old_flag = hydrator->begin_transfer(5, "doc-a");
  const CancelFlag new_flag = hydrator->begin_transfer(5, "doc-b");
  // A key holds one registration. The second one takes the place of doc-a, which therefore no
  // longer counts as transferring although nobody ended it.
  EXPECT_FALSE(hydrator->is_transferring("doc-a"));
  EXPECT_TRUE(hydrator->cancel_transfer(5));
  EXPECT_TRUE(new_flag->load());
  // The replaced flag is out of the registry's reach: a cancel under key 5 raises only the newer
  // one, and whoever holds the old flag is not told.
  EXPECT_FALSE(old_flag->load());
}

TEST_F(HydrationTest, ShutdownRaisesEveryFlagAndEveryLaterOne) {
  const CancelFlag running = hydrator->begin_transfer(1, "doc-a");
  EXPECT_FALSE(hydrator->is_shut_down());
  hydrator->shutdown();
  EXPECT_TRUE(running->load());
  EXPECT_TRUE(hydrator->is_shut_down());
  // A transfer that begins after the shutdown still gets a flag, but one already raised, so its
  // holder sees the cancel at the first check.
  EXPECT_TRUE(hydrator->begin_transfer(2, "doc-b")->load());
}

TEST_F(HydrationTest, ForgetReadDropsOnlyThatEntitysAnswer) {
  hydrator->remember_read("doc-a", ReadAnswer{"http://x/a", std::nullopt, {}, {}, 1});
  hydrator->remember_read("doc-b", ReadAnswer{"http://x/b", std::nullopt, {}, {}, 2});
  // Remembering doc-a again overwrites its first answer, so a2 is the URL expected below.
  hydrator->remember_read("doc-a", ReadAnswer{"http://x/a2", std::nullopt, {}, {}, 3});
  EXPECT_EQ(hydrator->cached_read("doc-a")->url, "http://x/a2");
  hydrator->forget_read("doc-a");
  // Forgetting an entity without an answer does nothing; doc-b must survive both calls.
  hydrator->forget_read("doc-z");
  EXPECT_FALSE(hydrator->cached_read("doc-a"));
  EXPECT_EQ(hydrator->cached_read("doc-b")->content_length, 2u);
}

TEST(HydrationErrorTest, EachKindHasItsText) {
  // Kinds with a detail put their name before it, except `other`, which shows its text bare. For a
  // changed size the placeholder's size comes first, then the object's.
  const std::vector<std::pair<HydrationError, std::string>> cases = {
      {HydrationError::no_credential(), "no credential"},
      {HydrationError::signed_out(), "signed out"},
      {HydrationError::forbidden("no access"), "forbidden: no access"},
      {HydrationError::not_found(), "not found"},
      {HydrationError::size_changed(10, 12), "size changed: placeholder 10, object 12"},
      {HydrationError::checksum_mismatch(), "checksum mismatch"},
      {HydrationError::cancelled(), "cancelled"},
      {HydrationError::network("reset"), "network: reset"},
      {HydrationError::transfer("refused"), "transfer: refused"},
      {HydrationError::other("anything"), "anything"},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(error.display(), text);
}

TEST(HydrationErrorTest, EngineErrorsMapByKind) {
  struct Case {
    EngineError from;
    Kind kind;
    std::string text;
  };
  // A withdrawn access becomes Forbidden and keeps only its message: "drive_disabled" does not
  // appear in the text. A failed HTTP exchange is Network, whereas an error answered by the server
  // is Other. The kinds without a counterpart carry over the engine's whole display text, so no
  // detail is lost.
  const std::vector<Case> cases = {
      {EngineError::no_credential(), Kind::NoCredential, "no credential"},
      {EngineError::signed_out(), Kind::SignedOut, "signed out"},
      {EngineError::forbidden("nope"), Kind::Forbidden, "forbidden: nope"},
      {EngineError::access_withdrawn("drive_disabled", "gone"), Kind::Forbidden, "forbidden: gone"},
      {EngineError::not_found(), Kind::NotFound, "not found"},
      {EngineError::http("GET x: timed out"), Kind::Network, "network: GET x: timed out"},
      {EngineError::server(500, "oops"), Kind::Other, EngineError::server(500, "oops").display()},
      {EngineError::decode("bad"), Kind::Other, EngineError::decode("bad").display()},
      {EngineError::conflict("locked"), Kind::Other, EngineError::conflict("locked").display()},
  };
  for (const auto& c : cases) {
    const auto mapped = HydrationError::from_engine(c.from);
    // The text is streamed to name the failing row, as the loop runs all cases in one test.
    EXPECT_EQ(mapped.kind(), c.kind) << c.text;
    EXPECT_EQ(mapped.display(), c.text);
  }
}

}  // namespace
}  // namespace yavorn::hydration::testing
