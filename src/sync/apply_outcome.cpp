/*
 * Sorts the result of a step into done, wait or stop. defer_transient judges a single operation
 * and returns an error it does not take for an open file or a missing item; carry_on judges a
 * whole entry, so an error the first one returns can still be logged and dropped by the second.
 */
#include "sync/apply_outcome.h"

#include <fmt/format.h>

#include "log/log.h"

namespace yavorn::sync {

namespace {

constexpr std::string_view kTarget = "yavorn_sync::sync";

}  // namespace

Result<ApplyOutcome> defer_transient(std::string_view operation, std::string_view path,
                                     const Result<void>& result) {
  if (result) return ApplyOutcome::Done;
  const EngineError& error = result.error();
  if (error.is_in_use()) {
    log::warn(kTarget, fmt::format("{} deferred: the file is open", operation),
              {log::text("path", path), log::display("error", error.display())});
    return ApplyOutcome::DeferredOpen;
  }
  if (error.is_not_found()) {
    log::warn(kTarget, fmt::format("{} deferred: the disk no longer matches the record", operation),
              {log::text("path", path), log::display("error", error.display())});
    return ApplyOutcome::DeferredMismatch;
  }
  return fail(error);
}

Result<void> carry_on(std::string_view path, const Result<void>& result, PassSummary& summary) {
  if (result) return {};
  const EngineError& error = result.error();
  // Tested before the log and the count, so a refused credential adds nothing to `failed`.
  if (error.kind() == EngineError::Kind::SignedOut) return fail(error);
  log::error(kTarget, "could not apply an entry; the pass carries on without it",
             {log::text("path", path), log::display("error", error.display())});
  ++summary.failed;
  return {};
}

}  // namespace yavorn::sync
