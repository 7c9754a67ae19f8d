/*
 * Runs the ctl command line in process against a live control endpoint backed by a fake host, and
 * compares the output streams and the returned error. A test prepares host_, calls run, which
 * feeds run_ctl its words, standard input and environment from strings, and then looks at the
 * host's commits or load count to see what arrived. The control file in dir_ links the two sides,
 * so pointing run at another directory or resetting server_ gives the cases where no host is
 * found.
 */
#include "control/ctl.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <sstream>

#include "control/endpoint.h"
#include "control/fake_host.h"
#include "control/wire.h"
#include "test_support.h"
#include "zintu/json/codec.h"
#include "zintu/json/reader.h"
#include "zintu/json/writer.h"

namespace zintu::control::ctl_test {
namespace {

using testing::FakeHost;
using testing::id;

struct CtlRun {
  std::string out;
  std::string err;
  std::string error;   // the failure's message, empty on success
  std::string report;  // the failure as printed, its causes with it
};

class Ctl : public testing::FakeEndpoint {
 protected:

  // Without data_dir the call goes to the fixture's own endpoint. A test passes another directory
  // to stand where no host was started.
  CtlRun run(std::vector<std::string> args, std::string input = {}, std::optional<std::string> data_dir = {}) {
    const std::string dir = data_dir.value_or(dir_.path().string());
    // ZINTU_DATA_DIR is the one variable answered and the rest read as unset, so the environment
    // of whoever runs the tests cannot steer ctl to a real host.
    process::EnvLookup env = [dir](std::string_view name) -> std::optional<std::string> {
      if (name == "ZINTU_DATA_DIR") return dir;
      return std::nullopt;
    };
    // The program's name goes first, as in argv: run({"command"}) hands over {"ctl", "command"}.
    args.insert(args.begin(), "ctl");
    std::istringstream in(input);
    std::ostringstream out;
    std::ostringstream err;
    auto r = run_ctl(args, env, in, out, err);
    return CtlRun{out.str(), err.str(), r ? "" : r.error().message(), r ? "" : r.error().report()};
  }
};

TEST_F(Ctl, PrintsTheSnapshotIndented) {
  host_->state.revision = 3;
  const CtlRun plain = run({});
  ASSERT_EQ(plain.error, "");
  EXPECT_TRUE(plain.out.starts_with("{\n  \"revision\": 3,\n  \"active_desktop\": \"")) << plain.out.substr(0, 60);
  EXPECT_TRUE(plain.out.ends_with("\n}\n"));
  EXPECT_NE(plain.out.find("\"desktops\": [],"), std::string::npos);
  // Words after snapshot change nothing, and --root does not move ctl away from the directory
  // named by the environment.
  EXPECT_EQ(run({"snapshot", "more", "words"}).out, plain.out);
  EXPECT_EQ(run({"snapshot", "--root", "/nowhere"}).out, plain.out);
}

TEST_F(Ctl, SendsACommandFromStandardInput) {
  const std::string envelope =
      fmt::format(R"({{"id":"{}","action":{{"ReportActivity":{{"agent":"{}","summary":"s"}}}}}})", id(3).to_string(),
                  id(1).to_string());
  const CtlRun sent = run({"command"}, envelope + "\n");
  ASSERT_EQ(sent.error, "");
  EXPECT_EQ(sent.out, fmt::format("{{\n  \"receipt\": {{\n    \"id\": \"{}\",\n    \"revision\": 1,\n    \"created\": [],\n"
                                  "    \"effects\": [],\n    \"replayed\": false\n  }},\n  \"result\": null\n}}\n",
                                  id(3).to_string()));
  ASSERT_EQ(host_->commits().size(), 1u);
  EXPECT_EQ(host_->commits()[0].second, domain::Principal::user());
  EXPECT_EQ(host_->loads, 0) << "the local user's command leaves the state to its commit";

  // Columns count from 1. With an envelope of N characters the space stands at N+1 and the second
  // envelope begins at N+2, which is where reading stops.
  EXPECT_EQ(run({"command"}, envelope + " " + envelope).error,
            fmt::format("The command could not be read: trailing characters at line 1 column {}", envelope.size() + 2));
  // The reader's message is said once, not again as the cause.
  EXPECT_EQ(run({"command"}, "").report, "The command could not be read: EOF while parsing a value at line 1 column 0");
  // White space after the envelope is allowed, so padding it brings the input to exactly the limit
  // without changing its meaning.
  std::string exact = envelope;
  exact.resize(kRequestLimit, ' ');
  // Read in full and parsed; the envelope is sent again in its compact form and answered as a repeat.
  const CtlRun repeat = run({"command"}, exact);
  EXPECT_EQ(repeat.error, "");
  EXPECT_NE(repeat.out.find("\"replayed\": true"), std::string::npos);
  exact.push_back(' ');
  // One byte over the limit is refused. The commit count stays at 1 because the repeat before it
  // was answered as a replay and this input was never carried out.
  EXPECT_EQ(run({"command"}, exact).error, kCommandTooLarge);
  EXPECT_EQ(host_->commits().size(), 1u);
}

// The owner's own command is read strictly: one holding half of a surrogate
// pair (as a JSON writer leaves a string cut inside an emoji) is refused
// before anything is sent, naming the half and where it stands.
TEST_F(Ctl, ACommandHoldingALoneSurrogateIsRefusedSayingWhy) {
  struct Case {
    std::string_view summary;  // as written in the JSON text
    std::string_view after;    // the text the reader fails just after
    std::string_view why;
  };
  const Case kCases[] = {
      {R"(a\ud83db)", R"(\ud83db)", R"(it holds a lone UTF-16 surrogate (\ud83d) at column {})"},
      {R"(a\uDE00b)", R"(\uDE00)", R"(it holds a lone UTF-16 surrogate (\ude00) at column {})"},
      {R"(a\ud83d\u0041)", R"(\ud83d\u0041)", R"(it holds a lone UTF-16 surrogate (\ud83d) at column {})"},
  };
  for (const bool second_line : {false, true}) {
    for (const Case& c : kCases) {
      const std::string envelope = fmt::format(R"({}{{"id":"{}","action":{{"ReportActivity":{{"agent":"{}","summary":"{}"}}}}}})",
                                               second_line ? "\n" : "", id(3).to_string(), id(1).to_string(), c.summary);
      const std::size_t line_start = second_line ? 1 : 0;
      const std::size_t column = envelope.find(c.after) + c.after.size() - line_start;
      std::string why = fmt::format(fmt::runtime(c.why), column);
      if (second_line) why.replace(why.find("at column"), 9, "at line 2 column");
      const CtlRun refused = run({"command"}, envelope);
      EXPECT_EQ(refused.error, "The command could not be read: " + why) << envelope;
      EXPECT_EQ(refused.out, "") << envelope;
    }
  }
  EXPECT_TRUE(host_->commits().empty());
}

TEST_F(Ctl, PrintsEventHistoryAsIs) {
  host_->logs[id(1)] = LiveEventTail{{"1"}, false};
  const CtlRun events = run({"events", id(1).to_string()});
  ASSERT_EQ(events.error, "");
  EXPECT_EQ(events.out, "data: 1\n\n");
  EXPECT_EQ(events.err, "");

  host_->logs[id(1)].truncated = true;
  const CtlRun truncated = run({"events", id(1).to_string()});
  EXPECT_EQ(truncated.out, "data: 1\n\n");
  // The notice goes to the error stream, so standard output holds the same events whether or not
  // the tail was cut.
  EXPECT_EQ(truncated.err, std::string(kTruncatedTail) + "\n");

  EXPECT_EQ(run({"events", id(2).to_string()}).error, "No live event history for this agent");
}

TEST_F(Ctl, RefusesBadWordsBeforeSendingAnything) {
  EXPECT_EQ(run({"events"}).error, kProvideAgent);
  EXPECT_EQ(run({"events", "nope"}).error, "UUID parsing failed: invalid character: found `n` at 0");
  EXPECT_EQ(run({"list"}).error, "Unknown command list. Use ctl snapshot or ctl command with JSON on standard input.");
  EXPECT_EQ(host_->loads, 0);

  host::testing::TempDir empty;
  // The fixture's host is still running here, but the empty directory has no control file that
  // leads to it.
  const CtlRun nothing = run({}, "", empty.path().string());
  EXPECT_EQ(nothing.error, fmt::format("{} {}: no control file (ctl uses ZINTU_DATA_DIR, else ~/.local/share/zintu, "
                                       "never --root); start the host there, or set ZINTU_DATA_DIR to the host's "
                                       "data directory",
                                       kNotRunning, empty.path().native()));
  EXPECT_EQ(nothing.out, "");
}

TEST_F(Ctl, AStoppedHostIsNamedWithItsDirectory) {
  server_.reset();
  const CtlRun stopped = run({});
  const std::string named = fmt::format("{} {}: its host does not answer", kNotRunning, dir_.path().native());
  // Only the start is compared, which leaves the wording after it open.
  EXPECT_TRUE(stopped.error.starts_with(named)) << stopped.error;
}

TEST_F(Ctl, AStateAboveTheReplyBoundIsNamedWithItsSize) {
  domain::Message message;
  message.id = id(5);
  // The body alone fills the reply limit, so the JSON around it is certain to push the reply over.
  message.body.assign(kReplyLimit, 'x');
  host_->state.messages.push_back(message);
  // Builds the reply from the same state to learn its full length, since the error must name the
  // size of the whole reply and not that of the message body.
  const std::size_t size = reply_to_json(json::parse_value(json::to_json(host_->state)).value()).size();
  ::testing::internal::CaptureStderr();
  const CtlRun over = run({});
  // The host writes its log line on its own thread, so the capture must not be read until the
  // connection has ended.
  EXPECT_TRUE(host::testing::eventually([&] { return server_->connections() == 0; }));
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(over.error, fmt::format("the state is larger than a control reply may be: {} bytes", size));
  EXPECT_EQ(over.out, "");
  EXPECT_EQ(log, "Zintu control connection closed: App control response exceeds the size limit\n");
}

}  // namespace
}  // namespace zintu::control::ctl_test
