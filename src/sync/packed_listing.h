#pragma once
// The entries of a drive's full listing, held packed while the rest of the listing is fetched:
// a listing of 100,000 items is kept whole before anything of it is applied, and as records
// of strings and optionals it would take several times the bytes the entries hold. A path is
// kept as its folder, held once for all the items in it, and its last name; the ids of the
// parent folder and the project likewise once.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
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
  // path, then by the path's bytes. Called once the listing is whole.
  void sort_by_depth();

  // The entry at `index` in the current order, unpacked.
  wire::DriveEntry at(std::size_t index) const;
  std::string path(std::size_t index) const;
  std::string_view entity_id(std::size_t index) const;
  // The paths' order by their bytes, as `std::string_view::compare`, without building them.
  int compare_path(std::size_t index, std::size_t other) const;
  int compare_path(std::size_t index, std::string_view path) const;
  // The bytes the entries and their folders take in their blocks.
  std::size_t packed_bytes() const;

 private:
  struct Slot {
    std::uint32_t block = 0;
    std::uint32_t offset = 0;
    std::uint32_t depth = 0;
  };
  // A path's bytes: its folder, "/", its last name; the first two empty for a path without "/".
  using Pieces = std::array<std::string_view, 3>;

  std::string_view bytes(const Slot& slot) const;
  // Texts that many entries hold, each kept once in the blocks; the index is dropped once the
  // listing is whole.
  struct Shared {
    std::vector<std::string_view> texts;
    std::unordered_map<std::string_view, std::uint32_t> numbers;
  };

  // `packed` copied into the blocks; a view of the copy.
  std::string_view keep(std::string_view packed);
  // The number `text` is kept under in `shared`, 1 and up.
  std::uint32_t number_of(Shared& shared, std::string_view text);
  void put_shared(std::string& out, Shared& shared, const std::optional<std::string>& text);
  Pieces pieces(const Slot& slot) const;
  int compare(const Slot& a, const Slot& b) const;

  // Filled blocks are never grown: a large listing never needs one buffer copied into a
  // bigger one, which would hold it twice for a moment.
  std::vector<std::string> blocks_;
  std::vector<Slot> slots_;
  // The folders of the paths, the parent folders' ids and the projects' ids.
  Shared folders_;
  Shared ids_;
  // The content types met, each kept once; past this many, a type is kept in its entry.
  static constexpr std::size_t kMostKinds = 256;
  std::vector<std::string> kinds_;
  std::unordered_map<std::string, std::uint32_t> kinds_index_;
};

}  // namespace yavorn::sync
