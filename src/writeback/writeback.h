#pragma once
// The write-back's shared state: the handles it acts through (store, platform adapter, client
// slot), this computer's label for copy names, the size limits, what it remembers in memory
// (uploads in progress, refused uploads and changes, organisations whose projects must be
// asked for again), and a weak handle on the control channel's outgoing queue for its events.
//
// Each collection sits behind its own lock, held for one lookup or update and never across a
// call to the store, the platform, the service or the queue.
//
// The intake runs here: every 2 s the local watch calls `scan_local_changes`, which takes the
// paths the platform adapter was handed, observes each until its change has settled, and
// decides it (queue a write operation, hold a delete, keep a copy, put a read-only area back).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/engine_error.h"
#include "base/event_queue.h"
#include "base/wake_signal.h"
#include "platform/platform.h"
#include "remote/client_slot.h"
#include "remote/upload.h"
#include "state/store.h"
#include "wire/document_records.h"
#include "wire/upload_answer.h"
#include "writeback/classify.h"
#include "writeback/records.h"
#include "writeback/write_op.h"

namespace yavorn::remote {
class RemoteClient;
}

namespace yavorn::writeback {

// A 4xx status the service will answer again to the same request: all but 408 and 429.
bool is_permanent_status(std::uint16_t status);

// The one-line progress text of the "transfers" event; none for an empty list.
std::optional<std::string> transfers_message(const std::vector<Transfer>& transfers);

class Writeback;

// How far the records take the check of a queued operation's base.
struct BaseCheck {
  // Found in the records already.
  std::optional<ServiceDrift> drift;
  // The pass left a change of `id` unapplied: the service is asked.
  bool look = false;
  std::string id;
  bool folder = false;
  // The entity's base; none for a new item, whose folder is checked.
  std::optional<WriteOp::Base> base;
  // Where the operation puts the entity.
  std::string target;
};

// What a decision tells the intake.
enum class Outcome : std::uint8_t {
  // Something went into the queue, or a copy or placeholder was put in place.
  Queued,
  // The path is done with for now.
  Handled,
  // Look again once the path settles anew.
  KeepWaiting,
  // As KeepWaiting, for a new item whose folder is not recorded yet: looked at again at
  // doubling intervals, since that may take long or never happen.
  KeepWaitingForFolder,
};

// An edit that cannot be sent, to be copied into its project's inbox.
struct EditToKeep {
  std::string_view organisation_id;
  std::optional<std::string_view> entity_id;
  // The recorded name the copy's name is made from.
  std::string_view name;
  // The recorded path, for the conflict row.
  std::string_view path;
  // The local file whose bytes are copied.
  std::string_view source;
  std::optional<std::string_view> project_id;
};

// Today's date in UTC as YYYY-MM-DD, from whole seconds since the Unix epoch.
std::string today_utc(std::int64_t unix_seconds);
std::string today_utc();

// Ends a multipart upload's progress entry when the upload ends in any way.
class TransferGuard {
 public:
  TransferGuard(std::shared_ptr<Writeback> writeback, std::int64_t op_id)
      : writeback_(std::move(writeback)), op_id_(op_id) {}
  TransferGuard(TransferGuard&& other) noexcept
      : writeback_(std::move(other.writeback_)), op_id_(other.op_id_) {}
  TransferGuard& operator=(TransferGuard&&) = delete;
  TransferGuard(const TransferGuard&) = delete;
  TransferGuard& operator=(const TransferGuard&) = delete;
  ~TransferGuard();

 private:
  std::shared_ptr<Writeback> writeback_;
  std::int64_t op_id_;
};

// The text of a refusal notice: "{name} was not uploaded to Yavorn." (or "The folder {name}
// was not created in Yavorn." for "mkdir"), followed by the service's message when it says
// something readable.
std::string refusal_message(std::string_view kind, std::string_view name,
                            std::string_view service_message);

class Writeback : public std::enable_shared_from_this<Writeback> {
 public:
  using Clock = std::function<std::int64_t()>;

  static constexpr std::uint64_t kPartSize = 16ull * 1024 * 1024;
  static constexpr std::uint64_t kSingleRequestLimit = 50ull * 1024 * 1024;
  static constexpr std::uint64_t kMaxUploadSize = 5ull * 1024 * 1024 * 1024;

