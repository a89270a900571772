// The layers stand on each other in one order (docs/ARCHITECTURE.md): a file includes only its
// own layer and the layers below it. Read from the sources, so an upward include fails here
// even where the libraries would still link.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

// Bottom to top. hydration sits below platform, engine below ipc.
const std::map<std::string, int>& layer_ranks() {
  static const std::map<std::string, int> ranks{
      {"log", 0},   {"host", 1},    {"cfapi", 2},     {"base", 3},     {"wire", 4},
      {"state", 5}, {"remote", 6},  {"hydration", 7}, {"platform", 8}, {"writeback", 9},
      {"sync", 10}, {"engine", 11}, {"ipc", 12},      {"app", 13},     {"main.cpp", 14},
  };
  return ranks;
}

// The layer of a file by its path from the project root; none outside the layered folders.
std::optional<std::string> layer_of(const fs::path& relative) {
  auto it = relative.begin();
  if (it == relative.end()) return std::nullopt;
  const std::string first = it->string();
  if (first == "log" || first == "host" || first == "cfapi") return first;
  if (first != "src" || ++it == relative.end()) return std::nullopt;
  const std::string second = it->string();
  if (layer_ranks().contains(second)) return second;
  return std::nullopt;
}

std::string first_component(const std::string& include) {
  return include.substr(0, include.find('/'));
}

// One line per include that points up the table or names nothing of the tree.
std::vector<std::string> layering_faults(const fs::path& root) {
  static const std::regex include_line(R"(^\s*#\s*include\s*["<]([^">]+)[">])");
  std::vector<std::string> faults;
  for (const char* top : {"log", "host", "cfapi", "src"}) {
    if (!fs::exists(root / top)) continue;
    for (const auto& item : fs::recursive_directory_iterator(root / top)) {
      if (!item.is_regular_file()) continue;
      const auto extension = item.path().extension();
      if (extension != ".h" && extension != ".cpp") continue;
      const fs::path relative = fs::relative(item.path(), root);
      const auto layer = layer_of(relative);
      if (!layer) continue;
      const int rank = layer_ranks().at(*layer);
      std::ifstream in(item.path());
      std::string line;
      for (int number = 1; std::getline(in, line); ++number) {
        std::smatch match;
        if (!std::regex_search(line, match, include_line)) continue;
        const std::string included = match[1];
        const bool quoted = line.find('"') != std::string::npos;
        std::optional<std::string> target;
        const std::string first = first_component(included);
        if (first == "log" || first == "host" || first == "cfapi") {
          target = first;
        } else if (layer_ranks().contains(first) && fs::exists(root / "src" / included)) {
          target = first;
        } else if (quoted && fs::exists(item.path().parent_path() / included)) {
          target = layer_of(fs::relative(item.path().parent_path() / included, root));
        } else if (!quoted) {
          continue;  // a system or library header
        }
        const std::string where = relative.string() + ":" + std::to_string(number) + " ";
        if (!target) {
          faults.push_back(where + "includes \"" + included + "\", which is no file of a layer");
        } else if (layer_ranks().at(*target) > rank) {
          faults.push_back(where + "(" + *layer + ") includes \"" + included + "\" of the " +
                           *target + " layer above it");
        }
      }
    }
  }
  return faults;
}

// The project's root: the source folder the build was configured from.
std::optional<fs::path> project_root() {
  if (const char* binary = std::getenv("YAVORN_TEST_BINARY_DIR")) {
    std::ifstream cache(fs::path(binary) / "CMakeCache.txt");
    const std::string key = "CMAKE_HOME_DIRECTORY:INTERNAL=";
    for (std::string line; std::getline(cache, line);) {
      if (line.rfind(key, 0) == 0) return fs::path(line.substr(key.size()));
    }
  }
  const fs::path here = __FILE__;
  if (here.is_absolute()) return here.parent_path().parent_path().parent_path().parent_path();
  return std::nullopt;
}

void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

TEST(Layering, EveryIncludeOfTheTreePointsDownOrSideways) {
  const auto root = project_root();
  ASSERT_TRUE(root) << "the project's root folder could not be found";
  ASSERT_TRUE(fs::exists(*root / "src" / "sync")) << *root;
  const auto faults = layering_faults(*root);
  std::ostringstream listed;
  for (const auto& fault : faults) listed << fault << "\n";
  EXPECT_TRUE(faults.empty()) << listed.str();
}

