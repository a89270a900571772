#pragma once
// The Credential Manager of this host: generic credentials kept per user, found by target
// name, in "credentials.json" in the per-user host folder. Each call reads or rewrites the
// file whole (temp file, fsync, rename, under an flock), so the vault survives a restart, a
// crash mid-write leaves the previous file intact, and several processes may share it. Every
// write first removes the temp files killed writers left (they hold the whole vault). A file
// that does not read as a vault is set aside as "credentials.json.unreadable-<UTC time>" (mode
// 0600, one WARN) by whichever call meets it, which then goes on with an empty vault.
//
// Operations for host/faults: "CredReadW", "CredWriteW", "CredDeleteW", and
// "CredWriteW.commit" (the step between writing the new file and putting it in place).
//
// Texts are UTF-16 code units, as the calls they stand for take them; a text ends at its first
// NUL, as a C string would. Blobs are kept byte for byte. Results are Win32 error codes.

#include <tl/expected.hpp>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "host/common/codes.h"

namespace yavorn::host {

inline constexpr std::uint32_t CRED_TYPE_GENERIC = 1;
inline constexpr std::uint32_t CRED_TYPE_DOMAIN_PASSWORD = 2;
inline constexpr std::uint32_t CRED_TYPE_DOMAIN_CERTIFICATE = 3;
inline constexpr std::uint32_t CRED_TYPE_DOMAIN_VISIBLE_PASSWORD = 4;
inline constexpr std::uint32_t CRED_TYPE_GENERIC_CERTIFICATE = 5;
inline constexpr std::uint32_t CRED_TYPE_DOMAIN_EXTENDED = 6;
// One past the last valid type.
inline constexpr std::uint32_t CRED_TYPE_MAXIMUM = 7;

inline constexpr std::uint32_t CRED_PERSIST_SESSION = 1;
inline constexpr std::uint32_t CRED_PERSIST_LOCAL_MACHINE = 2;
inline constexpr std::uint32_t CRED_PERSIST_ENTERPRISE = 3;

// Flags of a credential record.
inline constexpr std::uint32_t CRED_FLAGS_PROMPT_NOW = 0x2;
inline constexpr std::uint32_t CRED_FLAGS_USERNAME_TARGET = 0x4;
// Flag of `cred_write`: keep the stored blob, change the rest.
inline constexpr std::uint32_t CRED_PRESERVE_CREDENTIAL_BLOB = 0x1;

// Limits the calls enforce (texts in UTF-16 code units, blobs and values in bytes).
inline constexpr std::size_t CRED_MAX_CREDENTIAL_BLOB_SIZE = 5 * 512;
inline constexpr std::size_t CRED_MAX_GENERIC_TARGET_NAME_LENGTH = 32767;
inline constexpr std::size_t CRED_MAX_USERNAME_LENGTH = 256 + 1 + 256;
inline constexpr std::size_t CRED_MAX_STRING_LENGTH = 256;
inline constexpr std::size_t CRED_MAX_ATTRIBUTES = 64;
inline constexpr std::size_t CRED_MAX_VALUE_SIZE = 256;

struct CredentialAttribute {
  std::u16string keyword;
  std::uint32_t flags = 0;
  std::vector<std::uint8_t> value;

  bool operator==(const CredentialAttribute&) const = default;
};

struct Credential {
  std::uint32_t flags = 0;
  std::uint32_t type = CRED_TYPE_GENERIC;
  std::u16string target_name;
  std::u16string comment;
  // FILETIME of the last write; set by `cred_write`, ignored on input.
  std::int64_t last_written = 0;
  std::vector<std::uint8_t> credential_blob;
  std::uint32_t persist = CRED_PERSIST_LOCAL_MACHINE;
  std::vector<CredentialAttribute> attributes;
  std::u16string target_alias;
  std::u16string user_name;

  bool operator==(const Credential&) const = default;
};

// The vault file of the current user: "credentials.json" in `$XDG_STATE_HOME/yavorn-host/`,
// else `$HOME/.local/state/yavorn-host/`; ERROR_NO_SUCH_LOGON_SESSION when neither variable
// names an absolute folder (there is no user whose vault this could be).
tl::expected<std::filesystem::path, std::uint32_t> credential_vault_path();

// CredReadW. ERROR_NOT_FOUND when no credential of that type has the target name (compared
// without regard to ASCII letter case); ERROR_INVALID_PARAMETER for an empty target or an
// unknown type; ERROR_INVALID_FLAGS for any flag.
tl::expected<Credential, std::uint32_t> cred_read(std::u16string_view target_name,
                                                  std::uint32_t type, std::uint32_t flags);

// CredWriteW: creates the credential or replaces the one with the same type and target name.
// Returns ERROR_SUCCESS or the code. Generic credentials only (ERROR_NOT_SUPPORTED for the
// domain kinds, which need an authority this host does not have).
std::uint32_t cred_write(const Credential& credential, std::uint32_t flags);

// CredDeleteW. ERROR_NOT_FOUND when there is no such credential.
std::uint32_t cred_delete(std::u16string_view target_name, std::uint32_t type, std::uint32_t flags);

}  // namespace yavorn::host
