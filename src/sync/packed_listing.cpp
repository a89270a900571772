/*
 * Holds a drive listing as packed bytes in large blocks, with one small slot per entry that gives
 * its block, offset and depth. Folder paths and ids that recur are kept once in the same blocks
 * and written as numbers, and common forms of times, checksums and content types are shortened.
 * `add` fills the listing, `sort_by_depth` then orders the slots alone, and `at` unpacks one
 * entry. Because the fields carry no names, reading must follow exactly the order in which `add`
 * wrote them.
 */
#include "sync/packed_listing.h"

#include <algorithm>
#include <optional>
#include <span>
#include <stdexcept>

#include "base/item_path.h"

namespace yavorn::sync {

namespace {

// The least a block reserves, 1 MiB; a longer text gets a block of its own size.
constexpr std::size_t kBlockSize = std::size_t{1} << 20;

// Each entry: the path (its folder's number, 0 for none, and its last name) and the entity id
// first, read without unpacking the rest, then the other fields in declaration order. Lengths
// and numbers as LEB128; an optional is a presence byte and its value, an optional id the
// number it is kept under or 0.
void put_number(std::string& out, std::uint64_t value) {
  // Seven bits to a byte, lowest first, with the top bit set while more follow: 300 becomes 0xAC
  // 0x02. Zero still takes one byte.
  while (value >= 0x80) {
    out.push_back(static_cast<char>((value & 0x7f) | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<char>(value));
}

// The length in front lets a text hold any byte, with no end mark to escape.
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

// The values most entries hold in one common form are kept shorter: a tag byte says how.
constexpr char kAbsent = 0;
constexpr char kText = 1;
constexpr char kShort = 2;

// "YYYY-MM-DDTHH:MM:SSZ": its fourteen digits, two to a byte.
constexpr std::string_view kTimeForm = "0000-00-00T00:00:00Z";

// A '0' in the form stands for any digit; other characters must match exactly. Only the form is
// checked, not the calendar: a month 99 passes, and comes back unchanged as well.
bool is_plain_time(std::string_view text) {
  if (text.size() != kTimeForm.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool digit = text[i] >= '0' && text[i] <= '9';
    if (kTimeForm[i] == '0' ? !digit : text[i] != kTimeForm[i]) return false;
  }
  return true;
}

// "2024-05-17T08:30:00Z" becomes the tag and the bytes 20 24 05 17 08 30 00 in hexadecimal, 8
// bytes instead of 22. Any other form is kept as text, so fractions and offsets are not lost.
void put_time(std::string& out, const std::optional<std::string>& text) {
  if (!text) {
    out.push_back(kAbsent);
  } else if (!is_plain_time(*text)) {
    out.push_back(kText);
    put_text(out, *text);
  } else {
    out.push_back(kShort);
    // Holds the first digit of a pair, or -1 between pairs. Fourteen digits leave none over.
    int half = -1;
    for (const char c : *text) {
      if (c < '0' || c > '9') continue;
      if (half < 0) {
        half = c - '0';
      } else {
        out.push_back(static_cast<char>((half << 4) | (c - '0')));
        half = -1;
      }
    }
  }
}

constexpr std::string_view kBase64 =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// A SHA-256 in padded base64: 32 bytes as 44 characters.
constexpr std::size_t kDigestBytes = 32;
constexpr std::size_t kDigestText = 44;

std::string base64_of(std::string_view bytes) {
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    // The casts to unsigned char keep a byte of 0x80 or more from spreading its sign over the
    // whole group.
    std::uint32_t group = static_cast<unsigned char>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) group |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    if (i + 2 < bytes.size()) group |= static_cast<unsigned char>(bytes[i + 2]);
    out.push_back(kBase64[(group >> 18) & 63]);
    out.push_back(kBase64[(group >> 12) & 63]);
    // A last group of one byte gives two characters and "==", one of two bytes gives three and
    // "=": the single byte "M" becomes "TQ==".
    out.push_back(i + 1 < bytes.size() ? kBase64[(group >> 6) & 63] : '=');
    out.push_back(i + 2 < bytes.size() ? kBase64[group & 63] : '=');
  }
  return out;
}

// The digest's bytes, when the text is exactly what `base64_of` makes of 32 bytes.
std::optional<std::string> digest_of(std::string_view text) {
  if (text.size() != kDigestText || text.back() != '=') return std::nullopt;
  std::string bytes;
  std::uint32_t bits = 0;
  int held = 0;
  // The 43 characters before the "=" carry 258 bits: 32 bytes and two bits over. Bits already
  // handed out fall off the top of `bits` as it shifts.
  for (const char c : text.substr(0, kDigestText - 1)) {
    const auto at = kBase64.find(c);
    if (at == std::string_view::npos) return std::nullopt;
    bits = (bits << 6) | static_cast<std::uint32_t>(at);
    held += 6;
    if (held >= 8) {
      held -= 8;
      bytes.push_back(static_cast<char>((bits >> held) & 0xff));
    }
  }
  // Encoding again catches texts whose two spare bits are not zero, such as one ending in "B=",
  // which would come back as "A=". Those stay text, so that what is read equals what was added.
  if (bytes.size() != kDigestBytes || base64_of(bytes) != text) return std::nullopt;
  return bytes;
}

// The short form takes 33 bytes, where the text with its tag and length takes 46.
void put_checksum(std::string& out, const std::optional<std::string>& text) {
  if (!text) {
    out.push_back(kAbsent);
  } else if (auto digest = digest_of(*text)) {
    out.push_back(kShort);
    out.append(*digest);
  } else {
    out.push_back(kText);
    put_text(out, *text);
  }
}

// Reads fields off the front of a packed entry, each call moving past what it returned. The views
// it gives point into the listing's block and are not copies.
class Reader {
 public:
  explicit Reader(std::string_view bytes) : bytes_(bytes) {}

