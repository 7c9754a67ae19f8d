/*
 * Runs an AcpConnection against a scripted agent, over two pipes within the test process or, in
 * the last test, over a real child process. Most tests put the agent's lines into the pipe before
 * making the call, so one thread is enough: the call writes its request, works through the waiting
 * lines until its own answer comes, and the test then reads back what the host wrote. Requests and
 * notifications met on the way are turned into replies on the shared stdin and events in the run
 * channel. Ids start at 0 on each connection, so a scripted answer must carry the id its call will
 * get.
 */
#include "zintu/protocol/acp_connection.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "zintu/json/reader.h"
#include "zintu/json/writer.h"

namespace zintu::providers::acp_connection_test {
namespace {

using namespace std::chrono_literals;

// Takes the value unchecked, so it is meant for literals known to be valid JSON.
json::Value parse(std::string_view text) { return json::parse_value(text).value(); }

// The agent's side of the pipes: what the host wrote, line by line, and what
// the agent says.
class Peer {
 public:
  Peer() {
    int to_agent[2], to_host[2];
    // Close-on-exec keeps these descriptors out of a child started elsewhere in the test binary;
    // an inherited write end would hold the pipe open, and the reader would not see its end.
    EXPECT_EQ(::pipe2(to_agent, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(to_host, O_CLOEXEC), 0);
    from_host_ = std::make_unique<LineReader>(UniqueFd(to_agent[0]));
    host_stdin = std::make_shared<SharedStdin>(UniqueFd(to_agent[1]));
    host_stdout = UniqueFd(to_host[0]);
    to_host_ = UniqueFd(to_host[1]);
  }
  // The pipe blocks when full, so a script larger than its capacity needs the host to be reading
  // at the same time. The ASSERT returns from this method only; the test itself runs on.
  void say(std::string_view text) { ASSERT_TRUE(write_pipe_all(to_host_.get(), text)); }
  // Closes the agent's write end. The host can still read what was said before, and then meets the
  // end of the output.
  void hang_up() { to_host_.reset(); }
  //! The next line the host wrote, without its line feed.
  std::string heard() {
    auto line = from_host_->read_line(kMaxProtocolLine);
    if (!line || !*line) return "<none>";
    std::string text = **line;
    if (text.ends_with('\n')) text.pop_back();
    return text;
  }

  // Shared so that a test can close it or send a cancel through the same object that the
  // connection writes to.
  std::shared_ptr<SharedStdin> host_stdin;
  // Empty once Fixture has moved it into the connection.
  UniqueFd host_stdout;

 private:
  std::unique_ptr<LineReader> from_host_;
  UniqueFd to_host_;
};

// Takes only what is already queued, since a wait of 0ms does not linger. Call it after acp_call
// has returned, when the events of that call are in the channel.
std::vector<RunEvent> drain(RunEventReceiver& r) {
  std::vector<RunEvent> out;
  for (;;) {
    auto got = r.recv_for(0ms);
    if (got.status != RunEventReceiver::Status::Event) return out;
    out.push_back(std::move(*got.event));
  }
}

// The member order matters: the connection is built from peer and run_session, so it must be
// declared after both, and it is then destroyed before them.
struct Fixture {
  Peer peer;
  SessionIdCell run_session;
  RunEventChannel channel = RunEventChannel::create();
  AcpConnection connection{std::move(peer.host_stdout), peer.host_stdin, run_session,
                           AcpPolicy{false, domain::Permission::Workspace, "/w/p"}};
};

// The lines before the first call show what a waiting call passes over. The stray answer carries
// id 1 while the call waits for id 0; it is dropped and not kept, or the second call, which gets
// id 1, would return it instead of its own answer.
TEST(AcpConnectionTest, RequestIdsStrayAnswersAndErrors) {
  Fixture f;
  // The agent answers after a stray response, a blank line, a CRLF line and
  // a line that is not JSON-RPC.
  f.peer.say("{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{\"stray\":true}}\n\n\r\nnot json\r\n");
  f.peer.say("{\"jsonrpc\":\"2.0\",\"id\":0,\"result\":{\"protocolVersion\":1}}\r\n");
  auto first = f.connection.acp_call("initialize", parse(R"({"protocolVersion":1})"), f.channel.sender);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(*first, parse(R"({"protocolVersion":1})"));
  EXPECT_EQ(f.peer.heard(), R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":1}})");

  // A result beside a null error is an error answer.
  f.peer.say(R"({"id":1,"result":{},"error":null})" "\n");
  // The null error has no message to quote, so the text falls back to "unknown error" behind the
  // name of the method.
  auto second = f.connection.acp_call("session/new", json::Object(), f.channel.sender);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "provider protocol error: session/new failed: unknown error");
  f.peer.say(R"({"id":2,"error":{"code":-32000,"message":"no such model"}})" "\n");
  // Unlike acp_call, acp_request hands an error answer back as a value with is_error set, so the
  // caller can look at the code and message itself.
  auto third = f.connection.acp_request("session/set_model", json::Object(), f.channel.sender);
  ASSERT_TRUE(third);
  EXPECT_TRUE(third->is_error);
  EXPECT_EQ(third->value, parse(R"({"code":-32000,"message":"no such model"})"));
  // An answer with neither result nor error counts as a success whose value is null.
  f.peer.say(R"({"id":3})" "\n");
  EXPECT_EQ(f.connection.acp_call("x", json::Value(), f.channel.sender).value(), json::Value());

