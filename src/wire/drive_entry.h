#pragma once
// One item of an organisation's drive as the service lists it, with its register columns.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "wire/json_reader.h"

namespace yavorn::wire {

// The kind of a drive item; the same texts on the wire and in the store.
enum class EntityType { Folder, Document, ProjectRoot, ProjectInbox, ProjectDocument };

// An item with bytes: a document of the drive or of a project's register.
constexpr bool is_document(EntityType type) {
  return type == EntityType::Document || type == EntityType::ProjectDocument;
}

// "folder", "document", "project-root", "project-inbox", "project-document".
std::string_view entity_type_text(EntityType type);
// The kind named by its text; none for any other text.
std::optional<EntityType> entity_type_from_text(std::string_view text);

// The five optional register texts of a document.
struct RegisterColumns {
  std::optional<std::string> document_number;
  std::optional<std::string> title;
  std::optional<std::string> revision;
  std::optional<std::string> status;
  std::optional<std::string> revision_date;

  // A register in its object or array form; any subset of the keys, none included.
  static bool deserialize(JsonReader& r, RegisterColumns& out);
  // The value of a `register` key: null gives none, anything else a register.
  static bool deserialize_option(JsonReader& r, std::optional<RegisterColumns>& out);

  bool operator==(const RegisterColumns&) const = default;
};

struct DriveEntry {
  EntityType entity_type = EntityType::Folder;
  std::string entity_id;
  std::optional<std::string> project_id;
  std::optional<std::string> parent_folder_id;
  std::string path;
  std::string name;
  std::optional<std::uint64_t> size;
  std::optional<std::string> content_type;
  std::optional<std::string> modified_at;
  std::optional<std::string> checksum;
  std::optional<std::int64_t> version;
  bool read_only = false;
  std::optional<bool> writable;
  // `register` on the wire.
  std::optional<RegisterColumns> register_columns;

  static bool deserialize(JsonReader& r, DriveEntry& out);
  // A JSON array of entries, in its order; the first entry that fails ends the list.
  static bool read_list(JsonReader& r, std::vector<DriveEntry>& out);
  // The position of a key in the declaration order; none for a key outside the record.
  static std::optional<std::size_t> match_key(std::string_view key);

  bool operator==(const DriveEntry&) const = default;
};

// Either form of a kind: "folder" or {"folder":null}.
bool read_value(JsonReader& r, EntityType& out);

}  // namespace yavorn::wire
