#pragma once
// Windows-style result codes of the host layer. Every failure the host reports carries one
// of these (a Win32 error code, or an HRESULT/NTSTATUS), never a raw errno: errno 32 is
// EPIPE here, while 32 is a sharing violation to everything above this layer.

#include <cstdint>
#include <optional>
#include <string>
#include <system_error>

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
inline constexpr std::uint32_t ERROR_TOO_MANY_OPEN_FILES = 4;
inline constexpr std::uint32_t ERROR_INVALID_DATA = 13;
inline constexpr std::uint32_t ERROR_GEN_FAILURE = 31;
inline constexpr std::uint32_t ERROR_INSUFFICIENT_BUFFER = 122;
inline constexpr std::uint32_t ERROR_BAD_PATHNAME = 161;
inline constexpr std::uint32_t ERROR_FILE_TOO_LARGE = 223;
inline constexpr std::uint32_t ERROR_MORE_DATA = 234;
inline constexpr std::uint32_t ERROR_NOT_A_CLOUD_FILE = 376;
inline constexpr std::uint32_t ERROR_OPLOCK_NOT_GRANTED = 802;
inline constexpr std::uint32_t ERROR_IO_DEVICE = 1117;
inline constexpr std::uint32_t ERROR_CANT_RESOLVE_FILENAME = 1921;
inline constexpr std::uint32_t ERROR_INVALID_SID = 1337;
// Credential Manager limits.
inline constexpr std::uint32_t ERROR_INVALID_FLAGS = 1004;
inline constexpr std::uint32_t ERROR_BAD_USERNAME = 2202;

// HRESULTs that are not a Win32 code.
inline constexpr std::int32_t S_OK = 0;
inline constexpr std::int32_t E_NOTIMPL = static_cast<std::int32_t>(0x80004001u);
inline constexpr std::int32_t E_POINTER = static_cast<std::int32_t>(0x80004003u);
inline constexpr std::int32_t E_FAIL = static_cast<std::int32_t>(0x80004005u);
inline constexpr std::int32_t E_ACCESSDENIED = static_cast<std::int32_t>(0x80070005u);
inline constexpr std::int32_t E_OUTOFMEMORY = static_cast<std::int32_t>(0x8007000Eu);
inline constexpr std::int32_t E_INVALIDARG = static_cast<std::int32_t>(0x80070057u);

// NTSTATUS values of the cloud-files filter, as the filter hands them to a provider or a
// requester. Calls that return an HRESULT report them with bit 28 set (hresult_from_nt).
inline constexpr std::int32_t STATUS_SUCCESS = 0;
inline constexpr std::int32_t STATUS_CLOUD_FILE_PROVIDER_NOT_RUNNING =
    static_cast<std::int32_t>(0xC000CF01u);
inline constexpr std::int32_t STATUS_CLOUD_FILE_METADATA_CORRUPT =
    static_cast<std::int32_t>(0xC000CF02u);
inline constexpr std::int32_t STATUS_CLOUD_FILE_METADATA_TOO_LARGE =
    static_cast<std::int32_t>(0xC000CF03u);
inline constexpr std::int32_t STATUS_NOT_A_CLOUD_FILE = static_cast<std::int32_t>(0xC000CF07u);
inline constexpr std::int32_t STATUS_CLOUD_FILE_NOT_IN_SYNC =
    static_cast<std::int32_t>(0xC000CF08u);
inline constexpr std::int32_t STATUS_CLOUD_FILE_ALREADY_CONNECTED =
    static_cast<std::int32_t>(0xC000CF09u);
inline constexpr std::int32_t STATUS_CLOUD_FILE_NOT_SUPPORTED =
    static_cast<std::int32_t>(0xC000CF0Au);
inline constexpr std::int32_t STATUS_CLOUD_FILE_INVALID_REQUEST =
    static_cast<std::int32_t>(0xC000CF0Bu);
inline constexpr std::int32_t STATUS_CLOUD_FILE_READ_ONLY_VOLUME =
    static_cast<std::int32_t>(0xC000CF0Cu);
inline constexpr std::int32_t STATUS_CLOUD_FILE_CONNECTED_PROVIDER_ONLY =
    static_cast<std::int32_t>(0xC000CF0Du);
inline constexpr std::int32_t STATUS_CLOUD_FILE_VALIDATION_FAILED =
    static_cast<std::int32_t>(0xC000CF0Eu);
inline constexpr std::int32_t STATUS_CLOUD_FILE_AUTHENTICATION_FAILED =
    static_cast<std::int32_t>(0xC000CF0Fu);
inline constexpr std::int32_t STATUS_CLOUD_FILE_INSUFFICIENT_RESOURCES =
    static_cast<std::int32_t>(0xC000CF10u);
