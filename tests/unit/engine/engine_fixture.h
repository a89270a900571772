/*
 * Builds an Engine with its collaborators in dependency order: the store opens first because the
 * hydrator, the platform adapter and the engine all use it. The hydrator and the engine share one
 * client slot, and the engine shares its credential store with clients from client_for. Tests
 * steer the engine through the fixture's members, such as the clock value and the stored
 * credential.
 */
#pragma once
// An engine over a store and a platform adapter in a temp folder, with an in-memory credential
// store and a clock the test sets; shared by the engine and control-channel tests.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "base/credential_store.h"
#include "engine/engine.h"
#include "hydration/hydrator.h"
#include "platform/cloud_filter.h"
#include "remote/client.h"
#include "remote/client_slot.h"
#include "state/store.h"
#include "support/temp_dir.h"

namespace yavorn::engine::testing {

class MemoryCredentialStore final : public CredentialStore {
 public:
  Result<std::optional<StoredCredential>> load() override { return stored; }
  Result<void> save(const StoredCredential& credential) override {
    stored = credential;
    return {};
  }
  Result<void> clear() override {
    stored.reset();
    return {};
  }
  Result<bool> save_if_current(const StoredCredential& expected,
                               const StoredCredential& credential) override {
    // A mismatch, including an empty store, is a successful result holding false, not an error,
    // and leaves the stored value alone.
    if (stored != expected) return false;
    stored = credential;
    return true;
  }
  Result<bool> clear_if_current(const StoredCredential& expected) override {
    if (stored != expected) return false;
    stored.reset();
    return true;
  }

  std::optional<StoredCredential> stored;
};

class EngineTest : public ::testing::Test {
 protected:
  EngineTest() {
    auto opened = state::Store::open(dir / "data" / "sync.db");
    EXPECT_TRUE(opened) << opened.error().display();
    store.emplace(std::move(*opened));
    slot = std::make_shared<remote::ClientSlot>();
    platform = platform::CloudFilter::create(*store, hydration::Hydrator::create(*store, slot),
                                             "/opt/yavorn/yavorn-sync,0", dir / "data");
    credentials = std::make_shared<MemoryCredentialStore>();
    // The clock lambda reads the member at each call, so a test moves time by assigning to now. It
    // captures this, so the engine must not ask for the time after the fixture is gone.
    engine = Engine::create(*store, platform, credentials, slot, dir / "Yavorn Drive",
                            "http://127.0.0.1:9/api/", [this] { return now.load(); });
  }

  // A client for `api_base`; building one sends nothing.
  std::shared_ptr<remote::RemoteClient> client_for(const std::string& api_base) {
    auto built = remote::RemoteClient::create(credentials, {"client", "refresh", api_base});
    EXPECT_TRUE(built) << built.error().display();
    return built ? *built : nullptr;
  }

  // Members are destroyed in reverse order, so the engine is released first and the folder goes
  // last, after the store.
  yavorn::test::TempDir dir;
  std::optional<state::Store> store;
  std::shared_ptr<remote::ClientSlot> slot;
  std::shared_ptr<platform::CloudFilter> platform;
  std::shared_ptr<MemoryCredentialStore> credentials;
  // Atomic, so a test may change the time while another thread reads it.
  std::atomic<std::int64_t> now{1'700'000'000};
  std::shared_ptr<Engine> engine;
};

}  // namespace yavorn::engine::testing