TEST(Layering, TheCheckFindsAnUpwardInclude) {
  yavorn::test::TempDir dir;
  const fs::path root = dir.path();
  write(root / "host" / "fs.h", "#include \"log/log.h\"\n#include <vector>\n");
  write(root / "log" / "log.h", "#pragma once\n");
  write(root / "src" / "state" / "store.h", "#include \"base/x.h\"\n#include \"rows.h\"\n");
  write(root / "src" / "state" / "rows.h", "#pragma once\n");
  write(root / "src" / "base" / "x.h", "#pragma once\n");
  EXPECT_TRUE(layering_faults(root).empty());

  write(root / "host" / "bad.cpp", "// a\n#include \"state/store.h\"\n");
  write(root / "src" / "writeback" / "w.h", "#  include <sync/s.h>\n");
  write(root / "src" / "sync" / "s.h", "#pragma once\n");
  write(root / "src" / "base" / "y.h", "#include \"nowhere.h\"\n");
  auto faults = layering_faults(root);
  std::sort(faults.begin(), faults.end());
  ASSERT_EQ(faults.size(), 3u);
  EXPECT_EQ(faults[0],
            "host/bad.cpp:2 (host) includes \"state/store.h\" of the state layer above it");
  EXPECT_EQ(faults[1], "src/base/y.h:1 includes \"nowhere.h\", which is no file of a layer");
  EXPECT_EQ(faults[2],
            "src/writeback/w.h:1 (writeback) includes \"sync/s.h\" of the sync layer above it");
}

// Inside the host layer the folders stand in one order too, bottom to top: resolution beneath a
// root and the acts on descriptors first, so that every unit acts through it; the result codes,
// fault injection and text every unit shares; the watcher; what the host keeps per user (the
// sync-root registry and its state folder, the vault, named mutexes); the file functions with the
// records and rules they keep; the cloud calls; the client of the reads service. A unit includes
// its own folder and the folders below it, and the units stand in one order as well.
const std::map<std::string, int>& host_folder_ranks() {
  static const std::map<std::string, int> ranks{
      {"beneath", 0},       {"common", 1}, {"watch", 2}, {"watch_shared", 2}, {"watch_reader", 2},
      {"watch_pairing", 2}, {"user", 3},   {"files", 4}, {"cloud", 5},        {"reads", 6},
  };
  return ranks;
}

const std::map<std::string, int>& host_unit_ranks() {
  static const std::map<std::string, int> ranks{
      {"beneath", 0},
      {"beneath_shared", 0},
      {"beneath_kept", 0},
      {"codes", 1},
      {"faults", 1},
      {"utf16", 1},
      {"busy_mutex", 1},
      {"hydrate_hook", 2},
      {"system", 2},
      {"watch", 2},
      {"watch_shared", 2},
      {"watch_reader", 2},
      {"watch_pairing", 2},
      {"sync_roots", 3},
      {"named_mutex", 4},
      {"credentials", 4},
      {"xattr", 4},
      {"record", 5},
      {"security", 6},
      {"fs", 7},
      {"fs_shared", 7},
      {"fs_open", 7},
      {"fs_listing", 7},
      {"fs_changes", 7},
      {"placeholders", 8},
      {"placeholders_shared", 8},
      {"placeholders_create", 8},
      {"placeholders_update", 8},
      {"placeholders_transfer", 8},
      {"placeholders_access", 8},
      {"cloud_filter", 9},
      {"cloud_filter_shared", 9},
      {"cloud_filter_requests", 9},
      {"cloud_filter_requesters", 9},
      {"cloud_filter_hooks", 9},
      {"fanotify", 10},
      {"fanotify_shared", 10},
      {"fanotify_session", 10},
      {"fanotify_pool", 10},
      {"fanotify_settle", 10},
      {"fanotify_marks", 10},
      {"reads_wire", 2},
      {"read_marks", 2},
      {"path_only", 0},
      {"euid", 0},
      {"by_folder", 0},
      {"listed_identity", 9},
      {"reopen", 6},
  };
  return ranks;
}

struct HostUnit {
  std::string folder;
  std::string unit;
};