  // Cannot fail. The device label is made from `device_name`.
  // An empty clock is the system clock (whole seconds since the Unix epoch); it stamps
  // refusals and dates copy names.
  static std::shared_ptr<Writeback> create(state::Store store,
                                           std::shared_ptr<platform::Platform> platform,
                                           std::shared_ptr<remote::ClientSlot> client,
                                           std::string_view device_name, Clock clock = {});
  // For the end-to-end tests of the retry rules, which move the queue's time on rather than
  // wait: when YAVORN_SYNC_TEST_CLOCK_FILE names a file, the clock is the system clock plus
  // the whole seconds the file holds (read at every look; 0 while it does not read). Empty
  // (the system clock) otherwise.
  static Clock test_clock_from_environment();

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
  // Carries the due queued operations to the service and settles each row by its outcome:
  // nothing without an installed client. `completed` names the organisations whose pass
  // completed in this sync pass: only their records may show that a create sent earlier was
  // made after all. The number of operations carried out.
  Result<std::uint64_t> drain(const std::set<std::string, std::less<>>& completed,
                              std::stop_token stop = {});

  // --- Executor (the drain's parts and one driver per kind; executor and driver files).
  enum class Settled : std::uint8_t { Next, EndBatch };
  Result<std::uint64_t> drain_organisation(remote::RemoteClient& client,
                                           const platform::DriveRoot& root, bool completed,
                                           std::stop_token stop = {});
  // Whether a delete is queued of a folder that holds the entity as recorded.
  Result<bool> delete_of_folder_above(const std::string& organisation_id,
                                      std::string_view entity_id) const;
  // The paths directly in `folder` that waited for it to be made on the service are decided
  // at the intake's next look, not after their back-off.
  void release_parked_children(std::string_view organisation_id, std::string_view folder);
  // The sync pass moved a folder on the disk: the paths observed below it are observed at the
  // same place below the new one, each looked at afresh.
  void move_pending_under(std::string_view organisation_id, std::string_view from,
                          std::string_view to);
  // Where the intake last saw the entity's placeholder among the paths it observes, while it
  // has not decided that path yet.
  std::optional<std::string> observed_place(std::string_view organisation_id,
                                            std::string_view entity_id) const;
  // Queue rows removed while a batch that may hold them runs: the batch passes them over.
  void note_dropped_rows(const std::vector<std::int64_t>& ids);
  bool take_dropped_row(std::int64_t id);
  // Up to `count` due rows the batch does not hold, in queue order.
  Result<std::vector<state::PendingOp>> due_after_batch(const std::string& organisation_id,
                                                        const std::vector<state::PendingOp>& batch,
                                                        std::size_t count) const;
  // After a full batch: whether the next one would take a row this one did not.
  Result<bool> more_due_after(const std::string& organisation_id,
                              const std::vector<state::PendingOp>& batch) const;
  // None when the operation may go on, else the path to hand back to the intake.
  // The folder path when the entity is a folder and something recorded under it (or the
  // folder itself) has been moved out and that move has not reached the service yet: a queued
  // rename whose target is still on disk, or an identity the intake sees elsewhere.
  Result<std::optional<std::string>> moves_out_pending(const platform::DriveRoot& root,
                                                       std::string_view entity_id) const;
  Result<std::optional<std::string>> may_still_change(const platform::DriveRoot& root,
                                                      const WriteOp& op) const;
  // The entity whose move away from the name the operation gives an item has to reach the
  // service first (see `name_held_by`); none for an operation that names no new place.
  Result<std::optional<std::string>> name_taken_until_moved(const platform::DriveRoot& root,
                                                            const WriteOp& op,
                                                            std::int64_t op_id) const;
  // A rename that will not be carried out (refused, or its target gone on the server) leaves
  // the item where the server has it. When the folder recorded as holding it is gone here, a
  // delete of that folder would take the item with it: the item is put back, its folders
  // made again, so that the delete finds the folder back and is dropped.
  Result<void> put_back_unmoved(const platform::DriveRoot& root, const WriteOp& op) const;
  Result<void> execute(const platform::DriveRoot& root, remote::RemoteClient& client,
                       const WriteOp& op, std::int64_t op_id, std::stop_token stop = {});
  // `web_editing_at_take`: the upload's document had the co-authoring mark when the row was
  // taken, so a conflict now is not the document being open.
  Result<Settled> settle(remote::RemoteClient& client, const platform::DriveRoot& root,
                         const state::PendingOp& row, const WriteOp& op, std::string_view label,
                         const Result<void>& result, bool web_editing_at_take = false);

