/*
 * Keeps the installed functions in process-wide atomics, null until set, and routes requests for
 * marks to them. A batch goes through the split sender when begin_modes could send it, else
 * through the batch marker, else file by file through the single marker. By each route the
 * observer hears of a file only after its answer came back other than 0.
 */
#include "host/files/read_marks.h"

#include <algorithm>
#include <atomic>
#include <cstddef>

namespace yavorn::host::read_marks {

namespace {

std::atomic<Marker>& current() {
  static std::atomic<Marker> marker{nullptr};
  return marker;
}

std::atomic<BatchMarker>& current_batch() {
  static std::atomic<BatchMarker> marker{nullptr};
  return marker;
}

std::atomic<Unmarker>& current_unmark() {
  static std::atomic<Unmarker> unmarker{nullptr};
  return unmarker;
}

std::atomic<const BatchSending*>& current_sending() {
  static std::atomic<const BatchSending*> sending{nullptr};
  return sending;
}

std::atomic<MarkObserver>& current_observer() {
  static std::atomic<MarkObserver> observer{nullptr};
  return observer;
}

void observe(int fd, std::string_view identity = {}) {
  // Loaded once into a local: an observer removed between the check and the call cannot leave a
  // null pointer to call.
  if (const MarkObserver observer = current_observer().load(); observer != nullptr)
    observer(fd, identity);
}

}  // namespace

void install_observer(MarkObserver observer) {
  current_observer().store(observer);
}

void install_unmark(Unmarker unmarker) {
  current_unmark().store(unmarker);
}

void drop_mark(int fd) {
  if (const Unmarker unmarker = current_unmark().load(); unmarker != nullptr) unmarker(fd);
}

void install(Marker marker) {
  current().store(marker);
}

void install_sending(const BatchSending* sending) {
  current_sending().store(sending);
}

void install_batch(BatchMarker marker) {
  current_batch().store(marker);
}

BatchMarker batch_marker() {
  return current_batch().load();
}

bool installed() {
  return current().load() != nullptr;
}

std::uint32_t incomplete_mode(int fd, std::uint32_t mode) {
  const Marker marker = current().load();
  const std::uint32_t given = marker != nullptr ? marker(fd, mode) : 0;
  if (given != 0) observe(fd);
  return given;
}

namespace {

// Tells the observer of each file a batch's answer marked.
void observe_marked(std::span<const int> fds, std::span<const std::uint32_t> modes,
                    std::span<const std::string_view> identities) {
  // Identities may be fewer than the files; a file past their end is reported with an empty
  // identity.
  const std::size_t count = std::min(fds.size(), modes.size());
  for (std::size_t i = 0; i < count; ++i) {
    if (modes[i] != 0) observe(fds[i], i < identities.size() ? identities[i] : std::string_view());
  }
}

}  // namespace

void incomplete_modes(std::span<const int> fds, std::span<std::uint32_t> modes,
                      std::span<const std::string_view> identities) {
  const auto identity = [&](std::size_t i) {
    return i < identities.size() ? identities[i] : std::string_view();
  };
  if (const BatchMarker batch = current_batch().load(); batch != nullptr) {
    batch(fds, modes);
    observe_marked(fds, modes, identities);
    return;
  }
  const std::size_t count = std::min(fds.size(), modes.size());
  for (std::size_t i = 0; i < count; ++i) {
    // Loaded anew for each file, so when the marker is removed midway the remaining files get 0.
    const Marker marker = current().load();
    modes[i] = marker != nullptr ? marker(fds[i], modes[i]) : 0;
    if (modes[i] != 0) observe(fds[i], identity(i));
  }
  // A mode with no descriptor to match gets 0 too: with two fds and three modes, modes[2] ends as
  // 0 instead of keeping the complete mode it came in with.
  std::fill(modes.begin() + static_cast<std::ptrdiff_t>(count), modes.end(), 0u);
}

Pending begin_modes(std::span<const int> fds) {
  Pending pending;
  const BatchSending* sending = current_sending().load();
  const BatchMarker batch = current_batch().load();
  // The empty Pending returned here is no error: it makes end_modes ask through incomplete_modes.
  if (fds.empty() || sending == nullptr || batch == nullptr || sending->owner != batch) {
    return pending;
  }
  pending.sent = sending->send(fds);
  // Remembers the sender that took the request, so its own await reads the answer even if
  // install_sending has changed the current one since.
  if (pending.sent) pending.by = sending;
  return pending;
}

void end_modes(Pending pending, std::span<const int> fds, std::span<std::uint32_t> modes,
               std::span<const std::string_view> identities) {
  // The modes must still hold the complete modes here, as nothing was asked of a marker yet.
  if (!pending.sent || pending.by == nullptr) return incomplete_modes(fds, modes, identities);
  // Pending came by value, so the sent request is destroyed when this function returns.
  pending.by->await(*pending.sent, fds, modes);
  observe_marked(fds, modes, identities);
}

}  // namespace yavorn::host::read_marks