// A unit named by its path below host/ ("files/fs"), when both its folder and it are ranked.
std::optional<HostUnit> ranked_host_unit(const std::string& below_host) {
  const auto slash = below_host.find('/');
  if (slash == std::string::npos || below_host.find('/', slash + 1) != std::string::npos) {
    return std::nullopt;
  }
  HostUnit unit{below_host.substr(0, slash), below_host.substr(slash + 1)};
  if (!host_folder_ranks().contains(unit.folder) || !host_unit_ranks().contains(unit.unit)) {
    return std::nullopt;
  }
  return unit;
}

// One line per include of a host unit by a host unit below it (in a folder below, or a unit
// ranked below), and per file that is no ranked unit of a ranked folder.
std::vector<std::string> host_order_faults(const fs::path& root) {
  static const std::regex include_line(R"(^\s*#\s*include\s*"host/([\w/]+)\.h")");
  std::vector<std::string> faults;
  if (!fs::exists(root / "host")) return faults;
  for (const auto& item : fs::recursive_directory_iterator(root / "host")) {
    if (!item.is_regular_file()) continue;
    const auto extension = item.path().extension();
    if (extension != ".h" && extension != ".cpp") continue;
    const fs::path relative = fs::relative(item.path(), root / "host");
    const std::string name = "host/" + relative.string();
    const auto self = ranked_host_unit((relative.parent_path() / relative.stem()).string());
    if (!self) {
      faults.push_back(name + " is no ranked unit of a ranked host folder");
      continue;
    }
    std::ifstream in(item.path());
    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
      std::smatch match;
      if (!std::regex_search(line, match, include_line)) continue;
      const std::string included = match[1];
      const std::string where = name + ":" + std::to_string(number) + " includes host/" + included;
      const auto target = ranked_host_unit(included);
      if (!target) {
        faults.push_back(where + ".h, no ranked unit of a ranked host folder");
      } else if (host_folder_ranks().at(target->folder) > host_folder_ranks().at(self->folder)) {
        faults.push_back(where + ".h of the " + target->folder + " folder above it");
      } else if (target->unit != self->unit &&
                 host_unit_ranks().at(target->unit) > host_unit_ranks().at(self->unit)) {
        faults.push_back(where + ".h above it");
      }
    }
  }
  std::sort(faults.begin(), faults.end());
  return faults;
}

TEST(Layering, TheHostUnitsStandInOneOrder) {
  const auto root = project_root();
  ASSERT_TRUE(root) << "the project's root folder could not be found";
  const auto faults = host_order_faults(*root);
  std::ostringstream listed;
  for (const auto& fault : faults) listed << fault << "\n";
  EXPECT_TRUE(faults.empty()) << listed.str();
}

TEST(Layering, TheHostCheckFindsAnIncludeUpTheOrder) {
  yavorn::test::TempDir dir;
  const fs::path host = dir.path() / "host";
  write(host / "files" / "fs.cpp",
        "#include \"host/files/fs.h\"\n#include \"host/files/record.h\"\n"
        "#include \"host/beneath/beneath.h\"\n#include \"host/common/codes.h\"\n");
  write(host / "cloud" / "placeholders.h", "#include \"host/watch/watch.h\"\n");
  EXPECT_TRUE(host_order_faults(dir.path()).empty());

  write(host / "beneath" / "euid.cpp", "#include \"host/cloud/placeholders.h\"\n");
  write(host / "files" / "record.h", "\n#include \"host/files/fs.h\"\n");
  write(host / "user" / "sync_roots.cpp", "#include \"host/faults.h\"\n");
  write(host / "odd.cpp", "\n");
  write(host / "files" / "odd.h", "\n");
  write(host / "watch" / "watch.cpp", "#include \"host/files/read_marks.h\"\n");
  write(host / "misc" / "fs.h", "\n");
  EXPECT_EQ(host_order_faults(dir.path()),
            (std::vector<std::string>{
                "host/beneath/euid.cpp:1 includes host/cloud/placeholders.h of the cloud folder "
                "above it",
                "host/files/odd.h is no ranked unit of a ranked host folder",
                "host/files/record.h:2 includes host/files/fs.h above it",
                "host/misc/fs.h is no ranked unit of a ranked host folder",
                "host/odd.cpp is no ranked unit of a ranked host folder",
                "host/user/sync_roots.cpp:1 includes host/faults.h, no ranked unit of a ranked "
                "host folder",
                "host/watch/watch.cpp:1 includes host/files/read_marks.h of the files folder above "
                "it",
            }));
}

}  // namespace
