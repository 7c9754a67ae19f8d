#include "zintu/providers/adapter.h"

#include <utility>

#include "zintu/providers/antigravity_adapter.h"
#include "zintu/providers/claude_adapter.h"
#include "zintu/providers/codex_adapter.h"
#include "zintu/providers/cursor_acp.h"
#include "zintu/providers/cursor_adapter.h"
#include "zintu/providers/grok_adapter.h"
#include "zintu/providers/opencode_adapter.h"

namespace zintu::providers {

LaunchResult<LaunchPlan> terminal_plan(Provider provider, const TerminalLaunch& launch) {
  switch (provider) {
    case Provider::Codex: return codex_terminal_args(launch);
    case Provider::OpenCode: return opencode_terminal_args(launch);
    case Provider::Claude: return claude_terminal_args(launch);
    case Provider::Grok: return grok_terminal_args(launch);
    case Provider::Cursor: return cursor_terminal_args(launch);
    case Provider::Antigravity: return antigravity_terminal_args(launch);
  }
  std::unreachable();
}

LaunchResult<LaunchPlan> run_plan(Provider provider, const ValidatedRun& run) {
  switch (provider) {
    case Provider::Codex: return codex_run_args(run);
    case Provider::OpenCode: return opencode_run_args(run);
    case Provider::Claude: return claude_run_args(run);
    case Provider::Grok: return grok_run_args(run);
    case Provider::Cursor: return cursor_run_args(run);
    case Provider::Antigravity: return antigravity_run_args(run);
  }
  std::unreachable();
}

LaunchResult<SignInPlan> sign_in_plan(Provider provider, const SignInLaunch& launch) {
  switch (provider) {
    case Provider::Codex: return codex_sign_in(launch);
    case Provider::OpenCode: return opencode_sign_in(launch);
    case Provider::Claude: return claude_sign_in(launch);
    case Provider::Grok: return grok_sign_in(launch);
    case Provider::Cursor: return cursor_sign_in(launch);
    case Provider::Antigravity: return antigravity_sign_in(launch);
  }
  std::unreachable();
}

RunDriver run_parser(Provider provider, const ValidatedRun& run, const LaunchPlan& plan) {
  switch (provider) {
    case Provider::Codex: return codex_parser(plan);
    case Provider::OpenCode: return opencode_parser();
    case Provider::Claude: return claude_parser(plan);
    case Provider::Grok: return grok_parser(plan);
    case Provider::Cursor: return RunDriver{RunDriver::Session{cursor_acp_run_new(run)}};
    case Provider::Antigravity: return antigravity_parser();
  }
  std::unreachable();
}

}  // namespace zintu::providers
