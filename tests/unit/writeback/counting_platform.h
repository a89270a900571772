/*
 * Passes every call it overrides on to the base class and returns that result unchanged, noting
 * the path first in one of three tallies. A test clears the tallies, runs the work it measures
 * through this adapter, then asks for the counts by path. One mutex guards the three tallies, so
 * notes and queries may come from different threads.
 */
#pragma once
// The real platform adapter, counting per path the looks (`inspect`), the standings taken
// (`standing`) and the reads of the file's bytes that the write-back makes through it.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.h"
#include "support/forwarding_platform.h"

namespace yavorn::writeback::testing {

class CountingPlatform final : public yavorn::test::ForwardingPlatform {
 public:
  using ForwardingPlatform::ForwardingPlatform;

  int looks(std::string_view path) const { return count(looks_, path); }
  int reads(std::string_view path) const { return count(reads_, path); }
  int standings(std::string_view path) const { return count(standings_, path); }
  // Called after each read of bytes through `read_into`, with the path read.
  std::function<void(std::string_view)> after_read;

  // Empties the three tallies under one lock and leaves `after_read` set, so a hook installed
  // before the clear still runs.
  void clear() {
    std::lock_guard lock(mutex_);
    looks_.clear();
    reads_.clear();
    standings_.clear();
  }

  Result<platform::LocalItem> inspect(const platform::DriveRoot& root,
                                      std::string_view path) override {
    // Noted before the call, so a look that fails is counted too.
    note(looks_, path);
    return ForwardingPlatform::inspect(root, path);
  }
  std::optional<platform::FileStanding> standing(const platform::DriveRoot& root,
                                                 std::string_view path) override {
    note(standings_, path);
    return ForwardingPlatform::standing(root, path);
  }
  Result<std::vector<std::uint8_t>> read_file(const platform::DriveRoot& root,
                                              std::string_view path) override {
    note(reads_, path);
    return ForwardingPlatform::read_file(root, path);
  }
  Result<std::vector<std::uint8_t>> read_range(const platform::DriveRoot& root,
                                               std::string_view path, std::uint64_t offset,
                                               std::uint64_t length) override {
    note(reads_, path);
    return ForwardingPlatform::read_range(root, path, offset, length);
  }
  Result<std::size_t> read_into(const platform::DriveRoot& root, std::string_view path,
                                std::uint64_t offset, std::span<std::uint8_t> buffer) override {
    // Counts calls, not bytes: a file read in three pieces adds 3.
    note(reads_, path);
    auto read = ForwardingPlatform::read_into(root, path, offset, buffer);
    // Runs once the buffer is filled and with the mutex free, so the hook can rewrite the file
    // without altering the bytes returned here, and can query the counts. It also runs after a
    // failed read.
    if (after_read) after_read(path);
    return read;
  }

 private:
  using Counts = std::map<std::string, int, std::less<>>;
  void note(Counts& counts, std::string_view path) {
    std::lock_guard lock(mutex_);
    ++counts[std::string(path)];
  }
  // A path never noted gives 0 and adds no entry; paths match by exact spelling.
  int count(const Counts& counts, std::string_view path) const {
    std::lock_guard lock(mutex_);
    const auto found = counts.find(path);
    return found == counts.end() ? 0 : found->second;
  }

  mutable std::mutex mutex_;
  Counts looks_;
  Counts reads_;
  Counts standings_;
};

}  // namespace yavorn::writeback::testing
