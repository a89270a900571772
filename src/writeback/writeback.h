#pragma once
// The write-back's shared state: the handles it acts through (store, platform adapter, client
// slot), this computer's label for copy names, the size limits, what it remembers in memory
// (uploads in progress, refused uploads and changes, organisations whose projects must be
// asked for again), and a weak handle on the control channel's outgoing queue for its events.
//
// Each collection sits behind its own lock, held for one lookup or update and never across a
// call to the store, the platform, the service or the queue.
//
// This build carries the record, its events and its memory; deciding local changes and
// sending them to the service are not built yet, so `scan_local_changes` queues nothing and
// leaves the handed-over paths where they are.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/engine_error.h"
#include "base/event_queue.h"
#include "platform/platform.h"
#include "remote/client_slot.h"
#include "state/store.h"
#include "writeback/records.h"

namespace yavorn::writeback {

// The one-line progress text of the "transfers" event; none for an empty list.
std::optional<std::string> transfers_message(const std::vector<Transfer>& transfers);

class Writeback {
 public:
  static constexpr std::uint64_t kPartSize = 16ull * 1024 * 1024;
  static constexpr std::uint64_t kSingleRequestLimit = 50ull * 1024 * 1024;
  static constexpr std::uint64_t kMaxUploadSize = 5ull * 1024 * 1024 * 1024;

  // Cannot fail. The device label is made from `device_name`.
  static std::shared_ptr<Writeback> create(state::Store store,
                                           std::shared_ptr<platform::Platform> platform,
                                           std::shared_ptr<remote::ClientSlot> client,
                                           std::string_view device_name);

  const std::string& device_label() const { return device_label_; }
  const state::Store& store() const { return store_; }
  const std::shared_ptr<platform::Platform>& platform() const { return platform_; }
  const std::shared_ptr<remote::ClientSlot>& client() const { return client_; }

  // Keeps a weak handle on the sender's queue in place of an earlier one; it does not keep the
  // queue open.
  void set_event_sender(const EventSender& sender);
  // Sends one event while the queue is open and has an ordinary sender; else drops it.
  void emit(nlohmann::json event);

  // The enabled organisations with a root folder and a delta cursor, in name order.
  Result<std::vector<platform::DriveRoot>> attached_organisations() const;
  // Carries queued operations to the service: nothing without an installed client, else the
  // attached organisations are read (a store failure is the result). `completed` names the
  // organisations whose pass completed in this sync pass. This build sends nothing yet: the
  // number of operations carried out is 0.
  Result<std::uint64_t> drain(const std::set<std::string, std::less<>>& completed,
                              std::stop_token stop = {});
  // One run of the intake over the attached organisations: the number of local changes it
  // turned into queued write operations. Fails only when the organisations cannot be read.
  Result<std::uint64_t> scan_local_changes();

  // Snapshots, in the order of the write-back's own maps.
  std::vector<Transfer> transfers() const;
  std::vector<RefusedUpload> refused_uploads() const;

  // {"event":"transfers","message":...,"transfers":[...]} through `emit`.
  void publish_transfers();
  // {"event":"refused-uploads","message":...,"refusedUploads":[...]} through `emit`.
  void publish_refused_uploads(std::optional<std::string> message);

  // Drop the refused uploads and refused local changes of the organisation (or of those of its
  // paths that equal or lie under one of `folders`); the list is sent anew when a refused
  // upload was among them.
  void forget_organisation(std::string_view organisation_id);
  void forget_under(std::string_view organisation_id, const std::vector<std::string>& folders);

  // The organisations whose project inbox was not found, in byte order; the set is emptied.
  std::vector<std::string> take_inbox_recheck_orgs();

 private:
  using PathKey = std::pair<std::string, std::string>;

  struct RefusedEntry {
    RefusedUpload upload;
    std::uint64_t size = 0;
    std::int64_t mtime = 0;
    // Only entries the service gave a reason for are listed and announced.
    bool reported = false;
  };

  Writeback(state::Store store, std::shared_ptr<platform::Platform> platform,
            std::shared_ptr<remote::ClientSlot> client, std::string device_label);

  template <class Match>
  void forget_matching(std::string_view organisation_id, const Match& match);

  const std::string device_label_;
  const state::Store store_;
  const std::shared_ptr<platform::Platform> platform_;
  const std::shared_ptr<remote::ClientSlot> client_;

  mutable std::mutex events_mutex_;
  std::optional<WeakEventSender> events_;

  mutable std::mutex refused_uploads_mutex_;
  std::map<PathKey, RefusedEntry> refused_uploads_;

  mutable std::mutex refused_locally_mutex_;
  std::set<PathKey> refused_locally_;

  mutable std::mutex inbox_rechecks_mutex_;
  std::set<std::string> inbox_rechecks_;

  mutable std::mutex transfers_mutex_;
  std::map<std::int64_t, Transfer> transfers_;
};

}  // namespace yavorn::writeback
