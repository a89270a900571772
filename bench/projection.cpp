// The built agent, run as a child, projecting a drive of about 100,000 items served by the fake
// service on loopback: about 10 % folders up to 8 levels deep, and a project whose register
// holds 10,000 documents. Reported:
// - the first pass, from `credential.set` to the first "status" event, in items per second;
// - beside it a floor from the same run and the same items: per item, one raw SQLite insert
//   into an `entry`-shaped table (one prepared statement, one transaction per 500 rows, as one
//   tree page) plus one host placeholder create (a plain folder for a folder);
// - beside both a raw floor of the same items: per item one `mkdir`, or one
//   `open(O_CREAT | O_EXCL)`, `ftruncate`, one `fsetxattr` of the item's own identity (a value of
//   its own: ext4 shares one attribute block among files of equal values, which would flatter
//   the floor) and `close`, with the same inserts; and the same again with every file marked
//   for its reads through a reads service of the bench's own, in requests of 128 files as the
//   agent makes them, each file closed once its request is answered; and that one again with
//   each file given a placeholder record as long as the agent's (text of about 200 bytes, too
//   long for the inode: ext4 gives each file an attribute block of its own, as the agent's);
// - the agent's peak resident size (VmHWM) before it ends, and its resident size (VmRSS) then,
//   once its idle passes are over;
// - the CPU time of all its threads over one `sync.now` pass with nothing changed, once idle.
// YAVORN_BENCH_ITEMS sets another item count (the same mix, scaled), for runs by hand at
// 1,000,000 items. YAVORN_BENCH_STRACE names a file: the agent then runs under `strace -c -f`,
// which writes its count of system calls there (the CPU figures are then strace's own);
// YAVORN_BENCH_STRACE_ARGS gives other strace options in place of "-c -f". The reads service
// the agent starts on the bench's socket is ended with each run (strace follows it too), its
// records kept in the run's folder. YAVORN_BENCH_WRAP
// runs the agent under another program, its words before the agent's command line (a heap
// profiler: "heaptrack -o FILE"); the program is named by its full path.
// YAVORN_BENCH_IDLE_PASSES asks for that many idle passes, one after the other (the figure is
// their median); the agent's pid is written to stderr before them, for a profiler to attach.
// For long runs by hand: the wait for each line of the agent grows with the item count (see
// `line_wait`); the agent's figures go to stderr as soon as they are known;
// YAVORN_BENCH_FLOOR=0 leaves the floor out, and YAVORN_BENCH_KEEP=1 leaves the drive and the
// data folder on disk (their folder is written to stderr) to be measured.
// A second benchmark projects one chain of nested one-letter folders of each depth given: its
// time per level shows whether a pass stays linear in the depth.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/run_reads_service.h"
#include "cfapi/syncroot.h"
#include "host/cloud/cloud_filter.h"
#include "host/cloud/placeholders.h"
#include "host/files/read_marks.h"
#include "host/files/record.h"
#include "host/reads/fanotify.h"
#include "host/reads/reads_wire.h"
#include "platform/roots.h"
#include "support/fake_service.h"
#include "support/process.h"

