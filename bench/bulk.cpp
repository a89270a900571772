// Many changes at once through the built agent, run as a child against the fake service on
// loopback, with real programs in its drive:
// - `cp -r` of a folder of 1,000 files of 1 KiB into a drive folder: the time until the service
//   holds them all, beside a reference from the same run: 4 s (the intake decides a file written
//   once at its third look, two seconds apart) plus 3 times what the project's own HTTP client
//   takes to send the same 1,000 creates one after another (to a fake of its own); and the
//   creates the agent sent for those files, with the names it sent more than once; the
//   requests the service answered per pass meanwhile, and the documents fetched among them;
//   and the copy's timeline: when the first create was sent and the last answered, and the
//   seconds its passes spent reading the feed, fetching again, creating, and waiting between;
// - `rm -r` of that folder: the DELETE requests sent, the documents fetched, and the delete rows
//   left in the queue after the pass that sent the folder's delete;
// - an edit saved right after the `rm -r`: which pass after its queueing carried it to the
//   service (1: the first), and the seconds from the save.
// Set YAVORN_BENCH_AGENT to the path of another build of the agent to measure that one.
// The agent's passes are counted by its "status" events; its processor time over the copy is
// read from /proc, and so is that of the reads service the agent starts on the bench's socket
// (nobody listens there before), which sees every file the copy writes. That service is ended
// with the run: left alone it would wait ten minutes for a client of its own.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/content_type.h"
#include "base/credential_store.h"
#include "bench/run_reads_service.h"
#include "remote/client.h"
#include "support/fake_service.h"
#include "support/process.h"
#include "wire/token.h"

namespace {

namespace fs = std::filesystem;
using namespace yavorn;
using Clock = std::chrono::steady_clock;

constexpr int kFiles = 1'000;
constexpr std::size_t kFileSize = 1024;
constexpr double kSettleSeconds = 4.0;
constexpr auto kPatience = std::chrono::minutes(20);

// A process's processor time so far (user and system), in seconds; 0 once it is gone.
double cpu_seconds_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The fields after the command name, which ends at the last ')': utime and stime are the
  // 12th and 13th of them.
  const auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 1));
  std::string field;
  double ticks = 0;
  for (int i = 1; i <= 13 && fields >> field; ++i) {
    if (i >= 12) ticks += std::stod(field);
  }
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

std::string file_bytes(int i) {
  std::string bytes = "file " + std::to_string(i) + "\n";
  bytes.resize(kFileSize, '.');
  return bytes;
}

void run(const std::string& command) {
  if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
}

std::string quoted(const fs::path& path) {
  return "'" + path.string() + "'";
}

// What the project's own client takes to make the files one after another.
double client_seconds(const fs::path& home) {
  ::setenv("XDG_STATE_HOME", (home / "reference-state").c_str(), 1);
  test::FakeService service;
  service.add_organisation("o1", "Acme");
  const std::string folder = service.add_folder("o1", {.name = "Copy"});
  auto credentials = std::make_shared<KeyringCredentialStore>(
      StoredCredentialText{wire::write_stored_credential, wire::read_stored_credential});
  const StoredCredential credential{"bench", service.issue_refresh_token("bench"),
                                    service.base_url()};
  if (!credentials->save(credential)) throw std::runtime_error("cannot save the credential");
  auto client = remote::RemoteClient::create(credentials, credential).value();
  std::vector<remote::SharedBytes> bodies;
  for (int i = 0; i < kFiles; ++i) bodies.push_back(std::make_shared<std::string>(file_bytes(i)));
  // The token is fetched once before the clock starts, as the agent holds one already.
  (void)client->organisations();
  const auto start = Clock::now();
  for (int i = 0; i < kFiles; ++i) {
    const std::string name = "f" + std::to_string(i) + ".txt";
    if (!client->drive_create("o1", folder, name, content_type_for(name), bodies[i])) {
      throw std::runtime_error("a reference create failed");
    }
  }
  return seconds_since(start);
}

