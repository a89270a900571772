#pragma once
// The deny-create rule: one explicit deny entry for the process user on a folder, taking
// away FILE_ADD_FILE and FILE_ADD_SUBDIRECTORY, with no inheritance. The agent owns the
// folder's explicit entries; inherited entries are never read for a decision nor written.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cfapi/error.h"

namespace yavorn::cfapi {

struct DaclEntry {
  std::uint8_t type = 0;
  std::uint8_t flags = 0;
  std::uint32_t mask = 0;
  std::vector<std::uint8_t> sid;

  bool operator==(const DaclEntry&) const = default;
};

struct DaclSnapshot {
  bool is_protected = false;
  std::vector<DaclEntry> entries;
};

// A lifted rule, set again on the folder when the guard is dropped.
class DenyCreateGuard {
 public:
  // Lifts the rule; never fails (a failure is logged at WARN).
  static DenyCreateGuard lift(std::string path);

  DenyCreateGuard(DenyCreateGuard&& other) noexcept;
  DenyCreateGuard& operator=(DenyCreateGuard&& other) noexcept;
  DenyCreateGuard(const DenyCreateGuard&) = delete;
  DenyCreateGuard& operator=(const DenyCreateGuard&) = delete;
  ~DenyCreateGuard();

  // Sets the rule again now (what dropping the guard does); later drops do nothing.
  void restore();

  const std::string& path() const { return path_; }

 private:
  explicit DenyCreateGuard(std::string path) : path_(std::move(path)) {}
  std::string path_;
  bool armed_ = true;
};

namespace acl {

inline constexpr std::uint32_t kDenyCreateMask = 0x6;

// on: the folder's explicit DACL becomes exactly the rule; off: no explicit entry.
CfResult<void> set_deny_create(std::string_view path, bool on);

// Lifts the rule only when it stands alone on the folder; true when it did.
CfResult<bool> remove_deny_create(std::string_view path);

// The module's own steps, shown for the operations above.
CfResult<std::vector<std::uint8_t>> process_user_sid();
std::optional<DaclSnapshot> read_dacl(std::string_view path);
std::vector<DaclEntry> kept_entries(const std::vector<DaclEntry>& entries);

// Forgets the one-time read of the process user's SID, so a test can read it again.
void forget_process_user_sid_for_tests();

}  // namespace acl

}  // namespace yavorn::cfapi
