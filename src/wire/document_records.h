#pragma once
// Single documents and folders: the records the service answers about them (wrapped in
// `ApiData`) and the bodies of the rename, move and create requests.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "wire/json_reader.h"

namespace yavorn::wire {

struct DocumentRow {
  std::string id;
  std::optional<std::string> folder_id;
  std::string file_name;
  std::optional<std::string> content_type;
  std::optional<std::uint64_t> content_length;
  std::optional<std::int64_t> version;
  std::optional<std::string> checksum;
  std::optional<std::string> date_modified;
  bool locked = false;
  std::optional<bool> writable;

  static bool deserialize(JsonReader& r, DocumentRow& out);
  // The position of a key in the declaration order; none for a key outside the record.
  static std::optional<std::size_t> match_key(std::string_view key);

  bool operator==(const DocumentRow&) const = default;
};

struct FolderRow {
  std::string id;
  std::string name;
  std::optional<std::string> parent_folder_id;
  std::optional<std::string> date_modified;
  std::optional<bool> writable;

  static bool deserialize(JsonReader& r, FolderRow& out);

  bool operator==(const FolderRow&) const = default;
};

struct DocumentPatched {
  std::string file_name;
  std::optional<std::string> folder_id;

  static bool deserialize(JsonReader& r, DocumentPatched& out);

  bool operator==(const DocumentPatched&) const = default;
};

struct FolderCreated {
  std::string id;
  std::string name;
  std::optional<std::string> parent_folder_id;
  std::optional<std::string> path;

  static bool deserialize(JsonReader& r, FolderCreated& out);

  bool operator==(const FolderCreated&) const = default;
};

// Where a moved item goes: a folder by its id, or the top level of the drive (none).
struct MoveTarget {
  std::optional<std::string> folder_id;
};

// {"folderId":…,"name":…}: each member only when given; null folderId for the top level.
std::string write_document_patch_body(const std::optional<std::string>& name,
                                      const std::optional<MoveTarget>& move);
// {"name":…,"parentFolderId":…}: each member only when given; null parent for the top level.
std::string write_folder_patch_body(const std::optional<std::string>& name,
                                    const std::optional<MoveTarget>& move);
// {"name":…}
std::string write_new_folder_body(std::string_view name);

// A document's name as a rename sends it: without its extension, the part after the last
// dot, unless that dot is the name's first or last character (then the whole name).
std::string_view document_name_stem(std::string_view name);

}  // namespace yavorn::wire
