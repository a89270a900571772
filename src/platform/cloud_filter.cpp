#include "platform/cloud_filter.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <system_error>

#include "cfapi/identity.h"
#include "cfapi/paths.h"
#include "cfapi/placeholder.h"
#include "host/fs.h"
#include "host/placeholders.h"
#include "host/sync_roots.h"
#include "log/log.h"
#include "platform/column_icon.h"
#include "platform/roots.h"

namespace yavorn::platform {

namespace {

constexpr std::string_view kTarget = "yavorn_sync::platform::cloud_filter";
constexpr std::int32_t kElementNotFound = static_cast<std::int32_t>(0x80070490);

bool icon_is_current(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                        std::istreambuf_iterator<char>());
  return bytes == column_icon_bytes();
}

// Empty on success, else the failure's text.
std::string write_icon(const std::filesystem::path& data_dir, const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::create_directories(data_dir, ec);
  if (ec) return ec.message();
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) return std::strerror(errno);
  const auto& bytes = column_icon_bytes();
  const bool written = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
  const int write_errno = errno;
  const bool closed = std::fclose(file) == 0;
  if (!written) return std::strerror(write_errno);
  if (!closed) return std::strerror(errno);
  return {};
}

EngineError not_built(std::string_view operation) {
  return EngineError::other(fmt::format("{} is not available in this build", operation));
}

bool is_blank(std::string_view text) {
  return text.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos;
}

}  // namespace

CloudFilter::CloudFilter(state::Store store, std::shared_ptr<hydration::Hydrator> hydrator,
                         std::string icon_resource, std::string column_icon)
    : store_(std::move(store)),
      hydrator_(std::move(hydrator)),
      icon_resource_(std::move(icon_resource)),
      column_icon_(std::move(column_icon)) {}

std::shared_ptr<CloudFilter> CloudFilter::create(state::Store store,
                                                 std::shared_ptr<hydration::Hydrator> hydrator,
                                                 std::string icon_resource,
                                                 const std::filesystem::path& data_dir) {
  const std::filesystem::path icon = data_dir / "register-column.ico";
  std::string column_icon;
  bool usable = icon_is_current(icon);
  if (!usable) {
    const std::string error = write_icon(data_dir, icon);
    if (error.empty()) {
      usable = true;
    } else {
      log::warn(kTarget, "could not write the register columns' icon, so the columns stay empty",
                {log::display("path", icon), log::display("error", error)});
    }
  }
  if (usable && !is_blank(icon.string())) column_icon = icon.string();
  return std::shared_ptr<CloudFilter>(new CloudFilter(
      std::move(store), std::move(hydrator), std::move(icon_resource), std::move(column_icon)));
}

Result<void> CloudFilter::detach_root(const DriveRoot& root) {
  const std::string folder = root.root.string();
  // Placeholders become ordinary files (bytes on disk kept, online-only ones removed) and
  // empty folders go. No root is ever connected in this build, so there is nothing to
  // disconnect.
  shed_tree(folder);
  {
    std::lock_guard lock(handed_mutex_);
    if (auto it = handed_paths_.find(root.organisation_id); it != handed_paths_.end()) {
      handed_paths_.erase(it);
    }
  }
  auto id = sync_root_id(root.organisation_id);
  if (!id) return fail(id.error());
  const auto registered = host::sync_roots::find(*id);
  if (!registered && registered.error() != kElementNotFound) {
    return fail(EngineError::platform(
        cfapi::CfError::from_hresult("GetSyncRootInformationForId", registered.error())));
  }
  if (registered) {
    const std::int32_t hr = host::sync_roots::unregister_root(*id);
    if (hr < 0) {
      return fail(EngineError::platform(
          cfapi::CfError::from_hresult("StorageProviderSyncRootManager.Unregister", hr)));
    }
  }
  (void)host::fs::remove_directory(folder);
  log::info(kTarget, "root removed; files with bytes kept",
            {log::text("organisation", root.organisation_id), log::display("path", folder)});
  return {};
}

