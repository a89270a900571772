#pragma once
// The entities whose placeholders one pass made itself. The walks that look for what happened
// on disk while nothing watched pass them by: each was made while the watcher ran, so whatever
// was done to it since reaches the write-back that way. A drive's ids are held as one block of
// text, not a string each: a first pass may make a million.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace yavorn::sync {

class PassCreations {
 public:
  void add(std::string_view entity_id);
  bool contains(std::string_view entity_id) const;
  bool empty() const { return starts_.empty(); }
  std::size_t size() const { return starts_.size(); }

 private:
  std::string_view at(std::uint64_t start) const;

  // Every id followed by a NUL (an id never holds one), and where each starts: in id order
  // up to `sorted_`, and a look-up sorts what was added since in first.
  std::string text_;
  mutable std::vector<std::uint64_t> starts_;
  mutable std::size_t sorted_ = 0;
};

}  // namespace yavorn::sync
