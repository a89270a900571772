#include "sync/pass_creations.h"

#include <algorithm>

namespace yavorn::sync {

namespace {

// A first block is small: most passes make a few items. Blocks grow with what is held, up to
// this.
constexpr std::size_t kLargestBlock = std::size_t{1} << 20;
constexpr std::size_t kSmallestBlock = 256;

std::uint64_t start_at(std::size_t block, std::size_t offset) {
  return (static_cast<std::uint64_t>(block) << 32) | offset;
}

}  // namespace

void PassCreations::add(std::string_view entity_id) {
  const std::size_t needed = entity_id.size() + 1;
  if (blocks_.empty() || blocks_.back().size() + needed > blocks_.back().capacity()) {
    const std::size_t held = blocks_.empty() ? 0 : blocks_.size() * blocks_.back().capacity();
    const std::size_t room = std::min(kLargestBlock, std::max(kSmallestBlock, held));
    blocks_.emplace_back().reserve(std::max(room, needed));
  }
  std::string& block = blocks_.back();
  if (indexed_) starts_.push_back(start_at(blocks_.size() - 1, block.size()));
  block.append(entity_id);
  block.push_back('\0');
  ++count_;
}

std::string_view PassCreations::at(std::uint64_t start) const {
  return std::string_view(blocks_[start >> 32].data() + (start & 0xffff'ffffU));
}

bool PassCreations::contains(std::string_view entity_id) const {
  if (entity_id.find('\0') != std::string_view::npos) return false;
  if (!indexed_) {
    starts_.reserve(count_);
    for (std::size_t b = 0; b < blocks_.size(); ++b) {
      const std::string& block = blocks_[b];
      for (std::size_t offset = 0; offset < block.size(); offset = block.find('\0', offset) + 1) {
        starts_.push_back(start_at(b, offset));
      }
    }
    indexed_ = true;
  }
  const auto id = [this](std::uint64_t start) { return at(start); };
  if (sorted_ != starts_.size()) {
    const auto added = starts_.begin() + static_cast<std::ptrdiff_t>(sorted_);
    std::ranges::sort(added, starts_.end(), std::less<>(), id);
    std::ranges::inplace_merge(starts_, added, std::less<>(), id);
    sorted_ = starts_.size();
  }
  const auto found = std::ranges::lower_bound(starts_, entity_id, std::less<>(), id);
  return found != starts_.end() && at(*found) == entity_id;
}

}  // namespace yavorn::sync
