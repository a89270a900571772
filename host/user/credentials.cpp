/*
 * Keeps the user's generic credentials in one JSON file and serves reading, writing and deleting
 * them. A call checks its arguments first, takes the vault path from the environment, loads the
 * whole file into a list and searches it by type and target name. Writers take an flock on a
 * separate lock file before loading and hold it until the new file is renamed into place, so one
 * read-modify-write cannot undo another. A reader takes that lock only when the file does not
 * parse as a vault. The loaded blobs are wiped by a scope guard when the call ends.
 */
#include "host/user/credentials.h"

#include <fcntl.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "host/common/faults.h"
#include "host/common/utf16.h"
#include "host/user/sync_roots.h"
#include "log/log.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <random>

namespace yavorn::host {

namespace {

constexpr const char* kVaultName = "credentials.json";
// The lock is a file apart from the vault because every store renames a new inode over the vault.
// An flock on the vault itself would stay with the replaced inode, and two writers could then each
// hold a lock.
constexpr const char* kLockName = "credentials.json.lock";
// A writer's temp file is "credentials.json.tmp-<pid>-<n>".
constexpr std::string_view kTempPrefix = "credentials.json.tmp-";
// Where an unreadable vault is kept: "credentials.json.unreadable-<UTC time>[-<n>]".
constexpr std::string_view kAsidePrefix = "credentials.json.unreadable-";
constexpr std::string_view kTarget = "yavorn_host::credentials";
// `load` takes a file with any other version for unreadable, so raising this number without also
// reading the old layout sends existing vaults through `set_aside`.
constexpr int kFormatVersion = 1;

// The file holds secrets: whatever copy of it passes through memory is wiped before release.
void wipe(std::string& text) {
  // A plain memset may be optimized away when the memory is not read again; explicit_bzero is not.
  // It has to come before `clear`, after which size() is 0 and nothing would be overwritten.
  if (!text.empty()) explicit_bzero(text.data(), text.size());
  text.clear();
}

// The result is a view into the caller's text and lives no longer than it. A text without a NUL
// comes back unchanged; one that starts with a NUL comes back empty, which the target checks then
// refuse.
std::u16string_view until_nul(std::u16string_view text) {
  const auto nul = text.find(u'\0');
  return nul == std::u16string_view::npos ? text : text.substr(0, nul);
}

// Only a to z change, by subtracting 32: u'k' (0x6B) becomes u'K' (0x4B). Other letters, accented
// ones included, have to match exactly.
char16_t ascii_upper(char16_t c) {
  return (c >= u'a' && c <= u'z') ? c - (u'a' - u'A') : c;
}

// Comparing the lengths first is enough because the folding turns one code unit into exactly one:
// "MyApp" and "MYAPP" match, "MyApp" and "MyApp2" stop at the first test.
bool same_target(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_upper(a[i]) != ascii_upper(b[i])) return false;
  }
  return true;
}

// Writes two lowercase digits a byte, high half first: 0x2F becomes "2f". An empty list gives an
// empty text, which `from_hex` turns back into an empty list.
std::string to_hex(const std::vector<std::uint8_t>& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (auto b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 0xF];
  }
  return out;
}

// Takes either letter case, although `to_hex` writes lowercase. An odd length or one foreign
// character refuses the whole text. "2f" gives 2 * 16 + 15 = 47.
std::optional<std::vector<std::uint8_t>> from_hex(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int hi = digit(text[i]);
    const int lo = digit(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
  }
  return out;
}

// FILETIME counts 100 ns ticks from 1601, the system clock counts from 1970. The constant is the
// distance between them, 11644473600 seconds times 10,000,000. One second after the 1970 epoch
// gives 116444736010000000; a clock set before it gives the constant itself.
std::int64_t filetime_now() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto ticks =
      std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count() / 100;
  return (ticks < 0 ? 0 : ticks) + 116444736000000000LL;
}