// The agent's output read as it comes: its passes counted by their status events.
class Agent {
 public:
  Agent(const fs::path& home, const std::string& base_url) {
    test::ProcessOptions options;
    options.args = {"--data-dir",  (home / "data").string(),
                    "--roots-dir", (home / "roots").string(),
                    "--api-base",  base_url + "/api/"};
    // A socket of the bench's own where nothing listens: no reads are measured here.
    fs::create_directories(home / "run");
    ::chmod((home / "run").c_str(), 0700);
    options.env = {{"YAVORN_READS_SOCKET", (home / "run" / "reads.sock").string()},
                   {bench::kReadsStateVariable, (home / "run" / "reads-state").string()}};
    // YAVORN_BENCH_AGENT runs another build of the agent (an older one, for a comparison in
    // the same run of the machine); by default the agent of this build tree runs.
    const char* other = std::getenv("YAVORN_BENCH_AGENT");
    child_ = std::make_unique<test::Child>(other && *other ? other : YAVORN_SYNC_BINARY, options);
  }
  void write(const std::string& line) { child_->write(line + "\n"); }
  // The processor time the agent used so far (user and system), in seconds.
  double cpu_seconds() const { return cpu_seconds_of(child_->pid()); }
  // Reads what came within `wait`; true when a line came.
  bool pump(std::chrono::milliseconds wait) {
    auto line = child_->read_line(wait);
    if (!line) return false;
    auto parsed = nlohmann::json::parse(*line, nullptr, false);
    if (parsed.is_object() && parsed.value("event", "") == "status") {
      ++passes;
      if (on_status) on_status();
    }
    return true;
  }
  // Reads lines until `done` holds; false after the patience ran out.
  bool until(const std::function<bool()>& done) {
    const auto limit = Clock::now() + kPatience;
    while (!done()) {
      if (Clock::now() > limit) return false;
      pump(std::chrono::milliseconds(5));
    }
    return true;
  }
  void stop() {
    write(R"({"id":"bye","cmd":"shutdown"})");
    child_->wait(std::chrono::minutes(2));
  }

  std::size_t passes = 0;
  // Called at the end of each pass, when what its drain sent is on the service.
  std::function<void()> on_status;

 private:
  std::unique_ptr<test::Child> child_;
};

std::int64_t queued(const fs::path& db_path, const std::string& kind) {
  sqlite3* db = nullptr;
  std::int64_t count = -1;
  if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(db, 10'000);
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT count(*) FROM pending_op WHERE kind = ?1", -1, &st,
                           nullptr) == SQLITE_OK) {
      sqlite3_bind_text(st, 1, kind.c_str(), -1, SQLITE_STATIC);
      if (sqlite3_step(st) == SQLITE_ROW) count = sqlite3_column_int64(st, 0);
    }
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return count;
}

// The copy's creates, told by the names they sent. The fake logs a request once its answer is
// made, after what it made can already be seen: a count taken when the earlier file showed on
// the service could miss that file's own create, which then counted as one of the copy's.
struct CopyCreates {
  std::size_t requests = 0;
  std::size_t names_sent_again = 0;
};

CopyCreates copy_creates(const test::FakeService& service) {
  std::map<std::string, std::size_t> per_name;
  for (int i = 0; i < kFiles; ++i) per_name["f" + std::to_string(i) + ".txt"] = 0;
  CopyCreates counted;
  for (const auto& request : service.requests_to("POST", "/api/o1/drive/drive-create")) {
    const auto it = per_name.find(request.param("name").value_or(""));
    if (it == per_name.end()) continue;
    ++counted.requests;
    if (++it->second == 2) ++counted.names_sent_again;
  }
  return counted;
}

// Where the copy's passes spent their time, told by the service's request log: each pass runs
// from one organisations request to the next; medians over the passes that sent creates, in
// milliseconds.
struct PassProfile {
  double pass = 0;     // the whole pass
  double to_feed = 0;  // from its start to the change feed's last answer
  double refetch = 0;  // from there to the last document fetched again
  double between = 0;  // from there to the first create
  double creates = 0;  // the creates, first sent to last answered
  double after = 0;    // from there to the next pass's start
  // One create: the service's time for it, and the agent's from one answer to the next create.
  double create_service = 0;
  double create_gap = 0;
  std::size_t passes = 0;
  // The copy's timeline, in seconds: summed over its passes, the time before the feed's last
  // answer, the documents fetched again, the creates (first sent to last answered), and the
  // waits from one pass's last answer to the next pass's start; and from the copy's start to
  // the first create sent and to the last create answered.
  double sum_to_feed = 0;
  double sum_refetch = 0;
  double sum_creates = 0;
  double sum_idle = 0;
  double first_create = 0;
  double last_create = 0;
  // The longest of those waits, and when it ended, from the copy's start.
  double longest_idle = 0;
  double longest_idle_end = 0;
};

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

