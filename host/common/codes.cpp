/*
 * Translates between three numbering schemes, errno, Win32 codes and HRESULT/NTSTATUS values, and
 * gives each its text. An errno is first mapped to a Win32 code, and an HRESULT is built from
 * that, so the errno switch is the one place where the mapping is decided. IoError sits on top:
 * its factories fill in the code and text together, and hresult() and display() later read them
 * back. Its code field holds either a Win32 code or, for an HRESULT outside the Win32 facility,
 * the whole 32-bit value. Apart from the error category's single constant instance, nothing here
 * keeps state.
 */
#include "host/common/codes.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>

namespace yavorn::host {

// Expects a bare Win32 code. An HRESULT passed whole matches no case and ends up as an unknown
// error, so unwrap it first or go through describe_hresult.
std::string describe_win32(std::uint32_t code) {
  switch (code) {
    case ERROR_SUCCESS:
      return "The operation completed successfully.";
    case ERROR_FILE_NOT_FOUND:
      return "The system cannot find the file specified.";
    case ERROR_PATH_NOT_FOUND:
      return "The system cannot find the path specified.";
    case ERROR_ACCESS_DENIED:
      return "Access is denied.";
    case ERROR_INVALID_HANDLE:
      return "The handle is invalid.";
    case ERROR_NOT_ENOUGH_MEMORY:
      return "Not enough memory resources are available to process this command.";
    case ERROR_NOT_SAME_DEVICE:
      return "The system cannot move the file to a different disk drive.";
    case ERROR_SHARING_VIOLATION:
      return "The process cannot access the file because it is being used by another process.";
    case ERROR_LOCK_VIOLATION:
      return "The process cannot access the file because another process has locked a portion "
             "of the file.";
    case ERROR_HANDLE_DISK_FULL:
      return "The disk is full.";
    case ERROR_NOT_SUPPORTED:
      return "The request is not supported.";
    case ERROR_FILE_EXISTS:
      return "The file exists.";
    case ERROR_INVALID_PARAMETER:
      return "The parameter is incorrect.";
    case ERROR_DISK_FULL:
      return "There is not enough space on the disk.";
    case ERROR_INVALID_NAME:
      return "The filename, directory name, or volume label syntax is incorrect.";
    case ERROR_DIR_NOT_EMPTY:
      return "The directory is not empty.";
    case ERROR_ALREADY_EXISTS:
      return "Cannot create a file when that file already exists.";
    case ERROR_FILENAME_EXCED_RANGE:
      return "The filename or extension is too long.";
    case ERROR_DIRECTORY:
      return "The directory name is invalid.";
    case ERROR_NOT_FOUND:
      return "Element not found.";
    case ERROR_NO_SUCH_LOGON_SESSION:
      return "A specified logon session does not exist. It may already have been terminated.";
    case ERROR_TOO_MANY_OPEN_FILES:
      return "The system cannot open the file.";
    case ERROR_INVALID_DATA:
      return "The data is invalid.";
    case ERROR_GEN_FAILURE:
      return "A device attached to the system is not functioning.";
    case ERROR_INSUFFICIENT_BUFFER:
      return "The data area passed to a system call is too small.";
    case ERROR_BAD_PATHNAME:
      return "The specified path is invalid.";
    case ERROR_FILE_TOO_LARGE:
      return "The file size exceeds the limit allowed and cannot be saved.";
    case ERROR_MORE_DATA:
      return "More data is available.";
    case ERROR_NOT_A_CLOUD_FILE:
      return "The file is not a cloud file.";
    case ERROR_OPLOCK_NOT_GRANTED:
      return "The oplock request is denied.";
    case ERROR_IO_DEVICE:
      return "The request could not be performed because of an I/O device error.";
    case ERROR_CANT_RESOLVE_FILENAME:
      return "The name of the file cannot be resolved by the system.";
    case ERROR_INVALID_FLAGS:
      return "Invalid flags.";
    case ERROR_BAD_USERNAME:
      return "The user name or group name parameter is invalid.";
    case ERROR_INVALID_SID:
      return "The security ID structure is invalid.";
    default:
      // A code without an entry still yields text, with the number in decimal: 1234 gives "Unknown
      // error 1234".
      return fmt::format("Unknown error {}", code);
  }
}

namespace {

// Descriptions of the NTSTATUS values and plain HRESULTs the host reports.
const char* describe_status(std::uint32_t value) {
  // The keys have bit 28 clear, so the caller must clear it before the lookup: 0xD000CF08 would
  // miss the entry for 0xC000CF08. A null result means the value is unknown and leaves the
  // fallback text to the caller.
  switch (value) {
    case 0x80004001u:
      return "Not implemented";
    case 0x80004003u:
      return "Invalid pointer";
    case 0x80004005u:
      return "Unspecified error";
    case 0xC000CF01u:
      return "The cloud file provider is not running.";
    case 0xC000CF02u:
      return "The cloud file metadata is corrupt and unreadable.";
    case 0xC000CF03u:
      return "The cloud file metadata is too large.";
    case 0xC000CF07u:
      return "The file is not a cloud file.";
    case 0xC000CF08u:
      return "The file is not in sync with the cloud.";
    case 0xC000CF09u:
      return "The cloud sync root is already connected with another cloud sync provider.";
    case 0xC000CF0Au:
      return "The operation is not supported by the cloud sync provider.";
    case 0xC000CF0Bu:
      return "The cloud operation is invalid.";
    case 0xC000CF0Cu:
      return "The cloud operation is not supported on a read-only volume.";
    case 0xC000CF0Du:
      return "The operation is reserved for a connected cloud sync provider.";
    case 0xC000CF0Eu:
      return "The cloud sync provider failed to validate the downloaded data.";
    case 0xC000CF0Fu:
      return "The cloud sync provider failed user authentication.";
    case 0xC000CF10u:
      return "The cloud sync provider failed to perform the operation due to low system resources.";
    case 0xC000CF11u:
      return "The cloud sync provider failed to perform the operation due to network being "
             "unavailable.";
    case 0xC000CF12u:
      return "The cloud operation was unsuccessful.";
    case 0xC000CF13u:
      return "The operation is only supported on files under a cloud sync root.";
    case 0xC000CF14u:
      return "The operation cannot be performed on cloud files in use.";
    case 0xC000CF15u:
      return "The operation cannot be performed on pinned cloud files.";
    case 0xC000CF16u:
      return "The cloud operation was aborted.";
    case 0xC000CF17u:
      return "The cloud file's property store is corrupt.";
    case 0xC000CF18u:
      return "Access to the cloud file is denied.";
    case 0xC000CF19u:
      return "The cloud operation cannot be performed on a file with incompatible hardlinks.";
    case 0xC000CF1Bu:
      return "The cloud operation was canceled by user.";
    case 0xC000CF1Du:
      return "The cloud file provider exited unexpectedly.";
    case 0xC000CF1Eu:
      return "The file is not a cloud sync root.";
    case 0xC000CF1Fu:
      return "The cloud operation was not completed before the time-out period expired.";
    default:
      return nullptr;
  }
}

}  // namespace

// Tries the Win32 facility first, in both forms, and hands the low 16 bits to describe_win32:
// 0x80070005 and 0x90070005 both become code 5, "Access is denied." Other values go through the
// status table.
std::string describe_hresult(std::int32_t hresult) {
  const auto value = static_cast<std::uint32_t>(hresult);
  if ((value & 0xFFFF0000u) == 0x80070000u || (value & 0xFFFF0000u) == 0x90070000u) {
    return describe_win32(value & 0xFFFFu);
  }
  // Zero lies outside the Win32 facility and has no entry in the status table, so without this
  // test success would be described as an unknown HRESULT.
  if (value == 0) return describe_win32(ERROR_SUCCESS);
  if (const char* text = describe_status(value & ~0x10000000u)) return text;
  // The number is shown with bit 28 cleared too, so both forms of an unknown status produce the
  // same text.
  return fmt::format("Unknown HRESULT 0x{:08X}", value & ~0x10000000u);
}

// The two flags affect one errno each: parent_missing only ENOENT, creating_new only EEXIST. The
// mapping loses detail, since several errnos share a code, so the original errno can't be
// recovered from the result.
std::uint32_t win32_from_errno(int err, bool creating_new, bool parent_missing) {
  switch (err) {
    case 0:
      return ERROR_SUCCESS;
    case ENOENT:
      return parent_missing ? ERROR_PATH_NOT_FOUND : ERROR_FILE_NOT_FOUND;
    // A component used as a folder is not one, which concerns the path rather than the item, so
    // the answer is 3 whatever parent_missing says.
    case ENOTDIR:
      return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EROFS:
      return ERROR_ACCESS_DENIED;
    case EEXIST:
      return creating_new ? ERROR_FILE_EXISTS : ERROR_ALREADY_EXISTS;
    case ENOTEMPTY:
      return ERROR_DIR_NOT_EMPTY;
    case EBUSY:
    case ETXTBSY:
    // On Linux EWOULDBLOCK has the same value, so a non-blocking lock attempt that fails lands
    // here as well; a separate case for it would be a duplicate label and not compile.
    case EAGAIN:
      return ERROR_SHARING_VIOLATION;
    case EDEADLK:
      return ERROR_LOCK_VIOLATION;
    case ENOSPC:
    case EDQUOT:
      return ERROR_DISK_FULL;
    case ENAMETOOLONG:
      return ERROR_FILENAME_EXCED_RANGE;
    case EINVAL:
      return ERROR_INVALID_PARAMETER;
    case EBADF:
      return ERROR_INVALID_HANDLE;
    case ENOMEM:
      return ERROR_NOT_ENOUGH_MEMORY;
    case EXDEV:
      return ERROR_NOT_SAME_DEVICE;
    // Windows refuses to open a directory as an ordinary file with access denied, so EISDIR gets
    // that code rather than ERROR_DIRECTORY.
    case EISDIR:
      return ERROR_ACCESS_DENIED;
    // EOPNOTSUPP equals ENOTSUP on Linux and is covered by this label.
    case ENOTSUP:
      return ERROR_NOT_SUPPORTED;
    case E2BIG:
    case ERANGE:
      return ERROR_INVALID_PARAMETER;
    case EMFILE:
    case ENFILE:
      return ERROR_TOO_MANY_OPEN_FILES;
    case EFBIG:
      return ERROR_FILE_TOO_LARGE;
    case ELOOP:
      return ERROR_CANT_RESOLVE_FILENAME;
    case EIO:
      return ERROR_IO_DEVICE;
    default:
      // Any errno not listed still counts as a failure: EPIPE, for instance, becomes 31 and not 0.
      return ERROR_GEN_FAILURE;
  }
}

// An errno of 0 stays 0 (S_OK) through both steps. ENOENT with parent_missing set becomes 3 and
// then 0x80070003.
std::int32_t hresult_from_errno(int err, bool creating_new, bool parent_missing) {
  return hresult_from_win32(win32_from_errno(err, creating_new, parent_missing));
}

// The code is stored even when it is 0, so a present code alone does not mean failure.
IoError IoError::from_win32(std::uint32_t code) {
  return IoError{code, describe_win32(code)};
}

// Code and text come from different systems here: ENOENT displays as "No such file or directory
// (os error 2)", not with the Win32 wording that from_win32(2) gives. The text therefore keeps the
// distinction between errnos that share one Win32 code.
IoError IoError::from_errno(int err, bool creating_new, bool parent_missing) {
  // strerrordesc_np, unlike strerror, is safe from any thread.
  const char* text = strerrordesc_np(err);
  // strerrordesc_np returns null for a number it doesn't know, and a std::string must not be built
  // from null.
  return IoError{win32_from_errno(err, creating_new, parent_missing),
                 text != nullptr ? std::string(text) : fmt::format("Unknown error {}", err)};
}

// With no code set, hresult() answers E_FAIL and display() shows the message alone.
IoError IoError::other(std::string message) {
  return IoError{std::nullopt, std::move(message)};
}

// 0x80070020 is stored as 32, while 0xD000CF08 is stored unchanged, bit 28 included, although its
// text is looked up without that bit.
IoError IoError::from_hresult(std::int32_t hresult) {
  if (const auto code = win32_of_hresult(hresult)) return from_win32(*code);
  return IoError{static_cast<std::uint32_t>(hresult), describe_hresult(hresult)};
}

// Reverses from_hresult, except that a Win32 code always comes back in the 0x8007 form: 0x90070020
// is stored as 32 and returned as 0x80070020. The size test must precede hresult_from_win32, which
// keeps only 16 bits and would turn 0xC000CF08 into 0x8007CF08.
std::int32_t IoError::hresult() const {
  if (!code) return E_FAIL;
  // A code that is itself an HRESULT (from_hresult of a non-Win32 code) stays as it is.
  if (*code > 0xFFFFu) return static_cast<std::int32_t>(*code);
  return hresult_from_win32(*code);
}

namespace {

// Lets a std::error_code carry a Win32 code in its int value; message() casts it back to unsigned
// for the lookup.
class Win32Category final : public std::error_category {
 public:
  const char* name() const noexcept override { return "win32"; }
  std::string message(int code) const override {
    return describe_win32(static_cast<std::uint32_t>(code));
  }
};

}  // namespace

// Error categories compare by address, so every caller must get this one instance. It is built on
// first use, and C++ makes that initialization thread-safe.
const std::error_category& win32_category() {
  static const Win32Category category;
  return category;
}

// The code is printed in unsigned decimal, so a stored HRESULT shows up as a large number:
// 0xC000CF08 reads "os error 3221278472".
std::string IoError::display() const {
  if (!code) return message;
  return fmt::format("{} (os error {})", message, *code);
}

}  // namespace yavorn::host