// A credential as the calls hand it over: texts cut at their first NUL.
Credential normalized(const Credential& c) {
  // Starting from a full copy lets the flags, the blob and the attribute values pass through
  // unchanged, and leaves the caller's record as it was.
  Credential out = c;
  out.target_name = std::u16string(until_nul(c.target_name));
  out.comment = std::u16string(until_nul(c.comment));
  out.target_alias = std::u16string(until_nul(c.target_alias));
  out.user_name = std::u16string(until_nul(c.user_name));
  for (auto& a : out.attributes) a.keyword = std::u16string(until_nul(a.keyword));
  return out;
}

// Expects a record that went through `normalized`, so that the lengths tested here are those of
// the texts that get stored. The order of the tests decides which code a record with several
// errors receives.
std::uint32_t check_record(const Credential& c) {
  // CRED_FLAGS_USERNAME_TARGET passes this mask on purpose: it is a known flag used with the wrong
  // kind, so it gets ERROR_INVALID_PARAMETER further down, while an unknown bit such as 0x8 gets
  // ERROR_INVALID_FLAGS.
  if ((c.flags & ~(CRED_FLAGS_PROMPT_NOW | CRED_FLAGS_USERNAME_TARGET)) != 0) {
    return ERROR_INVALID_FLAGS;
  }
  // Types 0 and 7 are no types at all and give ERROR_INVALID_PARAMETER; types 2 to 6 exist but are
  // not kept here, so the next test answers ERROR_NOT_SUPPORTED.
  if (c.type == 0 || c.type >= CRED_TYPE_MAXIMUM) return ERROR_INVALID_PARAMETER;
  if (c.type != CRED_TYPE_GENERIC) return ERROR_NOT_SUPPORTED;
  // The user name stands for the target only in the domain kinds.
  if ((c.flags & CRED_FLAGS_USERNAME_TARGET) != 0) return ERROR_INVALID_PARAMETER;
  if (c.target_name.empty() || c.target_name.size() > CRED_MAX_GENERIC_TARGET_NAME_LENGTH) {
    return ERROR_INVALID_PARAMETER;
  }
  if (c.persist < CRED_PERSIST_SESSION || c.persist > CRED_PERSIST_ENTERPRISE) {
    return ERROR_INVALID_PARAMETER;
  }
  if (c.credential_blob.size() > CRED_MAX_CREDENTIAL_BLOB_SIZE) return ERROR_INVALID_PARAMETER;
  if (c.user_name.size() > CRED_MAX_USERNAME_LENGTH) return ERROR_INVALID_PARAMETER;
  if (c.comment.size() > CRED_MAX_STRING_LENGTH) return ERROR_INVALID_PARAMETER;
  if (c.target_alias.size() > CRED_MAX_STRING_LENGTH) return ERROR_INVALID_PARAMETER;
  if (c.attributes.size() > CRED_MAX_ATTRIBUTES) return ERROR_INVALID_PARAMETER;
  for (const auto& a : c.attributes) {
    // An attribute must have a keyword, but its value may be empty.
    if (a.keyword.empty() || a.keyword.size() > CRED_MAX_STRING_LENGTH) {
      return ERROR_INVALID_PARAMETER;
    }
    if (a.flags != 0) return ERROR_INVALID_FLAGS;
    if (a.value.size() > CRED_MAX_VALUE_SIZE) return ERROR_INVALID_PARAMETER;
  }
  // A text that `to_utf8` cannot convert has to be refused here, because `to_json` dereferences
  // the result of the same conversion without testing it.
  for (const auto* text : {&c.target_name, &c.comment, &c.target_alias, &c.user_name}) {
    if (!to_utf8(*text)) return ERROR_INVALID_PARAMETER;
  }
  for (const auto& a : c.attributes) {
    if (!to_utf8(a.keyword)) return ERROR_INVALID_PARAMETER;
  }
  return ERROR_SUCCESS;
}

// Expects a target already cut at its first NUL. Unlike `check_record` it lets types 2 to 6 pass:
// `cred_write` stores none of them, so looking one up normally ends in ERROR_NOT_FOUND.
std::uint32_t check_lookup(std::u16string_view target, std::uint32_t type, std::uint32_t flags) {
  if (flags != 0) return ERROR_INVALID_FLAGS;
  if (type == 0 || type >= CRED_TYPE_MAXIMUM) return ERROR_INVALID_PARAMETER;
  if (target.empty() || target.size() > CRED_MAX_GENERIC_TARGET_NAME_LENGTH) {
    return ERROR_INVALID_PARAMETER;
  }
  return ERROR_SUCCESS;
}

