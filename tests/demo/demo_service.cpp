// A local stand-in for the document service with a small sample drive, for trying the agent
// by hand (scripts/run without arguments). It prints the service's base URL on the first line
// of standard output and, on the second, the credential.set request that signs the agent in,
// then serves until standard input ends or it is told to stop. Each change the service takes
// in is told on standard error, one line each, so that a user can see what reached it.

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <iomanip>
#include <iostream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/fake_service.h"

namespace {

using yavorn::test::DocumentSpec;
using yavorn::test::FakeItem;
using yavorn::test::FakeRegister;
using yavorn::test::FakeService;
using yavorn::test::FolderSpec;
using yavorn::test::ProjectDocumentSpec;
using yavorn::test::ProjectSpec;

constexpr const char* kOrganisation = "demo-org";
constexpr const char* kClientId = "yavorn-demo";

// Fixed ids, so that a second run serves the same drive to the data kept in .run/.
void add_sample_drive(FakeService& service) {
  service.add_organisation(kOrganisation, "Acme Engineering");

  service.add_document(kOrganisation, {.name = "Welcome.txt",
                                       .content = "Welcome to the Acme Engineering drive.\n"
                                                  "Files appear here as placeholders; their "
                                                  "bytes come down when a program opens "
                                                  "them.\n",
                                       .id = "doc-welcome"});
  const std::string contracts =
      service.add_folder(kOrganisation, {.name = "Contracts", .id = "folder-contracts"});
  service.add_document(kOrganisation,
                       {.name = "Supply agreement.txt",
                        .content = "Supply agreement between Acme Engineering and Northwind.\n",
                        .parent_id = contracts,
                        .id = "doc-supply"});
  const std::string drawings =
      service.add_folder(kOrganisation, {.name = "Drawings", .id = "folder-drawings"});
  const std::string site =
      service.add_folder(kOrganisation, {.name = "Site A", .parent_id = drawings,
                                         .id = "folder-site-a"});
  service.add_document(kOrganisation, {.name = "Plan.txt",
                                       .content = "Site A ground plan, revision 3.\n",
                                       .parent_id = site,
                                       .id = "doc-plan"});
  service.add_document(kOrganisation, {.name = "Standards.txt",
                                       .content = "Company drawing standards (view only).\n",
                                       .parent_id = drawings,
                                       .id = "doc-standards",
                                       .read_only = true});

  const std::string bridge =
      service.add_project(kOrganisation, {.name = "River Bridge", .id = "project-bridge"});
  service.add_project_document(
      kOrganisation, bridge,
      {.name = "General arrangement.txt",
       .content = "River Bridge general arrangement.\n",
       .id = "pdoc-ga",
       .register_columns = FakeRegister{.document_number = "RB-001",
                                        .title = "General arrangement",
                                        .revision = "C",
                                        .status = "Approved",
                                        .revision_date = "2026-11-30"}});
  service.add_project_document(
      kOrganisation, bridge,
      {.name = "Foundation report.txt",
       .content = "Foundation design report.\n",
       .id = "pdoc-foundation",
       .register_columns = FakeRegister{.document_number = "RB-002",
                                        .title = "Foundation report",
                                        .revision = "A",
                                        .status = "For review",
                                        .revision_date = "2026-12-01"}});
  service.add_project_document(kOrganisation, bridge,
                               {.name = "Site photos.txt",
                                .content = "Photos dropped by the site team.\n",
                                .in_inbox = true,
                                .id = "pdoc-photos",
                                .read_only = false});
}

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

int main() {
  ::signal(SIGPIPE, SIG_IGN);
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGINT);
  sigaddset(&stops, SIGTERM);
  // Blocked before the service starts its threads, so only sigwait below sees them.
  pthread_sigmask(SIG_BLOCK, &stops, nullptr);

  FakeService service;
  add_sample_drive(service);
  service.set_change_observer(tell_change);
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
