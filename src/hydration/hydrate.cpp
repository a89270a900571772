// Reading a document's bytes from the service into a pending transfer.

#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/url.h"
#include "hydration/digest.h"
#include "hydration/hydrator.h"
#include "log/log.h"
#include "remote/client.h"
#include "remote/http.h"

namespace yavorn::hydration {

namespace {

constexpr std::string_view kTarget = "yavorn_sync::hydration";

// A cached answer is used only while this much of its validity remains, so that a download
// started with it does not meet an expired URL halfway.
constexpr std::chrono::seconds kReuseMargin{120};

// Chunks downloaded ahead of the one being handed over, plus that one.
constexpr std::size_t kBuffers = 3;

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

// The service's download URL, refused before any request unless it is an http or https URL.
HydrationResult<Url> content_url(const std::string& text) {
  auto url = Url::parse(text);
  if (!url) return fail(HydrationError::network(fmt::format("the read URL: {}", url.error())));
  if (auto fetchable = url->check_fetchable(); !fetchable) {
    return fail(HydrationError::network(fetchable.error()));
  }
  return std::move(*url);
}

// The chunks of a range downloaded in order on a thread of their own, each into a free
// buffer, running ahead of the caller by as many chunks as there are buffers: the next chunks
// arrive while the caller hands one over and hashes it. A range of one chunk has nothing to
// run ahead of: it is fetched at once, on the caller's thread (a small file's first read
// waits for it). The downloads stop after the first failure, bad status or wrong length (the
// caller decides what follows) and when the cancel flag is raised; destroying this stops a
// GET in flight and joins the thread.
class Downloads {
 public:
  struct Chunk {
    std::uint64_t position = 0;
    std::uint64_t length = 0;
    std::size_t slot = 0;
    Result<remote::BoundedAnswer> answer;
  };

  Downloads(const remote::HttpClient& http, Url url, std::uint64_t from, std::uint64_t end,
            std::uint64_t chunk, std::vector<std::vector<std::uint8_t>>& slots,
            const std::stop_token& outer, CancelFlag cancel, int users)
      : slots_(slots),
        free_(slots.size(), true),
        holds_(slots.size(), 0),
        users_(users),
        link_(outer, Stopper{&stop_}) {
    if (end - from <= chunk) {
      run(http, url, from, end, chunk, cancel);
      return;
    }
    thread_ =
        std::jthread([this, &http, url = std::move(url), from, end, chunk,
                      cancel = std::move(cancel)] { run(http, url, from, end, chunk, cancel); });
  }
  Downloads(const Downloads&) = delete;
  Downloads& operator=(const Downloads&) = delete;
  ~Downloads() {
    stop_.request_stop();
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
  }

  // The next chunk in order; its buffer stays taken until each of its users has released it.
  Chunk next() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return !ready_.empty(); });
    Chunk chunk = std::move(ready_.front());
    ready_.pop_front();
    return chunk;
  }

  std::span<std::uint8_t> bytes(const Chunk& chunk) {
    return {slots_[chunk.slot].data(), static_cast<std::size_t>(chunk.length)};
  }

  void release(std::size_t slot) {
    {
      std::lock_guard lock(mutex_);
      if (--holds_[slot] > 0) return;
      free_[slot] = true;
    }
    changed_.notify_all();
  }

 private:
  struct Stopper {
    std::stop_source* source;
    void operator()() const { source->request_stop(); }
  };

  void run(const remote::HttpClient& http, const Url& url, std::uint64_t from, std::uint64_t end,
           std::uint64_t chunk, const CancelFlag& cancel) {
    for (std::uint64_t position = from; position < end;) {
      std::size_t slot = 0;
      {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] {
          return stopping_ || std::find(free_.begin(), free_.end(), true) != free_.end();
        });
        if (stopping_) return;
        slot =
            static_cast<std::size_t>(std::find(free_.begin(), free_.end(), true) - free_.begin());
        free_[slot] = false;
        holds_[slot] = users_;
      }
      const std::uint64_t length = std::min(end - position, chunk);
      if (cancel && cancel->load()) {
        // The caller may be waiting for this chunk: it learns of the cancel from it.
        push(Chunk{position, length, slot,
                   fail(EngineError::http(std::string(remote::kCancelledText)))});
        return;
      }
      Chunk got{
          position, length, slot,
          http.get_range(url, position, position + length - 1, slots_[slot], stop_.get_token())};
      const bool go_on = got.answer && (got.answer->status == 200 || got.answer->status == 206) &&
                         got.answer->received == length;
      push(std::move(got));
      if (!go_on) return;
      position += length;
    }
  }

  void push(Chunk chunk) {
    {
      std::lock_guard lock(mutex_);
      ready_.push_back(std::move(chunk));
    }
    changed_.notify_all();
  }

  std::vector<std::vector<std::uint8_t>>& slots_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<bool> free_;
  std::vector<int> holds_;
  const int users_;
  std::deque<Chunk> ready_;
  bool stopping_ = false;
  std::stop_source stop_;
  std::stop_callback<Stopper> link_;
  // Last: it is joined first when this goes away.
  std::jthread thread_;
};

