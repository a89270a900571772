/*
 * Gives platform tests a sync root in a temporary folder. SetUp signs a client in, opens the
 * store, builds the hydrator over both and registers the root, but leaves the shared state and the
 * connection to the test. A test puts items in place with add_document or make_placeholder, may
 * call make_state to choose pool sizes, then calls connect, after which a read of a placeholder
 * reaches the callbacks. TearDown disconnects before it stops the workers. Logs and eventually
 * stand apart from the root and let a test observe what other threads did.
 */
#pragma once
// A connected root of the platform adapter's shared state over a real store, a client signed
// in to the fake service, the hydrator and the two worker pools; helpers that put a document on
// the service, in the store and on disk as a placeholder; and the log lines written meanwhile.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/credential_store.h"
#include "cfapi/connection.h"
#include "cfapi/identity.h"
#include "cfapi/placeholder.h"
#include "cfapi/syncroot.h"
#include "host/cloud/placeholders.h"
#include "log/log.h"
#include "platform/cloud_filter_state.h"
#include "platform/root_columns.h"
#include "remote/client.h"
#include "support/fake_service.h"
#include "support/temp_dir.h"
#include "wire/token.h"

namespace yavorn::platform::testing {

// 2024-01-02 03:04:05 UTC as FILETIME.
inline constexpr std::int64_t kModified = (1704164645LL * 10'000'000LL) + 116444736000000000LL;

// Bytes that differ from position to position.
inline std::string pattern(std::size_t size, unsigned seed = 7) {
  std::string out(size, '\0');
  // Unsigned arithmetic wraps, so any seed is valid, and the same size and seed give the same
  // bytes on each run.
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& c : out) {
    x = x * 1664525u + 1013904223u;
    // Takes the top byte because the low bits of such a generator repeat quickly: multiplier and
    // increment are both odd, so the lowest bit merely alternates.
    c = static_cast<char>(x >> 24);
  }
  return out;
}

// Catches what is logged while it lives.
class Logs {
 public:
  // Writes into a folder of its own, so lines of another Logs are not found here. The trace filter
  // lets debug lines through, which some tests look for.
  Logs() {
    log::OpenError error;
    guard_ = log::open_writer({.folder = dir_.path()}, error);
    EXPECT_TRUE(guard_) << error.text();
    log::install(*log::Filter::parse("trace"), guard_);
  }
  ~Logs() { log::uninstall(); }
  Logs(const Logs&) = delete;
  Logs& operator=(const Logs&) = delete;

  // The lines that hold `text`; logging stops here.
  std::vector<std::string> lines_with(const std::string& text) {
    // Logging is uninstalled and the writer released before the folder is read, so the files no
    // longer grow. A later call searches the same files again: several texts can be looked up, but
    // whatever is to be caught must happen before the first call. Lines from different files come
    // in no fixed order.
    log::uninstall();
    guard_.release();
    std::vector<std::string> out;
    for (const auto& file : std::filesystem::directory_iterator(dir_.path())) {
      std::istringstream in(yavorn::test::read_file(file.path()));
      for (std::string line; std::getline(in, line);) {
        if (line.find(text) != std::string::npos) out.push_back(line);
      }
    }
    return out;
  }

 private:
  yavorn::test::TempDir dir_;
  log::WriterGuard guard_;
};

