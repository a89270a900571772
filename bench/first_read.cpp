// What the reads service costs a reader: the first read of a small online-only file, and a
// 1 GiB hydration, served through the service by a minimal agent, beside the same work done
// by a listener of this program holding a pre-content group of its own. Same run, same
// disk; the reader is another process (a child that reads on request).
//
// Then the first read of a 4 KiB online-only file through a real read() with the whole
// agent behind it (the service, the agent's listener, the cloud filter, the hydrator and
// the fake service on loopback), p50 and p99, beside what the same work costs by hand: the
// read grant and the content GET with the project's HTTP client, one pwrite and one
// fdatasync; and the two in turn, read by read, so that their ratio comes from the same
// moments of a busy machine. The agent's read is timed by the reading program itself, from
// its open to its close, as the reference times its own work; the round trip through the
// bench's pipes to that program is reported beside it (`round_trip`).
//
// The two syncs are alike on ext4 without a journal: each writes the data block, the inode's
// table block (the new extent lives in the inode; the agent's `futimens` sends it through
// write_inode, the reference's block goes with the file's buffers) and a cache flush, and a
// scratch program finds no difference between the two orders of work (about 420 us each).
//
// And a program's whole read of a 1 GiB online-only file through the whole agent, beside
// `curl` into a file with SHA-256 of the same stream and one fdatasync: speeds and processor
// time per GiB, side by side, in turn.
//
// Needs root, Linux 6.14 or later and a file system with pre-content marks (the build
// directory, not tmpfs); skipped otherwise. Targets: throughput within 5 %, at most 1 ms
// added to the first read; the agent's p50 at most 1.3 times the reference's.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/fanotify.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <tl/expected.hpp>
#include <vector>

#include "bench/drive_world.h"
#include "cfapi/identity.h"
#include "cfapi/placeholder.h"
#include "host/reads/fanotify.h"
#include "host/reads/reads_wire.h"
#include "remote/client.h"

namespace {

namespace fs = std::filesystem;
namespace wire = yavorn::host::reads_wire;

constexpr std::uint64_t kPreAccess = 0x00100000;
constexpr std::size_t kSmall = 4096;
constexpr std::size_t kLarge = std::size_t{1} << 30;
constexpr std::size_t kChunk = std::size_t{8} << 20;

// Writes the bytes of a file as a provider would, in chunks, through `fd`.
void fill(int fd, std::size_t size) {
  static const std::vector<char> bytes(kChunk, 'y');
  for (std::size_t at = 0; at < size; at += kChunk) {
    const std::size_t n = std::min(kChunk, size - at);
    if (::pwrite(fd, bytes.data(), n, static_cast<off_t>(at)) != static_cast<ssize_t>(n)) return;
  }
}

// A sparse file of `size` bytes.
void make_sparse(const fs::path& p, std::size_t size) {
  const int fd = ::open(p.c_str(), O_CREAT | O_RDWR | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  if (::ftruncate(fd, static_cast<off_t>(size)) != 0) {
    // Caught by the first read, which then reads nothing.
  }
  ::close(fd);
}

void punch(const fs::path& p) {
  const int fd = ::open(p.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return;
  ::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 0,
              static_cast<off_t>(fs::file_size(p)));
  ::close(fd);
}

// A reader process: reads the whole file named on its request pipe, answers with the count
// and how long its open, reads and close took as it saw them.
struct ReaderChild {
  pid_t pid = -1;
  int ask = -1;
  int told = -1;
  // How long the last read took in the reader, without the hand-overs through the pipes.
  mutable std::chrono::nanoseconds in_program{0};

  ReaderChild() {
    int a[2];
    int t[2];
    if (::pipe2(a, O_CLOEXEC) != 0 || ::pipe2(t, O_CLOEXEC) != 0) return;
    pid = ::fork();
    if (pid == 0) {
      // Only the parent writes requests: the end of its pipe ends this child.
      ::close(a[1]);
      ::close(t[0]);
      std::vector<char> buffer(64 << 20);
      char name[4096];
      for (;;) {
        const ssize_t n = ::read(a[0], name, sizeof name - 1);
        if (n <= 0) ::_exit(0);
        name[n] = '\0';
        // Count, then nanoseconds.
        std::uint64_t told_back[2] = {0, 0};
        const auto start = std::chrono::steady_clock::now();
        const int fd = ::open(name, O_RDONLY | O_CLOEXEC);
        for (ssize_t got; fd >= 0 && (got = ::read(fd, buffer.data(), buffer.size())) > 0;) {
          told_back[0] += static_cast<std::uint64_t>(got);
        }
        if (fd >= 0) ::close(fd);
        told_back[1] =
            static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                           std::chrono::steady_clock::now() - start)
                                           .count());
        if (::write(t[1], told_back, sizeof told_back) != sizeof told_back) ::_exit(1);
      }
    }
    ::close(a[0]);
    ::close(t[1]);
    ask = a[1];
    told = t[0];
  }
  ~ReaderChild() {
    if (ask >= 0) ::close(ask);
    if (told >= 0) ::close(told);
    if (pid > 0) ::waitpid(pid, nullptr, 0);
  }
  std::uint64_t read(const fs::path& p) const {
    const std::string name = p.string();
    std::uint64_t told_back[2] = {0, 0};
    if (::write(ask, name.data(), name.size()) != static_cast<ssize_t>(name.size()) ||
        ::read(told, told_back, sizeof told_back) != sizeof told_back) {
      return 0;
    }
    in_program = std::chrono::nanoseconds(told_back[1]);
    return told_back[0];
  }
};

