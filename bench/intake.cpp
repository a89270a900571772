// The write-back intake over a projected drive of online-only placeholders, beside its floor.
// IntakeRun: all paths handed at once (as an overflow rescan hands them) and the run that
// decides them unchanged; InspectFloor: the same paths' inspection and one entry read by path.
// WaitingRun: files below a folder that is not recorded yet, a run that does not decide them
// again; WaitingFloor: their inspections and in-use probes. CatchUpWalk: the catch-up's one
// walk of the whole drive reading every item's identity; ListFloor: the names-only listing.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "cfapi/syncroot.h"
#include "hydration/hydrator.h"
#include "platform/cloud_filter.h"
#include "platform/roots.h"
#include "platform/tree_walk.h"
#include "remote/client_slot.h"
#include "state/store.h"
#include "writeback/writeback.h"

namespace {

namespace fs = std::filesystem;
using namespace yavorn;

constexpr int kPlaceholders = 100'000;
// 100,000 placeholders at 100 a folder make 1,000 folders.
constexpr int kPerFolder = 100;
constexpr int kWaiting = 10'000;

// Unwraps a result or throws with the step's name before the error text, so a failed setup step or
// run ends the benchmark instead of being timed.
template <class T>
T must(Result<T> r, const char* what) {
  if (!r) throw std::runtime_error(std::string(what) + ": " + r.error().display());
  return std::move(*r);
}
// Overload resolution prefers this non-template for Result<void>, which has no value to move out.
void must(Result<void> r, const char* what) {
  if (!r) throw std::runtime_error(std::string(what) + ": " + r.error().display());
}

// The one drive that all benchmarks here share. The members are declared in the order they depend
// on each other: platform is built on store, and writeback on both, so they are destroyed in the
// reverse order.
struct Drive {
  fs::path dir;
  std::optional<state::Store> store;
  std::shared_ptr<platform::CloudFilter> platform;
  std::shared_ptr<writeback::Writeback> writeback;
  platform::DriveRoot root;
  std::vector<std::string> placeholders;
  std::vector<std::string> waiting;

  // Builds the state in dependency order: the state folder's variable before anything is opened,
  // the root's folders before its registration, and the registration and the organisation's store
  // rows before the first placeholder.
  Drive() {
    char pattern[] = "/tmp/yavorn-bench-intake-XXXXXX";
    dir = mkdtemp(pattern);
    setenv("XDG_STATE_HOME", (dir / "state").c_str(), 1);
    store.emplace(must(state::Store::open(dir / "data" / "sync.db"), "store"));
    // Nothing here puts a client into the slot; it is only handed to the hydrator and the
    // write-back.
    auto slot = std::make_shared<remote::ClientSlot>();
    platform = platform::CloudFilter::create(*store, hydration::Hydrator::create(*store, slot),
                                             "/opt/yavorn/yavorn-sync,0", dir / "data");
    writeback = writeback::Writeback::create(*store, platform, slot, "BENCH");
    root = {"o1", "Acme", dir / "roots" / "Acme"};
    fs::create_directories(root.root / "Organisation");
    fs::create_directories(root.root / "Projects");
    const std::string id = must(platform::sync_root_id("o1"), "id");
    cfapi::SyncRootRegistration record;
    record.id = id;
    record.path = root.root.string();
    record.display_name = "Acme";
    if (!cfapi::syncroot::register_root(record)) throw std::runtime_error("register");
    must(store->upsert_organisation("o1", "Acme", true), "organisation");
    must(store->set_drive_access("o1", true, std::nullopt), "access");
    must(store->set_root("o1", root.root.string(), id), "root");
    must(store->set_cursor("o1", "c"), "cursor");

    // Each folder gets its store row and placeholder before its documents get theirs. For f = 3
    // and d = 7 the document is "d3-7" at "Organisation/F3/doc 7.pdf" with size 1007.
    for (int f = 0; f < kPlaceholders / kPerFolder; ++f) {
      state::EntryRow folder = row("f" + std::to_string(f), state::EntityType::Folder,
                                   "Organisation/F" + std::to_string(f));
      must(store->upsert_entry(folder), "folder");
      must(platform->create_placeholder(root, folder), "folder placeholder");
      for (int d = 0; d < kPerFolder; ++d) {
        state::EntryRow doc =
            row("d" + std::to_string(f) + "-" + std::to_string(d), state::EntityType::Document,
                folder.path + "/doc " + std::to_string(d) + ".pdf");
        doc.size = 1000 + d;
        must(store->upsert_entry(doc), "document");
        must(platform->create_placeholder(root, doc), "placeholder");
        placeholders.push_back(doc.path);
      }
    }
    // Ordinary one-byte files written straight to disk. Neither they nor their folder
    // "Organisation/New" get a row in the store, which is what keeps them waiting.
    for (int i = 0; i < kWaiting; ++i) {
      const fs::path file = root.root / "Organisation/New" / ("file " + std::to_string(i));
      fs::create_directories(file.parent_path());
      std::FILE* out = std::fopen(file.c_str(), "w");
      std::fputs("x", out);
      std::fclose(out);
      waiting.push_back("Organisation/New/file " + std::to_string(i));
    }
  }

