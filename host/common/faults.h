#pragma once
// Fault injection for tests: "fail the next N calls of operation X with code Y". Host
// functions consult it on entry, by the name of the Windows call they stand for
// ("CreateFileW", "CfCreatePlaceholders", "MoveFileExW", "SetNamedSecurityInfoW",
// "StorageProviderSyncRootManager.Register", ...; each host function's comment names its
// operation). Process-wide and thread-safe; nothing is armed unless a test arms it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace yavorn::host::faults {

// Arms `count` failures of `operation` with `code` (an HRESULT; Win32-facility codes are
// reported as their Win32 code by the functions that return Win32 errors). Adds to what is
// already armed for that operation; a later arm of a different code queues behind it.
void inject(std::string operation, std::int32_t code, std::uint32_t count = 1);

// The code the current call of `operation` must fail with, consuming one armed failure;
// none when nothing is armed.
std::optional<std::int32_t> take(std::string_view operation);

// How many failures are still armed for `operation`.
std::uint32_t pending(std::string_view operation);

// Disarms everything.
void clear();

}  // namespace yavorn::host::faults
