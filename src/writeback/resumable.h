#pragma once
// The write-back's side of a multipart upload: the journal that records the session and each
// accepted part under the queued operation, the source that reads each part from the local
// file, and the run of one upload from its start (or carried-on session) to its answer.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/engine_error.h"
#include "base/url.h"
#include "platform/platform.h"
#include "remote/client.h"
#include "remote/upload.h"
#include "wire/multipart.h"
#include "writeback/writeback.h"

namespace yavorn::writeback {

// Exactly `length` bytes of the file from `offset`, read straight into the request's buffer;
// none when the file ends before them. Never more: bytes the file gained are not read.
Result<std::optional<remote::SharedBytes>> read_exactly(platform::Platform& platform,
                                                        const platform::DriveRoot& root,
                                                        std::string_view path, std::uint64_t offset,
                                                        std::uint64_t length);

class OpUploadJournal final : public remote::UploadJournal {
 public:
  OpUploadJournal(std::shared_ptr<Writeback> writeback, std::int64_t op_id,
                  const remote::UploadPlan& plan, std::int64_t mtime_ms)
      : checksum_(plan.checksum),
        writeback_(std::move(writeback)),
        op_id_(op_id),
        size_(plan.size),
        mtime_ms_(mtime_ms) {}

  void record_session(const wire::MultipartStart& session) override;
  void record_part(const wire::UploadPart& part, std::uint64_t bytes_sent) override;
  void forget_session() override;

 private:
  std::string checksum_;
  std::shared_ptr<Writeback> writeback_;
  std::int64_t op_id_;
  std::uint64_t size_;
  std::int64_t mtime_ms_;
};

// Reads the planned bytes of each part from the file as the part goes out, never past the
// part's planned end: a file that grew sends no more than was announced.
class FilePartSource final : public remote::PartSource {
 public:
  FilePartSource(std::string path, std::shared_ptr<platform::Platform> platform,
                 platform::DriveRoot root, remote::UploadPlan plan)
      : path_(std::move(path)),
        platform_(std::move(platform)),
        root_(std::move(root)),
        plan_(std::move(plan)) {}

  Result<std::size_t> read_part(std::uint32_t part_number, std::uint64_t offset,
                                std::span<std::uint8_t> buffer) override;

 private:
  std::string path_;
  std::shared_ptr<platform::Platform> platform_;
  platform::DriveRoot root_;
  remote::UploadPlan plan_;
};

// One multipart upload of a queued operation. None when the file changed while its parts
// went out: the session is forgotten and nothing is completed.
template <class T>
Result<std::optional<T>> send_in_parts(Writeback& writeback, remote::RemoteClient& client,
                                       const platform::DriveRoot& root, std::int64_t op_id,
                                       std::string_view path, std::uint64_t size,
                                       std::int64_t mtime_ms, const std::string& checksum,
                                       const Url& start_url, const Url& complete_url,
                                       const wire::UploadBodyFile& file, std::stop_token stop) {
  auto plan = remote::UploadPlan::create(size, Writeback::kPartSize, checksum);
  if (!plan) return fail(plan.error());
  auto source =
      std::make_shared<FilePartSource>(std::string(path), writeback.platform(), root, *plan);
  auto resumed = writeback.resumable_session(op_id, root, path, *plan, mtime_ms);
  if (!resumed) return fail(resumed.error());
  TransferGuard guard = std::move(resumed->second);
  auto journal =
      std::make_shared<OpUploadJournal>(writeback.shared_from_this(), op_id, *plan, mtime_ms);
  remote::MultipartUpload upload;
  if (resumed->first) {
    upload.resume = remote::ResumedSession{
        wire::MultipartStart{resumed->first->upload_id, resumed->first->storage_key,
                             resumed->first->part_size, resumed->first->part_urls},
        resumed->first->parts};
  }
  upload.plan = std::make_shared<const remote::UploadPlan>(*plan);
  upload.source = source;
  upload.journal = journal;
  auto uploaded = client.upload_parts(
      start_url, wire::write_multipart_start_body(file, plan->part_count, plan->part_size), upload,
      stop);
  if (!uploaded) return fail(uploaded.error());
  // The bytes checked are the bytes completed: a file saved while its parts went out would
  // make the service keep a mix of two versions.
  auto same = writeback.unchanged_since(root, path, size, mtime_ms);
  if (!same) return fail(same.error());
  if (!*same) {
    journal->forget_session();
    return std::optional<T>();
  }
  const std::string body =
      wire::write_multipart_complete_body(file, plan->checksum, uploaded->session.upload_id,
                                          uploaded->session.storage_key, uploaded->parts);
  auto answer = client.complete_upload<T>(complete_url, body, *journal, stop);
  if (!answer) return fail(answer.error());
  if (auto forgot = writeback.store().delete_upload_session(op_id); !forgot) {
    return fail(forgot.error());
  }
  return std::optional<T>(std::move(*answer));
}

}  // namespace yavorn::writeback