  Result<void> make_folder(remote::RemoteClient& client, const platform::DriveRoot& root,
                           std::int64_t op_id, std::string_view path,
                           const std::optional<std::string>& parent_folder_id,
                           std::stop_token stop = {});
  // With a base, the document is deleted only while the service still holds that revision.
  Result<void> delete_entry(remote::RemoteClient& client, const platform::DriveRoot& root,
                            std::string_view entity_id, std::stop_token stop = {},
                            const std::optional<WriteOp::Base>& base = std::nullopt);
  Result<void> upload_revision(const platform::DriveRoot& root, remote::RemoteClient& client,
                               std::int64_t op_id, std::string_view entity_id,
                               std::string_view path, std::uint64_t size, std::int64_t mtime_ms,
                               std::stop_token stop = {});
  Result<void> create_document(remote::RemoteClient& client, const platform::DriveRoot& root,
                               std::int64_t op_id, std::string_view path,
                               const std::optional<std::string>& parent_folder_id,
                               std::uint64_t size, std::int64_t mtime_ms, std::stop_token stop = {},
                               const std::optional<WriteOp::Sent>& sent = std::nullopt);
  Result<void> drop_into_inbox(const platform::DriveRoot& root, remote::RemoteClient& client,
                               std::int64_t op_id, std::string_view path,
                               std::string_view project_id, std::uint64_t size,
                               std::int64_t mtime_ms, std::stop_token stop = {},
                               const std::optional<WriteOp::Sent>& sent = std::nullopt);
  Result<void> rename_entry(remote::RemoteClient& client, const platform::DriveRoot& root,
                            std::string_view entity_id, std::string_view to,
                            std::stop_token stop = {});
  Result<void> rebase_entries_under(std::string_view organisation_id, std::string_view old_path,
                                    std::string_view new_path) const;
  // The moved item's row and, for a folder, the rows below its old path, in one transaction: a
  // kill between them would leave rows under the old place, made again as a folder next start.
  Result<void> record_move(const state::EntryRow& moved, std::string_view previous) const;
  // A rename about to be dropped (its item gone from `to`) that an earlier try carried out on
  // the service, its answer lost: the row takes `to`, with the rows below a folder. True when
  // the service has the item there.
  Result<bool> record_rename_service_has(remote::RemoteClient& client,
                                         const platform::DriveRoot& root, state::EntryRow entry,
                                         std::string_view to, std::stop_token stop);
  Result<void> move_local(const platform::DriveRoot& root, const state::EntryRow& entry,
                          std::string_view target) const;
  // After a move's 404: when it is the folder moved into that the service no longer has, its
  // record goes and the folder here is handed over to be made again, and true.
  Result<bool> forget_gone_target_folder(remote::RemoteClient& client,
                                         const platform::DriveRoot& root,
                                         std::string_view folder_id, std::string_view to,
                                         std::stop_token stop);

  // True when the file is there, no link, with exactly this size and modification time.
  Result<bool> unchanged_since(const platform::DriveRoot& root, std::string_view path,
                               std::uint64_t size, std::int64_t mtime_ms) const;
  static Result<void> check_upload_size(std::uint64_t size);
  Result<std::string> local_checksum(const platform::DriveRoot& root, std::string_view path,
                                     std::uint64_t size) const;
  // The earlier session of the operation to carry on, if any, and the upload's progress entry.
  Result<std::pair<std::optional<state::UploadSession>, TransferGuard>> resumable_session(
      std::int64_t op_id, const platform::DriveRoot& root, std::string_view path,
      const remote::UploadPlan& plan, std::int64_t mtime_ms);
  std::int64_t now_seconds() const;

