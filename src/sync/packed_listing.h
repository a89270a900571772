#pragma once
// The entries of a drive's full listing, held packed while the rest of the listing is fetched:
// a listing of 100,000 items is kept whole before anything of it is applied, and as records
// of strings and optionals it would take several times the bytes the entries hold.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "wire/drive_entry.h"

namespace yavorn::sync {

class PackedListing {
 public:
  void add(const wire::DriveEntry& entry);
  std::size_t size() const { return slots_.size(); }
  bool empty() const { return slots_.empty(); }

  // Parents first, as `remote::sort_entries_by_depth`: stable, by the number of '/' in the
  // path, then by the path's bytes.
  void sort_by_depth();

  // The entry at `index` in the current order, unpacked.
  wire::DriveEntry at(std::size_t index) const;
  std::string_view path(std::size_t index) const;
  std::string_view entity_id(std::size_t index) const;
  // The bytes the entries take in their blocks.
  std::size_t packed_bytes() const;

 private:
  struct Slot {
    std::uint32_t block = 0;
    std::uint32_t offset = 0;
    std::uint32_t depth = 0;
  };

  std::string_view bytes(const Slot& slot) const;

  // Filled blocks are never grown: a large listing never needs one buffer copied into a
  // bigger one, which would hold it twice for a moment.
  std::vector<std::string> blocks_;
  std::vector<Slot> slots_;
  // The content types met, each kept once; past this many, a type is kept in its entry.
  static constexpr std::size_t kMostKinds = 256;
  std::vector<std::string> kinds_;
  std::unordered_map<std::string, std::uint32_t> kinds_index_;
};

}  // namespace yavorn::sync