// Serves a file's first read: fills it (the first time after a reset), then allows.
struct Served {
  fs::path path;
  std::size_t size = 0;
  std::atomic<bool> filled{false};
  // How long the last fill took, apart from the hand-overs around it.
  std::atomic<std::int64_t> fill_ns{0};
  // The mark goes once the file is filled, as the agent has a complete file unmarked: the
  // reader's further reads of it raise no event. Put back before each pass.
  bool unmark_when_filled = false;
};

// Fills `s` through `fd` the first time it is asked after a reset; whether this call did.
bool serve(Served* s, int fd) {
  if (s == nullptr || s->filled.exchange(true)) return false;
  const auto start = std::chrono::steady_clock::now();
  fill(fd, s->size);
  s->fill_ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start)
          .count();
  return true;
}

// Ids of the minimal agent's own requests, whose replies it takes.
constexpr std::uint64_t kRemark = 7;
constexpr std::uint64_t kUnmark = 8;

class Setup {
 public:
  static Setup& get() {
    static Setup s;
    return s;
  }
  std::optional<std::string> why;
  Served service_small, service_large, own_small, own_large;
  std::unique_ptr<ReaderChild> reader;

 private:
  Setup() {
    if (::geteuid() != 0) {
      why = "needs root";
      return;
    }
    dir_ = fs::current_path() / ("first-read-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir_ / "roots");
    fs::create_directories(dir_ / "run");
    ::chmod(dir_.c_str(), 0755);
    group_ = ::fanotify_init(0x08 | FAN_CLOEXEC | FAN_UNLIMITED_QUEUE, O_RDWR | O_LARGEFILE);
    if (group_ < 0) {
      why = std::string("no pre-content group: ") + std::strerror(errno);
      return;
    }
    for (auto* s : {&service_small, &service_large, &own_small, &own_large}) {
      s->size = (s == &service_small || s == &own_small) ? kSmall : kLarge;
    }
    service_small.path = dir_ / "roots" / "service-small";
    service_large.path = dir_ / "roots" / "service-large";
    own_small.path = dir_ / "own-small";
    own_large.path = dir_ / "own-large";
    for (auto* s : {&service_small, &service_large, &own_small, &own_large}) {
      make_sparse(s->path, s->size);
    }
    service_large.unmark_when_filled = true;
    own_large.unmark_when_filled = true;
    for (auto* s : {&own_small, &own_large}) {
      if (::fanotify_mark(group_, FAN_MARK_ADD, kPreAccess, AT_FDCWD, s->path.c_str()) != 0) {
        why = std::string("no pre-content mark here: ") + std::strerror(errno);
        return;
      }
    }
    if (!start_service()) return;
    reader = std::make_unique<ReaderChild>();
    own_thread_ = std::thread([this] { own_listener(); });
    agent_thread_ = std::thread([this] { agent(); });
  }

  ~Setup() {
    stop_ = true;
    reader.reset();
    if (service_pid_ > 0) ::kill(service_pid_, SIGTERM);
    if (sock_ >= 0) ::shutdown(sock_, SHUT_RDWR);
    if (agent_thread_.joinable()) agent_thread_.join();
    if (own_thread_.joinable()) own_thread_.join();
    if (service_pid_ > 0) ::waitpid(service_pid_, nullptr, 0);
    if (group_ >= 0) ::close(group_);
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  bool start_service() {
    const std::string socket = (dir_ / "run" / "reads.sock").string();
    service_pid_ = ::fork();
    if (service_pid_ == 0) {
      ::execl(YAVORN_READS_BINARY, YAVORN_READS_BINARY, "--socket", socket.c_str(), "--state-dir",
              (dir_ / "state").c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, socket.c_str());
    for (int tries = 0; tries < 500 && sock_ < 0; ++tries) {
      const int s = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
      if (::connect(s, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
        sock_ = s;
      } else {
        ::close(s);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    if (sock_ < 0) {
      why = "the reads service did not start";
      return false;
    }
    if (request(wire::Type::Register, dir_ / "roots") != 0 ||
        request(wire::Type::Mark, service_small.path) != 0 ||
        request(wire::Type::Mark, service_large.path) != 0) {
      why = "the reads service refused the bench's files";
      return false;
    }
    return true;
  }

  int request(wire::Type type, const fs::path& p) {
    const int fd = ::open(p.c_str(), O_PATH | O_CLOEXEC);
    wire::Message m;
    m.type = type;
    m.id = 1;
    const bool sent = wire::send(sock_, m, fd);
    ::close(fd);
    if (!sent) return -1;
    for (;;) {
      pollfd pfd{sock_, POLLIN, 0};
      ::poll(&pfd, 1, 10000);
      int got_fd = -1;
      wire::Message r;
      const auto got = wire::receive(sock_, r, got_fd);
      if (got_fd >= 0) ::close(got_fd);
      if (got == wire::Received::Again) continue;
      return got == wire::Received::Ok ? r.status : -1;
    }
  }

  Served* served_of(int fd) {
    struct stat st {};
    ::fstat(fd, &st);
    for (auto* s : {&service_small, &service_large, &own_small, &own_large}) {
      struct stat named {};
      if (::stat(s->path.c_str(), &named) == 0 && named.st_ino == st.st_ino) return s;
    }
    return nullptr;
  }

  // The minimal agent: fills the file, then allows.
  void agent() {
    while (!stop_) {
      pollfd pfd{sock_, POLLIN, 0};
      if (::poll(&pfd, 1, 200) <= 0) continue;
      wire::Message m;
      int fd = -1;
      const auto got = wire::receive(sock_, m, fd);
      if (got == wire::Received::Again) continue;
      if (got != wire::Received::Ok) return;
      if (m.type == wire::Type::Reply && m.id == kRemark) {
        std::lock_guard guard(remarked_mu_);
        ++remarked_;
        remarked_changed_.notify_all();
      }
      if (m.type != wire::Type::Event || fd < 0) continue;
      // Written through the descriptor handed over, once it shows the file being served.
      Served* s = served_of(fd);
      if (serve(s, fd) && s->unmark_when_filled) {
        wire::Message u;
        u.type = wire::Type::Unmark;
        u.id = kUnmark;
        wire::send(sock_, u, fd);
      }
      ::close(fd);
      wire::Message a;
      a.type = wire::Type::Answer;
      a.id = m.id;
      wire::send(sock_, a);
    }
  }

  // The bench-only listener: the same work on a group of its own.
  void own_listener() {
    alignas(fanotify_event_metadata) char buffer[8192];
    while (!stop_) {
      pollfd pfd{group_, POLLIN, 0};
      if (::poll(&pfd, 1, 200) <= 0) continue;
      const ssize_t n = ::read(group_, buffer, sizeof buffer);
      auto* meta = reinterpret_cast<fanotify_event_metadata*>(buffer);
      for (ssize_t left = n; FAN_EVENT_OK(meta, left); meta = FAN_EVENT_NEXT(meta, left)) {
        if (meta->fd < 0) continue;
        Served* s = served_of(meta->fd);
        if (serve(s, meta->fd) && s->unmark_when_filled) {
          ::fanotify_mark(group_, FAN_MARK_REMOVE, kPreAccess, AT_FDCWD, s->path.c_str());
        }
        fanotify_response r{};
        r.fd = meta->fd;
        r.response = FAN_ALLOW;
        if (::write(group_, &r, sizeof r) != sizeof r) return;
        ::close(meta->fd);
      }
    }
  }

  fs::path dir_;
  int group_ = -1;
  int sock_ = -1;
  pid_t service_pid_ = -1;
  std::atomic<bool> stop_{false};
  std::thread agent_thread_;
  std::thread own_thread_;
  std::mutex remarked_mu_;
  std::condition_variable remarked_changed_;
  std::uint64_t remarked_ = 0;

 public:
  // Marks a file that unmarks when filled again, and waits until the mark is in place.
  bool remark(Served& s) {
    if (!s.unmark_when_filled) return true;
    if (&s != &service_small && &s != &service_large) {
      return ::fanotify_mark(group_, FAN_MARK_ADD, kPreAccess, AT_FDCWD, s.path.c_str()) == 0;
    }
    std::unique_lock lock(remarked_mu_);
    const std::uint64_t before = remarked_;
    const int fd = ::open(s.path.c_str(), O_PATH | O_CLOEXEC);
    wire::Message m;
    m.type = wire::Type::Mark;
    m.id = kRemark;
    const bool sent = wire::send(sock_, m, fd);
    ::close(fd);
    return sent && remarked_changed_.wait_for(lock, std::chrono::seconds(30),
                                              [&] { return remarked_ != before; });
  }
};

double micros(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double, std::micro>(d).count();
}

// The `q` quantile of `samples`, sorted; 0 when there are none.
double quantile(const std::vector<double>& samples, double q) {
  if (samples.empty()) return 0;
  return samples[std::min(samples.size() - 1, static_cast<std::size_t>(q * samples.size()))];
}

// p50 and p99 of the iterations' times, as counters beside the mean; `prefix` names whose.
void percentiles(benchmark::State& state, std::vector<double> samples,
                 const std::string& prefix = "") {
  if (samples.empty()) return;
  std::sort(samples.begin(), samples.end());
  state.counters[prefix + "p50_us"] = quantile(samples, 0.50);
  state.counters[prefix + "p99_us"] = quantile(samples, 0.99);
}

// The file's bytes punched out, then one read of it from start to end: how long the read
// took, none when the reader did not get the whole file.
std::optional<std::chrono::steady_clock::duration> read_pass(Setup& setup, Served& served) {
  punch(served.path);
  served.filled = false;
  if (!setup.remark(served)) return std::nullopt;
  const auto start = std::chrono::steady_clock::now();
  const std::uint64_t got = setup.reader->read(served.path);
  if (got != served.size) return std::nullopt;
  return std::chrono::steady_clock::now() - start;
}

void first_read(benchmark::State& state, Served Setup::*which) {
  Setup& setup = Setup::get();
  if (setup.why) {
    state.SkipWithError(setup.why->c_str());
    return;
  }
  Served& served = setup.*which;
  const auto pass = [&] { return read_pass(setup, served); };
  // One pass first, untimed: the first gigabyte written meets the page cache cold (memory
  // taken back from other programs), which says nothing about either listener.
  if (served.size == kLarge && !pass()) {
    state.SkipWithError("the reader did not get the whole file");
    return;
  }
  std::vector<double> samples;
  double filling = 0;
  for (auto _ : state) {
    const auto took = pass();
    if (!took) {
      state.SkipWithError("the reader did not get the whole file");
      return;
    }
    state.SetIterationTime(std::chrono::duration<double>(*took).count());
    samples.push_back(micros(*took));
    filling += static_cast<double>(served.fill_ns.load()) / 1000.0;
  }
  state.counters["fill_us"] =
      filling / static_cast<double>(std::max<std::size_t>(1, samples.size()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * served.size));
  percentiles(state, std::move(samples));
}

void BM_FirstReadThroughService(benchmark::State& state) {
  first_read(state, &Setup::service_small);
}
void BM_FirstReadOwnGroup(benchmark::State& state) {
  first_read(state, &Setup::own_small);
}
// A 1 GiB hydration through the service and through the bench's own group, one pass of each
// per iteration, in turn which goes first: the fill time swings from pass to pass on a busy
// machine, and both sides meet the same swings. Both unmark the file once filled, as the
// agent does a complete file, so that the reader's further reads raise no event. Reported
// per side: p50, lowest and highest of the whole read, and p50 of what the listener adds to
// the fill (the read less the fill).
void BM_HydrateGiB(benchmark::State& state) {
  Setup& setup = Setup::get();
  if (setup.why) {
    state.SkipWithError(setup.why->c_str());
    return;
  }
  struct Side {
    const char* name;
    Served& served;
    std::vector<double> total_ms;
    std::vector<double> added_ms;
  };
  Side sides[2] = {{"service", setup.service_large, {}, {}}, {"own", setup.own_large, {}, {}}};
  // One untimed pass each first: the first gigabyte written meets the page cache cold.
  for (Side& side : sides) {
    if (!read_pass(setup, side.served)) {
      state.SkipWithError("the reader did not get the whole file");
      return;
    }
  }
  std::size_t round = 0;
  for (auto _ : state) {
    double both = 0;
    for (std::size_t k = 0; k < 2; ++k) {
      Side& side = sides[(round + k) % 2];
      const auto took = read_pass(setup, side.served);
      if (!took) {
        state.SkipWithError("the reader did not get the whole file");
        return;
      }
      const double ms = std::chrono::duration<double, std::milli>(*took).count();
      side.total_ms.push_back(ms);
      side.added_ms.push_back(ms - static_cast<double>(side.served.fill_ns.load()) / 1e6);
      both += ms;
    }
    ++round;
    state.SetIterationTime(both / 1000.0);
  }
  const auto p50 = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
  };
  for (const Side& side : sides) {
    const std::string name = side.name;
    state.counters[name + "_p50_ms"] = p50(side.total_ms);
    state.counters[name + "_min_ms"] =
        *std::min_element(side.total_ms.begin(), side.total_ms.end());
    state.counters[name + "_max_ms"] =
        *std::max_element(side.total_ms.begin(), side.total_ms.end());
    state.counters[name + "_added_p50_ms"] = p50(side.added_ms);
  }
  state.counters["p50_ratio"] = p50(sides[0].total_ms) / std::max(1e-9, p50(sides[1].total_ms));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * 2 * kLarge));
}

// The whole agent: the documents, their placeholders, and the service the agent talks to.
// Each of the two agent benchmarks below reads its own placeholders, each once.
constexpr int kFirstReads = 400;
constexpr int kPlaceholders = 2 * kFirstReads;
// 2024-01-02 03:04:05 UTC as FILETIME.
constexpr std::int64_t kModified = (1704164645LL * 10'000'000LL) + 116444736000000000LL;

class AgentSetup {
 public:
  static AgentSetup& get() {
    static AgentSetup s;
    return s;
  }
  std::optional<std::string> why;
  std::unique_ptr<yavorn::bench::DriveWorld> world;
  std::vector<std::string> documents;
  std::vector<fs::path> placeholders;
  std::unique_ptr<ReaderChild> reader;

 private:
  AgentSetup() {
    if (::geteuid() != 0) {
      why = "needs root";
      return;
    }
    // Pre-content marks need a disk file system: under the working folder, not /tmp.
    dir_ = fs::current_path() / ("first-read-agent-" + std::to_string(::getpid()));
    fs::create_directories(dir_ / "run");
    ::chmod(dir_.c_str(), 0755);
    ::chmod((dir_ / "run").c_str(), 0755);
    world = std::make_unique<yavorn::bench::DriveWorld>(dir_, [this](yavorn::test::FakeService& s) {
      for (int i = 0; i < kPlaceholders; ++i) {
        documents.push_back(s.add_document(
            "org1", {.name = "small-" + std::to_string(i) + ".txt",
                     .content = std::string(kSmall, static_cast<char>('a' + i % 26))}));
      }
    });
    const fs::path socket = dir_ / "run" / "reads.sock";
    service_pid_ = ::fork();
    if (service_pid_ == 0) {
      ::execl(YAVORN_READS_BINARY, YAVORN_READS_BINARY, "--socket", socket.c_str(), "--state-dir",
              (dir_ / "state").c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::setenv(yavorn::host::reads_wire::kSocketVariable, socket.c_str(), 1);
    // Started only once the service listens: a root agent that finds nobody listening starts
    // a service of its own on the same socket, which outlives the bench.
    const auto listening = [&] {
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      std::strcpy(address.sun_path, socket.c_str());
      const int s = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
      const bool ok =
          ::connect(s, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
      ::close(s);
      return ok;
    };
    std::optional<std::string> off = std::string("the reads service did not start");
    for (int tries = 0; tries < 500 && off; ++tries) {
      if (listening()) {
        off = yavorn::host::fanotify::start({.roots_folder = world->dir.string() + "/roots"});
      }
      if (off) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (off) {
      why = *off;
      return;
    }
    for (int i = 0; i < kPlaceholders; ++i) {
      yavorn::cfapi::PlaceholderSpec spec;
      spec.identity = yavorn::cfapi::FileIdentity::new_identity("org1", documents[i]).encode();
      spec.size = static_cast<std::int64_t>(kSmall);
      spec.created = kModified;
      spec.modified = kModified;
      const std::string name = "small-" + std::to_string(i) + ".txt";
      if (!yavorn::cfapi::placeholder::create(world->folder().string(), name, spec)) {
        why = "cannot create the placeholders";
        return;
      }
      placeholders.push_back(world->folder() / name);
    }
    // On the disk before any read, as a drive projected a while ago is: a first read's sync
    // then writes what the read changed, not what the projection left in the cache.
    if (const int folder = ::open(world->folder().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        folder >= 0) {
      ::syncfs(folder);
      ::close(folder);
    }
    reader = std::make_unique<ReaderChild>();
  }

  ~AgentSetup() {
    reader.reset();
    yavorn::host::fanotify::stop();
    world.reset();
    if (service_pid_ > 0) {
      ::kill(service_pid_, SIGTERM);
      ::waitpid(service_pid_, nullptr, 0);
    }
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  fs::path dir_;
  pid_t service_pid_ = -1;

 public:
  pid_t service_pid() const { return service_pid_; }
};

// How long a program's first read took: as the program saw it (its open, reads and close),
// and from the bench's request to the program's report (two hand-overs through pipes more,
// which are the bench's, not the agent's).
struct ReadTimes {
  std::chrono::nanoseconds in_program;
  std::chrono::steady_clock::duration round_trip;
};

// A program reads the small online-only file `placeholders[index]` for the first time: the
// agent fetches it. None when the reader did not get the whole file.
std::optional<ReadTimes> read_through_agent(AgentSetup& setup, std::size_t index) {
  const auto start = std::chrono::steady_clock::now();
  const std::uint64_t got = setup.reader->read(setup.placeholders[index]);
  const auto took = std::chrono::steady_clock::now() - start;
  if (got != kSmall) return std::nullopt;
  return ReadTimes{setup.reader->in_program, took};
}

// The same work by hand: the read grant, the content GET, one pwrite into a hole and one
// fdatasync, into `fd`. How long it took; why not when it failed.
class ByHand {
 public:
  ByHand(AgentSetup& setup, const std::string& name)
      : client_(setup.world->slot->get()),
        fd_(::open((setup.world->folder() / name).c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC,
                   0644)),
        buffer_(kSmall + 1) {}
  ~ByHand() {
    if (fd_ >= 0) ::close(fd_);
  }
  ByHand(const ByHand&) = delete;
  ByHand& operator=(const ByHand&) = delete;

  // A hole again, left out of the time: the agent's write fills a hole of a new file, so the
  // write here allocates its block as that one does, and its fdatasync commits that
  // allocation.
  void punch() const {
    ::fallocate(fd_, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(kSmall));
  }

  tl::expected<std::chrono::steady_clock::duration, std::string> fetch(
      const std::string& document) {
    const auto start = std::chrono::steady_clock::now();
    auto read = client_->drive_read("org1", document);
    if (!read) return tl::unexpected(read.error().display());
    const auto url = yavorn::Url::parse(read->url);
    if (!url) return tl::unexpected(std::string("the read grant gave no URL"));
    auto got = client_->http().get_range(*url, 0, kSmall - 1, buffer_);
    if (!got || got->received != kSmall ||
        ::pwrite(fd_, buffer_.data(), kSmall, 0) != static_cast<ssize_t>(kSmall) ||
        ::fdatasync(fd_) != 0) {
      return tl::unexpected(std::string("the fetch by hand failed"));
    }
    return std::chrono::steady_clock::now() - start;
  }

 private:
  std::shared_ptr<yavorn::remote::RemoteClient> client_;
  int fd_;
  std::vector<std::uint8_t> buffer_;
};

// A program reads a small online-only file for the first time: the agent fetches it.
void BM_FirstReadThroughAgent(benchmark::State& state) {
  AgentSetup& setup = AgentSetup::get();
  if (setup.why) {
    state.SkipWithError(setup.why->c_str());
    return;
  }
  std::vector<double> samples;
  std::vector<double> round_trips;
  std::size_t next = 0;
  for (auto _ : state) {
    if (next >= kFirstReads) {
      state.SkipWithError("more iterations than placeholders");
      return;
    }
    const auto took = read_through_agent(setup, next++);
    if (!took) {
      state.SkipWithError("the reader did not get the whole file");
      return;
    }
    state.SetIterationTime(std::chrono::duration<double>(took->in_program).count());
    samples.push_back(micros(took->in_program));
    round_trips.push_back(micros(took->round_trip));
  }
  percentiles(state, std::move(samples));
  percentiles(state, std::move(round_trips), "round_trip_");
}

// The same work by hand.
void BM_FirstReadByHand(benchmark::State& state) {
  AgentSetup& setup = AgentSetup::get();
  if (setup.why) {
    state.SkipWithError(setup.why->c_str());
    return;
  }
  ByHand by_hand(setup, "by-hand.bin");
  std::vector<double> samples;
  std::size_t next = 0;
  for (auto _ : state) {
    const std::string& document = setup.documents[next++ % setup.documents.size()];
    state.PauseTiming();
    by_hand.punch();
    state.ResumeTiming();
    const auto took = by_hand.fetch(document);
    if (!took) {
      state.SkipWithError(took.error().c_str());
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(*took).count());
    samples.push_back(micros(*took));
  }
  percentiles(state, std::move(samples));
}

// Both in turn, read by read, which one first alternating: on a busy machine the two runs
// above meet different minutes, and their ratio swings with the load; here both meet the
// same ones. Reported: p50 and p99 of each, and the agent's p50 over the reference's (also
// with the agent's read timed as the bench's round trip).
void BM_FirstReadThroughAgentBesideByHand(benchmark::State& state) {
  AgentSetup& setup = AgentSetup::get();
  if (setup.why) {
    state.SkipWithError(setup.why->c_str());
    return;
  }
  ByHand by_hand(setup, "by-hand-beside.bin");
  std::vector<double> agent;
  std::vector<double> agent_round_trip;
  std::vector<double> reference;
  std::size_t round = 0;
  for (auto _ : state) {
    const std::size_t index = kFirstReads + round;
    if (index >= setup.placeholders.size()) {
      state.SkipWithError("more iterations than placeholders");
      return;
    }
    state.PauseTiming();
    by_hand.punch();
    state.ResumeTiming();
    double both = 0;
    for (std::size_t k = 0; k < 2; ++k) {
      if ((round + k) % 2 == 0) {
        const auto took = read_through_agent(setup, index);
        if (!took) {
          state.SkipWithError("the reader did not get the whole file");
          return;
        }
        agent.push_back(micros(took->in_program));
        agent_round_trip.push_back(micros(took->round_trip));
        both += agent.back();
      } else {
        const auto took = by_hand.fetch(setup.documents[index]);
        if (!took) {
          state.SkipWithError(took.error().c_str());
          return;
        }
        reference.push_back(micros(*took));
        both += reference.back();
      }
    }
    ++round;
    state.SetIterationTime(both / 1e6);
  }
  std::sort(agent.begin(), agent.end());
  std::sort(agent_round_trip.begin(), agent_round_trip.end());
  std::sort(reference.begin(), reference.end());
  state.counters["p50_ratio"] = quantile(agent, 0.50) / std::max(1e-9, quantile(reference, 0.50));
  state.counters["p50_ratio_round_trip"] =
      quantile(agent_round_trip, 0.50) / std::max(1e-9, quantile(reference, 0.50));
  percentiles(state, std::move(agent), "agent_");
  percentiles(state, std::move(agent_round_trip), "agent_round_trip_");
  percentiles(state, std::move(reference), "by_hand_");
}

// A program's whole read of a 1 GiB online-only file through the reads service and the whole
// agent, beside a floor: `curl` fetching the same content URL into a file through `tee`, with
// `openssl dgst -sha256` of the same stream (the digest code the agent uses: coreutils'
// `sha256sum` is several times slower), then one `sync --data` of the file. One of each per
// iteration, which goes first alternating, a new placeholder each time. Reported per side:
// p50 of MiB/s and of processor seconds per GiB. The floor's are those of curl, tee, openssl
// and sync. The agent's are this process's less what this process spent while the floor ran
// in the same iteration (the fake service sending the same GiB, more or less: it sends it in
// ranges to the agent), plus the reads service's.
constexpr char kBigName[] = "big.bin";

std::string pseudo_random(std::size_t size) {
  std::string content(size, '\0');
  std::uint64_t x = 0x9E3779B97F4A7C15ull;
  for (std::size_t i = 0; i + 8 <= content.size(); i += 8) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    std::memcpy(content.data() + i, &x, 8);
  }
  return content;
}

double seconds(const timeval& t) {
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
}

double cpu_seconds(int who) {
  rusage usage{};
  ::getrusage(who, &usage);
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// User and system time of a running process, from /proc.
double cpu_seconds_of(pid_t pid) {
  std::FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
  if (f == nullptr) return 0;
  char text[1024] = {};
  const std::size_t n = std::fread(text, 1, sizeof text - 1, f);
  std::fclose(f);
  const char* after = std::strrchr(text, ')');
  if (after == nullptr || static_cast<std::size_t>(after - text) >= n) return 0;
  unsigned long utime = 0;
  unsigned long stime = 0;
  // Fields 14 and 15; the name (field 2) may hold spaces, so count from its end.
  if (std::sscanf(after + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime,
                  &stime) != 2) {
    return 0;
  }
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

struct GiBRound {
  double seconds = 0;
  double cpu = 0;
};

// One read of a new placeholder of the big document through the agent.
std::optional<GiBRound> read_gib_through_agent(AgentSetup& setup, const std::string& document,
                                               int round) {
  const std::string name = "big-" + std::to_string(round) + ".bin";
  yavorn::cfapi::PlaceholderSpec spec;
  spec.identity = yavorn::cfapi::FileIdentity::new_identity("org1", document).encode();
  spec.size = static_cast<std::int64_t>(kLarge);
  spec.created = kModified;
  spec.modified = kModified;
  if (!yavorn::cfapi::placeholder::create(setup.world->folder().string(), name, spec)) {
    return std::nullopt;
  }
  const fs::path path = setup.world->folder() / name;
  const double self_before = cpu_seconds(RUSAGE_SELF);
  const double service_before = cpu_seconds_of(setup.service_pid());
  const std::uint64_t got = setup.reader->read(path);
  const double self = cpu_seconds(RUSAGE_SELF) - self_before;
  const double service = cpu_seconds_of(setup.service_pid()) - service_before;
  std::error_code ec;
  fs::remove(path, ec);
  if (got != kLarge) return std::nullopt;
  return GiBRound{std::chrono::duration<double>(setup.reader->in_program).count(), self + service};
}

// The floor: its time, its programs' processor time, and this process's meanwhile.
std::optional<std::pair<GiBRound, double>> fetch_gib_with_curl(const fs::path& target,
                                                               const std::string& url) {
  const std::string command =
      "curl --silent --fail --http1.1 '" + url + "' | tee '" + target.string() +
      "' | openssl dgst -sha256 >/dev/null && sync --data '" + target.string() + "'";
  const double children_before = cpu_seconds(RUSAGE_CHILDREN);
  const double self_before = cpu_seconds(RUSAGE_SELF);
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::execl("/bin/bash", "bash", "-o", "pipefail", "-c", command.c_str(),
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  const double took =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double self = cpu_seconds(RUSAGE_SELF) - self_before;
  const double children = cpu_seconds(RUSAGE_CHILDREN) - children_before;
  std::error_code ec;
  const auto size = fs::file_size(target, ec);
  fs::remove(target, ec);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || size != kLarge) return std::nullopt;
  return std::make_pair(GiBRound{took, children}, self);
}

void BM_ReadGiBThroughAgentBesideCurl(benchmark::State& state) {
  AgentSetup& setup = AgentSetup::get();
  if (setup.why) {
    state.SkipWithError(setup.why->c_str());
    return;
  }
  static const std::string document = setup.world->service.add_document(
      "org1", {.name = kBigName, .content = pseudo_random(kLarge)});
  const auto client = setup.world->slot->get();
  std::vector<double> agent_rate;
  std::vector<double> agent_cpu;
  std::vector<double> floor_rate;
  std::vector<double> floor_cpu;
  std::vector<double> ratio;
  static int round = 0;
  constexpr double kMiB = 1024.0 * 1024.0;
  for (auto _ : state) {
    auto read = client->drive_read("org1", document);
    if (!read) {
      state.SkipWithError(read.error().display().c_str());
      return;
    }
    std::optional<GiBRound> agent;
    std::optional<std::pair<GiBRound, double>> floor;
    for (int k = 0; k < 2; ++k) {
      if ((round + k) % 2 == 0) {
        agent = read_gib_through_agent(setup, document, round);
        if (!agent) {
          state.SkipWithError("the reader did not get the whole file");
          return;
        }
      } else {
        floor = fetch_gib_with_curl(setup.world->folder() / "floor.bin", read->url);
        if (!floor) {
          state.SkipWithError("the floor's curl failed");
          return;
        }
      }
    }
    ++round;
    state.SetIterationTime(agent->seconds + floor->first.seconds);
    agent_rate.push_back(static_cast<double>(kLarge) / kMiB / agent->seconds);
    floor_rate.push_back(static_cast<double>(kLarge) / kMiB / floor->first.seconds);
    ratio.push_back(floor->first.seconds / agent->seconds);
    agent_cpu.push_back(agent->cpu - floor->second);
    floor_cpu.push_back(floor->first.cpu);
  }
  const auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return quantile(v, 0.5);
  };
  state.counters["agent_MiB_per_s"] = median(agent_rate);
  state.counters["floor_MiB_per_s"] = median(floor_rate);
  state.counters["rate_ratio"] = median(ratio);
  state.counters["agent_cpu_s_per_GiB"] = median(agent_cpu);
  state.counters["floor_cpu_s_per_GiB"] = median(floor_cpu);
}

// Alternating, so that both meet the same machine state.
BENCHMARK(BM_FirstReadThroughService)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(2000);
BENCHMARK(BM_FirstReadOwnGroup)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(2000);
BENCHMARK(BM_HydrateGiB)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_FirstReadByHand)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(kFirstReads);
BENCHMARK(BM_FirstReadThroughAgent)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(kFirstReads);
BENCHMARK(BM_FirstReadThroughAgentBesideByHand)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(kPlaceholders - kFirstReads);
BENCHMARK(BM_ReadGiBThroughAgentBesideCurl)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);

}  // namespace
