#include "cfapi/item_properties.h"

#include "cfapi/paths.h"
#include "cfapi/placeholder.h"
#include "host/cloud/placeholders.h"
#include "host/files/fs.h"

namespace yavorn::cfapi {

namespace {

namespace fs = host::fs;

// The code point starting at `text[i]` (advancing `i`). Bytes that are no UTF-8 (a stray
// byte, a cut or overlong sequence) read as U+FFFD, which is no white space: such a value is
// not blank.
char32_t next_code_point(std::string_view text, std::size_t& i) {
  constexpr char32_t kNoText = 0xFFFD;
  const auto lead = static_cast<unsigned char>(text[i++]);
  if (lead < 0x80) return lead;
  std::size_t extra = 0;
  char32_t c = 0;
  char32_t smallest = 0;
  if ((lead & 0xE0) == 0xC0) {
    extra = 1;
    c = lead & 0x1F;
    smallest = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    extra = 2;
    c = lead & 0x0F;
    smallest = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    extra = 3;
    c = lead & 0x07;
    smallest = 0x10000;
  } else {
    return kNoText;
  }
  for (std::size_t k = 0; k < extra; ++k) {
    if (i >= text.size() || (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) return kNoText;
    c = (c << 6) | (static_cast<unsigned char>(text[i++]) & 0x3F);
  }
  return c < smallest ? kNoText : c;
}

// The Unicode White_Space property.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

bool is_blank(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    if (!is_white_space(next_code_point(text, i))) return false;
  }
  return true;
}

// The file the values go on, by its attributes as read; a folder is no file.
CfResult<void> look_up_file(const tl::expected<std::uint32_t, host::IoError>& attributes) {
  if (!attributes) {
    return tl::unexpected(
        CfError::from_hresult("StorageFile.GetFileFromPathAsync", attributes.error().hresult()));
  }
  if ((*attributes & fs::FILE_ATTRIBUTE_DIRECTORY) != 0) {
    return tl::unexpected(
        CfError::from_hresult("StorageFile.GetFileFromPathAsync", host::E_INVALIDARG));
  }
  return {};
}

CfResult<void> stamp(const std::string& path,
                     const tl::expected<std::uint32_t, host::IoError>& attributes,
                     const std::vector<ColumnValue>& values, std::string_view icon_resource) {
  if (auto found = look_up_file(attributes); !found) return found;
  // With nothing left the call still goes out: it clears what an earlier call stamped.
  const std::int32_t hr =
      host::set_item_properties(path, item_properties::kept_values(values, icon_resource));
  if (hr < 0)
    return tl::unexpected(CfError::from_hresult("StorageProviderItemProperties.SetAsync", hr));
  return {};
}

}  // namespace

namespace item_properties {

std::vector<host::ItemProperty> kept_values(const std::vector<ColumnValue>& values,
                                            std::string_view icon_resource) {
  std::vector<host::ItemProperty> properties;
  for (const ColumnValue& v : values) {
    if (is_blank(v.value)) continue;
    properties.push_back({v.id, v.value, std::string(icon_resource)});
  }
  return properties;
}

CfResult<void> set(std::string_view path, const std::vector<ColumnValue>& values,
                   std::string_view icon_resource) {
  const std::string verbatim = to_verbatim_path(path);
  const auto attributes = fs::get_attributes(verbatim);
  const bool read_only = attributes && (*attributes & fs::FILE_ATTRIBUTE_READONLY) != 0;
  if (read_only) {
    if (auto lifted = placeholder::set_read_only(path, false, *attributes); !lifted) return lifted;
  }
  // The attributes read above stand for the look-up: the lift changes only the read-only bit.
  auto stamped = stamp(verbatim, attributes, values, icon_resource);
  if (read_only) {
    auto restored = placeholder::set_read_only(path, true);
    // The stamping's own failure is the one worth reporting.
    if (stamped && !restored) return restored;
  }
  return stamped;
}

}  // namespace item_properties

}  // namespace yavorn::cfapi
