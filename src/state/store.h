#pragma once
// The state database `sync.db`: one connection and one lock shared by every copy of the
// handle. Each operation runs its statements (kept prepared by the connection) under the lock
// and holds it no longer.
//
// Bulk writes go through a page transaction: the thread that opens one holds the lock until
// the page ends, so one page of rows is committed at once; store calls made on that thread
// meanwhile (whoever makes them) take the lock again and run inside the transaction, while
// other threads wait for the end of the page.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/engine_error.h"
#include "state/entries.h"
#include "state/kept_files.h"
#include "state/marked_handles.h"
#include "state/organisations.h"
#include "state/pending_ops.h"
#include "state/read_only_rows.h"
#include "state/retry_entries.h"
#include "state/sqlite.h"
#include "state/upload_sessions.h"

namespace yavorn::state {

// Reads the connection's own settings, which no other connection can see; the tests only.
struct StoreInspector;

// The most ids Store::recorded_ids asks about in one statement.
inline constexpr std::size_t kRecordedIdsAtOnce = 100;

// The schema version a successful opening leaves in user_version.
inline constexpr std::int64_t SCHEMA_VERSION = 9;

class Store;
// Copies the write-ahead log into the database on a thread of its own; see store.cpp.
class Checkpointer;

// One page of bulk writes in one transaction. Commit writes the page; a page that ends without
// a commit (a failure part-way) is rolled back. A page opened while another is open on the
// same thread is a savepoint inside it.
class PageTransaction {
 public:
  PageTransaction(PageTransaction&&) noexcept;
  PageTransaction& operator=(PageTransaction&&) noexcept;
  ~PageTransaction();

  Result<void> commit();

 private:
  friend class Store;
  struct Opened;
  explicit PageTransaction(std::unique_ptr<Opened> opened);

  std::unique_ptr<Opened> opened_;
};

class Store {
 public:
  // Whole seconds since the Unix epoch; read under the lock by the operations that stamp.
  using Clock = std::function<std::int64_t()>;
  // The system clock in whole seconds, fractions cut off, 0 before 1970.
  static std::int64_t system_clock_seconds();

  // Creates the folder above `path`, opens (or creates) the database in WAL mode and brings
  // its schema to version 9. An empty clock is the system clock.
  static Result<Store> open(const std::filesystem::path& path, Clock clock = {});

  // Opens a page transaction on the calling thread; see PageTransaction.
  Result<PageTransaction> page_transaction() const;
  // A page for a run of reads: they see one state of the database and take its locks once,
  // where each read alone would take and drop them. It takes the write lock only if a write
  // is made in it; other threads wait for its end as for any page, so it holds no more than
  // the reads. Ended without a commit it gives back nothing but its locks.
  Result<PageTransaction> read_transaction() const;

  // Organisations and project exclusions.
  Result<std::optional<OrganisationRow>> organisation(std::string_view id) const;
  // By name in byte order.
  Result<std::vector<OrganisationRow>> organisations() const;
  // Sorted by project id.
  Result<std::vector<std::string>> excluded_projects(std::string_view organisation_id) const;
  // An existing row keeps everything but name and enabled.
  Result<void> upsert_organisation(std::string_view id, std::string_view name, bool enabled) const;
  Result<void> delete_organisation(std::string_view id) const;
  Result<void> set_cursor(std::string_view id, std::optional<std::string_view> cursor) const;
  Result<void> clear_last_enumerated_at(std::string_view id) const;
  Result<void> mark_enumerated(std::string_view id) const;
  Result<void> set_withdrawn(std::string_view id, std::optional<std::string_view> code) const;
  Result<void> set_drive_access(std::string_view id, bool writable,
                                std::optional<std::string_view> access_key) const;
  Result<void> set_root(std::string_view id, std::string_view root_path,
                        std::optional<std::string_view> sync_root_id) const;
  // Deletes the organisation's entries, then clears its root, sync-root id, cursor and
  // enumeration time, under one hold of the lock.
  Result<void> forget_root(std::string_view id) const;
  // Deletes every entry and every cursor; the number of organisation rows.
  Result<std::uint64_t> forget_all_records() const;
  Result<void> set_project_excluded(std::string_view organisation_id, std::string_view project_id,
                                    bool excluded) const;

