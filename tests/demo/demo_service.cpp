// A local stand-in for the document service with a small sample drive, for trying the agent
// by hand (scripts/run without arguments). It prints the service's base URL on the first line
// of standard output and, on the second, the credential.set request that signs the agent in,
// then serves until standard input ends or it is told to stop. Each change the service takes
// in is told on standard error, one line each, so that a user can see what reached it.
//
//   yavorn-demo-service [--drive-file FILE]
//
// With --drive-file the drive is kept in FILE: the service starts from it when it is there
// (from the sample drive otherwise) and writes every change it takes in back to it, so what
// an agent sent in one run is still there in the next.

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <exception>
#include <filesystem>
#include <iomanip>
#include <iostream>
#include <optional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "demo/demo_drive.h"
#include "support/fake_service.h"

namespace {

using yavorn::test::FakeItem;
using yavorn::test::FakeService;

constexpr const char* kClientId = "yavorn-demo";

// "2026-12-13T09:15:02Z document \"Organisation/Welcome.txt\" version 2, 95 bytes (doc-welcome)"
void tell_change(const FakeItem& item, bool deleted) {
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm utc{};
  gmtime_r(&now, &utc);
  std::cerr << std::put_time(&utc, "%Y-%m-%dT%H:%M:%SZ") << (deleted ? " removed " : " ")
            << yavorn::test::wire_text(item.kind) << ' ' << nlohmann::json(item.path).dump();
  if (item.is_document() && !deleted) {
    std::cerr << " version " << item.version << ", " << item.content.size() << " bytes";
  }
  std::cerr << " (" << item.id << ')' << std::endl;
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<std::filesystem::path> drive_file;
  if (argc == 3 && std::string(argv[1]) == "--drive-file") {
    drive_file = argv[2];
  } else if (argc != 1) {
    std::cerr << "usage: yavorn-demo-service [--drive-file FILE]" << std::endl;
    return 2;
  }
  ::signal(SIGPIPE, SIG_IGN);
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGINT);
  sigaddset(&stops, SIGTERM);
  // Blocked before the service starts its threads, so only sigwait below sees them.
  pthread_sigmask(SIG_BLOCK, &stops, nullptr);

  FakeService service;
  std::optional<yavorn::demo::DriveKeeper> keeper;
  try {
    if (!drive_file || !yavorn::demo::load_drive(service, *drive_file)) {
      yavorn::demo::add_sample_drive(service);
    }
    if (drive_file) {
      keeper.emplace(service, *drive_file, tell_change);
    } else {
      service.set_change_observer(tell_change);
    }
  } catch (const std::exception& e) {
    std::cerr << "the demo drive cannot be used: " << e.what() << std::endl;
    return 1;
  }
  const nlohmann::json request = {{"id", "demo"},
                                  {"cmd", "credential.set"},
                                  {"clientId", kClientId},
                                  {"refreshToken", service.issue_refresh_token(kClientId)},
                                  {"apiBase", service.base_url()}};
  std::cout << service.base_url() << '\n' << request.dump() << std::endl;

  // Serves until a stop signal arrives or standard input ends (the script that started it
  // went away).
  std::thread stdin_watch([] {
    char buffer[256];
    while (::read(STDIN_FILENO, buffer, sizeof buffer) > 0) {
    }
    ::kill(::getpid(), SIGTERM);
  });
  stdin_watch.detach();
  int signal_number = 0;
  sigwait(&stops, &signal_number);
  return 0;
}