  // The end of the agent's output before the answer.
  f.peer.hang_up();
  // The request can still be written, because the peer keeps its reading end open; the call fails
  // on the read side, and the message names the method left unanswered.
  auto closed = f.connection.acp_call("session/prompt", json::Object(), f.channel.sender);
  EXPECT_EQ(closed.error().message(),
            "provider protocol error: agent closed its output before responding to session/prompt");
}

TEST(AcpConnectionTest, IdsMoveOnAfterAFailedWrite) {
  Fixture f;
  // The agent says nothing here and its output stays open, so the call must fail on the write; if
  // it went on to wait for an answer, the test would hang.
  close_child_stdin(*f.peer.host_stdin);
  EXPECT_EQ(f.connection.acp_call("initialize", json::Object(), f.channel.sender).error().message(),
            "provider protocol error: stdin already closed");
  Fixture g;
  // Both answers are waiting before the first call. That call must stop at id 0 and leave the line
  // with id 1 for the next one.
  g.peer.say(R"({"id":0,"result":1})" "\n" R"({"id":1,"result":2})" "\n");
  EXPECT_EQ(g.connection.acp_call("a", json::Value(), g.channel.sender).value(), json::Value(1));
  EXPECT_EQ(g.connection.acp_call("b", json::Value(), g.channel.sender).value(), json::Value(2));
  // Null params are written out as null and not left out.
  EXPECT_EQ(g.peer.heard(), R"({"jsonrpc":"2.0","id":0,"method":"a","params":null})");
  EXPECT_EQ(g.peer.heard(), R"({"jsonrpc":"2.0","id":1,"method":"b","params":null})");
}

// The messages below are queued ahead of the answer to id 0, so the one acp_call has to deal with
// each of them before it can return. The replies are checked in the order in which the agent
// asked.
TEST(AcpConnectionTest, ServesTheAgentWhileWaiting) {
  Fixture f;
  // The id is a string and must come back as one. An unsupported method gets an error reply, so
  // the agent is not left waiting for it.
  f.peer.say(R"({"jsonrpc":"2.0","id":"fs-1","method":"fs/read_text_file","params":{"path":"/etc/passwd"}})" "\n");
  // The path lies inside /w/p, so the edit is allowed, and the one-time option is chosen although
  // the lasting one is listed first.
  f.peer.say(R"({"jsonrpc":"2.0","id":7,"method":"session/request_permission","params":{"sessionId":"s1",)"
             R"("toolCall":{"toolCallId":"t","kind":"edit","locations":[{"path":"/w/p/a.txt"}]},)"
             R"("options":[{"optionId":"always","kind":"allow_always"},{"optionId":"once","kind":"allow_once"}]}})" "\n");
  // The path begins with /w/p but leaves it through the dot-dot step, so the edit is refused. No
  // reject option is offered, and the reply therefore becomes "cancelled" instead of picking
  // "yes".
  f.peer.say(R"({"jsonrpc":"2.0","id":8,"method":"session/request_permission","params":{)"
             R"("toolCall":{"kind":"edit","locations":[{"path":"/w/p/../q"}]},)"
             R"("options":[{"optionId":"yes","kind":"allow_once"}]}})" "\n");
  f.peer.say(R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"s1","update":)"
             R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"Hi"}}}})" "\n");
  // This update has its fields directly in params, without an inner update object, and its content
  // is a bare string. Both shapes are accepted.
  f.peer.say(R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"s1",)"
             R"("sessionUpdate":"agent_message_chunk","content":"!"}})" "\n");
  // An unknown notification leaves no event behind and does not stop the call.
  f.peer.say(R"({"jsonrpc":"2.0","method":"other/notice","params":{}})" "\n");
  f.peer.say(R"({"id":0,"result":{"stopReason":"end_turn"}})" "\n");
  auto r = f.connection.acp_call("session/prompt", json::Object(), f.channel.sender);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(f.peer.heard(), R"({"jsonrpc":"2.0","id":0,"method":"session/prompt","params":{}})");
  EXPECT_EQ(f.peer.heard(),
            R"({"jsonrpc":"2.0","id":"fs-1","error":{"code":-32601,"message":"method not supported by the Zintu client"}})");
  EXPECT_EQ(f.peer.heard(), R"({"jsonrpc":"2.0","id":7,"result":{"outcome":{"outcome":"selected","optionId":"once"}}})");
  EXPECT_EQ(f.peer.heard(), R"({"jsonrpc":"2.0","id":8,"result":{"outcome":{"outcome":"cancelled"}}})");
  // Several messages name s1, but the session id is reported once, ahead of the text.
  EXPECT_EQ(drain(f.channel.receiver),
            (std::vector<RunEvent>{RunEvent{RunEvent::SessionId{"s1"}}, RunEvent{RunEvent::Text{"Hi"}},
                                   RunEvent{RunEvent::Text{"!"}}}));
  EXPECT_EQ(f.run_session.get(), "s1");
  EXPECT_EQ(f.connection.turn.answer_text, "Hi!");
}

