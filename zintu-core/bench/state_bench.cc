// The application state snapshot, read and written on every command: a
// realistic state (50 desktops, 500 agents, 20,000 messages, 2,000 tasks)
// decoded into AppState, encoded back, and, on the same bytes in the same run,
// read as a generic JSON value.
#include <benchmark/benchmark.h>

#include <string>

#include "domain/state_fixture.h"
#include "zintu/domain/state.h"
#include "zintu/json/codec.h"

namespace bench {

const std::string& state_document() {
  static const std::string doc = zintu::domain::fixture::state_json();
  return doc;
}

void StateDecode(benchmark::State& state) {
  const std::string& doc = state_document();
  for (auto _ : state) {
    auto s = zintu::json::from_text<zintu::domain::AppState>(doc);
    if (!s) state.SkipWithError(s.error().message().c_str());
    benchmark::DoNotOptimize(s);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
  state.counters["bytes"] = static_cast<double>(doc.size());
}
BENCHMARK(StateDecode)->Unit(benchmark::kMillisecond);

void StateEncode(benchmark::State& state) {
  const auto s = *zintu::json::from_text<zintu::domain::AppState>(state_document());
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string out;
    zintu::json::write(out, s);
    bytes += out.size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(StateEncode)->Unit(benchmark::kMillisecond);

void StateParseValue(benchmark::State& state) {
  const std::string& doc = state_document();
  for (auto _ : state) {
    auto v = zintu::json::parse_value(doc);
    if (!v) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(StateParseValue)->Unit(benchmark::kMillisecond);

}  // namespace bench