  // A service answer to a create, drop or new folder whose local finish has not been done yet;
  // a later try only finishes it.
  using KeptAnswer = std::variant<wire::DriveCreated, wire::InboxDropped, wire::FolderCreated>;
  std::optional<KeptAnswer> kept_answer(std::int64_t op_id) const;
  // Keeps the answer, or with none forgets it and that the item may have been made.
  void keep_answer(std::int64_t op_id, std::optional<KeptAnswer> answer);
  // Whether a send of the operation may have made the item on the service.
  bool may_have_made(std::int64_t op_id) const;
  void note_may_have_made(std::int64_t op_id);
  // True the first time this process takes the row: a row that was sent by an earlier run
  // may have made its item, whatever became of that run.
  bool first_take(std::int64_t op_id);
  // Records the item a sent new file made and ends its queued row, in one transaction: no
  // state between the two is ever stored, and the drain then settles nothing more for the row.
  Result<void> record_made(const state::EntryRow& row, std::int64_t op_id);
  // True once for a row `record_made` ended.
  bool take_ended_row(std::int64_t op_id);
  // Which observed paths a run of the intake looks at: all of them, or only those a folder
  // made on the service let go since their last look, or those and the paths on a rhythm of
  // their own whose look is due.
  //
  // A path that is new to the intake when a run of `Looks::Due` takes it gets its first look
  // there and then, and its next two looks each a look interval after the one before, at their
  // own times: a file written once is decided two intervals after it was handed, not up to an
  // interval later when the runs over all happen to come. After those three looks it is
  // looked at with the runs over all.
  //
  // Handed again after a look that found the file, the path was written since that look (a
  // program's first write often comes just after its create was handed and looked at): on its
  // rhythm, the rhythm starts again, with its next look at once (no sooner than an eighth of
  // an interval after the last) and two more an interval apart, so that it is decided two
  // intervals after it was last written, not an interval or two later on an old rhythm; looked
  // at with the runs over all and not yet found unchanged, it takes a rhythm of its own from
  // the hand the same way when a run of `Looks::Due` takes it. The look that decides never comes
  // sooner than two intervals after the look that first found the file as it is, whatever the
  // hands.
  enum class Looks : std::uint8_t { All, Released, Due };
  // One run of the intake over the attached organisations: the number of local changes it
  // turned into queued write operations. Fails only when the organisations cannot be read.
  Result<std::uint64_t> scan_local_changes(Looks looks = Looks::All);
  // Woken when a path is handed, or a folder made on the service let go paths that waited for
  // it: a run of `Looks::Due` then takes them without waiting for the next run of all.
  WakeSignal& intake_wake() { return intake_wake_; }
  // The intake's own monotonic clock, for the looks of paths on their own rhythm; tests move
  // it by hand. The steady clock unless set.
  using IntakeClock = std::function<std::chrono::steady_clock::time_point()>;
  void set_intake_clock(IntakeClock clock);
  // The time between two looks at a path: the local watch's period (2 s unless set).
  void set_look_interval(std::chrono::milliseconds interval);
  // When the earliest look of a path on its own rhythm is due, by the intake's clock; none
  // while no path is on one.
  std::optional<std::chrono::steady_clock::time_point> next_own_look() const;

  // --- Queue.
  // Inserts the operation unless an equal one is queued for the organisation: true when a row
  // was inserted, false when an equal one was found.
  Result<bool> queue(std::string_view organisation_id, WriteOp op) const;
  // The entity's row already stands where the rename puts it and no other rename of it waits.
  Result<bool> rename_done(std::string_view organisation_id, const WriteOp::Rename& rename) const;
  // Fills in the base of an edit or a move queued without one, from the entity's row.
  Result<void> with_base(std::string_view organisation_id, WriteOp& op) const;

  // --- Marks. Each answers whether the set changed as its callers need for INFO-then-DEBUG.
  // With `waiting`: true when newly added; without: removes and answers true.
  bool note_waiting(std::string_view organisation_id, std::string_view path_or_label, bool waiting);
  void note_web_editing(std::string_view organisation_id, std::string_view entity_id, bool editing);
  bool is_web_editing(std::string_view organisation_id, std::string_view entity_id) const;
  // True when the set changed.
  bool note_unreachable(std::string_view organisation_id, bool unreachable);
  // True while a row of some organisation waits for the service to be reachable again.
  bool any_unreachable() const;
  // True the first time for the id; the id stays for the life of the agent.
  bool note_inbox_miss(std::int64_t op_id);
  void note_inbox_recheck(std::string_view organisation_id);
  // With `refused`: true when newly added; without: removes and answers true.
  bool note_refused(std::string_view organisation_id, std::string_view path, bool refused);

