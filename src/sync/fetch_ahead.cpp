#include "sync/fetch_ahead.h"

#include <algorithm>
#include <exception>
#include <system_error>

#include "remote/client.h"

namespace yavorn::sync {

FetchAhead::FetchAhead(remote::RemoteClient& client, std::string organisation_id,
                       const std::vector<wire::DeltaChange>& changes, std::stop_token stop)
    : client_(client), organisation_id_(std::move(organisation_id)) {
  for (const wire::DeltaChange& change : changes) {
    if (change.change_type != wire::ChangeType::Upsert) continue;
    if (change.entity_type != wire::EntityType::Folder &&
        change.entity_type != wire::EntityType::Document) {
      continue;
    }
    if (index_.emplace(std::pair(change.entity_type, change.entity_id), jobs_.size()).second) {
      jobs_.push_back({change.entity_type, change.entity_id, std::nullopt});
    }
  }
  // A single record comes as soon when its change fetches it.
  if (jobs_.size() < 2) {
    jobs_.clear();
    index_.clear();
    return;
  }
  forward_.emplace(std::move(stop), [this] { ended_.request_stop(); });
  const std::size_t count = std::min(jobs_.size(), kAtOnce);
  workers_.reserve(count);
  try {
    for (std::size_t i = 0; i < count; ++i) workers_.emplace_back([this] { work(); });
  } catch (const std::system_error&) {
    // Fewer threads fetch; with none, every change fetches its own record.
  }
  if (workers_.empty()) {
    jobs_.clear();
    index_.clear();
  }
}

FetchAhead::~FetchAhead() {
  ended_.request_stop();
  workers_.clear();  // joins
}

void FetchAhead::work() {
  const std::stop_token stop = ended_.get_token();
  // A change waiting for a record no worker will fetch now learns so when the workers end.
  struct Leave {
    FetchAhead& ahead;
    ~Leave() {
      { std::lock_guard lock(ahead.mutex_); }
      ahead.finished_.notify_all();
    }
  } leave{*this};
  while (!stop.stop_requested()) {
    std::size_t at = 0;
    {
      std::lock_guard lock(mutex_);
      if (next_ == jobs_.size()) return;
      at = next_++;
    }
    const wire::EntityType type = jobs_[at].type;
    const std::string& id = jobs_[at].entity_id;
    std::optional<FetchedRecord> record;
    try {
      if (type == wire::EntityType::Folder) {
        record.emplace(client_.folder(organisation_id_, id, stop));
      } else {
        record.emplace(client_.document(organisation_id_, id, stop));
      }
    } catch (const std::exception&) {
      // Left to the change, which fetches it itself.
      record.reset();
    }
    // A request the end of this fetching cut short tells nothing about the item.
    if (stop.stop_requested()) record.reset();
    {
      std::lock_guard lock(mutex_);
      jobs_[at].record = std::move(record);
      jobs_[at].done = true;
    }
    finished_.notify_all();
  }
}

std::optional<FetchedRecord> FetchAhead::take(wire::EntityType type, const std::string& entity_id) {
  const auto found = index_.find(std::pair(type, entity_id));
  if (found == index_.end()) return std::nullopt;
  Job& job = jobs_[found->second];
  std::unique_lock lock(mutex_);
  if (job.taken) return std::nullopt;
  job.taken = true;
  // A job no worker took before the fetching was stopped never finishes: the change fetches
  // it (and finds the stop).
  finished_.wait(lock,
                 [&] { return job.done || (ended_.stop_requested() && found->second >= next_); });
  if (!job.done) return std::nullopt;
  return std::move(job.record);
}

}  // namespace yavorn::sync
