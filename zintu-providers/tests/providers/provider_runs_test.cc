// Headless runs of the fake provider tools through launch_supervised_run,
// confined by the real bubblewrap: the plan reaches the tool, the prompt its
// standard input, and its output comes back as run events.
#include <gtest/gtest.h>

#include "terminal/test_dirs.h"
#include "test_support.h"
#include "zintu/json/reader.h"
#include "zintu/provider_start/helper.h"
#include "zintu/providers/launch.h"

namespace zintu::providers::provider_runs_test {
namespace {

using namespace zintu::providers::testing;
using terminal::testing::TempTree;

const std::string kFakes = ZINTU_PROVIDERS_FAKES;

class ProviderRunTest : public ::testing::Test {
 protected:
  // Builds one request that the tests then vary: a Workspace run with an account home, a bridge
  // and the fake as this provider's executable. The bridge's tool send turns up again in the
  // Claude log, its variable ZINTU_AGENT in the Codex log.
  RunRequest request(Provider provider, const std::string& fake) {
    RunRequest r;
    r.provider = provider;
    r.prompt = "Say hello";
    r.cwd = tree_.dir("proj");
    r.state_dir = tree_.path("state/run");
    r.account = LaunchAccount{LaunchAccount::Home{"work", tree_.dir("acct")}};
    r.access = Permission::Workspace;
    r.grant = terminal::ConfinementGrant{{}, {}, true};
    r.executables.of(provider) = kFakes + "/" + fake;
    r.mcp_bridge = McpBridge{"zintu", "/usr/bin/env", {"mcp"}, {"send"}, {{"ZINTU_AGENT", "a1"}}};
    return r;
  }
  std::vector<RunEvent> run(const RunRequest& r) {
    auto started = launch_supervised_run(r, prepare_provider_command);
    // A failed launch is recorded and yields no events, so the comparison in the test fails too.
    // ASSERT_TRUE cannot be used here, since it returns without a value.
    EXPECT_TRUE(started) << started.error().message();
    if (!started) return {};
    auto parts = std::move(*started).into_parts();
    return collect(parts.events);
  }
  TempTree tree_;
};

// A clean end: status 0 and Completed. The outcome is a field of its own, and the last test
// expects Failed with the same status.
const RunEvent kExit{RunEvent::Exit{"", 0, std::nullopt, RunOutcome::Completed}};

TEST_F(ProviderRunTest, Codex) {
  const RunRequest r = request(Provider::Codex, "codex");
  const std::vector<RunEvent> events = run(r);
  // The fake leaves its arguments, environment and prompt in a log under the run's state folder;
  // it is read after run has returned, whose last event is the exit.
  const std::string log = slurp(r.state_dir + "/tmp/codex.log");
  RunEvent::Usage usage{12, 2, std::nullopt, 7, std::nullopt};
  EXPECT_EQ(events,
            (std::vector<RunEvent>{{RunEvent::SessionId{"th-1"}},
                                   {RunEvent::ToolCall{"c1", "command_execution", json::parse_value(R"({"command":"ls"})").value()}},
                                   {RunEvent::ToolFinished{"c1", "command_execution", "a.txt\n", RunOutcome::Completed}},
                                   {RunEvent::Text{"You said: Say hello"}},
                                   {usage},
                                   {RunEvent::FinalText{"You said: Say hello"}},
                                   kExit}))
      << log;
  // The request asks for Workspace, yet Codex is told danger-full-access and never to ask: the
  // confinement is bubblewrap's, around the tool. The log is searched in two fragments, so what
  // lies between them is not checked.
  EXPECT_NE(log.find("args:\n  exec\n  --json\n  --color\n  never\n  --skip-git-repo-check\n  --ignore-user-config\n"
                     "  -s\n  danger-full-access\n  -c\n  approval_policy=\"never\"\n"),
            std::string::npos)
      << log;
  // The bridge's variable is split up: its name goes into the arguments, its value into the
  // environment. The lone - as last argument makes Codex read the prompt from standard input.
  EXPECT_NE(log.find("  mcp_servers.zintu.env_vars=[\"ZINTU_AGENT\"]\n  -c\n  features.plugins=false\n  -c\n"
                     "  features.remote_plugin=false\n  -c\n  analytics.enabled=false\n  -c\n  otel.metrics_exporter=none\n"
                     "  -\nCODEX_HOME=" + tree_.path("acct") +
                     "\nZINTU_AGENT=a1\nprompt: Say hello\n"),
            std::string::npos)
      << log;
}

TEST_F(ProviderRunTest, Claude) {
  RunRequest r = request(Provider::Claude, "claude");
  r.max_budget_usd = 0.5;
  const std::vector<RunEvent> events = run(r);
  const std::string log = slurp(r.state_dir + "/tmp/claude.log");
  EXPECT_EQ(events, (std::vector<RunEvent>{
                        {RunEvent::SessionId{"cs-1"}},
                        {RunEvent::Text{"You said: "}},
                        {RunEvent::Text{"Say hello"}},
                        {RunEvent::ToolCall{"tu1", "Read", json::parse_value(R"({"file_path":"a.txt"})").value()}},
                        {RunEvent::ToolFinished{"tu1", "Read", "hello", RunOutcome::Completed}},
                        {RunEvent::Usage{30, std::nullopt, std::nullopt, 9, 0.02}},
                        {RunEvent::FinalText{"Done.", RunOutcome::Completed}},
                        kExit}))
      << log;
  const std::string mcp = r.state_dir + "/claude-mcp.json";
  // Workspace becomes acceptEdits. --allowedTools comes twice, for Bash and for the bridge's tool
  // under the name mcp__zintu__send. The bridge itself is passed as a file, whose text shows up in
  // the log; the fragment stops inside it, so the prompt needs a search of its own.
  EXPECT_NE(log.find("  --permission-mode\n  acceptEdits\n  --permission-prompts\n  none\n  --tools\n"
                     "  Bash,Read,Glob,Grep,Edit,Write,NotebookEdit,WebFetch,WebSearch,TodoWrite\n  --allowedTools\n  Bash\n"
                     "  --mcp-config\n  " + mcp + "\n  --allowedTools\n  mcp__zintu__send\n  --max-budget-usd\n  0.5\n"
                     "CLAUDE_CONFIG_DIR=" + tree_.path("acct") + "\nmcp:\n{\n  \"mcpServers\": {\n    \"zintu\": {\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("prompt: Say hello\n"), std::string::npos) << log;
}

TEST_F(ProviderRunTest, OpenCodeTwo) {
  RunRequest r = request(Provider::OpenCode, "opencode");
  // The stored entry is keyed openai/ with type api; in the log it is the credential openai with
  // type key and empty metadata, so it was converted on the way.
  tree_.file("acct/data/opencode/zintu-credentials.json", R"({"openai/":{"type":"api","key":"sk-1"}})", 0600);
  const std::vector<RunEvent> events = run(r);
  const std::string log = slurp(r.state_dir + "/tmp/opencode.log");
  EXPECT_EQ(events, (std::vector<RunEvent>{
                        {RunEvent::SessionId{"ses_run"}},
                        {RunEvent::Text{"You said"}},
                        {RunEvent::Text{": Say hello"}},
                        {RunEvent::ToolCall{"c1", "read", json::parse_value(R"({"path":"a"})").value()}},
                        {RunEvent::ToolFinished{"c1", "read", "A", RunOutcome::Completed}},
                        {RunEvent::Usage{10, 2, std::nullopt, 5, 0.01}},
                        {RunEvent::FinalText{"You said: Say hello"}},
                        kExit}))
      << log;
  // OpenCode gets the prompt as an argument, and the -- ahead of it keeps a prompt that begins
  // with a dash from being read as an option.
  EXPECT_NE(log.find("args:\n  run\n  --format\n  json\n  --standalone\n  --agent\n  build\n  --\n  Say hello\n"),
            std::string::npos)
      << log;
  // The identity's credential reached OpenCode's own database before the run.
  EXPECT_NE(log.find("  credential openai {\"type\":\"key\",\"key\":\"sk-1\",\"metadata\":{}}\n"), std::string::npos)
      << log;
  EXPECT_NE(log.find("  OPENCODE_CONFIG=" + r.state_dir + "/opencode.json\n"), std::string::npos) << log;
}

// What OpenCode 1.18.33 printed when its own directory gate refused a bash
// call of a Workspace run: a failed tool part, then nothing more, and exit
// status 0. The run fails with the refusal instead of completing silently.
TEST_F(ProviderRunTest, OpenCodeStoppedByARefusedToolCallFails) {
  RunRequest r = request(Provider::OpenCode, "opencode");
  tree_.file("acct/data/opencode/zintu-credentials.json", R"({"openai/":{"type":"api","key":"sk-1"}})", 0600);
  // The recorded lines go into the working folder, and the events expected below are theirs rather
  // than the fake's usual ones.
  tree_.file("proj/opencode-run-output.jsonl", slurp(kFakes + "/opencode-1.18.33-refused.jsonl"), 0600);
  const std::string refusal = "The user rejected permission to use this specific tool call.";
  // The tool's exit status is 0, so the failure comes from the events: a failed call and no text
  // after it. The usage is still told before the error, because the error arises when the output
  // ends.
  EXPECT_EQ(run(r), (std::vector<RunEvent>{
                        {RunEvent::SessionId{"ses_d77550d9affedl7LxzPt2PtrMK"}},
                        {RunEvent::ToolCall{"call_gate", "bash",
                                            json::parse_value(R"({"command":"cat /etc/hostname","description":"Read"})")
                                                .value()}},
                        {RunEvent::ToolFinished{"call_gate", "bash", refusal, RunOutcome::Failed}},
                        {RunEvent::Usage{10, 0, std::nullopt, 5, 0.0}},
                        {RunEvent::Error{"OpenCode stopped without a reply after its bash tool call failed: " + refusal}},
                        {RunEvent::Exit{"", 0, std::nullopt, RunOutcome::Failed}}}));
}

}  // namespace
}  // namespace zintu::providers::provider_runs_test
