#pragma once
// The one shared record of the running agent: its configuration, its long-lived services, the
// sync loop's wake signal and the status the control channel reports. Built once at start-up
// and shared by reference count with the control channel, the sync loop and the local watch.
//
// The configuration and the services never change after construction and need no lock. Each
// mutable status field has its own lock, held for one read, copy or update and never across a
// wait; where several are held together they are taken in this order: last error, launch
// summary, withdrawals, unannounced withdrawals.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/credential_store.h"
#include "base/engine_error.h"
#include "base/wake_signal.h"
#include "engine/pass_gate.h"
#include "engine/records.h"
#include "platform/platform.h"
#include "remote/client_slot.h"
#include "state/store.h"
#include "sync/pass_summary.h"
#include "sync/sync_settings.h"
#include "sync/sync_state.h"
#include "writeback/writeback.h"

namespace yavorn::engine {

class Engine {
 public:
  // Whole seconds since the Unix epoch, 0 before 1970: the `at` of the status records.
  using Clock = std::function<std::int64_t()>;

  // Builds the write-back (with this computer's device name) and an empty sync-state memory.
  // Cannot fail. An empty clock is the system clock.
  static std::shared_ptr<Engine> create(state::Store store,
                                        std::shared_ptr<platform::Platform> platform,
                                        std::shared_ptr<CredentialStore> credentials,
                                        std::shared_ptr<remote::ClientSlot> client,
                                        std::filesystem::path roots_dir, std::string api_base,
                                        Clock clock = {});

  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // The folder that holds one root folder per organisation.
  const std::filesystem::path roots_dir;
  // The configured service base URL, exactly as given.
  const std::string api_base;
  const sync::SyncSettings settings;
  const state::Store store;
  const std::shared_ptr<platform::Platform> platform;
  const std::shared_ptr<CredentialStore> credentials;
  const std::shared_ptr<remote::ClientSlot> client;
  const std::shared_ptr<writeback::Writeback> writeback;
  const std::shared_ptr<sync::SyncState> sync_state;

  // The sync loop's passes run inside it; `drive.remove` holds it.
  PassGate& passes() { return passes_; }

  // Wakes the sync loop; a wake while it does not wait is kept (once) for its next wait.
  void wake() { wake_signal_.wake(); }
  WakeSignal& wake_signal() { return wake_signal_; }

  // Whole seconds since the Unix epoch by the engine's clock.
  std::int64_t now() const { return clock_(); }

  std::optional<std::string> last_error() const;
  void set_last_error(std::optional<std::string> text);

  bool syncing() const { return syncing_.load(); }
  void set_syncing(bool on) { syncing_.store(on); }

  std::optional<LaunchSummary> launch_summary() const;
  // Every withdrawal recorded since start, announced or not.
  std::vector<Withdrawal> withdrawals() const;
  // "drive.remove": no launch summary (and nothing left to announce) and no withdrawals.
  void clear_launch_summary();
  void clear_withdrawals();

  // The status as it stands: the `status` command's answer and the sync loop's status event.
  // Holds the last-error, launch-summary and withdrawals locks together while it reads; a store
  // failure ends it with that error. Changes nothing.
  Result<StatusReport> status_report() const;

  // Adds the launch counts of the organisations' first passes since start.
  void add_to_launch_summary(const std::vector<sync::OrganisationResult>& results);
  // The launch summary when it changed since the last call, else none.
  std::optional<LaunchSummary> announce_launch_summary();
  // One withdrawal per retraction or project-removal report of the results; the write-back
  // forgets what it held about the removed areas.
  void record_withdrawal(const std::vector<sync::OrganisationResult>& results);
  // The withdrawals recorded since the last call, oldest first.
  std::vector<Withdrawal> take_unannounced_withdrawals();

 private:
  Engine(state::Store store, std::shared_ptr<platform::Platform> platform,
         std::shared_ptr<CredentialStore> credentials, std::shared_ptr<remote::ClientSlot> client,
         std::filesystem::path roots_dir, std::string api_base,
         std::shared_ptr<writeback::Writeback> writeback, Clock clock);

  void add_withdrawal(Withdrawal withdrawal);

  const Clock clock_;
  WakeSignal wake_signal_;
  PassGate passes_;

  mutable std::mutex last_error_mutex_;
  std::optional<std::string> last_error_;
  mutable std::mutex launch_summary_mutex_;
  std::optional<LaunchSummary> launch_summary_;
  mutable std::mutex withdrawals_mutex_;
  std::vector<Withdrawal> withdrawals_;
  mutable std::mutex unannounced_withdrawals_mutex_;
  std::vector<Withdrawal> unannounced_withdrawals_;
  std::atomic<bool> syncing_{false};
  std::atomic<bool> launch_summary_unannounced_{false};
};

// The installed client's base URL as the status shows it: its text with every trailing "/"
// removed.
std::string client_api_base(const remote::RemoteClient& client);

}  // namespace yavorn::engine