TEST(AcpConnectionTest, LoadingDropsReplayedUpdates) {
  Fixture f;
  // The flag is the caller's to set before session/load and to clear after it. While it is set, an
  // update changes neither the events, the session id nor the answer text, so old output does not
  // count towards the new turn.
  f.connection.loading = true;
  f.peer.say(R"({"method":"session/update","params":{"sessionId":"old","update":)"
             R"({"sessionUpdate":"agent_message_chunk","content":"replayed"}}})" "\n");
  f.peer.say(R"({"id":0,"result":null})" "\n");
  ASSERT_TRUE(f.connection.acp_call("session/load", json::Object(), f.channel.sender));
  f.connection.loading = false;
  EXPECT_TRUE(drain(f.channel.receiver).empty());
  EXPECT_EQ(f.run_session.get(), std::nullopt);
  EXPECT_EQ(f.connection.turn.answer_text, "");
}

TEST(AcpConnectionTest, CancelSession) {
  Fixture f;
  SessionIdCell hook_session;
  // Cancelling needs just the session cell and the shared stdin, not the connection. With no id in
  // the cell it fails without writing: the first line heard below is the later, successful cancel.
  auto early = cancel_session(hook_session, *f.peer.host_stdin);
  EXPECT_EQ(early.error().message(), "provider protocol error: no ACP session to cancel yet");
  hook_session.set("s-42");
  ASSERT_TRUE(cancel_session(hook_session, *f.peer.host_stdin));
  EXPECT_EQ(f.peer.heard(), R"({"jsonrpc":"2.0","method":"session/cancel","params":{"sessionId":"s-42"}})");
  // The whole text of the inner error is kept, which is why the prefix appears twice.
  EXPECT_EQ(model_selection_error("gpt-x", LaunchError::protocol("session/set_model failed: nope")).message(),
            "provider protocol error: could not select model `gpt-x`: provider protocol error: session/set_model "
            "failed: nope");
}

