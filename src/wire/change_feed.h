#pragma once
// Pages of the change feed and of the full listing of a drive, as the service answers them.
// The readers (here and in every record header of this folder) read the value the reader
// stands before; whole answers go through `read_answer` (record_reader.h).

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "wire/drive_entry.h"
#include "wire/json_reader.h"

namespace yavorn::wire {

enum class ChangeType { Upsert, Delete };

// "upsert", "delete".
std::string_view change_type_text(ChangeType type);

struct DeltaChange {
  EntityType entity_type = EntityType::Folder;
  std::string entity_id;
  ChangeType change_type = ChangeType::Upsert;
  std::optional<std::string> project_id;
  std::optional<std::string> parent_folder_id;
  std::optional<std::string> name;
  std::optional<std::string> path;

  // One change in its object or array form.
  static bool deserialize(JsonReader& r, DeltaChange& out);
  // A JSON array of changes, in its order; the first change that fails ends the list.
  static bool read_list(JsonReader& r, std::vector<DeltaChange>& out);
  // The position of a key in the declaration order; none for a key outside the record.
  static std::optional<std::size_t> match_key(std::string_view key);

  bool operator==(const DeltaChange&) const = default;
};

struct DeltaPage {
  std::string cursor;
  bool resync = false;
  std::vector<DeltaChange> changes;
  bool has_more = false;
  std::optional<bool> organisation_writable;
  std::optional<std::string> access_key;

  static bool deserialize(JsonReader& r, DeltaPage& out);

  bool operator==(const DeltaPage&) const = default;
};

struct TreePage {
  std::vector<DriveEntry> entries;
  // Present when another page follows.
  std::optional<std::string> cursor;

  static bool deserialize(JsonReader& r, TreePage& out);

  bool operator==(const TreePage&) const = default;
};

// Either form of the kind of a change: "upsert" or {"upsert":null}.
bool read_value(JsonReader& r, ChangeType& out);

}  // namespace yavorn::wire
