#include "writeback/writeback.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>

#include "base/naming.h"
#include "base/utf8.h"
#include "host/reads/reopen.h"
#include "log/log.h"
#include "writeback/item_names.h"

namespace yavorn::writeback {

namespace {

constexpr std::uint64_t kMebibyte = 1024ull * 1024;
constexpr std::uint64_t kGibibyte = 1024ull * 1024 * 1024;
constexpr std::size_t kNameLimit = 60;
constexpr std::string_view kTarget = "yavorn_sync::writeback";

std::string_view trim_blank(std::string_view text) {
  const auto blank = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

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

std::string refusal_message(std::string_view kind, std::string_view name,
                            std::string_view service_message) {
  std::string head = kind == "mkdir" ? fmt::format("The folder {} was not created in Yavorn.", name)
                     : kind == "rename"
                         ? fmt::format("{} was not renamed or moved in Yavorn.", name)
                         : fmt::format("{} was not uploaded to Yavorn.", name);
  const std::string_view said = trim_blank(service_message);
  if (said.empty() || said == "(no body)" || said.front() == '<') return head;
  const char last = said.back();
  const bool closed = last == '.' || last == '!' || last == '?';
  return fmt::format("{} {}{}", head, said, closed ? "" : ".");
}

TransferGuard::~TransferGuard() {
  if (writeback_) writeback_->end_transfer(op_id_);
}

Writeback::Writeback(state::Store store, std::shared_ptr<platform::Platform> platform,
                     std::shared_ptr<remote::ClientSlot> client, std::string device_label,
                     Clock clock)
    : device_label_(std::move(device_label)),
      store_(std::move(store)),
      platform_(std::move(platform)),
      client_(std::move(client)),
      clock_(clock ? std::move(clock) : Clock(&state::Store::system_clock_seconds)) {
  // A file that leaves the drive before all its bytes are on disk is found again by these.
  host::reopen::keep_handles();
}

std::shared_ptr<Writeback> Writeback::create(state::Store store,
                                             std::shared_ptr<platform::Platform> platform,
                                             std::shared_ptr<remote::ClientSlot> client,
                                             std::string_view device_name, Clock clock) {
  std::shared_ptr<Writeback> made(
      new Writeback(std::move(store), std::move(platform), std::move(client),
                    naming::device_label(device_name), std::move(clock)));
  // A path handed to the intake gets its first look at once.
  if (made->platform_) {
    made->platform_->on_hand_over([weak = std::weak_ptr<Writeback>(made)] {
      if (const auto writeback = weak.lock()) writeback->intake_wake_.wake();
    });
  }
  return made;
}

Result<bool> Writeback::queue(std::string_view organisation_id, WriteOp op) const {
  // An edit or a move goes only against the entity as it is recorded now.
  if (auto filled = with_base(organisation_id, op); !filled) return fail(filled.error());
  if (const auto* rename = std::get_if<WriteOp::Rename>(&op.op)) {
    // Decided on a row that has moved there since (its folder's rename went meanwhile): there
    // is nothing left to send, unless another rename of it still waits to take it elsewhere.
    auto already = rename_done(organisation_id, *rename);
    if (!already) return fail(already.error());
    if (*already) {
      log::debug(kTarget, "already where the rename puts it",
                 {log::text("organisation", organisation_id), log::text("to", rename->to)});
      return false;
    }
  }
  // Only rows acting on the same target can be the same operation: a long queue is not read
  // and decoded whole for every row added to it.
  const std::string_view kind = op.kind();
  auto rows = store_.pending_ops_for(organisation_id, kind, op.target());
  if (!rows) return fail(rows.error());
  for (const state::PendingOp& row : *rows) {
    auto queued = WriteOp::deserialize(row.payload);
    if (queued && *queued == op) {
      log::debug(kTarget, "already queued",
                 {log::text("organisation", organisation_id), log::text("kind", kind)});
      return false;
    }
  }
  const std::string payload = op.serialize();
  auto id = store_.enqueue_pending_op(organisation_id, kind, payload);
  if (!id) return fail(id.error());
  log::debug(kTarget, "queued",
             {log::text("organisation", organisation_id), log::text("kind", kind)});
  return true;
}

Result<bool> Writeback::rename_done(std::string_view organisation_id,
                                    const WriteOp::Rename& rename) const {
  auto row = store_.entry(organisation_id, rename.entity_id);
  if (!row) return fail(row.error());
  if (!*row || (*row)->path != rename.to) return false;
  auto renames = queued_renames(organisation_id);
  if (!renames) return fail(renames.error());
  return std::none_of(renames->begin(), renames->end(), [&](const WriteOp::Rename& queued) {
    return queued.entity_id == rename.entity_id;
  });
}

Result<void> Writeback::with_base(std::string_view organisation_id, WriteOp& op) const {
  return std::visit(
      [&](auto& v) -> Result<void> {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, WriteOp::Upload> || std::is_same_v<V, WriteOp::Rename>) {
          if (v.base) return {};
          auto row = store_.entry(organisation_id, v.entity_id);
          if (!row) return fail(row.error());
          if (*row) v.base = base_of(**row);
        }
        return {};
      },
      op.op);
}

bool Writeback::note_waiting(std::string_view organisation_id, std::string_view path_or_label,
                             bool waiting) {
  PathKey key{std::string(organisation_id), std::string(path_or_label)};
  std::lock_guard lock(waiting_mutex_);
  if (!waiting) {
    waiting_.erase(key);
    return true;
  }
  return waiting_.insert(std::move(key)).second;
}

void Writeback::note_web_editing(std::string_view organisation_id, std::string_view entity_id,
                                 bool editing) {
  PathKey key{std::string(organisation_id), std::string(entity_id)};
  std::lock_guard lock(web_editing_mutex_);
  if (editing) {
    web_editing_.insert(std::move(key));
  } else {
    web_editing_.erase(key);
  }
}

bool Writeback::is_web_editing(std::string_view organisation_id, std::string_view entity_id) const {
  PathKey key{std::string(organisation_id), std::string(entity_id)};
  std::lock_guard lock(web_editing_mutex_);
  return web_editing_.contains(key);
}

bool Writeback::note_unreachable(std::string_view organisation_id, bool unreachable) {
  std::lock_guard lock(unreachable_mutex_);
  if (unreachable) return unreachable_.insert(std::string(organisation_id)).second;
  return unreachable_.erase(std::string(organisation_id)) > 0;
}

bool Writeback::any_unreachable() const {
  std::lock_guard lock(unreachable_mutex_);
  return !unreachable_.empty();
}

bool Writeback::note_inbox_miss(std::int64_t op_id) {
  std::lock_guard lock(inbox_misses_mutex_);
  return inbox_misses_.insert(op_id).second;
}

void Writeback::note_inbox_recheck(std::string_view organisation_id) {
  std::lock_guard lock(inbox_rechecks_mutex_);
  inbox_rechecks_.insert(std::string(organisation_id));
}

bool Writeback::note_refused(std::string_view organisation_id, std::string_view path,
                             bool refused) {
  PathKey key{std::string(organisation_id), std::string(path)};
  std::lock_guard lock(refused_locally_mutex_);
  if (!refused) {
    refused_locally_.erase(key);
    return true;
  }
  return refused_locally_.insert(std::move(key)).second;
}

void Writeback::record_refusal(std::string_view organisation_id, const WriteOp& op,
                               std::optional<std::string_view> service_message) {
  std::uint64_t size = 0;
  std::int64_t mtime = 0;
  if (const auto* upload = std::get_if<WriteOp::Upload>(&op.op)) {
    size = upload->size;
    mtime = upload->mtime_ms;
  } else if (const auto* create = std::get_if<WriteOp::Create>(&op.op)) {
    size = create->size;
    mtime = create->mtime_ms;
  } else if (const auto* drop = std::get_if<WriteOp::Drop>(&op.op)) {
    size = drop->size;
    mtime = drop->mtime_ms;
  } else if (!std::holds_alternative<WriteOp::Mkdir>(op.op)) {
    return;
  }
  const std::string path(op.path());
  RefusedEntry entry;
  entry.upload.organisation_id = std::string(organisation_id);
  entry.upload.path = path;
  entry.upload.name = std::string(file_name(path));
  entry.upload.at = std::max<std::int64_t>(0, clock_());
  entry.upload.message =
      refusal_message(op.kind(), entry.upload.name, service_message.value_or(""));
  entry.size = size;
  entry.mtime = mtime;
  entry.reported = service_message.has_value();
  PathKey key{std::string(organisation_id), path};
  if (entry.reported) {
    std::lock_guard lock(new_refusals_mutex_);
    new_refusals_.emplace_back(key, entry);
  }
  std::lock_guard lock(refused_uploads_mutex_);
  refused_uploads_.insert_or_assign(std::move(key), std::move(entry));
}

bool Writeback::already_refused(std::string_view organisation_id, std::string_view path,
                                std::uint64_t size, std::int64_t mtime) {
  bool reported_removed = false;
  {
    std::lock_guard lock(refused_uploads_mutex_);
    const auto found = refused_uploads_.find(PathKey{organisation_id, path});
    if (found == refused_uploads_.end()) return false;
    if (found->second.size == size && found->second.mtime == mtime) return true;
    reported_removed = found->second.reported;
    refused_uploads_.erase(found);
  }
  if (reported_removed) publish_refused_uploads(std::nullopt);
  return false;
}

void Writeback::forget_refusal(std::string_view organisation_id, std::string_view path) {
  bool reported_removed = false;
  {
    std::lock_guard lock(refused_uploads_mutex_);
    const auto found = refused_uploads_.find(PathKey{organisation_id, path});
    if (found == refused_uploads_.end()) return;
    reported_removed = found->second.reported;
    refused_uploads_.erase(found);
  }
  if (reported_removed) publish_refused_uploads(std::nullopt);
}

void Writeback::publish_new_refusals() {
  std::vector<std::pair<PathKey, RefusedEntry>> taken;
  {
    std::lock_guard lock(new_refusals_mutex_);
    taken.swap(new_refusals_);
  }
  std::vector<std::string> kept;
  {
    std::lock_guard lock(refused_uploads_mutex_);
    for (const auto& [key, entry] : taken) {
      const auto found = refused_uploads_.find(key);
      if (found != refused_uploads_.end() && found->second == entry) {
        kept.push_back(entry.upload.message);
      }
    }
  }
  if (kept.empty()) return;
  if (kept.size() == 1) {
    publish_refused_uploads(std::move(kept.front()));
    return;
  }
  publish_refused_uploads(fmt::format(
      "{} items were not uploaded to Yavorn. Settings > Desktop says why.", kept.size()));
}

TransferGuard Writeback::start_transfer(std::int64_t op_id, std::string_view organisation_id,
                                        std::string_view path, std::uint64_t total,
                                        std::uint64_t sent) {
  {
    std::lock_guard lock(transfers_mutex_);
    transfers_.insert_or_assign(op_id, Transfer{std::string(organisation_id), std::string(path),
                                                std::string(file_name(path)), sent, total});
  }
  publish_transfers();
  return TransferGuard(shared_from_this(), op_id);
}

void Writeback::advance_transfer(std::int64_t op_id, std::uint64_t sent) {
  {
    std::lock_guard lock(transfers_mutex_);
    const auto found = transfers_.find(op_id);
    if (found != transfers_.end()) found->second.sent = sent;
  }
  publish_transfers();
}

void Writeback::end_transfer(std::int64_t op_id) {
  bool removed = false;
  {
    std::lock_guard lock(transfers_mutex_);
    removed = transfers_.erase(op_id) > 0;
  }
  if (removed) publish_transfers();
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

bool Writeback::take_more_due() {
  return more_due_.exchange(false);
}

}  // namespace yavorn::writeback
