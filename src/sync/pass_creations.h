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
  void add_recent(std::uint64_t start);

  // Every id followed by a NUL (an id never holds one), in blocks that never grow past what
  // they reserved: no buffer of them is copied into a larger one while the pass makes more.
  std::vector<std::string> blocks_;
  std::size_t count_ = 0;
  // Where each id starts (its block above bit 32, its offset below), in id order: taken by the
  // first look-up. Adds after it go into `recent_`, itself in order, merged in whole once it
  // grows past some 45 times the square root of the rest: a pass that looks up between its
  // adds moves few of them each time, never the whole index.
  mutable std::vector<std::uint64_t> starts_;
  mutable std::vector<std::uint64_t> recent_;
  mutable bool indexed_ = false;
};

}  // namespace yavorn::sync
