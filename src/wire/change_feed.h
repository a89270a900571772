#pragma once
// Pages of the change feed and of the full listing of a drive.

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

  bool operator==(const DeltaChange&) const = default;
};

struct DeltaPage {
  std::string cursor;
  bool resync = false;
  std::vector<DeltaChange> changes;
  bool has_more = false;
  std::optional<bool> organisation_writable;
  std::optional<std::string> access_key;

  bool operator==(const DeltaPage&) const = default;
};

struct TreePage {
  std::vector<DriveEntry> entries;
  // Present when another page follows.
  std::optional<std::string> cursor;

  bool operator==(const TreePage&) const = default;
};

bool read_value(JsonReader& r, ChangeType& out);
bool read_value(JsonReader& r, DeltaChange& out);
bool read_value(JsonReader& r, DeltaPage& out);
bool read_value(JsonReader& r, TreePage& out);

}  // namespace yavorn::wire
