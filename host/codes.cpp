/*
 * Translates between three kinds of error: errno values, Win32 codes and HRESULTs. The describe
 * functions turn codes into fixed English sentences, and win32_from_errno maps what a system call
 * reported to the nearest Win32 code. IoError joins both sides, pairing an optional code with a
 * message that display turns into one line. Nothing here keeps state, so the calls need no order.
 */
#include "host/codes.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>

namespace yavorn::host {

std::string describe_win32(std::uint32_t code) {
  switch (code) {
    case ERROR_SUCCESS: return "The operation completed successfully.";
    case ERROR_FILE_NOT_FOUND: return "The system cannot find the file specified.";
    case ERROR_PATH_NOT_FOUND: return "The system cannot find the path specified.";
    case ERROR_ACCESS_DENIED: return "Access is denied.";
    case ERROR_INVALID_HANDLE: return "The handle is invalid.";
    case ERROR_NOT_ENOUGH_MEMORY:
      return "Not enough memory resources are available to process this command.";
    case ERROR_NOT_SAME_DEVICE: return "The system cannot move the file to a different disk drive.";
    case ERROR_SHARING_VIOLATION:
      return "The process cannot access the file because it is being used by another process.";
    case ERROR_LOCK_VIOLATION:
      return "The process cannot access the file because another process has locked a portion "
             "of the file.";
    case ERROR_HANDLE_DISK_FULL: return "The disk is full.";
    case ERROR_NOT_SUPPORTED: return "The request is not supported.";
    case ERROR_FILE_EXISTS: return "The file exists.";
    case ERROR_INVALID_PARAMETER: return "The parameter is incorrect.";
    case ERROR_DISK_FULL: return "There is not enough space on the disk.";
    case ERROR_INVALID_NAME: return "The filename, directory name, or volume label syntax is incorrect.";
    case ERROR_DIR_NOT_EMPTY: return "The directory is not empty.";
    case ERROR_ALREADY_EXISTS: return "Cannot create a file when that file already exists.";
    case ERROR_FILENAME_EXCED_RANGE: return "The filename or extension is too long.";
    case ERROR_DIRECTORY: return "The directory name is invalid.";
    case ERROR_NOT_FOUND: return "Element not found.";
    case ERROR_NO_SUCH_LOGON_SESSION:
      return "A specified logon session does not exist. It may already have been terminated.";
    default: return fmt::format("Unknown error {}", code);
  }
}

// An HRESULT that wraps a Win32 code carries it in the low 16 bits: 0x80070005 gives 5, "Access is
// denied." The same value with bit 28 set, 0x90070005, is read alike.
std::string describe_hresult(std::int32_t hresult) {
  const auto value = static_cast<std::uint32_t>(hresult);
  if ((value & 0xFFFF0000u) == 0x80070000u || (value & 0xFFFF0000u) == 0x90070000u) {
    return describe_win32(value & 0xFFFFu);
  }
  // Bit 28 is cleared before printing, so 0x90004005 is shown as 0x80004005.
  return fmt::format("Unknown HRESULT 0x{:08X}", value & ~0x10000000u);
}

// Several errno values share one code, so the way back is lost. The two flags carry what errno
// alone cannot tell: whether the call was creating something new, and whether the parent was what
// was missing.
std::uint32_t win32_from_errno(int err, bool creating_new, bool parent_missing) {
  switch (err) {
    case 0: return ERROR_SUCCESS;
    case ENOENT: return parent_missing ? ERROR_PATH_NOT_FOUND : ERROR_FILE_NOT_FOUND;
    case ENOTDIR: return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EROFS: return ERROR_ACCESS_DENIED;
    case EEXIST: return creating_new ? ERROR_FILE_EXISTS : ERROR_ALREADY_EXISTS;
    case ENOTEMPTY: return ERROR_DIR_NOT_EMPTY;
    case EBUSY:
    case ETXTBSY:
    case EAGAIN: return ERROR_SHARING_VIOLATION;
    case EDEADLK: return ERROR_LOCK_VIOLATION;
    case ENOSPC:
    case EDQUOT: return ERROR_DISK_FULL;
    case ENAMETOOLONG: return ERROR_FILENAME_EXCED_RANGE;
    case EINVAL: return ERROR_INVALID_PARAMETER;
    case EBADF: return ERROR_INVALID_HANDLE;
    case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
    case EXDEV: return ERROR_NOT_SAME_DEVICE;
    case EISDIR: return ERROR_ACCESS_DENIED;
    case ENOTSUP: return ERROR_NOT_SUPPORTED;
    case E2BIG:
    case ERANGE: return ERROR_INVALID_PARAMETER;
    // An errno without a case of its own still becomes an error, never success.
    default: return ERROR_INVALID_PARAMETER;
  }
}

IoError IoError::from_win32(std::uint32_t code) { return IoError{code, describe_win32(code)}; }

// The code is the Win32 one but the text stays the system's own, which keeps the detail the
// mapping drops: EISDIR gives "Is a directory" with code 5. An errno the library has no text for
// is shown by its number.
IoError IoError::from_errno(int err, bool creating_new, bool parent_missing) {
  // strerrordesc_np, unlike strerror, is safe from any thread.
  const char* text = strerrordesc_np(err);
  return IoError{win32_from_errno(err, creating_new, parent_missing),
                 text != nullptr ? std::string(text) : fmt::format("Unknown error {}", err)};
}

// Carries no code, so display shows the message alone.
IoError IoError::other(std::string message) { return IoError{std::nullopt, std::move(message)}; }

// With a code, the result reads like "Access is denied. (os error 5)"; the number is the Win32
// code, not the errno.
std::string IoError::display() const {
  if (!code) return message;
  return fmt::format("{} (os error {})", message, *code);
}

}  // namespace yavorn::host
