/*
 * Wraps one platform adapter and passes each call to it with the same arguments, returning its
 * answer unaltered, a failed Result included. Its only state is the shared pointer to that
 * adapter. Control runs from the caller into the most derived override, through this class's
 * method if the override calls it, then into the wrapped adapter. Calls the wrapped adapter makes
 * on itself do not come back out through the wrapper.
 */
#pragma once
// A platform adapter that hands every call to another one, the real adapter mostly: a test
// derives from it and overrides only the calls it watches or changes, each handing on through
// the base.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/platform.h"

namespace yavorn::test {

// Forwarding is written out method by method. If the interface gains a virtual method with a
// default body, this class still compiles without a forward for it, but the call then runs that
// default here instead of reaching the wrapped adapter. A changed signature is caught at compile
// time by `override`.
class ForwardingPlatform : public platform::Platform {
 public:
  // `real` must not be null, as no method checks it before use. Ownership is shared, so a test may
  // keep its own pointer to the adapter, which lives at least as long as the wrapper.
  explicit ForwardingPlatform(std::shared_ptr<platform::Platform> real) : real_(std::move(real)) {}

  Result<void> attach_root(const platform::DriveRoot& root) override {
    return real_->attach_root(root);
  }
  Result<void> detach_root(const platform::DriveRoot& root) override {
    return real_->detach_root(root);
  }
  Result<void> create_placeholder(const platform::DriveRoot& root,
                                  const state::EntryRow& entry) override {
    return real_->create_placeholder(root, entry);
  }
  // The batch goes on as one call and is not split into calls of create_placeholder above. A test
  // that watches or fails creations has to override both forms, or it misses one of them.
  std::vector<Result<void>> create_placeholders(
      const platform::DriveRoot& root, std::span<const state::EntryRow> entries) override {
    return real_->create_placeholders(root, entries);
  }
  Result<void> update_placeholder(const platform::DriveRoot& root,
                                  const state::EntryRow& entry) override {
    return real_->update_placeholder(root, entry);
  }
  Result<void> move_path(const platform::DriveRoot& root, std::string_view from,
                         std::string_view to) override {
    return real_->move_path(root, from, to);
  }
  Result<void> remove_path(const platform::DriveRoot& root, std::string_view path) override {
    return real_->remove_path(root, path);
  }
  Result<void> set_pinned(const platform::DriveRoot& root, std::string_view path,
                          bool pinned) override {
    return real_->set_pinned(root, path, pinned);
  }
  Result<void> reconcile_pins(const platform::DriveRoot& root) override {
    return real_->reconcile_pins(root);
  }
  Result<void> reconcile_guards(const platform::DriveRoot& root) override {
    return real_->reconcile_guards(root);
  }
  Result<void> restore_read_only(const platform::DriveRoot& root,
                                 const std::vector<std::string>& paths) override {
    return real_->restore_read_only(root, paths);
  }
  Result<void> repair_directories(const platform::DriveRoot& root) override {
    return real_->repair_directories(root);
  }
  Result<platform::LocalItem> inspect(const platform::DriveRoot& root,
                                      std::string_view path) override {
    return real_->inspect(root, path);
  }
  Result<void> convert_to_placeholder(const platform::DriveRoot& root,
                                      const state::EntryRow& entry) override {
    return real_->convert_to_placeholder(root, entry);
  }
  Result<std::vector<std::uint8_t>> read_file(const platform::DriveRoot& root,
                                              std::string_view path) override {
    return real_->read_file(root, path);
  }
  Result<std::vector<std::uint8_t>> read_range(const platform::DriveRoot& root,
                                               std::string_view path, std::uint64_t offset,
                                               std::uint64_t length) override {
    return real_->read_range(root, path, offset, length);
  }
  // read_file, read_range and this method forward separately and none is built on another, so
  // overriding one leaves the other two unwatched. `buffer` remains the caller's memory.
  Result<std::size_t> read_into(const platform::DriveRoot& root, std::string_view path,
                                std::uint64_t offset, std::span<std::uint8_t> buffer) override {
    return real_->read_into(root, path, offset, buffer);
  }
  Result<void> copy_file(const platform::DriveRoot& root, std::string_view from,
                         std::string_view to) override {
    return real_->copy_file(root, from, to);
  }
  Result<std::filesystem::path> carry_out(const platform::DriveRoot& root, std::string_view path,
                                          const std::filesystem::path& destination) override {
    return real_->carry_out(root, path, destination);
  }
  void hand_to_writeback(std::string_view organisation_id, std::string_view path) override {
    real_->hand_to_writeback(organisation_id, path);
  }
  std::vector<std::string> take_handed_paths(std::string_view organisation_id) override {
    return real_->take_handed_paths(organisation_id);
  }
  // The callback is moved on and no copy stays here, so a test that wants to see it fire must wrap
  // it in its override before handing it to the base.
  void on_hand_over(std::function<void()> handed) override {
    real_->on_hand_over(std::move(handed));
  }
  void note_finished(const platform::DriveRoot& root, std::string_view path, std::uint64_t size,
                     std::int64_t mtime_ms) override {
    real_->note_finished(root, path, size, mtime_ms);
  }
  bool stands_as_left(const platform::DriveRoot& root, std::string_view path) override {
    return real_->stands_as_left(root, path);
  }
  std::optional<platform::FileStanding> standing(const platform::DriveRoot& root,
                                                 std::string_view path) override {
    return real_->standing(root, path);
  }
  Result<std::vector<std::string>> list_tree(const platform::DriveRoot& root) override {
    return real_->list_tree(root);
  }
  bool is_file_free(const platform::DriveRoot& root, std::string_view path) override {
    return real_->is_file_free(root, path);
  }
  Result<void> stamp_register_columns(const platform::DriveRoot& root,
                                      const state::EntryRow& entry) override {
    return real_->stamp_register_columns(root, entry);
  }
  // This call and the two below return nothing, so an override that leaves out the base call hides
  // it from the wrapped adapter without any error reaching the caller.
  void begin_creations() override { real_->begin_creations(); }
  void end_creations() override { real_->end_creations(); }
  void end_pass(const platform::DriveRoot& root) override { real_->end_pass(root); }

 private:
  std::shared_ptr<platform::Platform> real_;
};

}  // namespace yavorn::test
