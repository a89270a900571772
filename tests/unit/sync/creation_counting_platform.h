#pragma once
// The real platform adapter, noting the creations asked of it: the paths created one by one, and
// the size of each batched creation. Without batching it makes a batch one entry at a time, as
// an adapter with nothing better does. Beside it, what a batched pass is compared with one by
// one by: the read-mark requests, the tree, and rows and lines without their ids.

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "cfapi/placeholder.h"
#include "host/files/read_marks.h"
#include "platform/platform.h"
#include "state/entries.h"
#include "support/forwarding_platform.h"
#include "sync/organisation_pass.h"

namespace yavorn::sync::testing {

class CreationCountingPlatform final : public test::ForwardingPlatform {
 public:
  CreationCountingPlatform(std::shared_ptr<platform::Platform> real, bool batched)
      : ForwardingPlatform(std::move(real)), batched_(batched) {}

  std::vector<std::string> singles() const {
    std::lock_guard lock(mutex_);
    return singles_;
  }
  std::vector<std::size_t> batches() const {
    std::lock_guard lock(mutex_);
    return batches_;
  }

  Result<void> create_placeholder(const platform::DriveRoot& root,
                                  const state::EntryRow& entry) override {
    {
      std::lock_guard lock(mutex_);
      singles_.push_back(entry.path);
    }
    return ForwardingPlatform::create_placeholder(root, entry);
  }
  std::vector<Result<void>> create_placeholders(const platform::DriveRoot& root,
                                                std::span<const state::EntryRow> entries) override {
    if (!batched_) return Platform::create_placeholders(root, entries);
    {
      std::lock_guard lock(mutex_);
      batches_.push_back(entries.size());
    }
    return ForwardingPlatform::create_placeholders(root, entries);
  }

 private:
  const bool batched_;
  mutable std::mutex mutex_;
  std::vector<std::string> singles_;
  std::vector<std::size_t> batches_;
};

// The read-mark requests handed on to the listener's batch marker: their sizes.
inline std::mutex mark_requests_lock;
inline std::vector<std::size_t> mark_requests;
inline host::read_marks::BatchMarker listener_marker = nullptr;

inline void count_mark_request(std::span<const int> fds, std::span<std::uint32_t> modes) {
  {
    std::lock_guard lock(mark_requests_lock);
    mark_requests.push_back(fds.size());
  }
  if (listener_marker != nullptr) return listener_marker(fds, modes);
  // What the host answers without a listener: nobody serves the file, so it stays closed.
  std::fill(modes.begin(), modes.end(), 0u);
}

// Counts the mark requests for a test's scope, handing each on to the listener's marker, or
// answering as the host does when none listens.
struct CountedMarks {
  CountedMarks() {
    listener_marker = host::read_marks::batch_marker();
    std::lock_guard lock(mark_requests_lock);
    mark_requests.clear();
    host::read_marks::install_batch(&count_mark_request);
  }
  ~CountedMarks() { host::read_marks::install_batch(listener_marker); }
  CountedMarks(const CountedMarks&) = delete;
  CountedMarks& operator=(const CountedMarks&) = delete;
  static std::vector<std::size_t> taken() {
    std::lock_guard lock(mark_requests_lock);
    return mark_requests;
  }
};

// What lies below a root: each item's path, kind, size and placeholder state, in order.
inline std::vector<std::string> tree_of(const std::filesystem::path& root) {
  std::vector<std::string> items;
  for (const auto& item : std::filesystem::recursive_directory_iterator(root)) {
    const bool folder = item.is_directory();
    auto read = cfapi::placeholder::state(item.path().string());
    EXPECT_TRUE(read) << item.path();
    const cfapi::PlaceholderState st = read ? *read : cfapi::PlaceholderState{};
    items.push_back(std::filesystem::relative(item.path(), root).string() +
                    (folder ? " folder" : " file " + std::to_string(item.file_size())) +
                    (st.is_placeholder ? " placeholder" : "") + (st.in_sync ? " in-sync" : "") +
                    (st.full ? " full" : ""));
  }
  std::ranges::sort(items);
  return items;
}

// Rows and log lines told apart from another organisation's only by their ids: each id becomes
// its row's path, and the organisation's id and name `<org>`. The rows end in path order.
inline void without_ids(std::vector<state::EntryRow>& rows, std::vector<std::string>& lines,
                        const std::vector<std::string>& own) {
  std::map<std::string, std::string> ids;
  for (state::EntryRow& row : rows) {
    ids[row.entity_id] = "<" + row.path + ">";
    row.organisation_id.clear();
    row.entity_id = ids[row.entity_id];
    row.modified_at.reset();
  }
  for (state::EntryRow& row : rows) {
    if (row.parent_folder_id && ids.contains(*row.parent_folder_id))
      row.parent_folder_id = ids[*row.parent_folder_id];
  }
  std::ranges::sort(rows, {}, &state::EntryRow::path);
  for (std::string& line : lines) {
    // From the target on: the time stamp before it differs.
    line = line.substr(line.find("yavorn_sync::sync"));
    for (const auto& [id, named] : ids) {
      for (std::size_t at = line.find(id); at != std::string::npos; at = line.find(id, at))
        line.replace(at, id.size(), named);
    }
    for (const std::string& word : own) {
      for (std::size_t at = line.find(word); at != std::string::npos; at = line.find(word, at))
        line.replace(at, word.size(), "<org>");
    }
  }
}

// What a pass gave, seen through a CreationCountingPlatform: its summary, rows and log lines
// (without ids), the creations asked one by one and in batches, the read-mark requests, and the
// tree it left.
struct CountedPass {
  PassSummary summary;
  std::vector<state::EntryRow> rows;
  std::vector<std::string> lines;
  std::vector<std::string> singles;
  std::vector<std::size_t> batches;
  std::vector<std::size_t> mark_requests;
  std::vector<std::string> tree;
};

}  // namespace yavorn::sync::testing
