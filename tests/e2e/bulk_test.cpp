// Many changes at once, made by real programs in the running agent's drive: a folder of files
// copied in, a folder removed with everything in it, a new folder and what it holds. Each
// reaches the service in as few passes and requests as the queue allows; the passes are counted
// and the service's requests and the queue's rows are looked at, never the clock. Root only
// (the agent's drive is read through fanotify pre-content events).
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "e2e/agent_fixture.h"
#include "e2e/user_programs.h"
#include "support/fake_service.h"
#include "support/process.h"

namespace yavorn::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kOrganisations = "/api/desktop/sync-engine/organisations";

class BulkE2E : public AgentTest {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "fanotify pre-content events need root";
    service.add_organisation("o1", "Acme");
  }

  // The agent, with passes an hour apart when `hour_between_passes` is set: a pass that comes
  // sooner was woken by the agent itself or by the test's `sync.now`.
  std::unique_ptr<Child> start_agent() override {
    ProcessOptions options;
    options.args = agent_args();
    options.env = {{"YAVORN_SYNC_LOG", "debug"}};
    if (hour_between_passes) options.env.emplace("YAVORN_SYNC_TEST_PASS_INTERVAL_MS", "3600000");
    return std::make_unique<Child>(YAVORN_SYNC_BINARY, options);
  }
  bool hour_between_passes = false;

  // Files of 1 KiB, each of its own bytes, in a folder outside the drive.
  fs::path make_source(const std::string& name, int files) const {
    const fs::path source = dir / "source" / name;
    fs::create_directories(source);
    for (int i = 0; i < files; ++i) {
      std::string bytes = "file " + std::to_string(i) + "\n";
      bytes.resize(1024, '.');
      write_file(source / ("f" + std::to_string(i) + ".txt"), bytes);
    }
    return source;
  }

  std::size_t documents_in(const std::string& folder) const {
    const auto items = service.items("o1");
    return static_cast<std::size_t>(std::count_if(items.begin(), items.end(), [&](const auto& i) {
      return i.is_document() && i.parent_id == folder;
    }));
  }

  std::size_t queue_rows() const {
    const auto rows = open_store().pending_ops("o1");
    EXPECT_TRUE(rows);
    return rows ? rows->size() : 0;
  }

  // Reads past every event sent so far: the next status event is that of a pass still to end.
  void take_events_so_far(Child& agent) {
    EXPECT_NE(ask(agent, R"({"id":"s","cmd":"status"})").find(R"("ok":true)"), std::string::npos);
  }

  std::string dump() const {
    std::string text = "\n";
    for (const std::string& line : log_lines()) text += line + "\n";
    return text;
  }

  fs::path org_folder() const { return roots / "Acme" / "Organisation"; }

  // Told by the service of each item it makes, in order; outlives every request of a test.
  void record_made_names() {
    service.set_change_observer([this](const FakeItem& item, bool deleted) {
      if (deleted) return;
      std::lock_guard lock(made_mutex_);
      if (std::find(made_.begin(), made_.end(), item.name) == made_.end()) {
        made_.push_back(item.name);
      }
    });
  }
  std::vector<std::string> made_names() const {
    std::lock_guard lock(made_mutex_);
    return made_;
  }

 private:
  mutable std::mutex made_mutex_;
  std::vector<std::string> made_;
};

