#pragma once
// Records of a multipart upload: the part URLs the service hands out, and the parts storage
// accepted.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/engine_error.h"
#include "wire/json_reader.h"

namespace yavorn::wire {

struct PartUrl {
  std::uint32_t part_number = 0;
  std::string presigned_url;

  static bool deserialize(JsonReader& r, PartUrl& out);
  // A JSON array of part URLs, in its order; the first that fails ends the list.
  static bool read_list(JsonReader& r, std::vector<PartUrl>& out);
  // {"partNumber":…,"presignedUrl":…}: compact, in this declared order.
  std::string serialize() const;

  bool operator==(const PartUrl&) const = default;
};

struct UploadPart {
  std::uint32_t part_number = 0;
  // The ETag header of storage's answer exactly as received, quotes and all.
  std::string etag;

  // The element of a complete body's `parts`: an object value with `partNumber` and `etag`,
  // which a sorted map writes `etag` first.
  nlohmann::json serialize() const;

  bool operator==(const UploadPart&) const = default;
};

// A started upload session as the service answers the start request.
struct MultipartStart {
  std::string upload_id;
  std::string storage_key;
  std::uint64_t part_size = 0;
  std::vector<PartUrl> parts;

  static bool deserialize(JsonReader& r, MultipartStart& out);

  bool operator==(const MultipartStart&) const = default;
};

// The three kinds of upload whose bodies differ.
enum class UploadKind { NewRevision, NewDocument, InboxDrop };

// What the start and complete bodies say of the file.
struct UploadBodyFile {
  UploadKind kind = UploadKind::NewRevision;
  std::uint64_t content_length = 0;
  // Written for a new document and an inbox drop only.
  std::string content_type;
  std::string file_name;
};

// The start body: contentLength, [contentType, fileName,] partCount, partSize.
std::string write_multipart_start_body(const UploadBodyFile& file, std::uint64_t part_count,
                                       std::uint64_t part_size);

// The complete body: [checksum,] contentLength, [contentType, fileName,] parts, storageKey,
// uploadId. `parts` should be in ascending part number; they are written as given.
std::string write_multipart_complete_body(const UploadBodyFile& file, std::string_view checksum,
                                          std::string_view upload_id, std::string_view storage_key,
                                          const std::vector<UploadPart>& parts);

// The stored form of a session's part URLs: a compact JSON array of objects with the members
// "partNumber" and "presignedUrl" in this order; "[]" for an empty list.
std::string write_part_url_list(const std::vector<PartUrl>& parts);

// Reads the stored form back; EngineError::Decode with the reader's message when the text
// does not hold such a list.
Result<std::vector<PartUrl>> read_part_url_list(std::string_view text);

}  // namespace yavorn::wire
