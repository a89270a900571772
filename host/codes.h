#pragma once
// Windows-style result codes of the host layer. Every failure the host reports carries one
// of these (a Win32 error code, or an HRESULT/NTSTATUS), never a raw errno: errno 32 is
// EPIPE here, while 32 is a sharing violation to everything above this layer.

#include <cstdint>
#include <optional>
#include <string>

namespace yavorn::host {

// Win32 error codes.
inline constexpr std::uint32_t ERROR_SUCCESS = 0;
inline constexpr std::uint32_t ERROR_FILE_NOT_FOUND = 2;
inline constexpr std::uint32_t ERROR_PATH_NOT_FOUND = 3;
inline constexpr std::uint32_t ERROR_ACCESS_DENIED = 5;
inline constexpr std::uint32_t ERROR_INVALID_HANDLE = 6;
inline constexpr std::uint32_t ERROR_NOT_ENOUGH_MEMORY = 8;
inline constexpr std::uint32_t ERROR_NOT_SAME_DEVICE = 17;
inline constexpr std::uint32_t ERROR_SHARING_VIOLATION = 32;
inline constexpr std::uint32_t ERROR_LOCK_VIOLATION = 33;
inline constexpr std::uint32_t ERROR_HANDLE_DISK_FULL = 39;
inline constexpr std::uint32_t ERROR_NOT_SUPPORTED = 50;
inline constexpr std::uint32_t ERROR_FILE_EXISTS = 80;
inline constexpr std::uint32_t ERROR_INVALID_PARAMETER = 87;
inline constexpr std::uint32_t ERROR_DISK_FULL = 112;
inline constexpr std::uint32_t ERROR_INVALID_NAME = 123;
inline constexpr std::uint32_t ERROR_DIR_NOT_EMPTY = 145;
inline constexpr std::uint32_t ERROR_ALREADY_EXISTS = 183;
inline constexpr std::uint32_t ERROR_FILENAME_EXCED_RANGE = 206;
inline constexpr std::uint32_t ERROR_DIRECTORY = 267;
inline constexpr std::uint32_t ERROR_NOT_FOUND = 1168;
inline constexpr std::uint32_t ERROR_NO_SUCH_LOGON_SESSION = 1312;

// HRESULT_FROM_WIN32.
constexpr std::int32_t hresult_from_win32(std::uint32_t code) {
  if (code == 0) return 0;
  return static_cast<std::int32_t>(0x80070000u | (code & 0xFFFFu));
}

// The system's description of a Win32 error code, as FormatMessage would give it
// (without the trailing line break).
std::string describe_win32(std::uint32_t code);

// The system's description of an HRESULT. An NTSTATUS in HRESULT form (bit 28 set) is
// described as the NTSTATUS without that bit.
std::string describe_hresult(std::int32_t hresult);

// The Win32 code an errno stands for; `creating_new` tells EEXIST from a create-new open
// (ERROR_FILE_EXISTS) apart from other callers (ERROR_ALREADY_EXISTS), `parent_missing`
// tells ENOENT of the item (2) from ENOENT of a folder above it (3).
std::uint32_t win32_from_errno(int err, bool creating_new = false, bool parent_missing = false);

// An operating-system I/O error as the layers above see it: the Win32 code when the system
// gave one, and the text. An error made by the agent itself carries no code.
struct IoError {
  std::optional<std::uint32_t> code;
  std::string message;

  static IoError from_win32(std::uint32_t code);
  // From the errno of a failed call; the text is the errno's own description.
  static IoError from_errno(int err, bool creating_new = false, bool parent_missing = false);
  static IoError other(std::string message);

  // "{message} (os error {code})", or the message alone when there is no code.
  std::string display() const;
};

}  // namespace yavorn::host
