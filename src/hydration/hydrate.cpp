// Reading a document's bytes from the service into a pending transfer.

#include <fmt/format.h>

#include <algorithm>
#include <future>
#include <limits>
#include <optional>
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

// One chunk's GET, run beside the caller so that the next chunk arrives while the previous
// one is handed over and hashed. The GET is abandoned (and waited for) when this goes away.
class ChunkFetch {
 public:
  ChunkFetch() = default;
  ChunkFetch(const ChunkFetch&) = delete;
  ChunkFetch& operator=(const ChunkFetch&) = delete;
  ~ChunkFetch() { abandon(); }

  void start(const remote::HttpClient& http, const Url& url, std::uint64_t position,
             std::uint64_t chunk_end, std::span<std::uint8_t> buffer, std::stop_token outer) {
    stop_.emplace();
    link_.emplace(std::move(outer), Stopper{&*stop_});
    position_ = position;
    result_ = std::async(std::launch::async,
                         [&http, url, position, chunk_end, buffer, token = stop_->get_token()] {
                           return http.get_range(url, position, chunk_end - 1, buffer, token);
                         });
  }

  bool running() const { return result_.valid(); }
  std::uint64_t position() const { return position_; }

  Result<remote::BoundedAnswer> take() {
    auto answer = result_.get();
    link_.reset();
    return answer;
  }

  void abandon() {
    if (!result_.valid()) return;
    stop_->request_stop();
    result_.wait();
    result_ = {};
    link_.reset();
  }

 private:
  struct Stopper {
    std::stop_source* source;
    void operator()() const { source->request_stop(); }
  };

  std::optional<std::stop_source> stop_;
  std::optional<std::stop_callback<Stopper>> link_;
  std::future<Result<remote::BoundedAnswer>> result_;
  std::uint64_t position_ = 0;
};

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
  hydrator.remember_read(request.entity, answer);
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
  const auto check_size = [&](const ReadAnswer& a) -> HydrationResult<void> {
    if (a.content_length == request.file_size) return {};
    hydrator.forget_read(request.entity);
    return fail(HydrationError::size_changed(request.file_size, a.content_length));
  };
  if (auto same = check_size(*answer); !same) return same;
  auto url = content_url(answer->url);
  if (!url) return fail(url.error());

  const std::uint64_t chunk = hydrator.chunk_size();
  const auto chunk_length = [&](std::uint64_t position) {
    return std::min(end, saturating_add(position, chunk)) - position;
  };
  // Two buffers, each one byte longer than a chunk so that an answer that goes past the range
  // is told from one that fits; one is filled while the other is handed over.
  const std::size_t buffer_size = static_cast<std::size_t>(std::min(chunk, bytes)) + 1;
  std::vector<std::uint8_t> buffers[2] = {std::vector<std::uint8_t>(buffer_size),
                                          std::vector<std::uint8_t>(buffer_size)};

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
  ChunkFetch fetch;
  std::size_t current = 0;
  bool refetched = false;
  std::uint64_t position = offset;
  while (position < end) {
    if (cancelled()) return fail(HydrationError::cancelled());
    const std::uint64_t length = chunk_length(position);
    const std::uint64_t chunk_end = position + length;
    if (!fetch.running()) {
      fetch.start(http, *url, position, chunk_end, buffers[current], stop);
    }
    auto got = fetch.take();
    if (!got) {
      if (cancelled()) return fail(HydrationError::cancelled());
      return fail(HydrationError::network(got.error().message()));
    }
    if (got->status != 200 && got->status != 206) {
      const auto refused = EngineError::server(
          got->status, fmt::format("range {}-{} refused", position, chunk_end - 1));
      const bool denied = got->status == 401 || got->status == 403 || got->status == 404;
      if (!denied || refetched) return fail(HydrationError::from_engine(refused));
      refetched = true;
      hydrator.forget_read(request.entity);
      answer = read_answer(hydrator, *client, request);
      if (!answer) return fail(answer.error());
      if (auto same = check_size(*answer); !same) return same;
      url = content_url(answer->url);
      if (!url) return fail(url.error());
      continue;
    }
    if (got->received != length) {
      return fail(HydrationError::network(fmt::format("short read: wanted {} bytes at {}, got {}",
                                                      length, position, got->received)));
    }
    const std::span<const std::uint8_t> body(buffers[current].data(),
                                             static_cast<std::size_t>(length));

    // The next chunk is on its way while this one is handed over.
    if (chunk_end < end && !cancelled()) {
      fetch.start(http, *url, chunk_end, chunk_end + chunk_length(chunk_end), buffers[1 - current],
                  stop);
    }

    if (digest) digest->update(body);
    if (digest && chunk_end == end) {
      // The last chunk is handed over only once the whole file is known to be right, so a
      // transfer never completes with bytes the service calls wrong.
      const std::string computed = digest->finish();
      digest.reset();
      if (answer->checksum && *answer->checksum != computed) {
        log::warn(kTarget, "hydrated bytes do not match the checkout's checksum",
                  {log::text("entity", request.entity)});
        hydrator.forget_read(request.entity);
        return fail(HydrationError::checksum_mismatch());
      }
      if (auto sent = sink.transfer(position, body); !sent) {
        return fail(transfer_failure(sent.error()));
      }
      position = chunk_end;
      verified_checksum = computed;
      break;
    }
    if (auto sent = sink.transfer(position, body); !sent) {
      return fail(transfer_failure(sent.error()));
    }
    position = chunk_end;
    current = 1 - current;
    if (position < end) {
      if (auto reported = sink.report_progress(position - offset, bytes); !reported) {
        return fail(transfer_failure(reported.error()));
      }
    }
  }
  fetch.abandon();

  // Full when the whole file was verified (everything before the range was read from the
  // disk), else when the placeholder says so.
  const bool complete = verified_checksum.has_value() || sink.is_complete();
  if (complete) {
    const auto& store = hydrator.store();
    const auto entry = store.entry(request.organisation, request.entity);
    const bool pinned = entry && *entry && (*entry)->pinned;
    std::optional<std::int64_t> mtime;
    if (auto modified = sink.modified_ms()) mtime = *modified;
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
