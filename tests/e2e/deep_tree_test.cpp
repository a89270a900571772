// A drive whose folders nest deeper, or whose names run longer, than a path on this computer can
// hold: what fits is projected, the rest is left out with one warning at each folder where it is
// cut, and the pass ends in the time any pass has.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "e2e/agent_fixture.h"
#include "support/fake_service.h"

namespace yavorn::test {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kLongestLocalPath = 4095;
// A new item is first made under a temporary name of this length beside it.
constexpr std::size_t kTemporaryName = 28;
// Some three hundred levels fit: the chain goes on a hundred past the cut, which is warned of
// once all the same.
constexpr std::size_t kChainDepth = 420;

class DeepTreeE2E : public AgentTest {
 protected:
  std::vector<std::string> cut_warnings() const {
    std::vector<std::string> found;
    for (const std::string& line : log_lines()) {
      if (line.find("have a name or path too long for this computer") != std::string::npos) {
        found.push_back(line);
      }
    }
    return found;
  }
};

TEST_F(DeepTreeE2E, WhatFitsIsProjectedAndTheRestCutWithOneWarningAFolder) {
  service.add_organisation("o1", "Acme");
  // Names of eleven bytes: the chain fits for some three hundred levels.
  const std::string name = "level-chain";
  std::string parent = service.add_folder("o1", {.name = name});
  std::string path = "Organisation/" + name;
  const std::string root = (roots / "Acme").string();
  std::string deepest_fitting;
  std::string first_cut_folder;
  for (std::size_t level = 1; level < kChainDepth; ++level) {
    parent = service.add_folder("o1", {.name = name, .parent_id = parent});
    const std::string above = path;
    path += "/" + name;
    if (root.size() + 1 + above.size() + 1 + std::max(name.size(), kTemporaryName) <=
        kLongestLocalPath) {
      deepest_fitting = path;
    } else if (first_cut_folder.empty()) {
      first_cut_folder = above;
    }
  }
  ASSERT_FALSE(first_cut_folder.empty());
  // Names at and past the longest a name may be, beside the top of the chain.
  const std::string longest(255, 'n');
  service.add_document("o1", {.name = longest, .content = "fits"});
  service.add_document("o1", {.name = longest + "x", .content = "too long"});
  service.add_document("o1", {.name = "b.txt", .content = "beside"});

  auto agent = start();
  sign_in(*agent);
  // A pass on a loaded machine under the sanitizers can take a while.
  bool passed = false;
  while (const auto line = agent->read_line(std::chrono::minutes(5))) {
    if (line->find(R"("event":"status")") != std::string::npos) {
      passed = true;
      break;
    }
  }
  ASSERT_TRUE(passed);

  const fs::path drive = roots / "Acme";
  EXPECT_TRUE(fs::is_directory(drive / deepest_fitting));
  EXPECT_TRUE(fs::is_empty(drive / deepest_fitting));
  EXPECT_TRUE(fs::is_regular_file(drive / "Organisation" / longest));
  EXPECT_TRUE(fs::is_regular_file(drive / "Organisation" / "b.txt"));
  std::size_t names = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(drive / "Organisation")) {
    ++names;
  }
  EXPECT_EQ(names, 3u) << "the chain's top, the longest name and b.txt";

  ASSERT_TRUE(logged("have a name or path too long for this computer"));
  const std::vector<std::string> warnings = cut_warnings();
  ASSERT_EQ(warnings.size(), 2u) << ::testing::PrintToString(warnings);
  const auto warned_of = [&](const std::string& folder) {
    return std::count_if(warnings.begin(), warnings.end(), [&](const std::string& line) {
      return line.ends_with("folder=\"" + folder + "\"");
    });
  };
  EXPECT_EQ(warned_of("Organisation"), 1);
  EXPECT_EQ(warned_of(first_cut_folder), 1);
  // Nothing was attempted past the cut, so nothing failed.
  for (const std::string& line : log_lines()) {
    EXPECT_EQ(line.find("File name too long"), std::string::npos) << line.substr(0, 300);
  }

  EXPECT_EQ(stop(*agent).exit_code, 0);
}

}  // namespace
}  // namespace yavorn::test