namespace {

namespace fs = std::filesystem;
using namespace yavorn;

constexpr int kDepth = 8;

// The item count of the run: 100,000 unless YAVORN_BENCH_ITEMS says otherwise.
int items_wanted() {
  const char* text = std::getenv("YAVORN_BENCH_ITEMS");
  const long value = text != nullptr ? std::strtol(text, nullptr, 10) : 0;
  return value >= 100 ? static_cast<int>(value) : 100'000;
}

const int kItems = items_wanted();

bool flag_on(const char* name) {
  const char* text = std::getenv(name);
  return text != nullptr && std::string_view(text) == "1";
}

bool flag_off(const char* name) {
  const char* text = std::getenv(name);
  return text != nullptr && std::string_view(text) == "0";
}

int idle_passes_wanted() {
  const char* text = std::getenv("YAVORN_BENCH_IDLE_PASSES");
  const long value = text != nullptr ? std::strtol(text, nullptr, 10) : 0;
  return value >= 1 && value <= 1000 ? static_cast<int>(value) : 1;
}
// How long a line from the agent may take: ten minutes, or more for a larger drive, whose
// first pass says nothing until it ends (2.5 ms an item, so 42 minutes at 1,000,000 items);
// YAVORN_BENCH_WAIT_MINUTES sets it.
std::chrono::seconds line_wait() {
  if (const char* text = std::getenv("YAVORN_BENCH_WAIT_MINUTES"); text != nullptr) {
    const long minutes = std::strtol(text, nullptr, 10);
    if (minutes >= 1) return std::chrono::minutes(minutes);
  }
  return std::max<std::chrono::seconds>(std::chrono::minutes(10),
                                        std::chrono::seconds(kItems / 400));
}

const int kFolders = kItems / 100 * 9;
const int kOrganisationDocuments = kItems / 100 * 81;
const int kRegisterDocuments = kItems / 10;
// 2024-01-02 03:04:05 UTC as FILETIME.
constexpr std::int64_t kModified = (1704164645LL * 10'000'000LL) + 116444736000000000LL;

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

fs::path temp_home() {
  std::string base = (fs::temp_directory_path() / "yavorn-bench-XXXXXX").string();
  if (::mkdtemp(base.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  ::setenv("HOME", base.c_str(), 1);
  ::setenv("XDG_STATE_HOME", (base + "/state").c_str(), 1);
  return base;
}

void fill(test::FakeService& service) {
  service.add_organisation("o1", "Acme");
  std::vector<std::string> folders;
  std::string last_at[kDepth];
  folders.reserve(static_cast<std::size_t>(kFolders));
  for (int i = 0; i < kFolders; ++i) {
    const int depth = i % kDepth;
    test::FolderSpec spec{.name = "F" + std::to_string(i)};
    if (depth > 0) spec.parent_id = last_at[depth - 1];
    last_at[depth] = service.add_folder("o1", std::move(spec));
    folders.push_back(last_at[depth]);
  }
  for (int i = 0; i < kOrganisationDocuments; ++i) {
    service.add_document("o1",
                         {.name = "d" + std::to_string(i) + ".pdf",
                          .content = "x",
                          .parent_id = folders[static_cast<std::size_t>(i) % folders.size()]});
  }
  const std::string project = service.add_project("o1", {.name = "Bridge"});
  for (int i = 0; i < kRegisterDocuments; ++i) {
    const std::string number = "BR-" + std::to_string(i);
    service.add_project_document(
        "o1", project,
        {.name = number + ".pdf",
         .content = "r",
         .register_columns = test::FakeRegister{.document_number = number,
                                                .title = "Drawing " + std::to_string(i),
                                                .revision = "A",
                                                .status = "Issued"}});
  }
}

// The on-CPU time of every thread of `pid`, in nanoseconds.
std::uint64_t cpu_ns(int pid) {
  std::uint64_t total = 0;
  for (const auto& task :
       fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "task")) {
    std::ifstream in(task.path() / "schedstat");
    std::uint64_t ns = 0;
    if (in >> ns) total += ns;
  }
  return total;
}

// A size of /proc/<pid>/status in MiB: "VmHWM:" the peak, "VmRSS:" now.
double status_mib(int pid, std::string_view field) {
  std::ifstream in(fs::path("/proc") / std::to_string(pid) / "status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field, 0) == 0) return std::stod(line.substr(field.size())) / 1024.0;
  }
  return -1;
}

std::optional<nlohmann::json> next_line(test::Child& agent, const std::string& key,
                                        const std::string& value) {
  while (auto line = agent.read_line(line_wait())) {
    auto parsed = nlohmann::json::parse(*line, nullptr, false);
    if (parsed.is_object() && parsed.contains(key) && parsed[key] == value) return parsed;
  }
  return std::nullopt;
}

void check(int rc, sqlite3* db, const char* what) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE) {
    throw std::runtime_error(std::string(what) + ": " + sqlite3_errmsg(db));
  }
}