// Waits for a condition another thread makes true; false when it does not come.
template <class F>
bool eventually(F&& holds, std::chrono::seconds limit = std::chrono::seconds(30)) {
  // The condition runs on the calling thread, so what it reads must be atomic or locked. It is
  // tested before the clock is, so it runs at least once, and a change during the last sleep still
  // counts.
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!holds()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

class PlatformTest : public ::testing::Test {
 protected:
  static constexpr const char* kOrg = "org1";

  // A failed ASSERT returns from here with later members still unset, which is why TearDown tests
  // the state and the hydrator before using them.
  void SetUp() override {
    service.add_organisation(kOrg, "Organisation One");
    credentials = std::make_shared<KeyringCredentialStore>(
        StoredCredentialText{wire::write_stored_credential, wire::read_stored_credential});
    const StoredCredential credential{"desktop-app", service.issue_refresh_token("desktop-app"),
                                      service.base_url()};
    ASSERT_TRUE(credentials->save(credential));
    auto client = remote::RemoteClient::create(credentials, credential);
    ASSERT_TRUE(client) << client.error().display();
    // The hydrator gets the slot rather than the client, so the client is placed in it before
    // anything can be fetched.
    slot->set(*client);
    auto opened = state::Store::open(dir.path() / "data" / "sync.db");
    ASSERT_TRUE(opened) << opened.error().display();
    store.emplace(std::move(*opened));
    hydrator = hydration::Hydrator::create(*store, slot);

    root.organisation_id = kOrg;
    root.organisation_name = "Organisation One";
    root.root = dir.path() / "roots" / "Organisation One";
    std::filesystem::create_directories(root.root / "Organisation");
    // The process id keeps test processes running side by side apart, and the counter separates
    // tests within one process. The third test of process 4711 passes "org1-4711-3".
    static std::atomic<int> counter{0};
    auto id = cfapi::syncroot::sync_root_id(
        "Yavorn",
        std::string(kOrg) + "-" + std::to_string(::getpid()) + "-" + std::to_string(++counter));
    ASSERT_TRUE(id) << id.error().display();
    root_id = *id;
    // The record is built from root and root_id, so both are set by now. It declares the default
    // register columns, which the column tests later replace.
    ASSERT_TRUE(cfapi::syncroot::register_root(registration()));
  }

  void TearDown() override {
    // The connection goes first so that callbacks stop arriving before the pools they hand work to
    // are shut down. A test may already have shut the fetch pool down itself; it is then called a
    // second time here.
    connection.reset();
    if (state) {
      state->runtime.fetch->shutdown();
      state->runtime.hydrate->shutdown();
    }
    if (hydrator) hydrator->shutdown();
    (void)cfapi::syncroot::unregister(root_id);
  }

  cfapi::SyncRootRegistration registration(
      std::vector<cfapi::ColumnDefinition> columns = register_column_definitions()) const {
    cfapi::SyncRootRegistration record;
    record.id = root_id;
    record.path = root.root.string();
    record.display_name = root.organisation_name;
    record.version = "1";
    record.columns = std::move(columns);
    return record;
  }

  // The shared state with pools of the sizes given; `icon` is the columns' icon path.
  void make_state(std::size_t fetch_threads = 8, std::size_t hydrate_threads = 4,
                  std::string icon = {}) {
    Workers workers{WorkerPool::create("yavorn-sync-fetch", fetch_threads),
                    WorkerPool::create("yavorn-sync-hydrate", hydrate_threads)};
    state = std::make_shared<CloudFilterState>(std::move(workers), "", std::move(icon), *store,
                                               hydrator);
  }

  // Connects the root with the agent's callbacks.
  void connect() {
    // Makes default pools only when the test has made none, so a test that needs a single worker
    // calls make_state(1, 1) beforehand.
    if (!state) make_state();
    callbacks = make_root_callbacks(state, root);
    ASSERT_TRUE(callbacks);
    auto connected = cfapi::SyncRootConnection::connect(root.root.string(), callbacks);
    ASSERT_TRUE(connected) << connected.error().display();
    connection.emplace(std::move(*connected));
  }

  std::string full(const std::string& item_path) const { return (root.root / item_path).string(); }

  // An entry of the store for an item of the drive (no local side).
  state::EntryRow entry_for(const std::string& entity, const std::string& item_path,
                            std::int64_t size, wire::EntityType type = wire::EntityType::Document) {
    // Only builds the row; the caller decides whether to store it. The local fields keep their
    // defaults, as for a file that was never downloaded.
    state::EntryRow row;
    row.organisation_id = kOrg;
    row.entity_id = entity;
    row.entity_type = type;
    row.path = item_path;
    row.name = std::filesystem::path(item_path).filename().string();
    row.size = size;
    return row;
  }

  // An online-only placeholder at `item_path` carrying `identity`.
  void make_placeholder(const std::string& item_path, std::int64_t size,
                        const std::vector<std::uint8_t>& identity) {
    const std::filesystem::path path = root.root / item_path;
    std::filesystem::create_directories(path.parent_path());
    cfapi::PlaceholderSpec spec;
    // The identity is stored as given and not checked, which lets a test plant a file whose
    // identity cannot be decoded.
    spec.identity = identity;
    spec.size = size;
    spec.created = kModified;
    spec.modified = kModified;
    auto made =
        cfapi::placeholder::create(path.parent_path().string(), path.filename().string(), spec);
    ASSERT_TRUE(made) << made.error().display();
  }

  // A directory placeholder at `item_path` (its parents must exist).
  void make_folder(const std::string& item_path) {
    const std::filesystem::path path = root.root / item_path;
    cfapi::PlaceholderSpec spec;
    // A folder's identity is derived from its path, unlike a document's, which carries the
    // organisation and the entity id.
    spec.identity = cfapi::projected_identity(item_path);
    spec.created = kModified;
    spec.modified = kModified;
    spec.is_directory = true;
    auto made =
        cfapi::placeholder::create(path.parent_path().string(), path.filename().string(), spec);
    ASSERT_TRUE(made) << made.error().display();
  }

  // A document on the service, its entry in the store and its online-only placeholder.
  std::string add_document(const std::string& item_path, const std::string& content,
                           wire::EntityType type = wire::EntityType::Document) {
    // The id the service hands out goes into both the row and the placeholder's identity, so the
    // three sides name the same document. The type is kept in the row alone; the service is not
    // told of it.
    const std::string name = std::filesystem::path(item_path).filename().string();
    const std::string id = service.add_document(kOrg, {.name = name, .content = content});
    auto row = entry_for(id, item_path, static_cast<std::int64_t>(content.size()), type);
    // Size and checksum come from the very content the service will send, so a download verifies
    // unless the test changes one side afterwards.
    row.checksum = yavorn::test::FakeService::checksum_of(content);
    EXPECT_TRUE(store->upsert_entry(row));
    make_placeholder(item_path, static_cast<std::int64_t>(content.size()),
                     cfapi::FileIdentity::new_identity(kOrg, id).encode());
    return id;
  }

  // Empty both when there is no such row and when the lookup fails; a failed lookup also marks the
  // test as failed.
  std::optional<state::EntryRow> entry(const std::string& entity) {
    auto row = store->entry(kOrg, entity);
    EXPECT_TRUE(row) << row.error().display();
    return row ? *row : std::nullopt;
  }

  cfapi::PlaceholderState placeholder_state(const std::string& item_path) {
    auto st = cfapi::placeholder::state(full(item_path));
    EXPECT_TRUE(st) << st.error().display();
    return st ? *st : cfapi::PlaceholderState{};
  }

  std::set<std::string> handed() {
    // Callbacks add to this map from other threads, so it is read under its mutex and a copy is
    // returned. An organisation without an entry reads as an empty set.
    std::lock_guard lock(state->handed_paths.mutex);
    const auto it = state->handed_paths.value.find(kOrg);
    return it == state->handed_paths.value.end() ? std::set<std::string>{} : it->second;
  }

  // Counts the download requests that reached the service, so zero shows that a fetch ended
  // without downloading.
  std::size_t content_gets() const { return service.request_count("GET", "/content/.*"); }

  // Members are destroyed in reverse order: the connection goes before the callbacks and the
  // state, and the store outlasts the hydrator and the state that were built from it.
  yavorn::test::FakeService service;
  yavorn::test::TempDir dir;
  std::shared_ptr<CredentialStore> credentials;
  std::shared_ptr<remote::ClientSlot> slot = std::make_shared<remote::ClientSlot>();
  std::optional<state::Store> store;
  std::shared_ptr<hydration::Hydrator> hydrator;
  std::shared_ptr<CloudFilterState> state;
  std::shared_ptr<cfapi::SyncCallbacks> callbacks;
  std::optional<cfapi::SyncRootConnection> connection;
  DriveRoot root;
  std::string root_id;
};

}  // namespace yavorn::platform::testing