// --- The file ------------------------------------------------------------------------------

// The file holds something that is not a vault. Only `load` gives it, and every call turns it
// into a recovery (`set_aside`) rather than a failure: a vault that stays unreadable would
// lock every later sign-in and sign-out out for good.
constexpr std::uint32_t kVaultUnreadable = ERROR_NO_SUCH_LOGON_SESSION;

// Relies on every text converting to UTF-8, which `check_record` tests for new records. Bytes go
// in as hex since a JSON string cannot hold arbitrary ones. The keys must match those `from_json`
// asks for, or the next `load` finds the vault unreadable.
nlohmann::json to_json(const Credential& c) {
  nlohmann::json attrs = nlohmann::json::array();
  for (const auto& a : c.attributes) {
    attrs.push_back(
        {{"keyword", *to_utf8(a.keyword)}, {"flags", a.flags}, {"value", to_hex(a.value)}});
  }
  nlohmann::json j = nlohmann::json::object();
  j["type"] = c.type;
  j["targetName"] = *to_utf8(c.target_name);
  j["flags"] = c.flags;
  j["comment"] = *to_utf8(c.comment);
  j["lastWritten"] = c.last_written;
  j["blob"] = to_hex(c.credential_blob);
  j["persist"] = c.persist;
  j["attributes"] = std::move(attrs);
  j["targetAlias"] = *to_utf8(c.target_alias);
  j["userName"] = *to_utf8(c.user_name);
  return j;
}

// A missing key and a value that is not a string both give nullopt, so `from_json` need not tell
// them apart.
std::optional<std::u16string> text_field(const nlohmann::json& j, const char* key) {
  const auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return std::nullopt;
  return to_utf16(it->get_ref<const std::string&>());
}

// Without the integer test, `get` would throw on a string and cut a fraction: "1" and 1.5 are both
// refused here, as is true.
template <typename T>
std::optional<T> number_field(const nlohmann::json& j, const char* key) {
  const auto it = j.find(key);
  if (it == j.end() || !it->is_number_integer()) return std::nullopt;
  return it->get<T>();
}

std::optional<std::vector<std::uint8_t>> hex_field(const nlohmann::json& j, const char* key) {
  const auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return std::nullopt;
  return from_hex(it->get_ref<const std::string&>());
}

// Takes a record whole or not at all: a missing key or wrong type in a field, attributes included,
// gives nullopt. Extra keys are ignored, and the next store drops them because `to_json` writes
// only the keys it knows.
std::optional<Credential> from_json(const nlohmann::json& j) {
  if (!j.is_object()) return std::nullopt;
  Credential c;
  auto type = number_field<std::uint32_t>(j, "type");
  auto flags = number_field<std::uint32_t>(j, "flags");
  auto persist = number_field<std::uint32_t>(j, "persist");
  auto written = number_field<std::int64_t>(j, "lastWritten");
  auto target = text_field(j, "targetName");
  auto comment = text_field(j, "comment");
  auto alias = text_field(j, "targetAlias");
  auto user = text_field(j, "userName");
  auto blob = hex_field(j, "blob");
  const auto attrs = j.find("attributes");
  // The comparison with end() has to stand before is_array(), which dereferences the iterator.
  if (!type || !flags || !persist || !written || !target || !comment || !alias || !user || !blob ||
      attrs == j.end() || !attrs->is_array()) {
    return std::nullopt;
  }
  for (const auto& a : *attrs) {
    if (!a.is_object()) return std::nullopt;
    auto keyword = text_field(a, "keyword");
    auto aflags = number_field<std::uint32_t>(a, "flags");
    auto value = hex_field(a, "value");
    if (!keyword || !aflags || !value) return std::nullopt;
    c.attributes.push_back({std::move(*keyword), *aflags, std::move(*value)});
  }
  c.type = *type;
  c.flags = *flags;
  c.persist = *persist;
  c.last_written = *written;
  c.target_name = std::move(*target);
  c.comment = std::move(*comment);
  c.target_alias = std::move(*alias);
  c.user_name = std::move(*user);
  c.credential_blob = std::move(*blob);
  return c;
}

