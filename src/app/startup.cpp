#include "app/startup.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

#include "app/args.h"
#include "app/data_folder_check.h"
#include "app/data_folder_lock.h"
#include "base/credential_store.h"
#include "base/utf8.h"
#include "engine/engine.h"
#include "host/reads/fanotify.h"
#include "hydration/hydrator.h"
#include "ipc/handlers.h"
#include "ipc/serve.h"
#include "log/log.h"
#include "log/private_file.h"
#include "platform/cloud_filter.h"
#include "wire/token.h"

namespace yavorn::app {

namespace {

constexpr std::string_view kTarget = "yavorn_sync";

// Start-up cannot go on without its log file; 1 and 2 already mean a state store that cannot be
// opened and a command-line error.
constexpr int kLogFileExitCode = 3;

std::optional<std::string_view> log_filter_text() {
  const char* value = std::getenv("YAVORN_SYNC_LOG");
  if (value == nullptr) return std::nullopt;
  return value;
}

// A test's period in milliseconds from `name`, taken only within (shortest, longest).
std::optional<std::chrono::milliseconds> test_period(const char* name, long shortest,
                                                     long longest) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  char* end = nullptr;
  const long period = std::strtol(value, &end, 10);
  if (end == value || *end != '\0' || period <= shortest || period >= longest) return std::nullopt;
  return std::chrono::milliseconds(period);
}

// Tests only: the local watch looks every YAVORN_SYNC_TEST_WATCH_PERIOD_MS milliseconds (at
// most its usual period), so what the intake decides after a number of looks is decided sooner;
// passes come every YAVORN_SYNC_TEST_PASS_INTERVAL_MS milliseconds (at least their usual
// interval, at most a day), so a pass the agent woke itself for is told from one the interval
// brought.
ipc::ServeOptions serve_options() {
  ipc::ServeOptions options;
  if (auto period = test_period("YAVORN_SYNC_TEST_WATCH_PERIOD_MS", 0,
                                static_cast<long>(options.watch_period.count()))) {
    options.watch_period = *period;
  }
  if (auto interval = test_period("YAVORN_SYNC_TEST_PASS_INTERVAL_MS",
                                  static_cast<long>(options.interval.count()), 86400000L)) {
    options.interval = *interval;
  }
  return options;
}

std::optional<std::filesystem::path> own_executable() {
  std::error_code error;
  std::filesystem::path path = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error || path.empty()) return std::nullopt;
  return path;
}

void print_error(const std::string& text) {
  std::fputs(fmt::format("yavorn-sync: {}\n", text).c_str(), stderr);
  std::fflush(stderr);
}

// Installs the kept credential, if any. A failure leaves the agent signed out and the stored
// entry as it is, for a later credential.set to replace.
void restore_credential(engine::Engine& engine) {
  auto loaded = engine.credentials->load();
  if (!loaded) {
    log::warn(kTarget, "could not restore the credential",
              {log::display("error", loaded.error().display())});
    return;
  }
  if (!*loaded) {
    log::info(kTarget, "no credential; waiting for the desktop app");
    return;
  }
  if (auto installed = ipc::install_client(engine, std::move(**loaded)); !installed) {
    log::warn(kTarget, "could not restore the credential",
              {log::display("error", installed.error().display())});
    return;
  }
  log::info(kTarget, "credential restored from the keychain");
}

}  // namespace

bool ensure_standard_descriptors() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    const int opened = ::open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
    if (opened < 0) return false;
    // The lowest free number: `fd` itself, as the ones below it are open.
    if (opened != fd) {
      const int moved = ::dup2(opened, fd);
      ::close(opened);
      if (moved != fd) return false;
    }
  }
  return true;
}