// Far more new files than one batch takes: one wake carries them all to the service, batch
// after batch, instead of one batch every interval.
TEST_F(BulkE2E, AQueueLongerThanABatchIsCarriedOutWithoutWaitingForTheInterval) {
  constexpr int kFiles = 256;  // eight batches
  const std::string plans = service.add_folder("o1", {.name = "Plans"});
  hour_between_passes = true;
  auto agent = start_signed_in();
  ASSERT_TRUE(eventually([&] { return fs::is_directory(org_folder() / "Plans"); }));
  const fs::path source = make_source("many", kFiles);

  const Ran copied = shell("cp -r " + quoted(source) + "/. " + quoted(org_folder() / "Plans"));
  ASSERT_EQ(copied.exit_code, 0) << copied.out;
  // Every file queued, or sent already by a pass something else woke.
  ASSERT_TRUE(eventually([&] { return documents_in(plans) + queue_rows() == kFiles; }))
      << documents_in(plans) << " sent, " << queue_rows() << " queued" << dump();
  sync_now(*agent);

  // One wake; with passes an hour apart, only the agent's own wakes carry the batches after the
  // first.
  ASSERT_TRUE(::yavorn::test::eventually([&] { return documents_in(plans) == kFiles; },
                                         kAgentPatience, std::chrono::milliseconds(50)))
      << documents_in(plans) << " of " << kFiles << dump();
  EXPECT_TRUE(eventually([&] { return queue_rows() == 0; })) << dump();
  // Each was sent once.
  EXPECT_EQ(service.request_count("POST", "/api/o1/drive/drive-create.*"),
            static_cast<std::size_t>(kFiles));
  EXPECT_EQ(stop(*agent).exit_code, 0);
}

// `rm -r` of a folder the service holds: the folder's delete takes what it held, so only it is
// sent, and the deletes of its files leave the queue with it, in the same pass.
TEST_F(BulkE2E, AFolderRemovedWithWhatItHeldIsOneDeleteAndLeavesNoRowsAfterItsPass) {
  constexpr int kFiles = 40;  // more than one batch with the folder's own delete
  const std::string old = service.add_folder("o1", {.name = "Old"});
  for (int i = 0; i < kFiles; ++i) {
    service.add_document(
        "o1", {.name = "f" + std::to_string(i) + ".txt", .content = "x", .parent_id = old});
  }
  const std::string kept = service.add_document("o1", {.name = "kept.txt", .content = "k"});
  auto agent = start_signed_in();
  const fs::path folder = org_folder() / "Old";
  ASSERT_TRUE(
      eventually([&] { return fs::exists(folder / ("f" + std::to_string(kFiles - 1) + ".txt")); }));

  // The next pass waits at its start until every delete is queued, whatever order the intake
  // queued them in.
  service.inject("GET", kOrganisations, FakeFault::hold(), 1);
  sync_now(*agent);
  ASSERT_TRUE(eventually([&] { return service.held_requests() == 1; }));
  const Ran removed = shell("rm -r " + quoted(folder));
  ASSERT_EQ(removed.exit_code, 0) << removed.out;
  ASSERT_TRUE(eventually([&] { return queue_rows() == kFiles + 1; })) << dump();

  // The folder's delete is caught in flight, and the pass after the one sending it waits at
  // its start: the queue is seen as that pass left it.
  service.inject("DELETE", "/api/o1/drive/folders/.*", FakeFault::hold(), 1);
  const std::size_t feeds = service.request_count("GET", "/api/o1/drive/delta");
  const std::size_t listings = service.request_count("GET", "/api/o1/drive/tree");
  service.release_held();
  ASSERT_TRUE(eventually([&] {
    return service.request_count("GET", "/api/o1/drive/delta") > feeds &&
           service.held_requests() == 1;
  })) << dump();
  service.inject("GET", kOrganisations, FakeFault::hold(), 1);
  take_events_so_far(*agent);
  service.release_held();
  ASSERT_FALSE(next_event(*agent, "status").is_null());

  EXPECT_EQ(service.request_count("DELETE", "/api/o1/drive/folders/.*"), 1u);
  EXPECT_EQ(service.request_count("DELETE", "/api/o1/drive/documents/[^/]+"), 0u);
  // Before the folder goes, each document it held is looked at once for a colleague's newer
  // revision, all of them in one page of the drive's listing; none is sent a delete of its own.
  EXPECT_EQ(service.request_count("GET", "/api/o1/drive/tree") - listings, 1u);
  EXPECT_EQ(service.request_count("GET", "/api/o1/drive/documents/[^/]+"), 0u);
  EXPECT_EQ(queue_rows(), 0u) << dump();
  EXPECT_FALSE(service.item("o1", FakeKind::Folder, old));
  EXPECT_TRUE(service.item("o1", FakeKind::Document, kept));

  service.clear_faults();
  service.release_held();
  EXPECT_EQ(stop(*agent).exit_code, 0);
}