// Owns one descriptor and closes it at the end of the scope, so the early returns in `load` and
// `store` need no close of their own; -1 means nothing is owned. Copying is off because a second
// owner would close the same number again, by then perhaps another open file.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // The caller must close what it gets. `store` uses this to see the result of close, `VaultLock`
  // to hand the lock to a new owner.
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

std::uint32_t errno_code(int err) {
  return win32_from_errno(err);
}

// An armed fault of `operation` as the Win32 code these calls report.
std::optional<std::uint32_t> fault(std::string_view operation) {
  const auto code = faults::take(operation);
  if (!code) return std::nullopt;
  // A code that has a Win32 equivalent is reported as that one; any other keeps its 32 bits, read
  // as unsigned.
  if (const auto win32 = win32_of_hresult(*code)) return *win32;
  return static_cast<std::uint32_t>(*code);
}

// Makes the per-user folder and its missing parents; the vault's own folder is the user's
// alone.
std::uint32_t ensure_folder(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::path partial;
  // Goes down from the root: for /home/u/.local it tries "/", "/home", "/home/u" and then the full
  // path. A level that exists answers EEXIST and is passed over, which also lets two processes
  // make the folder at the same time.
  for (const auto& part : folder) {
    partial /= part;
    if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) return errno_code(errno);
  }
  struct stat st {};
  // EEXIST above may also have stood for a plain file, hence the directory test below. stat
  // follows links, so owner and mode are those of the folder finally reached.
  if (::stat(folder.c_str(), &st) != 0) return errno_code(errno);
  if (!S_ISDIR(st.st_mode)) return ERROR_PATH_NOT_FOUND;
  // Secrets never go into a folder whose owner is someone else.
  if (st.st_uid != ::geteuid()) return ERROR_ACCESS_DENIED;
  // mkdir leaves an existing folder's mode alone, so it is set here. The mask 07777 includes the
  // setuid, setgid and sticky bits: 02700 is reset to 0700 as well.
  if ((st.st_mode & 07777) != 0700 && ::chmod(folder.c_str(), 0700) != 0) return errno_code(errno);
  return ERROR_SUCCESS;
}

// The credentials of the vault in their writing order; none when there is no file yet.
tl::expected<std::vector<Credential>, std::uint32_t> load(const std::filesystem::path& file) {
  Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    // A missing file is an empty vault rather than an error: this is the state before the first
    // write and after `set_aside`.
    if (errno == ENOENT) return std::vector<Credential>{};
    return tl::unexpected(errno_code(errno));
  }
  std::string text;
  char buffer[8192];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, because the calls that follow may change errno. Part of the vault may already
      // be in `text` and `buffer`, so this path wipes both.
      const int err = errno;
      wipe(text);
      explicit_bzero(buffer, sizeof buffer);
      return tl::unexpected(errno_code(err));
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  // The chunks read last are still in the stack buffer after the loop, so wiping `text` alone
  // would not be enough.
  explicit_bzero(buffer, sizeof buffer);
  // With exceptions turned off, a syntax error gives a discarded value, so an empty or truncated
  // file ends in kVaultUnreadable instead of a throw. `text` is wiped before the first of those
  // returns.
  nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  wipe(text);
  std::vector<Credential> out;
  if (j.is_discarded() || !j.is_object()) return tl::unexpected(kVaultUnreadable);
  const auto version = number_field<int>(j, "version");
  const auto list = j.find("credentials");
  if (!version || *version != kFormatVersion || list == j.end() || !list->is_array()) {
    return tl::unexpected(kVaultUnreadable);
  }
  for (const auto& item : *list) {
    auto c = from_json(item);
    // One bad record makes the whole file unreadable. Skipping it instead would let the next
    // `store` erase that credential for good.
    if (!c) return tl::unexpected(kVaultUnreadable);
    out.push_back(std::move(*c));
  }
  return out;
}

// write may take fewer bytes than offered, so the loop continues at `done`: if the first call
// takes 4096 of 10000 bytes, the second offers the remaining 5904. An interrupted call is repeated
// from the same place.
std::uint32_t write_all(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno_code(errno);
    }
    done += static_cast<std::size_t>(n);
  }
  return ERROR_SUCCESS;
}

