#pragma once
// The real platform adapter, noting the creations asked of it: the paths created one by one, and
// the size of each batched creation. Without batching it makes a batch one entry at a time, as
// an adapter with nothing better does.

#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "platform/platform.h"
#include "support/forwarding_platform.h"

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

}  // namespace yavorn::sync::testing
