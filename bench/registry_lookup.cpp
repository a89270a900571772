// The cost of finding the sync root a path lies under, which every placeholder call of the
// host asks for, with a registry of a few roots; and of creating one placeholder, which asks
// for it once. The per-user state folder is a temp folder.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <span>
#include <stdexcept>
#include <string>

#include "host/cloud/placeholders.h"
#include "host/user/sync_roots.h"

namespace {

namespace sync_roots = yavorn::host::sync_roots;

class Registry {
 public:
  Registry() {
    std::string pattern = (std::filesystem::temp_directory_path() / "yavorn-bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    folder_ = pattern;
    ::setenv("XDG_STATE_HOME", (folder_ / "state").c_str(), 1);
    for (const char* name : {"Alpha", "Beta", "Gamma"}) {
      const auto root = folder_ / "roots" / name;
      std::filesystem::create_directories(root);
      sync_roots::SyncRootRecord record;
      record.id = std::string("bench!") + name;
      record.path = root.string();
      record.display_name = name;
      record.icon_resource = "/usr/bin/yavorn-sync,0";
      record.version = "1";
      record.allow_pinning = true;
      record.columns = {{1, "Register number"}, {2, "Title"}, {3, "Revision"}, {4, "Status"}};
      if (sync_roots::register_root(record) != 0) throw std::runtime_error("register failed");
    }
    inside_ = folder_ / "roots" / "Beta" / "Project" / "Folder";
    std::filesystem::create_directories(inside_);
  }
  ~Registry() {
    std::error_code ec;
    std::filesystem::remove_all(folder_, ec);
  }
  const std::filesystem::path& inside() const { return inside_; }

 private:
  std::filesystem::path folder_;
  std::filesystem::path inside_;
};

void BM_RootOf(benchmark::State& state) {
  Registry registry;
  const std::string path = (registry.inside() / "file.pdf").string();
  for (auto _ : state) benchmark::DoNotOptimize(sync_roots::root_of(path));
}
BENCHMARK(BM_RootOf);

void BM_CreateOnePlaceholder(benchmark::State& state) {
  Registry registry;
  std::uint64_t n = 0;
  for (auto _ : state) {
    yavorn::host::PlaceholderCreateInfo info;
    info.relative_file_name = "file-" + std::to_string(n++) + ".pdf";
    info.fs_metadata.file_size = 1 << 20;
    info.file_identity = {1, 2, 3, 4};
    std::uint32_t processed = 0;
    benchmark::DoNotOptimize(yavorn::host::cf_create_placeholders(
        registry.inside().string(), std::span(&info, 1), 0, &processed));
  }
}
BENCHMARK(BM_CreateOnePlaceholder);

}  // namespace