// Replaces the vault file whole: a temporary sibling, fsync, rename, then the folder's fsync.
std::uint32_t store(const std::filesystem::path& file, const std::vector<Credential>& creds) {
  // The caller holds the vault's lock and passes the complete list: a credential missing from
  // `creds` is gone from the file afterwards.
  nlohmann::json list = nlohmann::json::array();
  for (const auto& c : creds) list.push_back(to_json(c));
  std::string text =
      nlohmann::json{{"version", kFormatVersion}, {"credentials", std::move(list)}}.dump(2);
  text += '\n';

  std::random_device rd;
  // The file lies in the vault's own folder because rename cannot cross file systems. After the
  // prefix come only digits and hyphens, as in "credentials.json.tmp-412-77";
  // `remove_stale_temp_files` would not recognize a leftover with other characters.
  const auto tmp = file.parent_path() / (std::string(kTempPrefix) + std::to_string(::getpid()) +
                                         "-" + std::to_string(rd()));
  // O_EXCL refuses a name that already exists, even as a symbolic link, so the secrets go into a
  // file this call has made.
  Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (fd.get() < 0) {
    wipe(text);
    return errno_code(errno);
  }
  // The argument is worked out before the body runs, so the reported code is that of the failed
  // step and not of the unlink.
  auto fail = [&](std::uint32_t code) {
    ::unlink(tmp.c_str());
    wipe(text);
    return code;
  };
  // The umask cuts the mode given to open; fchmod sets exactly 0600 whatever the umask is.
  if (::fchmod(fd.get(), 0600) != 0) return fail(errno_code(errno));
  if (auto rc = write_all(fd.get(), text); rc != ERROR_SUCCESS) return fail(rc);
  // The data has to be on disk before the rename, or a power cut could leave the vault's name on
  // an empty or partial file.
  if (::fsync(fd.get()) != 0) return fail(errno_code(errno));
  // `release` keeps the destructor from closing the number a second time. Some file systems report
  // a failed write only at close, so the result counts.
  if (::close(fd.release()) != 0) return fail(errno_code(errno));
  // Where a writer that dies leaves the old file and a stray temp file behind.
  if (const auto code = fault("CredWriteW.commit")) return fail(*code);
  if (::rename(tmp.c_str(), file.c_str()) != 0) return fail(errno_code(errno));
  wipe(text);
  // The new vault is already in place, so failing to open or sync the folder does not fail the
  // call. The fsync is there to make the rename itself survive a power cut.
  Fd dir(::open(file.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() >= 0) ::fsync(dir.get());
  return ERROR_SUCCESS;
}

// Holds the vault's lock file for one read-modify-write.
class VaultLock {
 public:
  static tl::expected<VaultLock, std::uint32_t> take(const std::filesystem::path& folder) {
    const auto path = folder / kLockName;
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return tl::unexpected(errno_code(errno));
    // Waits without a time limit, and a signal only repeats the wait. The lock belongs to this
    // open description, so two threads of one process exclude each other too.
    while (::flock(fd, LOCK_EX) != 0) {
      if (errno != EINTR) {
        const int err = errno;
        ::close(fd);
        return tl::unexpected(errno_code(err));
      }
    }
    return VaultLock(fd);
  }
  // Leaves -1 in the source; otherwise its destructor would close the descriptor and drop the lock
  // while the new owner relies on it.
  VaultLock(VaultLock&& other) noexcept : fd_(other.fd_.release()) {}
  VaultLock& operator=(VaultLock&&) = delete;

 private:
  explicit VaultLock(int fd) : fd_(fd) {}
  // Closing it is the unlock. The lock file is left in place, because after a removal two writers
  // could hold locks on different inodes.
  Fd fd_;
};

// Gives 16 characters with the year first, so the names of files set aside sort by time.
std::string utc_stamp() {
  const std::time_t now = std::time(nullptr);
  std::tm parts{};
  ::gmtime_r(&now, &parts);
  char text[32];
  std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &parts);
  return text;
}

