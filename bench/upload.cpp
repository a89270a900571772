// Sending a 1 GiB revision in 16 MiB parts to the fake service on loopback, with its storage
// in sink mode (each part hashed and dropped): (a) the write-back's multipart path over a real
// sync.db (the part source, the journal, the parts, the complete) from the first part to the
// answer, beside (b) `curl -T` of the same file to a storage URL of the same fake. Also the
// local checksum beside `openssl dgst -sha256`, and the growth of the peak resident set during
// (a). The figures are counters: MiB/s of each side, their ratio, and the peak growth in MiB.
// Each pair is measured in alternating rounds and each side keeps its best round, so that a
// burst of other work on a shared machine does not decide a ratio; the file is on disk before
// the first round, so no side competes with its write-back.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>

#include "base/credential_store.h"
#include "hydration/hydrator.h"
#include "platform/cloud_filter.h"
#include "remote/client.h"
#include "remote/client_slot.h"
#include "state/store.h"
#include "support/fake_service.h"
#include "wire/token.h"
#include "writeback/resumable.h"
#include "writeback/writeback.h"

namespace {

namespace fs = std::filesystem;
using namespace yavorn;

constexpr std::uint64_t kSize = 1024ull * 1024 * 1024;
constexpr double kMiB = 1024.0 * 1024.0;
constexpr int kRounds = 3;
// A checksum round is short, so a burst of other work spoils more of them.
constexpr int kChecksumRounds = 5;

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// A line of /proc/self/status in kB ("VmRSS", "VmHWM").
std::uint64_t status_kb(const std::string& key) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(key + ":", 0) == 0) return std::stoull(line.substr(key.size() + 1));
  }
  return 0;
}

// Runs a shell command and answers its time; fails the benchmark on a non-zero exit.
double timed(const std::string& command) {
  const auto start = std::chrono::steady_clock::now();
  if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
  return seconds_since(start);
}

void Upload1GiB(benchmark::State& state) {
  const char* chosen = std::getenv("YAVORN_BENCH_DIR");
  const fs::path parent = chosen != nullptr ? fs::path(chosen) : fs::temp_directory_path();
  std::string base = (parent / "yavorn-bench-XXXXXX").string();
  if (::mkdtemp(base.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  const fs::path dir = base;
  ::setenv("XDG_STATE_HOME", (dir / "state").c_str(), 1);
  ::setenv("HOME", dir.c_str(), 1);

  const platform::DriveRoot root{"org1", "Organisation One", dir / "roots" / "Organisation One"};
  fs::create_directories(root.root / "Organisation");
  const std::string path = "Organisation/big.bin";
  const fs::path file = root.root / path;
  {
    std::ofstream out(file, std::ios::binary);
    std::string chunk(4 << 20, '\0');
    std::uint64_t x = 0x9E3779B97F4A7C15ull;
    for (std::uint64_t done = 0; done < kSize; done += chunk.size()) {
      for (std::size_t i = 0; i < chunk.size(); i += 8) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        std::memcpy(chunk.data() + i, &x, 8);
      }
      out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    }
  }
  {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::fsync(fd) != 0) throw std::runtime_error("cannot put the file on disk");
    ::close(fd);
  }

  test::FakeService service;
  service.add_organisation("org1", "Organisation One");
  service.set_storage_sink(true);
  const std::string doc = service.add_document("org1", {.name = "big.bin", .content = "x"});
  auto credentials = std::make_shared<KeyringCredentialStore>(
      StoredCredentialText{wire::write_stored_credential, wire::read_stored_credential});
  const StoredCredential credential{"bench", service.issue_refresh_token("bench"),
                                    service.base_url()};
  if (!credentials->save(credential)) throw std::runtime_error("cannot save the credential");
  auto slot = std::make_shared<remote::ClientSlot>();
  auto client = remote::RemoteClient::create(credentials, credential).value();
  slot->set(client);
  state::Store store = state::Store::open(dir / "data" / "sync.db").value();
  auto platform = platform::CloudFilter::create(store, hydration::Hydrator::create(store, slot), "",
                                                dir / "data");
  auto writeback = writeback::Writeback::create(store, platform, slot, "BENCH");
  const std::int64_t mtime = platform->inspect(root, path).value().mtime_ms;
  const std::int64_t op_id = store.enqueue_pending_op("org1", "upload", "{}").value();

  // The checksum beside openssl's.
  std::string checksum;
  double checksum_seconds = 1e9;
  double openssl_seconds = 1e9;
  for (int round = 0; round < kChecksumRounds; ++round) {
    const auto start = std::chrono::steady_clock::now();
    checksum = writeback->local_checksum(root, path, kSize).value();
    checksum_seconds = std::min(checksum_seconds, seconds_since(start));
    openssl_seconds =
        std::min(openssl_seconds, timed("openssl dgst -sha256 '" + file.string() + "' >/dev/null"));
  }

  const std::string api = "/api/org1/drive/documents/" + doc + "/drive-write";
  const wire::UploadBodyFile body{wire::UploadKind::NewRevision, kSize, {}, {}};
  double executor_seconds = 1e9;
  double curl_seconds = 1e9;
  double peak_growth_mib = 0;
  for (auto _ : state) {
    // The peak resident set is measured from here, over every round of (a).
    { std::ofstream("/proc/self/clear_refs") << "5"; }
    const std::uint64_t before_kb = status_kb("VmRSS");
    for (int round = 0; round < kRounds; ++round) {
      // (a) The executor's multipart path.
      const auto start = std::chrono::steady_clock::now();
      auto sent = writeback::send_in_parts<wire::DriveWritten>(
          *writeback, *client, root, op_id, path, kSize, mtime, checksum,
          remote::api_url(client->api_base(), api + "/start"),
          remote::api_url(client->api_base(), api + "/complete"), body, {});
      const double seconds = seconds_since(start);
      if (!sent || !*sent) {
        state.SkipWithError(sent ? "the file changed" : sent.error().display().c_str());
        break;
      }
      executor_seconds = std::min(executor_seconds, seconds);
      peak_growth_mib = static_cast<double>(status_kb("VmHWM") - before_kb) / 1024.0;

      // (b) curl sends the whole file to a storage URL of a session of its own.
      auto session = client
                         ->send_json<wire::MultipartStart>(
                             "POST", remote::api_url(client->api_base(), api + "/start"),
                             wire::write_multipart_start_body(body, 64, 16 << 20))
                         .value();
      curl_seconds =
          std::min(curl_seconds, timed("curl -sS -o /dev/null -T '" + file.string() + "' '" +
                                       session.parts.front().presigned_url + "'"));
    }
    state.SetIterationTime(executor_seconds);
  }
  const double mib = static_cast<double>(kSize) / kMiB;
  state.counters["executor_MiBps"] = mib / executor_seconds;
  state.counters["curl_MiBps"] = mib / curl_seconds;
  state.counters["executor_vs_curl"] = curl_seconds / executor_seconds;
  state.counters["checksum_MiBps"] = mib / checksum_seconds;
  state.counters["openssl_MiBps"] = mib / openssl_seconds;
  state.counters["checksum_vs_openssl"] = openssl_seconds / checksum_seconds;
  state.counters["peak_rss_growth_MiB"] = peak_growth_mib;
  std::error_code ec;
  fs::remove_all(dir, ec);
}

BENCHMARK(Upload1GiB)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
