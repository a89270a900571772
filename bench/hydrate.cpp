// Hydrating a 1 GiB document from the fake service on loopback, beside `curl` fetching the
// same content URL into a file in the same folder followed by one fsync of that file. The
// hydration hands each 4 MiB chunk to a sink that writes it into a file with pwrite and syncs
// the file once when the request is done, as the host does for one fetch request. The read
// answer is fetched before the timing starts (the fake computes the 1 GiB checksum for it);
// both sides then time the download, the writing and the sync, and the hydration also its
// SHA-256 of the whole file.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include "bench/drive_world.h"
#include "cfapi/identity.h"
#include "cfapi/placeholder.h"
#include "host/files/fs.h"
#include "hydration/hydrator.h"
#include "remote/client.h"
#include "support/sim.h"

namespace {

namespace fs = std::filesystem;
using namespace yavorn;

constexpr std::uint64_t kSize = 1024ull * 1024 * 1024;

// 2024-01-02 03:04:05 UTC as FILETIME.
constexpr std::int64_t kModified = (1704164645LL * 10'000'000LL) + 116444736000000000LL;

// Writes what it is handed into a file; the caller syncs once at the end.
class FileSink final : public hydration::HydrationSink {
 public:
  explicit FileSink(const fs::path& path)
      : fd_(::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600)) {
    if (fd_ < 0) throw std::runtime_error("cannot create " + path.string());
  }
  ~FileSink() override { ::close(fd_); }

  Result<void> transfer(std::uint64_t offset, std::span<const std::uint8_t> bytes) override {
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::pwrite(fd_, bytes.data() + done, bytes.size() - done,
                                 static_cast<off_t>(offset + done));
      if (n <= 0) return fail(EngineError::other("pwrite failed"));
      done += static_cast<std::size_t>(n);
    }
    return {};
  }
  Result<void> report_progress(std::uint64_t, std::uint64_t) override { return {}; }
  bool is_complete() override { return true; }
  Result<void> read_present(std::uint64_t offset, std::span<std::uint8_t> into) override {
    const ssize_t n = ::pread(fd_, into.data(), into.size(), static_cast<off_t>(offset));
    if (n != static_cast<ssize_t>(into.size())) return fail(EngineError::other("short read"));
    return {};
  }
  Result<std::int64_t> modified_ms() override {
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return fail(EngineError::other("fstat failed"));
    return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
  }
  void sync() const { ::fsync(fd_); }

 private:
  int fd_;
};

std::string content_of_size(std::uint64_t size) {
  std::string content(size, '\0');
  std::uint64_t x = 0x9E3779B97F4A7C15ull;
  for (std::size_t i = 0; i < content.size(); i += 8) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    std::memcpy(content.data() + i, &x, 8);
  }
  return content;
}

struct World {
  std::string id;
  bench::DriveWorld drive{{}, [this](test::FakeService& service) {
                            id = service.add_document(
                                "org1", {.name = "big.bin", .content = content_of_size(kSize)});
                          }};
  std::shared_ptr<hydration::Hydrator>& hydrator = drive.hydrator;
  std::shared_ptr<remote::ClientSlot>& slot = drive.slot;
  platform::DriveRoot& root = drive.root;
  hydration::HydrationRequest request;
  std::string url;

  World() {
    request = {"org1", id, std::nullopt, kSize, 0, kSize};
    auto answer = hydration::read_answer(*hydrator, *slot->get(), request);
    if (!answer) throw std::runtime_error(answer.error().display());
    url = answer->url;
  }
};

