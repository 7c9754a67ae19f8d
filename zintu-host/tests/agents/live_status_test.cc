// The live run status of one agent driven through a run's steps and provider
// events, as a viewer reads it back.
#include "agents/live_status.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <memory>

#include "agents/provider_run.h"
#include "agui/run_stream.h"
#include "host/agent_runs.h"
#include "zintu/providers/claude.h"
#include "zintu/providers/codex.h"
#include "zintu/providers/opencode.h"

namespace zintu::agents::live_status_test {
namespace {

using providers::RunEvent;
using Phase = host::LiveRunStatus::Phase;
using State = host::ToolActivity::State;

// With its defaults the call reads as "Reading src/a.rs" in the status, so a test names a tool or
// path just where the phrase should differ.
RunEvent tool_call(std::string id, std::string tool = "Read", std::string path = "src/a.rs") {
  json::Object input;
  input.push_back("path", json::Value(std::move(path)));
  return RunEvent{RunEvent::ToolCall{std::move(id), std::move(tool), json::Value(std::move(input))}};
}
// The tool's output stays empty, so the identifier and the outcome are all a test varies when it
// ends a call.
RunEvent tool_done(std::string id, commands::RunOutcome outcome) {
  return RunEvent{RunEvent::ToolFinished{std::move(id), "", std::nullopt, outcome}};
}

// Drives the status functions directly on a runtime with an empty run table; no provider process
// is started. GoogleTest builds a new fixture for each test, so nothing carries over between them.
class LiveStatusTest : public ::testing::Test {
 protected:
  // Reads run_ at the time of the call, so a test that assigns a new run_ sends later events to
  // that run.
  void apply(const RunEvent& event) { apply_run_event(*runtime_, agent_, run_, event, "/w", secrets_); }
  // Returns a copy, which lets a test keep a record and compare it with a later one. The result is
  // dereferenced unchecked, so begin_run_status must have run for agent_ first.
  host::LiveRunStatus record() { return *runtime_->live_run_record(agent_); }
  // The named copy matters: both iterators must come from one object, and two record() calls would
  // give iterators into two different temporaries.
  std::vector<std::string> log() {
    const host::LiveRunStatus status = record();
    return {status.log.begin(), status.log.end()};
  }