PassProfile profile_passes(const std::vector<test::RecordedRequest>& log,
                           Clock::time_point copy_start) {
  const auto ms = [](Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double, std::milli>(to - from).count();
  };
  const auto is = [](const test::RecordedRequest& r, std::string_view method,
                     std::string_view prefix) {
    return r.method == method && r.path.rfind(prefix, 0) == 0;
  };
  std::vector<std::size_t> starts;
  for (std::size_t i = 0; i < log.size(); ++i) {
    if (is(log[i], "GET", "/api/desktop/sync-engine/organisations")) starts.push_back(i);
  }
  std::vector<double> pass, to_feed, refetch, between, creates, after, service, gap;
  PassProfile sums;
  const auto s = [](Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double>(to - from).count();
  };
  std::optional<Clock::time_point> first_sent, last_answered;
  for (const auto& r : log) {
    if (!is(r, "POST", "/api/o1/drive/drive-create")) continue;
    first_sent = std::min(first_sent.value_or(r.received), r.received);
    last_answered = std::max(last_answered.value_or(r.answered), r.answered);
  }
  if (first_sent) sums.first_create = s(copy_start, *first_sent);
  if (last_answered) sums.last_create = s(copy_start, *last_answered);
  for (std::size_t p = 0; p + 1 < starts.size(); ++p) {
    const Clock::time_point start = log[starts[p]].received;
    const Clock::time_point next = log[starts[p + 1]].received;
    std::optional<Clock::time_point> feed, fetched, first_create, last_create;
    std::optional<Clock::time_point> answered;
    Clock::time_point last_answer = start;
    for (std::size_t i = starts[p]; i < starts[p + 1]; ++i) {
      const auto& r = log[i];
      last_answer = std::max(last_answer, r.answered);
      if (is(r, "GET", "/api/o1/drive/delta")) feed = r.answered;
      if (is(r, "GET", "/api/o1/drive/documents/")) {
        fetched = std::max(fetched.value_or(r.answered), r.answered);
      }
      if (is(r, "POST", "/api/o1/drive/drive-create")) {
        service.push_back(ms(r.received, r.answered));
        if (answered) gap.push_back(ms(*answered, r.received));
        answered = r.answered;
        first_create = std::min(first_create.value_or(r.received), r.received);
        last_create = std::max(last_create.value_or(r.answered), r.answered);
      }
    }
    if (start >= copy_start) {
      const double idle = s(std::min(last_answer, next), next);
      sums.sum_idle += idle;
      if (idle > sums.longest_idle) {
        sums.longest_idle = idle;
        sums.longest_idle_end = s(copy_start, next);
      }
      if (feed) sums.sum_to_feed += s(start, *feed);
      if (feed && fetched) sums.sum_refetch += s(*feed, std::max(*feed, *fetched));
      if (first_create) sums.sum_creates += s(*first_create, *last_create);
    }
    if (!feed || !first_create) continue;
    const Clock::time_point refetched = fetched.value_or(*feed);
    pass.push_back(ms(start, next));
    to_feed.push_back(ms(start, *feed));
    refetch.push_back(ms(*feed, refetched));
    between.push_back(ms(refetched, *first_create));
    creates.push_back(ms(*first_create, *last_create));
    after.push_back(ms(*last_create, next));
  }
  PassProfile profile = sums;
  profile.pass = median(pass);
  profile.to_feed = median(to_feed);
  profile.refetch = median(refetch);
  profile.between = median(between);
  profile.creates = median(creates);
  profile.after = median(after);
  profile.create_service = median(service);
  profile.create_gap = median(gap);
  profile.passes = pass.size();
  return profile;
}

