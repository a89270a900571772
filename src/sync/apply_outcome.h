#pragma once
// Where the sync engine decides which failures stop work: a file held open or a disk that no
// longer matches the record never stops a pass (the operation waits for a later one), a failed
// entry stops only itself, a refused credential stops the pass.

#include <string_view>

#include "base/engine_error.h"
#include "sync/pass_summary.h"

namespace yavorn::sync {

enum class ApplyOutcome {
  Done,
  // A file involved is open elsewhere; skipped for this pass.
  DeferredOpen,
  // An item or a path the record names is missing; skipped for this pass.
  DeferredMismatch,
};

// Success is Done; a file in use is DeferredOpen and a missing item DeferredMismatch, each
// with a WARN "{operation} deferred: ..." naming `path`; any other error is returned.
Result<ApplyOutcome> defer_transient(std::string_view operation, std::string_view path,
                                     const Result<void>& result);

// A refused credential is returned so that the pass stops; any other failure is logged at
// ERROR with `path`, counted in the summary's `failed`, and dropped.
Result<void> carry_on(std::string_view path, const Result<void>& result, PassSummary& summary);

}  // namespace yavorn::sync