// Feeds chunks to the digest in order on a thread of its own, so that hashing one chunk
// overlaps handing over the next ones; each chunk's `done` runs once it is hashed. Destroying
// this drops what is still queued (after the chunk in hand) and joins the thread.
class Hasher {
 public:
  explicit Hasher(ContentDigest& digest) : digest_(digest), thread_([this] { run(); }) {}
  Hasher(const Hasher&) = delete;
  Hasher& operator=(const Hasher&) = delete;
  ~Hasher() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
  }

  void add(std::span<const std::uint8_t> bytes, std::function<void()> done) {
    {
      std::lock_guard lock(mutex_);
      queue_.push_back({bytes, std::move(done)});
    }
    changed_.notify_all();
  }

  // Returns once every chunk added so far is in the digest.
  void wait_idle() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return queue_.empty() && !busy_; });
  }

 private:
  struct Piece {
    std::span<const std::uint8_t> bytes;
    std::function<void()> done;
  };

  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      changed_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      if (stopping_) return;
      Piece piece = std::move(queue_.front());
      queue_.pop_front();
      busy_ = true;
      lock.unlock();
      digest_.update(piece.bytes);
      if (piece.done) piece.done();
      lock.lock();
      busy_ = false;
      changed_.notify_all();
    }
  }

  ContentDigest& digest_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Piece> queue_;
  bool busy_ = false;
  bool stopping_ = false;
  // Last: it is joined first when this goes away.
  std::jthread thread_;
};

// The entity's row, when it has one (a row that cannot be read counts as none).
std::optional<state::EntryRow> row_of(const Hydrator& hydrator, const HydrationRequest& request) {
  auto row = hydrator.store().entry(request.organisation, request.entity);
  if (!row || !*row) return std::nullopt;
  return std::move(**row);
}

// The answer is of another version than the entity's row records (sizes are the placeholder's
// own test).
bool names_other_version(const std::optional<state::EntryRow>& row, const ReadAnswer& answer) {
  return row && row->checksum && answer.checksum && *row->checksum != *answer.checksum;
}

HydrationError transfer_failure(const EngineError& error) {
  return HydrationError::transfer(error.display());
}

}  // namespace

HydrationResult<ReadAnswer> read_answer(Hydrator& hydrator, remote::RemoteClient& client,
                                        const HydrationRequest& request) {
  const auto now = hydrator.now();
  if (auto cached = hydrator.cached_read(request.entity)) {
    if (cached->fetched_at + cached->valid_for > now + kReuseMargin) return std::move(*cached);
  }

  // An answer asked for before an update of the content forgot the entity's answers is the
  // old version's: it serves the hydration that asked, and is never kept for the next one.
  const std::uint64_t epoch = hydrator.read_epoch();
  ReadAnswer answer;
  std::optional<std::uint64_t> expires_in;
  if (request.project) {
    auto checkout = client.project_checkout(request.organisation, *request.project, request.entity,
                                            hydrator.stop_token());
    if (!checkout) return fail(HydrationError::from_engine(checkout.error()));
    if (!checkout->url) {
      return fail(HydrationError::other("the project checkout answered without a URL"));
    }
    answer.url = std::move(*checkout->url);
    answer.checksum = std::move(checkout->checksum);
    answer.content_length = checkout->content_length;
    expires_in = checkout->expires_in_seconds;
  } else {
    auto read = client.drive_read(request.organisation, request.entity, hydrator.stop_token());
    if (!read) return fail(HydrationError::from_engine(read.error()));
    answer.url = std::move(read->url);
    answer.checksum = std::move(read->checksum);
    answer.content_length = read->content_length;
    expires_in = read->expires_in_seconds;
  }
  // A URL that could never be fetched is not worth keeping.
  if (auto url = content_url(answer.url); !url) return fail(url.error());
  answer.fetched_at = now;
  answer.valid_for = expires_in
                         ? std::chrono::seconds(static_cast<std::int64_t>(std::min<std::uint64_t>(
                               *expires_in, std::numeric_limits<std::int32_t>::max())))
                         : std::chrono::seconds(3600);
  hydrator.remember_read_since(request.entity, answer, epoch);
  return answer;
}

