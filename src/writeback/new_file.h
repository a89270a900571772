#pragma once
// What a new document and an inbox drop share: the answer they finish with, the look into the
// records for an item an earlier send may have made, and the local finish.

#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/engine_error.h"
#include "platform/platform.h"
#include "remote/client.h"
#include "writeback/writeback.h"

namespace yavorn::writeback::detail {

struct NewFile {
  bool drop = false;
  std::int64_t op_id = 0;
  std::string path;
  // The parent folder of a new document, or the project of a drop.
  std::optional<std::string> parent;
  std::uint64_t size = 0;
  std::int64_t mtime_ms = 0;
  // As the queued row holds it: none until the first request is sent.
  std::optional<WriteOp::Sent> sent;
};

// Sends the file (one request or parts) unless an answer is kept or the records show the item
// already made; then moves, records and converts it.
Result<void> carry_out_new_file(Writeback& writeback, remote::RemoteClient& client,
                                const platform::DriveRoot& root, NewFile file,
                                std::stop_token stop);

}  // namespace yavorn::writeback::detail
