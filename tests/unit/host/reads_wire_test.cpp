// The reads wire's packets: a batch of marks carries its descriptors, and its reply one status
// per file; any other shape is malformed, and the descriptors that came with it are closed.
// The threads that pass a reader's access on ask for a short time slice.
#include "host/reads/reads_wire.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/reads_service.h"

namespace yavorn::host::reads_wire {
namespace {

std::size_t open_descriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    ++n;
  }
  return n;
}

class ReadsWire : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends_), 0);
  }
  void TearDown() override {
    ::close(ends_[0]);
    ::close(ends_[1]);
  }

  // `count` descriptors of /dev/null, closed by the caller.
  static std::vector<int> descriptors(std::size_t count) {
    std::vector<int> fds;
    for (std::size_t i = 0; i < count; ++i) fds.push_back(::open("/dev/null", O_PATH | O_CLOEXEC));
    return fds;
  }
  static void close_all(const std::vector<int>& fds) {
    for (const int fd : fds) ::close(fd);
  }

  int ends_[2] = {-1, -1};
};

TEST_F(ReadsWire, OnlyTheKnownShapesOfPacketArrive) {
  struct Case {
    const char* name;
    Type type;
    std::uint64_t count;
    std::size_t fds;
    std::vector<std::int32_t> statuses;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"a batch of marks", Type::Marks, 2, 2, {}, true},
      {"the largest batch", Type::Marks, kMostMarks, kMostMarks, {}, true},
      {"a batch with a file fewer than it counts", Type::Marks, 3, 2, {}, false},
      {"an empty batch", Type::Marks, 0, 0, {}, false},
      {"a batch with statuses", Type::Marks, 1, 1, {0}, false},
      {"a batch's reply", Type::Marked, 3, 0, {0, EPERM, 0}, true},
      {"a reply short of a status", Type::Marked, 3, 0, {0, EPERM}, false},
      {"a reply with a descriptor", Type::Marked, 1, 1, {0}, false},
      {"a single mark", Type::Mark, 0, 1, {}, true},
      {"a single mark with two files", Type::Mark, 0, 2, {}, false},
      {"a reply with statuses", Type::Reply, 0, 0, {0}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Message m;
    m.type = c.type;
    m.id = 9;
    m.count = c.count;
    const std::vector<int> fds = descriptors(c.fds);
    ASSERT_TRUE(send_packet(ends_[0], m, fds, c.statuses));
    close_all(fds);
    const std::size_t before = open_descriptors();
    Packet got;
    const Received received = receive_packet(ends_[1], got);
    if (!c.ok) {
      EXPECT_EQ(received, Received::Malformed);
      EXPECT_TRUE(got.fds.empty());
      EXPECT_EQ(open_descriptors(), before) << "a descriptor of a malformed packet kept";
      continue;
    }
    ASSERT_EQ(received, Received::Ok);
    EXPECT_EQ(got.message.type, c.type);
    EXPECT_EQ(got.message.id, 9u);
    EXPECT_EQ(got.fds.size(), c.fds);
    EXPECT_EQ(got.statuses, c.statuses);
    close_all(got.fds);
  }
}

