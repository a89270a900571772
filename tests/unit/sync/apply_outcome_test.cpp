// Which failures stop work: the transient ones wait for a later pass, one entry's failure
// stops only itself, a refused credential stops the pass.
#include "sync/apply_outcome.h"

#include <gtest/gtest.h>

#include "unit/cfapi/log_capture.h"

namespace yavorn::sync {
namespace {

// The codes used here lie above the largest signed 32-bit value, so they are taken unsigned and
// cast to the signed form the error holds.
EngineError platform_error(std::uint32_t hresult) {
  return EngineError::platform(
      cfapi::CfError::call("CfUpdatePlaceholder", static_cast<std::int32_t>(hresult), "text"));
}

TEST(DeferTransient, TurnsTransientFailuresIntoDeferrals) {
  struct Case {
    const char* what;
    // The same sharing violation is given twice below: as 0x80070020, whose low 16 bits are 0x20,
    // and as the plain Win32 code 32. Both have to end as DeferredOpen.
    Result<void> result;
    std::optional<ApplyOutcome> outcome;  // none: the error comes back
    const char* line;
  };
  const Case cases[] = {
      {"success", Result<void>{}, ApplyOutcome::Done, nullptr},
      {"sharing violation", fail(platform_error(0x80070020)), ApplyOutcome::DeferredOpen,
       "update deferred: the file is open"},
      {"in use as an I/O error", fail(EngineError::io(host::IoError::from_win32(32))),
       ApplyOutcome::DeferredOpen, "update deferred: the file is open"},
      {"path not found", fail(platform_error(0x80070003)), ApplyOutcome::DeferredMismatch,
       "update deferred: the disk no longer matches the record"},
      {"file not found", fail(platform_error(0x80070002)), ApplyOutcome::DeferredMismatch,
       "update deferred: the disk no longer matches the record"},
      {"access denied", fail(platform_error(0x80070005)), std::nullopt, nullptr},
      {"signed out", fail(EngineError::signed_out()), std::nullopt, nullptr},
  };
  for (const Case& c : cases) {
    // A capture of its own for each case, so the count of lines below cannot include those of an
    // earlier case.
    cfapi::test_support::LogCapture log;
    auto outcome = defer_transient("update", "Organisation/a.txt", c.result);
    const auto lines = log.lines();
    if (c.outcome) {
      ASSERT_TRUE(outcome) << c.what;
      EXPECT_EQ(*outcome, *c.outcome) << c.what;
    } else {
      ASSERT_FALSE(outcome) << c.what;
      // A failure that is not transient comes back with its text unchanged and without a log line,
      // leaving it to the caller to report.
      EXPECT_EQ(outcome.error().display(), c.result.error().display()) << c.what;
    }
    if (c.line) {
      ASSERT_EQ(lines.size(), 1u) << c.what;
      EXPECT_NE(lines[0].find("WARN"), std::string::npos) << lines[0];
      EXPECT_NE(lines[0].find(c.line), std::string::npos) << lines[0];
      EXPECT_NE(lines[0].find("path=\"Organisation/a.txt\""), std::string::npos) << lines[0];
    } else {
      EXPECT_TRUE(lines.empty()) << c.what;
    }
  }
}

TEST(CarryOn, CountsAFailedEntryAndStopsOnlyForARefusedCredential) {
  PassSummary summary;
  EXPECT_TRUE(carry_on("a", Result<void>{}, summary));
  EXPECT_EQ(summary.failed, 0u);

  // The refused credential is the one failure here that carry_on returns. It is not counted
  // against the entry, so failed stays 0.
  auto refused = carry_on("a", fail(EngineError::signed_out()), summary);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), EngineError::Kind::SignedOut);
  EXPECT_EQ(summary.failed, 0u);

  // Started after the refused credential, so the two lines expected below belong to the two failed
  // entries.
  cfapi::test_support::LogCapture log;
  EXPECT_TRUE(carry_on("Organisation/b", fail(EngineError::server(500, "boom")), summary));
  // Access denied, which defer_transient hands back as an error, ends here: counted and logged,
  // with success returned so that the pass goes on to its next entry.
  EXPECT_TRUE(carry_on("Organisation/c", fail(platform_error(0x80070005)), summary));
  EXPECT_EQ(summary.failed, 2u);
  const auto lines = log.lines_with("could not apply an entry; the pass carries on without it");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("ERROR"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("path=\"Organisation/b\""), std::string::npos) << lines[0];
}

}  // namespace
}  // namespace yavorn::sync
