// The server's line checks, replies, events, completions and shutdown, on
// the fake platform with test handlers.

#include <cmath>
#include <limits>
#include <thread>

#include <gtest/gtest.h>

#include "protocol/constants.h"
#include "protocol/server.h"
#include "support/fake_platform.h"

namespace zintu::voice::protocol::server_test {
namespace {

using nlohmann::json;
using testing::ServerFixture;

// "echo" answers with the params it received.
struct EchoFixture : ServerFixture {
  // The handler completes before it returns, which lets a test read the reply straight after
  // handle() without a run() of its own.
  EchoFixture() {
    server->register_op("echo", [](json params, Completion complete) { complete(json{{"params", params}}); });
  }
};

// Without a usable integer id there is nothing to address a reply to, and the answer is a
// protocol_error event. Once the id is known, a missing or unknown op is answered by an error
// reply that carries it. The whole text is compared, which also pins the key order and the
// escaping.
TEST(VoiceServerTest, EachLineGetsItsReplyOrProtocolError) {
  struct Case {
    std::string_view line;
    std::string_view want;
  };
  // A fractional id is cut toward zero: 7.9 is answered as 7 and -2.9 as -2. The id must also fit
  // a signed 64-bit integer: -9223372036854775808 is the smallest there is and is accepted, while
  // 9223372036854775808 is one above the largest and is refused, as are -9.3e18 and 1e300.
  const Case cases[] = {
      {R"({"id":3})", R"({"error":{"code":"invalid_request","message":"request has no op"},"id":3,"ok":false})"},
      {R"({"id":3,"op":7})", R"({"error":{"code":"invalid_request","message":"request has no op"},"id":3,"ok":false})"},
      {R"({"id":4,"op":"nope"})", R"({"error":{"code":"invalid_request","message":"unknown op nope"},"id":4,"ok":false})"},
      {R"({"id":4,"op":""})", R"({"error":{"code":"invalid_request","message":"unknown op "},"id":4,"ok":false})"},
      {"", R"({"event":"protocol_error","message":"request is not a JSON object"})"},
      {"[]", R"({"event":"protocol_error","message":"request is not a JSON object"})"},
      {R"("text")", R"({"event":"protocol_error","message":"request is not a JSON object"})"},
      {R"({"id":1,"op":"echo")", R"({"event":"protocol_error","message":"request is not a JSON object"})"},
      {R"({"id":"7","op":"echo"})", R"({"event":"protocol_error","message":"request has no integer id"})"},
      {R"({"id":null,"op":"echo"})", R"({"event":"protocol_error","message":"request has no integer id"})"},
      {R"({"id":true,"op":"echo"})", R"({"event":"protocol_error","message":"request has no integer id"})"},
      {R"({"op":"echo"})", R"({"event":"protocol_error","message":"request has no integer id"})"},
      {R"({"id":1e300,"op":"echo"})", R"({"event":"protocol_error","message":"request has no integer id"})"},
      {R"({"id":-9.3e18,"op":"echo"})", R"({"event":"protocol_error","message":"request has no integer id"})"},
      {R"({"id":9223372036854775808,"op":"echo"})", R"({"event":"protocol_error","message":"request has no integer id"})"},
      {R"({"id":7.9,"op":"echo"})", R"({"id":7,"ok":true,"result":{"params":{}}})"},
      {R"({"id":-2.9,"op":"echo"})", R"({"id":-2,"ok":true,"result":{"params":{}}})"},
      {R"({"id":7.0,"op":"echo"})", R"({"id":7,"ok":true,"result":{"params":{}}})"},
      {R"({"id":-9223372036854775808,"op":"echo"})", R"({"id":-9223372036854775808,"ok":true,"result":{"params":{}}})"},
      // Params that are not an object reach the handler as an empty one.
      {R"({"id":5,"op":"echo","params":[1]})", R"({"id":5,"ok":true,"result":{"params":{}}})"},
      {R"({"id":5,"op":"echo","params":null})", R"({"id":5,"ok":true,"result":{"params":{}}})"},
      {R"({"id":5,"op":"echo","params":"x"})", R"({"id":5,"ok":true,"result":{"params":{}}})"},
      // Of duplicate keys the last wins; other keys are ignored.
      {R"({"id":1,"id":2,"op":"echo","extra":true,"params":{"a":1,"a":2}})", R"({"id":2,"ok":true,"result":{"params":{"a":2}}})"},
      // Keys sorted at every depth; the slash escaped.
      {R"({"op":"echo","id":6,"params":{"z":{"b":[{"y":1,"x":"a/b"}],"a":null},"m":"/"}})",
       R"({"id":6,"ok":true,"result":{"params":{"m":"\/","z":{"a":null,"b":[{"x":"a\/b","y":1}]}}}})"},
      // Ill-formed UTF-8 arrives repaired (by the reader), and is answered.
      {"{\"id\":8,\"op\":\"echo\",\"params\":{\"t\":\"a\xEF\xBF\xBD\"}}",
       "{\"id\":8,\"ok\":true,\"result\":{\"params\":{\"t\":\"a\xEF\xBF\xBD\"}}}"},
  };
  for (const Case& c : cases) {
    // A new server for each case, because the comparison takes in everything written since the
    // fixture was made.
    EchoFixture f;
    f.handle(c.line);
    EXPECT_EQ(f.output.output(), std::string(c.want) + "\n") << c.line;
  }
}

// Both bounds are checked at their edge: the largest line and the deepest nesting allowed are
// answered, and one byte or one level more gets a protocol_error event without an id.
TEST(VoiceServerTest, LineLengthLimitAndNesting) {
  // Pads a string inside a valid request until the whole line has exactly size bytes. The size
  // must be at least the length of head and tail together, or the unsigned subtraction wraps round
  // to a huge count.
  const auto line_of = [](std::size_t size) {
    std::string head = R"({"id":1,"op":"echo","params":{"pad":")";
    const std::string tail = R"("}})";
    head.append(size - head.size() - tail.size(), 'x');
    return head + tail;
  };
  EchoFixture f;
  f.handle(line_of(kMaxLineBytes));
  f.handle(line_of(kMaxLineBytes + 1));
  const auto lines = f.output.output_lines();
  ASSERT_EQ(lines.size(), 2u);
  // Only the start is compared, and at most 40 characters are printed on failure, as the reply
  // repeats about a megabyte of padding.
  EXPECT_TRUE(lines[0].starts_with(R"({"id":1,"ok":true,)")) << lines[0].substr(0, 40);
  EXPECT_EQ(lines[1], R"({"event":"protocol_error","message":"request line exceeds 1048576 bytes"})");

  // Nesting deeper than the bound is refused before anything walks it: the
  // request and its params are two levels.
  ServerFixture deep;
  // Answers with an empty object, which keeps the nested params out of the expected reply.
  deep.server->register_op("ok", [](json, Completion complete) { complete(json::object()); });
  // Each bracket pair is one level: nested(2) gives [[]].
  const auto nested = [](std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); };
  // Two objects and kMaxJsonDepth - 2 arrays add up to the bound itself and pass. The next line
  // has one array more and is refused as a whole, hence the answer without its id 2.
  deep.handle(R"({"id":1,"op":"ok","params":{"a":)" + nested(kMaxJsonDepth - 2) + "}}");
  deep.handle(R"({"id":2,"op":"ok","params":{"a":)" + nested(kMaxJsonDepth - 1) + "}}");
  // The brackets balance, so depth is what sets this line apart from a plain array; a recursive
  // walk over 200000 levels could exhaust the stack.
  deep.handle(nested(200000));
  EXPECT_EQ(deep.output.output_lines(), (std::vector<std::string>{
                                            R"({"id":1,"ok":true,"result":{}})",
                                            R"({"event":"protocol_error","message":"request is not a JSON object"})",
                                            R"({"event":"protocol_error","message":"request is not a JSON object"})",
                                        }));
}

