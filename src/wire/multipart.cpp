/*
 * Reads the records of a multipart upload and writes the request bodies and the stored list of
 * part URLs. Reading is driven by the field tables below, which `read_record` walks. The request
 * bodies are built as plain nlohmann::json objects, whose keys come out sorted, while a stored
 * part URL uses `ordered_json` to keep its declared order. `write_part_url_list` produces the
 * array form that `read_part_url_list` takes back.
 */
#include "wire/multipart.h"

#include <nlohmann/json.hpp>

#include <array>

#include "wire/record_reader.h"

namespace yavorn::wire {

// The order of entries matters as well as their keys, because a record may also arrive as an
// array: `[3,"u"]` fills the part number, then the URL.
template <>
struct RecordTraits<PartUrl> {
  static constexpr std::string_view name = "PartUrl";
  static constexpr std::array fields = {
      required<&PartUrl::part_number>("partNumber"),
      required<&PartUrl::presigned_url>("presignedUrl"),
  };
};

template <>
struct RecordTraits<MultipartStart> {
  static constexpr std::string_view name = "MultipartStart";
  static constexpr std::array fields = {
      required<&MultipartStart::upload_id>("uploadId"),
      required<&MultipartStart::storage_key>("storageKey"),
      required<&MultipartStart::part_size>("partSize"),
      required<&MultipartStart::parts>("parts"),
  };
};

namespace {

// An indent of -1 gives compact text. The `replace` handler writes U+FFFD for bytes that are not
// valid UTF-8, such as in a file name, where the default handler would throw.
std::string dump_body(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

bool PartUrl::deserialize(JsonReader& r, PartUrl& out) {
  return read_record(r, out);
}

bool PartUrl::read_list(JsonReader& r, std::vector<PartUrl>& out) {
  return read_value(r, out);
}

std::string PartUrl::serialize() const {
  // Declared order, not sorted: partNumber before presignedUrl.
  nlohmann::ordered_json element = nlohmann::ordered_json::object();
  element["partNumber"] = part_number;
  element["presignedUrl"] = presigned_url;
  return element.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

nlohmann::json UploadPart::serialize() const {
  // A braced list of pairs that each start with a string becomes an object, not an array of
  // arrays.
  return nlohmann::json{{"partNumber", part_number}, {"etag", etag}};
}

bool MultipartStart::deserialize(JsonReader& r, MultipartStart& out) {
  return read_record(r, out);
}

std::string write_part_url_list(const std::vector<PartUrl>& parts) {
  std::string text = "[";
  for (const PartUrl& part : parts) {
    // The text starts as "[" and each element adds at least its braces, so a size above 1 means a
    // comma is due.
    if (text.size() > 1) text.push_back(',');
    text += part.serialize();
  }
  text.push_back(']');
  return text;
}

Result<std::vector<PartUrl>> read_part_url_list(std::string_view text) {
  return read_document<std::vector<PartUrl>>(text);
}

std::string write_multipart_start_body(const UploadBodyFile& file, std::uint64_t part_count,
                                       std::uint64_t part_size) {
  nlohmann::json body = nlohmann::json::object();
  body["contentLength"] = file.content_length;
  if (file.kind != UploadKind::NewRevision) {
    body["contentType"] = file.content_type;
    body["fileName"] = file.file_name;
  }
  body["partCount"] = part_count;
  body["partSize"] = part_size;
  return dump_body(body);
}

std::string write_multipart_complete_body(const UploadBodyFile& file, std::string_view checksum,
                                          std::string_view upload_id, std::string_view storage_key,
                                          const std::vector<UploadPart>& parts) {
  nlohmann::json body = nlohmann::json::object();
  // For an inbox drop the `checksum` argument is ignored and the key is left out altogether, not
  // written as null.
  if (file.kind != UploadKind::InboxDrop) body["checksum"] = checksum;
  body["contentLength"] = file.content_length;
  if (file.kind != UploadKind::NewRevision) {
    body["contentType"] = file.content_type;
    body["fileName"] = file.file_name;
  }
  nlohmann::json list = nlohmann::json::array();
  // Sorting applies to object keys, not to arrays, so the parts keep the caller's order.
  for (const UploadPart& part : parts) list.push_back(part.serialize());
  body["parts"] = std::move(list);
  body["storageKey"] = storage_key;
  body["uploadId"] = upload_id;
  return dump_body(body);
}

}  // namespace yavorn::wire