// The entry table of the floors and its insert, one transaction per 500 rows.
class FloorTable {
 public:
  explicit FloorTable(const fs::path& file) {
    check(sqlite3_open(file.c_str(), &db_), db_, "open");
    check(sqlite3_exec(db_,
                       "PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL;"
                       "CREATE TABLE entry (organisation_id TEXT NOT NULL, entity_id TEXT NOT "
                       "NULL, entity_type TEXT NOT NULL, project_id TEXT, parent_folder_id TEXT,"
                       " path TEXT NOT NULL, name TEXT NOT NULL, size INTEGER, content_type TEXT,"
                       " checksum TEXT, version INTEGER, modified_at TEXT,"
                       " read_only INTEGER NOT NULL DEFAULT 0,"
                       " local_state TEXT NOT NULL DEFAULT 'placeholder',"
                       " PRIMARY KEY (organisation_id, entity_id));"
                       "CREATE INDEX entry_path ON entry (organisation_id, path);",
                       nullptr, nullptr, nullptr),
          db_, "schema");
    check(
        sqlite3_prepare_v2(db_,
                           "INSERT INTO entry (organisation_id, entity_id, entity_type, project_id,"
                           " parent_folder_id, path, name, size, content_type, checksum, version,"
                           " modified_at) VALUES ('o1', ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                           -1, &insert_, nullptr),
        db_, "prepare");
  }
  FloorTable(const FloorTable&) = delete;
  FloorTable& operator=(const FloorTable&) = delete;
  ~FloorTable() {
    sqlite3_finalize(insert_);
    sqlite3_close(db_);
  }

  // The row of `items[i]`, its transaction begun before the first of 500 and committed after
  // the last.
  void add(const std::vector<test::FakeItem>& items, std::size_t i) {
    const test::FakeItem& item = items[i];
    if (i % 500 == 0) check(sqlite3_exec(db_, "BEGIN", nullptr, nullptr, nullptr), db_, "begin");
    // Bound without a copy: every text outlives the step below.
    const auto text = [&](int at, std::string_view value) {
      sqlite3_bind_text(insert_, at, value.data(), static_cast<int>(value.size()), SQLITE_STATIC);
    };
    // A project's inbox carries the project's id: its row is keyed apart from the root's.
    const std::string id =
        item.kind == test::FakeKind::ProjectInbox ? item.id + "/inbox" : item.id;
    text(1, id);
    text(2, test::wire_text(item.kind));
    if (item.project_id) {
      text(3, *item.project_id);
    } else {
      sqlite3_bind_null(insert_, 3);
    }
    text(4, item.parent_id);
    text(5, item.path);
    text(6, item.name);
    sqlite3_bind_int64(insert_, 7, static_cast<std::int64_t>(item.content.size()));
    text(8, item.content_type);
    text(9, item.storage_key);
    sqlite3_bind_int64(insert_, 10, item.version);
    text(11, item.modified_at);
    check(sqlite3_step(insert_), db_, "insert");
    sqlite3_reset(insert_);
    if (i % 500 == 499 || i + 1 == items.size()) {
      check(sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr), db_, "commit");
    }
  }

 private:
  sqlite3* db_ = nullptr;
  sqlite3_stmt* insert_ = nullptr;
};

// The floor: what the items cost at the least, one insert and one create each.
double floor_items_per_second(const fs::path& home, const std::vector<test::FakeItem>& items) {
  const fs::path root = home / "floor" / "Acme";
  fs::create_directories(root);
  cfapi::SyncRootRegistration record;
  record.id = platform::sync_root_id("floor").value();
  record.path = root.string();
  record.display_name = "floor";
  if (!cfapi::syncroot::register_root(record)) throw std::runtime_error("register");

  FloorTable table(home / "floor.db");

  host::PlaceholderCreateInfo entry;
  entry.fs_metadata.creation_time = kModified;
  entry.fs_metadata.last_access_time = kModified;
  entry.fs_metadata.last_write_time = kModified;
  entry.fs_metadata.change_time = kModified;
  entry.fs_metadata.file_attributes = 0x80;
  entry.flags = host::CF_PLACEHOLDER_CREATE_FLAG_MARK_IN_SYNC;

  const auto start = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < items.size(); ++i) {
    const test::FakeItem& item = items[i];
    table.add(items, i);
    const fs::path path = root / item.path;
    if (!item.is_document()) {
      fs::create_directories(path);
      continue;
    }
    entry.relative_file_name = item.name;
    entry.fs_metadata.file_size = static_cast<std::int64_t>(item.content.size());
    const std::string identity = "yavorn1|o1||" + item.id;
    entry.file_identity.assign(identity.begin(), identity.end());
    std::uint32_t processed = 0;
    if (host::cf_create_placeholders(path.parent_path().string(), std::span(&entry, 1),
                                     host::CF_CREATE_FLAG_STOP_ON_ERROR, &processed) != 0 ||
        entry.result != 0) {
      throw std::runtime_error("cf_create_placeholders failed at " + item.path);
    }
  }
  const double elapsed = seconds_since(start);
  (void)cfapi::syncroot::unregister(record.id);
  return static_cast<double>(items.size()) / elapsed;
}

