#pragma once
// One change the write-back owes the service, as queued in `pending_op`: the kind in its own
// column and the operation as a JSON payload whose members keep their declaration order (kind
// first), so that a row can be compared and read back byte for byte.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/engine_error.h"

namespace yavorn::writeback {

struct WriteOp {
  // Written once, in one statement, before the first request of a new document or drop: the
  // documents the records already held under the same parent with the same size and checksum.
  // None of them can be what this operation made, whatever a later look into the records finds.
  struct Sent {
    std::vector<std::string> candidates;
    bool operator==(const Sent&) const = default;
  };
  // The entity as the decision saw it: the operation is sent only while the service still
  // holds that revision under that name and in that folder. `name` and `parent_id` are absent
  // in rows queued before they were recorded (the row then stands for them); with a name
  // recorded, no parent means the top of the drive.
  struct Base {
    std::optional<std::int64_t> version;
    std::optional<std::string> checksum;
    std::optional<std::string> name{};
    std::optional<std::string> parent_id{};
    bool operator==(const Base&) const = default;
  };

  // New bytes for an existing document.
  struct Upload {
    std::string entity_id;
    std::string path;
    std::uint64_t size = 0;
    std::int64_t mtime_ms = 0;
    // Absent in rows queued before the base was recorded.
    std::optional<Base> base{};
    // The same operation whatever the state it was decided on.
    bool operator==(const Upload& other) const {
      return entity_id == other.entity_id && path == other.path && size == other.size &&
             mtime_ms == other.mtime_ms;
    }
  };
  // A new document; no parent folder id means the top of the organisation's drive.
  struct Create {
    std::string path;
    std::optional<std::string> parent_folder_id;
    std::uint64_t size = 0;
    std::int64_t mtime_ms = 0;
    std::optional<Sent> sent{};
    // The same operation whether or not it has been sent.
    bool operator==(const Create& other) const {
      return path == other.path && parent_folder_id == other.parent_folder_id &&
             size == other.size && mtime_ms == other.mtime_ms;
    }
  };
  // A file put into a project's inbox.
  struct Drop {
    std::string path;
    std::string project_id;
    std::uint64_t size = 0;
    std::int64_t mtime_ms = 0;
    std::optional<Sent> sent{};
    bool operator==(const Drop& other) const {
      return path == other.path && project_id == other.project_id && size == other.size &&
             mtime_ms == other.mtime_ms;
    }
  };
  struct Mkdir {
    std::string path;
    std::optional<std::string> parent_folder_id;
    bool operator==(const Mkdir&) const = default;
  };
  struct Rename {
    std::string entity_id;
    std::string to;
    // Absent in rows queued before the base was recorded.
    std::optional<Base> base{};
    bool operator==(const Rename& other) const {
      return entity_id == other.entity_id && to == other.to;
    }
  };
  struct Delete {
    std::string entity_id;
    // Absent in rows queued before the base was recorded; a folder's carries no revision.
    std::optional<Base> base{};
    bool operator==(const Delete& other) const { return entity_id == other.entity_id; }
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
  // What the operation acts on, as the queue's index reads it from a stored payload: the path,
  // or the entity for a delete. Equal operations have the same target.
  std::string_view target() const;
  // The operation's name in the drain's log events and waiting marks: the path, or the kind for
  // a rename or delete (all of an organisation's renames share one mark, and its deletes).
  std::string_view label() const;

  // Compact JSON: `kind` first, then the members in declaration order; an absent parent folder
  // id is written as null, an absent `sent` or `base` is left out.
  std::string serialize() const;
  // Reads the object form (members in any order, unknown members passed over) or the array
  // form (kind, then the members in order). A payload that does not read gives
  // `EngineError::Decode` with the reader's text.
  static Result<WriteOp> deserialize(std::string_view payload);
};

}  // namespace yavorn::writeback