  // --- Refused uploads.
  // Remembers a refused upload, create, drop or mkdir (renames and deletes are not kept); a
  // service message makes it reported: listed and announced.
  void record_refusal(std::string_view organisation_id, const WriteOp& op,
                      std::optional<std::string_view> service_message);
  // Whether these very bytes were refused; a changed file loses its refusal.
  bool already_refused(std::string_view organisation_id, std::string_view path, std::uint64_t size,
                       std::int64_t mtime);
  // The path's item has gone: its refusal goes too.
  void forget_refusal(std::string_view organisation_id, std::string_view path);
  // Announces the refusals recorded since the last call that still stand.
  void publish_new_refusals();

  // --- Upload progress.
  // Starts (or replaces) an operation's entry and announces the list; the guard ends it.
  TransferGuard start_transfer(std::int64_t op_id, std::string_view organisation_id,
                               std::string_view path, std::uint64_t total, std::uint64_t sent);
  // Sets the bytes sent when the entry exists; announces the list either way.
  void advance_transfer(std::int64_t op_id, std::uint64_t sent);
  // Removes the entry; announces the list only when there was one.
  void end_transfer(std::int64_t op_id);

  // --- Decisions (run on the intake's task, one path at a time).
  Result<Outcome> handle_local_change(const platform::DriveRoot& root, platform::LocalItem item);
  bool wait_if_open(const platform::DriveRoot& root, const platform::LocalItem& item,
                    const Classification& c);
  Result<void> refresh_baseline(std::string_view organisation_id,
                                const std::optional<state::EntryRow>& record, LocalChange local,
                                const platform::LocalItem& item) const;
  // The queued renames of the organisation, in queue order; rows that do not read are passed
  // over.
  Result<std::vector<WriteOp::Rename>> queued_renames(std::string_view organisation_id) const;
  // With a root, only a rename whose target is still on disk counts: a rename that keeps
  // failing must not hide the removal of what it moved.
  Result<bool> rename_queued_for(std::string_view organisation_id, std::string_view entity_id,
                                 const platform::DriveRoot* root = nullptr) const;
  // Whether a move to `path` can be sent: the folder it lands in is recorded, or a queued
  // creation or move makes it (or a folder above it). A move into a folder whose own move is
  // not decided yet would be put back by the executor.
  Result<bool> place_ready(std::string_view organisation_id, std::string_view path) const;
  Result<void> replace_with_placeholder(const platform::DriveRoot& root,
                                        const state::EntryRow& entry, std::string_view path) const;
  // Where the entity of a vanished path is now, looked for by the identity it carries: among
  // the observed paths, below the folders that arrived while its delete was held, and last in
  // one walk of the whole drive (at most one a run). None when it is nowhere (or only under a
  // name an editor sets a file aside under).
  Result<std::optional<std::string>> find_by_identity(const platform::DriveRoot& root,
                                                      const state::EntryRow& entry);
  // Whether the entity has gone from its recorded path to another: a queued rename takes it
  // elsewhere, or its identity is at another path now (not one an editor sets a file aside
  // under).
  Result<bool> moved_elsewhere(const platform::DriveRoot& root, const state::EntryRow& entry);
  // Where: the queued rename's target, else the path its identity is at now; none while it
  // has not moved.
  Result<std::optional<std::string>> moved_to(const platform::DriveRoot& root,
                                              const state::EntryRow& entry) const;
  // The entity that still stands at `path` on the service while its move away from there has
  // not been sent: a create, a new folder or a move to `path` sent before it would meet it
  // there, and the service would give the new item another name. `own` is the entity a move
  // moves. None when the path is free, or taken by an entity that stays.
  Result<std::optional<std::string>> name_held_by(const platform::DriveRoot& root,
                                                  std::string_view path,
                                                  const std::optional<std::string>& own) const;
  // The recorded path of what `path` names once a queued move of a folder above it is done;
  // none when no queued folder move leads there or nothing is recorded at the old place.
  Result<std::optional<std::string>> path_before_queued_move(std::string_view organisation_id,
                                                             std::string_view path) const;
  // The path now recorded for the entity whose delete is held at `path`, when a folder's move
  // done since carried its row elsewhere; the hold follows it there.
  Result<std::optional<std::string>> held_path_moved_on(std::string_view organisation_id,
                                                        std::string_view path);
  // Where the item last seen at a vanished path stands now, found by its identity; else its
  // recorded path, where its removal is decided. None when no identity was seen there.
  Result<std::optional<std::string>> vanished_item_place(const platform::DriveRoot& root,
                                                         const std::string& path);
  // Queues the move of a folder to `to` and looks anew at what lies in it there: the watcher
  // named what moved inside the folder at paths the folder's move has made stale.
  Result<void> queue_folder_move(const platform::DriveRoot& root, const state::EntryRow& folder,
                                 const std::string& to, Outcome& outcome);

