// The whole-state check that every commit runs, on the large state (50
// desktops, 500 agents, 20,000 messages, 2,000 tasks): one call is one
// commit's validation. The state is one a store would hold, and the check must
// pass on it, so the figure is a full pass over every stage rather than an
// early refusal. Beside it, in the same run, the same state's snapshot read and
// written, which every commit also does: the check should cost a fraction of
// either.
#include <benchmark/benchmark.h>

#include <string>

#include "large_state.h"
#include "zintu/apply/state_validation.h"
#include "zintu/domain/state.h"
#include "zintu/json/codec.h"

namespace bench {

const zintu::domain::AppState& large_state() {
  static const zintu::domain::AppState s = storable_large_state();
  return s;
}

// As many agents as a host with thousands of them: the check must grow with
// the state, not with its square.
const zintu::domain::AppState& many_agents_state() {
  static const zintu::domain::AppState s =
      storable_large_state({.desktops = 300, .agents = 8400, .messages = 20000, .tasks = 8400});
  return s;
}

void ValidateState(benchmark::State& state, const zintu::domain::AppState& (*make)()) {
  const zintu::domain::AppState& s = make();
  if (auto valid = zintu::apply::validate_state(s); !valid) {
    state.SkipWithError(("the state is refused: " + valid.error().report()).c_str());
    return;
  }
  for (auto _ : state) {
    auto valid = zintu::apply::validate_state(s);
    benchmark::DoNotOptimize(valid);
  }
  state.counters["agents"] = static_cast<double>(s.agents.size());
  state.counters["messages"] = static_cast<double>(s.messages.size());
}
BENCHMARK_CAPTURE(ValidateState, large_state, large_state)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(ValidateState, many_agents, many_agents_state)->Unit(benchmark::kMillisecond);

void DecodeLargeState(benchmark::State& state) {
  const std::string text = zintu::json::to_json(large_state());
  for (auto _ : state) {
    auto s = zintu::json::from_text<zintu::domain::AppState>(text);
    if (!s) state.SkipWithError(s.error().message().c_str());
    benchmark::DoNotOptimize(s);
  }
  state.counters["bytes"] = static_cast<double>(text.size());
}
BENCHMARK(DecodeLargeState)->Unit(benchmark::kMillisecond);

void EncodeLargeState(benchmark::State& state) {
  const zintu::domain::AppState& s = large_state();
  for (auto _ : state) {
    std::string out = zintu::json::to_json(s);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(EncodeLargeState)->Unit(benchmark::kMillisecond);

// A copy of the state and a comparison of two equal ones: what finding the
// records a commit changed costs when the state it started from is kept.
void CopyLargeState(benchmark::State& state) {
  const zintu::domain::AppState& s = large_state();
  for (auto _ : state) {
    zintu::domain::AppState copy = s;
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(CopyLargeState)->Unit(benchmark::kMillisecond);

void CompareLargeState(benchmark::State& state) {
  const zintu::domain::AppState& s = large_state();
  const zintu::domain::AppState copy = s;
  for (auto _ : state) {
    bool same = copy == s;
    benchmark::DoNotOptimize(same);
  }
}
BENCHMARK(CompareLargeState)->Unit(benchmark::kMillisecond);

}  // namespace bench

BENCHMARK_MAIN();
