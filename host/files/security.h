#pragma once
// Security functions over the host: the process user's SID ("S-1-22-1-<uid>", so byte
// comparisons of SIDs are real) and DACLs kept as a record on the item
// (`user.yavorn.dacl`), bound to the item it was written on: a copy that carried the
// attribute along (`cp -a`) reads as having no record, as a copy on Windows does not take
// its source's entries. A rename keeps the record. The host enforces one thing of a DACL: a deny
// entry for the caller covering FILE_ADD_FILE / FILE_ADD_SUBDIRECTORY refuses creations and moves
// into the folder (host/fs and the placeholder creation check it). Allow entries are kept and
// reported, never enforced: mode bits stay the real permissions.
//
// Calls that report through the thread's last error on Windows return an HRESULT here;
// calls that return a Win32 error code directly return that code (std::uint32_t).

#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

namespace yavorn::host::security {

inline constexpr std::uint32_t TOKEN_QUERY = 0x8;
inline constexpr std::uint32_t TOKEN_USER_CLASS = 1;  // TokenUser

inline constexpr std::uint32_t SE_FILE_OBJECT = 1;
inline constexpr std::uint32_t OWNER_SECURITY_INFORMATION = 0x1;
inline constexpr std::uint32_t GROUP_SECURITY_INFORMATION = 0x2;
inline constexpr std::uint32_t DACL_SECURITY_INFORMATION = 0x4;
inline constexpr std::uint32_t SACL_SECURITY_INFORMATION = 0x8;
inline constexpr std::uint32_t UNPROTECTED_SACL_SECURITY_INFORMATION = 0x10000000;
inline constexpr std::uint32_t UNPROTECTED_DACL_SECURITY_INFORMATION = 0x20000000;
inline constexpr std::uint32_t PROTECTED_SACL_SECURITY_INFORMATION = 0x40000000;
inline constexpr std::uint32_t PROTECTED_DACL_SECURITY_INFORMATION = 0x80000000;

// Security descriptor control bits.
inline constexpr std::uint16_t SE_DACL_PRESENT = 0x0004;
inline constexpr std::uint16_t SE_DACL_AUTO_INHERITED = 0x0400;
inline constexpr std::uint16_t SE_DACL_PROTECTED = 0x1000;
inline constexpr std::uint16_t SE_SELF_RELATIVE = 0x8000;

// ACE types and flags.
inline constexpr std::uint8_t ACCESS_ALLOWED_ACE_TYPE = 0;
inline constexpr std::uint8_t ACCESS_DENIED_ACE_TYPE = 1;
inline constexpr std::uint8_t OBJECT_INHERIT_ACE = 0x1;
inline constexpr std::uint8_t CONTAINER_INHERIT_ACE = 0x2;
inline constexpr std::uint8_t NO_PROPAGATE_INHERIT_ACE = 0x4;
inline constexpr std::uint8_t INHERIT_ONLY_ACE = 0x8;
inline constexpr std::uint8_t INHERITED_ACE = 0x10;
inline constexpr std::uint8_t VALID_INHERIT_FLAGS = 0x1F;

inline constexpr std::uint32_t ACL_REVISION = 2;
inline constexpr std::uint32_t ACL_REVISION_DS = 4;
// Size of a bare ACL header.
inline constexpr std::uint32_t ACL_HEADER_SIZE = 8;

// EXPLICIT_ACCESS modes, inheritance and trustee forms.
inline constexpr std::uint32_t GRANT_ACCESS = 1;
inline constexpr std::uint32_t SET_ACCESS = 2;
inline constexpr std::uint32_t DENY_ACCESS = 3;
inline constexpr std::uint32_t REVOKE_ACCESS = 4;
inline constexpr std::uint32_t NO_INHERITANCE = 0;
inline constexpr std::uint32_t TRUSTEE_IS_SID = 0;
inline constexpr std::uint32_t TRUSTEE_IS_NAME = 1;
inline constexpr std::uint32_t TRUSTEE_IS_UNKNOWN = 0;
inline constexpr std::uint32_t TRUSTEE_IS_USER = 1;
inline constexpr std::uint32_t NO_MULTIPLE_TRUSTEE = 0;

// A SID in its binary form (revision, count, 48-bit authority, sub-authorities).
using Sid = std::vector<std::uint8_t>;

// ---- Token and SID.

// An open process token.
struct Token {
  Sid user;
};

// OpenProcessToken (the current process). Operation "OpenProcessToken".
tl::expected<Token, std::int32_t> open_process_token(std::uint32_t desired_access);

// TOKEN_USER: the user's SID and its attributes.
struct TokenUser {
  Sid sid;
  std::uint32_t attributes = 0;
};

// GetTokenInformation (TokenUser only; another class gives 0x80070057). With
// `buffer_length` smaller than needed: 0x8007007A and `return_length` set to the size
// needed. Operation "GetTokenInformation".
std::int32_t get_token_information(const Token& token, std::uint32_t information_class,
                                   TokenUser* buffer, std::uint32_t buffer_length,
                                   std::uint32_t* return_length);

// ConvertSidToStringSidW ("S-1-22-1-1000" as UTF-16). An invalid SID: 0x80070539
// (ERROR_INVALID_SID). Operation "ConvertSidToStringSidW".
tl::expected<std::u16string, std::int32_t> convert_sid_to_string_sid(
    std::span<const std::uint8_t> sid);

// ConvertStringSidToSidW. Malformed text: 0x80070539.
tl::expected<Sid, std::int32_t> convert_string_sid_to_sid(std::string_view text);

// GetLengthSid (0 for bytes that are not a SID) and IsValidSid.
std::uint32_t get_length_sid(std::span<const std::uint8_t> sid);
bool is_valid_sid(std::span<const std::uint8_t> sid);

// The process user's SID: S-1-22-1-<effective uid>.
Sid process_user_sid();

// ---- ACLs. An ACE is kept in its binary form: type, flags, size (16-bit LE), then for the
// allowed/denied types the mask (32-bit LE) and the SID.

struct Acl {
  std::uint8_t revision = ACL_REVISION;
  std::vector<std::vector<std::uint8_t>> aces;
};

// The binary ACE of an allowed or denied entry.
std::vector<std::uint8_t> make_ace(std::uint8_t type, std::uint8_t flags, std::uint32_t mask,
                                   std::span<const std::uint8_t> sid);

// InitializeAcl: an empty ACL. A size below the header: 0x8007007A; a revision other than
// 2 or 4: 0x80070057. Operation "InitializeAcl".
tl::expected<Acl, std::int32_t> initialize_acl(std::uint32_t size, std::uint32_t revision);

struct Trustee {
  std::uint32_t multiple_trustee_operation = NO_MULTIPLE_TRUSTEE;
  std::uint32_t form = TRUSTEE_IS_SID;
  std::uint32_t type = TRUSTEE_IS_USER;
  Sid sid;
};

struct ExplicitAccess {
  std::uint32_t access_permissions = 0;
  std::uint32_t access_mode = GRANT_ACCESS;
  std::uint32_t inheritance = NO_INHERITANCE;
  Trustee trustee;
};

// SetEntriesInAclW: the new ACL: explicit denies first, then the old entries the requests
// leave (SET and REVOKE drop the trustee's old explicit entries, DENY drops its old explicit
// allows of the same mask), then grants. Returns the Win32 code (87 for a trustee that is not
// a valid SID). Operation "SetEntriesInAclW".
tl::expected<Acl, std::uint32_t> set_entries_in_acl(std::span<const ExplicitAccess> entries,
                                                    const Acl* old_acl);

// GetAclInformation (AclSizeInformation): the entry count. GetAce: the entry's bytes
// (0x80070057 past the end).
std::uint32_t acl_entry_count(const Acl& acl);
tl::expected<std::span<const std::uint8_t>, std::int32_t> get_ace(const Acl& acl,
                                                                  std::uint32_t index);

// A self-relative security descriptor of an item (only the DACL part is kept).
struct SecurityDescriptor {
  std::uint16_t control = SE_SELF_RELATIVE;
  std::optional<Acl> dacl;
};

// GetNamedSecurityInfoW (SE_FILE_OBJECT, DACL_SECURITY_INFORMATION): the item's DACL record
// (explicit entries, then the inherited ones); an item without a record has an empty,
// unprotected DACL. Returns the Win32 code on failure (2/3 missing, 13 a record that does
// not parse). Operation "GetNamedSecurityInfoW".
tl::expected<SecurityDescriptor, std::uint32_t> get_named_security_info(
    std::string_view path, std::uint32_t object_type, std::uint32_t security_information);

// GetSecurityDescriptorControl.
std::uint16_t get_security_descriptor_control(const SecurityDescriptor& descriptor);

// SetNamedSecurityInfoW with a DACL: the explicit entries of `dacl` replace the item's
// explicit entries (entries flagged INHERITED_ACE in it are ignored). UNPROTECTED keeps the
// item's inherited entries and clears SE_DACL_PROTECTED; PROTECTED drops them and sets it;
// neither keeps both as they are. Returns the Win32 code. Operation "SetNamedSecurityInfoW".
std::uint32_t set_named_security_info(std::string_view path, std::uint32_t object_type,
                                      std::uint32_t security_information, const Acl* dacl);

// Writes a DACL record exactly as given (inherited entries included): what inheritance from
// a parent, or another tool, would have left on the item.
std::uint32_t write_dacl_record(std::string_view path, const SecurityDescriptor& descriptor);

// Entries a new item inherits from its folder: the folder's entries with CONTAINER_INHERIT
// (for a folder) or OBJECT_INHERIT (for a file), flagged INHERITED_ACE, and kept on a record
// of the new item. Called by host/fs and the placeholder creation.
void inherit_dacl(std::string_view parent, std::string_view child, bool child_is_directory);

// What a root process makes in a folder another user owns becomes that user's (owner and
// group of the folder): a root agent in a user's roots folder leaves nothing the user could
// not change or save over. `item` is the new item's descriptor, or -1 with `name` its name
// in `folder`. Nothing for any other process, or in a folder of root's.
void give_to_folder_owner(int folder, int item, const char* name = nullptr);
// The same with the folder's stat already at hand.
void give_to_folder_owner(int folder, const struct stat& folder_stat, int item,
                          const char* name = nullptr);
// The same for a new item `item` in the folder at `folder_path`.
void give_to_owner_of(const std::string& folder_path, int item);
// A folder's entries as read once for several creations in it: the check and the
// inheritance below give what the path-taking calls give, without reading the folder again.
struct FolderDacl {
  std::vector<std::vector<std::uint8_t>> aces;
};
// None when the folder has no record, or one that cannot be read (it then denies nothing).
std::optional<FolderDacl> folder_dacl(std::string_view folder);
// The same for a folder already open (O_PATH is enough) whose stat is `folder_stat`.
std::optional<FolderDacl> folder_dacl(int folder, const struct stat& folder_stat);
void inherit_dacl(const std::optional<FolderDacl>& parent, std::string_view child,
                  bool child_is_directory);
std::int32_t check_create(const std::optional<FolderDacl>& folder, bool directory);
// How many times this process has written the record of a folder: a folder's entries read under
// one count are told apart from what a later change made here wrote.
std::uint64_t folder_writes();

// The deny-create rule: 0x80070005 when the folder's DACL holds a deny entry (not
// inherit-only) for the process user or Everyone covering FILE_ADD_SUBDIRECTORY (a folder) or
// FILE_ADD_FILE (a file); else 0. A folder whose DACL cannot be read denies nothing.
std::int32_t check_create(std::string_view folder, bool directory);

}  // namespace yavorn::host::security
