#include "zintu/providers/adapters.h"

#include <array>
#include <utility>

#include "zintu/providers/antigravity_adapter.h"
#include "zintu/providers/claude_adapter.h"
#include "zintu/providers/codex_adapter.h"
#include "zintu/providers/cursor_acp.h"
#include "zintu/providers/cursor_adapter.h"
#include "zintu/providers/grok_adapter.h"
#include "zintu/providers/opencode_adapter.h"

namespace zintu::providers {
namespace {

constexpr std::array kAdapterRows{
    AdapterRow{Provider::Codex, codex_terminal_args, codex_run_args, codex_sign_in,
               [](const ValidatedRun&, const LaunchPlan& plan) { return codex_parser(plan); }},
    AdapterRow{Provider::Claude, claude_terminal_args, claude_run_args, claude_sign_in,
               [](const ValidatedRun&, const LaunchPlan& plan) { return claude_parser(plan); }},
    AdapterRow{Provider::Grok, grok_terminal_args, grok_run_args, grok_sign_in,
               [](const ValidatedRun&, const LaunchPlan& plan) { return grok_parser(plan); }},
    AdapterRow{Provider::Antigravity, antigravity_terminal_args, antigravity_run_args, antigravity_sign_in,
               [](const ValidatedRun&, const LaunchPlan&) { return antigravity_parser(); }},
    AdapterRow{Provider::OpenCode, opencode_terminal_args, opencode_run_args, opencode_sign_in,
               [](const ValidatedRun&, const LaunchPlan&) { return opencode_parser(); }},
    AdapterRow{Provider::Cursor, cursor_terminal_args, cursor_run_args, cursor_sign_in,
               [](const ValidatedRun& run, const LaunchPlan&) {
                 return RunDriver{RunDriver::Session{cursor_acp_run_new(run)}};
               }},
};

// The rows follow the enum's order, so a provider's row is found by its value.
constexpr bool rows_in_enum_order() {
  for (std::size_t i = 0; i < kAdapterRows.size(); ++i) {
    if (static_cast<std::size_t>(kAdapterRows[i].provider) != i) return false;
  }
  return true;
}
static_assert(rows_in_enum_order());
static_assert(kAdapterRows.size() == static_cast<std::size_t>(Provider::Cursor) + 1);

}  // namespace

const AdapterRow& adapter_row(Provider provider) {
  const auto index = static_cast<std::size_t>(provider);
  if (index >= kAdapterRows.size()) std::unreachable();
  return kAdapterRows[index];
}

LaunchResult<LaunchPlan> terminal_plan(Provider provider, const TerminalLaunch& launch) {
  return adapter_row(provider).terminal_plan(launch);
}

LaunchResult<LaunchPlan> run_plan(Provider provider, const ValidatedRun& run) {
  return adapter_row(provider).run_plan(run);
}

LaunchResult<SignInPlan> sign_in_plan(Provider provider, const SignInLaunch& launch) {
  return adapter_row(provider).sign_in_plan(launch);
}

RunDriver run_parser(Provider provider, const ValidatedRun& run, const LaunchPlan& plan) {
  return adapter_row(provider).run_parser(run, plan);
}

}  // namespace zintu::providers