// The name given to event() wins over an "event" key among the fields: "other" does not show up in
// the output. The handler completes first and sends its event second, yet the event is written
// first, because the reply waits for its turn on the main queue.
TEST(VoiceServerTest, EventsCarryTheirNameAndAreWrittenBeforeALaterReply) {
  ServerFixture f;
  f.server->register_op("talk", [&f](json, Completion complete) {
    complete(json{{"done", true}});
    // Sent on the main thread right after the completion: written first.
    f.server->event("talk.said", {{"event", "other"}, {"text", "hi"}});
  });
  f.handle(R"({"id":1,"op":"talk"})");
  f.server->event("plain");
  f.run();
  EXPECT_EQ(f.output.output_lines(), (std::vector<std::string>{
                                         R"({"event":"talk.said","text":"hi"})",
                                         R"({"id":1,"ok":true,"result":{"done":true}})",
                                         R"({"event":"plain"})",
                                     }));
}

// A completion can be called more than once, and each call writes a reply with the same id, here a
// success and then an error. It can also be kept after the handler has returned and be called from
// another thread.
TEST(VoiceServerTest, CompletionsWriteOneReplyEachFromAnyThread) {
  ServerFixture f;
  Completion saved;
  f.server->register_op("twice", [](json, Completion complete) {
    complete(json::object());
    // Optional error fields are written when they are set: native_code and status appear in this
    // reply, while the domain and the locale, left unset, do not.
    complete(std::unexpected(HelperError{.code = "busy", .message = "again", .native_code = -3, .status = "x"}));
  });
  f.server->register_op("later", [&saved](json, Completion complete) { saved = std::move(complete); });
  f.handle(R"({"id":1,"op":"twice"})");
  f.handle(R"({"id":2,"op":"later"})");
  // Both lines come from "twice"; request 2 has no reply yet, as its completion is still in saved.
  EXPECT_EQ(f.output.output_lines().size(), 2u);
  // Joining before run() makes sure that the completion has been called by then, and the result
  // does not depend on thread timing.
  std::thread([&saved] { saved(json{{"n", 2}}); }).join();
  f.run();
  EXPECT_EQ(f.output.output_lines(), (std::vector<std::string>{
                                         R"({"id":1,"ok":true,"result":{}})",
                                         R"({"error":{"code":"busy","message":"again","native_code":-3,"status":"x"},"id":1,"ok":false})",
                                         R"({"id":2,"ok":true,"result":{"n":2}})",
                                     }));
}