// `rm -r` removes what a folder holds before the folder itself, and the watcher reports the
// removals in that order, often across intake runs. The files' deletes wait for the folder's,
// which takes them all in one request. Here `rm -ri` is answered so that the folder goes only
// after the intake has seen every file gone.
TEST_F(BulkE2E, AFolderRemovedAfterWhatItHeldWasSeenGoneIsStillOneDelete) {
  constexpr int kFiles = 60;
  const std::string old = service.add_folder("o1", {.name = "Old"});
  for (int i = 0; i < kFiles; ++i) {
    service.add_document(
        "o1", {.name = "f" + std::to_string(i) + ".txt", .content = "x", .parent_id = old});
  }
  const std::string kept = service.add_document("o1", {.name = "kept.txt", .content = "k"});
  auto agent = start_signed_in();
  const fs::path folder = org_folder() / "Old";
  ASSERT_TRUE(
      eventually([&] { return fs::exists(folder / ("f" + std::to_string(kFiles - 1) + ".txt")); }));

  ProcessOptions options;
  options.args = {"-r", "-i", folder.string()};
  Child rm("/bin/rm", options);
  // Into the folder, and every file.
  std::string answers;
  for (int i = 0; i < kFiles + 1; ++i) answers += "y\n";
  ASSERT_TRUE(rm.write(answers));
  const auto held = [&] {
    const auto lines = log_lines();
    std::set<std::string> paths;
    for (const std::string& line : lines) {
      constexpr std::string_view kHeld =
          "a file has gone; holding the delete for a round in case it was moved path=";
      const auto at = line.find(kHeld);
      if (at != std::string::npos) paths.insert(line.substr(at + kHeld.size()));
    }
    return std::count_if(paths.begin(), paths.end(), [](const std::string& path) {
      return path.starts_with("\"Organisation/Old/f");
    });
  };
  ASSERT_TRUE(eventually([&] { return held() == kFiles; })) << held() << dump();
  ASSERT_TRUE(fs::is_directory(folder));
  // And the folder.
  ASSERT_TRUE(rm.write("y\n"));
  rm.close_stdin();
  const ProcessResult removed = rm.wait(std::chrono::seconds(60));
  ASSERT_EQ(removed.exit_code, 0) << removed.err;
  ASSERT_FALSE(fs::exists(folder));

  ASSERT_TRUE(eventually([&] { return !service.item("o1", FakeKind::Folder, old); })) << dump();
  EXPECT_TRUE(eventually([&] { return queue_rows() == 0; })) << dump();
  EXPECT_EQ(service.request_count("DELETE", "/api/o1/drive/folders/.*"), 1u);
  EXPECT_EQ(service.request_count("DELETE", "/api/o1/drive/documents/[^/]+"), 0u) << dump();
  EXPECT_TRUE(service.item("o1", FakeKind::Document, kept));
  EXPECT_EQ(stop(*agent).exit_code, 0);
}