  // `rm -r` removes what a folder holds before the folder, and the watcher reports it in that
  // order: true while the folder that holds the vanished entry is gone too and not decided
  // yet, so that the entry's delete is queued behind the folder's and goes with it.
  Result<bool> folder_vanishing_too(const platform::DriveRoot& root, const state::EntryRow& entry);

  // --- Held deletes. True while the delete stays held (the first two decisions).
  bool hold_delete(std::string_view organisation_id, const state::EntryRow& entry);
  std::optional<std::string> claim_held_delete(std::string_view organisation_id,
                                               std::string_view entity_id);
  // Notes that a walk did not find the entity; true when an earlier walk did not either.
  bool unfound_again(std::string_view organisation_id, std::string_view entity_id);
  // The one movable hold the new file's bytes match; may fill in the item's checksum.
  std::optional<HeldDelete> find_moved_from(const platform::DriveRoot& root,
                                            platform::LocalItem& item);

  // --- Copies.
  Result<void> keep_conflicted_copy(const platform::DriveRoot& root, const state::EntryRow& entry,
                                    const platform::LocalItem& item);
  // None when the edit has no project or its project no recorded inbox. `date` is today's
  // (UTC) unless given.
  static Result<std::optional<std::string>> keep_edited_copy(
      const state::Store& store, platform::Platform& platform, std::string_view device_label,
      const platform::DriveRoot& root, const EditToKeep& edit, std::string_view reason,
      std::optional<std::string_view> date = std::nullopt);

  // --- Read-only areas: never sent; put back, or the edit rescued first.
  Result<void> revert_local(const platform::DriveRoot& root,
                            const std::optional<state::EntryRow>& record,
                            const platform::LocalItem& item, LocalChange local, Scope scope,
                            bool announce);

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