// A reads service of the bench's own on a socket of its own (the agent's service is ended with
// the agent's run), with this process's listener connected to it for the roots folder
// `roots`. Ended, and the folder unregistered, when it goes.
class FloorReads {
 public:
  FloorReads(const fs::path& dir, const fs::path& roots) : roots_(roots) {
    const fs::path socket = dir / "reads.sock";
    fs::create_directories(dir);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::execl(YAVORN_READS_BINARY, YAVORN_READS_BINARY, "--socket", socket.c_str(), "--state-dir",
              (dir / "state").c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::setenv(host::reads_wire::kSocketVariable, socket.c_str(), 1);
    // Connected only once the service listens; waited for by its socket, never for a time.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    std::optional<std::string> off = std::string("the reads service did not start");
    while (off && std::chrono::steady_clock::now() < limit) {
      if (yavorn::bench::listener_of(socket)) {
        off = host::fanotify::start({.roots_folder = roots_.string()});
      }
      if (off) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (off) throw std::runtime_error("floor reads service: " + *off);
  }
  FloorReads(const FloorReads&) = delete;
  FloorReads& operator=(const FloorReads&) = delete;
  ~FloorReads() {
    (void)host::fanotify::unregister(roots_.string());
    host::fanotify::stop();
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    ::unsetenv(host::reads_wire::kSocketVariable);
  }

 private:
  fs::path roots_;
  pid_t pid_ = -1;
};

// The raw floor: the least system calls an item can cost, with the same inserts; `marked`: each
// file is also marked for its reads, as the agent has it marked before it may be read;
// `recorded`: each file also carries a placeholder record of its own, as long as the agent's
// (an attribute too large for the inode: ext4 gives each file an attribute block of its own).
double raw_floor_items_per_second(const fs::path& home, const std::vector<test::FakeItem>& items,
                                  bool marked, bool recorded = false) {
  const std::string kind =
      std::string(marked ? "raw-marked" : "raw") + (recorded ? "-recorded" : "");
  const fs::path roots = home / kind / "roots";
  const fs::path root = roots / "Acme";
  fs::create_directories(root);
  std::optional<FloorReads> reads;
  if (marked) reads.emplace(home / kind / "reads", roots);
  FloorTable table(home / (kind + ".db"));
  // The files of the request being gathered, open until it is answered.
  constexpr std::size_t kPerRequest = 128;
  std::vector<int> open;
  std::vector<std::uint32_t> modes;
  std::size_t refused = 0;
  const auto mark_open = [&] {
    modes.assign(open.size(), 0444);
    host::read_marks::incomplete_modes(open, modes);
    for (std::size_t i = 0; i < open.size(); ++i) {
      if (modes[i] == 0 || host::read_marks::refused(modes[i])) ++refused;
      ::close(open[i]);
    }
    open.clear();
  };

  // The few folders above the items that are no items themselves (the organisation's and the
  // projects' folders) stand before the clock starts.
  std::set<std::string> folders;
  for (const test::FakeItem& item : items) {
    if (!item.is_document()) folders.insert(item.path);
  }
  for (const test::FakeItem& item : items) {
    for (fs::path above = fs::path(item.path).parent_path(); !above.empty();
         above = above.parent_path()) {
      if (!folders.contains(above.string())) fs::create_directories(root / above);
    }
  }

  const auto start = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < items.size(); ++i) {
    const test::FakeItem& item = items[i];
    table.add(items, i);
    const std::string path = (root / item.path).string();
    if (!item.is_document()) {
      if (::mkdir(path.c_str(), 0755) != 0) throw std::runtime_error("mkdir " + path);
      continue;
    }
    const int fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0644);
    if (fd < 0) throw std::runtime_error("open " + path);
    const std::string identity = "yavorn1|o1||" + item.id;
    if (::ftruncate(fd, static_cast<off_t>(item.content.size())) != 0 ||
        ::fsetxattr(fd, host::record::kIdentityAttribute, identity.data(), identity.size(), 0) !=
            0) {
      ::close(fd);
      throw std::runtime_error("ftruncate or fsetxattr " + path);
    }
    if (recorded) {
      // Bound to the file as the agent's is, by its inode and birth time: ext4 looks for a block
      // of equal attributes to share by a hash of their text, and texts that differ where the
      // agent's do hash as the agent's do.
      struct stat st {};
      if (::fstat(fd, &st) != 0) {
        ::close(fd);
        throw std::runtime_error("fstat " + path);
      }
      host::record::CfRecord r;
      r.in_sync = true;
      r.full = false;
      r.size = r.stamp_size = item.content.size();
      r.stamp_mtime = 1704067200LL * 1'000'000'000LL;
      r.inode = st.st_ino;
      r.birth = st.st_ctim.tv_sec * 1'000'000'000LL + st.st_ctim.tv_nsec;
      r.created = 133485420640000000LL;
      r.held_mode = 0444;
      const std::string text = host::record::encode(r);
      if (::fsetxattr(fd, host::record::kRecordAttribute, text.data(), text.size(), 0) != 0) {
        ::close(fd);
        throw std::runtime_error("fsetxattr " + path);
      }
    }
    if (!marked) {
      ::close(fd);
      continue;
    }
    open.push_back(fd);
    if (open.size() == kPerRequest) mark_open();
  }
  if (!open.empty()) mark_open();
  const double elapsed = seconds_since(start);
  // A floor whose marks were not taken measured something else.
  if (refused != 0) throw std::runtime_error(std::to_string(refused) + " marks not taken");
  return static_cast<double>(items.size()) / elapsed;
}

