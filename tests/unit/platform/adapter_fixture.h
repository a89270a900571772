#pragma once
// The platform adapter over a real store in a temp folder, with one organisation's root
// registered as a sync root (not connected), and helpers for rows and placeholders.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "cfapi/placeholder.h"
#include "cfapi/syncroot.h"
#include "host/files/fs.h"
#include "hydration/hydrator.h"
#include "platform/cloud_filter.h"
#include "platform/roots.h"
#include "remote/client_slot.h"
#include "state/store.h"
#include "support/temp_dir.h"

namespace yavorn::platform::testing {

inline std::vector<std::uint8_t> bytes_of(std::string_view text) {
  return {text.begin(), text.end()};
}

class AdapterTest : public ::testing::Test {
 protected:
  AdapterTest() {
    auto opened = state::Store::open(dir / "data" / "sync.db");
    EXPECT_TRUE(opened) << opened.error().display();
    store.emplace(std::move(*opened));
    slot = std::make_shared<remote::ClientSlot>();
    adapter = CloudFilter::create(*store, hydration::Hydrator::create(*store, slot),
                                  "/opt/yavorn/yavorn-sync,0", dir / "data");
    root = DriveRoot{"o1", "Acme", dir / "roots" / "Acme"};
  }

  ~AdapterTest() override {
    if (const auto id = sync_root_id(root.organisation_id); id) {
      (void)cfapi::syncroot::unregister(*id);
    }
  }

  // The root folder with its two fixed folders, registered as the organisation's sync root,
  // and the organisation's row (drive writable unless said otherwise).
  void register_root(bool writable = true) {
    std::filesystem::create_directories(root.root / "Organisation");
    std::filesystem::create_directories(root.root / "Projects");
    const auto id = sync_root_id(root.organisation_id);
    ASSERT_TRUE(id);
    cfapi::SyncRootRegistration record;
    record.id = *id;
    record.path = root.root.string();
    record.display_name = root.organisation_name;
    ASSERT_TRUE(cfapi::syncroot::register_root(record));
    ASSERT_TRUE(store->upsert_organisation(root.organisation_id, root.organisation_name, true));
    ASSERT_TRUE(store->set_drive_access(root.organisation_id, writable, std::nullopt));
  }

  state::EntryRow row(std::string entity, state::EntityType type, std::string path,
                      std::optional<std::int64_t> size = std::nullopt) const {
    state::EntryRow r;
    r.organisation_id = root.organisation_id;
    r.entity_id = std::move(entity);
    r.entity_type = type;
    r.name = path.substr(path.rfind('/') + 1);
    r.path = std::move(path);
    r.size = size;
    r.modified_at = "2024-01-02T03:04:05Z";
    return r;
  }

  state::EntryRow document(std::string entity, std::string path, std::int64_t size = 5) const {
    return row(std::move(entity), state::EntityType::Document, std::move(path), size);
  }

  state::EntryRow folder(std::string entity, std::string path, bool read_only = false) const {
    auto r = row(std::move(entity), state::EntityType::Folder, std::move(path));
    r.read_only = read_only;
    return r;
  }

  // Records the row and makes its placeholder.
  void place(const state::EntryRow& entry) {
    ASSERT_TRUE(store->upsert_entry(entry)) << entry.path;
    const auto made = adapter->create_placeholder(root, entry);
    ASSERT_TRUE(made) << entry.path << ": " << made.error().display();
  }

  // A document with its bytes on disk: an ordinary file, recorded and converted.
  void make_hydrated(const state::EntryRow& entry, const std::string& content) {
    yavorn::test::write_file(root.root / entry.path, content);
    ASSERT_TRUE(store->upsert_entry(entry));
    const auto converted = adapter->convert_to_placeholder(root, entry);
    ASSERT_TRUE(converted) << converted.error().display();
  }

  std::string full(const std::string& path) const { return (root.root / path).string(); }

  cfapi::PlaceholderState state_of(const std::string& path) const {
    const auto read = cfapi::placeholder::state(full(path));
    EXPECT_TRUE(read) << path;
    return read ? *read : cfapi::PlaceholderState{};
  }

  std::string identity_of(const std::string& path) const {
    const auto info = cfapi::placeholder::info(full(path));
    if (!info) return "<unreadable>";
    return {info->identity.begin(), info->identity.end()};
  }

  // Writes bytes through the host, as a program would.
  void write_through_host(const std::string& path, std::string_view content) const {
    auto handle = host::fs::create_file(full(path), host::fs::GENERIC_WRITE,
                                        host::fs::FILE_SHARE_ALL, host::fs::CREATE_ALWAYS, 0);
    ASSERT_TRUE(handle) << path;
    const auto bytes = bytes_of(content);
    ASSERT_TRUE(host::fs::write(*handle, 0, bytes));
  }

  // Whether creating an item in the folder is refused by its deny-create rule.
  bool refuses_creates(const std::string& path) const {
    const std::string probe = full(path) + "/.probe";
    auto made = host::fs::create_directory(probe);
    if (made) {
      (void)host::fs::remove_directory(probe);
      return false;
    }
    return made.error().code == host::ERROR_ACCESS_DENIED;
  }

  yavorn::test::TempDir dir;
  std::optional<state::Store> store;
  std::shared_ptr<remote::ClientSlot> slot;
  std::shared_ptr<CloudFilter> adapter;
  DriveRoot root;
};

}  // namespace yavorn::platform::testing