  // Entries.
  Result<std::optional<EntryRow>> entry(std::string_view organisation_id,
                                        std::string_view entity_id) const;
  Result<std::optional<EntryRow>> entry_by_path(std::string_view organisation_id,
                                                std::string_view path) const;
  Result<std::optional<EntryRow>> project_root_entry(std::string_view organisation_id,
                                                     std::string_view project_id) const;
  Result<std::optional<EntryRow>> project_inbox_entry(std::string_view organisation_id,
                                                      std::string_view project_id) const;
  // Parents first: fewest "/" first, then by path.
  Result<std::vector<EntryRow>> entries(std::string_view organisation_id) const;
  // Up to `limit` of the organisation's rows whose entity id sorts after `after` (from the
  // first when none), by entity id: a large drive walked one page at a time, never held whole.
  Result<std::vector<EntryRow>> entries_page(std::string_view organisation_id,
                                             std::optional<std::string_view> after,
                                             std::uint32_t limit) const;
  // Up to `limit` of the organisation's rows stored after the one at `after` (from the first
  // when 0), in the order they are stored, and where the next page begins: the pages of a walk
  // over every row, which read the file in order.
  struct StoredPage {
    std::vector<EntryRow> rows;
    std::int64_t next = 0;
  };
  Result<StoredPage> entries_stored_page(std::string_view organisation_id, std::int64_t after,
                                         std::uint32_t limit) const;
  // Every row below the folder (trailing "/" ignored), longest path first.
  Result<std::vector<EntryRow>> entries_under(std::string_view organisation_id,
                                              std::string_view folder) const;
  Result<std::vector<EntryRow>> pinned_entries(std::string_view organisation_id) const;
  // The rows of the projects the drive holds, in no order, through their own index.
  Result<std::vector<EntryRow>> project_roots(std::string_view organisation_id) const;
  // The read-only documents the user has not changed (local state not dirty), by entity id,
  // through their own index: the other rows are never read.
  Result<std::vector<ReadOnlyDocument>> read_only_documents(std::string_view organisation_id) const;
  // The rows of `type` in `parent` whose size is `size` and whose service or local checksum is
  // `checksum`, parents first: what a new file of these bytes may already be. The parent is
  // the parent folder id (none: the top of the drive), or the project id for inbox drops.
  Result<std::vector<EntryRow>> entries_with_bytes(std::string_view organisation_id,
                                                   EntityType type,
                                                   std::optional<std::string_view> parent,
                                                   std::int64_t size,
                                                   std::string_view checksum) const;
  Result<bool> has_entries_under(std::string_view organisation_id, std::string_view folder) const;
  // Those of `ids` the organisation has a row of, each once, in no given order: the rows a
  // page of listed items may already have, read in one statement per kRecordedIdsAtOnce ids.
  Result<std::vector<std::string>> recorded_ids(std::string_view organisation_id,
                                                std::span<const std::string_view> ids) const;
  // Replaces every column of an existing row.
  Result<void> upsert_entry(const EntryRow& row) const;
  // An existing row keeps its local state, local baseline and pin.
  Result<void> upsert_entry_keep_local(const EntryRow& row) const;
  // True when a row was deleted.
  Result<bool> delete_entry(std::string_view organisation_id, std::string_view entity_id) const;
  Result<void> delete_organisation_entries(std::string_view organisation_id) const;
  Result<void> set_pinned(std::string_view organisation_id, std::string_view entity_id,
                          bool pinned) const;
  Result<void> set_local_state(std::string_view organisation_id, std::string_view entity_id,
                               LocalState state) const;
  Result<void> set_local_baseline(std::string_view organisation_id, std::string_view entity_id,
                                  LocalState state, std::optional<std::int64_t> local_size,
                                  std::optional<std::int64_t> local_mtime,
                                  std::optional<std::string_view> local_checksum) const;
  Result<void> set_local_mtime(std::string_view organisation_id, std::string_view entity_id,
                               std::int64_t local_mtime) const;
  Result<void> set_local_size_mtime(std::string_view organisation_id, std::string_view entity_id,
                                    std::int64_t local_size, std::int64_t local_mtime) const;

