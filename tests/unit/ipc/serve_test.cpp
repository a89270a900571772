// The control channel's main loop over pipes standing in for standard input and output: one
// reply per request line in order, the ways the channel ends, and a closed standard output.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <thread>

#include "ipc/channel_io.h"
#include "ipc/serve.h"
#include "unit/engine/engine_fixture.h"
#include "unit/ipc/channel_fixture.h"

namespace yavorn::ipc {
namespace {

using namespace std::chrono_literals;
using testing::LineSource;
using testing::Pipe;

class Serve : public engine::testing::EngineTest {
 protected:
  void start() {
    agent = std::thread([this] {
      serve(input.read_end, output.write_end, engine, {.interval = 1h, .watch_period = 1h});
      // The agent's own ends, as the process would close them on exit.
      output.close_write();
      ended = true;
    });
  }
  void finish() {
    if (agent.joinable()) agent.join();
  }
  ~Serve() override {
    input.close_write();
    finish();
  }

  Pipe input;
  Pipe output;
  LineSource replies{output.read_end};
  std::atomic<bool> ended{false};
  std::thread agent;
};

const std::string kStatusSignedOut =
    R"({"id":1,"ok":true,"result":{"apiBase":"http://127.0.0.1:9/api/","lastError":null,)"
    R"("launchSummary":null,"organisations":[],"refusedUploads":[],"signedIn":false,)"
    R"("syncing":false,"transfers":[],"withdrawals":[]}})"
    "\n";

TEST_F(Serve, AnswersEachRequestLineInOrder) {
  start();
  input.write("{\"id\":1,\"cmd\":\"status\"}\n");
  EXPECT_EQ(replies.next(), kStatusSignedOut);
  input.write(
      "\n   \t\n\r\n\xc2\xa0\n"
      "{\"cmd\":\"nope\"}\r\n"
      "{\"id\":\"abc\",\"cmd\":\"sync.now\"}\n"
      "{\"cmd\":\"sync.now\",\"id\":null}\n"
      "{\"id\":7,\"cmd\":\"pin.set\",\"organisationId\":\"o\",\"path\":\"p\",\"pinned\":true}\n"
      "\xef\xbb\xbf{\"cmd\":\"status\"}\n"
      "{\"id\":{\"b\":1,\"a\":2,\"a\":3},\"cmd\":\"sync.now\"}\n"
      "{\"id\":5,\"cmd\":\"status\",\"id\":6}\n");
  EXPECT_EQ(replies.next(),
            "{\"error\":\"bad request: unknown variant `nope`, expected one of "
            "`credential.set`, `credential.clear`, `drive.remove`, `status`, `sync.now`, "
            "`selective.set`, `pin.set`, `shutdown` at line 1 column 14\",\"id\":null,"
            "\"ok\":false}\n");
  EXPECT_EQ(replies.next(), "{\"id\":\"abc\",\"ok\":true,\"result\":{\"woken\":true}}\n");
  EXPECT_EQ(replies.next(), "{\"id\":null,\"ok\":true,\"result\":{\"woken\":true}}\n");
  // A command that fails is answered with its error and the request's id.
  const auto failed = nlohmann::json::parse(*replies.next());
  EXPECT_EQ(failed["id"], 7);
  EXPECT_EQ(failed["ok"], false);
  EXPECT_TRUE(failed["error"].is_string());
  // A byte-order mark is not white space.
  EXPECT_EQ(replies.next(),
            "{\"error\":\"bad request: expected value at line 1 column 1\",\"id\":null,"
            "\"ok\":false}\n");
  EXPECT_EQ(replies.next(), "{\"id\":{\"a\":3,\"b\":1},\"ok\":true,\"result\":{\"woken\":true}}\n");
  // An id read before the fault is not echoed.
  EXPECT_EQ(replies.next(),
            "{\"error\":\"bad request: duplicate field `id` at line 1 column 27\",\"id\":null,"
            "\"ok\":false}\n");
  input.close_write();
  finish();
  EXPECT_EQ(replies.rest(), "");
}

TEST_F(Serve, ShutdownEndsTheChannelWithStandardInputStillOpen) {
  start();
  input.write("{\"id\":9,\"cmd\":\"shutdown\"}\n{\"id\":10,\"cmd\":\"status\"}\n");
  EXPECT_EQ(replies.next(), "{\"id\":9,\"ok\":true,\"result\":{\"shuttingDown\":true}}\n");
  finish();
  EXPECT_TRUE(ended);
  // The line after the shutdown was never read.
  EXPECT_EQ(replies.rest(), "");
}

TEST_F(Serve, EverythingQueuedBeforeTheEndIsWritten) {
  slot->set(client_for("http://127.0.0.1:9/api/"));
  start();
  // The first pass finds nothing listening at the service's address; its error event precedes
  // the shutdown's reply.
  const auto event = nlohmann::json::parse(*replies.next());
  EXPECT_EQ(event["event"], "error");
  input.write("{\"cmd\":\"shutdown\"}");
  input.close_write();
  EXPECT_EQ(replies.next(), "{\"id\":null,\"ok\":true,\"result\":{\"shuttingDown\":true}}\n");
  finish();
  EXPECT_EQ(replies.rest(), "");
}

TEST_F(Serve, ALastLineWithoutLineFeedIsAnsweredAndEndsTheChannel) {
  start();
  input.write("{\"id\":2,\"cmd\":\"sync.now\"}");
  input.close_write();
  EXPECT_EQ(replies.next(), "{\"id\":2,\"ok\":true,\"result\":{\"woken\":true}}\n");
  finish();
  EXPECT_EQ(replies.rest(), "");
}

TEST_F(Serve, ALineOverTheLimitIsRefusedAndTheNextOneAnswered) {
  start();
  std::thread feeder([this] {
    // Bytes that would be a valid request, and that are never read as one.
    input.write("{\"id\":1,\"cmd\":\"shutdown\",\"x\":\"");
    input.write(std::string(kMaxRequestLine, 'x'));
    input.write("\"}\n{\"id\":2,\"cmd\":\"sync.now\"}\n");
  });
  EXPECT_EQ(replies.next(),
            "{\"error\":\"bad request: request line longer than the limit of 16777216 bytes\","
            "\"id\":null,\"ok\":false}\n");
  EXPECT_EQ(replies.next(), "{\"id\":2,\"ok\":true,\"result\":{\"woken\":true}}\n");
  feeder.join();
  input.close_write();
  finish();
  EXPECT_EQ(replies.rest(), "");
}

TEST_F(Serve, ALineThatIsNotUtf8EndsTheChannelWithoutAReply) {
  start();
  input.write("{\"id\":1,\"cmd\":\"sync.now\"}\n{\"cmd\":\"st\xff\"}\n{\"cmd\":\"status\"}\n");
  EXPECT_EQ(replies.next(), "{\"id\":1,\"ok\":true,\"result\":{\"woken\":true}}\n");
  finish();
  EXPECT_TRUE(ended);
  EXPECT_EQ(replies.rest(), "");
}

TEST_F(Serve, AClosedStandardOutputLeavesTheAgentServingUntilInputEnds) {
  output.close_read();
  start();
  input.write("{\"cmd\":\"status\"}\n{\"cmd\":\"sync.now\"}\n");
  for (int i = 0; i < 20; ++i) input.write("{\"cmd\":\"status\"}\n");
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(ended);
  input.close_write();
  finish();
  EXPECT_TRUE(ended);
}

TEST_F(Serve, AClosedStandardOutputAlsoLetsShutdownEndTheAgent) {
  output.close_read();
  start();
  input.write("{\"cmd\":\"status\"}\n{\"cmd\":\"shutdown\"}\n");
  finish();
  EXPECT_TRUE(ended);
}

}  // namespace
}  // namespace yavorn::ipc