fs::path reads_socket(const fs::path& home) {
  return home / "reads" / "reads.sock";
}

// Asks the agent to end, then ends the reads service it started once its answer is in (the
// agent starts a service only at its start), and waits for both; under strace the end is
// slow, and the counts are written only once both have ended.
void end_agent(test::Child& agent, const fs::path& home) {
  agent.write("{\"id\":\"bye\",\"cmd\":\"shutdown\"}\n");
  const auto limit = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  while (std::chrono::steady_clock::now() < limit) {
    const auto line = agent.read_line(std::chrono::seconds(10));
    if (!line) break;
    const auto parsed = nlohmann::json::parse(*line, nullptr, false);
    if (parsed.is_object() && parsed.contains("id") && parsed["id"] == "bye") break;
  }
  yavorn::bench::end_reads_service(reads_socket(home));
  agent.wait(std::chrono::minutes(std::getenv("YAVORN_BENCH_STRACE") != nullptr ? 20 : 2));
}

// The agent, started on `home`'s folders against `service`, under strace when asked.
std::unique_ptr<test::Child> start_agent(const fs::path& home, test::FakeService& service) {
  test::ProcessOptions options;
  options.args = {"--data-dir",  (home / "data").string(),
                  "--roots-dir", (home / "roots").string(),
                  "--api-base",  service.base_url() + "/api/"};
  // A socket of its own that nobody serves: a reads service another program left on the
  // machine's socket would otherwise take part in the run.
  fs::create_directories(home / "reads");
  options.env["YAVORN_READS_SOCKET"] = reads_socket(home).string();
  options.env[yavorn::bench::kReadsStateVariable] = (home / "reads" / "state").string();
  if (const char* counts = std::getenv("YAVORN_BENCH_STRACE"); counts != nullptr) {
    // YAVORN_BENCH_STRACE_ARGS replaces "-c -f", e.g. to trace some calls with their stacks.
    std::vector<std::string> args;
    std::istringstream given(std::getenv("YAVORN_BENCH_STRACE_ARGS") != nullptr
                                 ? std::getenv("YAVORN_BENCH_STRACE_ARGS")
                                 : "-c -f");
    for (std::string arg; given >> arg;) args.push_back(arg);
    args.insert(args.end(), {"-o", counts, "--", YAVORN_SYNC_BINARY});
    options.args.insert(options.args.begin(), args.begin(), args.end());
    return std::make_unique<test::Child>("/usr/bin/strace", options);
  }
  if (const char* wrap = std::getenv("YAVORN_BENCH_WRAP"); wrap != nullptr && *wrap != '\0') {
    // A profiler the agent runs under, e.g. "heaptrack -o /tmp/agent": the first word is the
    // program, the rest its options before the agent's own command line.
    std::vector<std::string> words;
    std::istringstream given(wrap);
    for (std::string word; given >> word;) words.push_back(word);
    words.emplace_back(YAVORN_SYNC_BINARY);
    options.args.insert(options.args.begin(), words.begin() + 1, words.end());
    return std::make_unique<test::Child>(words.front(), options);
  }
  return std::make_unique<test::Child>(YAVORN_SYNC_BINARY, options);
}