  // Runs before the members are destroyed, so the store is still open while its folder is deleted.
  // Failures are ignored, as a destructor must not throw.
  ~Drive() {
    if (auto id = platform::sync_root_id("o1")) (void)cfapi::syncroot::unregister(*id);
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  // The name is cut from path before path is moved away, so these two assignments cannot be
  // swapped. Without a slash, rfind gives npos, npos + 1 wraps to 0 and the whole path becomes the
  // name.
  state::EntryRow row(std::string entity, state::EntityType type, std::string path) const {
    state::EntryRow r;
    r.organisation_id = "o1";
    r.entity_id = std::move(entity);
    r.entity_type = type;
    r.name = path.substr(path.rfind('/') + 1);
    r.path = std::move(path);
    r.modified_at = "2024-01-02T03:04:05Z";
    return r;
  }

  // Only hands the paths over; they are looked at in later calls of run().
  void hand(const std::vector<std::string>& paths) {
    for (const auto& p : paths) platform->hand_to_writeback("o1", p);
  }
  void run() { must(writeback->scan_local_changes(), "run"); }
};

// Built on first use, before that benchmark's timed loop starts, and kept until the process exits.
// What one benchmark leaves in the write-back is therefore still there for the next.
Drive& drive() {
  static Drive d;
  return d;
}

// Every iteration hands all paths again and spends the first two looks with the clock stopped, so
// only the deciding third run is timed.
void IntakeRun(benchmark::State& state) {
  Drive& d = drive();
  for (auto _ : state) {
    state.PauseTiming();
    d.hand(d.placeholders);
    d.run();
    d.run();
    state.ResumeTiming();
    d.run();  // the third look decides every path: unchanged
  }
  state.SetItemsProcessed(state.iterations() * kPlaceholders);
}

// Does per path what a decision cannot do without, with no intake around it. DoNotOptimize keeps
// the unused results from being discarded.
void InspectFloor(benchmark::State& state) {
  Drive& d = drive();
  for (auto _ : state) {
    for (const auto& path : d.placeholders) {
      benchmark::DoNotOptimize(d.platform->inspect(d.root, path));
      benchmark::DoNotOptimize(d.store->entry_by_path("o1", path));
    }
  }
  state.SetItemsProcessed(state.iterations() * kPlaceholders);
}

// The flag parks the files once per process: handing them again on a repeated call would disturb
// the run count that the timed loop relies on.
void WaitingRun(benchmark::State& state) {
  Drive& d = drive();
  static bool parked = false;
  if (!parked) {
    d.hand(d.waiting);
    for (int i = 0; i < 9; ++i) d.run();  // decided at runs 3, 5 and 9: next due at run 17
    parked = true;
  }
  // Runs 10 to 14 fall between two due looks: nothing is decided again.
  for (auto _ : state) d.run();
  state.SetItemsProcessed(state.iterations() * kWaiting);
}

void WaitingFloor(benchmark::State& state) {
  Drive& d = drive();
  for (auto _ : state) {
    for (const auto& path : d.waiting) {
      benchmark::DoNotOptimize(d.platform->inspect(d.root, path));
      benchmark::DoNotOptimize(d.platform->is_file_free(d.root, path));
    }
  }
  state.SetItemsProcessed(state.iterations() * kWaiting);
}

// Items are counted from the walk's own result rather than kPlaceholders, because the root also
// holds folders and the waiting files.
void CatchUpWalk(benchmark::State& state) {
  Drive& d = drive();
  std::size_t items = 0;
  for (auto _ : state) items = must(platform::inspect_tree(d.root, ""), "walk").size();
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(items));
}

void ListFloor(benchmark::State& state) {
  Drive& d = drive();
  std::size_t items = 0;
  for (auto _ : state) items = must(d.platform->list_tree(d.root), "list").size();
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(items));
}

}  // namespace

BENCHMARK(CatchUpWalk)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(ListFloor)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(IntakeRun)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(InspectFloor)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(WaitingFloor)->Unit(benchmark::kMillisecond)->Iterations(5);
// Five iterations are runs 10 to 14; with more than seven, run 17 would be timed and decide the
// files again. Being registered last, this benchmark also leaves no parked files for IntakeRun's
// runs to handle.
BENCHMARK(WaitingRun)->Unit(benchmark::kMillisecond)->Iterations(5);