void BulkChanges(benchmark::State& bench) {
  std::string base = (fs::temp_directory_path() / "yavorn-bench-XXXXXX").string();
  if (::mkdtemp(base.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  const fs::path home = base;
  ::setenv("HOME", home.c_str(), 1);

  const fs::path source = home / "source" / "Copy";
  fs::create_directories(source);
  for (int i = 0; i < kFiles; ++i) {
    std::ofstream(source / ("f" + std::to_string(i) + ".txt"), std::ios::binary) << file_bytes(i);
  }
  const double reference = client_seconds(home);
  ::setenv("XDG_STATE_HOME", (home / "state").c_str(), 1);

  test::FakeService service;
  service.add_organisation("o1", "Acme");
  service.add_folder("o1", {.name = "Plans"});
  const fs::path top = home / "roots" / "Acme" / "Organisation";
  const fs::path db = home / "data" / "sync.db";
  const auto count_in = [&](const std::string& path) {
    const auto folder = service.item_at("o1", path);
    if (!folder) return 0;
    const auto items = service.items("o1");
    return static_cast<int>(std::count_if(items.begin(), items.end(), [&](const auto& item) {
      return item.is_document() && item.parent_id == folder->id;
    }));
  };
  const auto content_of = [&](const std::string& path) {
    const auto item = service.item_at("o1", path);
    return item ? item->content : std::string();
  };

  for (auto _ : bench) {
    // The reads service the agent starts, ended after the agent (which would start another).
    std::optional<pid_t> reads_service;
    struct EndService {
      std::optional<pid_t>& pid;
      ~EndService() {
        if (pid) bench::end_process(*pid);
      }
    } end_service{reads_service};
    Agent agent(home, service.base_url());
    agent.write(R"({"id":"in","cmd":"credential.set","clientId":"bench","refreshToken":")" +
                service.issue_refresh_token("bench") + R"(","apiBase":")" + service.base_url() +
                "/api/\"}");
    if (!agent.until([&] { return agent.passes > 0 && fs::is_directory(top / "Plans"); })) {
      bench.SkipWithError("the drive was not projected");
      return;
    }
    // A document of this computer's, saved again later.
    std::ofstream(top / "notes.txt") << "first\n";
    if (!agent.until([&] { return content_of("Organisation/notes.txt") == "first\n"; })) {
      bench.SkipWithError("notes.txt did not reach the service");
      return;
    }

    reads_service = bench::listener_of(home / "run" / "reads.sock");

    // The copy.
    std::size_t passes = agent.passes;
    const std::size_t requests_before = service.request_count("*", ".*");
    const std::size_t document_gets_before =
        service.request_count("GET", "/api/o1/drive/documents/.*");
    const auto copy_start = Clock::now();
    const double cpu_before = agent.cpu_seconds();
    const double reads_cpu_before = reads_service ? cpu_seconds_of(*reads_service) : 0;
    run("cp -r " + quoted(source) + " " + quoted(top / "Plans"));
    // Looked at when a pass ends, the only time a drain has sent anything: a look copies every
    // item of the service under its lock, which would slow the requests it answers.
    bool copied = false;
    agent.on_status = [&] { copied = copied || count_in("Organisation/Plans/Copy") == kFiles; };
    if (!agent.until([&] { return copied; })) {
      bench.SkipWithError("the copy did not reach the service");
      return;
    }
    const double copy_seconds = seconds_since(copy_start);
    const double copy_cpu = agent.cpu_seconds() - cpu_before;
    // -1: no reads service was found on the socket.
    const double reads_cpu =
        reads_service ? cpu_seconds_of(*reads_service) - reads_cpu_before : -1.0;
    const std::size_t copy_passes = agent.passes - passes;
    const std::size_t copy_requests = service.request_count("*", ".*") - requests_before;
    const std::size_t copy_document_gets =
        service.request_count("GET", "/api/o1/drive/documents/.*") - document_gets_before;
    const CopyCreates creates = copy_creates(service);
    auto log = service.requests();
    log.erase(log.begin(), log.begin() + static_cast<std::ptrdiff_t>(requests_before));
    const PassProfile profile = profile_passes(log, copy_start);

    // The removal, and an edit saved right after it.
    const std::size_t deletes_before = service.request_count("DELETE", ".*");
    const std::size_t rm_gets_before = service.request_count("GET", "/api/o1/drive/documents/.*");
    run("rm -r " + quoted(top / "Plans" / "Copy"));
    const auto edit_start = Clock::now();
    run("printf 'second\\n' >> " + quoted(top / "notes.txt"));
    passes = agent.passes;
    std::optional<std::size_t> passes_at_queueing;
    std::optional<std::int64_t> rows_after_pass;
    std::optional<std::size_t> passes_at_delete;
    std::optional<double> edit_seconds;
    std::size_t edit_passes = 0;
    // The pass that carried the edit is the first whose end finds it on the service.
    agent.on_status = [&] {
      if (!edit_seconds && content_of("Organisation/notes.txt") == "first\nsecond\n") {
        edit_seconds = seconds_since(edit_start);
        edit_passes = agent.passes - passes_at_queueing.value_or(passes);
      }
    };
    if (!agent.until([&] {
          if (!passes_at_queueing && queued(db, "upload") > 0) passes_at_queueing = agent.passes;
          if (!passes_at_delete && !service.item_at("o1", "Organisation/Plans/Copy")) {
            passes_at_delete = agent.passes;
          }
          if (passes_at_delete && !rows_after_pass && agent.passes > *passes_at_delete) {
            rows_after_pass = queued(db, "delete");
          }
          return edit_seconds && rows_after_pass;
        })) {
      bench.SkipWithError("the removal or the edit did not reach the service");
      return;
    }
    const std::size_t deletes = service.request_count("DELETE", ".*") - deletes_before;
    const std::size_t rm_gets =
        service.request_count("GET", "/api/o1/drive/documents/.*") - rm_gets_before;
    agent.on_status = nullptr;
    agent.stop();

    bench.counters["copy_s"] = copy_seconds;
    bench.counters["copy_target_s"] = kSettleSeconds + 3 * reference;
    bench.counters["client_creates_s"] = reference;
    bench.counters["copy_agent_cpu_s"] = copy_cpu;
    bench.counters["copy_reads_service_cpu_s"] = reads_cpu;
    bench.counters["copy_passes"] = static_cast<double>(copy_passes);
    bench.counters["create_requests"] = static_cast<double>(creates.requests);
    // Every request the service answered while the copy went on, per pass, and the documents
    // fetched again among them.
    bench.counters["copy_requests_per_pass"] =
        copy_passes == 0 ? 0.0
                         : static_cast<double>(copy_requests) / static_cast<double>(copy_passes);
    bench.counters["copy_document_GETs"] = static_cast<double>(copy_document_gets);
    bench.counters["names_sent_again"] = static_cast<double>(creates.names_sent_again);
    bench.counters["pass_ms"] = profile.pass;
    bench.counters["pass_to_feed_ms"] = profile.to_feed;
    bench.counters["pass_refetch_ms"] = profile.refetch;
    bench.counters["pass_between_ms"] = profile.between;
    bench.counters["pass_creates_ms"] = profile.creates;
    bench.counters["pass_after_ms"] = profile.after;
    bench.counters["create_service_ms"] = profile.create_service;
    bench.counters["create_gap_ms"] = profile.create_gap;
    bench.counters["profiled_passes"] = static_cast<double>(profile.passes);
    bench.counters["first_create_s"] = profile.first_create;
    bench.counters["last_create_s"] = profile.last_create;
    bench.counters["sum_to_feed_s"] = profile.sum_to_feed;
    bench.counters["sum_refetch_s"] = profile.sum_refetch;
    bench.counters["sum_creates_s"] = profile.sum_creates;
    bench.counters["sum_idle_s"] = profile.sum_idle;
    bench.counters["longest_idle_s"] = profile.longest_idle;
    bench.counters["longest_idle_end_s"] = profile.longest_idle_end;
    bench.counters["rm_DELETEs"] = static_cast<double>(deletes);
    bench.counters["rm_rows_after_pass"] = static_cast<double>(*rows_after_pass);
    bench.counters["rm_document_GETs"] = static_cast<double>(rm_gets);
    bench.counters["edit_s"] = *edit_seconds;
    // 1: the first pass to end after the intake queued it carried it.
    bench.counters["edit_pass_after_queued"] = static_cast<double>(edit_passes);
    bench.counters["edit_queued_seen"] = passes_at_queueing ? 1 : 0;
  }
  std::error_code ec;
  fs::remove_all(home, ec);
}

BENCHMARK(BulkChanges)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

}  // namespace