// Waits until the agent answers, so its start-up (a look for the reads service among it) is
// not counted in the pass that follows.
bool ready(test::Child& agent) {
  agent.write("{\"id\":\"ready\",\"cmd\":\"status\"}\n");
  return next_line(agent, "id", "ready").has_value();
}

void sign_in(test::Child& agent, test::FakeService& service) {
  agent.write(R"({"id":"in","cmd":"credential.set","clientId":"bench","refreshToken":")" +
              service.issue_refresh_token("bench") + R"(","apiBase":")" + service.base_url() +
              "/api/\"}\n");
}

void AgentProjection(benchmark::State& bench) {
  const fs::path home = temp_home();
  test::FakeService service;
  fill(service);
  const std::vector<test::FakeItem> items = service.items("o1");
  const auto count = static_cast<double>(items.size());

  for (auto _ : bench) {
    const yavorn::bench::ReadsServiceOfRun reads{reads_socket(home)};
    const auto started = start_agent(home, service);
    test::Child& agent = *started;
    if (!ready(agent)) {
      bench.SkipWithError("no answer to status");
      return;
    }
    const auto start = std::chrono::steady_clock::now();
    sign_in(agent, service);
    if (!next_line(agent, "event", "status")) {
      bench.SkipWithError("no status event after the first pass");
      return;
    }
    const double first_pass = seconds_since(start);

    // Idle: whatever the first pass left to settle has settled, and every line it gave
    // meanwhile (a later pass's status among them) is read, so the status awaited below is
    // the one of the pass asked for.
    using std::chrono::milliseconds;
    const auto idle_until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    for (milliseconds left(2000); left.count() > 0;) {
      (void)agent.read_line(left);
      left =
          std::chrono::duration_cast<milliseconds>(idle_until - std::chrono::steady_clock::now());
    }
    const int passes = idle_passes_wanted();
    if (passes > 1) std::cerr << "idle passes of agent " << agent.pid() << " begin" << std::endl;
    std::vector<std::uint64_t> idle_cpu;
    for (int pass = 0; pass < passes; ++pass) {
      const std::uint64_t before = cpu_ns(agent.pid());
      agent.write("{\"id\":\"w\",\"cmd\":\"sync.now\"}\n");
      if (!next_line(agent, "id", "w") || !next_line(agent, "event", "status")) {
        bench.SkipWithError("no status event after the idle pass");
        return;
      }
      idle_cpu.push_back(cpu_ns(agent.pid()) - before);
    }
    if (passes > 1) {
      // In the order run: one that does more than the rest (the first after a projection, one
      // with a guard walk) shows apart.
      std::cerr << "idle passes (ms CPU):";
      for (const std::uint64_t ns : idle_cpu) std::cerr << ' ' << static_cast<double>(ns) / 1e6;
      std::cerr << std::endl;
    }
    std::ranges::sort(idle_cpu);
    const std::uint64_t idle_pass = idle_cpu[idle_cpu.size() / 2];
    const double rss = status_mib(agent.pid(), "VmHWM:");
    const double resident = status_mib(agent.pid(), "VmRSS:");
    end_agent(agent, home);

    std::cerr << "agent: items " << count << ", first pass " << first_pass << " s ("
              << count / first_pass << " items/s), peak RSS " << rss << " MiB, RSS after "
              << "the idle passes " << resident << " MiB, idle pass "
              << static_cast<double>(idle_pass) / 1e6 << " ms CPU" << std::endl;
    bench.counters["items"] = count;
    bench.counters["first_pass_s"] = first_pass;
    bench.counters["first_pass_items_per_s"] = count / first_pass;
    bench.counters["peak_rss_MiB"] = rss;
    bench.counters["idle_rss_MiB"] = resident;
    bench.counters["idle_pass_cpu_ms"] = static_cast<double>(idle_pass) / 1e6;
  }
  if (!flag_off("YAVORN_BENCH_FLOOR")) {
    const double agent_rate = bench.counters["first_pass_items_per_s"];
    const double floor = floor_items_per_second(home, items);
    const double raw = raw_floor_items_per_second(home, items, false);
    const double raw_marked = raw_floor_items_per_second(home, items, true);
    const double raw_recorded = raw_floor_items_per_second(home, items, true, true);
    std::cerr << "floors: host " << floor << ", raw " << raw << ", raw with marks " << raw_marked
              << ", raw with marks and records " << raw_recorded << " items/s; agent over them "
              << agent_rate / floor << ", " << agent_rate / raw << ", " << agent_rate / raw_marked
              << ", " << agent_rate / raw_recorded << std::endl;
    bench.counters["floor_items_per_s"] = floor;
    bench.counters["raw_floor_items_per_s"] = raw;
    bench.counters["raw_marked_floor_items_per_s"] = raw_marked;
    bench.counters["agent_over_raw"] = agent_rate / raw;
    bench.counters["agent_over_raw_marked"] = agent_rate / raw_marked;
    bench.counters["raw_marked_recorded_floor_items_per_s"] = raw_recorded;
    bench.counters["agent_over_raw_marked_recorded"] = agent_rate / raw_recorded;
  }
  if (flag_on("YAVORN_BENCH_KEEP")) {
    std::cerr << "kept: " << home.string() << std::endl;
    return;
  }
  std::error_code ec;
  fs::remove_all(home, ec);
}

