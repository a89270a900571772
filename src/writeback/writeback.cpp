#include "writeback/writeback.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "base/naming.h"
#include "base/utf8.h"

namespace yavorn::writeback {

namespace {

constexpr std::uint64_t kMebibyte = 1024ull * 1024;
constexpr std::uint64_t kGibibyte = 1024ull * 1024 * 1024;
constexpr std::size_t kNameLimit = 60;

bool equals_or_under(std::string_view path, std::string_view folder) {
  if (path == folder) return true;
  return path.size() > folder.size() + 1 && path.starts_with(folder) && path[folder.size()] == '/';
}

}  // namespace

std::optional<std::string> transfers_message(const std::vector<Transfer>& transfers) {
  if (transfers.empty()) return std::nullopt;
  std::string subject;
  std::uint64_t sent = 0;
  std::uint64_t total = 0;
  if (transfers.size() == 1) {
    const Transfer& only = transfers.front();
    subject = only.name;
    if (utf8::count_scalars(subject) > kNameLimit) {
      subject = subject.substr(0, utf8::prefix_bytes(subject, kNameLimit - 1)) + "\u2026";
    }
    sent = only.sent;
    total = only.total;
  } else {
    subject = fmt::format("{} files", transfers.size());
    for (const Transfer& t : transfers) {
      sent += t.sent;
      total += t.total;
    }
  }
  std::string progress;
  if (total < kGibibyte) {
    const auto mb = [](std::uint64_t bytes) {
      return static_cast<std::uint64_t>(std::round(static_cast<double>(bytes) / kMebibyte));
    };
    progress = fmt::format("{} of {} MB", mb(sent), mb(total));
  } else {
    progress = fmt::format("{:.1f} of {:.1f} GB", static_cast<double>(sent) / kGibibyte,
                           static_cast<double>(total) / kGibibyte);
  }
  return fmt::format("Uploading {}, {}", subject, progress);
}

Writeback::Writeback(state::Store store, std::shared_ptr<platform::Platform> platform,
                     std::shared_ptr<remote::ClientSlot> client, std::string device_label)
    : device_label_(std::move(device_label)),
      store_(std::move(store)),
      platform_(std::move(platform)),
      client_(std::move(client)) {}

std::shared_ptr<Writeback> Writeback::create(state::Store store,
                                             std::shared_ptr<platform::Platform> platform,
                                             std::shared_ptr<remote::ClientSlot> client,
                                             std::string_view device_name) {
  return std::shared_ptr<Writeback>(new Writeback(
      std::move(store), std::move(platform), std::move(client), naming::device_label(device_name)));
}

void Writeback::set_event_sender(const EventSender& sender) {
  std::lock_guard lock(events_mutex_);
  events_.emplace(sender);
}

void Writeback::emit(nlohmann::json event) {
  std::optional<EventSender> sender;
  {
    std::lock_guard lock(events_mutex_);
    if (!events_) return;
    sender = events_->upgrade();
  }
  if (sender) sender->push(std::move(event));
}

Result<std::vector<platform::DriveRoot>> Writeback::attached_organisations() const {
  auto rows = store_.organisations();
  if (!rows) return fail(rows.error());
  std::vector<platform::DriveRoot> out;
  for (const state::OrganisationRow& listed : *rows) {
    if (!listed.enabled) continue;
    auto row = store_.organisation(listed.id);
    if (!row) return fail(row.error());
    if (!*row || !(*row)->root_path || !(*row)->cursor) continue;
    out.push_back({(*row)->id, (*row)->name, *(*row)->root_path});
  }
  return out;
}

Result<std::uint64_t> Writeback::drain(const std::set<std::string, std::less<>>&, std::stop_token) {
  if (!client_->get()) return 0;
  auto organisations = attached_organisations();
  if (!organisations) return fail(organisations.error());
  return 0;
}

Result<std::uint64_t> Writeback::scan_local_changes() {
  auto organisations = attached_organisations();
  if (!organisations) return fail(organisations.error());
  return 0;
}

std::vector<Transfer> Writeback::transfers() const {
  std::lock_guard lock(transfers_mutex_);
  std::vector<Transfer> out;
  out.reserve(transfers_.size());
  for (const auto& [id, transfer] : transfers_) out.push_back(transfer);
  return out;
}

std::vector<RefusedUpload> Writeback::refused_uploads() const {
  std::lock_guard lock(refused_uploads_mutex_);
  std::vector<RefusedUpload> out;
  for (const auto& [key, entry] : refused_uploads_) {
    if (entry.reported) out.push_back(entry.upload);
  }
  return out;
}

void Writeback::publish_transfers() {
  const std::vector<Transfer> list = transfers();
  const std::optional<std::string> message = transfers_message(list);
  nlohmann::json items = nlohmann::json::array();
  for (const Transfer& t : list) items.push_back(t.serialize());
  emit({{"event", "transfers"},
        {"message", message ? nlohmann::json(*message) : nlohmann::json(nullptr)},
        {"transfers", std::move(items)}});
}

void Writeback::publish_refused_uploads(std::optional<std::string> message) {
  nlohmann::json items = nlohmann::json::array();
  for (const RefusedUpload& r : refused_uploads()) items.push_back(r.serialize());
  emit({{"event", "refused-uploads"},
        {"message", message ? nlohmann::json(std::move(*message)) : nlohmann::json(nullptr)},
        {"refusedUploads", std::move(items)}});
}

template <class Match>
void Writeback::forget_matching(std::string_view organisation_id, const Match& match) {
  bool reported_removed = false;
  {
    std::lock_guard lock(refused_uploads_mutex_);
    std::erase_if(refused_uploads_, [&](const auto& item) {
      const bool gone = item.first.first == organisation_id && match(item.first.second);
      if (gone && item.second.reported) reported_removed = true;
      return gone;
    });
  }
  {
    std::lock_guard lock(refused_locally_mutex_);
    std::erase_if(refused_locally_, [&](const PathKey& key) {
      return key.first == organisation_id && match(key.second);
    });
  }
  if (reported_removed) publish_refused_uploads(std::nullopt);
}

void Writeback::forget_organisation(std::string_view organisation_id) {
  forget_matching(organisation_id, [](std::string_view) { return true; });
}

void Writeback::forget_under(std::string_view organisation_id,
                             const std::vector<std::string>& folders) {
  forget_matching(organisation_id, [&](std::string_view path) {
    return std::any_of(folders.begin(), folders.end(),
                       [&](const std::string& folder) { return equals_or_under(path, folder); });
  });
}

std::vector<std::string> Writeback::take_inbox_recheck_orgs() {
  std::set<std::string> taken;
  {
    std::lock_guard lock(inbox_rechecks_mutex_);
    taken.swap(inbox_rechecks_);
  }
  return {taken.begin(), taken.end()};
}

}  // namespace yavorn::writeback