  // The reverse of `put_number`: 0xAC 0x02 gives 44 and 2 shifted by 7, together 300.
  std::uint64_t number() {
    std::uint64_t value = 0;
    for (int shift = 0;; shift += 7) {
      const auto byte = static_cast<unsigned char>(take(1).front());
      value |= static_cast<std::uint64_t>(byte & 0x7f) << shift;
      if ((byte & 0x80) == 0) return value;
    }
  }

  std::string_view text() { return take(number()); }
  std::string_view bytes(std::size_t count) { return take(count); }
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
  // Packed aside first, because `number_of` may append new shared texts to the same blocks while
  // the entry is being built.
  std::string packed;
  // "a/b/c.txt" is kept as the number of "a/b" and the name "c.txt"; a path without "/" gets
  // folder 0.
  const auto slash = entry.path.rfind('/');
  const std::string_view last = file_name(entry.path);
  put_number(packed, slash == std::string::npos
                         ? 0
                         : number_of(folders_, std::string_view(entry.path).substr(0, slash)));
  put_text(packed, last);
  put_text(packed, entry.entity_id);
  put_number(packed, static_cast<std::uint64_t>(entry.entity_type));
  put_shared(packed, ids_, entry.project_id);
  put_shared(packed, ids_, entry.parent_folder_id);
  // Mostly the path's own last name.
  const bool name_in_path = entry.name == last;
  // The flag costs one byte and saves the name whenever it repeats the path's end; `at` then takes
  // it from the path.
  put_flag(packed, name_in_path);
  if (!name_in_path) put_text(packed, entry.name);
  put_flag(packed, entry.size.has_value());
  if (entry.size) put_number(packed, *entry.size);
  // A drive holds few kinds of content: each is kept once.
  if (!entry.content_type) {
    packed.push_back(kAbsent);
  } else if (const auto known = kinds_index_.find(*entry.content_type);
             known != kinds_index_.end()) {
    packed.push_back(kShort);
    put_number(packed, known->second);
  } else if (kinds_.size() < kMostKinds) {
    packed.push_back(kShort);
    // The number is the count before the kind is added, so kinds count from 0, unlike the shared
    // texts, where 0 means absent.
    put_number(packed, kinds_.size());
    kinds_index_.emplace(*entry.content_type, static_cast<std::uint32_t>(kinds_.size()));
    kinds_.push_back(*entry.content_type);
  } else {
    // Once the table is full, a new kind is written out in the entry itself.
    packed.push_back(kText);
    put_text(packed, *entry.content_type);
  }
  put_time(packed, entry.modified_at);
  put_checksum(packed, entry.checksum);
  put_flag(packed, entry.version.has_value());
  // A negative version survives the cast both ways, at the cost of ten bytes.
  if (entry.version) put_number(packed, static_cast<std::uint64_t>(*entry.version));
  put_flag(packed, entry.read_only);
  // Two flags keep three states apart: not given, given as false, given as true.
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