TEST(AcpConnectionTest, CancelNeverSplitsALine) {
  Fixture f;
  SessionIdCell hook_session("s-1");
  // With option ids of 2000 bytes, 300 requests come to over 600,000 bytes each way, far more than
  // a pipe holds by default. Agent and listener therefore need threads of their own; otherwise
  // both sides would block on full pipes.
  constexpr int kRequests = 300;
  // The agent floods permission requests; its answer comes last.
  std::jthread agent([&] {
    for (int i = 0; i < kRequests; ++i) {
      f.peer.say(fmt::format(R"({{"id":{},"method":"session/request_permission","params":{{"toolCall":{{"kind":"read"}},)"
                             R"("options":[{{"optionId":"ok-{}","kind":"allow_once"}}]}}}})"
                             "\n",
                             i + 100, std::string(2000, 'x')));
    }
    f.peer.say(R"({"id":0,"result":{}})" "\n");
  });
  std::jthread canceller([&] {
    // Competes with the permission replies for the same stdin. The ASSERT leaves only this lambda.
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(cancel_session(hook_session, *f.peer.host_stdin));
  });
  std::vector<std::string> lines;
  std::jthread listener([&] {
    // Counts exactly what the host writes: 300 replies, 100 cancels and the session/prompt request
    // make 401 lines. One more read would block.
    for (int i = 0; i < kRequests + 100 + 1; ++i) lines.push_back(f.peer.heard());
  });
  ASSERT_TRUE(f.connection.acp_call("session/prompt", json::Object(), f.channel.sender));
  // Both joins must come before lines is read: the listener fills it without a lock.
  canceller.join();
  listener.join();
  int cancels = 0, answers = 0;
  for (const std::string& line : lines) {
    auto parsed = json::parse_value(line);
    // Two messages mixed within one line would not parse as JSON, so this check is what detects a
    // split line.
    ASSERT_TRUE(parsed) << line.substr(0, 120);
    if (line.find("session/cancel") != std::string::npos) ++cancels;
    if (line.find("\"outcome\":\"selected\"") != std::string::npos) ++answers;
  }
  EXPECT_EQ(cancels, 100);
  EXPECT_EQ(answers, kRequests);
}

// The same exchange with a real process, whose stderr gives back the lines it received.
TEST(AcpConnectionTest, ScriptedAgentProcess) {
  const std::string peer = std::string(ZINTU_PROVIDERS_FAKES) + "/acp-peer";
  terminal::ProcessCommand command{peer, {peer}, {"PATH=/usr/bin:/bin"}, "/"};
  auto child = spawn_piped(command, false, false);
  ASSERT_TRUE(child) << child.error().message();
  SessionIdCell run_session;
  RunEventChannel channel = RunEventChannel::create();
  auto writer = std::make_shared<SharedStdin>(std::move(child->stdin_fd));
  AcpConnection connection(std::move(child->stdout_fd), writer, run_session,
                           AcpPolicy{true, domain::Permission::Workspace, "/w"});
  EXPECT_EQ(connection.acp_call("initialize", parse(R"({"protocolVersion":1})"), channel.sender).value(),
            parse(R"({"protocolVersion":1})"));
  EXPECT_EQ(connection.acp_call("session/new", json::Object(), channel.sender).value(),
            parse(R"({"sessionId":"s-1"})"));
  auto prompt = connection.acp_call("session/prompt", parse(R"({"sessionId":"s-1"})"), channel.sender);
  ASSERT_TRUE(prompt) << prompt.error().message();
  EXPECT_EQ(*prompt, parse(R"({"stopReason":"end_turn"})"));
  // The text shows that the permission reply reached the agent before it finished the prompt.
  EXPECT_EQ(drain(channel.receiver),
            (std::vector<RunEvent>{RunEvent{RunEvent::SessionId{"s-1"}}, RunEvent{RunEvent::Text{"chose yes"}}}));
  EXPECT_EQ(run_session.get(), "s-1");
  // Must come before waitpid: an agent still reading its stdin would not exit, and the wait would
  // not end.
  close_child_stdin(*writer);
  int status = 0;
  ASSERT_EQ(::waitpid(child->pid, &status, 0), child->pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // What the client wrote, in order.
  UniqueFd err = std::move(child->stderr_fd);
  // Read only after the child has exited, so the log has to fit into the pipe; a longer one would
  // block the child while the test waits for it.
  LineReader log(std::move(err));
  std::vector<std::string> lines;
  while (auto line = read_nonblank_line(log).value()) lines.push_back(*line);
  // Ids 0 to 2 are the client's own, while "perm-1" and 99 were chosen by the agent and are echoed
  // with their types unchanged.
  EXPECT_EQ(lines, (std::vector<std::string>{
                       R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":1}})",
                       R"({"jsonrpc":"2.0","id":1,"method":"session/new","params":{}})",
                       R"({"jsonrpc":"2.0","id":2,"method":"session/prompt","params":{"sessionId":"s-1"}})",
                       R"({"jsonrpc":"2.0","id":"perm-1","result":{"outcome":{"outcome":"selected","optionId":"yes"}}})",
                       R"({"jsonrpc":"2.0","id":99,"error":{"code":-32601,"message":"method not supported by the Zintu client"}})",
                   }));
}

}  // namespace
}  // namespace zintu::providers::acp_connection_test
