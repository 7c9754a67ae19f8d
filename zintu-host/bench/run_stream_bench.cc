// A provider run's answer through its AG-UI stream, beside its floor in the
// same run: an answer of 120,000 bytes arriving in 4-byte chunks, with four
// secrets of the run in it (each whole once, and each one's first half
// further on), converted event by event from the run's start to its end;
// the floor is one scan for the same secrets over the finished answer. A
// second figure is the same run scanning the whole buffer after every chunk.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <vector>

#include "agui/run_stream.h"

namespace bench {
namespace {

using zintu::Uuid;
using zintu::providers::RunEvent;
using Clock = std::chrono::steady_clock;

const std::vector<std::string> kSecrets = {"sk-loopback-0123456789abcdef", "ghp_abcdefghijklmnopqrstuvwxyz",
                                           "hunter2hunter2", "SECRETvalue1"};

// 120,000 bytes of prose with the secrets placed through it.
std::string answer_text() {
  std::string text;
  text.reserve(zintu::agui::kAnswerBytes);
  static constexpr std::string_view kWords[] = {"the ", "parser ", "reads ", "a ", "token ", "and ", "its ",
                                                "value ", "line ", "column ", "depth ", "budget "};
  for (std::size_t i = 0; text.size() < zintu::agui::kAnswerBytes; ++i) {
    text.append(kWords[(i * 7) % std::size(kWords)]);
    if (i % 2500 == 1000) {
      const std::string& secret = kSecrets[(i / 2500) % kSecrets.size()];
      text.append((i / 2500) % 2 == 0 ? secret : secret.substr(0, secret.size() / 2)).push_back(' ');
    }
  }
  text.resize(zintu::agui::kAnswerBytes);
  return text;
}

void RunStreamAnswer(benchmark::State& state) {
  const std::string answer = answer_text();
  std::vector<RunEvent> events;
  for (std::size_t at = 0; at < answer.size(); at += 4) events.push_back(RunEvent{RunEvent::Text{answer.substr(at, 4)}});
  events.push_back(RunEvent{RunEvent::Exit{"", 0, std::nullopt, zintu::commands::RunOutcome::Completed}});
  const Uuid agent = zintu::new_id();
  const Uuid run = zintu::new_id();

  for (auto _ : state) {
    auto started = zintu::agui::start_run_stream(agent, run, kSecrets);
    if (!started) {
      state.SkipWithError("the stream did not start");
      return;
    }
    zintu::agui::ProviderRunStream stream = std::move(started->stream);
    std::size_t emitted = 0;
    const Clock::time_point begin = Clock::now();
    for (const RunEvent& event : events) {
      auto converted = zintu::agui::convert_run_event(stream, event);
      if (!converted) {
        state.SkipWithError(converted.error().message().c_str());
        return;
      }
      emitted += converted->size();
    }
    const double run_ms = std::chrono::duration<double, std::milli>(Clock::now() - begin).count();

    // The floor: the same secrets found by one scan of the finished answer.
    constexpr int kScans = 20;
    std::string shown;
    const Clock::time_point scan_begin = Clock::now();
    for (int i = 0; i < kScans; ++i) {
      shown = zintu::agui::scan_shown_answer(stream, true);
      benchmark::DoNotOptimize(shown.data());
    }
    const double scan_ms = std::chrono::duration<double, std::milli>(Clock::now() - scan_begin).count() / kScans;
    if (shown != zintu::agui::current_answer_text(stream)) {
      state.SkipWithError("the stream shows another answer than one scan of it");
      return;
    }
    state.SetIterationTime(run_ms / 1000.0);
    state.counters["run_ms"] = run_ms;
    state.counters["one_scan_ms"] = scan_ms;
    state.counters["run_vs_scan"] = run_ms / scan_ms;
    state.counters["events"] = static_cast<double>(emitted);
    state.counters["redacted_bytes"] = static_cast<double>(answer.size() - shown.size());
  }
}

// What a scan of the whole buffer after every chunk costs over the same run:
// the conversion's cost if the matchers' states were not carried.
void RunStreamAnswerRescanned(benchmark::State& state) {
  const std::string answer = answer_text();
  for (auto _ : state) {
    auto started = zintu::agui::start_run_stream(zintu::new_id(), zintu::new_id(), kSecrets);
    if (!started) {
      state.SkipWithError("the stream did not start");
      return;
    }
    zintu::agui::ProviderRunStream stream = std::move(started->stream);
    const Clock::time_point begin = Clock::now();
    for (std::size_t at = 0; at < answer.size(); at += 4) {
      stream.answer.append(answer, at, 4);
      benchmark::DoNotOptimize(zintu::agui::scan_shown_answer(stream, false).size());
    }
    const double run_ms = std::chrono::duration<double, std::milli>(Clock::now() - begin).count();
    state.SetIterationTime(run_ms / 1000.0);
    state.counters["rescanned_run_ms"] = run_ms;
  }
}

BENCHMARK(RunStreamAnswer)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);
BENCHMARK(RunStreamAnswerRescanned)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

}  // namespace
}  // namespace bench

BENCHMARK_MAIN();
