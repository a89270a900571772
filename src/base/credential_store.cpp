#include "base/credential_store.h"

#include <fmt/format.h>
#include <string.h>

#include <utility>
#include <vector>

#include "base/url.h"
#include "host/common/codes.h"
#include "host/common/utf16.h"
#include "host/user/credentials.h"
#include "host/user/named_mutex.h"

namespace yavorn {

namespace {

// Only its role is fixed: it tells whoever looks at the vault who wrote the entry.
constexpr const char* kComment = "yavorn-sync credential store, version 1";
// Taken by every writing operation so a compare-and-write is never split by another writer of
// this user, in this process or another.
constexpr std::string_view kWriterMutex = "Local\\yavorn-sync.credential-store";

// The vault's limits (UTF-8 bytes for the user name, UTF-16 code units for the other texts,
// bytes for the blob).
constexpr std::size_t kUserLimit = 513;
constexpr std::size_t kTargetLimit = 32767;
constexpr std::size_t kAliasLimit = 256;
constexpr std::size_t kCommentLimit = 256;
constexpr std::size_t kBlobLimit = 2560;

std::string windows_error_text(std::uint32_t code) {
  switch (code) {
    case host::ERROR_NOT_FOUND:
      return "Windows ERROR_NOT_FOUND";
    case host::ERROR_NO_SUCH_LOGON_SESSION:
      return "Windows ERROR_NO_SUCH_LOGON_SESSION";
    case host::ERROR_BAD_USERNAME:
      return "Windows ERROR_BAD_USERNAME";
    case host::ERROR_INVALID_FLAGS:
      return "Windows ERROR_INVALID_FLAGS";
    case host::ERROR_INVALID_PARAMETER:
      return "Windows ERROR_INVALID_PARAMETER";
    default:
      return fmt::format("Windows error code {}", code);
  }
}

EngineError vault_error(std::uint32_t code) {
  if (code == host::ERROR_NO_SUCH_LOGON_SESSION) {
    return EngineError::keyring(
        fmt::format("Couldn't access platform secure storage: {}", windows_error_text(code)));
  }
  return EngineError::keyring(
      fmt::format("Platform secure storage failure: {}", windows_error_text(code)));
}

EngineError not_utf8() {
  return EngineError::keyring("Data is not UTF-8 encoded");
}

EngineError too_long(std::string_view attribute, std::size_t limit) {
  return EngineError::keyring(
      fmt::format("Attribute '{}' is longer than platform limit of {} chars", attribute, limit));
}

// Secrets pass through these temporaries; they are zeroed before their memory is released.
template <class Container>
void wipe(Container& bytes) {
  if (!bytes.empty()) explicit_bzero(bytes.data(), bytes.size() * sizeof(bytes[0]));
  bytes.clear();
}

template <class Container>
struct Wipe {
  Container& bytes;
  ~Wipe() { wipe(bytes); }
};

std::vector<std::uint8_t> to_le_bytes(std::u16string_view units) {
  std::vector<std::uint8_t> out;
  out.reserve(units.size() * 2);
  for (const char16_t u : units) {
    out.push_back(static_cast<std::uint8_t>(u & 0xFF));
    out.push_back(static_cast<std::uint8_t>(u >> 8));
  }
  return out;
}

// A blob of UTF-16LE code units as UTF-8; none for an odd length or an unpaired surrogate.
std::optional<std::string> blob_text(const std::vector<std::uint8_t>& blob) {
  if (blob.size() % 2 != 0) return std::nullopt;
  std::u16string units(blob.size() / 2, u'\0');
  Wipe<std::u16string> guard{units};
  for (std::size_t i = 0; i < units.size(); ++i) {
    units[i] = static_cast<char16_t>(blob[2 * i] | (blob[2 * i + 1] << 8));
  }
  return host::to_utf8(units);
}

// The vault entry's description, built afresh by every operation.
struct Entry {
  std::u16string target;
  std::u16string user;
  std::u16string alias;
  std::u16string comment;
};

Result<Entry> make_entry(const std::string& service, const std::string& account) {
  const std::string target = account + "." + service;
  auto target_units = host::to_utf16(target);
  auto user_units = host::to_utf16(account);
  auto comment_units = host::to_utf16(kComment);
  if (!target_units || !user_units || !comment_units) return fail(not_utf8());
  Entry entry{std::move(*target_units), std::move(*user_units), {}, std::move(*comment_units)};
  if (account.size() > kUserLimit) return fail(too_long("user", kUserLimit));
  if (entry.target.size() > kTargetLimit) return fail(too_long("target", kTargetLimit));
  if (entry.alias.size() > kAliasLimit) return fail(too_long("target alias", kAliasLimit));
  if (entry.comment.size() > kCommentLimit) return fail(too_long("comment", kCommentLimit));
  return entry;
}

// The stored credential's raw text; none when nothing is stored.
Result<std::optional<std::string>> read_text(const Entry& entry) {
  auto cred = host::cred_read(entry.target, host::CRED_TYPE_GENERIC, 0);
  if (!cred) {
    if (cred.error() == host::ERROR_NOT_FOUND) return std::nullopt;
    return fail(vault_error(cred.error()));
  }
  Wipe<std::vector<std::uint8_t>> guard{cred->credential_blob};
  auto text = blob_text(cred->credential_blob);
  if (!text) return fail(not_utf8());
  return text;
}

Result<void> write_text(const Entry& entry, const std::string& text) {
  auto converted = host::to_utf16(text);
  if (!converted) return fail(not_utf8());
  std::u16string units = std::move(*converted);
  Wipe<std::u16string> units_guard{units};
  if (units.size() * 2 > kBlobLimit) {
    return fail(too_long("password encoded as UTF-16", kBlobLimit));
  }
  host::Credential cred;
  cred.flags = 0;
  cred.type = host::CRED_TYPE_GENERIC;
  cred.target_name = entry.target;
  cred.user_name = entry.user;
  cred.target_alias = entry.alias;
  cred.comment = entry.comment;
  cred.persist = host::CRED_PERSIST_ENTERPRISE;
  cred.credential_blob = to_le_bytes(units);
  Wipe<std::vector<std::uint8_t>> blob_guard{cred.credential_blob};
  if (const auto rc = host::cred_write(cred, 0); rc != host::ERROR_SUCCESS) {
    return fail(vault_error(rc));
  }
  return {};
}

Result<void> delete_entry(const Entry& entry) {
  const auto rc = host::cred_delete(entry.target, host::CRED_TYPE_GENERIC, 0);
  if (rc != host::ERROR_SUCCESS && rc != host::ERROR_NOT_FOUND) return fail(vault_error(rc));
  return {};
}

// Whether the stored credential is `expected`; called with the writer lock held. A stored
// text that does not read is some other credential, never the expected one.
Result<bool> holds(const Entry& entry, const StoredCredentialText& codec,
                   const StoredCredential& expected) {
  auto text = read_text(entry);
  if (!text) return fail(text.error());
  if (!*text) return false;
  Wipe<std::string> guard{**text};
  auto stored = codec.read(**text);
  return stored && *stored == expected;
}

// The store's writer lock: the user's named mutex, so it orders the threads of this process
// as well as other processes.
Result<host::NamedMutex> take_writer_lock() {
  auto mutex = host::NamedMutex::acquire(kWriterMutex);
  if (!mutex) {
    return fail(vault_error(
        host::win32_of_hresult(mutex.error()).value_or(static_cast<std::uint32_t>(mutex.error()))));
  }
  return std::move(*mutex);
}

// A credential whose API base holds user information is never kept nor handed out: the
// client would send it with every request and show it wherever it shows the base.
Result<void> check_api_base(const StoredCredential& credential) {
  if (auto refusal = api_base_user_info_refusal(credential.api_base)) {
    return fail(EngineError::other(fmt::format("api base: {}", *refusal)));
  }
  return {};
}

}  // namespace

KeyringCredentialStore::KeyringCredentialStore(StoredCredentialText text)
    : text_(std::move(text)), service_(kService), account_(kAccount) {}

Result<std::optional<StoredCredential>> KeyringCredentialStore::load() {
  auto entry = make_entry(service_, account_);
  if (!entry) return fail(entry.error());
  auto text = read_text(*entry);
  if (!text) return fail(text.error());
  if (!*text) return std::nullopt;
  Wipe<std::string> guard{**text};
  auto credential = text_.read(**text);
  if (!credential) return fail(credential.error());
  if (auto checked = check_api_base(*credential); !checked) return fail(checked.error());
  return std::optional<StoredCredential>(std::move(*credential));
}

Result<void> KeyringCredentialStore::save(const StoredCredential& credential) {
  if (auto checked = check_api_base(credential); !checked) return fail(checked.error());
  std::string text = text_.write(credential);
  Wipe<std::string> guard{text};
  auto entry = make_entry(service_, account_);
  if (!entry) return fail(entry.error());
  auto lock = take_writer_lock();
  if (!lock) return fail(lock.error());
  return write_text(*entry, text);
}

Result<void> KeyringCredentialStore::clear() {
  auto entry = make_entry(service_, account_);
  if (!entry) return fail(entry.error());
  auto lock = take_writer_lock();
  if (!lock) return fail(lock.error());
  return delete_entry(*entry);
}

Result<bool> KeyringCredentialStore::save_if_current(const StoredCredential& expected,
                                                     const StoredCredential& credential) {
  if (auto checked = check_api_base(credential); !checked) return fail(checked.error());
  std::string text = text_.write(credential);
  Wipe<std::string> guard{text};
  auto entry = make_entry(service_, account_);
  if (!entry) return fail(entry.error());
  auto lock = take_writer_lock();
  if (!lock) return fail(lock.error());
  auto current = holds(*entry, text_, expected);
  if (!current) return fail(current.error());
  if (!*current) return false;
  auto written = write_text(*entry, text);
  if (!written) return fail(written.error());
  return true;
}

Result<bool> KeyringCredentialStore::clear_if_current(const StoredCredential& expected) {
  auto entry = make_entry(service_, account_);
  if (!entry) return fail(entry.error());
  auto lock = take_writer_lock();
  if (!lock) return fail(lock.error());
  auto current = holds(*entry, text_, expected);
  if (!current) return fail(current.error());
  if (!*current) return false;
  auto deleted = delete_entry(*entry);
  if (!deleted) return fail(deleted.error());
  return true;
}

}  // namespace yavorn
