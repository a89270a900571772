// Creating small placeholders while a 256 MiB file is hydrated through the cloud filter
// (a provider answering FETCH_DATA with 4 MiB transfers, as the hydrator sends them). The
// counters give the slowest and the mean creation while the transfers run, beside the same
// creations with nothing else going on, and how long the hydration took: a host lock held
// across a transfer's write or sync shows in the slowest creation, a sync per transfer in
// the hydration time.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "host/cloud/cloud_filter.h"
#include "host/cloud/placeholders.h"
#include "host/user/sync_roots.h"
#include "support/sim.h"

namespace {

namespace host = yavorn::host;
using Clock = std::chrono::steady_clock;

// Has to be a whole multiple of kChunk, because the fetch handler sends a full chunk at every
// step: 256 MiB / 4 MiB gives 64 transfers that end exactly at the end of the file.
constexpr std::int64_t kBig = 256LL << 20;
constexpr std::int64_t kChunk = 4LL << 20;

// The environment is pointed into the temp folder before the root is registered, since the
// registration runs with whatever HOME and XDG_STATE_HOME hold at that moment.
struct Root {
  Root() {
    char templ[] = "/tmp/yavorn-bench-lock-XXXXXX";
    folder = ::mkdtemp(templ);
    ::setenv("HOME", folder.c_str(), 1);
    ::setenv("XDG_STATE_HOME", (folder + "/state").c_str(), 1);
    path = folder + "/root";
    std::filesystem::create_directories(path);
    host::sync_roots::SyncRootRecord record;
    record.id = "Bench!S-1-22-1-0!lock";
    record.path = path;
    host::sync_roots::register_root(record);
  }
  // Unregisters by the same literal id the constructor used, and does so while the folder still
  // exists. The error_code overload keeps remove_all from throwing out of the destructor.
  ~Root() {
    host::sync_roots::unregister_root("Bench!S-1-22-1-0!lock");
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
  }
  std::string folder;
  std::string path;
};

// Succeeds only when both the call and the single entry report 0, since the entry carries a result
// of its own beside the call's.
bool create(const std::string& parent, const std::string& name, std::int64_t size) {
  host::PlaceholderCreateInfo entry;
  entry.relative_file_name = name;
  entry.fs_metadata.file_attributes = 0x80;
  entry.fs_metadata.file_size = size;
  entry.file_identity = {'i', 'd'};
  std::uint32_t processed = 0;
  return host::cf_create_placeholders(parent, std::span(&entry, 1), 0, &processed) == 0 &&
         entry.result == 0;
}

struct Latencies {
  double max_ms = 0;
  double mean_us = 0;
  std::size_t count = 0;
};

// Tests the condition before each creation, so a condition that already holds gives a count of 0
// and a mean of 0. The running count makes the names unique, which is why two calls into one
// folder need different prefixes.
template <class Until>
Latencies create_until(const std::string& parent, const std::string& prefix, Until until) {
  Latencies out;
  double total = 0;
  while (!until()) {
    const auto start = Clock::now();
    create(parent, prefix + std::to_string(out.count), 100);
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    out.max_ms = std::max(out.max_ms, ms);
    total += ms;
    ++out.count;
  }
  // total is in milliseconds: 200 creations taking 50 ms together give 50 * 1000 / 200 = 250 µs.
  out.mean_us = out.count ? total * 1000 / static_cast<double>(out.count) : 0;
  return out;
}

void BM_CreateBesideHydration(benchmark::State& state) {
  Root root;
  // Captured by reference in the handler, so it is declared before the provider and outlives it.
  // Root comes first of all and is torn down last, after the provider is gone.
  const std::vector<std::uint8_t> chunk(static_cast<std::size_t>(kChunk), 0x5A);
  host::sim::Provider::Handlers handlers;
  handlers.fetch_data = [&chunk](const host::CfCallbackInfo& info,
                                 const host::CfCallbackParameters::FetchData& p) {
    const auto keys = host::sim::Provider::keys_of(info);
    for (std::int64_t at = p.required_file_offset; at < p.required_file_offset + p.required_length;
         at += kChunk) {
      host::sim::Provider::transfer(keys, at, chunk);
    }
  };
  auto provider = host::sim::Provider::connect(root.path, std::move(handlers));
  if (!provider) {
    state.SkipWithError("cannot connect");
    return;
  }
  Latencies busy;
  Latencies idle;
  double hydrate_ms = 0;
  double worst_busy_ms = 0;
  int round = 0;
  for (auto _ : state) {
    // A new folder for each round gives a big.bin that is not hydrated yet and lets the idle and
    // busy names start from 0 again.
    const std::string folder = root.path + "/r" + std::to_string(round++);
    std::filesystem::create_directories(folder);
    create(folder, "big.bin", kBig);
    // The predicate turns true on its 201st call, which leaves 200 creations.
    idle = create_until(folder, "idle", [&, n = 0]() mutable { return ++n > 200; });
    std::atomic<bool> done{false};
    const auto start = Clock::now();
    // Reading one byte starts the hydration and waits for it. hydrate_ms is stored before done,
    // and done is set even if the open fails, so the creating loop below ends either way.
    std::thread reader([&] {
      auto program = host::sim::Program::open(folder + "/big.bin", 0x80000000, 1);
      if (program) (void)program->read(0, 1);
      hydrate_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
      done = true;
    });
    busy = create_until(folder, "busy", [&] { return done.load(); });
    // Joined before hydrate_ms is used and before done, which the thread holds by reference, goes
    // out of scope.
    reader.join();
    worst_busy_ms = std::max(worst_busy_ms, busy.max_ms);
    if (!host::read_record(folder + "/big.bin")->full) state.SkipWithError("not hydrated");
  }
  // The slowest busy creation is taken over all rounds; the other counters hold the values of the
  // last round.
  state.counters["busy_create_max_ms"] = worst_busy_ms;
  state.counters["busy_create_mean_us"] = busy.mean_us;
  state.counters["busy_creates"] = static_cast<double>(busy.count);
  state.counters["idle_create_max_ms"] = idle.max_ms;
  state.counters["idle_create_mean_us"] = idle.mean_us;
  state.counters["hydrate_256MiB_ms"] = hydrate_ms;
}
BENCHMARK(BM_CreateBesideHydration)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