// JSON has no NaN and no infinity, and the array passed to send() is not an object. The three
// cases go through a completion, an event and send(), and each leaves one log line and no output,
// which means that request 1 gets no reply at all.
TEST(VoiceServerTest, UnserializableMessagesAreDroppedWithALogLine) {
  ServerFixture f;
  f.server->register_op("nan", [](json, Completion complete) {
    complete(json{{"v", std::numeric_limits<double>::quiet_NaN()}});
  });
  f.handle(R"({"id":1,"op":"nan"})");
  f.server->event("bad", {{"v", -std::numeric_limits<double>::infinity()}});
  f.server->send(json::array({1}));
  f.run();
  EXPECT_EQ(f.output.output(), "");
  EXPECT_EQ(f.output.error(),
            "dropping unserializable message\ndropping unserializable message\ndropping unserializable message\n");
}

// Hooks run in the order in which they were added, and only for the first shutdown. Neither the
// call from inside the second hook nor the one after the end runs them again or adds another exit.
TEST(VoiceServerTest, ShutdownRunsHooksInOrderOnce) {
  ServerFixture f;
  std::vector<std::string> ran;
  f.server->on_shutdown().push_back([&] {
    ran.push_back("capture");
    f.server->event("capture.cancelled");
  });
  f.server->on_shutdown().push_back([&] {
    ran.push_back("speech");
    f.server->shutdown(0);  // a second shutdown while one runs does nothing
  });
  // There is no run() in this test: the hooks and the exit happen inside this call.
  f.server->shutdown(0);
  f.server->shutdown(0);
  EXPECT_EQ(ran, (std::vector<std::string>{"capture", "speech"}));
  EXPECT_EQ(f.process.exits, std::vector<int>{0});
  // What the hooks sent was written before the exit.
  EXPECT_EQ(f.output.output(), "{\"event\":\"capture.cancelled\"}\n");
}

// The order on the main queue decides. The shutdown is posted first and the reply takes its place
// behind it, so the process has already exited when the reply's turn comes.
TEST(VoiceServerTest, AReplyQueuedBehindTheShutdownIsNeverWritten) {
  ServerFixture f;
  Completion saved;
  f.server->register_op("later", [&saved](json, Completion complete) { saved = std::move(complete); });
  f.handle(R"({"id":1,"op":"later"})");
  // End of input queues the shutdown; the handler completes after that.
  f.queue.post([&f] { f.server->shutdown(0); });
  saved(json::object());
  f.run();
  EXPECT_EQ(f.process.exits, std::vector<int>{0});
  // In the test the code goes on after an exit, so what counts is the output as it stood at that
  // moment.
  EXPECT_EQ(f.output_at_exit, std::vector<std::string>{});
}

