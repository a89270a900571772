#pragma once
// The slot that holds the service client while the agent is signed in and nothing while it is
// signed out. One slot exists per process, shared by the engine, the hydration service and the
// write-back. Every user takes its own reference at the moment it needs a client, so a client
// replaced meanwhile lives on until its last user lets it go. The lock is held only while a
// reference is copied or replaced, never across a request.

#include <memory>
#include <mutex>
#include <shared_mutex>

namespace yavorn::remote {

class RemoteClient;

class ClientSlot {
 public:
  // A new reference to the installed client, or null.
  std::shared_ptr<RemoteClient> get() const;
  // Puts `client` in place of what the slot held; null signs the agent out.
  void set(std::shared_ptr<RemoteClient> client);
  // Empties the slot only while it still holds `expected`: a client installed meanwhile (a new
  // sign-in) is never undone by a user of the old one. True when the slot was emptied.
  bool clear_if_current(const std::shared_ptr<RemoteClient>& expected);

 private:
  mutable std::shared_mutex mutex_;
  std::shared_ptr<RemoteClient> client_;
};

}  // namespace yavorn::remote
