#pragma once
// The file identity a placeholder carries: which item of the drive it stands for.
// Text form: "yavorn1|{organisation}|{project or empty}|{entity}"; folders the agent makes
// itself carry "yavorn1-projected|{item path}". Both are cut to 4096 bytes.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace yavorn::cfapi {

inline constexpr std::size_t kMaxIdentityBytes = 4096;

struct FileIdentity {
  std::string organisation;
  std::optional<std::string> project;
  std::string entity;

  static FileIdentity new_identity(std::string organisation, std::string entity);
  static FileIdentity with_project(std::string organisation, std::string project,
                                   std::string entity);

  std::vector<std::uint8_t> encode() const;
  static std::optional<FileIdentity> parse(std::span<const std::uint8_t> bytes);

  bool operator==(const FileIdentity&) const = default;
};

std::vector<std::uint8_t> projected_identity(std::string_view folder_item_path);

}  // namespace yavorn::cfapi
