#pragma once
// The hydration service: fetches file content from the service for placeholders that a
// program opens or the user pins. Start-up builds one and shares it with the platform adapter.
//
// This build has the service's record only: it keeps the store and the client slot it will
// fetch through and starts with no transfer in flight; fetching itself is not built yet.

#include <cstdint>
#include <memory>

#include "remote/client_slot.h"
#include "state/store.h"

namespace yavorn::hydration {

class Hydrator {
 public:
  // Content is read from the service in pieces of this size.
  static constexpr std::uint64_t kChunkSize = 4 * 1024 * 1024;

  // Cannot fail.
  static std::shared_ptr<Hydrator> create(state::Store store,
                                          std::shared_ptr<remote::ClientSlot> client);

  const state::Store& store() const { return store_; }
  const std::shared_ptr<remote::ClientSlot>& client() const { return client_; }

 private:
  Hydrator(state::Store store, std::shared_ptr<remote::ClientSlot> client);

  state::Store store_;
  std::shared_ptr<remote::ClientSlot> client_;
};

}  // namespace yavorn::hydration
