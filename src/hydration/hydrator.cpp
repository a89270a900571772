/*
 * Holds what concurrent hydrations share: the cancel flags of running transfers and the cached
 * read answers, each under its own mutex, and one stop source for shutdown. A transfer is
 * registered, polls its flag while it runs, and is taken out at the end. A read answer is kept
 * only if its entity was not forgotten since the request began, which a counter of forgets
 * decides. The error type at the top narrows engine errors to the kinds a hydration reports.
 */
#include "hydration/hydrator.h"

#include <fmt/format.h>

#include <utility>

namespace yavorn::hydration {

// --- HydrationError ---

HydrationError HydrationError::forbidden(std::string message) {
  HydrationError e(Kind::Forbidden);
  e.message_ = std::move(message);
  return e;
}

HydrationError HydrationError::size_changed(std::uint64_t placeholder_size,
                                            std::uint64_t object_size) {
  HydrationError e(Kind::SizeChanged);
  e.placeholder_size_ = placeholder_size;
  e.object_size_ = object_size;
  return e;
}

HydrationError HydrationError::network(std::string message) {
  HydrationError e(Kind::Network);
  e.message_ = std::move(message);
  return e;
}

HydrationError HydrationError::transfer(std::string message) {
  HydrationError e(Kind::Transfer);
  e.message_ = std::move(message);
  return e;
}

HydrationError HydrationError::other(std::string message) {
  HydrationError e(Kind::Other);
  e.message_ = std::move(message);
  return e;
}

// Withdrawn access is reported as forbidden, and an HTTP failure as network. Kinds without a case
// keep their identity only in the text, which is why the default takes display() rather than
// message().
HydrationError HydrationError::from_engine(const EngineError& error) {
  using K = EngineError::Kind;
  switch (error.kind()) {
    case K::NoCredential:
      return no_credential();
    case K::SignedOut:
      return signed_out();
    case K::Forbidden:
    case K::AccessWithdrawn:
      return forbidden(error.message());
    case K::NotFound:
      return not_found();
    case K::Http:
      return network(error.message());
    default:
      return other(error.display());
  }
}

std::string HydrationError::display() const {
  switch (kind_) {
    case Kind::NoCredential:
      return "no credential";
    case Kind::SignedOut:
      return "signed out";
    case Kind::Forbidden:
      return fmt::format("forbidden: {}", message_);
    case Kind::NotFound:
      return "not found";
    case Kind::SizeChanged:
      return fmt::format("size changed: placeholder {}, object {}", placeholder_size_,
                         object_size_);
    case Kind::ChecksumMismatch:
      return "checksum mismatch";
    case Kind::Cancelled:
      return "cancelled";
    case Kind::Network:
      return fmt::format("network: {}", message_);
    case Kind::Transfer:
      return fmt::format("transfer: {}", message_);
    case Kind::Other:
      return message_;
  }
  // Reached only for a kind_ that no case names; with no default in the switch, a compiler can
  // warn when a kind is added.
  return message_;
}

// --- Hydrator ---

Hydrator::Hydrator(state::Store store, std::shared_ptr<remote::ClientSlot> client, Options options)
    : store_(std::move(store)), client_(std::move(client)), now_(std::move(options.now)) {}

std::shared_ptr<Hydrator> Hydrator::create(state::Store store,
                                           std::shared_ptr<remote::ClientSlot> client) {
  return create(std::move(store), std::move(client), Options{});
}

std::shared_ptr<Hydrator> Hydrator::create(state::Store store,
                                           std::shared_ptr<remote::ClientSlot> client,
                                           Options options) {
  return std::shared_ptr<Hydrator>(
      new Hydrator(std::move(store), std::move(client), std::move(options)));
}

// Cached answers are stamped and aged by this same clock, so a clock given in the options governs
// their expiry too.
Hydrator::Clock::time_point Hydrator::now() const {
  return now_ ? now_() : Clock::now();
}

CancelFlag Hydrator::begin_transfer(std::int64_t transfer_key, std::string entity) {
  auto flag = std::make_shared<std::atomic<bool>>(false);
  {
    std::lock_guard lock(transfers_mutex_);
    // The map and the caller share the flag, so the caller may go on reading it after the entry is
    // erased. A key already present gets the new entity and flag.
    transfers_[transfer_key] = Transfer{std::move(entity), flag};
  }
  // Checked after the registration so that a shutdown running meanwhile cannot miss it.
  if (stop_.stop_requested()) flag->store(true);
  return flag;
}

// Only raises the flag: hydrate() notices it between chunks, and the entry stays until
// end_transfer(). False means the key is not registered, as after the transfer ended.
bool Hydrator::cancel_transfer(std::int64_t transfer_key) {
  std::lock_guard lock(transfers_mutex_);
  const auto found = transfers_.find(transfer_key);
  if (found == transfers_.end()) return false;
  found->second.cancel->store(true);
  return true;
}

void Hydrator::end_transfer(std::int64_t transfer_key) {
  std::lock_guard lock(transfers_mutex_);
  transfers_.erase(transfer_key);
}

// Transfers are keyed by transfer, not by entity, so this looks through them all; several may name
// the same entity.
bool Hydrator::is_transferring(std::string_view entity) const {
  std::lock_guard lock(transfers_mutex_);
  for (const auto& [key, transfer] : transfers_) {
    if (transfer.entity == entity) return true;
  }
  return false;
}

void Hydrator::forget_read(std::string_view entity) {
  std::lock_guard lock(reads_mutex_);
  if (const auto found = reads_.find(entity); found != reads_.end()) reads_.erase(found);
  // Counted even when nothing was cached, because a request for the entity may be under way and
  // its answer must be turned away when it arrives.
  ++forgets_;
  if (const auto found = forgotten_at_.find(entity); found != forgotten_at_.end()) {
    found->second = forgets_;
  } else {
    forgotten_at_.emplace(std::string(entity), forgets_);
  }
}

std::uint64_t Hydrator::read_epoch() const {
  std::lock_guard lock(reads_mutex_);
  return forgets_;
}

// Keeps the answer unless the entity was forgotten after epoch was read. With epoch 4, a forget of
// this entity records 5, and 5 > 4 refuses the answer; a request begun after that reads epoch 5
// and is kept. Forgetting another entity raises the counter but not this entity's mark.
bool Hydrator::remember_read_since(std::string entity, ReadAnswer answer, std::uint64_t epoch) {
  std::lock_guard lock(reads_mutex_);
  if (const auto found = forgotten_at_.find(entity);
      found != forgotten_at_.end() && found->second > epoch) {
    return false;
  }
  reads_.insert_or_assign(std::move(entity), std::move(answer));
  return true;
}

// Returns a copy made under the lock, whatever its age: read_answer() judges whether enough
// validity remains.
std::optional<ReadAnswer> Hydrator::cached_read(std::string_view entity) const {
  std::lock_guard lock(reads_mutex_);
  const auto found = reads_.find(entity);
  if (found == reads_.end()) return std::nullopt;
  return found->second;
}

// Stores without looking at the forgets, so it suits only an answer known to be current.
void Hydrator::remember_read(std::string entity, ReadAnswer answer) {
  std::lock_guard lock(reads_mutex_);
  reads_.insert_or_assign(std::move(entity), std::move(answer));
}

void Hydrator::shutdown() {
  // The stop must come before the sweep: a transfer registered after the sweep then finds the stop
  // requested in begin_transfer(), and one registered earlier is in the map.
  stop_.request_stop();
  std::lock_guard lock(transfers_mutex_);
  for (auto& [key, transfer] : transfers_) transfer.cancel->store(true);
}

}  // namespace yavorn::hydration
