#include "hydration/hydrator.h"

#include <utility>

namespace yavorn::hydration {

Hydrator::Hydrator(state::Store store, std::shared_ptr<remote::ClientSlot> client)
    : store_(std::move(store)), client_(std::move(client)) {}

std::shared_ptr<Hydrator> Hydrator::create(state::Store store,
                                           std::shared_ptr<remote::ClientSlot> client) {
  return std::shared_ptr<Hydrator>(new Hydrator(std::move(store), std::move(client)));
}

}  // namespace yavorn::hydration