  std::shared_ptr<host::AgentRuntime> runtime_ =
      host::AgentRuntime::create(std::make_shared<host::AgentRunTable>(), {});
  Uuid agent_ = new_id();
  Uuid run_ = new_id();
  // One value on each side of the redaction length: the 12-byte one becomes "[redacted]" in the
  // texts below, the 7-byte one stays readable.
  std::vector<std::string> secrets_ = {"s3cr3t-value", "short7!"};
};

TEST_F(LiveStatusTest, RunStepsAndToolCalls) {
  runtime_->begin_run_status(agent_, run_);
  mark_provider_starting(*runtime_, agent_, run_);
  // Marking the start twice still leaves one "Starting provider" line in the log expected below.
  mark_provider_starting(*runtime_, agent_, run_);
  EXPECT_EQ(record().phase, Phase::ProviderStarting);
  apply(RunEvent{RunEvent::SessionId{"s"}});
  apply(RunEvent{RunEvent::Text{"hello"}});
  apply(tool_call("1"));
  apply(tool_call("1", "Write"));  // a repeated call identifier adds nothing
  // The secret sits in the tool's name. An unfamiliar tool gets the general phrase "Working on
  // src/a.rs", which leaves the name out altogether.
  apply(tool_call("2", "bash_s3cr3t-value"));
  apply(tool_done("1", commands::RunOutcome::Completed));
  apply(tool_done("1", commands::RunOutcome::Failed));  // no longer running
  apply(tool_done("9", commands::RunOutcome::Failed));  // never listed
  apply(tool_call("3", "Edit"));
  // Call 2 ends after call 3 has begun, so the end has to find its entry by identifier and not
  // take the latest one.
  apply(tool_done("2", commands::RunOutcome::Failed));
  apply(tool_done("3", commands::RunOutcome::Cancelled));
  apply(tool_call("4", "Grep"));
  apply(tool_call("6", "Read", "src/s3cr3t-value/short7!.rs"));  // a secret in the phrase
  // Ten lines: three run steps, five distinct calls, one failure and one stop. The successful end
  // of call 1 adds no line.
  EXPECT_EQ(log(), (std::vector<std::string>{"Preparing your workspace", "Starting provider", "Working",
                                             "Reading src/a.rs", "Working on src/a.rs",
                                             "Editing src/a.rs", "Working on src/a.rs failed",
                                             "Editing src/a.rs stopped", "Searching files",
                                             "Reading src/[redacted]/short7!.rs"}));
  const auto activities = record().tool_activities;
  // An ASSERT, since the indexes below would read past the end of a shorter list. The repeated
  // call 1 and the unlisted 9 add no entry.
  ASSERT_EQ(activities.size(), 5u);
  EXPECT_EQ(activities[4].phrase, "Reading src/[redacted]/short7!.rs");
  EXPECT_EQ(activities[0], (host::ToolActivity{"1", "Reading src/a.rs", State::Completed}));
  EXPECT_EQ(activities[1].state, State::Failed);
  EXPECT_EQ(activities[2].state, State::Stopped);
  EXPECT_EQ(activities[3].state, State::Running);

  apply(RunEvent{RunEvent::ContextWindow{10, 100}});
  EXPECT_EQ(record().context_usage, (host::ContextUsage{10, 100}));
  apply(RunEvent{RunEvent::Exit{"", 0, std::nullopt, commands::RunOutcome::Completed}});
  EXPECT_EQ(record().phase, Phase::Closed);
  // Index 3 is call 4, which got no end of its own; the run's exit turns it from Running to
  // Unfinished even though the run itself completed.
  EXPECT_EQ(record().tool_activities[3].state, State::Unfinished);
  EXPECT_EQ(log().back(), "Finished");
  // Events after the finish change nothing; the activity can still end.
  set_live_activity(*runtime_, agent_, run_, "text");
  const auto before = record();
  apply(RunEvent{RunEvent::Error{"late"}});
  apply(tool_call("5"));
  // Compares the whole record, so a late error may not touch the notice, nor a late call the log
  // or the tool list.
  EXPECT_EQ(record(), before);
  end_live_activity(*runtime_, agent_, run_);
  EXPECT_EQ(record().live_activity, "");
  // One text was set and then cleared, and the revision stands at 1: clearing does not add to it.
  EXPECT_EQ(record().live_activity_revision, 1u);
}

// What arrived together and is applied together leaves the status that the
// same events applied one by one leave, the run's text set once after them.
TEST_F(LiveStatusTest, EventsTakenTogetherLeaveTheStatusOfEventsTakenOneByOne) {
  // The order exercises overwrites inside one batch: the compaction clears the usage just
  // reported, the error replaces the retry's notice, and the last call arrives after the exit has
  // closed the run.
  const std::vector<RunEvent> events{
      RunEvent{RunEvent::SessionId{"s"}},
      tool_call("1"),
      RunEvent{RunEvent::Retrying{"Reconnecting... s3cr3t-value"}},
      tool_done("1", commands::RunOutcome::Failed),
      RunEvent{RunEvent::ContextWindow{10, 100}},
      RunEvent{RunEvent::Compaction{}},
      RunEvent{RunEvent::Error{"late s3cr3t-value"}},
      tool_call("2", "Edit"),
      RunEvent{RunEvent::Exit{"", 0, std::nullopt, commands::RunOutcome::Completed}},
      tool_call("3"),
  };
  // A second runtime with its own run table. It is given the same agent and run identifiers, so
  // the two records can be compared as a whole.
  std::shared_ptr<host::AgentRuntime> together =
      host::AgentRuntime::create(std::make_shared<host::AgentRunTable>(), {});
  runtime_->begin_run_status(agent_, run_);
  together->begin_run_status(agent_, run_);
  for (const RunEvent& event : events) apply(event);
  set_live_activity(*runtime_, agent_, run_, "answer");
  apply_run_events(*together, agent_, run_, events, "/w", secrets_, "answer");
  EXPECT_EQ(*together->live_run_record(agent_), record());
  EXPECT_EQ(record().live_activity_revision, 1u);
  // Nothing at all for another run; without a text the text stays.
  const host::LiveRunStatus before = *together->live_run_record(agent_);
  apply_run_events(*together, agent_, new_id(), events, "/w", secrets_, "other");
  // The run is closed by now, so the two events change nothing, and leaving out the text argument
  // keeps "answer" instead of clearing it.
  apply_run_events(*together, agent_, run_, std::span(events).first(2), "/w", secrets_);
  EXPECT_EQ(*together->live_run_record(agent_), before);
}

TEST_F(LiveStatusTest, OlderRunsAreIgnoredAndGenerationCountsChanges) {
  runtime_->begin_run_status(agent_, run_);
  const Uuid old_run = new_id();
  // Taken after begin_run_status, so the changes that call makes are not counted in the
  // comparisons below.
  const auto generation = runtime_->generation();
  const auto before = record();
  // Calls the function itself because the apply helper would fill in the current run.
  apply_run_event(*runtime_, agent_, old_run, tool_call("1"), "/w", secrets_);
  mark_provider_starting(*runtime_, agent_, old_run);
  set_live_activity(*runtime_, agent_, old_run, "x");
  record_run_failure(*runtime_, agent_, old_run, AppError::from_text("boom"), secrets_);
  // Here the run is right and the agent is unknown: both must match before a status changes.
  mark_provider_starting(*runtime_, new_id(), run_);
  EXPECT_EQ(record(), before);
  EXPECT_EQ(runtime_->generation(), generation);

  set_live_activity(*runtime_, agent_, run_, "same");
  set_live_activity(*runtime_, agent_, run_, "same");
  EXPECT_EQ(record().live_activity_revision, 1u);
  // The two counters differ: the repeated text leaves the revision at 1, while both accepted calls
  // advance the generation, hence plus 2.
  EXPECT_EQ(runtime_->generation(), generation + 2);
}

TEST_F(LiveStatusTest, CompactionsMessagesAndLimits) {
  runtime_->begin_run_status(agent_, run_);
  mark_provider_starting(*runtime_, agent_, run_);
  apply(RunEvent{RunEvent::ContextWindow{5, 50}});
  // Puts just the phase back, as if no event had moved the run on yet, while the usage stays for
  // the compaction to clear.
  runtime_->update_run_status(agent_, run_, [](host::LiveRunStatus& s) { s.phase = Phase::ProviderStarting; });
  apply(RunEvent{RunEvent::Compaction{}});
  // A compaction is not taken as the start of work; the tool call further down is what logs
  // "Working".
  EXPECT_EQ(record().phase, Phase::ProviderStarting);
  EXPECT_EQ(record().context_usage, std::nullopt);
  EXPECT_EQ(record().compactions, 1u);
  EXPECT_EQ(log().back(), "Provider compacted its context");
  apply(tool_call("c"));
  const auto lines = log();
  EXPECT_EQ((std::vector<std::string>(lines.end() - 2, lines.end())),
            (std::vector<std::string>{"Working", "Reading src/a.rs"}));

  // The largest 32-bit unsigned value, set by hand. One more would wrap a counter of that width to
  // 0; the count has to stay where it is.
  runtime_->update_run_status(agent_, run_, [](host::LiveRunStatus& s) { s.compactions = 4294967295u; });
  apply(RunEvent{RunEvent::Compaction{}});
  EXPECT_EQ(record().compactions, 4294967295u);

  // A long message: secrets first, then the cut on a character boundary.
  std::string message = "s3cr3t-value short7! ";
  while (message.size() < 5000) message += "é";
  apply(RunEvent{RunEvent::Error{message}});
  const std::string notice = *record().notice;
  EXPECT_TRUE(notice.starts_with("[redacted] short7! "));
  // Redaction shortens the 21-byte opening to 19 bytes. Each "é" takes two, so 2038 of them fit
  // under 4096: 19 + 4076 = 4095. Cutting first and redacting afterwards would leave 4093.
  EXPECT_EQ(notice.size(), 4095u);

  // The 33rd call drops the oldest, even while it runs.
  for (int i = 0; i < 33; ++i) apply(tool_call("t" + std::to_string(i)));
  EXPECT_EQ(record().tool_activities.size(), 32u);
  // The earlier call "c" is still listed when the loop starts, so 34 calls compete for 32 places:
  // "c" and "t0" go, and "t1" is the oldest left.
  EXPECT_EQ(record().tool_activities.front().call, "t1");
  EXPECT_EQ(record().log.size(), 32u);
}

TEST_F(LiveStatusTest, RetriesAreLoggedOnceEachAndShownAsTheNotice) {
  runtime_->begin_run_status(agent_, run_);
  mark_provider_starting(*runtime_, agent_, run_);
  const RunEvent waiting{RunEvent::Retrying{"Reconnecting... waiting for network"}};
  // A retry counts as provider activity: the first one moves the run out of its starting phase,
  // which is why "Working" comes before it in the log.
  apply(waiting);
  apply(waiting);  // the same wait again adds no line
  apply(RunEvent{RunEvent::Retrying{"HTTP 401 s3cr3t-value, attempt 1 of 2"}});
  EXPECT_EQ(log(), (std::vector<std::string>{"Preparing your workspace", "Starting provider", "Working",
                                             "Retrying: Reconnecting... waiting for network",
                                             "Retrying: HTTP 401 [redacted], attempt 1 of 2"}));
  // The notice holds the latest retry alone, with the same prefix and redaction as its log line.
  EXPECT_EQ(record().notice, "Retrying: HTTP 401 [redacted], attempt 1 of 2");
}

TEST_F(LiveStatusTest, FailuresCloseTheLogOnce) {
  runtime_->begin_run_status(agent_, run_);
  set_live_activity(*runtime_, agent_, run_, "partial");
  set_failure_text(*runtime_, agent_, run_, "exit text");
  EXPECT_EQ(record().notice, "exit text");
  apply(RunEvent{RunEvent::Exit{"", 1, std::nullopt, commands::RunOutcome::Failed}});
  // The exit has already closed the run, yet the failure still replaces the notice with its own
  // redacted text; it adds no second "Couldn't finish".
  record_run_failure(*runtime_, agent_, run_, AppError::from_text("token s3cr3t-value refused"), secrets_);
  EXPECT_EQ(record().live_activity, "");
  EXPECT_EQ(record().notice, "token [redacted] refused");
  EXPECT_EQ(log(), (std::vector<std::string>{"Preparing your workspace", "Couldn't finish"}));
}

// What the pinned provider tools printed for one message through the host
// against the loopback model service (tests/agents/real_output): a shell
// command, a post to a channel through the host's command tool, then the
// reply. Their lines, through each adapter's parser, move the live status
// through the phrases viewers are shown.
TEST_F(LiveStatusTest, RealToolOutputMovesThroughThePhrases) {
  struct Case {
    std::string file;
    // A factory and not a parser: the list of cases copies its elements, which a unique_ptr does
    // not allow, and each case gets a fresh parser.
    std::function<std::unique_ptr<providers::RunEventParser>()> parser;
    // The identifiers in the order the tool made the calls; the checks below read indexes 0 and 1,
    // so a case needs both.
    std::vector<std::string> calls;
    std::optional<std::string> notice;
  };
  const std::vector<Case> cases = {
      // Codex reports warnings as error items, the last one stays the notice.
      {"codex-0.169.0.jsonl", [] { return std::make_unique<providers::CodexJsonParser>(); }, {"item_3", "item_4"},
       "Model metadata for `loopback-1` not found. Defaulting to fallback metadata; this can degrade performance "
       "and cause issues."},
      {"claude-2.1.328.jsonl", [] { return std::make_unique<providers::ClaudeStreamParser>(); },
       {"call_loopback_0", "call_loopback_1"}, std::nullopt},
      {"opencode-1.18.33.jsonl", [] { return std::make_unique<providers::OpenCodeEventParser>(); },
       {"call_loopback_0", "call_loopback_1"}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    // Must come before begin_run_status and apply, which both use run_. The agent stays the same,
    // so this also shows that a new run starts with a fresh log, tool list and notice.
    run_ = new_id();
    runtime_->begin_run_status(agent_, run_);
    mark_provider_starting(*runtime_, agent_, run_);
    const auto parser = c.parser();
    std::vector<RunEvent> events;
    std::ifstream in(std::string(ZINTU_HOST_FAKES) + "/../agents/real_output/" + c.file);
    ASSERT_TRUE(in);
    for (std::string line; std::getline(in, line);) parser->parse_line(line, events);
    parser->finish(events);
    // The exit is added by hand after the parsed events, and it has to be last: a closed run
    // ignores the events that follow. "Finished" in the log comes from it.
    events.push_back(RunEvent{RunEvent::Exit{"", 0, std::nullopt, commands::RunOutcome::Completed}});
    auto stream = agui::start_run_stream(agent_, run_, {});
    ASSERT_TRUE(stream.has_value());
    // Each event goes through the stream's conversion and then into the status. The answer text is
    // checked on the stream, because this test sets no live activity.
    for (const RunEvent& event : events) {
      auto converted = agui::convert_run_event(stream->stream, event);
      ASSERT_TRUE(converted.has_value()) << converted.error().message();
      apply(event);
    }
    EXPECT_EQ(agui::current_answer_text(stream->stream), "Hello from the loopback");
    EXPECT_EQ(log(), (std::vector<std::string>{"Preparing your workspace", "Starting provider", "Working",
                                               "Listing files", "Posting to a channel", "Finished"}));
    EXPECT_EQ(record().tool_activities,
              (std::deque<host::ToolActivity>{{c.calls[0], "Listing files", State::Completed},
                                              {c.calls[1], "Posting to a channel", State::Completed}}));
    EXPECT_EQ(record().notice, c.notice);
  }
}

}  // namespace
}  // namespace zintu::agents::live_status_test