// Moves an unreadable vault out of the way, kept whole under a name of its own (the user's
// alone: it may hold secrets), so the vault starts empty. Called with the lock held.
std::uint32_t set_aside(const std::filesystem::path& file) {
  const std::string base = std::string(kAsidePrefix) + utc_stamp();
  // Two files set aside within one second want the same name: the first takes the bare base, the
  // next ones add "-2", "-3" and so on up to "-999".
  for (int n = 1; n < 1000; ++n) {
    const auto aside = file.parent_path() / (n == 1 ? base : fmt::format("{}-{}", base, n));
    // RENAME_NOREPLACE tests and renames in one step. A plain rename would overwrite a vault that
    // was kept earlier under the same name.
    if (::renameat2(AT_FDCWD, file.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) != 0) {
      if (errno == EEXIST) continue;
      return errno_code(errno);
    }
    ::chmod(aside.c_str(), 0600);
    log::warn(kTarget,
              "the credential vault could not be read; it was set aside and an empty one begun",
              {log::display("kept", aside.string())});
    return ERROR_SUCCESS;
  }
  return ERROR_ALREADY_EXISTS;
}

// The vault's credentials for a writer holding the lock: stale temp files are gone first, and
// an unreadable file is set aside, so a write or delete always finds a vault it can work on.
tl::expected<std::vector<Credential>, std::uint32_t> load_for_writing(
    const std::filesystem::path& file) {
  // This depends on the lock: a running writer has its temp file only while it holds the lock, so
  // whatever is found here was left by one that ended early.
  sync_roots::remove_stale_temp_files(file.parent_path().string(), kTempPrefix);
  auto creds = load(file);
  // Only an unreadable file leads to recovery. Other errors, such as a refused open, go back to
  // the caller and leave the vault where it is.
  if (creds || creds.error() != kVaultUnreadable) return creds;
  if (const auto rc = set_aside(file); rc != ERROR_SUCCESS) return tl::unexpected(rc);
  return std::vector<Credential>{};
}

// Gives the position rather than a copy, so that the writers can replace or erase the record. The
// first match wins; `cred_write` replaces a match instead of adding a second one.
std::optional<std::size_t> find(const std::vector<Credential>& creds, std::u16string_view target,
                                std::uint32_t type) {
  for (std::size_t i = 0; i < creds.size(); ++i) {
    if (creds[i].type == type && same_target(creds[i].target_name, target)) return i;
  }
  return std::nullopt;
}

// Unlike the overload for strings, this leaves the size as it was: the vector is full of zeros
// afterwards, not empty.
void wipe(std::vector<std::uint8_t>& bytes) {
  if (!bytes.empty()) explicit_bzero(bytes.data(), bytes.size());
}

void wipe(std::vector<Credential>& creds) {
  for (auto& c : creds) wipe(c.credential_blob);
}

// Wipes the blobs of a list when it leaves scope.
struct Wiped {
  // A reference, so the list must outlive the guard. Callers declare the guard after the list;
  // destruction in reverse order then wipes before the memory is freed.
  std::vector<Credential>& creds;
  ~Wiped() { wipe(creds); }
};

std::optional<std::filesystem::path> absolute_env(const char* name) {
  const char* value = std::getenv(name);
  // An empty or relative value counts as unset, since the vault's place would otherwise change
  // with the current directory.
  if (value == nullptr || *value != '/') return std::nullopt;
  return std::filesystem::path(value);
}

}  // namespace

tl::expected<std::filesystem::path, std::uint32_t> credential_vault_path() {
  if (auto state = absolute_env("XDG_STATE_HOME")) return *state / "yavorn-host" / kVaultName;
  if (auto home = absolute_env("HOME")) {
    return *home / ".local" / "state" / "yavorn-host" / kVaultName;
  }
  return tl::unexpected(ERROR_NO_SUCH_LOGON_SESSION);
}

