#pragma once
// The six adapters as one table: for each provider its terminal plan, run
// plan, sign-in plan and run parser, and the four operations dispatched on it.

#include "zintu/providers/adapter.h"

namespace zintu::providers {

//! One provider's adapter operations.
struct AdapterRow {
  Provider provider;
  LaunchResult<LaunchPlan> (*terminal_plan)(const TerminalLaunch& launch);
  LaunchResult<LaunchPlan> (*run_plan)(const ValidatedRun& run);
  LaunchResult<SignInPlan> (*sign_in_plan)(const SignInLaunch& launch);
  RunDriver (*run_parser)(const ValidatedRun& run, const LaunchPlan& plan);
};

//! The row of the provider; every provider has one.
const AdapterRow& adapter_row(Provider provider);

LaunchResult<LaunchPlan> terminal_plan(Provider provider, const TerminalLaunch& launch);
LaunchResult<LaunchPlan> run_plan(Provider provider, const ValidatedRun& run);
LaunchResult<SignInPlan> sign_in_plan(Provider provider, const SignInLaunch& launch);
//! The output handling of a headless run from its prepared plan. Never fails.
RunDriver run_parser(Provider provider, const ValidatedRun& run, const LaunchPlan& plan);

}  // namespace zintu::providers