  // The state a queued operation is sent against: the entity's row (its revision, name and
  // folder) as the decision saw it.
  static WriteOp::Base base_of(const state::EntryRow& row);
  // What the service changed since the operation's base, in two steps: the records are read
  // (with the drain's other looks into them), and only when the pass left a change of the
  // entity (or of a new item's folder) unapplied is the item looked at once. No drift: the
  // operation may go. A delete makes its own look.
  Result<BaseCheck> base_in_records(const platform::DriveRoot& root, const WriteOp& op) const;
  Result<std::optional<ServiceDrift>> base_by_look(remote::RemoteClient& client,
                                                   const platform::DriveRoot& root,
                                                   const BaseCheck& check, std::stop_token stop);
  // Ends a drifted operation unsent: the item's current local path, found by its identity, is
  // decided again with what the check found.
  Result<void> hand_back_drifted(const platform::DriveRoot& root, const WriteOp& op,
                                 const ServiceDrift& drift);
  // After an operation of this computer reached the service, the entity's other queued
  // operations are based on what it left there, not taken for a colleague's change.
  Result<void> rebase_queued(const platform::DriveRoot& root, const WriteOp& done,
                             std::vector<state::PendingOp>& batch);
  // What a failed base check found of the entity, taken once by the next decision of it.
  void note_drift(std::string_view organisation_id, std::string_view entity_id, ServiceDrift drift);
  std::optional<ServiceDrift> take_drift(std::string_view organisation_id,
                                         std::string_view entity_id);
  std::optional<ServiceDrift> peek_drift(std::string_view organisation_id,
                                         std::string_view entity_id) const;
  // What a check before sending found of the entity the decision judges the item against:
  // the recorded entity's, else the one the item's identity names.
  std::optional<ServiceDrift> drift_found(std::string_view organisation_id,
                                          const std::optional<state::EntryRow>& judged,
                                          const platform::LocalItem& item) const;
  // A rename the service refuses (this computer may only view the item): the file goes back
  // where it is recorded, and the user is told as for a refused upload.
  Result<void> put_back_refused_rename(const platform::DriveRoot& root,
                                       const WriteOp::Rename& rename,
                                       std::optional<std::string_view> message);
  // The decisions on what a failed base check found: a file whose document the service
  // deleted becomes a new document (its folders made again first); a local move against the
  // service's own takes the service's place.
  Result<void> keep_local_as_new(const platform::DriveRoot& root,
                                 const std::optional<state::EntryRow>& record,
                                 const platform::LocalItem& item, Outcome& outcome);
  Result<void> take_service_place(const platform::DriveRoot& root, const state::EntryRow& record,
                                  const platform::LocalItem& item, const ServiceDrift& drift);

  // Whether a drain since the last call left more due rows than its batch could take (a batch
  // came back full and the next one would take a row it did not); the mark is cleared.
  bool take_more_due();

 private:
  using PathKey = std::pair<std::string, std::string>;

  struct RefusedEntry {
    RefusedUpload upload;
    std::uint64_t size = 0;
    std::int64_t mtime = 0;
    // Only entries the service gave a reason for are listed and announced.
    bool reported = false;
    bool operator==(const RefusedEntry&) const = default;
  };

  Writeback(state::Store store, std::shared_ptr<platform::Platform> platform,
            std::shared_ptr<remote::ClientSlot> client, std::string device_label, Clock clock);

  void drop_pending(std::string_view organisation_id, std::string_view path);
  // Where the intake last saw each entity's identity among the observed paths.
  void note_identity(const std::string& organisation_id, const std::string& entity_id,
                     const std::string& path);
  void forget_identity(const std::string& organisation_id,
                       const std::optional<std::string>& entity_id, const std::string& path);
  std::string today() const;
  Result<void> carry_out(const platform::DriveRoot& root, Decision decision,
                         const Classification& c, const std::optional<state::EntryRow>& record,
                         platform::LocalItem& item,
                         const std::optional<sync::AncestorEntry>& ancestor, bool announce,
                         Outcome& outcome);
  Result<void> put_placeholder_back(const platform::DriveRoot& root,
                                    const state::EntryRow& record) const;

  template <class Match>
  void forget_matching(std::string_view organisation_id, const Match& match);

  const std::string device_label_;
  const state::Store store_;
  const std::shared_ptr<platform::Platform> platform_;
  const std::shared_ptr<remote::ClientSlot> client_;
  const Clock clock_;

  // Up to a chunk of the organisation's observed paths that sort after `after`, into `paths`;
  // false when there are none.
  bool next_observed_chunk(const std::string& organisation_id,
                           const std::optional<std::string>& after, std::vector<std::string>& paths,
                           Looks looks = Looks::All) const;

