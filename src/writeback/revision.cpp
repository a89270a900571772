// A new revision of an edited document: the stale test, the size cap, the co-authoring test,
// the same-bytes shortcut, then one request or a multipart upload, and the entry and the
// placeholder brought in line with what the service stored.
#include <fmt/format.h>

#include <cmath>

#include "base/item_path.h"
#include "log/log.h"
#include "platform/content_checksum.h"
#include "remote/client.h"
#include "writeback/executor.h"
#include "writeback/resumable.h"
#include "writeback/writeback.h"

namespace yavorn::writeback {
namespace {

constexpr std::string_view kTarget = "yavorn_sync::writeback";

}  // namespace

bool usable_stored_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (const char c : name) {
    if (c == '/' || c == '\\' || static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
  }
  return !is_refused_component(name);
}

std::string stored_path(std::string_view path, std::string_view stored) {
  if (usable_stored_name(stored)) return sibling_path(path, stored);
  log::warn(kTarget, "the server's name for it cannot be used here; kept the local name",
            {log::text("path", path), log::text("stored", stored)});
  return std::string(path);
}

bool may_mean_made(const EngineError& error) {
  switch (error.kind()) {
    case EngineError::Kind::Http:
      return !error.http_connect_failed();
    case EngineError::Kind::Server:
      return error.status() >= 500;
    case EngineError::Kind::Decode:
      return true;
    default:
      return false;
  }
}

Result<bool> Writeback::unchanged_since(const platform::DriveRoot& root, std::string_view path,
                                        std::uint64_t size, std::int64_t mtime_ms) const {
  auto item = platform_->inspect(root, path);
  if (!item) return fail(item.error());
  return item->exists && !item->is_link && !item->is_directory && item->size == size &&
         item->mtime_ms == mtime_ms;
}

Result<void> Writeback::check_upload_size(std::uint64_t size) {
  if (size <= kMaxUploadSize) return {};
  const std::uint64_t mib = (size + (1ull << 19)) >> 20;
  return fail(
      EngineError::server(413, fmt::format("File size ({}MB) exceeds maximum allowed size ({}MB).",
                                           mib, kMaxUploadSize >> 20)));
}

Result<std::string> Writeback::local_checksum(const platform::DriveRoot& root,
                                              std::string_view path, std::uint64_t size) const {
  return platform::content_checksum(*platform_, root, path, size);
}

namespace {

// Exactly the queued bytes, or none when the file no longer has them.
Result<std::optional<remote::SharedBytes>> read_queued_bytes(Writeback& writeback,
                                                             const platform::DriveRoot& root,
                                                             std::string_view path,
                                                             std::uint64_t size,
                                                             std::int64_t mtime_ms) {
  auto bytes = read_exactly(*writeback.platform(), root, path, 0, size);
  if (!bytes) return fail(bytes.error());
  if (!*bytes) return std::optional<remote::SharedBytes>();
  auto same = writeback.unchanged_since(root, path, size, mtime_ms);
  if (!same) return fail(same.error());
  if (!*same) return std::optional<remote::SharedBytes>();
  return *bytes;
}

}  // namespace

Result<void> Writeback::upload_revision(const platform::DriveRoot& root,
                                        remote::RemoteClient& client, std::int64_t op_id,
                                        std::string_view entity_id, std::string_view path,
                                        std::uint64_t size, std::int64_t mtime_ms,
                                        std::stop_token stop) {
  const std::string& org = root.organisation_id;
  auto found = store_.entry(org, entity_id);
  if (!found) return fail(found.error());
  if (!*found) return fail(EngineError::not_found());
  state::EntryRow row = std::move(**found);
  auto stale = [&]() -> Result<void> {
    log::info(kTarget, "the file changed again; this upload is stale", {log::text("path", path)});
    // The edit is decided again from where the entity lies now (a folder rename may have
    // moved it), rather than waiting for the file to be touched again.
    platform_->hand_to_writeback(org, row.path);
    if (row.path != path) platform_->hand_to_writeback(org, path);
    return {};
  };
  // The entity is recorded elsewhere than the file that was queued (a rename not yet carried
  // out, a folder renamed since): what lies at either path is decided again first.
  if (row.path != path) return stale();
  // Whatever the row says meanwhile, it is the uploaded file that becomes the placeholder.
  auto convert = [&](state::EntryRow converted) -> Result<void> {
    converted.path = std::string(path);
    return platform_->convert_to_placeholder(root, converted);
  };
  auto same = unchanged_since(root, path, size, mtime_ms);
  if (!same) return fail(same.error());
  if (!*same) return stale();
  if (auto ok = check_upload_size(size); !ok) return ok;
  if (is_web_editing(org, entity_id)) {
    auto document = client.document(org, entity_id, stop);
    if (!document) return fail(document.error());
    if (document->locked) return fail(EngineError::conflict(std::string(kStillOpenText)));
  }
  auto checksum = local_checksum(root, path, size);
  if (!checksum) return fail(checksum.error());
  // The row already holds these bytes (also the service's own checksum: a save whose answer
  // was stored but whose conversion failed): nothing to send.
  if ((row.local_checksum && *row.local_checksum == *checksum) ||
      (row.checksum && *row.checksum == *checksum)) {
    row.local_size = static_cast<std::int64_t>(size);
    row.local_mtime = mtime_ms;
    if (!row.local_checksum || *row.local_checksum != *checksum) {
      row.local_checksum = *checksum;
      row.local_state = state::LocalState::Hydrated;
    }
    if (auto saved = store_.upsert_entry(row); !saved) return saved;
    return convert(row);
  }
  const std::string content_type = remote::upload_content_type(row.content_type, row.name);
  std::optional<wire::DriveWritten> written;
  if (size <= kSingleRequestLimit) {
    auto bytes = read_queued_bytes(*this, root, path, size, mtime_ms);
    if (!bytes) return fail(bytes.error());
    if (!*bytes) return stale();
    auto answer = client.drive_write(org, entity_id, content_type, std::move(**bytes), stop);
    if (!answer) return fail(answer.error());
    written = std::move(*answer);
  } else {
    if (auto ok = remote::check_id(entity_id); !ok) return ok;
    const std::string base = fmt::format("/api/{}/drive/documents/{}/drive-write", org, entity_id);
    const wire::UploadBodyFile file{wire::UploadKind::NewRevision, size, {}, {}};
    auto answer = send_in_parts<wire::DriveWritten>(
        *this, client, root, op_id, path, size, mtime_ms, *checksum,
        remote::api_url(client.api_base(), base + "/start"),
        remote::api_url(client.api_base(), base + "/complete"), file, stop);
    if (!answer) return fail(answer.error());
    if (!*answer) return stale();
    written = std::move(**answer);
  }
  row.size = static_cast<std::int64_t>(written->content_length);
  row.checksum = written->checksum;
  row.version = written->version;
  row.local_state = state::LocalState::Hydrated;
  row.local_size = static_cast<std::int64_t>(size);
  row.local_mtime = mtime_ms;
  row.local_checksum = written->checksum;
  if (auto saved = store_.upsert_entry(row); !saved) return saved;
  log::info(kTarget, "saved", {log::text("path", path), log::display("version", written->version)});
  note_web_editing(org, entity_id, false);
  // A save made while the bytes went out must not become an in-sync placeholder of bytes the
  // service never got: the intake decides it anew.
  auto still = unchanged_since(root, path, size, mtime_ms);
  if (!still) return fail(still.error());
  if (!*still) {
    platform_->hand_to_writeback(org, path);
    return {};
  }
  return convert(row);
}

}  // namespace yavorn::writeback
