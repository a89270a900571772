/*
 * Reads document and folder records from JSON through `RecordTraits` tables, and builds the JSON
 * bodies for patching documents and folders and for creating folders. The body writers fill a JSON
 * object and share one `dump` helper, so they treat text alike. Splitting a document name at its
 * extension is separate from both.
 */
#include "wire/document_records.h"

#include <nlohmann/json.hpp>

#include <array>

#include "wire/record_reader.h"

namespace yavorn::wire {

template <>
struct RecordTraits<DocumentRow> {
  static constexpr std::string_view name = "DocumentRow";
  static constexpr std::array fields = {
      required<&DocumentRow::id>("id"),
      optional<&DocumentRow::folder_id>("folderId"),
      required<&DocumentRow::file_name>("fileName"),
      optional<&DocumentRow::content_type>("contentType"),
      optional<&DocumentRow::content_length>("contentLength"),
      optional<&DocumentRow::version>("version"),
      optional<&DocumentRow::checksum>("checksum"),
      optional<&DocumentRow::date_modified>("dateModified"),
      defaulted<&DocumentRow::locked>("locked"),
      optional<&DocumentRow::writable>("writable"),
  };
};

template <>
struct RecordTraits<FolderRow> {
  static constexpr std::string_view name = "FolderRow";
  static constexpr std::array fields = {
      required<&FolderRow::id>("id"),
      required<&FolderRow::name>("name"),
      optional<&FolderRow::parent_folder_id>("parentFolderId"),
      optional<&FolderRow::date_modified>("dateModified"),
      optional<&FolderRow::writable>("writable"),
  };
};

// The new name is read from "fileName" here, while `write_document_patch_body` sends it as "name".
template <>
struct RecordTraits<DocumentPatched> {
  static constexpr std::string_view name = "DocumentPatched";
  static constexpr std::array fields = {
      required<&DocumentPatched::file_name>("fileName"),
      optional<&DocumentPatched::folder_id>("folderId"),
  };
};

template <>
struct RecordTraits<FolderCreated> {
  static constexpr std::string_view name = "FolderCreated";
  static constexpr std::array fields = {
      required<&FolderCreated::id>("id"),
      required<&FolderCreated::name>("name"),
      optional<&FolderCreated::parent_folder_id>("parentFolderId"),
      optional<&FolderCreated::path>("path"),
  };
};

bool DocumentRow::deserialize(JsonReader& r, DocumentRow& out) {
  return read_record(r, out);
}
std::optional<std::size_t> DocumentRow::match_key(std::string_view key) {
  return wire::match_key<DocumentRow>(key);
}
bool FolderRow::deserialize(JsonReader& r, FolderRow& out) {
  return read_record(r, out);
}
bool DocumentPatched::deserialize(JsonReader& r, DocumentPatched& out) {
  return read_record(r, out);
}
bool FolderCreated::deserialize(JsonReader& r, FolderCreated& out) {
  return read_record(r, out);
}

namespace {

// A move without a folder id becomes an explicit null, which differs from no move at all, where
// the caller leaves the key out.
nlohmann::json move_value(const MoveTarget& move) {
  if (move.folder_id) return *move.folder_id;
  return nullptr;
}

std::string dump(const nlohmann::json& body) {
  // Writes compact JSON with non-ASCII text unescaped. The `replace` handler puts U+FFFD in place
  // of invalid UTF-8, where the default handler would throw.
  return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

std::string write_document_patch_body(const std::optional<std::string>& name,
                                      const std::optional<MoveTarget>& move) {
  // Starting from an object matters when neither argument is given: the body is then {} and not
  // null. A move without a folder id and no name gives {"folderId":null}.
  nlohmann::json body = nlohmann::json::object();
  if (name) body["name"] = *name;
  if (move) body["folderId"] = move_value(*move);
  return dump(body);
}

std::string write_folder_patch_body(const std::optional<std::string>& name,
                                    const std::optional<MoveTarget>& move) {
  nlohmann::json body = nlohmann::json::object();
  if (name) body["name"] = *name;
  // The key differs from the document body, which uses "folderId" for the same value.
  if (move) body["parentFolderId"] = move_value(*move);
  return dump(body);
}

std::string write_new_folder_body(std::string_view name) {
  nlohmann::json body = nlohmann::json::object();
  body["name"] = name;
  return dump(body);
}

std::string_view document_name_stem(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  // Only the last dot counts, and only with text on both sides: "report.tar.gz" gives
  // "report.tar", while "README", ".env" and "notes." come back whole. The result is a view into
  // `name`, so the caller's text must outlive it.
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) return name;
  return name.substr(0, dot);
}

}  // namespace yavorn::wire
