#include "remote/client_slot.h"

#include <utility>

namespace yavorn::remote {

std::shared_ptr<RemoteClient> ClientSlot::get() const {
  std::shared_lock lock(mutex_);
  return client_;
}

void ClientSlot::set(std::shared_ptr<RemoteClient> client) {
  std::shared_ptr<RemoteClient> old;
  {
    std::unique_lock lock(mutex_);
    old = std::exchange(client_, std::move(client));
  }
  // The old client ends here when this was its last reference, outside the lock.
}

bool ClientSlot::clear_if_current(const std::shared_ptr<RemoteClient>& expected) {
  std::shared_ptr<RemoteClient> old;
  {
    std::unique_lock lock(mutex_);
    if (!client_ || client_ != expected) return false;
    old = std::move(client_);
    client_.reset();
  }
  return true;
}

}  // namespace yavorn::remote
