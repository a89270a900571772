// The reads service in its own process, with the test playing the agents (connections as
// other uids) and the programs that read (`cat` as root and as another user).
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "host/reads/reads_wire.h"
#include "host/reads/reopen.h"
#include "support/reads_service.h"
#include "support/temp_dir.h"

namespace yavorn::test {
namespace {

namespace wire = host::reads_wire;
namespace fs = std::filesystem;

constexpr uid_t kUser = 61234;
constexpr uid_t kOther = 61235;
constexpr auto kDeadline = std::chrono::seconds(30);

// Waits for the next message on `sock`; its descriptor (if any) in `fd`.
std::optional<wire::Message> next(int sock, int& fd) {
  const auto limit = std::chrono::steady_clock::now() + kDeadline;
  while (std::chrono::steady_clock::now() < limit) {
    pollfd p{sock, POLLIN, 0};
    if (::poll(&p, 1, 1000) <= 0) continue;
    wire::Message m;
    const wire::Received got = wire::receive(sock, m, fd);
    if (got == wire::Received::Again) continue;
    if (got != wire::Received::Ok) return std::nullopt;
    return m;
  }
  return std::nullopt;
}

// The next access handed to `sock`, the reader's descriptor closed: an agent that does not
// look at the file.
std::optional<wire::Message> next_access(int sock) {
  int fd = -1;
  auto m = next(sock, fd);
  if (fd >= 0) ::close(fd);
  return m;
}

// Whether the service closed `sock` (a read ends).
bool cut_off(int sock) {
  return !next_access(sock).has_value();
}

// Sends a request with a descriptor of `path` (O_PATH) and returns the reply's status.
int request(int sock, wire::Type type, const fs::path& path, std::uint64_t* count = nullptr,
            std::uint32_t* flags = nullptr) {
  static std::uint64_t ids = 100;
  const int fd = ::open(path.c_str(), O_PATH | O_CLOEXEC);
  if (fd < 0) return -1;
  wire::Message m;
  m.type = type;
  m.id = ++ids;
  const bool sent = wire::send(sock, m, fd);
  ::close(fd);
  if (!sent) return -2;
  int got_fd = -1;
  const auto reply = next(sock, got_fd);
  if (got_fd >= 0) ::close(got_fd);
  if (!reply || reply->type != wire::Type::Reply || reply->id != m.id) return -3;
  if (count != nullptr) *count = reply->count;
  if (flags != nullptr) *flags = reply->flags;
  return reply->status;
}

void answer(int sock, std::uint64_t id, int status) {
  wire::Message m;
  m.type = wire::Type::Answer;
  m.id = id;
  m.status = status;
  ASSERT_TRUE(wire::send(sock, m));
}

// Answers every access handed to `sock` with `status` while it lives: a reader reads on past
// the first range (to the end of the file), and each read is an access of its own.
class Answering {
 public:
  Answering(int sock, int status)
      : thread_([this, sock, status] {
          while (!done_) {
            pollfd p{sock, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) continue;
            wire::Message m;
            int fd = -1;
            const wire::Received got = wire::receive(sock, m, fd);
            if (fd >= 0) ::close(fd);
            if (got == wire::Received::Again) continue;
            if (got != wire::Received::Ok) return;
            if (m.type == wire::Type::Event) {
              ++answered_;
              wire::Message a;
              a.type = wire::Type::Answer;
              a.id = m.id;
              a.status = status;
              wire::send(sock, a);
            }
          }
        }) {}
  ~Answering() {
    done_ = true;
    thread_.join();
  }
  int answered() const { return answered_.load(); }

 private:
  std::atomic<bool> done_{false};
  std::atomic<int> answered_{0};
  std::thread thread_;
};

// Lets `reader` through: its first access, handed to `sock`, and every later one answered 0
// until it ends. How it ended.
Read let_through(int sock, Reader& reader) {
  const auto event = next_access(sock);
  EXPECT_TRUE(event.has_value());
  if (event) answer(sock, event->id, 0);
  Answering rest(sock, 0);
  return finish(reader);
}

class ReadsServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = pre_content_unavailable(dir_.path())) GTEST_SKIP() << *why;
    fs::create_directory(dir_.path() / "run");
    ::chmod((dir_.path() / "run").c_str(), 0755);
    socket_ = dir_.path() / "run" / "reads.sock";
    state_ = dir_.path() / "state";
    roots_ = make_roots("user-roots", kUser);
  }

  // A roots folder of `uid`, as an agent would have it.
  fs::path make_roots(const std::string& name, uid_t uid) {
    const fs::path p = dir_.path() / name;
    fs::create_directory(p);
    EXPECT_EQ(::chown(p.c_str(), uid, uid), 0);
    EXPECT_EQ(::chmod(p.c_str(), 0755), 0);
    return p;
  }

  // A sparse file of `uid`: what an online-only file is on disk.
  static fs::path make_file(const fs::path& p, uid_t uid, std::size_t size = 5000) {
    const int fd = ::open(p.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0644);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
    ::close(fd);
    EXPECT_EQ(::chown(p.c_str(), uid, uid), 0);
    return p;
  }

  // A file of `uid` whose bytes are all on the disk: `content`.
  static fs::path make_file_holding(const fs::path& p, uid_t uid, const std::string& content) {
    make_file(p, uid, content.size());
    const int fd = ::open(p.c_str(), O_WRONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::pwrite(fd, content.data(), content.size(), 0),
              static_cast<ssize_t>(content.size()));
    ::close(fd);
    return p;
  }

  std::unique_ptr<ReadsService> service(std::vector<std::string> extra = {}) {
    auto s =
        std::make_unique<ReadsService>(ReadsService::Config{socket_, state_, std::move(extra)});
    EXPECT_TRUE(s->start()) << s->errors();
    return s;
  }

  // A connection of `uid` with `roots` registered; -1 on failure.
  int agent(uid_t uid, const fs::path& roots, std::uint64_t* held = nullptr) {
    const int sock = connect_as(socket_, uid);
    EXPECT_GE(sock, 0);
    if (sock < 0) return -1;
    const int status = request(sock, wire::Type::Register, roots, held);
    EXPECT_EQ(status, 0);
    if (status != 0) {
      ::close(sock);
      return -1;
    }
    return sock;
  }

  BuildDir dir_;
  fs::path socket_;
  fs::path state_;
  fs::path roots_;
};

TEST_F(ReadsServiceTest, RegisteringARootsFolderIsCheckedAgainstTheConnectingUid) {
  auto s = service();
  const fs::path others = make_roots("others", kOther);
  const fs::path open_to_group = make_roots("open-to-group", kUser);
  ::chmod(open_to_group.c_str(), 0775);
  const fs::path file = make_file(roots_ / "not-a-folder", kUser);
  struct Case {
    const char* name;
    uid_t uid;
    fs::path folder;
    int status;
  };
  const Case cases[] = {
      {"own folder", kUser, roots_, 0},
      {"another uid's folder", kUser, others, EPERM},
      {"writable by the group", kUser, open_to_group, EPERM},
      {"a file", kUser, file, ENOTDIR},
      {"the root of the file system", 0, "/", EPERM},
      {"root may register any owner's folder", 0, others, 0},
      // Registered by kUser above: another uid cannot take it.
      {"a folder another uid registered", 0, roots_, EPERM},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int sock = connect_as(socket_, c.uid);
    ASSERT_GE(sock, 0);
    EXPECT_EQ(request(sock, wire::Type::Register, c.folder), c.status);
    // The first agent keeps its folder registered while the others try.
    if (c.folder != roots_ || c.status != 0) ::close(sock);
  }
}

