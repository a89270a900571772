// The writer: the one reader of the outgoing queue, writing each value as one line in push
// order, and ending silently when its output fails.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <thread>

#include "ipc/writer.h"
#include "unit/ipc/channel_fixture.h"

namespace yavorn::ipc {
namespace {

using testing::Pipe;

// Runs write_out on queues filled by the tests, first into this in-memory output, which can be
// made to fail, then through FdOutput into real pipes. The loop ends in two ways: the senders are
// released and the queue is drained, or a write fails, after which push returns false.
class RecordingOutput final : public Output {
 public:
  explicit RecordingOutput(std::size_t fail_after) : fail_after_(fail_after) {}
  bool write_all(std::string_view bytes) override {
    // A refused write leaves the count unchanged, so with a limit of 1 the second write and every
    // later one fail.
    if (writes_ == fail_after_) return false;
    ++writes_;
    text += bytes;
    return true;
  }
  void flush() override { ++flushes; }

  std::string text;
  std::size_t flushes = 0;

 private:
  std::size_t fail_after_;
  std::size_t writes_ = 0;
};

TEST(Writer, WritesEveryValueAsOneLineAndFlushesEach) {
  auto [sender, receiver] = make_event_queue();
  sender.push({{"event", "signed-out"}});
  // The line break inside the string comes out escaped, so the value still fills one line; keys
  // come out sorted.
  sender.push({{"b", "line\nbreak"}, {"a", 1}});
  sender.release();
  RecordingOutput output(100);
  write_out(receiver, output);
  EXPECT_EQ(output.text, "{\"event\":\"signed-out\"}\n{\"a\":1,\"b\":\"line\\nbreak\"}\n");
  EXPECT_EQ(output.flushes, 2u);
}

TEST(Writer, EndsAtTheFirstFailedWriteAndTheQueueDropsWhatFollows) {
  auto [sender, receiver] = make_event_queue();
  sender.push(1);
  sender.push(2);
  sender.push(3);
  RecordingOutput output(1);
  // Returns although a sender is still alive.
  write_out(receiver, output);
  EXPECT_EQ(output.text, "1\n");
  EXPECT_FALSE(sender.push(4));
}

TEST(Writer, EndsWhenStandardOutputIsClosed) {
  // With the default action, writing to a pipe that has no reader would kill the test process
  // instead of failing the write.
  std::signal(SIGPIPE, SIG_IGN);
  Pipe pipe;
  pipe.close_read();
  auto [sender, receiver] = make_event_queue();
  FdOutput output(pipe.write_end);
  std::thread writer([&] { write_out(receiver, output); });
  sender.push({{"id", nullptr}, {"ok", true}});
  writer.join();
  EXPECT_FALSE(sender.push({{"event", "status"}}));
}

TEST(Writer, KeepsPushOrderAndWholeLinesAcrossPushers) {
  Pipe pipe;
  auto [sender, receiver] = make_event_queue();
  FdOutput output(pipe.write_end);
  std::thread writer([&] { write_out(receiver, output); });
  testing::LineSource source(pipe.read_end);
  std::vector<std::thread> pushers;
  for (int p = 0; p < 2; ++p) {
    // Each pusher holds its own copy of the sender, gone once its thread is joined.
    pushers.emplace_back([p, events = sender] {
      for (int i = 0; i < 200; ++i)
        events.push({{"p", p}, {"i", i}, {"pad", std::string(500, 'x')}});
    });
  }
  for (auto& t : pushers) t.join();
  sender.release();
  std::array<int, 2> next{0, 0};
  for (int n = 0; n < 400; ++n) {
    const auto line = source.next();
    ASSERT_TRUE(line);
    const auto value = nlohmann::json::parse(*line);
    const int p = value["p"].get<int>();
    // Pushers may interleave freely, but each one's numbers must arrive as 0, 1, 2 and so on.
    EXPECT_EQ(value["i"].get<int>(), next[p]++);
  }
  writer.join();
  // Closing the write end lets the reader reach end of file.
  pipe.close_write();
  EXPECT_EQ(source.rest(), "");
}

}  // namespace
}  // namespace yavorn::ipc