Result<void> CloudFilter::set_pinned(const DriveRoot& root, std::string_view path, bool pinned) {
  const auto full = cfapi::join_relative(root.root.string(), path);
  if (!full) return fail(illegal_path(path));
  const auto attributes = host::fs::get_attributes(*full);
  const bool directory = attributes && (*attributes & host::fs::FILE_ATTRIBUTE_DIRECTORY) != 0;
  const auto set = cfapi::placeholder::set_pin_state(
      *full, pinned ? host::CF_PIN_STATE_PINNED : host::CF_PIN_STATE_UNPINNED,
      directory ? host::CF_SET_PIN_FLAG_RECURSE : host::CF_SET_PIN_FLAG_NONE);
  if (!set) return fail(EngineError::platform(set.error()));
  if (directory) return {};

  // Bring the file in line with its pin; what fails here is only logged.
  auto entry = store_.entry_by_path(root.organisation_id, path);
  if (!entry) {
    log::warn(kTarget, "pin action failed",
              {log::display("path", *full), log::text("action", "RecordPinned"),
               log::display("error", entry.error().display())});
  } else if (*entry) {
    if (auto recorded = store_.set_pinned(root.organisation_id, (*entry)->entity_id, pinned);
        !recorded) {
      log::warn(kTarget, "pin action failed",
                {log::display("path", *full), log::text("action", "RecordPinned"),
                 log::display("error", recorded.error().display())});
    }
  }
  const auto state = cfapi::placeholder::state(*full);
  if (!state || !state->is_placeholder) return {};
  if (!pinned && state->full) {
    if (auto freed = cfapi::placeholder::dehydrate(*full); freed) {
      log::info(kTarget, "freed up", {log::display("path", *full)});
    } else {
      log::warn(kTarget, "could not free up a file",
                {log::display("path", *full), log::display("error", freed.error().display())});
    }
  } else if (pinned && !state->full) {
    // Fetching content needs the hydration service, which this build does not have yet.
    log::debug(kTarget, "pinned file left online-only until it can be fetched",
               {log::display("path", *full)});
  }
  return {};
}

void CloudFilter::hand_to_writeback(std::string_view organisation_id, std::string_view path) {
  std::lock_guard lock(handed_mutex_);
  auto it = handed_paths_.find(organisation_id);
  if (it == handed_paths_.end()) {
    it = handed_paths_.emplace(std::string(organisation_id), std::set<std::string>{}).first;
  }
  it->second.emplace(path);
}

std::vector<std::string> CloudFilter::take_handed_paths(std::string_view organisation_id) {
  std::set<std::string> taken;
  {
    std::lock_guard lock(handed_mutex_);
    auto it = handed_paths_.find(organisation_id);
    if (it == handed_paths_.end()) return {};
    taken = std::move(it->second);
    handed_paths_.erase(it);
  }
  return {taken.begin(), taken.end()};
}

Result<void> CloudFilter::attach_root(const DriveRoot&) {
  return fail(not_built("attach_root"));
}

Result<void> CloudFilter::create_placeholder(const DriveRoot&, const state::EntryRow&) {
  return fail(not_built("create_placeholder"));
}

Result<void> CloudFilter::update_placeholder(const DriveRoot&, const state::EntryRow&) {
  return fail(not_built("update_placeholder"));
}

Result<void> CloudFilter::move_path(const DriveRoot&, std::string_view, std::string_view) {
  return fail(not_built("move_path"));
}

Result<void> CloudFilter::remove_path(const DriveRoot&, std::string_view) {
  return fail(not_built("remove_path"));
}

Result<void> CloudFilter::reconcile_pins(const DriveRoot&) {
  return fail(not_built("reconcile_pins"));
}

Result<void> CloudFilter::reconcile_guards(const DriveRoot&) {
  return fail(not_built("reconcile_guards"));
}

Result<void> CloudFilter::restore_read_only(const DriveRoot&, const std::vector<std::string>&) {
  return fail(not_built("restore_read_only"));
}

Result<void> CloudFilter::repair_directories(const DriveRoot&) {
  return fail(not_built("repair_directories"));
}

Result<LocalItem> CloudFilter::inspect(const DriveRoot&, std::string_view) {
  return fail(not_built("inspect"));
}

Result<void> CloudFilter::convert_to_placeholder(const DriveRoot&, const state::EntryRow&) {
  return fail(not_built("convert_to_placeholder"));
}

Result<std::vector<std::uint8_t>> CloudFilter::read_file(const DriveRoot&, std::string_view) {
  return fail(not_built("read_file"));
}

Result<std::vector<std::uint8_t>> CloudFilter::read_range(const DriveRoot&, std::string_view,
                                                          std::uint64_t, std::uint64_t) {
  return fail(not_built("read_range"));
}

Result<void> CloudFilter::copy_file(const DriveRoot&, std::string_view, std::string_view) {
  return fail(not_built("copy_file"));
}

Result<std::filesystem::path> CloudFilter::carry_out(const DriveRoot&, std::string_view,
                                                     const std::filesystem::path&) {
  return fail(not_built("carry_out"));
}

Result<std::vector<std::string>> CloudFilter::list_tree(const DriveRoot&) {
  return fail(not_built("list_tree"));
}

bool CloudFilter::is_file_free(const DriveRoot&, std::string_view) {
  return false;
}

Result<void> CloudFilter::stamp_register_columns(const DriveRoot&, const state::EntryRow&) {
  return fail(not_built("stamp_register_columns"));
}

}  // namespace yavorn::platform
