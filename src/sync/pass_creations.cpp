#include "sync/pass_creations.h"

#include <algorithm>

namespace yavorn::sync {

void PassCreations::add(std::string_view entity_id) {
  starts_.push_back(text_.size());
  text_.append(entity_id);
  text_.push_back('\0');
}

std::string_view PassCreations::at(std::uint64_t start) const {
  return std::string_view(text_.data() + start);
}

bool PassCreations::contains(std::string_view entity_id) const {
  if (entity_id.find('\0') != std::string_view::npos) return false;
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