tl::expected<Credential, std::uint32_t> cred_read(std::u16string_view target_name,
                                                  std::uint32_t type, std::uint32_t flags) {
  if (const auto code = fault("CredReadW")) return tl::unexpected(*code);
  // The same cut that `normalized` makes on a stored target, so that both sides of the comparison
  // have the same form.
  const auto target = until_nul(target_name);
  if (auto rc = check_lookup(target, type, flags); rc != ERROR_SUCCESS) return tl::unexpected(rc);
  const auto file = credential_vault_path();
  if (!file) return tl::unexpected(file.error());
  // A rename replaces the file whole, so a reader needs no lock; only setting an unreadable
  // file aside does, and it looks again under the lock (a writer may have replaced it).
  auto creds = load(*file);
  if (!creds && creds.error() == kVaultUnreadable) {
    // Held only inside this block; the list loaded under it is searched after the lock is gone.
    auto lock = VaultLock::take(file->parent_path());
    if (!lock) return tl::unexpected(lock.error());
    creds = load(*file);
    if (!creds && creds.error() == kVaultUnreadable) {
      if (const auto rc = set_aside(*file); rc != ERROR_SUCCESS) return tl::unexpected(rc);
      // Once the file is set aside the vault is empty, so the caller gets the answer for a missing
      // credential.
      return tl::unexpected(ERROR_NOT_FOUND);
    }
  }
  if (!creds) return tl::unexpected(creds.error());
  // Has to follow the test above, since only a successful result may be dereferenced. The copy
  // returned at the end is made before the guard wipes the list.
  Wiped guard{*creds};
  const auto at = find(*creds, target, type);
  if (!at) return tl::unexpected(ERROR_NOT_FOUND);
  return (*creds)[*at];
}

std::uint32_t cred_write(const Credential& credential, std::uint32_t flags) {
  if (const auto code = fault("CredWriteW")) return *code;
  if ((flags & ~CRED_PRESERVE_CREDENTIAL_BLOB) != 0) return ERROR_INVALID_FLAGS;
  Credential record = normalized(credential);
  if (auto rc = check_record(record); rc != ERROR_SUCCESS) return rc;
  const auto file = credential_vault_path();
  if (!file) return file.error();
  // The folder must exist before the lock file can be created in it.
  if (auto rc = ensure_folder(file->parent_path()); rc != ERROR_SUCCESS) return rc;
  auto lock = VaultLock::take(file->parent_path());
  if (!lock) return lock.error();
  auto creds = load_for_writing(*file);
  if (!creds) return creds.error();
  Wiped guard{*creds};
  const auto at = find(*creds, record.target_name, record.type);
  // With this flag the stored blob replaces the one passed in, so there must be a stored record to
  // take it from.
  if ((flags & CRED_PRESERVE_CREDENTIAL_BLOB) != 0) {
    if (!at) return ERROR_NOT_FOUND;
    record.credential_blob = (*creds)[*at].credential_blob;
  }
  record.last_written = filetime_now();
  // A replaced record keeps its place in the file but takes the letter case of the new target
  // name; a new record goes last. `record` is copied rather than moved, so its blob is still there
  // to be wiped below.
  if (at) {
    (*creds)[*at] = record;
  } else {
    creds->push_back(record);
  }
  wipe(record.credential_blob);
  return store(*file, *creds);
}

std::uint32_t cred_delete(std::u16string_view target_name, std::uint32_t type,
                          std::uint32_t flags) {
  if (const auto code = fault("CredDeleteW")) return *code;
  const auto target = until_nul(target_name);
  if (auto rc = check_lookup(target, type, flags); rc != ERROR_SUCCESS) return rc;
  const auto file = credential_vault_path();
  if (!file) return file.error();
  std::error_code ec;
  // Deleting from a vault that was never made should leave nothing behind, and `ensure_folder`
  // below would create the folder.
  if (!std::filesystem::exists(file->parent_path(), ec)) return ERROR_NOT_FOUND;
  if (auto rc = ensure_folder(file->parent_path()); rc != ERROR_SUCCESS) return rc;
  auto lock = VaultLock::take(file->parent_path());
  if (!lock) return lock.error();
  auto creds = load_for_writing(*file);
  if (!creds) return creds.error();
  Wiped guard{*creds};
  const auto at = find(*creds, target, type);
  if (!at) return ERROR_NOT_FOUND;
  // Wiped before the erase, because the guard reaches only the records still in the list.
  wipe((*creds)[*at].credential_blob);
  creds->erase(creds->begin() + static_cast<std::ptrdiff_t>(*at));
  return store(*file, *creds);
}

}  // namespace yavorn::host