// The end of input shuts the server down only when each request read before it has had its first
// reply. Requests 1 and 2 are still open here; they are answered in reverse order, one of them
// from another thread, and the exit follows the last.
TEST(VoiceServerTest, EndOfInputWaitsForTheRepliesOfRequestsAlreadyRead) {
  ServerFixture f;
  std::vector<Completion> saved;
  f.server->register_op("later", [&saved](json, Completion complete) { saved.push_back(std::move(complete)); });
  f.server->register_op("twice", [](json, Completion complete) {
    complete(json::object());
    complete(json::object());
  });
  // This event comes last in the output at exit, which shows that the hooks run after the last
  // reply has been written.
  f.server->on_shutdown().push_back([&f] { f.server->event("capture.cancelled"); });
  f.handle(R"({"id":1,"op":"later"})");
  f.handle(R"({"id":2,"op":"later"})");
  f.handle(R"({"id":3,"op":"twice"})");
  f.server->end_of_input();
  f.run();
  // The second reply of "twice" does not stand for an unanswered request.
  EXPECT_TRUE(f.process.exits.empty());
  // The completions are stored in the order of the requests: saved[0] belongs to request 1 and
  // saved[1] to request 2.
  saved[1](json{{"n", 2}});
  f.run();
  // If the second reply of "twice" counted, three requests less three replies would leave 0 here,
  // and the server would exit before request 1 is answered.
  EXPECT_TRUE(f.process.exits.empty());
  std::thread([&saved] { saved[0](json{{"n", 1}}); }).join();
  f.run();
  EXPECT_EQ(f.process.exits, std::vector<int>{0});
  EXPECT_EQ(f.output_at_exit, (std::vector<std::string>{
                                  R"({"id":3,"ok":true,"result":{}})",
                                  R"({"id":3,"ok":true,"result":{}})",
                                  R"({"id":2,"ok":true,"result":{"n":2}})",
                                  R"({"id":1,"ok":true,"result":{"n":1}})",
                                  R"({"event":"capture.cancelled"})",
                              }));
}

// An open request can hold back the exit for kEndOfInputGrace and no longer. The unknown op
// "hello" gets its error reply at once and is not waited for; "later" is what keeps the server
// running.
TEST(VoiceServerTest, EndOfInputGivesUpOnARequestAfterTheGrace) {
  ServerFixture f;
  Completion saved;
  f.server->register_op("later", [&saved](json, Completion complete) { saved = std::move(complete); });
  f.handle(R"({"id":1,"op":"hello"})");
  f.handle(R"({"id":2,"op":"later"})");
  f.server->end_of_input();
  f.run();
  EXPECT_TRUE(f.process.exits.empty());
  // One millisecond short of the grace nothing may happen; the next millisecond reaches it exactly
  // and brings the exit.
  f.clock.advance(kEndOfInputGrace - std::chrono::milliseconds(1));
  f.run();
  EXPECT_TRUE(f.process.exits.empty());
  f.clock.advance(std::chrono::milliseconds(1));
  f.run();
  EXPECT_EQ(f.process.exits, std::vector<int>{0});
  // A completion called after the exit leads to no second exit, and its reply is not in the output
  // at exit.
  saved(json::object());
  f.run();
  EXPECT_EQ(f.process.exits, std::vector<int>{0});
  EXPECT_EQ(f.output_at_exit, (std::vector<std::string>{
                                  R"({"error":{"code":"invalid_request","message":"unknown op hello"},"id":1,"ok":false})",
                              }));

  // With nothing unanswered the end of input shuts down at once.
  ServerFixture idle;
  idle.server->end_of_input();
  EXPECT_EQ(idle.process.exits, std::vector<int>{0});
}

// A parent that is already gone shuts the server down inside watch_parent() and no watch is set
// up. A living parent is watched, and its exit is turned into a shutdown later.
TEST(VoiceServerTest, ParentWatch) {
  // On Unix an orphaned process is commonly adopted by process 1, so that parent id means the real
  // parent has ended; 0 is treated alike.
  for (const std::int64_t gone : {1, 0}) {
    ServerFixture f;
    f.process.parent = gone;
    f.server->watch_parent();
    EXPECT_EQ(f.process.exits, std::vector<int>{0}) << gone;
    EXPECT_TRUE(f.process.watched.empty());
  }
  ServerFixture f;
  f.server->watch_parent();
  // 77 is the parent id that the fixture reports unless a test sets another.
  EXPECT_EQ(f.process.watched, std::vector<std::int64_t>{77});
  f.run();
  EXPECT_TRUE(f.process.exits.empty());
  std::thread(f.process.parent_exit).join();  // the watch reports on its own thread
  EXPECT_TRUE(f.process.exits.empty());       // the shutdown runs on the main queue
  f.run();
  EXPECT_EQ(f.process.exits, std::vector<int>{0});
}

// The label is the identifier followed by ".write".
TEST(VoiceServerTest, WriteQueueIsLabelledWithTheIdentifier) {
  ServerFixture f;
  EXPECT_EQ(f.server->write_queue_label(), "dev.zintu.voice-helper.write");
}

}  // namespace
}  // namespace zintu::voice::protocol::server_test
