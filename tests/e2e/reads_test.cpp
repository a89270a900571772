// Other programs reading online-only files of the running agent: `cat` (as root and as
// another user) gets exactly the service's bytes; a content URL answering 500 gives EIO and
// leaves the file online-only. Root only (fanotify pre-content events).
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "e2e/agent_fixture.h"
#include "host/placeholders.h"
#include "support/fake_service.h"

namespace yavorn::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr uid_t kNobody = 65534;

struct Read {
  int exit_code = -1;
  std::string out;
  std::string err;
};

std::string drain(int fd) {
  std::string text;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

Read cat(const fs::path& path, uid_t uid) {
  int out[2];
  int err[2];
  EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
  EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    ::dup2(err[1], STDERR_FILENO);
    if (uid != 0 && (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0)) {
      ::_exit(126);
    }
    ::execl("/bin/cat", "cat", path.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);
  Read r;
  r.out = drain(out[0]);
  r.err = drain(err[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

std::string bytes(std::size_t size, unsigned seed) {
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>((i * 131 + seed) & 0xFF);
  return out;
}

class ReadsE2E : public AgentTest {
 protected:
  // Waits for the agent to project `path` as an online-only file.
  static bool projected(const fs::path& path) {
    const auto limit = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < limit) {
      const auto record = host::read_record(path.string());
      if (record && record->kind == host::RecordKind::Placeholder && !record->full) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
};

TEST_F(ReadsE2E, OtherProgramsReadTheServicesBytesOrGetEio) {
  if (::geteuid() != 0) GTEST_SKIP() << "fanotify pre-content events need root";
  FakeService service;
  service.add_organisation("o1", "Alpha");
  const std::string report = bytes(5 * 1024 * 1024 + 123, 1);
  const std::string broken = bytes(70000, 2);
  service.add_document("o1", DocumentSpec{.name = "report.pdf", .content = report});
  service.add_document("o1", DocumentSpec{.name = "broken.pdf", .content = broken});
  auto agent = start();
  ASSERT_EQ(ask(*agent, R"({"cmd":"credential.set","clientId":"c","refreshToken":")" +
                            service.issue_refresh_token("c") + R"(","apiBase":")" +
                            service.base_url() + R"("})"),
            R"({"id":null,"ok":true,"result":{"signedIn":true}})");
  const fs::path folder = roots / "Alpha" / "Organisation";
  if (!projected(folder / "report.pdf")) {
    std::string tree;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(dir.path(), ec), end; !ec && it != end;
         it.increment(ec)) {
      tree += it->path().string() + "\n";
    }
    FAIL() << tree << ::testing::PrintToString(log_lines());
  }
  ASSERT_TRUE(projected(folder / "broken.pdf"));
  // Another user reaches the drive through the test's folders.
  for (fs::path p = folder; p != dir.path().parent_path(); p = p.parent_path()) {
    ::chmod(p.c_str(), 0755);
  }

  const Read as_nobody = cat(folder / "report.pdf", kNobody);
  EXPECT_EQ(as_nobody.exit_code, 0) << as_nobody.err;
  EXPECT_TRUE(as_nobody.out == report) << as_nobody.out.size() << " bytes";
  const Read as_root = cat(folder / "report.pdf", 0);
  EXPECT_TRUE(as_root.out == report) << as_root.out.size() << " bytes";

  service.inject("GET", "/content/.*", FakeFault::server_error(500));
  const Read failed = cat(folder / "broken.pdf", kNobody);
  EXPECT_NE(failed.exit_code, 0);
  EXPECT_NE(failed.err.find("Input/output error"), std::string::npos) << failed.err;
  EXPECT_TRUE(failed.out.empty()) << failed.out.size() << " bytes";
  const auto record = host::read_record((folder / "broken.pdf").string());
  ASSERT_TRUE(record.has_value());
  EXPECT_FALSE(record->full);
  EXPECT_EQ(record->on_disk_size, 0u);

  EXPECT_EQ(stop(*agent).exit_code, 0);
  const auto lines = log_lines();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
    return line.find("FETCH_DATA") != std::string::npos &&
           line.find("/usr/bin/cat") != std::string::npos;
  })) << ::testing::PrintToString(lines);
}

}  // namespace
}  // namespace yavorn::test
