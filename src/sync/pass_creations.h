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
  bool empty() const { return count_ == 0; }
  std::size_t size() const { return count_; }

 private:
  std::string_view at(std::uint64_t start) const;

  // Every id followed by a NUL (an id never holds one), in blocks that never grow past what
  // they reserved: no buffer of them is copied into a larger one while the pass makes more.
  std::vector<std::string> blocks_;
  std::size_t count_ = 0;
  // Where each id starts (its block above bit 32, its offset below): taken by the first
  // look-up, the pass's creations being done by then, and kept up by the adds after it; in id
  // order up to `sorted_`, and a look-up sorts what was added since in first.
  mutable std::vector<std::uint64_t> starts_;
  mutable bool indexed_ = false;
  mutable std::size_t sorted_ = 0;
};

}  // namespace yavorn::sync
