// A file put into a project's inbox reaches the service as a drop; the rest of the way is a
// new document's (new_file.cpp).
#include "writeback/new_file.h"

namespace yavorn::writeback {

Result<void> Writeback::drop_into_inbox(const platform::DriveRoot& root,
                                        remote::RemoteClient& client, std::int64_t op_id,
                                        std::string_view path, std::string_view project_id,
                                        std::uint64_t size, std::int64_t mtime_ms,
                                        std::stop_token stop,
                                        const std::optional<WriteOp::Sent>& sent) {
  return detail::carry_out_new_file(
      *this, client, root,
      {true, op_id, std::string(path), std::string(project_id), size, mtime_ms, sent}, stop);
}

}  // namespace yavorn::writeback
