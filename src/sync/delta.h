#pragma once
// How a failed refetch of one changed item is handled.

#include "base/engine_error.h"

namespace yavorn::sync {

enum class RefetchFailure {
  // The parent folder is not recorded yet: the change waits for the next attempt.
  Waits,
  // The service will not give the item this way: the change is dropped and the next pass
  // enumerates.
  Refused,
  // It may pass (a server or transport failure): the page ends, until the same change failed
  // so in `kRefetchPatience` passes in a row.
  Transient,
  // Signed out, access withdrawn, a store failure: the page ends.
  Ends,
};

inline constexpr std::uint64_t kRefetchPatience = 5;

RefetchFailure classify_refetch_failure(const EngineError& error);

}  // namespace yavorn::sync
