/*
 * Writes and reads the byte strings that tie a placeholder to an item of the drive. encode joins
 * the fields with "|" and cuts the result to the size cap; parse checks the bytes as text first
 * and then slices the fields out of the raw bytes. projected_identity makes a second kind of
 * string, which parse does not accept because its first field differs.
 */
#include "cfapi/identity.h"

#include <algorithm>

namespace yavorn::cfapi {

namespace {

// The cut counts bytes, not characters, so it can end inside a multi-byte sequence; parse gives
// none for such a result.
std::vector<std::uint8_t> cut(const std::string& text) {
  const std::size_t length = std::min(text.size(), kMaxIdentityBytes);
  return std::vector<std::uint8_t>(text.begin(),
                                   text.begin() + static_cast<std::ptrdiff_t>(length));
}

// Decodes strict UTF-8 into scalar values; none when the bytes are not UTF-8.
std::optional<std::u32string> decode_utf8(std::span<const std::uint8_t> bytes) {
  std::u32string out;
  std::size_t i = 0;
  while (i < bytes.size()) {
    const std::uint8_t b = bytes[i];
    std::size_t extra = 0;
    char32_t cp = 0;
    char32_t min = 0;
    if (b < 0x80) {
      cp = b;
    } else if ((b & 0xE0) == 0xC0) {
      extra = 1;
      cp = b & 0x1F;
      min = 0x80;
    } else if ((b & 0xF0) == 0xE0) {
      extra = 2;
      cp = b & 0x0F;
      min = 0x800;
    } else if ((b & 0xF8) == 0xF0) {
      extra = 3;
      cp = b & 0x07;
      min = 0x10000;
    } else {
      return std::nullopt;
    }
    // The last continuation byte sits at i + extra and must exist before the loop below reads it.
    if (extra > 0 && i + extra >= bytes.size()) return std::nullopt;
    for (std::size_t k = 1; k <= extra; ++k) {
      const std::uint8_t c = bytes[i + k];
      if ((c & 0xC0) != 0x80) return std::nullopt;
      cp = (cp << 6) | (c & 0x3F);
    }
    // Refuses overlong forms: C0 AF would decode to 0x2F, which is below the two-byte minimum of
    // 0x80.
    if (extra > 0 && cp < min) return std::nullopt;
    // Surrogates and values above 0x10FFFF are not Unicode scalar values.
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
    out.push_back(cp);
    i += extra + 1;
  }
  return out;
}

bool control(char32_t c) {
  return c <= 0x1F || (c >= 0x7F && c <= 0x9F);
}

}  // namespace

FileIdentity FileIdentity::new_identity(std::string organisation, std::string entity) {
  return FileIdentity{std::move(organisation), std::nullopt, std::move(entity)};
}

FileIdentity FileIdentity::with_project(std::string organisation, std::string project,
                                        std::string entity) {
  return FileIdentity{std::move(organisation), std::move(project), std::move(entity)};
}

std::vector<std::uint8_t> FileIdentity::encode() const {
  // Fields are not escaped, so a "|" inside one gives more than four fields and parse refuses the
  // result. A missing project and an empty one encode alike, and both parse back as no project.
  return cut("yavorn1|" + organisation + "|" + project.value_or("") + "|" + entity);
}

std::optional<FileIdentity> FileIdentity::parse(std::span<const std::uint8_t> bytes) {
  const auto text = decode_utf8(bytes);
  if (!text) return std::nullopt;
  // Starts with one empty field, so three bars give four fields, even when the text ends in a bar.
  std::vector<std::u32string> fields(1);
  for (char32_t c : *text) {
    if (c == U'|')
      fields.emplace_back();
    else
      fields.back().push_back(c);
  }
  // Organisation and entity must be present; only the project, fields[2], may be empty.
  if (fields.size() != 4 || fields[0] != U"yavorn1" || fields[1].empty() || fields[3].empty())
    return std::nullopt;
  for (std::size_t f = 1; f < 4; ++f) {
    for (char32_t c : fields[f]) {
      if (control(c)) return std::nullopt;
    }
  }
  // The fields are valid UTF-8 slices of the input: split the bytes at the same "|".
  const std::string raw(bytes.begin(), bytes.end());
  // The byte for "|" never occurs inside a multi-byte sequence, and the field count above ensures
  // that all three searches succeed. In "yavorn1|acme||e7" the bars are at 7, 12 and 13, so the
  // project is empty and the entity starts at 14.
  const std::size_t a = raw.find('|');
  const std::size_t b = raw.find('|', a + 1);
  const std::size_t c = raw.find('|', b + 1);
  FileIdentity identity;
  identity.organisation = raw.substr(a + 1, b - a - 1);
  std::string project = raw.substr(b + 1, c - b - 1);
  if (!project.empty()) identity.project = std::move(project);
  identity.entity = raw.substr(c + 1);
  return identity;
}

std::vector<std::uint8_t> projected_identity(std::string_view folder_item_path) {
  return cut("yavorn1-projected|" + std::string(folder_item_path));
}

}  // namespace yavorn::cfapi
