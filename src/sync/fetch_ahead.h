#pragma once
// The records of a change-feed page's folders and documents, fetched on a few connections at
// once while the page is applied one change at a time: each change then waits only for its
// own record, not for every request before it. Each record is fetched once and taken once;
// a change that finds none (taken already, or of another kind) fetches as before.

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "base/engine_error.h"
#include "wire/change_feed.h"
#include "wire/document_records.h"

namespace yavorn::remote {
class RemoteClient;
}

namespace yavorn::sync {

using FetchedRecord = std::variant<Result<wire::FolderRow>, Result<wire::DocumentRow>>;

class FetchAhead {
 public:
  // Requests at once at most; one connection each.
  static constexpr std::size_t kAtOnce = 6;

  // Starts fetching the folders and documents among `changes`, in their order, when there are
  // at least two; a stop of `stop` ends the fetching.
  FetchAhead(remote::RemoteClient& client, std::string organisation_id,
             const std::vector<wire::DeltaChange>& changes, std::stop_token stop);
  // Ends the requests still in flight and waits for them.
  ~FetchAhead();
  FetchAhead(const FetchAhead&) = delete;
  FetchAhead& operator=(const FetchAhead&) = delete;

  // The record fetched for this change, once it came; none when it was not fetched ahead, was
  // taken already or its fetch was cut short.
  std::optional<FetchedRecord> take(wire::EntityType type, const std::string& entity_id);

 private:
  struct Job {
    wire::EntityType type;
    std::string entity_id;
    std::optional<FetchedRecord> record;
    bool done = false;
    bool taken = false;
  };

  void work();

  remote::RemoteClient& client_;
  const std::string organisation_id_;
  std::vector<Job> jobs_;
  std::map<std::pair<wire::EntityType, std::string>, std::size_t> index_;
  std::stop_source ended_;
  std::optional<std::stop_callback<std::function<void()>>> forward_;
  std::mutex mutex_;
  std::condition_variable finished_;
  std::size_t next_ = 0;
  std::vector<std::jthread> workers_;
};

}  // namespace yavorn::sync