inline constexpr std::int32_t STATUS_CLOUD_FILE_NETWORK_UNAVAILABLE =
    static_cast<std::int32_t>(0xC000CF11u);
inline constexpr std::int32_t STATUS_CLOUD_FILE_UNSUCCESSFUL =
    static_cast<std::int32_t>(0xC000CF12u);
inline constexpr std::int32_t STATUS_CLOUD_FILE_NOT_UNDER_SYNC_ROOT =
    static_cast<std::int32_t>(0xC000CF13u);
inline constexpr std::int32_t STATUS_CLOUD_FILE_IN_USE = static_cast<std::int32_t>(0xC000CF14u);
inline constexpr std::int32_t STATUS_CLOUD_FILE_PINNED = static_cast<std::int32_t>(0xC000CF15u);
inline constexpr std::int32_t STATUS_CLOUD_FILE_REQUEST_ABORTED =
    static_cast<std::int32_t>(0xC000CF16u);
inline constexpr std::int32_t STATUS_CLOUD_FILE_PROPERTY_CORRUPT =
    static_cast<std::int32_t>(0xC000CF17u);
inline constexpr std::int32_t STATUS_CLOUD_FILE_ACCESS_DENIED =
    static_cast<std::int32_t>(0xC000CF18u);
inline constexpr std::int32_t STATUS_CLOUD_FILE_INCOMPATIBLE_HARDLINKS =
    static_cast<std::int32_t>(0xC000CF19u);
inline constexpr std::int32_t STATUS_CLOUD_FILE_REQUEST_CANCELED =
    static_cast<std::int32_t>(0xC000CF1Bu);
inline constexpr std::int32_t STATUS_CLOUD_FILE_PROVIDER_TERMINATED =
    static_cast<std::int32_t>(0xC000CF1Du);
inline constexpr std::int32_t STATUS_NOT_A_CLOUD_SYNC_ROOT = static_cast<std::int32_t>(0xC000CF1Eu);
inline constexpr std::int32_t STATUS_CLOUD_FILE_REQUEST_TIMEOUT =
    static_cast<std::int32_t>(0xC000CF1Fu);

// HRESULT_FROM_WIN32.
constexpr std::int32_t hresult_from_win32(std::uint32_t code) {
  if (code == 0) return 0;
  return static_cast<std::int32_t>(0x80070000u | (code & 0xFFFFu));
}

// HRESULT_FROM_NT: an error NTSTATUS (severity bits 11) gains bit 28; success and anything
// already in HRESULT form is returned unchanged.
constexpr std::int32_t hresult_from_nt(std::int32_t status) {
  const auto value = static_cast<std::uint32_t>(status);
  if ((value & 0xF0000000u) == 0xC0000000u) return static_cast<std::int32_t>(value | 0x10000000u);
  return status;
}

// Whether two codes are the same once the NTSTATUS bit 28 is disregarded (0xC000CF08 and
// 0xD000CF08, 0x80070020 and 0x90070020).
constexpr bool same_code(std::int32_t a, std::int32_t b) {
  return (static_cast<std::uint32_t>(a) & ~0x10000000u) ==
         (static_cast<std::uint32_t>(b) & ~0x10000000u);
}

// The Win32 code inside an HRESULT of the Win32 facility (either form), else none.
constexpr std::optional<std::uint32_t> win32_of_hresult(std::int32_t hresult) {
  const auto value = static_cast<std::uint32_t>(hresult) & ~0x10000000u;
  if (hresult == 0) return ERROR_SUCCESS;
  if ((value & 0xFFFF0000u) == 0x80070000u) return value & 0xFFFFu;
  return std::nullopt;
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

// HRESULT_FROM_WIN32 of win32_from_errno.
std::int32_t hresult_from_errno(int err, bool creating_new = false, bool parent_missing = false);

// The error category of Win32 codes: a std::error_code in it carries the Win32 code, its
// message is describe_win32.
const std::error_category& win32_category();

// An operating-system I/O error as the layers above see it: the Win32 code when the system
// gave one, and the text. An error made by the agent itself carries no code.
struct IoError {
  std::optional<std::uint32_t> code;
  std::string message;

  static IoError from_win32(std::uint32_t code);
  // From the errno of a failed call; the text is the errno's own description.
  static IoError from_errno(int err, bool creating_new = false, bool parent_missing = false);
  static IoError other(std::string message);
  // From an HRESULT: its Win32 code when it has one (else the whole code), described by
  // the system.
  static IoError from_hresult(std::int32_t hresult);

  // The HRESULT of the error: HRESULT_FROM_WIN32 of the code, E_FAIL without one.
  std::int32_t hresult() const;

  // "{message} (os error {code})", or the message alone when there is no code.
  std::string display() const;
};

}  // namespace yavorn::host