BENCHMARK(AgentProjection)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

void DeepChainProjection(benchmark::State& bench) {
  const auto depth = static_cast<int>(bench.range(0));
  const fs::path home = temp_home();
  test::FakeService service;
  service.add_organisation("o1", "Acme");
  std::string parent = service.add_folder("o1", {.name = "c"});
  for (int level = 1; level < depth; ++level) {
    parent = service.add_folder("o1", {.name = "c", .parent_id = parent});
  }
  for (auto _ : bench) {
    const yavorn::bench::ReadsServiceOfRun reads{reads_socket(home)};
    const auto started = start_agent(home, service);
    if (!ready(*started)) {
      bench.SkipWithError("no answer to status");
      return;
    }
    const auto start = std::chrono::steady_clock::now();
    sign_in(*started, service);
    if (!next_line(*started, "event", "status")) {
      bench.SkipWithError("no status event after the first pass");
      return;
    }
    const double first_pass = seconds_since(start);
    end_agent(*started, home);
    bench.counters["first_pass_s"] = first_pass;
    bench.counters["ms_per_level"] = first_pass * 1000 / depth;
  }
  std::error_code ec;
  fs::remove_all(home, ec);
}

BENCHMARK(DeepChainProjection)
    ->Arg(500)
    ->Arg(1000)
    ->Arg(2000)
    ->Unit(benchmark::kSecond)
    ->Iterations(1)
    ->UseRealTime();

}  // namespace