HydrationResult<void> hydrate(Hydrator& hydrator, const HydrationRequest& request,
                              const CancelFlag& cancel, HydrationSink& sink) {
  const auto client = hydrator.client() ? hydrator.client()->get() : nullptr;
  if (!client) return fail(HydrationError::no_credential());

  const std::uint64_t offset = request.offset;
  const std::uint64_t end = std::min(request.file_size, saturating_add(offset, request.length));
  if (end <= offset) return {};
  const std::uint64_t bytes = end - offset;
  // A range that runs to the end of the file is verified against the whole file's checksum:
  // what lies before it is read back from the disk, never fetched.
  const bool to_end = end == request.file_size;

  if (auto reported = sink.report_progress(0, bytes); !reported) {
    return fail(transfer_failure(reported.error()));
  }

  auto answer = read_answer(hydrator, *client, request);
  if (!answer) return fail(answer.error());
  // Read once for both looks at the answer; the row is read again once the bytes are here.
  const std::optional<state::EntryRow> row = row_of(hydrator, request);
  if (names_other_version(row, *answer)) {
    // Kept from before the row's version came, or the service has moved on since: asked once
    // more, and never hydrated from, so no old bytes become the new version's baseline.
    hydrator.forget_read(request.entity);
    answer = read_answer(hydrator, *client, request);
    if (!answer) return fail(answer.error());
  }
  const auto check_size = [&](const ReadAnswer& a) -> HydrationResult<void> {
    if (a.content_length == request.file_size) return {};
    hydrator.forget_read(request.entity);
    return fail(HydrationError::size_changed(request.file_size, a.content_length));
  };
  if (auto same = check_size(*answer); !same) return same;
  if (names_other_version(row, *answer)) {
    hydrator.forget_read(request.entity);
    return fail(HydrationError::checksum_mismatch());
  }
  auto url = content_url(answer->url);
  if (!url) return fail(url.error());

  const std::uint64_t chunk = hydrator.chunk_size();
  // Two buffers, each one byte longer than a chunk so that an answer that goes past the range
  // is told from one that fits; one is filled while the other is handed over.
  // Each buffer is one byte longer than a chunk, so that an answer that goes past the range
  // is told from one that fits.
  const std::size_t buffer_size = static_cast<std::size_t>(std::min(chunk, bytes)) + 1;
  std::vector<std::vector<std::uint8_t>> buffers(bytes > chunk ? kBuffers : 1,
                                                 std::vector<std::uint8_t>(buffer_size));

  std::optional<ContentDigest> digest;
  if (to_end) {
    digest.emplace();
    for (std::uint64_t position = 0; position < offset;) {
      const auto piece =
          static_cast<std::size_t>(std::min<std::uint64_t>(buffers[0].size(), offset - position));
      const std::span<std::uint8_t> into(buffers[0].data(), piece);
      if (!sink.read_present(position, into)) {
        // Some of what lies before is not on disk: the whole file cannot be verified now.
        digest.reset();
        break;
      }
      digest->update(into);
      position += piece;
    }
  }

  const remote::HttpClient& http = client->http();
  const std::stop_token stop = hydrator.stop_token();
  const auto cancelled = [&] { return cancel && cancel->load(); };
  std::optional<std::string> verified_checksum;
  std::optional<Downloads> downloads;
  // After the downloads: it releases their buffers, so it goes first.
  std::optional<Hasher> hasher;
  // A single chunk is hashed where it arrives: there is nothing to overlap it with.
  if (digest && bytes > chunk) hasher.emplace(*digest);
  // A buffer is free again once handed over and, when the file is verified, hashed.
  const int users = hasher ? 2 : 1;
  bool refetched = false;
  // What the baseline records of the row and the file, when the last bytes came.
  bool pinned = false;
  std::optional<std::int64_t> mtime;
  std::uint64_t position = offset;
  while (position < end) {
    if (cancelled()) return fail(HydrationError::cancelled());
    if (!downloads) {
      downloads.emplace(http, *url, position, end, chunk, buffers, stop, cancel, users);
    }
    auto got = downloads->next();
    const std::uint64_t length = got.length;
    const std::uint64_t chunk_end = position + length;
    if (!got.answer) {
      if (cancelled()) return fail(HydrationError::cancelled());
      return fail(HydrationError::network(got.answer.error().message()));
    }
    const std::uint16_t status = got.answer->status;
    if (status != 200 && status != 206) {
      const auto refused =
          EngineError::server(status, fmt::format("range {}-{} refused", position, chunk_end - 1));
      const bool denied = status == 401 || status == 403 || status == 404;
      if (!denied || refetched) return fail(HydrationError::from_engine(refused));
      refetched = true;
      if (hasher) hasher->wait_idle();
      downloads.reset();
      hydrator.forget_read(request.entity);
      answer = read_answer(hydrator, *client, request);
      if (!answer) return fail(answer.error());
      if (auto same = check_size(*answer); !same) return same;
      url = content_url(answer->url);
      if (!url) return fail(url.error());
      continue;
    }
    if (got.answer->received != length) {
      return fail(HydrationError::network(fmt::format("short read: wanted {} bytes at {}, got {}",
                                                      length, position, got.answer->received)));
    }
    const std::span<const std::uint8_t> body = downloads->bytes(got);

    if (digest && chunk_end == end) {
      // The last chunk is handed over only once the whole file is known to be right, so a
      // transfer never completes with bytes the service calls wrong.
      if (hasher) {
        hasher->add(body, {});
        hasher->wait_idle();
      } else {
        digest->update(body);
      }
      const std::string computed = digest->finish();
      digest.reset();
      if (answer->checksum && *answer->checksum != computed) {
        log::warn(kTarget, "hydrated bytes do not match the checkout's checksum",
                  {log::text("entity", request.entity)});
        hydrator.forget_read(request.entity);
        return fail(HydrationError::checksum_mismatch());
      }
      // The pass may have recorded a new version while the bytes came.
      const std::optional<state::EntryRow> now = row_of(hydrator, request);
      if (now && now->checksum && *now->checksum != computed) {
        hydrator.forget_read(request.entity);
        return fail(HydrationError::checksum_mismatch());
      }
      pinned = now && now->pinned;
      // Taken before the last transfer, which may let the reader go on (and write) before
      // the baseline is recorded; hydrating never changes it.
      if (auto modified = sink.modified_ms()) mtime = *modified;
      if (auto sent = sink.transfer(position, body); !sent) {
        return fail(transfer_failure(sent.error()));
      }
      position = chunk_end;
      verified_checksum = computed;
      break;
    }
    if (hasher) hasher->add(body, [d = &*downloads, slot = got.slot] { d->release(slot); });
    if (auto sent = sink.transfer(position, body); !sent) {
      return fail(transfer_failure(sent.error()));
    }
    downloads->release(got.slot);
    position = chunk_end;
    if (position < end) {
      if (auto reported = sink.report_progress(position - offset, bytes); !reported) {
        return fail(transfer_failure(reported.error()));
      }
    }
  }
  downloads.reset();

  // Full when the whole file was verified (everything before the range was read from the
  // disk), else when the placeholder says so.
  const bool complete = verified_checksum.has_value() || sink.is_complete();
  if (complete) {
    const auto& store = hydrator.store();
    // A range that was not verified against the whole file read no row after its bytes.
    if (!verified_checksum) {
      const std::optional<state::EntryRow> now = row_of(hydrator, request);
      pinned = now && now->pinned;
      if (auto modified = sink.modified_ms()) mtime = *modified;
    }
    std::optional<std::string_view> checksum;
    if (verified_checksum) checksum = *verified_checksum;
    auto recorded =
        store.set_local_baseline(request.organisation, request.entity,
                                 pinned ? state::LocalState::Pinned : state::LocalState::Hydrated,
                                 static_cast<std::int64_t>(request.file_size), mtime, checksum);
    if (!recorded) {
      log::warn(kTarget, "hydrated but could not record it",
                {log::text("entity", request.entity), log::display("error", recorded.error())});
    }
  }
  log::info(kTarget, "hydrated",
            {log::text("entity", request.entity), log::display("bytes", bytes),
             log::display("complete", complete)});
  return {};
}

}  // namespace yavorn::hydration
