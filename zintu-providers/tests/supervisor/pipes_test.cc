#include "zintu/supervisor/pipes.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <optional>
#include <thread>
#include <vector>

namespace zintu::providers::pipes_test {
namespace {

using namespace std::chrono_literals;

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};
Pipe make_pipe() {
  int fds[2];
  EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  return {UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// Records every call; each line becomes a Text record, and "sid:X" sets the
// session id.
class RecordingParser : public RunEventParser {
 public:
  void parse_line(std::string_view line, std::vector<RunEvent>& events) override {
    lines.emplace_back(line);
    if (line.starts_with("sid:")) sid = std::string(line.substr(4));
    events.push_back(RunEvent{RunEvent::Text{std::string(line)}});
  }
  void finish(std::vector<RunEvent>& events) override {
    ++finished;
    events.push_back(RunEvent{RunEvent::FinalText{"done"}});
  }
  std::optional<std::string> session_id() const override { return sid; }

  std::vector<std::string> lines;
  int finished = 0;
  std::optional<std::string> sid;
};

struct Read {
  bool failed;
  std::vector<std::string> lines;
  std::vector<RunEvent> events;
  std::optional<std::string> session;
};

// Feeds `output` through a real pipe from a writer thread.
Read read_output(std::string output) {
  Pipe p = make_pipe();
  std::jthread writer([fd = std::move(p.write), output]() mutable {
    std::string_view rest = output;
    while (!rest.empty()) {
      const ssize_t n = ::write(fd.get(), rest.data(), std::min<std::size_t>(rest.size(), 65536));
      if (n <= 0) break;
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
  });
  RunEventChannel channel = RunEventChannel::create();
  RecordingParser parser;
  SessionIdCell session;
  const bool failed = read_stdout_lines(std::move(p.read), parser, session, channel.sender);
  writer.join();
  EXPECT_EQ(parser.finished, 1);
  {
    RunEventSender gone = std::move(channel.sender);
  }
  std::vector<RunEvent> events;
  while (auto e = channel.receiver.recv()) events.push_back(std::move(*e));
  return {failed, parser.lines, std::move(events), session.get()};
}

TEST(PipesTest, LineFraming) {
  struct Case {
    std::string output;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"a\r\n", {"a"}},
      {"a\r\r\n", {"a"}},
      {"a\rb\n", {"a\rb"}},
      {"   \n", {"   "}},
      {"\r\n\n\nx\n", {"x"}},
      {"one\ntwo", {"one", "two"}},
      {"", {}},
      {"f\xff\n", {"f\uFFFD"}},
      {"ok\nf\xff\nok\n", {"ok", "f\uFFFD", "ok"}},
      // A character cut by the end of a read is whole in its line.
      {std::string(65535, 'a') + "\u00e9\nok\n", {std::string(65535, 'a') + "\u00e9", "ok"}},
      {std::string(20000, 'l') + "\n" + "short\n", {std::string(20000, 'l'), "short"}},
  };
  for (const Case& c : cases) {
    Read r = read_output(c.output);
    EXPECT_FALSE(r.failed) << c.output.substr(0, 20);
    EXPECT_EQ(r.lines, c.lines) << c.output.substr(0, 20);
    ASSERT_EQ(r.events.size(), c.lines.size() + 1);
    EXPECT_EQ(r.events.back(), (RunEvent{RunEvent::FinalText{"done"}}));
  }
}

TEST(PipesTest, LineBound) {
  Read ok = read_output(std::string(kMaxStdoutLine - 1, 'x') + "\n");
  EXPECT_FALSE(ok.failed);
  ASSERT_EQ(ok.lines.size(), 1u);
  EXPECT_EQ(ok.lines[0].size(), kMaxStdoutLine - 1);

  Read over = read_output("first\n" + std::string(kMaxStdoutLine, 'x') + "\nlater\n");
  EXPECT_TRUE(over.failed);
  EXPECT_EQ(over.lines, std::vector<std::string>{"first"});
  ASSERT_EQ(over.events.size(), 3u);
  EXPECT_EQ(over.events[1], (RunEvent{RunEvent::Error{"stdout read failed: stdout line exceeds 16 MiB"}}));
  EXPECT_EQ(over.events[2], (RunEvent{RunEvent::FinalText{"done"}}));
}

TEST(PipesTest, ReadFailureAndSessionId) {
  // A descriptor that cannot be read fails at once; finish still runs.
  Pipe p = make_pipe();
  RunEventChannel channel = RunEventChannel::create();
  RecordingParser parser;
  SessionIdCell session("resumed");
  EXPECT_TRUE(read_stdout_lines(std::move(p.write), parser, session, channel.sender));
  EXPECT_EQ(parser.finished, 1);
  auto first = channel.receiver.recv();
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, (RunEvent{RunEvent::Error{"stdout read failed: Bad file descriptor (os error 9)"}}));
  EXPECT_EQ(session.get(), "resumed");

  Read r = read_output("hello\nsid:s-1\nmore\n");
  EXPECT_EQ(r.session, "s-1");
}

TEST(PipesTest, StderrTailKeepsTheLast4096Bytes) {
  Pipe p = make_pipe();
  StderrTail tail;
  std::jthread writer([fd = std::move(p.write)]() mutable {
    const std::string text = std::string(903, 'x') + "\u20ac" + std::string(4095, 'e');  // 5001 bytes
    ASSERT_EQ(::write(fd.get(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
  });
  read_stderr_tail(std::move(p.read), tail);
  // The first kept byte is the last of the three of the euro sign.
  EXPECT_EQ(tail.text(), "\uFFFD" + std::string(4095, 'e'));
}

TEST(PipesTest, StderrLinesGoToTheirReader) {
  Pipe p = make_pipe();
  StderrTail tail;
  const std::string overlong(kMaxStderrLine + 10, 'o');
  std::jthread writer([fd = std::move(p.write), overlong]() mutable {
    const std::string text = "log: retry one\nplain\r\n" + overlong + "\nlog: hidden\nlog: noted\nlast without end";
    std::string_view rest = text;
    while (!rest.empty()) {
      const ssize_t n = ::write(fd.get(), rest.data(), std::min<std::size_t>(rest.size(), 1000));
      ASSERT_GT(n, 0);
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
  });
  RunEventChannel channel = RunEventChannel::create();
  auto sink = std::make_shared<StderrEventSink>(channel.sender);
  { RunEventSender mine = std::move(channel.sender); }
  std::vector<std::string> seen;
  const StderrLineReader reader = [&](std::string_view line) {
    seen.emplace_back(line);
    StderrLine read;
    if (line.starts_with("log: ")) {
      read.keep = false;
      if (line.ends_with("one")) read.event = RunEvent{RunEvent::Retrying{std::string(line.substr(5))}};
      if (line.ends_with("noted")) read.note = "what it told";
    }
    return read;
  };
  read_stderr_tail(std::move(p.read), tail, reader, sink);
  writer.join();
  // The overlong line is not shown; a line without end is, at the end.
  EXPECT_EQ(seen, (std::vector<std::string>{"log: retry one", "plain", "log: hidden", "log: noted", "last without end"}));
  // The tail holds what was kept, in order: the hidden log lines are not in
  // it, a noted one is in it as its note.
  const std::string kept = "plain\r\n" + overlong + "\nwhat it told\nlast without end";
  EXPECT_EQ(tail.text(), kept.substr(kept.size() - StderrTail::kCapacity));
  sink->send(RunEvent{RunEvent::Retrying{"sent before closing"}});
  sink->close();
  sink->send(RunEvent{RunEvent::Retrying{"dropped"}});
  EXPECT_EQ(channel.receiver.recv(), (RunEvent{RunEvent::Retrying{"retry one"}}));
  EXPECT_EQ(channel.receiver.recv(), (RunEvent{RunEvent::Retrying{"sent before closing"}}));
  // The sink held the last sender: closed, the channel ends.
  EXPECT_EQ(channel.receiver.recv(), std::nullopt);
}

TEST(PipesTest, StdinPayload) {
  for (std::optional<std::string> payload : {std::optional<std::string>(), std::optional<std::string>("prompt\n")}) {
    Pipe p = make_pipe();
    write_stdin_payload(std::move(p.write), payload);
    char buf[64];
    const ssize_t n = ::read(p.read.get(), buf, sizeof buf);
    EXPECT_EQ(std::string(buf, static_cast<std::size_t>(std::max<ssize_t>(n, 0))), payload.value_or(""));
    EXPECT_EQ(::read(p.read.get(), buf, sizeof buf), 0) << "end of input after the payload";
  }
  // A reader that is gone does not end the writer, nor the process.
  Pipe p = make_pipe();
  p.read.reset();
  write_stdin_payload(std::move(p.write), std::string(1 << 20, 'x'));
}

TEST(RunEventChannelTest, OrderTimeoutsAndClosing) {
  RunEventChannel channel = RunEventChannel::create();
  RunEventSender second = channel.sender;
  EXPECT_EQ(channel.receiver.recv_for(10ms).status, RunEventReceiver::Status::Timeout);
  EXPECT_TRUE(send_run_event(channel.sender, RunEvent{RunEvent::Text{"a"}}));
  std::jthread other([s = std::move(second)] { send_run_event(s, RunEvent{RunEvent::Text{"b"}}); });
  other.join();
  auto a = channel.receiver.recv_for(1s);
  EXPECT_EQ(a.status, RunEventReceiver::Status::Event);
  EXPECT_EQ(a.event, (RunEvent{RunEvent::Text{"a"}}));
  EXPECT_EQ(channel.receiver.recv(), (RunEvent{RunEvent::Text{"b"}}));
  { RunEventSender last = std::move(channel.sender); }
  EXPECT_EQ(channel.receiver.recv_for(1s).status, RunEventReceiver::Status::Closed);
  EXPECT_EQ(channel.receiver.recv(), std::nullopt);

  // Sending after the consumer has gone hands the record back.
  RunEventChannel gone = RunEventChannel::create();
  { RunEventReceiver r = std::move(gone.receiver); }
  EXPECT_EQ(gone.sender.send(RunEvent{RunEvent::Text{"x"}}), (RunEvent{RunEvent::Text{"x"}}));
  EXPECT_FALSE(send_run_event(gone.sender, RunEvent{RunEvent::Error{"y"}}));
}

// Records sent together are taken together: each still comes out once, in
// order, also after every sender has gone and after the receiver has moved.
TEST(RunEventChannelTest, BatchesKeepOrderUntilTheLastRecord) {
  const auto text = [](std::string t) { return RunEvent{RunEvent::Text{std::move(t)}}; };
  RunEventChannel channel = RunEventChannel::create();
  std::optional<RunEvent> first;
  // A receiver already waiting is woken by a batch.
  std::jthread waiting([&] { first = channel.receiver.recv(); });
  std::vector<RunEvent> batch{text("1"), text("2"), text("3")};
  EXPECT_TRUE(channel.sender.send_all(batch));
  EXPECT_TRUE(batch.empty());
  waiting.join();
  EXPECT_EQ(first, text("1"));
  EXPECT_TRUE(send_run_event(channel.sender, text("4")));
  std::vector<RunEvent> none;
  EXPECT_TRUE(channel.sender.send_all(none));
  batch = {text("5")};
  EXPECT_TRUE(channel.sender.send_all(batch));
  EXPECT_EQ(channel.receiver.recv_for(1s).event, text("2"));
  { RunEventSender last = std::move(channel.sender); }
  RunEventReceiver moved = std::move(channel.receiver);
  for (const char* expected : {"3", "4", "5"}) {
    auto got = moved.recv_for(1s);
    EXPECT_EQ(got.status, RunEventReceiver::Status::Event);
    EXPECT_EQ(got.event, text(expected));
  }
  EXPECT_EQ(moved.recv_for(1s).status, RunEventReceiver::Status::Closed);

  RunEventChannel gone = RunEventChannel::create();
  { RunEventReceiver r = std::move(gone.receiver); }
  batch = {text("x")};
  EXPECT_FALSE(gone.sender.send_all(batch));
}

// Taking everything hands out what an earlier look took first, then what
// came since, each once and in order; closed once nothing is left.
TEST(RunEventChannelTest, TakingEverythingKeepsOrderUntilTheSendersAreGone) {
  const auto text = [](std::string t) { return RunEvent{RunEvent::Text{std::move(t)}}; };
  RunEventChannel channel = RunEventChannel::create();
  std::vector<RunEvent> out{text("kept")};
  EXPECT_EQ(channel.receiver.recv_all_for(10ms, out), RunEventReceiver::Status::Timeout);
  std::vector<RunEvent> batch{text("1"), text("2"), text("3")};
  EXPECT_TRUE(channel.sender.send_all(batch));
  EXPECT_EQ(channel.receiver.recv_for(1s).event, text("1"));
  EXPECT_TRUE(send_run_event(channel.sender, text("4")));
  EXPECT_EQ(channel.receiver.recv_all_for(1s, out), RunEventReceiver::Status::Event);
  EXPECT_EQ(channel.receiver.recv_all_for(1s, out), RunEventReceiver::Status::Event);
  EXPECT_EQ(out, (std::vector<RunEvent>{text("kept"), text("2"), text("3"), text("4")}));
  // A waiting receiver is woken by the record, and by the last sender leaving.
  std::vector<RunEvent> later;
  std::jthread waiting([&] { EXPECT_EQ(channel.receiver.recv_all_for(30s, later), RunEventReceiver::Status::Event); });
  EXPECT_TRUE(send_run_event(channel.sender, text("5")));
  waiting.join();
  EXPECT_EQ(later, (std::vector<RunEvent>{text("5")}));
  { RunEventSender last = std::move(channel.sender); }
  EXPECT_EQ(channel.receiver.recv_all_for(30s, later), RunEventReceiver::Status::Closed);
  EXPECT_EQ(later.size(), 1u);
}

// Records given back are gone for the receiver: the next batch comes alone,
// also when they are given back before it is taken or after every sender left.
TEST(RunEventChannelTest, RecordsGivenBackNeverComeAgain) {
  const auto text = [](std::string t) { return RunEvent{RunEvent::Text{std::move(t)}}; };
  RunEventChannel channel = RunEventChannel::create();
  std::vector<RunEvent> batch{text("1"), text("2")};
  std::vector<RunEvent> out;
  ASSERT_TRUE(channel.sender.send_all(batch));
  ASSERT_EQ(channel.receiver.recv_all_for(1s, out), RunEventReceiver::Status::Event);
  channel.receiver.give_back(out);
  EXPECT_TRUE(out.empty());
  batch = {text("3")};
  ASSERT_TRUE(channel.sender.send_all(batch));
  ASSERT_EQ(channel.receiver.recv_all_for(1s, out), RunEventReceiver::Status::Event);
  EXPECT_EQ(out, (std::vector<RunEvent>{text("3")}));
  channel.receiver.give_back(out);
  std::vector<RunEvent> more{text("4")};
  channel.receiver.give_back(more);
  batch = {text("5")};
  ASSERT_TRUE(channel.sender.send_all(batch));
  ASSERT_EQ(channel.receiver.recv_all_for(1s, out), RunEventReceiver::Status::Event);
  EXPECT_EQ(out, (std::vector<RunEvent>{text("5")}));
  { RunEventSender last = std::move(channel.sender); }
  channel.receiver.give_back(out);
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(channel.receiver.recv_all_for(1s, out), RunEventReceiver::Status::Closed);
}

// A batch sent with room for the spent records takes them out whole, in
// place of destroying them.
TEST(RunEventChannelTest, SpentRecordsGoBackToTheSenderThatAsks) {
  const auto text = [](std::string t) { return RunEvent{RunEvent::Text{std::move(t)}}; };
  RunEventChannel channel = RunEventChannel::create();
  std::vector<RunEvent> batch{text("1"), text("2")};
  std::vector<RunEvent> spent{text("stale")};
  ASSERT_TRUE(channel.sender.send_all(batch, &spent));
  EXPECT_TRUE(spent.empty());
  std::vector<RunEvent> out;
  ASSERT_EQ(channel.receiver.recv_all_for(1s, out), RunEventReceiver::Status::Event);
  channel.receiver.give_back(out);
  batch = {text("3")};
  ASSERT_TRUE(channel.sender.send_all(batch, &spent));
  EXPECT_EQ(spent, (std::vector<RunEvent>{text("1"), text("2")}));
  ASSERT_EQ(channel.receiver.recv_all_for(1s, out), RunEventReceiver::Status::Event);
  EXPECT_EQ(out, (std::vector<RunEvent>{text("3")}));
}

// With a backlog bound a sender waits for the receiver to take what is
// queued: every record still comes once and in order, and a sender waiting
// when the receiver goes gets its batch refused.
TEST(RunEventChannelTest, ABoundedBacklogKeepsEveryRecordInOrder) {
  const auto text = [](std::string t) { return RunEvent{RunEvent::Text{std::move(t)}}; };
  RunEventChannel channel = RunEventChannel::create(2);
  std::jthread sending([sender = std::move(channel.sender), &text]() mutable {
    for (int i = 0; i < 50; ++i) {
      std::vector<RunEvent> batch{text(std::to_string(2 * i)), text(std::to_string(2 * i + 1))};
      EXPECT_TRUE(sender.send_all(batch));
    }
  });
  std::vector<RunEvent> got;
  for (;;) {
    std::vector<RunEvent> out;
    if (channel.receiver.recv_all_for(30s, out) != RunEventReceiver::Status::Event) break;
    EXPECT_LE(out.size(), 4u);
    got.insert(got.end(), out.begin(), out.end());
  }
  std::vector<RunEvent> want;
  for (int i = 0; i < 100; ++i) want.push_back(text(std::to_string(i)));
  EXPECT_EQ(got, want);

  RunEventChannel left = RunEventChannel::create(1);
  std::vector<RunEvent> first{text("a")};
  ASSERT_TRUE(left.sender.send_all(first));
  std::jthread waiting([&] {
    std::vector<RunEvent> second{text("b")};
    EXPECT_FALSE(left.sender.send_all(second));
  });
  { RunEventReceiver gone = std::move(left.receiver); }
}

}  // namespace
}  // namespace zintu::providers::pipes_test