  // The write-back queue.
  // Due at once; the new id.
  Result<std::int64_t> enqueue_pending_op(std::string_view organisation_id, std::string_view kind,
                                          std::string_view payload) const;
  // Every row of the organisation, due or not, oldest first.
  Result<std::vector<PendingOp>> pending_ops(std::string_view organisation_id) const;
  // The rows of `kind` whose operation acts on `target` (see YAVORN_QUEUED_TARGET), oldest
  // first, through the queue's index: no row of another target is read.
  Result<std::vector<PendingOp>> pending_ops_for(std::string_view organisation_id,
                                                 std::string_view kind,
                                                 std::string_view target) const;
  // The rows of `kind`, due or not, oldest first.
  Result<std::vector<PendingOp>> pending_ops_of_kind(std::string_view organisation_id,
                                                     std::string_view kind) const;
  // At most `limit` rows due now, oldest first.
  Result<std::vector<PendingOp>> due_pending_ops(std::string_view organisation_id,
                                                 std::int64_t limit) const;
  // At most `limit` rows due at `now` (whole Unix seconds), oldest first: for a drain that
  // reads the time once for its whole batch.
  Result<std::vector<PendingOp>> due_pending_ops(std::string_view organisation_id, std::int64_t now,
                                                 std::int64_t limit) const;
  // Counts a failed attempt and pushes the row back by 2^attempts seconds, at most an hour.
  Result<void> record_pending_op_failure(std::int64_t id, std::string_view error) const;
  // Pushes the row back without counting an attempt.
  Result<void> defer_pending_op(std::int64_t id, std::string_view reason,
                                std::int64_t delay_seconds) const;
  // Deletes the queued deletes of `entity_id` and of every entity whose recorded path is `path`
  // or a folder above it; the recorded paths of the entities whose deletes went, for the
  // intake to decide again. What a pass brings to a place must not be taken by a delete the
  // user decided before it came.
  Result<std::vector<std::string>> drop_deletes_covering(std::string_view organisation_id,
                                                         std::string_view entity_id,
                                                         std::string_view path) const;
  // Whether any delete is queued for the organisation: a pass holding the lock for a page
  // asks once, and drop_deletes_covering has nothing to find for any item of it when none is.
  Result<bool> has_queued_deletes(std::string_view organisation_id) const;
  // Deletes the queued deletes of every entity recorded below the folder at `path` (the
  // folder's own stays): the service removed them with the folder. The ids of the rows that went.
  Result<std::vector<std::int64_t>> drop_deletes_below(std::string_view organisation_id,
                                                       std::string_view path) const;
  // Whether a delete is queued of a folder recorded above `path`.
  Result<bool> delete_queued_above(std::string_view organisation_id, std::string_view path) const;
  // Replaces the row's payload (same kind, same place in the queue); false when the row is gone.
  Result<bool> set_pending_op_payload(std::int64_t id, std::string_view payload) const;
  // The row's upload session and parts go with it.
  Result<void> delete_pending_op(std::int64_t id) const;
  Result<std::uint64_t> delete_organisation_pending_ops(std::string_view organisation_id) const;

  // Upload sessions.
  // Replaces any earlier session of the operation (and its parts); the parts list is not
  // written.
  Result<void> save_upload_session(const UploadSession& session) const;
  Result<void> upsert_upload_part(std::int64_t op_id, const UploadPart& part) const;
  Result<std::optional<UploadSession>> upload_session(std::int64_t op_id) const;
  Result<void> delete_upload_session(std::int64_t op_id) const;