// A Reopen carries its handle after the record, exactly `count` bytes padded with zeros to
// whole words, and no descriptor; the handle arrives as sent.
TEST_F(ReadsWire, AReopenCarriesItsHandleAndNothingElse) {
  for (const std::size_t size :
       {std::size_t{1}, std::size_t{8}, std::size_t{13}, kMostHandleBytes}) {
    SCOPED_TRACE(size);
    std::vector<std::uint8_t> handle(size);
    for (std::size_t i = 0; i < size; ++i) handle[i] = static_cast<std::uint8_t>(0xA0 + i);
    Message m;
    m.id = 7;
    m.offset = 1;
    ASSERT_TRUE(send_reopen(ends_[0], m, handle));
    Packet got;
    ASSERT_EQ(receive_packet(ends_[1], got), Received::Ok);
    EXPECT_EQ(got.message.type, Type::Reopen);
    EXPECT_EQ(got.message.id, 7u);
    EXPECT_EQ(got.message.offset, 1u);
    EXPECT_EQ(got.handle, handle);
    EXPECT_TRUE(got.statuses.empty());
  }
  EXPECT_FALSE(send_reopen(ends_[0], Message{}, {}));
  EXPECT_FALSE(send_reopen(ends_[0], Message{}, std::vector<std::uint8_t>(kMostHandleBytes + 1)));

  struct Case {
    const char* name;
    std::uint64_t count;
    std::vector<std::int32_t> words;
    std::size_t fds;
  };
  const std::vector<Case> cases = {
      {"no handle", 0, {}, 0},
      {"fewer words than the count needs", 8, {1}, 0},
      {"more words than the count needs", 4, {1, 2}, 0},
      {"a handle longer than any", kMostHandleBytes + 4,
       std::vector<std::int32_t>((kMostHandleBytes + 4) / 4, 1), 0},
      {"bytes in the padding", 3, {0x7F000001}, 0},
      {"a descriptor alongside", 4, {1}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Message m;
    m.type = Type::Reopen;
    m.count = c.count;
    const std::vector<int> fds = descriptors(c.fds);
    ASSERT_TRUE(send_packet(ends_[0], m, fds, c.words));
    close_all(fds);
    const std::size_t before = open_descriptors();
    Packet got;
    EXPECT_EQ(receive_packet(ends_[1], got), Received::Malformed);
    EXPECT_TRUE(got.handle.empty());
    EXPECT_EQ(open_descriptors(), before);
  }
}

// The one-descriptor reader takes a single mark as before and refuses a batch whole.
TEST_F(ReadsWire, TheSingleReaderRefusesABatch) {
  Message m;
  m.type = Type::Marks;
  m.count = 2;
  const std::vector<int> fds = descriptors(2);
  ASSERT_TRUE(send_packet(ends_[0], m, fds));
  close_all(fds);
  const std::size_t before = open_descriptors();
  Message got;
  int fd = -1;
  EXPECT_EQ(receive(ends_[1], got, fd), Received::Malformed);
  EXPECT_EQ(fd, -1);
  EXPECT_EQ(open_descriptors(), before);

  const std::vector<int> one = descriptors(1);
  m.type = Type::Mark;
  m.count = 0;
  ASSERT_TRUE(send(ends_[0], m, one[0]));
  close_all(one);
  ASSERT_EQ(receive(ends_[1], got, fd), Received::Ok);
  EXPECT_EQ(got.type, Type::Mark);
  EXPECT_GE(fd, 0);
  ::close(fd);
}

// A thread that asks for the short slice has it, and another thread keeps its own.
TEST(ReadsWireSlice, TheAskingThreadGetsTheShortSlice) {
  const auto before = test::scheduler_slice("/proc/thread-self/sched");
  if (!before) GTEST_SKIP() << "the kernel does not tell a thread's slice";
  if (*before == kShortSliceNs) GTEST_SKIP() << "the default slice is the short one here";
  std::optional<std::uint64_t> asked;
  std::thread([&] {
    ask_short_slice();
    asked = test::scheduler_slice("/proc/thread-self/sched");
  }).join();
  EXPECT_EQ(asked, kShortSliceNs);
  EXPECT_EQ(test::scheduler_slice("/proc/thread-self/sched"), before);
}

// A thread asking for the short slice keeps the policy and nice value it was started with: a
// batch or idle thread stays one, its share of the processor unchanged.
TEST(ReadsWireSlice, TheAskingThreadKeepsItsPolicyAndNiceValue) {
  struct Case {
    int policy;
    int nice;
  };
  for (const Case c : {Case{SCHED_BATCH, 5}, Case{SCHED_IDLE, 2}, Case{SCHED_OTHER, 3}}) {
    SCOPED_TRACE(c.policy);
    int policy = -1;
    int nice = -100;
    bool set = false;
    std::thread([&] {
      const sched_param none{};
      if (::sched_setscheduler(0, c.policy, &none) != 0) return;
      if (::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), c.nice) != 0) return;
      set = true;
      ask_short_slice();
      policy = ::sched_getscheduler(0);
      errno = 0;
      nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
    }).join();
    if (!set) GTEST_SKIP() << "the thread's policy cannot be set here";
    EXPECT_EQ(policy, c.policy);
    EXPECT_EQ(nice, c.nice);
  }
}

}  // namespace
}  // namespace yavorn::host::reads_wire
