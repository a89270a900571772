#pragma once
// A drive as the agent runs it, for the benchmarks that hydrate: the fake service on loopback
// with one organisation, a signed-in client, the state database, the hydrator, and a
// registered sync root whose callbacks hydrate through the fetch pool. Everything lives in a
// fresh folder under YAVORN_BENCH_DIR (or the temp folder), removed at the end.
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "base/credential_store.h"
#include "cfapi/connection.h"
#include "cfapi/syncroot.h"
#include "hydration/hydrator.h"
#include "platform/cloud_filter_state.h"
#include "platform/root_columns.h"
#include "remote/client.h"
#include "remote/client_slot.h"
#include "state/store.h"
#include "support/fake_service.h"
#include "wire/token.h"

namespace yavorn::bench {

struct DriveWorld {
  std::filesystem::path dir;
  test::FakeService service;
  std::shared_ptr<remote::ClientSlot> slot = std::make_shared<remote::ClientSlot>();
  std::optional<state::Store> store;
  std::shared_ptr<hydration::Hydrator> hydrator;
  platform::DriveRoot root;
  std::string root_id;
  std::shared_ptr<platform::CloudFilterState> state;
  std::optional<cfapi::SyncRootConnection> connection;

  // `parent`: where the folder is made; empty for YAVORN_BENCH_DIR or the temp folder (a
  // tmpfs there takes the disk out of the figures). `add_documents` fills the service before
  // the root is connected.
  template <typename AddDocuments>
  DriveWorld(std::filesystem::path parent, AddDocuments add_documents) {
    if (parent.empty()) {
      const char* chosen = std::getenv("YAVORN_BENCH_DIR");
      parent = chosen != nullptr ? std::filesystem::path(chosen)
                                 : std::filesystem::temp_directory_path();
    }
    std::string base = (parent / "yavorn-bench-XXXXXX").string();
    if (::mkdtemp(base.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir = base;
    // The credential vault lives under the state folder: keep it out of the real home.
    ::setenv("XDG_STATE_HOME", (dir / "state").c_str(), 1);
    ::setenv("HOME", dir.c_str(), 1);
    service.add_organisation("org1", "Organisation One");
    add_documents(service);

    auto credentials = std::make_shared<KeyringCredentialStore>(
        StoredCredentialText{wire::write_stored_credential, wire::read_stored_credential});
    const StoredCredential credential{"bench", service.issue_refresh_token("bench"),
                                      service.base_url()};
    if (!credentials->save(credential)) throw std::runtime_error("cannot save the credential");
    slot->set(remote::RemoteClient::create(credentials, credential).value());
    store.emplace(state::Store::open(dir / "sync.db").value());
    hydrator = hydration::Hydrator::create(*store, slot);

    root = {"org1", "Organisation One", dir / "roots" / "Organisation One"};
    std::filesystem::create_directories(root.root / "Organisation");
    root_id = cfapi::syncroot::sync_root_id("Yavorn", "org1").value();
    cfapi::SyncRootRegistration record;
    record.id = root_id;
    record.path = root.root.string();
    record.display_name = root.organisation_name;
    record.version = "1";
    record.columns = platform::register_column_definitions();
    if (!cfapi::syncroot::register_root(record)) throw std::runtime_error("cannot register");
    state = std::make_shared<platform::CloudFilterState>(
        platform::Workers{platform::WorkerPool::create("yavorn-sync-fetch", 8),
                          platform::WorkerPool::create("yavorn-sync-hydrate", 4)},
        "", "", *store, hydrator);
    auto connected = cfapi::SyncRootConnection::connect(root.root.string(),
                                                        platform::make_root_callbacks(state, root));
    if (!connected) throw std::runtime_error(connected.error().display());
    connection.emplace(std::move(*connected));
  }
  ~DriveWorld() {
    connection.reset();
    state->runtime.fetch->shutdown();
    state->runtime.hydrate->shutdown();
    hydrator->shutdown();
    (void)cfapi::syncroot::unregister(root_id);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  DriveWorld(const DriveWorld&) = delete;
  DriveWorld& operator=(const DriveWorld&) = delete;

  std::filesystem::path folder() const { return root.root / "Organisation"; }
};

}  // namespace yavorn::bench