World& world() {
  static World w;
  return w;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void Hydrate1GiB(benchmark::State& state) {
  World& w = world();
  const fs::path target = w.root.root / "Organisation" / "hydrated.bin";
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    {
      FileSink sink(target);
      auto cancel = std::make_shared<std::atomic<bool>>(false);
      auto done = hydration::hydrate(*w.hydrator, w.request, cancel, sink);
      if (!done) {
        state.SkipWithError(done.error().display().c_str());
        return;
      }
      sink.sync();
    }
    state.SetIterationTime(seconds_since(start));
    fs::remove(target);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
}

// A program reads the first byte of an online-only placeholder of the document: the host
// raises one fetch for the whole file, the root's callbacks hydrate it on a fetch worker, and
// the read returns once the verified bytes are synced and exposed.
void HostHydrate1GiB(benchmark::State& state) {
  World& w = world();
  const auto identity = cfapi::FileIdentity::new_identity("org1", w.request.entity).encode();
  const fs::path folder = w.root.root / "Organisation";
  int n = 0;
  for (auto _ : state) {
    const std::string name = "big-" + std::to_string(n++) + ".bin";
    cfapi::PlaceholderSpec spec;
    spec.identity = identity;
    spec.size = static_cast<std::int64_t>(kSize);
    spec.created = kModified;
    spec.modified = kModified;
    if (!cfapi::placeholder::create(folder.string(), name, spec)) {
      state.SkipWithError("cannot create the placeholder");
      return;
    }
    const auto start = std::chrono::steady_clock::now();
    auto program = host::sim::Program::open((folder / name).string(), host::fs::GENERIC_READ,
                                            host::fs::FILE_SHARE_READ);
    if (!program) {
      state.SkipWithError(program.error().message.c_str());
      return;
    }
    auto read = program->read(0, 1);
    if (!read || read->size() != 1) {
      state.SkipWithError(read ? "short read" : read.error().message.c_str());
      return;
    }
    state.SetIterationTime(seconds_since(start));
    (void)program->close();
    fs::remove(folder / name);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
}

void Curl1GiB(benchmark::State& state) {
  World& w = world();
  // Beside the hydrated files.
  const fs::path target = w.root.root / "Organisation" / "curl.bin";
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::execlp("curl", "curl", "--silent", "--fail", "--http1.1", "--output", target.c_str(),
               w.url.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError("curl failed");
      return;
    }
    const int fd = ::open(target.c_str(), O_RDWR | O_CLOEXEC);
    ::fsync(fd);
    ::close(fd);
    state.SetIterationTime(seconds_since(start));
    if (fs::file_size(target) != kSize) state.SkipWithError("curl fetched a wrong size");
    fs::remove(target);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
}

// Alternating, so that both meet the same machine state.
BENCHMARK(Curl1GiB)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(HostHydrate1GiB)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(Hydrate1GiB)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(Curl1GiB)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(HostHydrate1GiB)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(Hydrate1GiB)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

namespace {
// The ranged GETs alone, one after the other into one buffer: what the downloads cost without
// the handing over, the hashing and the overlap.
void Download1GiB(benchmark::State& state) {
  World& w = world();
  std::vector<std::uint8_t> buffer(4 * 1024 * 1024 + 1);
  const auto url = Url::parse(w.url).value();
  const auto client = w.slot->get();
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    for (std::uint64_t p = 0; p < kSize; p += 4 * 1024 * 1024) {
      auto got = client->http().get_range(url, p, p + 4 * 1024 * 1024 - 1, buffer);
      if (!got || got->received != 4 * 1024 * 1024) {
        state.SkipWithError("get failed");
        return;
      }
    }
    state.SetIterationTime(seconds_since(start));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
}
BENCHMARK(Download1GiB)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
}  // namespace
namespace {
// A range that stops 4 KiB short of the end: nothing is hashed, what the hashing costs.
void HydrateUnverified1GiB(benchmark::State& state) {
  World& w = world();
  const fs::path target = w.root.root / "Organisation" / "probe.bin";
  auto request = w.request;
  request.length = kSize - 4096;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    {
      FileSink sink(target);
      auto cancel = std::make_shared<std::atomic<bool>>(false);
      auto done = hydration::hydrate(*w.hydrator, request, cancel, sink);
      if (!done) {
        state.SkipWithError(done.error().display().c_str());
        return;
      }
      sink.sync();
    }
    state.SetIterationTime(seconds_since(start));
    fs::remove(target);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * (kSize - 4096)));
}
BENCHMARK(HydrateUnverified1GiB)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
}  // namespace
