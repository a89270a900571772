#pragma once
// One change the write-back owes the service, as queued in `pending_op`: the kind in its own
// column and the operation as a JSON payload whose members keep their declaration order (kind
// first), so that a row can be compared and read back byte for byte.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/engine_error.h"

namespace yavorn::writeback {

struct WriteOp {
  // New bytes for an existing document.
  struct Upload {
    std::string entity_id;
    std::string path;
    std::uint64_t size = 0;
    std::int64_t mtime_ms = 0;
    bool operator==(const Upload&) const = default;
  };
  // A new document; no parent folder id means the top of the organisation's drive.
  struct Create {
    std::string path;
    std::optional<std::string> parent_folder_id;
    std::uint64_t size = 0;
    std::int64_t mtime_ms = 0;
    bool operator==(const Create&) const = default;
  };
  // A file put into a project's inbox.
  struct Drop {
    std::string path;
    std::string project_id;
    std::uint64_t size = 0;
    std::int64_t mtime_ms = 0;
    bool operator==(const Drop&) const = default;
  };
  struct Mkdir {
    std::string path;
    std::optional<std::string> parent_folder_id;
    bool operator==(const Mkdir&) const = default;
  };
  struct Rename {
    std::string entity_id;
    std::string to;
    bool operator==(const Rename&) const = default;
  };
  struct Delete {
    std::string entity_id;
    bool operator==(const Delete&) const = default;
  };

  std::variant<Upload, Create, Drop, Mkdir, Rename, Delete> op;

  WriteOp() = default;
  template <class V>
  requires(!std::is_same_v<std::decay_t<V>, WriteOp>) WriteOp(V&& variant)
      : op(std::forward<V>(variant)) {}  // NOLINT: a variant is an operation

  bool operator==(const WriteOp&) const = default;

  // "upload", "create", "drop", "mkdir", "rename" or "delete".
  std::string_view kind() const;
  // The item path the operation was queued for: `path`, or `to` for a rename; empty for a
  // delete.
  std::string_view path() const;
  // The operation's name in the drain's log events and waiting marks: the path, or the kind for
  // a rename or delete (all of an organisation's renames share one mark, and its deletes).
  std::string_view label() const;

  // Compact JSON: `kind` first, then the members in declaration order; an absent parent folder
  // id is written as null.
  std::string serialize() const;
  // Reads the object form (members in any order, unknown members passed over) or the array
  // form (kind, then the members in order). A payload that does not read gives
  // `EngineError::Decode` with the reader's text.
  static Result<WriteOp> deserialize(std::string_view payload);
};

}  // namespace yavorn::writeback
