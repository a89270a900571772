// 100,000 documents projected into a fresh sync root through the adapter's
// `create_placeholder` (identity, folders on the way, the parent's guard test against the
// store), beside the host's bare one-entry `cf_create_placeholders` into the same layout of
// folders. Each run starts from an empty root; the rates are placeholders per second and the
// difference is what the adapter adds to the host's own cost.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>

#include "cfapi/syncroot.h"
#include "host/cloud/cloud_filter.h"
#include "host/cloud/placeholders.h"
#include "hydration/hydrator.h"
#include "platform/cloud_filter.h"
#include "platform/guards.h"
#include "platform/roots.h"
#include "remote/client_slot.h"
#include "state/store.h"

namespace {

namespace platform = yavorn::platform;
namespace state = yavorn::state;
namespace host = yavorn::host;

constexpr std::int64_t kPlaceholders = 100'000;
constexpr std::int64_t kPerFolder = 1'000;
// 2024-01-02 03:04:05 UTC as FILETIME.
constexpr std::int64_t kModified = (1704164645LL * 10'000'000LL) + 116444736000000000LL;

// A temp home for the host's per-user state, made once per process.
const std::filesystem::path& home() {
  static const std::filesystem::path path = [] {
    std::string base = (std::filesystem::temp_directory_path() / "yavorn-bench-XXXXXX").string();
    if (mkdtemp(base.data()) == nullptr) throw std::runtime_error("mkdtemp");
    setenv("HOME", base.c_str(), 1);
    setenv("XDG_STATE_HOME", (base + "/state").c_str(), 1);
    return std::filesystem::path(base);
  }();
  return path;
}

// A registered, empty root folder with its "Organisation" folder.
platform::DriveRoot fresh_root(const std::string& organisation) {
  const platform::DriveRoot root{organisation, organisation, home() / "roots" / organisation};
  std::filesystem::remove_all(root.root);
  std::filesystem::create_directories(root.root / "Organisation");
  yavorn::cfapi::SyncRootRegistration record;
  record.id = platform::sync_root_id(organisation).value();
  record.path = root.root.string();
  record.display_name = organisation;
  if (!yavorn::cfapi::syncroot::register_root(record)) throw std::runtime_error("register");
  return root;
}

std::string folder_of(std::int64_t i) {
  return "Organisation/F" + std::to_string(i / kPerFolder);
}

void AdapterCreatePlaceholder(benchmark::State& bench) {
  auto store = state::Store::open(home() / "data" / "sync.db").value();
  auto adapter = platform::CloudFilter::create(
      store,
      yavorn::hydration::Hydrator::create(store, std::make_shared<yavorn::remote::ClientSlot>()),
      "/opt/yavorn/yavorn-sync,0", home() / "data");
  for (auto _ : bench) {
    bench.PauseTiming();
    const auto root = fresh_root("adapter");
    // A fresh adapter state too: the folders on the way are projected again.
    platform::forget_root_state(*adapter->state(), root);
    bench.ResumeTiming();
    state::EntryRow row;
    row.organisation_id = root.organisation_id;
    row.entity_type = state::EntityType::Document;
    row.size = 4096;
    row.modified_at = "2024-01-02T03:04:05Z";
    for (std::int64_t i = 0; i < kPlaceholders; ++i) {
      row.entity_id = "doc-" + std::to_string(i);
      row.name = row.entity_id + ".pdf";
      row.path = folder_of(i) + "/" + row.name;
      if (!adapter->create_placeholder(root, row)) bench.SkipWithError("create_placeholder failed");
    }
  }
  bench.SetItemsProcessed(bench.iterations() * kPlaceholders);
}

void HostCreatePlaceholders(benchmark::State& bench) {
  for (auto _ : bench) {
    bench.PauseTiming();
    const auto root = fresh_root("host");
    for (std::int64_t i = 0; i < kPlaceholders; i += kPerFolder) {
      std::filesystem::create_directories(root.root / folder_of(i));
    }
    bench.ResumeTiming();
    host::PlaceholderCreateInfo entry;
    entry.fs_metadata.creation_time = kModified;
    entry.fs_metadata.last_access_time = kModified;
    entry.fs_metadata.last_write_time = kModified;
    entry.fs_metadata.change_time = kModified;
    entry.fs_metadata.file_attributes = 0x80;
    entry.fs_metadata.file_size = 4096;
    entry.flags = host::CF_PLACEHOLDER_CREATE_FLAG_MARK_IN_SYNC;
    for (std::int64_t i = 0; i < kPlaceholders; ++i) {
      const std::string id = "doc-" + std::to_string(i);
      entry.relative_file_name = id + ".pdf";
      const std::string identity = "yavorn1|host||" + id;
      entry.file_identity.assign(identity.begin(), identity.end());
      std::uint32_t processed = 0;
      const std::string parent = (root.root / folder_of(i)).string();
      if (host::cf_create_placeholders(parent, std::span(&entry, 1),
                                       host::CF_CREATE_FLAG_STOP_ON_ERROR, &processed) != 0 ||
          entry.result != 0) {
        bench.SkipWithError("cf_create_placeholders failed");
      }
    }
  }
  bench.SetItemsProcessed(bench.iterations() * kPlaceholders);
}

BENCHMARK(AdapterCreatePlaceholder)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(HostCreatePlaceholders)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