  // `keep` always appends to the last block, so the slot's block is the last one and its offset
  // the distance from that block's start.
  const std::string_view kept = keep(packed);
  const std::string& block = blocks_.back();
  slots_.push_back({static_cast<std::uint32_t>(blocks_.size() - 1),
                    static_cast<std::uint32_t>(kept.data() - block.data()),
                    static_cast<std::uint32_t>(path_depth(entry.path))});
}

// Returns the view of the stored copy. When the text does not fit the last block's free room, a
// new block is begun and that rest stays unused; no text is split over two blocks.
std::string_view PackedListing::keep(std::string_view packed) {
  if (blocks_.empty() || blocks_.back().size() + packed.size() > blocks_.back().capacity()) {
    blocks_.emplace_back().reserve(std::max(kBlockSize, packed.size()));
  }
  std::string& block = blocks_.back();
  const std::size_t offset = block.size();
  block.append(packed);
  // A block never grows past what it reserved, so what it holds stays where it is.
  return std::string_view(block).substr(offset);
}

std::uint32_t PackedListing::number_of(Shared& shared, std::string_view text) {
  if (const auto known = shared.numbers.find(text); known != shared.numbers.end()) {
    return known->second;
  }
  const std::string_view kept = keep(text);
  // Added before the count is taken, so the first text is number 1 and 0 stays free for none. The
  // index is keyed by the stored copy, since the caller's text may not last.
  shared.texts.push_back(kept);
  const auto number = static_cast<std::uint32_t>(shared.texts.size());
  shared.numbers.emplace(kept, number);
  return number;
}

// Absent as 0, else the text's number.
void PackedListing::put_shared(std::string& out, Shared& shared,
                               const std::optional<std::string>& text) {
  put_number(out, text ? number_of(shared, *text) : 0);
}

// Counts the bytes in use, shared folder and id texts included, but not the unused room in the
// blocks, the slots or the indexes.
std::size_t PackedListing::packed_bytes() const {
  std::size_t total = 0;
  for (const std::string& block : blocks_) total += block.size();
  return total;
}

// The view runs to the end of the block, not of the entry; each field says how long it is, so a
// reader never needs the entry's end.
std::string_view PackedListing::bytes(const Slot& slot) const {
  return std::string_view(blocks_[slot.block]).substr(slot.offset);
}

// Gives the path as folder, "/" and last name without joining them. At the top level the first two
// pieces are empty.
PackedListing::Pieces PackedListing::pieces(const Slot& slot) const {
  Reader in(bytes(slot));
  const std::uint64_t folder = in.number();
  const std::string_view last = in.text();
  if (folder == 0) return {std::string_view(), std::string_view(), last};
  return {folders_.texts[folder - 1], "/", last};
}

namespace {

// The order of two texts given in pieces, by their bytes.
int compare_pieces(std::span<const std::string_view> a, std::span<const std::string_view> b) {
  // Compares as if the pieces were joined, without building the texts: "a", "/", "b" equals the
  // single piece "a/b".
  std::size_t i = 0;
  std::size_t j = 0;
  std::string_view x = a.front();
  std::string_view y = b.front();
  while (true) {
    while (x.empty() && i + 1 < a.size()) x = a[++i];
    while (y.empty() && j + 1 < b.size()) y = b[++j];
    // Reached with nothing left on at least one side: both empty are equal, otherwise the one that
    // ended is a prefix and comes first.
    if (x.empty() || y.empty()) return x.empty() ? (y.empty() ? 0 : -1) : 1;
    const std::size_t common = std::min(x.size(), y.size());
    if (const int order = x.substr(0, common).compare(y.substr(0, common)); order != 0) {
      return order;
    }
    x.remove_prefix(common);
    y.remove_prefix(common);
  }
}

}  // namespace

// A folder text is stored once, so equal data pointers and lengths prove the same folder without
// reading it.
int PackedListing::compare(const Slot& a, const Slot& b) const {
  const Pieces x = pieces(a);
  const Pieces y = pieces(b);
  // Siblings share their folder's view: only their last names differ.
  if (x[0].data() == y[0].data() && x[0].size() == y[0].size() && x[1] == y[1]) {
    return x[2].compare(y[2]);
  }
  return compare_pieces(x, y);
}

int PackedListing::compare_path(std::size_t index, std::size_t other) const {
  return compare(slots_[index], slots_[other]);
}

// The whole path serves as a single piece, so it need not be split the way the entry is.
int PackedListing::compare_path(std::size_t index, std::string_view path) const {
  const Pieces a = pieces(slots_[index]);
  const std::string_view b[] = {path};
  return compare_pieces(a, b);
}

// Fewer "/" first, then by the path's bytes. Only the slots move, so an index taken before the
// sort may mean another entry afterwards, while the packed bytes and the shared numbers stay
// valid.
void PackedListing::sort_by_depth() {
  // Nothing more is added: the indexes of the shared texts go.
  folders_.numbers = {};
  ids_.numbers = {};
  std::stable_sort(slots_.begin(), slots_.end(), [&](const Slot& a, const Slot& b) {
    if (a.depth != b.depth) return a.depth < b.depth;
    return compare(a, b) < 0;
  });
}

std::string PackedListing::path(std::size_t index) const {
  const Pieces parts = pieces(slots_[index]);
  std::string out;
  out.reserve(parts[0].size() + parts[1].size() + parts[2].size());
  for (const std::string_view part : parts) out.append(part);
  return out;
}

// Skips the folder number and the last name, and returns a view into the block that must not
// outlive the listing.
std::string_view PackedListing::entity_id(std::size_t index) const {
  Reader in(bytes(slots_[index]));
  in.number();
  in.text();
  return in.text();
}

// Mirrors `add` field by field. A change to the order or form of a field in one has to be made in
// the other, or every field after it is misread.
wire::DriveEntry PackedListing::at(std::size_t index) const {
  wire::DriveEntry entry;
  entry.path = path(index);
  Reader in(bytes(slots_[index]));
  in.number();
  in.text();
  in.read(entry.entity_id);
  entry.entity_type = static_cast<wire::EntityType>(in.number());
  for (std::optional<std::string>* id : {&entry.project_id, &entry.parent_folder_id}) {
    // Numbers start at 1, so the text lies one place lower.
    if (const std::uint64_t number = in.number(); number != 0) *id = ids_.texts[number - 1];
  }
  if (in.flag()) {
    // Relies on `entry.path` being set above.
    entry.name = file_name(entry.path);
  } else {
    in.read(entry.name);
  }
  if (in.flag()) entry.size = in.number();
  // The tag says how the value follows; an absent one has no more bytes and leaves the field
  // empty.
  switch (in.bytes(1).front()) {
    case kText:
      entry.content_type = std::string(in.text());
      break;
    case kShort:
      entry.content_type = kinds_.at(in.number());
      break;
    default:
      break;
  }
  switch (in.bytes(1).front()) {
    case kText:
      entry.modified_at = std::string(in.text());
      break;
    case kShort: {
      std::string time(kTimeForm);
      const std::string_view digits = in.bytes(7);
      std::size_t next = 0;
      // Replaces each '0' of the form with the next digit, the upper half of a byte for even
      // counts and the lower for odd: the second byte 0x24 gives digits 2 and 3, "24".
      for (char& c : time) {
        if (c != '0') continue;
        const auto pair = static_cast<unsigned char>(digits[next / 2]);
        c = static_cast<char>('0' + (next % 2 == 0 ? pair >> 4 : pair & 0x0f));
        ++next;
      }
      entry.modified_at = std::move(time);
      break;
    }
    default:
      break;
  }
  switch (in.bytes(1).front()) {
    case kText:
      entry.checksum = std::string(in.text());
      break;
    case kShort:
      // Gives back the exact text, since `put_checksum` shortens only what encodes again to
      // itself.
      entry.checksum = base64_of(in.bytes(kDigestBytes));
      break;
    default:
      break;
  }
  if (in.flag()) entry.version = static_cast<std::int64_t>(in.number());
  entry.read_only = in.flag();
  // The first flag tells whether a value was given, the second is the value.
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
