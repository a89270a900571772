// A multipart upload's session recorded under its queued operation, carried on by a later try
// while the file holds the same bytes and the session is younger than 23 hours.
#include "writeback/resumable.h"

#include <fmt/format.h>

#include <algorithm>

#include "log/log.h"

namespace yavorn::writeback {
namespace {

constexpr std::string_view kTarget = "yavorn_sync::writeback";
// In seconds, 23 times 3600. The test against it is strict, so a session of exactly this age is
// started again.
constexpr std::uint64_t kSessionAgeLimit = 82800;

}  // namespace

// Stores the file's size, time and checksum beside the session, because resumable_session compares
// them before a later try may carry it on. A failed save is only logged: the running upload goes
// on, but has no row to resume from.
void OpUploadJournal::record_session(const wire::MultipartStart& session) {
  state::UploadSession row;
  row.op_id = op_id_;
  row.local_size = size_;
  row.local_mtime = mtime_ms_;
  row.local_checksum = checksum_;
  row.part_size = session.part_size;
  row.upload_id = session.upload_id;
  row.storage_key = session.storage_key;
  row.part_urls = session.parts;
  row.started_at = writeback_->now_seconds();
  if (auto saved = writeback_->store().save_upload_session(row); !saved) {
    log::warn(kTarget, "could not record the upload; if it is interrupted it starts again",
              {log::text("error", saved.error().display())});
  }
}

// Progress advances even when the part could not be stored. A later try then does not find that
// part among those already sent.
void OpUploadJournal::record_part(const wire::UploadPart& part, std::uint64_t bytes_sent) {
  if (auto saved = writeback_->store().upsert_upload_part(op_id_, part); !saved) {
    log::debug(
        kTarget, "could not record a part",
        {log::text("error", saved.error().display()), log::display("part", part.part_number)});
  }
  writeback_->advance_transfer(op_id_, bytes_sent);
}

void OpUploadJournal::forget_session() {
  if (auto gone = writeback_->store().delete_upload_session(op_id_); !gone) {
    log::debug(kTarget, "could not forget an upload that cannot be carried on",
               {log::text("error", gone.error().display())});
  }
}

// The whole length is allocated before reading, so memory use follows the request and not the
// file. A short read gives an empty optional rather than an error, which lets read_queued_bytes
// report the file as changed.
Result<std::optional<remote::SharedBytes>> read_exactly(platform::Platform& platform,
                                                        const platform::DriveRoot& root,
                                                        std::string_view path, std::uint64_t offset,
                                                        std::uint64_t length) {
  auto out = std::make_shared<std::string>(static_cast<std::size_t>(length), '\0');
  auto read = platform.read_into(
      root, path, offset, std::span(reinterpret_cast<std::uint8_t*>(out->data()), out->size()));
  if (!read) return fail(read.error());
  if (*read != length) return std::optional<remote::SharedBytes>();
  return std::optional<remote::SharedBytes>(std::move(out));
}

// The offset counts from the start of the part, not of the file; the part's own start is added for
// the read.
Result<std::size_t> FilePartSource::read_part(std::uint32_t part_number, std::uint64_t offset,
                                              std::span<std::uint8_t> buffer) {
  auto start = remote::part_offset(plan_.part_size, part_number);
  if (!start) return fail(start.error());
  auto length = plan_.part_length(part_number);
  if (!length) return fail(length.error());
  // Zero bytes marks the end of the part. Returning here also keeps the unsigned subtraction below
  // from wrapping.
  if (offset >= *length) return std::size_t{0};
  // For a part of 100 bytes, offset 90 and a buffer of 64, this asks for 10 bytes, so the next
  // part's bytes are never touched.
  const auto want =
      static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), *length - offset));
  return platform_->read_into(root_, path_, *start + offset, buffer.first(want));
}

// Gives back the session to carry on, if there is one, together with the guard of the transfer it
// starts in either case. send_in_parts holds that guard until it returns.
Result<std::pair<std::optional<state::UploadSession>, TransferGuard>> Writeback::resumable_session(
    std::int64_t op_id, const platform::DriveRoot& root, std::string_view path,
    const remote::UploadPlan& plan, std::int64_t mtime_ms) {
  auto stored = store_.upload_session(op_id);
  if (!stored) return fail(stored.error());
  std::optional<state::UploadSession> carried;
  if (*stored) {
    const state::UploadSession& s = **stored;
    // The part size and count must match as well as the bytes, since stored parts and their URLs
    // fit only the same division of the file.
    const bool same_bytes = s.local_size == plan.size && s.local_mtime == mtime_ms &&
                            s.local_checksum == plan.checksum && s.part_size == plan.part_size &&
                            s.part_urls.size() == plan.part_count;
    // If the clock was set back, the unsigned difference wraps: now 100 and started 160 gives 2^64
    // - 60, far over the limit, so the session is not carried on.
    const std::uint64_t age =
        static_cast<std::uint64_t>(now_seconds()) - static_cast<std::uint64_t>(s.started_at);
    if (same_bytes && age < kSessionAgeLimit) {
      log::info(kTarget, "carrying on an upload from the parts already sent",
                {log::text("path", path), log::display("parts", s.parts.size()),
                 log::display("of", plan.part_count)});
      carried = s;
    } else {
      log::info(kTarget, "an earlier upload of this file cannot be carried on; starting again",
                {log::text("path", path), log::display("same_bytes", same_bytes),
                 log::display("age", age)});
      // The old row goes before a new session is recorded under the same operation; if it cannot
      // be deleted, this try ends with the error.
      if (auto gone = store_.delete_upload_session(op_id); !gone) return fail(gone.error());
    }
  }
  std::uint64_t sent = 0;
  if (carried) {
    // Progress starts from the planned lengths of the stored parts instead of zero. A part number
    // the plan rejects adds nothing.
    for (const auto& part : carried->parts) {
      auto length = plan.part_length(part.part_number);
      if (length) sent += *length;
    }
  }
  TransferGuard guard = start_transfer(op_id, root.organisation_id, path, plan.size, sent);
  return std::pair<std::optional<state::UploadSession>, TransferGuard>(std::move(carried),
                                                                       std::move(guard));
}

}  // namespace yavorn::writeback