std::string icon_resource(const std::optional<std::filesystem::path>& executable) {
  const std::filesystem::path own = executable.value_or("yavorn-sync.exe");
  std::filesystem::path source = own;
  // Only a bare root has no parent; a relative name's parent is the current folder.
  if (own.has_relative_path()) {
    const std::filesystem::path beside = own.parent_path() / "app.exe";
    std::error_code error;
    // Followed through links, as opening the icon would be.
    if (std::filesystem::exists(beside, error)) source = beside;
  }
  return fmt::format("{},0", utf8::to_lossy(source.string()));
}

std::shared_ptr<platform::Platform> build_platform(const state::Store& store,
                                                   std::shared_ptr<remote::ClientSlot> client,
                                                   const std::filesystem::path& data_dir) {
  auto hydrator = hydration::Hydrator::create(store, std::move(client));
  return platform::CloudFilter::create(store, std::move(hydrator), icon_resource(own_executable()),
                                       data_dir);
}

int run_agent(int argc, char** argv) {
  // Before anything is opened: a closed standard descriptor's number is the next one handed out.
  if (!ensure_standard_descriptors()) return kLogFileExitCode;
  // A closed pipe must fail the write, not end the process.
  std::signal(SIGPIPE, SIG_IGN);

  auto args = parse_args(argc, argv);
  if (!args) {
    print_error(args.error());
    return 2;
  }

  // Before anything is made or opened in it.
  if (folder_others_can_change(args->data_dir, ::geteuid(), ::getegid())) {
    print_error(fmt::format("cannot open state: the data folder {} can be changed by other users",
                            utf8::to_lossy(args->data_dir.string())));
    return 1;
  }

  const std::filesystem::path log_folder = args->data_dir / "logs";
  // A folder that cannot be made shows up as a log file that cannot be opened.
  static_cast<void>(log::make_private_folders(log_folder));
  log::OpenError open_error;
  // Released last, when this function returns: that writes out every queued line.
  log::WriterGuard log_guard = log::open_writer({.folder = log_folder}, open_error);
  if (!log_guard) {
    print_error(open_error.text());
    return kLogFileExitCode;
  }
  log::install(log::filter_from_text(log_filter_text()), log_guard);
  log::info(kTarget, "starting",
            {log::text("version", kVersion), log::display("data_dir", args->data_dir)});

  // Held for the whole run: a second agent on this data folder stops here.
  auto folder_lock = DataFolderLock::take(args->data_dir);
  if (!folder_lock || !*folder_lock) {
    print_error(folder_lock ? kFolderInUse
                            : fmt::format("cannot open state: {}", folder_lock.error().display()));
    return 1;
  }
  // Before any placeholder is made: an online-only file gets its read permission only
  // once the listener watches it. Stopped on every way out, before the log closes. The
  // reason it is off is told after the credential lines.
  const std::optional<std::string> reads_off = host::fanotify::start_and_settle(
      host::fanotify::Options{.roots_folder = args->roots_dir.string()});
  struct StopReads {
    ~StopReads() { host::fanotify::stop(); }
  } stop_reads;

  auto store = state::Store::open(args->data_dir / "sync.db");
  if (!store) {
    print_error(fmt::format("cannot open state: {}", store.error().display()));
    return 1;
  }

  auto client = std::make_shared<remote::ClientSlot>();
  auto platform = build_platform(*store, client, args->data_dir);
  auto credentials = std::make_shared<KeyringCredentialStore>(
      StoredCredentialText{wire::write_stored_credential, wire::read_stored_credential});
  std::shared_ptr<engine::Engine> engine =
      engine::Engine::create(std::move(*store), std::move(platform), std::move(credentials),
                             std::move(client), args->roots_dir, args->api_base);

  restore_credential(*engine);
  if (reads_off) {
    log::warn(kTarget, "other programs cannot read online-only files until they are hydrated",
              {log::text("reason", *reads_off)});
  }

  ipc::serve(STDIN_FILENO, STDOUT_FILENO, std::move(engine), serve_options());
  return 0;
}

}  // namespace yavorn::app