// A marked file that left the roots folder (moved elsewhere on the same file system) is handed
// to an agent of its uid that names it by its handle, on a connection of its own that
// registers nothing; a file gone, never marked, no longer the uid's alone, or asked for by
// another uid is not, and only the one gone is said to be. Its reads stay denied: the service never lends it to a reader.
TEST_F(ReadsServiceTest, AMarkedFileThatLeftTheFolderIsReopenedByItsHandle) {
  auto s = service();
  const int sock = agent(kUser, roots_);
  ASSERT_GE(sock, 0);
  // Put back afterwards: unset, the program's later tests would reach the machine's service.
  const char* named = std::getenv(wire::kSocketVariable);
  const std::optional<std::string> socket_before =
      named ? std::optional<std::string>(named) : std::nullopt;
  ::setenv(wire::kSocketVariable, socket_.c_str(), 1);
  const fs::path away = make_roots("home", kUser);
  const auto marked = [&](const std::string& name) {
    const fs::path file = make_file(roots_ / name, kUser);
    EXPECT_EQ(request(sock, wire::Type::Mark, file), 0);
    return file;
  };
  const auto handle_at = [](const fs::path& file) {
    const int fd = ::open(file.c_str(), O_PATH | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    auto handle = host::reopen::handle_of(fd);
    ::close(fd);
    EXPECT_TRUE(handle);
    return handle.value_or(host::reopen::Handle{});
  };
  using host::reopen::Outcome;
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> then;
    uid_t asker;
    Outcome outcome;
  };
  const std::vector<Case> cases = {
      {"moved out", [&](const fs::path& f) { fs::rename(f, away / "moved"); }, kUser,
       Outcome::Reopened},
      {"still in the folder", [](const fs::path&) {}, kUser, Outcome::Reopened},
      // The next file made often has the inode number of this one: its mark is its own.
      {"removed", [](const fs::path& f) { fs::remove(f); }, kUser, Outcome::Gone},
      {"moved out with a second link",
       [&](const fs::path& f) {
         fs::rename(f, away / "linked");
         fs::create_hard_link(away / "linked", away / "second");
       },
       kUser, Outcome::Refused},
      {"given to another uid",
       [&](const fs::path& f) {
         fs::rename(f, away / "given");
         EXPECT_EQ(::chown((away / "given").c_str(), kOther, kOther), 0);
       },
       kUser, Outcome::Refused},
      {"asked for by another uid", [&](const fs::path& f) { fs::rename(f, away / "theirs"); },
       kOther, Outcome::Gone},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = marked("file" + std::to_string(n++));
    const auto handle = handle_at(file);
    struct stat before {};
    ASSERT_EQ(::stat(file.c_str(), &before), 0);
    c.then(file);
    const auto got = as_uid(c.asker, [&] { return host::reopen::reopen(handle); });
    EXPECT_EQ(got.outcome, c.outcome) << got.why << s->errors();
    if (got.outcome == Outcome::Reopened) {
      struct stat st {};
      ASSERT_EQ(::fstat(got.fd, &st), 0);
      EXPECT_EQ(st.st_ino, before.st_ino);
      // O_PATH: nothing can be read or written through it.
      char byte = 0;
      EXPECT_LT(::read(got.fd, &byte, 1), 0);
    } else {
      EXPECT_LT(got.fd, 0);
    }
    if (got.fd >= 0) ::close(got.fd);
  }
  // A file of the folder the service holds no mark of (never marked, or its marks were lost) is
  // not handed out, though it is the uid's; nor is it gone: whatever waits for that goes on
  // waiting.
  const fs::path unmarked = make_file(roots_ / "unmarked", kUser);
  const auto plain = handle_at(unmarked);
  fs::rename(unmarked, away / "unmarked");
  const auto not_handed = as_uid(kUser, [&] { return host::reopen::reopen(plain); });
  EXPECT_EQ(not_handed.outcome, Outcome::NotHanded);
  EXPECT_LT(not_handed.fd, 0);
  EXPECT_FALSE(not_handed.why.empty());
  // The moved file's readers are still denied: only the agent fills it.
  EXPECT_TRUE(eio(cat(away / "moved", kUser)));
  // The registered agent was not cut off by the questions.
  EXPECT_EQ(request(sock, wire::Type::Mark, make_file(roots_ / "after", kUser)), 0);
  if (socket_before) {
    ::setenv(wire::kSocketVariable, socket_before->c_str(), 1);
  } else {
    ::unsetenv(wire::kSocketVariable);
  }
  ::close(sock);
}

// Without a service, or with one that is gone, nothing is reopened and the asker is told so.
TEST(ReadsReopen, WithoutAServiceTheAnswerSaysSo) {
  BuildDir dir;
  const char* named = std::getenv(wire::kSocketVariable);
  const std::optional<std::string> socket_before =
      named ? std::optional<std::string>(named) : std::nullopt;
  ::setenv(wire::kSocketVariable, (dir / "none.sock").c_str(), 1);
  const auto got = host::reopen::reopen(host::reopen::Handle{1, {1, 2, 3, 4}});
  EXPECT_EQ(got.outcome, host::reopen::Outcome::NoService);
  EXPECT_FALSE(got.why.empty());
  if (socket_before) {
    ::setenv(wire::kSocketVariable, socket_before->c_str(), 1);
  } else {
    ::unsetenv(wire::kSocketVariable);
  }
}

TEST(ReadsReopen, AHandleKeepsItsTextForm) {
  const host::reopen::Handle handle{-3, {0x00, 0xab, 0x10, 0xff}};
  EXPECT_EQ(handle.text(), "-3:00ab10ff");
  EXPECT_EQ(host::reopen::Handle::parse(handle.text()), handle);
  for (const char* bad : {"", ":00", "1:", "1:0", "1:zz", "x:00", "1;00"}) {
    EXPECT_FALSE(host::reopen::Handle::parse(bad)) << bad;
  }
}

TEST_F(ReadsServiceTest, OnlyASingleLinkFileOfTheUidUnderItsRootsFolderIsMarked) {
  auto s = service();
  const int sock = agent(kUser, roots_);
  ASSERT_GE(sock, 0);
  const fs::path outside_folder = make_roots("outside", kUser);
  const fs::path linked = make_file(roots_ / "linked", kUser);
  ASSERT_EQ(::link(linked.c_str(), (outside_folder / "second-name").c_str()), 0);
  fs::create_directory(roots_ / "sub");
  struct Case {
    const char* name;
    fs::path file;
    int status;
  };
  const Case cases[] = {
      {"own file", make_file(roots_ / "own", kUser), 0},
      {"own file in a subfolder", make_file(roots_ / "sub" / "deeper", kUser), 0},
      {"another uid's file", make_file(roots_ / "others", kOther), EPERM},
      {"a file with two links", linked, EPERM},
      {"a file outside the roots folder", make_file(outside_folder / "own", kUser), EXDEV},
      {"a folder", roots_ / "sub", EPERM},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(request(sock, wire::Type::Mark, c.file), c.status);
  }
  // A refused file is read as it is: no mark stands in the way.
  EXPECT_EQ(cat(roots_ / "others", kUser).exit_code, 0);
  ::close(sock);
}

