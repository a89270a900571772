#pragma once
// The one place that reads, writes and deletes the sign-in credential the agent keeps between
// runs. One store is built at start-up and shared (std::shared_ptr) by the engine and by every
// service client built from a credential; the maintenance mode builds its own.
//
// `KeyringCredentialStore` keeps the credential as a generic credential of the host's
// credential vault (host/user/credentials.h), target "sync-engine.Yavorn Desktop Sync", user
// "sync-engine", its blob the credential's compact JSON text in UTF-16LE (at most 2560 bytes).
// Every operation builds the entry afresh; nothing is kept open between calls.
//
// Not-found is never an error: `load` gives none, `clear` succeeds.
//
// A credential whose API base holds user information ("user:password@") is neither saved nor
// loaded: EngineError::Other "api base: {rule}" (`api_base_user_info_refusal`, base/url.h),
// which never quotes the URL. A stored one stays where it is.
//
// The compare-and-write forms exist for a service client that may no longer be the installed
// one: a late token refresh of an old client must not overwrite a newer sign-in, and its
// refused grant must not undo one (nor re-create a credential after a sign-out). They check the
// stored credential and write under one lock, which also excludes `save` and `clear` of this
// and of other processes of the same user.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/engine_error.h"
#include "base/stored_credential.h"

namespace yavorn {

class CredentialStore {
 public:
  virtual ~CredentialStore() = default;

  // None when nothing is stored. A stored text that does not read as a credential gives
  // EngineError::Decode and stays where it is; a vault failure gives EngineError::Keyring.
  virtual Result<std::optional<StoredCredential>> load() = 0;
  // Creates or replaces the stored credential.
  virtual Result<void> save(const StoredCredential& credential) = 0;
  // Deletes the stored credential; nothing stored counts as success.
  virtual Result<void> clear() = 0;

  // Replaces the stored credential with `credential` only while the stored one equals
  // `expected` (all three fields). True when written; false when something else, or nothing,
  // is stored, which is then left as it is. `expected` is the credential as this caller last
  // knew it stored: the one it was built from, then each one it saved with this call.
  virtual Result<bool> save_if_current(const StoredCredential& expected,
                                       const StoredCredential& credential) = 0;
  // Deletes the stored credential only while it equals `expected`. True when deleted; false
  // when something else, or nothing, is stored.
  virtual Result<bool> clear_if_current(const StoredCredential& expected) = 0;
};

// The credential's JSON text both ways. The wire layer owns that text and sits above this
// one, so whoever builds the store hands it in:
//   KeyringCredentialStore({wire::write_stored_credential, wire::read_stored_credential})
struct StoredCredentialText {
  std::function<std::string(const StoredCredential&)> write;
  // EngineError::Decode with the reader's message and position on a refusal.
  std::function<Result<StoredCredential>(std::string_view)> read;
};

class KeyringCredentialStore final : public CredentialStore {
 public:
  // The fixed names of the agent's vault entry.
  static constexpr const char* kService = "Yavorn Desktop Sync";
  static constexpr const char* kAccount = "sync-engine";

  // Touches nothing and cannot fail.
  explicit KeyringCredentialStore(StoredCredentialText text);

  Result<std::optional<StoredCredential>> load() override;
  Result<void> save(const StoredCredential& credential) override;
  Result<void> clear() override;
  Result<bool> save_if_current(const StoredCredential& expected,
                               const StoredCredential& credential) override;
  Result<bool> clear_if_current(const StoredCredential& expected) override;

 private:
  StoredCredentialText text_;
  std::string service_;
  std::string account_;
};

}  // namespace yavorn
