#pragma once
// How the adapter left files, by a 64-bit key (a hash of the full path), in one block of slots
// rather than a node each: a first pass leaves one for every register document it made, and
// the next pass forgets them all, which as a hundred thousand nodes cost that pass most of its
// time.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace yavorn::platform {

struct LeftAs {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  mode_t mode = 0;
  std::int64_t mtime_ns = 0;
  std::int64_t ctime_ns = 0;
  bool operator==(const LeftAs&) const = default;
};

class LeftAsTable {
 public:
  std::size_t size() const { return size_; }
  bool contains(std::uint64_t key) const { return find(key) != nullptr; }
  const LeftAs* find(std::uint64_t key) const;
  void insert_or_assign(std::uint64_t key, const LeftAs& value);
  void erase(std::uint64_t key);

 private:
  enum class Use : std::uint8_t { Empty, Full, Erased };
  struct Slot {
    std::uint64_t key = 0;
    LeftAs value;
    Use use = Use::Empty;
  };

  // The slot holding `key`, or none; slots_ is never empty here.
  std::size_t index_of(std::uint64_t key) const;
  void rehash(std::size_t capacity);

  // A power of two long; an erased slot keeps the probe chains across it whole.
  std::vector<Slot> slots_;
  std::size_t size_ = 0;
  // Full and erased slots: past three quarters of the slots the table is rebuilt.
  std::size_t taken_ = 0;
};

}  // namespace yavorn::platform