// An edit queued behind the deletes of a removed folder goes in the pass that sends the
// folder's delete: the rows that delete takes along are no operations of the batch.
TEST_F(BulkE2E, AnEditQueuedBehindARemovedFoldersDeletesGoesInThePassThatSendsThem) {
  constexpr int kFiles = 40;  // the folder's delete and what it holds fill more than a batch
  const std::string old = service.add_folder("o1", {.name = "Old"});
  for (int i = 0; i < kFiles; ++i) {
    service.add_document(
        "o1", {.name = "f" + std::to_string(i) + ".txt", .content = "x", .parent_id = old});
  }
  service.add_document("o1", {.name = "notes.txt", .content = "first\n"});
  auto agent = start_signed_in();
  const fs::path folder = org_folder() / "Old";
  const fs::path notes = org_folder() / "notes.txt";
  ASSERT_TRUE(eventually([&] {
    return fs::exists(folder / ("f" + std::to_string(kFiles - 1) + ".txt")) && fs::exists(notes);
  }));
  const auto notes_on_service = [&] {
    const auto item = service.item_at("o1", "Organisation/notes.txt");
    return item ? item->content : std::string();
  };

  // The passes wait at their start until the deletes and then the edit are queued.
  service.inject("GET", kOrganisations, FakeFault::hold(), 1);
  sync_now(*agent);
  ASSERT_TRUE(eventually([&] { return service.held_requests() == 1; }));
  const Ran removed = shell("rm -r " + quoted(folder));
  ASSERT_EQ(removed.exit_code, 0) << removed.out;
  ASSERT_TRUE(eventually([&] { return queue_rows() == kFiles + 1; })) << dump();
  const Ran edited = shell("printf 'second\\n' >> " + quoted(notes));
  ASSERT_EQ(edited.exit_code, 0) << edited.out;
  ASSERT_TRUE(eventually([&] { return queue_rows() == kFiles + 2; })) << dump();

  // One pass runs; the one after it waits at its start.
  service.inject("GET", kOrganisations, FakeFault::hold(), 1);
  take_events_so_far(*agent);
  service.release_held();
  ASSERT_FALSE(next_event(*agent, "status").is_null());

  EXPECT_EQ(notes_on_service(), "first\nsecond\n") << dump();
  EXPECT_EQ(service.request_count("DELETE", "/api/o1/drive/folders/.*"), 1u);
  EXPECT_EQ(service.request_count("DELETE", "/api/o1/drive/documents/[^/]+"), 0u);
  EXPECT_EQ(queue_rows(), 0u) << dump();

  service.clear_faults();
  service.release_held();
  EXPECT_EQ(stop(*agent).exit_code, 0);
}

// Files copied in with their new folder wait for it to be made on the service, deciding again
// at doubling intervals. Once it is made they go at the intake's next look: before a file
// written after that, which needs looks of its own to settle.
TEST_F(BulkE2E, AMadeFolderLetsTheFilesWaitingForItGoAtTheNextLook) {
  constexpr int kFiles = 3;
  record_made_names();
  auto agent = start_signed_in();
  const fs::path source = make_source("New", kFiles);

  // The folder's request waits until the files have waited for it three times.
  service.inject("POST", "/api/o1/drive/folders/.*", FakeFault::hold(), 1);
  const Ran copied = shell("cp -r " + quoted(source) + " " + quoted(org_folder()));
  ASSERT_EQ(copied.exit_code, 0) << copied.out;
  const auto waits = [&] {
    const auto lines = log_lines();
    return std::count_if(lines.begin(), lines.end(), [](const std::string& line) {
      return line.find("waiting for its folder to be created path=\"Organisation/New/f0.txt\"") !=
             std::string::npos;
    });
  };
  ASSERT_TRUE(eventually([&] { return waits() >= 3; })) << dump();
  ASSERT_TRUE(eventually([&] { return service.held_requests() == 1; })) << dump();
  take_events_so_far(*agent);
  service.release_held();
  ASSERT_FALSE(next_event(*agent, "status").is_null());
  ASSERT_TRUE(service.item_at("o1", "Organisation/New")) << dump();

  const Ran written = shell("printf 'later\\n' > " + quoted(org_folder() / "later.txt"));
  ASSERT_EQ(written.exit_code, 0) << written.out;
  std::vector<std::string> order;
  ASSERT_TRUE(eventually([&] {
    order = made_names();
    return std::find(order.begin(), order.end(), "later.txt") != order.end() &&
           std::count_if(order.begin(), order.end(),
                         [](const std::string& name) { return name.starts_with("f"); }) == kFiles;
  })) << ::testing::PrintToString(made_names())
      << dump();
  const auto place = [&](const std::string& name) {
    return std::find(order.begin(), order.end(), name) - order.begin();
  };
  for (int i = 0; i < kFiles; ++i) {
    const std::string name = "f" + std::to_string(i) + ".txt";
    EXPECT_LT(place(name), place("later.txt"))
        << name << " " << ::testing::PrintToString(order) << dump();
  }
  EXPECT_EQ(stop(*agent).exit_code, 0);
}

}  // namespace
}  // namespace yavorn::test
