/*
 * Maps drive items and their register columns from JSON to C++ structs. Two compile-time tables
 * tie each wire key to a member, and the deserialize functions only pass reader and target on to
 * the generic record routines, so the tables decide which key fills which member. Entity kinds
 * convert by position in one text array, shared by both text lookups and the JSON reader.
 */
#include "wire/drive_entry.h"

#include <array>

#include "wire/record_reader.h"

namespace yavorn::wire {

namespace {

// Must keep the order of the EntityType enumerators, because positions are cast to the enum and
// back: "project-root" at index 2 is ProjectRoot.
constexpr std::array<std::string_view, 5> kEntityTypeTexts = {"folder", "document", "project-root",
                                                              "project-inbox", "project-document"};

}  // namespace

template <>
struct RecordTraits<RegisterColumns> {
  static constexpr std::string_view name = "RegisterColumns";
  static constexpr std::array fields = {
      optional<&RegisterColumns::document_number>("documentNumber"),
      optional<&RegisterColumns::title>("title"),
      optional<&RegisterColumns::revision>("revision"),
      optional<&RegisterColumns::status>("status"),
      optional<&RegisterColumns::revision_date>("revisionDate"),
  };
};

template <>
struct RecordTraits<DriveEntry> {
  static constexpr std::string_view name = "DriveEntry";
  // Rows follow the declaration order of the struct, which is the position match_key promises. The
  // last key differs from its member's name because `register` is a C++ keyword.
  static constexpr std::array fields = {
      required<&DriveEntry::entity_type>("entityType"),
      required<&DriveEntry::entity_id>("entityId"),
      optional<&DriveEntry::project_id>("projectId"),
      optional<&DriveEntry::parent_folder_id>("parentFolderId"),
      required<&DriveEntry::path>("path"),
      required<&DriveEntry::name>("name"),
      optional<&DriveEntry::size>("size"),
      optional<&DriveEntry::content_type>("contentType"),
      optional<&DriveEntry::modified_at>("modifiedAt"),
      optional<&DriveEntry::checksum>("checksum"),
      optional<&DriveEntry::version>("version"),
      defaulted<&DriveEntry::read_only>("readOnly"),
      optional<&DriveEntry::writable>("writable"),
      optional<&DriveEntry::register_columns>("register"),
  };
};

std::string_view entity_type_text(EntityType type) {
  return kEntityTypeTexts[static_cast<std::size_t>(type)];
}

std::optional<EntityType> entity_type_from_text(std::string_view text) {
  for (std::size_t i = 0; i < kEntityTypeTexts.size(); ++i) {
    if (kEntityTypeTexts[i] == text) return static_cast<EntityType>(i);
  }
  return std::nullopt;
}

bool read_value(JsonReader& r, EntityType& out) {
  std::size_t index = 0;
  if (!read_enum(r, kEntityTypeTexts, index)) return false;
  // Reached only after a successful read, so a refused text leaves `out` as it was.
  out = static_cast<EntityType>(index);
  return true;
}

bool RegisterColumns::deserialize(JsonReader& r, RegisterColumns& out) {
  return read_record(r, out);
}

bool RegisterColumns::deserialize_option(JsonReader& r, std::optional<RegisterColumns>& out) {
  return read_value(r, out);
}

bool DriveEntry::deserialize(JsonReader& r, DriveEntry& out) {
  return read_record(r, out);
}
std::optional<std::size_t> DriveEntry::match_key(std::string_view key) {
  // The qualification is needed: inside the class the member match_key hides the namespace's
  // template of the same name.
  return wire::match_key<DriveEntry>(key);
}

bool DriveEntry::read_list(JsonReader& r, std::vector<DriveEntry>& out) {
  return read_value(r, out);
}

}  // namespace yavorn::wire
