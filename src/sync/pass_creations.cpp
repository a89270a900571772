#include "sync/pass_creations.h"

#include <algorithm>
#include <cmath>

namespace yavorn::sync {

namespace {

// A first block is small: most passes make a few items. Blocks grow with what is held, up to
// this.
constexpr std::size_t kLargestBlock = std::size_t{1} << 20;
constexpr std::size_t kSmallestBlock = 256;
// However small the index, this many ids added after the first look-up may wait apart from it.
constexpr std::size_t kLeastRecent = 256;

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
  const std::uint64_t start = start_at(blocks_.size() - 1, block.size());
  block.append(entity_id);
  block.push_back('\0');
  ++count_;
  if (indexed_) add_recent(start);
}

std::string_view PassCreations::at(std::uint64_t start) const {
  return std::string_view(blocks_[start >> 32].data() + (start & 0xffff'ffffU));
}

void PassCreations::add_recent(std::uint64_t start) {
  const auto id = [this](std::uint64_t other) { return at(other); };
  recent_.insert(std::ranges::upper_bound(recent_, at(start), std::less<>(), id), start);
  // An add moves the recent ones after it by one (a copy of packed numbers), a merge compares
  // every id held (reads all over the blocks, far dearer): the recent ones may grow to about 45
  // times the square root of the rest, which keeps both costs to a few microseconds an add at
  // a million ids.
  const auto limit =
      static_cast<std::size_t>(std::sqrt(2048.0 * static_cast<double>(starts_.size())));
  if (recent_.size() <= std::max(kLeastRecent, limit)) return;
  // Merged from the back, in place: no second index is held meanwhile.
  std::size_t held = starts_.size();
  std::size_t left = recent_.size();
  starts_.resize(held + left);
  for (std::size_t to = starts_.size(); left > 0;) {
    if (held > 0 && at(starts_[held - 1]) > at(recent_[left - 1])) {
      starts_[--to] = starts_[--held];
    } else {
      starts_[--to] = recent_[--left];
    }
  }
  recent_.clear();
}

bool PassCreations::contains(std::string_view entity_id) const {
  if (entity_id.find('\0') != std::string_view::npos) return false;
  const auto id = [this](std::uint64_t start) { return at(start); };
  if (!indexed_) {
    starts_.reserve(count_);
    for (std::size_t b = 0; b < blocks_.size(); ++b) {
      const std::string& block = blocks_[b];
      for (std::size_t offset = 0; offset < block.size(); offset = block.find('\0', offset) + 1) {
        starts_.push_back(start_at(b, offset));
      }
    }
    std::ranges::sort(starts_, std::less<>(), id);
    indexed_ = true;
  }
  const auto held_in = [&](const std::vector<std::uint64_t>& starts) {
    const auto found = std::ranges::lower_bound(starts, entity_id, std::less<>(), id);
    return found != starts.end() && at(*found) == entity_id;
  };
  return held_in(starts_) || held_in(recent_);
}

}  // namespace yavorn::sync
