#include "zintu/providers/adapter.h"

#include "zintu/providers/antigravity_adapter.h"
#include "zintu/providers/claude_adapter.h"
#include "zintu/providers/codex_adapter.h"
#include "zintu/providers/cursor_acp.h"
#include "zintu/providers/cursor_adapter.h"
#include "zintu/providers/grok_adapter.h"

namespace zintu::providers {
namespace {

LaunchError adapter_pending(Provider provider) {
  return LaunchError::unsupported(provider, std::string(kAdapterPending));
}

// The output handling of a provider whose plans are refused: never reached,
// since no plan, no run.
class NoOutputParser : public RunEventParser {
 public:
  void parse_line(std::string_view, std::vector<RunEvent>&) override {}
  void finish(std::vector<RunEvent>&) override {}
  std::optional<std::string> session_id() const override { return std::nullopt; }
};

}  // namespace

LaunchResult<LaunchPlan> terminal_plan(Provider provider, const TerminalLaunch& launch) {
  switch (provider) {
    case Provider::Codex: return codex_terminal_args(launch);
    case Provider::Claude: return claude_terminal_args(launch);
    case Provider::Grok: return grok_terminal_args(launch);
    case Provider::Cursor: return cursor_terminal_args(launch);
    case Provider::Antigravity: return antigravity_terminal_args(launch);
    default: return std::unexpected(adapter_pending(provider));
  }
}

LaunchResult<LaunchPlan> run_plan(Provider provider, const ValidatedRun& run) {
  switch (provider) {
    case Provider::Codex: return codex_run_args(run);
    case Provider::Claude: return claude_run_args(run);
    case Provider::Grok: return grok_run_args(run);
    case Provider::Cursor: return cursor_run_args(run);
    case Provider::Antigravity: return antigravity_run_args(run);
    default: return std::unexpected(adapter_pending(provider));
  }
}

LaunchResult<SignInPlan> sign_in_plan(Provider provider, const SignInLaunch& launch) {
  switch (provider) {
    case Provider::Codex: return codex_sign_in(launch);
    case Provider::Claude: return claude_sign_in(launch);
    case Provider::Grok: return grok_sign_in(launch);
    case Provider::Cursor: return cursor_sign_in(launch);
    case Provider::Antigravity: return antigravity_sign_in(launch);
    default: return std::unexpected(adapter_pending(provider));
  }
}

RunDriver run_parser(Provider provider, const ValidatedRun& run, const LaunchPlan& plan) {
  switch (provider) {
    case Provider::Codex: return codex_parser(plan);
    case Provider::Claude: return claude_parser(plan);
    case Provider::Grok: return grok_parser(plan);
    case Provider::Cursor: return RunDriver{RunDriver::Session{cursor_acp_run_new(run)}};
    case Provider::Antigravity: return antigravity_parser();
    default: return RunDriver{RunDriver::Lines{std::nullopt, std::make_unique<NoOutputParser>()}};
  }
}

}  // namespace zintu::providers
