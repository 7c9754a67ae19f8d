// The host's own memory while a connector answers far more than a result
// keeps: the built `zintu-host serve` on a fresh data directory, a connector
// of the connector library's test servers (the scripted one over standard
// I/O, the loopback HTTP one over streamable HTTP and server-sent events),
// and `CallConnector` commands sent through the control endpoint as
// `zintu-host ctl command` sends them, read from outside through
// /proc/PID/status:
// - 16 calls of a 10 MB text (cut to the 1 MiB bound) on each transport, and
//   of 5,000 texts of 1 KB, 100,000 of 100 bytes and 130,000 of one byte
//   over standard I/O,
//   beside 16 calls of a 1 KB
//   text over standard I/O as the reference: the highest peak of one call
//   above the resident size just before it (VmHWM, reset before each call
//   through /proc/PID/clear_refs), as a ratio to the bound; and the
//   resident size once the calls are over, beside the one before them;
// - 300 calls of a 0.9 MB text, not cut: the resident size after them
//   beside the one before.
// A call of 1 KB before the first measure makes the call path's first
// allocations (threads, buffers, the table's entry) part of "before".
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "host_process.h"
#include "measure.h"
#include "control/operation.h"
#include "control/wire.h"
#include "zintu/commands/action.h"
#include "zintu/commands/envelope.h"
#include "zintu/json/reader.h"
#include "zintu/test_support/files.h"
#include "zintu/test_support/server_process.h"
#include "zintu/test_support/temp_dir.h"

