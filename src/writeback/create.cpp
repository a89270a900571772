// A new file in a writable folder becomes a document on the service.
#include "writeback/new_file.h"

namespace yavorn::writeback {

Result<void> Writeback::create_document(
    remote::RemoteClient& client, const platform::DriveRoot& root, std::int64_t op_id,
    std::string_view path, const std::optional<std::string>& parent_folder_id, std::uint64_t size,
    std::int64_t mtime_ms, std::stop_token stop, const std::optional<WriteOp::Sent>& sent) {
  return detail::carry_out_new_file(
      *this, client, root,
      {false, op_id, std::string(path), parent_folder_id, size, mtime_ms, sent}, stop);
}

}  // namespace yavorn::writeback