  mutable std::mutex pending_mutex_;
  std::map<std::string, std::map<std::string, PendingPath>> pending_;
  // Paths on a rhythm of their own, under `pending_mutex_`: when the next look is due, how
  // many looks they had since they were handed, when the last one was, and when a look first
  // found the file as it has been since.
  struct OwnRhythm {
    std::chrono::steady_clock::time_point due;
    std::uint32_t looks = 0;
    std::optional<std::chrono::steady_clock::time_point> last_look;
    std::chrono::steady_clock::time_point seen_since;
    // A first look due at `now`.
    static OwnRhythm starting(std::chrono::steady_clock::time_point now) {
      return {now, 0, std::nullopt, now};
    }
  };
  // Organisation id -> item path -> rhythm.
  std::map<std::string, std::map<std::string, OwnRhythm>> own_rhythm_;
  // The folders the sync pass moved on the disk lately, oldest first, under `pending_mutex_`:
  // organisation id -> (from, to). The watcher's word of an item made in such a folder just
  // before the move can reach the intake after it, under the folder's old path.
  std::map<std::string, std::deque<std::pair<std::string, std::string>>> pass_moves_;
  static constexpr std::size_t kPassMovesKept = 64;
  // Where the item at `path`, gone, stands now when a folder above it was moved by the pass
  // since: the path below the folder's new place, when something is there.
  Result<std::optional<std::string>> followed_pass_move(const platform::DriveRoot& root,
                                                        const std::string& path) const;
  IntakeClock intake_clock_;
  std::chrono::milliseconds look_interval_{2000};
  std::chrono::steady_clock::time_point intake_now() const;
  // Under `pending_mutex_`: after a look at the path, its rhythm moves on, or ends after the
  // third look.
  void advance_own_rhythm(const std::string& organisation_id, const std::string& path,
                          const PendingPath& record, std::chrono::steady_clock::time_point now);
  // Under `pending_mutex_`: a path handed again after a look that found its file was changed
  // since: its rhythm starts again, with a look soon; with `may_start`, one looked at with the
  // runs over all takes a rhythm of its own the same way.
  void hurry_own_rhythm(const std::string& organisation_id, const std::string& path,
                        const PendingPath& record, std::chrono::steady_clock::time_point now,
                        bool may_start);
  void end_own_rhythm(const std::string& organisation_id, const std::string& path);
  // After a run that began at `run_start`: a path on its own rhythm due by then that no look
  // reached (it could not be observed, its root is gone, its organisation is no longer
  // attached, its record went) moves on as if looked at, or leaves its rhythm; a due time left
  // behind would wake the local watch at once, again and again.
  void move_on_unlooked(std::chrono::steady_clock::time_point run_start);

  // A folder made or moved in, and the intake run that decided it.
  void note_arrived_folder(const std::string& organisation_id, const std::string& path);
  // Forgets folders that arrived before every hold of the organisation started.
  void prune_arrived_folders(const std::string& organisation_id);

  mutable std::mutex identities_mutex_;
  // Organisation id -> entity id -> observed path.
  std::map<std::string, std::map<std::string, std::string>> identities_;
  // Organisation id -> (folder path, intake run).
  std::map<std::string, std::vector<std::pair<std::string, std::uint64_t>>> arrived_folders_;
  std::uint64_t intake_run_ = 0;
  // Per organisation walked in this run: where the whole-drive walk saw each identity.
  std::map<std::string, std::map<std::string, std::string>> walked_identities_;

  mutable std::mutex held_deletes_mutex_;
  std::map<std::string, std::vector<HeldDelete>> held_deletes_;
  // Organisation id -> entities a walk of the drive did not find when their delete was due.
  std::map<std::string, std::set<std::string>> unfound_;

  mutable std::mutex new_refusals_mutex_;
  std::vector<std::pair<PathKey, RefusedEntry>> new_refusals_;

  mutable std::mutex web_editing_mutex_;
  std::set<PathKey> web_editing_;

  mutable std::mutex waiting_mutex_;
  std::set<PathKey> waiting_;

  mutable std::mutex unreachable_mutex_;
  std::set<std::string> unreachable_;

  mutable std::mutex conflict_copies_mutex_;
  std::map<PathKey, ConflictCopy> conflict_copies_;

  mutable std::mutex inbox_misses_mutex_;
  std::set<std::int64_t> inbox_misses_;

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

  std::atomic<bool> more_due_{false};
  WakeSignal intake_wake_;

  mutable std::mutex dropped_rows_mutex_;
  std::set<std::int64_t> dropped_rows_;

  mutable std::mutex drifts_mutex_;
  std::map<PathKey, ServiceDrift> drifts_;
  mutable std::mutex kept_answers_mutex_;
  std::map<std::int64_t, KeptAnswer> kept_answers_;
  std::set<std::int64_t> may_have_made_;
  std::set<std::int64_t> taken_;
  std::set<std::int64_t> ended_rows_;
};

}  // namespace yavorn::writeback
