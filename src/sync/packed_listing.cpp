#include "sync/packed_listing.h"

#include <algorithm>
#include <optional>
#include <stdexcept>

#include "base/item_path.h"

namespace yavorn::sync {

namespace {

constexpr std::size_t kBlockSize = std::size_t{1} << 20;

// Each entry: the path and the entity id first (read without unpacking the rest), then the
// other fields in declaration order. Lengths and numbers as LEB128; an optional is a presence
// byte and its value.
void put_number(std::string& out, std::uint64_t value) {
  while (value >= 0x80) {
    out.push_back(static_cast<char>((value & 0x7f) | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<char>(value));
}

void put_text(std::string& out, std::string_view text) {
  put_number(out, text.size());
  out.append(text);
}

void put_flag(std::string& out, bool value) {
  out.push_back(value ? '\1' : '\0');
}

void put_optional(std::string& out, const std::optional<std::string>& text) {
  put_flag(out, text.has_value());
  if (text) put_text(out, *text);
}

class Reader {
 public:
  explicit Reader(std::string_view bytes) : bytes_(bytes) {}

  std::uint64_t number() {
    std::uint64_t value = 0;
    for (int shift = 0;; shift += 7) {
      const auto byte = static_cast<unsigned char>(take(1).front());
      value |= static_cast<std::uint64_t>(byte & 0x7f) << shift;
      if ((byte & 0x80) == 0) return value;
    }
  }

  std::string_view text() { return take(number()); }
  bool flag() { return take(1).front() != '\0'; }

  void read(std::string& out) { out = text(); }
  void read(std::optional<std::string>& out) {
    if (flag()) {
      out = std::string(text());
    } else {
      out.reset();
    }
  }

 private:
  std::string_view take(std::size_t count) {
    // Only what `add` wrote is read back: running out is a fault of this file.
    if (count > bytes_.size()) throw std::logic_error("a packed listing entry ends early");
    const std::string_view part = bytes_.substr(0, count);
    bytes_.remove_prefix(count);
    return part;
  }

  std::string_view bytes_;
};

}  // namespace

void PackedListing::add(const wire::DriveEntry& entry) {
  std::string packed;
  put_text(packed, entry.path);
  put_text(packed, entry.entity_id);
  put_number(packed, static_cast<std::uint64_t>(entry.entity_type));
  put_optional(packed, entry.project_id);
  put_optional(packed, entry.parent_folder_id);
  put_text(packed, entry.name);
  put_flag(packed, entry.size.has_value());
  if (entry.size) put_number(packed, *entry.size);
  put_optional(packed, entry.content_type);
  put_optional(packed, entry.modified_at);
  put_optional(packed, entry.checksum);
  put_flag(packed, entry.version.has_value());
  if (entry.version) put_number(packed, static_cast<std::uint64_t>(*entry.version));
  put_flag(packed, entry.read_only);
  put_flag(packed, entry.writable.has_value());
  if (entry.writable) put_flag(packed, *entry.writable);
  put_flag(packed, entry.register_columns.has_value());
  if (const auto& columns = entry.register_columns) {
    put_optional(packed, columns->document_number);
    put_optional(packed, columns->title);
    put_optional(packed, columns->revision);
    put_optional(packed, columns->status);
    put_optional(packed, columns->revision_date);
  }

  if (blocks_.empty() || blocks_.back().size() + packed.size() > blocks_.back().capacity()) {
    blocks_.emplace_back().reserve(std::max(kBlockSize, packed.size()));
  }
  std::string& block = blocks_.back();
  slots_.push_back({static_cast<std::uint32_t>(blocks_.size() - 1),
                    static_cast<std::uint32_t>(block.size()),
                    static_cast<std::uint32_t>(path_depth(entry.path))});
  block.append(packed);
}

std::string_view PackedListing::bytes(const Slot& slot) const {
  return std::string_view(blocks_[slot.block]).substr(slot.offset);
}

void PackedListing::sort_by_depth() {
  std::stable_sort(slots_.begin(), slots_.end(), [&](const Slot& a, const Slot& b) {
    if (a.depth != b.depth) return a.depth < b.depth;
    return Reader(bytes(a)).text() < Reader(bytes(b)).text();
  });
}

std::string_view PackedListing::path(std::size_t index) const {
  return Reader(bytes(slots_[index])).text();
}

std::string_view PackedListing::entity_id(std::size_t index) const {
  Reader in(bytes(slots_[index]));
  in.text();
  return in.text();
}

wire::DriveEntry PackedListing::at(std::size_t index) const {
  Reader in(bytes(slots_[index]));
  wire::DriveEntry entry;
  in.read(entry.path);
  in.read(entry.entity_id);
  entry.entity_type = static_cast<wire::EntityType>(in.number());
  in.read(entry.project_id);
  in.read(entry.parent_folder_id);
  in.read(entry.name);
  if (in.flag()) entry.size = in.number();
  in.read(entry.content_type);
  in.read(entry.modified_at);
  in.read(entry.checksum);
  if (in.flag()) entry.version = static_cast<std::int64_t>(in.number());
  entry.read_only = in.flag();
  if (in.flag()) entry.writable = in.flag();
  if (in.flag()) {
    auto& columns = entry.register_columns.emplace();
    in.read(columns.document_number);
    in.read(columns.title);
    in.read(columns.revision);
    in.read(columns.status);
    in.read(columns.revision_date);
  }
  return entry;
}

}  // namespace yavorn::sync
