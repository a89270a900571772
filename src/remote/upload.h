#pragma once
// What a multipart upload works with: the split of the file into parts, the journal through
// which the session and each accepted part are recorded for the queued operation that owns
// the upload (so that a later try carries the session on), and the source of each part's
// bytes. The journal and the source are implemented by the write-back.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/engine_error.h"
#include "remote/http.h"
#include "wire/multipart.h"

namespace yavorn::remote {

// The offset of part n of parts of `part_size` bytes: (n - 1) × part size. Part number 0 and
// an offset beyond 64 bits are refused (EngineError::Other), never wrapped.
Result<std::uint64_t> part_offset(std::uint64_t part_size, std::uint32_t part_number);

struct UploadPlan {
  // The file's content checksum (base64 of the SHA-256 of its bytes).
  std::string checksum;
  std::uint64_t size = 0;
  // Of every part but the last.
  std::uint64_t part_size = 0;
  // The size divided by the part size, rounded up, at least 1; 1 when the part size is 0.
  std::uint32_t part_count = 1;

  // Refuses a split into more parts than a 32-bit part number can name.
  static Result<UploadPlan> create(std::uint64_t size, std::uint64_t part_size,
                                   std::string checksum);

  // The planned bytes of part n: the size less the part's offset, at most the part size, 0 at
  // or beyond the end. Part number 0 and an offset overflow are refused.
  Result<std::uint64_t> part_length(std::uint32_t part_number) const;
};

class UploadJournal {
 public:
  virtual ~UploadJournal() = default;
  // Stores the session just started as the operation's resumable one, replacing an earlier
  // session and its parts. Handles its own failures.
  virtual void record_session(const wire::MultipartStart& session) = 0;
  // Stores a part storage accepted and publishes the bytes sent so far.
  virtual void record_part(const wire::UploadPart& part, std::uint64_t bytes_sent) = 0;
  // Deletes the stored session and its parts: the next try starts a new session.
  virtual void forget_session() = 0;
};

// The bytes of each part, read while the part goes out, straight into the request's buffer:
// at most one part is ever being read, and no copy of it is held.
class PartSource {
 public:
  virtual ~PartSource() = default;
  // Fills `buffer` with the bytes of part n from `offset` bytes into the part; answers how
  // many, fewer than the buffer only where the file ends. The caller never asks past the
  // part's planned length. A part may be asked again from its start (a request sent again).
  virtual Result<std::size_t> read_part(std::uint32_t part_number, std::uint64_t offset,
                                        std::span<std::uint8_t> buffer) = 0;
};

// A recorded session to carry on, with the parts storage already accepted in it.
struct ResumedSession {
  wire::MultipartStart session;
  std::vector<wire::UploadPart> accepted;
};

// What a multipart write endpoint hands to the part upload. The caller owns it; the upload
// takes `resume` out and leaves none.
struct MultipartUpload {
  std::optional<ResumedSession> resume;
  std::shared_ptr<const UploadPlan> plan;
  std::shared_ptr<PartSource> source;
  std::shared_ptr<UploadJournal> journal;
};

// A session whose listed parts storage has all accepted, the parts in ascending number.
struct UploadedSession {
  wire::MultipartStart session;
  std::vector<wire::UploadPart> parts;
};

// Refuses a session whose part URLs do not name every part 1…part_count exactly once: such a
// session could complete a file with a part missing or sent twice.
Result<void> check_part_coverage(const wire::MultipartStart& session, std::uint32_t part_count);

}  // namespace yavorn::remote