namespace bench {
namespace {

using zintu::Uuid;
using zintu::commands::Action;
using zintu::commands::CommandEnvelope;
namespace control = zintu::control;
namespace json = zintu::json;
namespace domain = zintu::domain;
using Clock = std::chrono::steady_clock;

constexpr double kBound = 1048576;
const std::string kFixtures = ZINTU_CONNECTORS_FIXTURES;

enum class Transport { Stdio, Http, Sse };

// A fresh host with one connector of `transport`, connected.
struct ConnectedHost {
  explicit ConnectedHost(Transport transport) {
    std::filesystem::create_directories(data_dir);
    domain::ConnectorTransport how;
    if (transport == Transport::Stdio) {
      how.v = domain::ConnectorTransport::Stdio{.program = "/usr/bin/python3", .args = {kFixtures + "/scripted_server.py"}};
    } else {
      http.emplace("/usr/bin/env", std::vector<std::string>{"env", "python3", kFixtures + "/http_server.py"},
                   std::vector<std::string>{}, dir.path("http.out"));
      const auto until = Clock::now() + std::chrono::seconds(10);
      while (zintu::test_support::read_file(dir.path("http.out")).find('\n') == std::string::npos) {
        if (Clock::now() > until) {
          failure = "the HTTP server did not start";
          return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      const std::string origin =
          "http://127.0.0.1:" + std::to_string(std::stoi(zintu::test_support::read_file(dir.path("http.out"))));
      if (transport == Transport::Http) {
        how.v = domain::ConnectorTransport::Http{origin + "/mcp"};
      } else {
        how.v = domain::ConnectorTransport::Sse{origin + "/events"};
      }
    }
    host.emplace(data_dir);
    auto connected = host->connect();
    if (!connected) {
      failure = connected.error();
      return;
    }
    info = *connected;
    auto snapshot = control::control_call(*info, control::Operation{control::Operation::Snapshot{}});
    if (!snapshot) {
      failure = "snapshot: " + snapshot.error().message();
      return;
    }
    const json::Object& state = snapshot->as_object();
    const std::string active = state.find("active_desktop")->as_string();
    for (const json::Value& desktop : state.find("desktops")->as_array()) {
      if (desktop.as_object().find("id")->as_string() == active) {
        agent = *Uuid::parse(desktop.as_object().find("main_agent")->as_string());
      }
    }
    domain::Connector record{.id = connector, .desktop = *Uuid::parse(active), .name = "bench", .transport = how,
                             .oauth = std::nullopt, .enabled = true};
    auto upserted = control::control_call(
        *info, control::Operation{control::Operation::Command{
                   CommandEnvelope::create(Action{Action::UpsertConnector{std::move(record)}})}});
    if (!upserted) {
      failure = "upsert: " + upserted.error().message();
      return;
    }
    // Connected once a small call answers.
    const auto until = Clock::now() + std::chrono::seconds(20);
    while (!call("big", 1024)) {
      if (Clock::now() > until) {
        failure = "the connector did not connect: " + last_error;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  // One call of `tool` ("big": a text of `size` bytes; "many": `count`
  // texts of `size` bytes); whether it answered a result.
  bool call(const std::string& tool, int size, int count = 0) {
    json::Object arguments;
    arguments.push_back("size", json::Value(static_cast<std::int64_t>(size)));
    if (count > 0) arguments.push_back("count", json::Value(static_cast<std::int64_t>(count)));
    auto answer = control::control_call(
        *info, control::Operation{control::Operation::Command{CommandEnvelope::create(
                   Action{Action::CallConnector{agent, connector, tool, json::Value(std::move(arguments))}})}});
    if (!answer) {
      last_error = answer.error().message();
      return false;
    }
    const json::Value* result = answer->as_object().find("result");
    if (result == nullptr || !result->is_array() || result->as_array().size() != 1) {
      last_error = "no result";
      return false;
    }
    return true;
  }

  // Resets the host's peak resident size to its resident size now.
  void reset_peak() const { std::ofstream("/proc/" + std::to_string(host->pid()) + "/clear_refs") << "5"; }
  // The resident size once the host has let a call's work go.
  double settled_rss() const {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    return host->peak_rss("VmRSS:");
  }

  zintu::test_support::TempDir dir;
  const std::string data_dir = dir.path("data");
  std::optional<zintu::test_support::ServerProcess> http;
  std::optional<HostProcess> host;
  std::optional<control::ConnectionInfo> info;
  Uuid agent;
  const Uuid connector = zintu::new_id();
  std::string failure;
  std::string last_error;
};

enum class Answer { Small, Long, Many, Tiny, OneByte };

// 16 calls of a result far past the bound (or, as the reference, of 1 KB):
// the highest peak above the resident size before it, and the resident size
// after them all.
void LargeResult(benchmark::State& state, Transport transport, Answer answer) {
  constexpr int kCalls = 16;
  for (auto _ : state) {
    ConnectedHost host(transport);
    if (!host.failure.empty()) {
      state.SkipWithError(host.failure.c_str());
      return;
    }
    const double idle_before = host.settled_rss();
    std::vector<double> peaks;
    const auto start = Clock::now();
    for (int i = 0; i < kCalls; ++i) {
      const double before = host.host->peak_rss("VmRSS:");
      host.reset_peak();
      const bool answered = answer == Answer::Many   ? host.call("many", 1024, 5000)
                            : answer == Answer::Tiny ? host.call("many", 100, 100'000)
                            : answer == Answer::OneByte ? host.call("many", 1, 130'000)
                            : answer == Answer::Long ? host.call("big", 10'000'000)
                                                     : host.call("big", 1024);
      if (!answered) {
        state.SkipWithError(("a call failed: " + host.last_error).c_str());
        return;
      }
      peaks.push_back(host.host->peak_rss() - before);
    }
    state.SetIterationTime(ms_since(start) / 1000.0);
    const double idle_after = host.settled_rss();
    state.counters["first_peak_vs_bound"] = peaks.front() / kBound;
    state.counters["peak_vs_bound"] = *std::max_element(peaks.begin(), peaks.end()) / kBound;
    state.counters["median_peak_vs_bound"] = median(peaks) / kBound;
    state.counters["peak_mib"] = *std::max_element(peaks.begin(), peaks.end()) / kBound;
    state.counters["idle_before_mib"] = idle_before / kBound;
    state.counters["idle_after_mib"] = idle_after / kBound;
    state.counters["idle_growth_mib"] = (idle_after - idle_before) / kBound;
  }
}

// 300 calls of a 0.9 MB text, which the bound does not cut: the resident
// size after them beside the one before.
void ManyCalls(benchmark::State& state) {
  constexpr int kCalls = 300;
  for (auto _ : state) {
    ConnectedHost host(Transport::Stdio);
    if (!host.failure.empty()) {
      state.SkipWithError(host.failure.c_str());
      return;
    }
    const double idle_before = host.settled_rss();
    host.reset_peak();
    const auto start = Clock::now();
    for (int i = 0; i < kCalls; ++i) {
      if (!host.call("big", 900'000)) {
        state.SkipWithError(("a call failed: " + host.last_error).c_str());
        return;
      }
    }
    state.SetIterationTime(ms_since(start) / 1000.0);
    const double peak = host.host->peak_rss();
    const double idle_after = host.settled_rss();
    state.counters["idle_before_mb"] = idle_before / 1e6;
    state.counters["idle_after_mb"] = idle_after / 1e6;
    state.counters["growth_mb"] = (idle_after - idle_before) / 1e6;
    state.counters["peak_above_before_mb"] = (peak - idle_before) / 1e6;
  }
}

}  // namespace

BENCHMARK_CAPTURE(LargeResult, stdio_1kb_reference, Transport::Stdio, Answer::Small)
    ->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
BENCHMARK_CAPTURE(LargeResult, stdio_10mb, Transport::Stdio, Answer::Long)
    ->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
BENCHMARK_CAPTURE(LargeResult, http_10mb, Transport::Http, Answer::Long)
    ->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
BENCHMARK_CAPTURE(LargeResult, sse_10mb, Transport::Sse, Answer::Long)
    ->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
BENCHMARK_CAPTURE(LargeResult, stdio_5000_items, Transport::Stdio, Answer::Many)
    ->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
BENCHMARK_CAPTURE(LargeResult, stdio_100000_items, Transport::Stdio, Answer::Tiny)
    ->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
BENCHMARK_CAPTURE(LargeResult, stdio_130000_one_byte_items, Transport::Stdio, Answer::OneByte)
    ->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
BENCHMARK(ManyCalls)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

}  // namespace bench

BENCHMARK_MAIN();
