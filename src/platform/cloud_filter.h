#pragma once
// The platform adapter over the Cloud Files binding: the one implementation of `Platform`.
// A handle on the shared record `CloudFilterState`; callback handlers, root watchers and
// worker jobs reach that record only through a weak reference.

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "hydration/hydrator.h"
#include "platform/cloud_filter_state.h"
#include "platform/platform.h"
#include "state/store.h"

namespace yavorn::platform {

class CloudFilter final : public Platform {
 public:
  // Writes "register-column.ico" into `data_dir` (creating it) when the file there is missing
  // or differs from the program's icon; a failure logs one WARN and leaves the columns without
  // an icon. `icon_resource` ("{executable},0") is the icon of every sync root registered.
  // Starts the two worker pools ("yavorn-sync-fetch", 8 threads; "yavorn-sync-hydrate", 4).
  // Cannot fail.
  static std::shared_ptr<CloudFilter> create(state::Store store,
                                             std::shared_ptr<hydration::Hydrator> hydrator,
                                             std::string icon_resource,
                                             const std::filesystem::path& data_dir);

  // Shuts down (see `shutdown`).
  ~CloudFilter() override;
  CloudFilter(const CloudFilter&) = delete;
  CloudFilter& operator=(const CloudFilter&) = delete;

  // The icon file's full path; empty when it could not be written.
  const std::string& column_icon() const { return state_->column_icon; }
  const std::string& icon_resource() const { return state_->icon_resource; }
  const std::shared_ptr<CloudFilterState>& state() const { return state_; }

  // Disconnects every root and stops its watcher, then fails the queued jobs of both pools and
  // joins their threads. Idempotent.
  void shutdown();

  Result<void> attach_root(const DriveRoot& root) override;
  Result<void> detach_root(const DriveRoot& root) override;
  Result<void> create_placeholder(const DriveRoot& root, const state::EntryRow& entry) override;
  std::vector<Result<void>> create_placeholders(const DriveRoot& root,
                                                std::span<const state::EntryRow> entries) override;
  Result<void> update_placeholder(const DriveRoot& root, const state::EntryRow& entry) override;
  Result<void> move_path(const DriveRoot& root, std::string_view from,
                         std::string_view to) override;
  Result<void> remove_path(const DriveRoot& root, std::string_view path) override;
  Result<void> set_pinned(const DriveRoot& root, std::string_view path, bool pinned) override;
  Result<void> reconcile_pins(const DriveRoot& root) override;
  Result<void> reconcile_guards(const DriveRoot& root) override;
  Result<void> restore_read_only(const DriveRoot& root,
                                 const std::vector<std::string>& paths) override;
  Result<void> repair_directories(const DriveRoot& root) override;
  Result<LocalItem> inspect(const DriveRoot& root, std::string_view path) override;
  Result<void> convert_to_placeholder(const DriveRoot& root, const state::EntryRow& entry) override;
  Result<std::vector<std::uint8_t>> read_file(const DriveRoot& root,
                                              std::string_view path) override;
  Result<std::vector<std::uint8_t>> read_range(const DriveRoot& root, std::string_view path,
                                               std::uint64_t offset, std::uint64_t length) override;
  Result<std::size_t> read_into(const DriveRoot& root, std::string_view path, std::uint64_t offset,
                                std::span<std::uint8_t> buffer) override;
  Result<void> copy_file(const DriveRoot& root, std::string_view from,
                         std::string_view to) override;
  Result<std::filesystem::path> carry_out(const DriveRoot& root, std::string_view path,
                                          const std::filesystem::path& destination) override;
  void hand_to_writeback(std::string_view organisation_id, std::string_view path) override;
  std::vector<std::string> take_handed_paths(std::string_view organisation_id) override;
  void on_hand_over(std::function<void()> handed) override;
  void note_finished(const DriveRoot& root, std::string_view path, std::uint64_t size,
                     std::int64_t mtime_ms) override;
  bool stands_as_left(const DriveRoot& root, std::string_view path) override;
  std::optional<FileStanding> standing(const DriveRoot& root, std::string_view path) override;
  Result<std::vector<std::string>> list_tree(const DriveRoot& root) override;
  bool is_file_free(const DriveRoot& root, std::string_view path) override;
  Result<void> stamp_register_columns(const DriveRoot& root, const state::EntryRow& entry) override;
  void begin_creations() override;
  void end_creations() override;
  void end_pass(const DriveRoot& root) override;

 private:
  explicit CloudFilter(std::shared_ptr<CloudFilterState> state);

  std::shared_ptr<CloudFilterState> state_;
};

}  // namespace yavorn::platform
