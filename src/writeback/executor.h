#pragma once
// What the drain and its drivers share: the texts written as a row's `last_error`, the test of
// a name the service stored, and which failures may mean that the service made the item.

#include <string>
#include <string_view>

#include "base/engine_error.h"

namespace yavorn::writeback {

inline constexpr std::string_view kInboxMissingText = "the project's inbox was not found";
inline constexpr std::string_view kStillOpenText =
    "the document is still open in Microsoft 365 for the web";
inline constexpr std::string_view kRecordsPendingText =
    "sent before without a usable answer; waiting for the drive's records";
inline constexpr std::string_view kFolderRecordsPendingText =
    "waiting for the drive's records before deleting the folder";
inline constexpr std::string_view kMovesPendingText =
    "waiting for the moves out of the folder to reach the server";
inline constexpr std::string_view kFolderDeletePendingText =
    "waiting for the delete of the folder that holds it";
inline constexpr std::string_view kNameHeldText =
    "waiting for what holds its name on the server to move away";
inline constexpr std::string_view kReadOnlyText =
    "the project register, and an organisation entry this computer may only view, are read-only";

// A name the service stored that can stand as one component of a local path.
bool usable_stored_name(std::string_view name);

// The path of the item under the name the service stored: the sibling of `path` with that
// name, or `path` itself (with a WARN) when the name cannot be used here.
std::string stored_path(std::string_view path, std::string_view stored);

// The request reached the service and may have been carried out although no usable answer
// came back: no answer after sending, a 5xx, or an answer that does not read.
bool may_mean_made(const EngineError& error);

}  // namespace yavorn::writeback