  // Kept files, retracted edits and conflicts.
  Result<void> upsert_kept_file(const KeptFile& file) const;
  Result<std::vector<KeptFile>> kept_files(std::string_view organisation_id) const;
  Result<void> delete_organisation_kept_files(std::string_view organisation_id) const;
  Result<std::uint64_t> delete_all_kept_files() const;
  Result<void> upsert_retracted_edit(const RetractedEdit& edit) const;
  Result<std::vector<RetractedEdit>> retracted_edits(std::string_view organisation_id) const;
  Result<std::optional<RetractedEdit>> retracted_edit(std::string_view organisation_id,
                                                      std::string_view path) const;
  Result<void> delete_retracted_edit(std::string_view organisation_id, std::string_view path) const;
  Result<void> delete_organisation_retracted_edits(std::string_view organisation_id) const;
  Result<std::uint64_t> delete_all_retracted_edits() const;
  // The new row's id.
  Result<std::int64_t> record_conflict(std::string_view organisation_id,
                                       std::optional<std::string_view> entity_id,
                                       std::string_view path, std::string_view conflicted_copy_path,
                                       std::string_view reason) const;

  // Items whose apply failed, fetched again by the next pass.
  // An entity already kept keeps its count of failed retries.
  Result<void> keep_for_retry(const RetryEntry& entry) const;
  // By entity id.
  Result<std::vector<RetryEntry>> retry_entries(std::string_view organisation_id) const;
  // Counts one more failed retry; the count now (0 when the entity is not kept).
  Result<std::int64_t> count_retry_failure(std::string_view organisation_id,
                                           std::string_view entity_id) const;
  Result<void> drop_retry_entry(std::string_view organisation_id, std::string_view entity_id) const;

  // Handles of marked incomplete files, by entity. Keeping one again clears its wait.
  Result<void> keep_marked_handle(std::string_view organisation_id, std::string_view entity_id,
                                  std::string_view handle) const;
  Result<std::optional<MarkedHandle>> marked_handle(std::string_view organisation_id,
                                                    std::string_view entity_id) const;
  // Sets the wait; true when it was not set before.
  Result<bool> set_marked_handle_waits(std::string_view organisation_id,
                                       std::string_view entity_id) const;
  // By entity id.
  Result<std::vector<MarkedHandle>> waiting_marked_handles(std::string_view organisation_id) const;
  Result<void> drop_marked_handle(std::string_view organisation_id,
                                  std::string_view entity_id) const;

 private:
  friend struct StoreInspector;
  friend class PageTransaction;

  struct Shared {
    Shared() = default;
    Shared(const Shared&) = delete;
    Shared& operator=(const Shared&) = delete;
    // Stops the checkpoints before the connection closes.
    ~Shared();

    sqlite::Database db;
    // Recursive: the thread holding a page transaction calls the store again inside it.
    std::recursive_mutex mutex;
    Clock clock;
    // Page transactions open on the connection, nested ones included; read under the lock.
    int pages = 0;
    // Copies the write-ahead log into the database on a thread of its own (see store.cpp).
    std::shared_ptr<Checkpointer> checkpointer;
  };

  // One hold of the store's lock with the connection it guards.
  class Hold {
   public:
    explicit Hold(Shared& shared) : lock_(shared.mutex), shared_(shared) {}
    sqlite::Database& db() { return shared_.db; }
    // The store's clock, never before 1970.
    std::int64_t now() const;

   private:
    std::lock_guard<std::recursive_mutex> lock_;
    Shared& shared_;
  };

  explicit Store(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  Hold hold() const { return Hold(*shared_); }

  // The page of page_transaction (`immediate`) or of read_transaction.
  Result<PageTransaction> open_page(bool immediate) const;

  // Brings a freshly opened connection's schema to version 9; called only by open.
  static Result<Store> migrate(sqlite::Database db, Clock clock);

  std::shared_ptr<Shared> shared_;
};

}  // namespace yavorn::state