// Many files marked in one request: each file is answered on its own, in the order sent, and
// one that cannot be marked (gone, a link in its place, another uid's) takes nothing from the
// others.
TEST_F(ReadsServiceTest, ABatchOfMarksIsAnsweredFileByFile) {
  auto s = service();
  const int sock = connect_as(socket_, kUser);
  ASSERT_GE(sock, 0);
  // The reply to the registration says a batch is taken: an agent sends none otherwise.
  std::uint32_t flags = 0;
  ASSERT_EQ(request(sock, wire::Type::Register, roots_, nullptr, &flags), 0);
  EXPECT_NE(flags & wire::kTakesMarks, 0u);
  const fs::path first = make_file(roots_ / "first", kUser, 11);
  const fs::path last = make_file(roots_ / "last", kUser, 11);
  const fs::path gone = make_file(roots_ / "gone", kUser);
  const fs::path target = make_file(roots_ / "target", kUser);
  const fs::path link = roots_ / "link";
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  ASSERT_EQ(::lchown(link.c_str(), kUser, kUser), 0);
  struct Case {
    const char* name;
    fs::path file;
    int status;
  };
  const Case cases[] = {
      {"own file", first, 0},
      {"a file gone since it was opened", gone, EXDEV},
      {"a link in the file's place", link, EPERM},
      {"another uid's file", make_file(roots_ / "others", kOther), EPERM},
      {"another own file", last, 0},
  };
  std::vector<int> fds;
  for (const Case& c : cases) {
    fds.push_back(::open(c.file.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    ASSERT_GE(fds.back(), 0) << c.name;
  }
  ASSERT_EQ(::unlink(gone.c_str()), 0);
  wire::Message m;
  m.type = wire::Type::Marks;
  m.id = 7;
  m.count = fds.size();
  const bool sent = wire::send_packet(sock, m, fds);
  for (const int fd : fds) ::close(fd);
  ASSERT_TRUE(sent);

  std::optional<wire::Packet> reply;
  const auto limit = std::chrono::steady_clock::now() + kDeadline;
  while (!reply && std::chrono::steady_clock::now() < limit) {
    pollfd p{sock, POLLIN, 0};
    if (::poll(&p, 1, 1000) <= 0) continue;
    wire::Packet got;
    const wire::Received received = wire::receive_packet(sock, got);
    if (received == wire::Received::Again) continue;
    ASSERT_EQ(received, wire::Received::Ok) << "the service cut the batch off";
    reply = std::move(got);
  }
  ASSERT_TRUE(reply.has_value());
  ASSERT_EQ(reply->message.type, wire::Type::Marked);
  EXPECT_EQ(reply->message.id, 7u);
  ASSERT_EQ(reply->statuses.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(reply->statuses[i], cases[i].status);
  }
  EXPECT_EQ(reply->message.offset, 2u) << "the marks the uid holds";

  // Both files marked: a reader of either is held for the agent.
  for (const fs::path& file : {first, last}) {
    SCOPED_TRACE(file.filename().string());
    Reader reader = start_cat(file, kUser);
    EXPECT_EQ(let_through(sock, reader).exit_code, 0);
  }
  // What was refused is read as it is: no mark stands in the way.
  EXPECT_EQ(cat(target, kUser).exit_code, 0);
  EXPECT_EQ(cat(roots_ / "others", kUser).exit_code, 0);
  ::close(sock);
}

// The agent's answer decides: its bytes for one reader, EIO for another; and the reader of
// the agent's own process is never held.
TEST_F(ReadsServiceTest, AnAccessGoesToTheAgentAndItsAnswerReachesTheReader) {
  auto s = service();
  const int sock = agent(kUser, roots_);
  ASSERT_GE(sock, 0);
  const fs::path file = make_file(roots_ / "doc", kUser, 11);
  ASSERT_EQ(request(sock, wire::Type::Mark, file), 0);

  Reader reader = start_cat(file, kUser);
  int fd = -1;
  auto event = next(sock, fd);
  ASSERT_TRUE(event.has_value());
  ASSERT_EQ(event->type, wire::Type::Event);
  ASSERT_GE(fd, 0);
  // The reader's file, handed over as a descriptor.
  struct stat handed {};
  struct stat named {};
  ASSERT_EQ(::fstat(fd, &handed), 0);
  ASSERT_EQ(::stat(file.c_str(), &named), 0);
  EXPECT_EQ(handed.st_ino, named.st_ino);
  // The agent's own write is not held (it is the connection's process).
  const int own = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(own, 0);
  ASSERT_EQ(::pwrite(own, "hello there", 11, 0), 11);
  ::close(own);
  ::close(fd);
  answer(sock, event->id, 0);
  Read served;
  {
    Answering rest(sock, 0);
    served = finish(reader);
  }
  EXPECT_EQ(served.exit_code, 0) << served.err;
  EXPECT_EQ(served.out, "hello there");

  Reader refused = start_cat(file, 0);
  event = next_access(sock);
  ASSERT_TRUE(event.has_value());
  answer(sock, event->id, EIO);
  EXPECT_TRUE(eio(finish(refused)));
  ::close(sock);
}

// An agent lets a reader of a complete file through and only then has its mark dropped. The
// reader's next read, queued by the kernel before the removal and read by the service after
// it, is let through as any read after the removal, never failed as an unknown file's.
TEST_F(ReadsServiceTest, AnAccessQueuedBeforeAnUnmarkIsLetThrough) {
  const fs::path gate = dir_.path() / "unmark-gate";
  ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0);
  // Held open here, the service's open of the gate returns at once and its read waits.
  const int release = ::open(gate.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(release, 0);
  auto s = service({"--test-unmark-gate", gate.string()});
  const int group = s->stored_group();
  ASSERT_GE(group, 0);
  const int sock = agent(kUser, roots_);
  ASSERT_GE(sock, 0);
  const std::string content = std::string(4096, 'a') + std::string(4096, 'b');
  const fs::path file = make_file_holding(roots_ / "doc", kUser, content);
  ASSERT_EQ(request(sock, wire::Type::Mark, file), 0);

  // One access per block read.
  Reader reader =
      start_program({"/usr/bin/dd", "if=" + file.string(), "bs=4096", "status=none"}, kUser);
  const auto first = next_access(sock);
  ASSERT_TRUE(first.has_value());
  // The answer and the unmark reach the service together, as the agent sends them.
  ASSERT_EQ(::kill(s->pid(), SIGSTOP), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(s->pid(), &status, WUNTRACED), s->pid());
  ASSERT_TRUE(WIFSTOPPED(status));
  answer(sock, first->id, 0);
  {
    const int fd = ::open(file.c_str(), O_PATH | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    wire::Message unmark;
    unmark.type = wire::Type::Unmark;
    const bool sent = wire::send(sock, unmark, fd);
    ::close(fd);
    ASSERT_TRUE(sent);
  }
  ASSERT_EQ(::kill(s->pid(), SIGCONT), 0);
  // The reader, let through, reads its next block: that access waits in the group's queue
  // while the service holds the removal of the mark.
  pollfd queued{group, POLLIN, 0};
  ASSERT_EQ(::poll(&queued, 1, 30000), 1);
  ASSERT_EQ(::write(release, "x", 1), 1);

  Read served;
  {
    Answering rest(sock, 0);
    served = finish(reader);
  }
  EXPECT_EQ(served.exit_code, 0) << served.err;
  EXPECT_EQ(served.out, content);
  ::close(sock);
  ::close(release);
}

// An agent that finds the file complete answers and drops the mark in one message (the reply
// to its registration says it may): the mark goes before the reader is let on, so the
// reader's further reads raise no access at all. Such an answer comes only with its file.
TEST_F(ReadsServiceTest, AnAnswerThatDropsTheMarkLetsTheReaderOnWithoutAnotherAccess) {
  auto s = service();
  const int sock = connect_as(socket_, kUser);
  ASSERT_GE(sock, 0);
  std::uint32_t flags = 0;
  ASSERT_EQ(request(sock, wire::Type::Register, roots_, nullptr, &flags), 0);
  EXPECT_NE(flags & wire::kTakesDropMark, 0u);
  const std::string content = std::string(4096, 'a') + std::string(4096, 'b') + "c";
  const fs::path file = make_file_holding(roots_ / "doc", kUser, content);
  ASSERT_EQ(request(sock, wire::Type::Mark, file), 0);

  // One access per block read.
  Reader reader =
      start_program({"/usr/bin/dd", "if=" + file.string(), "bs=4096", "status=none"}, kUser);
  int fd = -1;
  const auto first = next(sock, fd);
  ASSERT_TRUE(first.has_value());
  ASSERT_EQ(first->type, wire::Type::Event);
  ASSERT_GE(fd, 0);
  wire::Message both;
  both.type = wire::Type::Answer;
  both.id = first->id;
  both.flags = wire::kDropMark;
  ASSERT_TRUE(wire::send(sock, both, fd));
  ::close(fd);
  Read served;
  int further = 0;
  {
    Answering rest(sock, 0);
    served = finish(reader);
    further = rest.answered();
  }
  EXPECT_EQ(served.exit_code, 0) << served.err;
  EXPECT_EQ(served.out, content);
  EXPECT_EQ(further, 0);
  EXPECT_EQ(request(sock, wire::Type::Unmark, file), ENOENT);

  // Without its file the answer is malformed: the client is cut off.
  wire::Message bare;
  bare.type = wire::Type::Answer;
  bare.id = 1;
  bare.flags = wire::kDropMark;
  ASSERT_TRUE(wire::send(sock, bare));
  EXPECT_TRUE(cut_off(sock));
  ::close(sock);
}

// No agent of the folder: every reader, root included, gets EIO at once, never zeros; also
// the one blocked when its agent went away.
TEST_F(ReadsServiceTest, WithoutItsAgentAMarkedFileGivesEioNeverZeros) {
  auto s = service();
  const int sock = agent(kUser, roots_);
  ASSERT_GE(sock, 0);
  const fs::path file = make_file(roots_ / "doc", kUser);
  ASSERT_EQ(request(sock, wire::Type::Mark, file), 0);
  Reader blocked = start_cat(file, kUser);
  ASSERT_TRUE(next_access(sock).has_value());

  // What the kernel does when the agent's process dies.
  ::close(sock);

  EXPECT_TRUE(eio(finish(blocked)));
  for (const uid_t uid : {uid_t{0}, kUser}) {
    SCOPED_TRACE(uid);
    EXPECT_TRUE(eio(cat(file, uid)));
  }
}

// An access nobody answers is denied after the deadline without progress.
TEST_F(ReadsServiceTest, AnUnansweredAccessIsDeniedAtTheDeadline) {
  auto s = service({"--progress-timeout-ms", "200"});
  const int sock = agent(kUser, roots_);
  ASSERT_GE(sock, 0);
  const fs::path file = make_file(roots_ / "doc", kUser);
  ASSERT_EQ(request(sock, wire::Type::Mark, file), 0);
  Reader reader = start_cat(file, kUser);
  ASSERT_TRUE(next_access(sock).has_value());
  EXPECT_TRUE(eio(finish(reader)));
  ::close(sock);
}

// A file that moved out of the roots folder, or got a second link, after its mark is
// denied by the service itself.
TEST_F(ReadsServiceTest, AFileNoLongerTheAgentsIsDeniedWithoutAskingIt) {
  auto s = service();
  const int sock = agent(kUser, roots_);
  ASSERT_GE(sock, 0);
  const fs::path outside = make_roots("outside", kUser);
  const fs::path moved = make_file(roots_ / "moved", kUser);
  const fs::path linked = make_file(roots_ / "linked", kUser);
  ASSERT_EQ(request(sock, wire::Type::Mark, moved), 0);
  ASSERT_EQ(request(sock, wire::Type::Mark, linked), 0);
  fs::rename(moved, outside / "moved");
  ASSERT_EQ(::link(linked.c_str(), (outside / "linked").c_str()), 0);

  EXPECT_TRUE(eio(cat(outside / "moved", kUser)));
  EXPECT_TRUE(eio(cat(outside / "linked", kUser)));
  // The agent was never asked.
  pollfd p{sock, POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 0), 0);
  ::close(sock);
}

// A client sending garbage is cut off, one holding its events runs out of its own share;
// another uid's readers are served all along.
TEST_F(ReadsServiceTest, AMisbehavingClientDoesNotHoldAnotherUidsReaders) {
  auto s = service({"--max-events", "2"});
  const fs::path other_roots = make_roots("other-roots", kOther);
  const int holder = agent(kOther, other_roots);
  const int good = agent(kUser, roots_);
  ASSERT_GE(holder, 0);
  ASSERT_GE(good, 0);
  const fs::path held = make_file(other_roots / "held", kOther);
  const fs::path mine = make_file(roots_ / "mine", kUser);
  ASSERT_EQ(request(holder, wire::Type::Mark, held), 0);
  ASSERT_EQ(request(good, wire::Type::Mark, mine), 0);

  // Two readers of the holder's file wait on it; a third is over its share: EIO at once.
  Reader first = start_cat(held, kOther);
  Reader second = start_cat(held, kOther);
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(next_access(holder).has_value());
  EXPECT_TRUE(eio(cat(held, kOther)));

  // Garbage from a third client: a short packet, then a packet of the right size that is no
  // message.
  const int garbage = connect_as(socket_, kOther);
  ASSERT_GE(garbage, 0);
  ASSERT_EQ(::send(garbage, "junk", 4, MSG_NOSIGNAL), 4);
  EXPECT_TRUE(cut_off(garbage));
  ::close(garbage);
  const int garbage2 = connect_as(socket_, kOther);
  const std::string noise(sizeof(wire::Message), '\xff');
  ASSERT_EQ(::send(garbage2, noise.data(), noise.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(noise.size()));
  EXPECT_TRUE(cut_off(garbage2));
  ::close(garbage2);

  // Meanwhile the other uid is served at once.
  Reader reader = start_cat(mine, kUser);
  EXPECT_EQ(let_through(good, reader).exit_code, 0);

  ::close(holder);
  EXPECT_TRUE(eio(finish(first)));
  EXPECT_TRUE(eio(finish(second)));
  ::close(good);
}

// A new agent of the same uid and folder takes the marks over (and learns how many there
// are); the one before it is cut off.
TEST_F(ReadsServiceTest, ANewAgentOfTheSameFolderTakesTheMarksOver) {
  auto s = service();
  const int before = agent(kUser, roots_);
  ASSERT_GE(before, 0);
  const fs::path file = make_file(roots_ / "doc", kUser);
  ASSERT_EQ(request(before, wire::Type::Mark, file), 0);

  std::uint64_t held = 0;
  const int after = agent(kUser, roots_, &held);
  ASSERT_GE(after, 0);
  EXPECT_EQ(held, 1u);
  EXPECT_TRUE(cut_off(before));

  Reader reader = start_cat(file, kUser);
  EXPECT_EQ(let_through(after, reader).exit_code, 0);
  ::close(before);
  ::close(after);
}

// A restart of the service with the group it stored: a reader that came while it was down,
// and one whose access the dead instance had handed out, both get EIO, never zeros.
TEST_F(ReadsServiceTest, ARestartWithTheStoredGroupNeverLetsAReaderThrough) {
  auto s = service();
  const int group = ::dup(s->stored_group());
  ASSERT_GE(group, 0);
  const int sock = agent(kUser, roots_);
  ASSERT_GE(sock, 0);
  const fs::path file = make_file(roots_ / "doc", kUser);
  ASSERT_EQ(request(sock, wire::Type::Mark, file), 0);
  Reader handed = start_cat(file, kUser);
  ASSERT_TRUE(next_access(sock).has_value());

  s->stop(SIGKILL);
  ::close(sock);
  // The group outlives the service in its store: the reader stays held, and so does one
  // that comes now.
  Reader meanwhile = start_cat(file, 0);
  ASSERT_TRUE(s->start(group)) << s->errors();
  ::close(group);

  EXPECT_TRUE(eio(finish(handed)));
  EXPECT_TRUE(eio(finish(meanwhile)));
  // The marks are still there, and the new instance serves them to a returning agent.
  std::uint64_t held = 0;
  const int back = agent(kUser, roots_, &held);
  ASSERT_GE(back, 0);
  EXPECT_EQ(held, 1u);
  Reader reader = start_cat(file, kUser);
  EXPECT_EQ(let_through(back, reader).exit_code, 0);
  ::close(back);
}

// A service started without its former group (a reboot) marks the stored files again
// before anyone connects: their readers get EIO, not zeros; a stale handle is dropped.
TEST_F(ReadsServiceTest, MarksComeBackFromTheStoredHandles) {
  auto s = service();
  const int sock = agent(kUser, roots_);
  ASSERT_GE(sock, 0);
  const fs::path kept = make_file(roots_ / "kept", kUser);
  const fs::path gone = make_file(roots_ / "gone", kUser);
  ASSERT_EQ(request(sock, wire::Type::Mark, kept), 0);
  ASSERT_EQ(request(sock, wire::Type::Mark, gone), 0);
  ::close(sock);
  s->stop(SIGTERM);
  // Whatever held the group is gone: no mark is left in the kernel.
  s.reset();
  ASSERT_EQ(cat(kept, 0).exit_code, 0);
  fs::remove(gone);

  auto again = service();
  EXPECT_TRUE(eio(cat(kept, 0)));
  EXPECT_TRUE(eio(cat(kept, kUser)));
  std::uint64_t held = 0;
  const int back = agent(kUser, roots_, &held);
  ASSERT_GE(back, 0);
  EXPECT_EQ(held, 1u);
  ::close(back);
}

// The kernel's count of the dirty pages of a file (cachestat, Linux 6.5); none when the
// kernel has no such call.
std::optional<std::uint64_t> dirty_pages(const fs::path& p) {
  struct {
    std::uint64_t offset = 0;
    std::uint64_t length = 0;  // to the end of the file
  } range;
  struct {
    std::uint64_t cache, dirty, writeback, evicted, recently_evicted;
  } stat{};
  constexpr long kCachestat = 451;
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  const long rc = ::syscall(kCachestat, fd, &range, &stat, 0);
  ::close(fd);
  if (rc != 0) return std::nullopt;
  return stat.dirty;
}

// A mark the agent is told of is on disk in the journal by then: after a crash or a power
// cut the service marks the file again (the agent gave it its read permission). An unmark
// is written but needs no sync (a complete file left marked is unmarked at its next
// access); the next mark's sync takes it along.
TEST_F(ReadsServiceTest, AMarkIsOnDiskBeforeTheAgentIsTold) {
  auto s = service();
  const int sock = agent(kUser, roots_);
  ASSERT_GE(sock, 0);
  struct stat st {};
  ASSERT_EQ(::stat(roots_.c_str(), &st), 0);
  const fs::path journal =
      state_ / (std::to_string(st.st_dev) + "-" + std::to_string(st.st_ino) + ".root");
  ASSERT_TRUE(fs::exists(journal));
  if (!dirty_pages(journal)) GTEST_SKIP() << "no cachestat here";
  for (const char* name : {"first", "second", "third"}) {
    SCOPED_TRACE(name);
    const fs::path file = make_file(roots_ / name, kUser);
    ASSERT_EQ(request(sock, wire::Type::Mark, file), 0);
    EXPECT_NE(test::read_file(journal).find("mark "), std::string::npos);
    EXPECT_EQ(dirty_pages(journal), 0u);
    ASSERT_EQ(request(sock, wire::Type::Unmark, file), 0);
    EXPECT_NE(test::read_file(journal).find("unmark "), std::string::npos);
  }
  ::close(sock);
}

// A journal that cannot take a mark (here a file size limit on the service, where a full
// disk would do the same) has the mark refused: the agent is never told of a mark that a power
// cut would lose. Once the journal can be written again, the same file is marked and kept.
TEST_F(ReadsServiceTest, AMarkTheJournalCannotKeepIsRefusedUntilItCan) {
  auto s = service();
  const int sock = agent(kUser, roots_);
  ASSERT_GE(sock, 0);
  struct stat st {};
  ASSERT_EQ(::stat(roots_.c_str(), &st), 0);
  const fs::path journal =
      state_ / (std::to_string(st.st_dev) + "-" + std::to_string(st.st_ino) + ".root");
  const auto marks_kept = [&] {
    const std::string text = test::read_file(journal);
    std::size_t count = 0;
    for (std::size_t at = text.find("\nmark "); at != std::string::npos;
         at = text.find("\nmark ", at + 1)) {
      ++count;
    }
    return count;
  };
  ASSERT_EQ(request(sock, wire::Type::Mark, make_file(roots_ / "first", kUser)), 0);
  ASSERT_EQ(marks_kept(), 1u);

  const auto size = static_cast<rlim_t>(fs::file_size(journal));
  const rlimit full{size, RLIM_INFINITY};
  ASSERT_EQ(::prlimit(s->pid(), RLIMIT_FSIZE, &full, nullptr), 0);
  const fs::path second = make_file(roots_ / "second", kUser);
  EXPECT_EQ(request(sock, wire::Type::Mark, second), EIO);
  // Asked again while the journal still cannot grow: refused again, not taken as held.
  EXPECT_EQ(request(sock, wire::Type::Mark, second), EIO);
  EXPECT_EQ(marks_kept(), 1u);

  const rlimit open{RLIM_INFINITY, RLIM_INFINITY};
  ASSERT_EQ(::prlimit(s->pid(), RLIMIT_FSIZE, &open, nullptr), 0);
  EXPECT_EQ(request(sock, wire::Type::Mark, second), 0);
  EXPECT_EQ(marks_kept(), 2u);
  ::close(sock);
}

// Started by an agent, the service ends once no agent has been there for its idle time and
// it holds no marks.
TEST_F(ReadsServiceTest, AnIdleServiceWithoutMarksEnds) {
  auto s = service({"--idle-exit-ms", "100"});
  const int sock = agent(kUser, roots_);
  ASSERT_GE(sock, 0);
  ::close(sock);
  const std::optional<int> status = s->wait_exit(kDeadline);
  ASSERT_TRUE(status.has_value()) << "still running";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
}

// The loop every reader's access waits on runs with the short time slice, so that a busy
// processor runs it as soon as it is woken.
TEST_F(ReadsServiceTest, TheServiceRunsWithTheShortSlice) {
  const auto own = scheduler_slice("/proc/thread-self/sched");
  if (!own) GTEST_SKIP() << "the kernel does not tell a thread's slice";
  if (*own == wire::kShortSliceNs) GTEST_SKIP() << "the default slice is the short one here";
  auto s = service();
  EXPECT_EQ(scheduler_slice("/proc/" + std::to_string(s->pid()) + "/sched"), wire::kShortSliceNs);
}

// The state file of the roots folder `folder`.
fs::path journal_of(const fs::path& state, const fs::path& folder) {
  struct stat st {};
  EXPECT_EQ(::stat(folder.c_str(), &st), 0);
  return state / (std::to_string(st.st_dev) + "-" + std::to_string(st.st_ino) + ".root");
}

std::size_t lines_of(const fs::path& file, const std::string& start) {
  std::istringstream in(test::read_file(file));
  std::size_t n = 0;
  for (std::string line; std::getline(in, line);) n += line.starts_with(start) ? 1 : 0;
  return n;
}

// The service started by hand, with no systemd around it (nor a descriptor store), and at
// most `descriptors` open when given.
pid_t start_by_hand(const fs::path& socket, const fs::path& state,
                    std::optional<rlim_t> descriptors = std::nullopt) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::unsetenv("NOTIFY_SOCKET");
    ::unsetenv("LISTEN_FDS");
    if (descriptors) {
      const rlimit limit{*descriptors, *descriptors};
      if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(126);
    }
    ::execl(YAVORN_READS_BINARY, YAVORN_READS_BINARY, "--socket", socket.c_str(), "--state-dir",
            state.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  return pid;
}

// Waits until `done` holds; whether it did by the deadline.
template <typename Fn>
bool eventually(Fn done) {
  const auto limit = std::chrono::steady_clock::now() + kDeadline;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= limit) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// A file the file system gave the inode number of a marked file that was deleted: the
// service held the deleted file under that number. The new file is marked for whichever
// roots folder asks, the stale entry is dropped from the other folder's map and journal, and
// a reader of the new file is handed to its own agent. (The file system here gives the new
// file the old one's number through the service's test seam: a deterministic reuse.)
TEST_F(ReadsServiceTest, AFileWithTheNumberOfAGoneMarkedFileIsMarkedForAnotherFolder) {
  const fs::path other_roots = make_roots("other-roots", kOther);
  const fs::path gone = make_file(roots_ / "gone", kUser);
  const fs::path reused = make_file_holding(other_roots / "new", kOther, "the new file");
  auto s = service({"--test-same-key", reused.string() + "=" + gone.string()});
  const int owner_of_gone = agent(kUser, roots_);
  const int owner_of_new = agent(kOther, other_roots);
  ASSERT_GE(owner_of_gone, 0);
  ASSERT_GE(owner_of_new, 0);
  ASSERT_EQ(request(owner_of_gone, wire::Type::Mark, gone), 0);
  ASSERT_EQ(lines_of(journal_of(state_, roots_), "mark "), 1u);
  ASSERT_TRUE(fs::remove(gone));

  EXPECT_EQ(request(owner_of_new, wire::Type::Mark, reused), 0);
  Reader reader = start_cat(reused, 0);
  const Read read = let_through(owner_of_new, reader);
  EXPECT_EQ(read.exit_code, 0) << read.err;
  EXPECT_EQ(read.out, "the new file");
  // The other folder no longer holds it, on disk either.
  EXPECT_EQ(lines_of(journal_of(state_, roots_), "unmark "), 1u);
  std::uint64_t held = 99;
  const int back = agent(kUser, roots_, &held);
  EXPECT_EQ(held, 0u);
  ::close(back);
  ::close(owner_of_gone);
  ::close(owner_of_new);
}

// The same in one roots folder: the new file's handle is journaled (the old one's unmarked),
// so a start from the stored handles (a reboot) marks it again and its reader gets EIO from
// the service with no agent, never the sparse file's zeros.
TEST_F(ReadsServiceTest, AFileWithTheNumberOfAGoneMarkedFileIsKeptAcrossARestart) {
  const fs::path gone = make_file(roots_ / "gone", kUser);
  const fs::path reused = make_file(roots_ / "new", kUser);
  auto s = service({"--test-same-key", reused.string() + "=" + gone.string()});
  const int sock = agent(kUser, roots_);
  ASSERT_GE(sock, 0);
  ASSERT_EQ(request(sock, wire::Type::Mark, gone), 0);
  ASSERT_TRUE(fs::remove(gone));
  ASSERT_EQ(request(sock, wire::Type::Mark, reused), 0);
  ::close(sock);
  s->stop(SIGTERM);
  s.reset();
  ASSERT_EQ(cat(reused, 0).exit_code, 0) << "a mark outlived its group";

  auto again = service();
  EXPECT_TRUE(eio(cat(reused, 0)));
  EXPECT_TRUE(eio(cat(reused, kUser)));
}

// The same with a number the file system really gives again (ext4 does so soon; tmpfs and
// btrfs do not): tried a bounded number of times, skipped when no file got the number.
TEST_F(ReadsServiceTest, AFileGivenAGoneMarkedFilesNumberByTheFileSystemIsMarked) {
  const fs::path other_roots = make_roots("other-roots", kOther);
  auto s = service();
  const int owner_of_gone = agent(kUser, roots_);
  const int owner_of_new = agent(kOther, other_roots);
  ASSERT_GE(owner_of_gone, 0);
  ASSERT_GE(owner_of_new, 0);
  const fs::path gone = make_file(roots_ / "gone", kUser);
  ASSERT_EQ(request(owner_of_gone, wire::Type::Mark, gone), 0);
  struct stat st {};
  ASSERT_EQ(::stat(gone.c_str(), &st), 0);
  ASSERT_TRUE(fs::remove(gone));
  std::optional<fs::path> reused;
  for (int i = 0; i < 300 && !reused; ++i) {
    const fs::path p = make_file(other_roots / ("try-" + std::to_string(i)), kOther);
    struct stat now {};
    ASSERT_EQ(::stat(p.c_str(), &now), 0);
    if (now.st_dev == st.st_dev && now.st_ino == st.st_ino) reused = p;
  }
  if (!reused) {
    ::close(owner_of_gone);
    ::close(owner_of_new);
    GTEST_SKIP() << "the file system gave no new file the deleted file's inode number";
  }
  EXPECT_EQ(request(owner_of_new, wire::Type::Mark, *reused), 0);
  Reader reader = start_cat(*reused, 0);
  EXPECT_EQ(let_through(owner_of_new, reader).exit_code, 0);
  ::close(owner_of_gone);
  ::close(owner_of_new);
}

// A connecting agent finds the entries of its files that are gone forgotten: they are not
// counted among its marks nor kept in its journal.
TEST_F(ReadsServiceTest, EntriesOfGoneFilesAreSweptWhenAnAgentConnects) {
  auto s = service();
  const int sock = agent(kUser, roots_);
  ASSERT_GE(sock, 0);
  const fs::path kept = make_file(roots_ / "kept", kUser);
  const fs::path gone = make_file(roots_ / "gone", kUser);
  ASSERT_EQ(request(sock, wire::Type::Mark, kept), 0);
  ASSERT_EQ(request(sock, wire::Type::Mark, gone), 0);
  ASSERT_TRUE(fs::remove(gone));
  std::uint64_t held = 0;
  const int back = agent(kUser, roots_, &held);
  ASSERT_GE(back, 0);
  EXPECT_EQ(held, 1u);
  EXPECT_TRUE(eventually([&] { return lines_of(journal_of(state_, roots_), "unmark ") == 1; }));
  ::close(sock);
  ::close(back);
}

// Without any connection coming, entries of gone files are swept once a minute (by the
// service's clock, moved on by the test), not before; a file moved out of its roots folder
// still opens and is kept.
TEST_F(ReadsServiceTest, EntriesOfGoneFilesAreSweptOnceAMinute) {
  const fs::path clock = dir_.path() / "clock";
  test::write_file(clock, "0");
  auto s = service({"--test-clock-file", clock.string()});
  const int sock = agent(kUser, roots_);
  ASSERT_GE(sock, 0);
  // Held back an hour from the sweep at the connection, however long the test takes.
  test::write_file(clock, "-3600000");
  const fs::path outside = make_roots("outside", kUser);
  const fs::path kept = make_file(roots_ / "kept", kUser);
  const fs::path moved = make_file(roots_ / "moved", kUser);
  const fs::path gone = make_file(roots_ / "gone", kUser);
  for (const fs::path& file : {kept, moved, gone}) {
    ASSERT_EQ(request(sock, wire::Type::Mark, file), 0);
  }
  fs::rename(moved, outside / "moved");
  ASSERT_TRUE(fs::remove(gone));
  const fs::path journal = journal_of(state_, roots_);
  // Rounds of the service's loop go by: nothing is swept before the minute.
  for (int i = 0; i < 3; ++i) ASSERT_EQ(request(sock, wire::Type::Mark, kept), 0);
  EXPECT_EQ(lines_of(journal, "unmark "), 0u);

  test::write_file(clock, "61000");
  ASSERT_EQ(request(sock, wire::Type::Mark, kept), 0);
  EXPECT_TRUE(eventually([&] { return lines_of(journal, "unmark ") == 1; }));
  std::uint64_t held = 0;
  ASSERT_EQ(request(sock, wire::Type::Mark, kept, &held), 0);
  EXPECT_EQ(held, 2u) << "the kept file and the one moved out";
  ::close(sock);
}

// Unregistering a roots folder drops its marks (its files read as they are) and the
// service's record of it, asked by its owner from any connection; another uid may not, and
// its agent is cut off.
TEST_F(ReadsServiceTest, UnregisteringARootsFolderDropsItsMarksAndRecord) {
  auto s = service();
  const int sock = connect_as(socket_, kUser);
  ASSERT_GE(sock, 0);
  std::uint32_t flags = 0;
  ASSERT_EQ(request(sock, wire::Type::Register, roots_, nullptr, &flags), 0);
  EXPECT_NE(flags & wire::kTakesUnregister, 0u);
  const fs::path file = make_file_holding(roots_ / "doc", kUser, "complete");
  ASSERT_EQ(request(sock, wire::Type::Mark, file), 0);
  const fs::path journal = journal_of(state_, roots_);
  ASSERT_TRUE(fs::exists(journal));

  const int stranger = connect_as(socket_, kOther);
  ASSERT_GE(stranger, 0);
  EXPECT_EQ(request(stranger, wire::Type::Unregister, roots_), EPERM);
  ::close(stranger);
  EXPECT_TRUE(fs::exists(journal));

  const int tool = connect_as(socket_, kUser);
  ASSERT_GE(tool, 0);
  EXPECT_EQ(request(tool, wire::Type::Unregister, roots_), 0);
  EXPECT_TRUE(cut_off(sock));
  EXPECT_FALSE(fs::exists(journal));
  const Read read = cat(file, 0);
  EXPECT_EQ(read.exit_code, 0) << read.err;
  EXPECT_EQ(read.out, "complete");
  EXPECT_EQ(request(tool, wire::Type::Unregister, roots_), ENOENT);
  ::close(tool);
  ::close(sock);

  // An agent unregistering its own folder may register it again, with nothing held.
  const int own = agent(kUser, roots_);
  ASSERT_GE(own, 0);
  ASSERT_EQ(request(own, wire::Type::Mark, file), 0);
  EXPECT_EQ(request(own, wire::Type::Unregister, roots_), 0);
  std::uint64_t held = 99;
  EXPECT_EQ(request(own, wire::Type::Register, roots_, &held), 0);
  EXPECT_EQ(held, 0u);
  ::close(own);
}

// The reply to a registration says whether the group is kept in a descriptor store: so for
// a service under systemd (here the test's stand-in, which keeps what it is sent), not for
// one started by hand, which has no store.
TEST_F(ReadsServiceTest, ARegistrationSaysWhetherTheGroupIsInADescriptorStore) {
  {
    auto s = service();
    const int sock = connect_as(socket_, kUser);
    ASSERT_GE(sock, 0);
    std::uint32_t flags = 0;
    ASSERT_EQ(request(sock, wire::Type::Register, roots_, nullptr, &flags), 0);
    EXPECT_NE(flags & wire::kHasDescriptorStore, 0u);
    ::close(sock);
  }
  const pid_t pid = start_by_hand(socket_, state_);
  ASSERT_GE(pid, 0);
  int sock = -1;
  eventually([&] {
    sock = connect_as(socket_, kUser);
    return sock >= 0;
  });
  std::uint32_t flags = 0;
  EXPECT_EQ(sock >= 0 ? request(sock, wire::Type::Register, roots_, nullptr, &flags) : -1, 0);
  EXPECT_EQ(flags & wire::kHasDescriptorStore, 0u);
  if (sock >= 0) ::close(sock);
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
}

// A start that runs out of descriptors while it loads the roots folders keeps the state files
// it could not load: only a folder that is gone has its file removed. The next start marks
// every file again (root reads EIO, never zeros).
TEST_F(ReadsServiceTest, AStartOutOfDescriptorsKeepsTheStateItCouldNotLoad) {
  std::vector<fs::path> files;
  {
    auto s = service();
    for (int i = 0; i < 40; ++i) {
      const uid_t uid = i % 2 == 0 ? kUser : kOther;
      const fs::path folder = make_roots("roots-" + std::to_string(i), uid);
      const int sock = agent(uid, folder);
      ASSERT_GE(sock, 0);
      files.push_back(make_file(folder / "doc", uid));
      ASSERT_EQ(request(sock, wire::Type::Mark, files.back()), 0);
      ::close(sock);
    }
    const fs::path gone = make_roots("gone", kUser);
    const int sock = agent(kUser, gone);
    ASSERT_GE(sock, 0);
    ASSERT_EQ(request(sock, wire::Type::Mark, make_file(gone / "doc", kUser)), 0);
    ::close(sock);
    s->stop(SIGTERM);
    fs::remove_all(gone);
  }
  const auto state_files = [&] {
    std::size_t n = 0;
    for (const auto& entry : fs::directory_iterator(state_)) {
      n += entry.path().extension() == ".root" ? 1 : 0;
    }
    return n;
  };
  ASSERT_EQ(state_files(), 41u);

  const pid_t starved = start_by_hand(socket_, state_, 24);
  ASSERT_GE(starved, 0);
  // It cannot listen once its descriptors are used up, and ends; should it listen after all,
  // it is stopped once it does.
  int status = 0;
  ASSERT_TRUE(eventually([&] {
    if (::waitpid(starved, &status, WNOHANG) == starved) return true;
    const int sock = connect_as(socket_, 0);
    if (sock < 0) return false;
    ::close(sock);
    ::kill(starved, SIGTERM);
    ::waitpid(starved, &status, 0);
    return true;
  }));
  EXPECT_GE(state_files(), 40u) << "a folder that is there lost its marks";

  auto again = service();
  EXPECT_EQ(state_files(), 40u) << "the gone folder's file is kept";
  for (const fs::path& file : files) {
    SCOPED_TRACE(file.string());
    EXPECT_TRUE(eio(cat(file, 0)));
  }
}

// Another uid holding as many reads of the owner's file as a uid may have in flight uses up
// its own budget, not the owner's: the owner's reads and root's are still handed to the
// agent, and only the other uid's next read is refused.
TEST_F(ReadsServiceTest, ReadsAreChargedToTheReaderNotTheFilesOwner) {
  auto s = service({"--max-events", "2"});
  const int sock = agent(kUser, roots_);
  ASSERT_GE(sock, 0);
  const fs::path file = make_file_holding(roots_ / "big", kUser, "the owner's bytes");
  ASSERT_EQ(request(sock, wire::Type::Mark, file), 0);
  Reader first = start_cat(file, kOther);
  Reader second = start_cat(file, kOther);
  std::vector<std::uint64_t> held;
  for (int i = 0; i < 2; ++i) {
    const auto event = next_access(sock);
    ASSERT_TRUE(event.has_value());
    held.push_back(event->id);
  }
  EXPECT_TRUE(eio(cat(file, kOther)));
  for (const uid_t uid : {kUser, uid_t{0}}) {
    SCOPED_TRACE(uid);
    Reader reader = start_cat(file, uid);
    const auto event = next_access(sock);
    ASSERT_TRUE(event.has_value()) << "the owner's share was used up by another uid";
    answer(sock, event->id, EIO);
    EXPECT_TRUE(eio(finish(reader)));
  }
  for (const std::uint64_t id : held) answer(sock, id, EIO);
  EXPECT_TRUE(eio(finish(first)));
  EXPECT_TRUE(eio(finish(second)));
  ::close(sock);
}

// What became of a read: handed to the agent on `sock` (the access in `event`, left
// unanswered) or ended without the agent being told of it.
enum class Fate { Handed, Ended, Neither };

Fate fate_of(int sock, const Reader& reader, wire::Message& event) {
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, reader.pid, 0));
  if (pidfd < 0) return Fate::Neither;
  Fate fate = Fate::Neither;
  const auto limit = std::chrono::steady_clock::now() + kDeadline;
  while (fate == Fate::Neither && std::chrono::steady_clock::now() < limit) {
    pollfd p[2] = {{sock, POLLIN, 0}, {pidfd, POLLIN, 0}};
    if (::poll(p, 2, 1000) <= 0) continue;
    // The service hands an access on before the reader can end, so an access to come would
    // already be waiting on the socket.
    if ((p[0].revents & POLLIN) != 0) {
      int fd = -1;
      const auto m = next(sock, fd);
      if (fd >= 0) ::close(fd);
      if (!m) break;
      event = *m;
      fate = Fate::Handed;
    } else if ((p[1].revents & POLLIN) != 0) {
      fate = Fate::Ended;
    }
  }
  ::close(pidfd);
  return fate;
}

// Of the reads the service may hold, a quarter is kept for the owner's own readers: once
// readers of other uids (root among them) hold the rest, their next read is refused at once,
// never handed to the agent, while the owner's is still handed on. The service's descriptors
// are lowered so that it may hold only a few reads.
TEST_F(ReadsServiceTest, TheOwnersReadersKeepAShareOfTheHeldReads) {
  // Held reads are never let go for want of progress while the test counts them.
  auto s = service({"--progress-timeout-ms", "600000", "--total-timeout-ms", "600000"});
  const int sock = agent(kUser, roots_);
  ASSERT_GE(sock, 0);
  const fs::path file = make_file_holding(roots_ / "doc", kUser, "the owner's bytes");
  ASSERT_EQ(request(sock, wire::Type::Mark, file), 0);
  // A little more than it keeps aside for a batch of marks and a read of events.
  const rlim_t few = wire::kMostMarks + 96;
  const rlimit lowered{few, few};
  ASSERT_EQ(::prlimit(s->pid(), RLIMIT_NOFILE, &lowered, nullptr), 0);

  std::vector<Reader> readers;
  std::vector<std::uint64_t> held;
  const auto hold = [&](uid_t uid) {
    Reader reader = start_cat(file, uid);
    wire::Message event;
    const Fate fate = fate_of(sock, reader, event);
    if (fate == Fate::Handed) {
      readers.push_back(reader);
      held.push_back(event.id);
    } else {
      const Read read = finish(reader);
      EXPECT_EQ(fate, Fate::Ended) << "the read neither ended nor reached the agent";
      EXPECT_TRUE(eio(read)) << read.err;
    }
    return fate;
  };

  // Well below the reads a uid may have in flight: only the service's share stops them.
  constexpr int kMostTried = 64;
  int others = 0;
  while (others < kMostTried && hold(kOther) == Fate::Handed) ++others;
  ASSERT_LT(others, kMostTried) << "the lowered limit did not bound the held reads";
  ASSERT_GT(others, 0);
  EXPECT_EQ(hold(0), Fate::Ended) << "root's read took the owner's share";
  EXPECT_EQ(hold(kOther), Fate::Ended);

  int owners = 0;
  while (owners < kMostTried && hold(kUser) == Fate::Handed) ++owners;
  EXPECT_GT(owners, 0) << "other readers used up the owner's share";
  EXPECT_LT(owners, others) << "the owner's share is a quarter";

  for (const std::uint64_t id : held) answer(sock, id, EIO);
  for (Reader& reader : readers) EXPECT_TRUE(eio(finish(reader)));
  ::close(sock);
}

// The home folder and every folder above it are refused by what they are, not by how the
// user database writes them: here the home is reached through a symbolic link.
TEST_F(ReadsServiceTest, AHomeReachedThroughALinkIsRefusedWhole) {
  const fs::path real = make_roots("var-home", kUser);
  const fs::path home = make_roots("var-home/user", kUser);
  const fs::path below = make_roots("var-home/user/drive", kUser);
  const fs::path link = dir_.path() / "home";
  ASSERT_EQ(::symlink(real.c_str(), link.c_str()), 0);
  const fs::path passwd = dir_.path() / "passwd";
  {
    std::ofstream out(passwd);
    out << "user:x:" << kUser << ":" << kUser << "::" << (link / "user").string() << ":/bin/sh\n";
  }
  auto s = service({"--test-passwd", passwd.string()});
  struct Case {
    const char* name;
    fs::path folder;
    int status;
  };
  const Case cases[] = {
      {"the home through its link", home, EPERM},
      {"the folder above the home", real, EPERM},
      {"below the home", below, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int sock = connect_as(socket_, kUser);
    ASSERT_GE(sock, 0);
    EXPECT_EQ(request(sock, wire::Type::Register, c.folder), c.status);
    ::close(sock);
  }
}

// A journal under mark and unmark churn is written anew while the service runs: it stays
// within a few times its live marks instead of growing with every line.
TEST_F(ReadsServiceTest, AJournalIsCompactedWhileTheServiceRuns) {
  auto s = service();
  const int sock = agent(kUser, roots_);
  ASSERT_GE(sock, 0);
  const fs::path kept = make_file(roots_ / "kept", kUser);
  const fs::path churned = make_file(roots_ / "churned", kUser);
  ASSERT_EQ(request(sock, wire::Type::Mark, kept), 0);
  const fs::path journal = journal_of(state_, roots_);
  std::size_t most = 0;
  for (int i = 0; i < 400; ++i) {
    ASSERT_EQ(request(sock, wire::Type::Mark, churned), 0);
    ASSERT_EQ(request(sock, wire::Type::Unmark, churned), 0);
    most = std::max(most, lines_of(journal, "mark ") + lines_of(journal, "unmark "));
  }
  EXPECT_LT(most, 400u);
  // What it holds is still right: a start from it marks the kept file alone.
  ::close(sock);
  s->stop(SIGTERM);
  s.reset();
  auto again = service();
  EXPECT_TRUE(eio(cat(kept, 0)));
  EXPECT_EQ(cat(churned, 0).exit_code, 0);
}

// One uid registering folder after folder: a folder with no marks is forgotten once its
// agent goes (its state file too), and no uid holds more than its share of folders with
// marks. With the service's descriptors lowered, the registrations past the limit leave
// another uid's agent, its reads and new connections served.
TEST_F(ReadsServiceTest, RegistrationsPastTheLimitLeaveOtherUsersServed) {
  auto s = service();
  const int victim = agent(kUser, roots_);
  ASSERT_GE(victim, 0);
  const fs::path file = make_file_holding(roots_ / "doc", kUser, "served");
  ASSERT_EQ(request(victim, wire::Type::Mark, file), 0);
  const rlimit lowered{512, 512};
  ASSERT_EQ(::prlimit(s->pid(), RLIMIT_NOFILE, &lowered, nullptr), 0);

  const fs::path bare = make_roots("bare", kOther);
  for (int i = 0; i < 300; ++i) {
    SCOPED_TRACE(i);
    const int sock = connect_as(socket_, kOther);
    ASSERT_GE(sock, 0);
    ASSERT_EQ(request(sock, wire::Type::Register, bare), 0);
    ::close(sock);
  }
  EXPECT_TRUE(eventually([&] { return !fs::exists(journal_of(state_, bare)); }));

  for (int i = 0; i < 40; ++i) {
    SCOPED_TRACE(i);
    const fs::path folder = make_roots("marked-" + std::to_string(i), kOther);
    const int sock = connect_as(socket_, kOther);
    ASSERT_GE(sock, 0);
    const int status = request(sock, wire::Type::Register, folder);
    EXPECT_EQ(status, i < 32 ? 0 : EDQUOT);
    if (status == 0) {
      EXPECT_EQ(request(sock, wire::Type::Mark, make_file(folder / "f", kOther)), 0);
    }
    ::close(sock);
  }

  for (const uid_t uid : {kUser, uid_t{0}}) {
    SCOPED_TRACE(uid);
    Reader reader = start_cat(file, uid);
    const Read read = let_through(victim, reader);
    EXPECT_EQ(read.exit_code, 0) << read.err;
    EXPECT_EQ(read.out, "served");
  }
  const int another = agent(kUser, make_roots("second-roots", kUser));
  EXPECT_GE(another, 0);
  if (another >= 0) ::close(another);
  ::close(victim);
}

// A listener that cannot take a connection for want of descriptors waits before it tries
// again: it neither spins nor tells of every failed try. A spinning service would say so
// thousands of times a second; this one says it at most about once a second, counted against
// the time the test itself waited, so a slow machine can only make the count smaller.
TEST_F(ReadsServiceTest, AListenerOutOfDescriptorsWaitsBeforeItTriesAgain) {
  auto s = service();
  // The socket it says it is ready through is closed just after: a descriptor number freed
  // below the limit would take the connections. Its one socket is the listener before the
  // limit is set.
  std::string listener;
  {
    std::istringstream table(test::read_file("/proc/net/unix"));
    for (std::string line; std::getline(table, line);) {
      std::istringstream fields(line);
      std::string num, refs, protocol, flags, type, state, inode, path;
      if (fields >> num >> refs >> protocol >> flags >> type >> state >> inode >> path &&
          path == socket_.string() && state == "01") {
        listener = "socket:[" + inode + "]";
      }
    }
  }
  ASSERT_FALSE(listener.empty());
  const fs::path fds = "/proc/" + std::to_string(s->pid()) + "/fd";
  ASSERT_TRUE(eventually([&] {
    std::error_code ec;
    for (const auto& fd : fs::directory_iterator(fds, ec)) {
      const std::string target = fs::read_symlink(fd.path(), ec).string();
      if (target.starts_with("socket:") && target != listener) return false;
    }
    return !ec;
  }));
  // A new descriptor takes the lowest free number: with the limit there, none is left.
  std::vector<int> held;
  for (const auto& fd : fs::directory_iterator(fds)) {
    held.push_back(std::stoi(fd.path().filename().string()));
  }
  std::sort(held.begin(), held.end());
  rlim_t lowest_free = 0;
  for (const int fd : held) {
    if (static_cast<rlim_t>(fd) != lowest_free) break;
    ++lowest_free;
  }
  const rlimit none_left{lowest_free, lowest_free};
  ASSERT_EQ(::prlimit(s->pid(), RLIMIT_NOFILE, &none_left, nullptr), 0);
  const auto began = std::chrono::steady_clock::now();
  std::vector<int> waiting;
  for (int i = 0; i < 4; ++i) {
    const int sock = connect_as(socket_, 0);
    if (sock >= 0) waiting.push_back(sock);
  }
  ASSERT_FALSE(waiting.empty());
  const auto told = [&] {
    const std::string said = s->errors();
    std::size_t n = 0;
    for (auto at = said.find("cannot accept a connection"); at != std::string::npos;
         at = said.find("cannot accept a connection", at + 1)) {
      ++n;
    }
    return n;
  };
  ASSERT_TRUE(eventually([&] { return told() >= 2; })) << s->errors();
  const std::size_t times = told();
  const double waited =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  EXPECT_LE(static_cast<double>(times), waited + 2) << times << " in " << waited << " s";
  for (const int sock : waiting) ::close(sock);
}

}  // namespace
}  // namespace yavorn::test
