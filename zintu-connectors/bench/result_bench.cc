// The memory one tool call holds while a server answers with far more than
// the result bound: the peak of this process's heap (what operator new
// hands out; libcurl's own buffers are not in it) above what it held before
// the call, for a 10 MB text result over each transport, beside a 1 KB one,
// and for 10 MB of control characters (6 bytes each as the server writes
// them), which the result's weight cuts, and for 130,000 texts of one byte,
// which the result's item bound cuts.
// `per_bound` is that peak divided by the bound (1 MiB); `per_answer` by
// what the server sent.
#include <malloc.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <memory>
#include <new>
#include <optional>
#include <string>

#include "connection/memory_store.h"
#include "zintu/connection/runtime.h"
#include "zintu/json/reader.h"
#include "zintu/test_support/eventually.h"
#include "zintu/test_support/files.h"
#include "zintu/test_support/server_process.h"
#include "zintu/test_support/temp_dir.h"

namespace {

std::atomic<std::size_t> live_bytes{0};
std::atomic<std::size_t> peak_bytes{0};

void* counted(void* p) {
  if (p == nullptr) throw std::bad_alloc();
  const std::size_t now = live_bytes.fetch_add(malloc_usable_size(p)) + malloc_usable_size(p);
  std::size_t peak = peak_bytes.load();
  while (now > peak && !peak_bytes.compare_exchange_weak(peak, now)) {
  }
  return p;
}

void uncounted(void* p) {
  if (p == nullptr) return;
  live_bytes.fetch_sub(malloc_usable_size(p));
  std::free(p);
}

}  // namespace

void* operator new(std::size_t n) { return counted(std::malloc(n == 0 ? 1 : n)); }
void* operator new[](std::size_t n) { return counted(std::malloc(n == 0 ? 1 : n)); }
void* operator new(std::size_t n, std::align_val_t a) {
  return counted(std::aligned_alloc(static_cast<std::size_t>(a), (n + static_cast<std::size_t>(a) - 1) &
                                                                     ~(static_cast<std::size_t>(a) - 1)));
}
void* operator new[](std::size_t n, std::align_val_t a) { return operator new(n, a); }
void operator delete(void* p) noexcept { uncounted(p); }
void operator delete[](void* p) noexcept { uncounted(p); }
void operator delete(void* p, std::size_t) noexcept { uncounted(p); }
void operator delete[](void* p, std::size_t) noexcept { uncounted(p); }
void operator delete(void* p, std::align_val_t) noexcept { uncounted(p); }
void operator delete[](void* p, std::align_val_t) noexcept { uncounted(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { uncounted(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { uncounted(p); }

namespace zintu::connection {
namespace {

using namespace std::chrono_literals;

const std::string kFixtures = ZINTU_CONNECTORS_FIXTURES;

// The servers and their connections, started once for every row.
struct Servers {
  Servers() {
    http.emplace("/usr/bin/env", std::vector<std::string>{"env", "python3", kFixtures + "/http_server.py"},
                 std::vector<std::string>{}, output);
    if (!test_support::eventually([&] { return test_support::read_file(output).find('\n') != std::string::npos; })) {
      return;
    }
    const std::string origin = "http://127.0.0.1:" + std::to_string(std::stoi(test_support::read_file(output)));
    auto started = start_connector_runtime(std::make_shared<test::MemoryStore>());
    if (!started) return;
    runtime = *started;
    domain::ConnectorTransport::Stdio scripted{.program = "python3", .args = {kFixtures + "/scripted_server.py"}};
    if (auto c = connect_stdio(runtime, scripted)) connections["stdio"] = *c;
    if (auto c = connect_http(runtime, {domain::ConnectorTransport::Http{origin + "/mcp"}}, std::nullopt)) {
      connections["http"] = *c;
    }
    if (auto c = connect_http(runtime, {domain::ConnectorTransport::Sse{origin + "/events"}}, std::nullopt)) {
      connections["sse"] = *c;
    }
  }

  test_support::TempDir dir;
  std::string output = dir / "http.out";
  std::optional<test_support::ServerProcess> http;
  std::shared_ptr<ConnectorRuntime> runtime;
  std::map<std::string, std::shared_ptr<ConnectorConnection>> connections;
};

// Made on first use and ended by main after the last row, so that the HTTP
// server and the stdio server's process do not outlive the benchmark.
std::unique_ptr<Servers>& servers_holder() {
  static std::unique_ptr<Servers> s;
  return s;
}

Servers& servers() {
  auto& s = servers_holder();
  if (!s) s = std::make_unique<Servers>();
  return *s;
}

void peak_of(benchmark::State& state, const char* transport, std::string_view tool, const json::Value& arguments,
             std::size_t size) {
  auto it = servers().connections.find(transport);
  if (it == servers().connections.end()) {
    state.SkipWithError("the server did not connect");
    return;
  }
  std::size_t worst = 0;
  for (auto _ : state) {
    const std::size_t before = live_bytes.load();
    peak_bytes.store(before);
    auto r = call_tool(*it->second, tool, arguments, CallOptions{std::nullopt, 60s});
    if (!r) {
      state.SkipWithError(r.error().text().c_str());
      return;
    }
    benchmark::DoNotOptimize(r);
    worst = std::max(worst, peak_bytes.load() - before);
  }
  state.counters["peak_MiB"] = static_cast<double>(worst) / 1048576.0;
  state.counters["per_bound"] = static_cast<double>(worst) / static_cast<double>(kDefaultPayloadLimit);
  state.counters["per_answer"] = static_cast<double>(worst) / static_cast<double>(size);
}

void BM_ResultPeak(benchmark::State& state, const char* transport, std::size_t size, int fill = 'x') {
  peak_of(state, transport, "big",
          *json::parse_value("{\"size\":" + std::to_string(size) + ",\"char\":" + std::to_string(fill) + "}"), size);
}

// `count` texts of `size` bytes each.
void BM_ItemsPeak(benchmark::State& state, const char* transport, std::size_t count, std::size_t size) {
  peak_of(state, transport, "many",
          *json::parse_value("{\"count\":" + std::to_string(count) + ",\"size\":" + std::to_string(size) + "}"),
          count * size);
}

constexpr std::size_t kTenMegabytes = 10 * 1048576;
BENCHMARK_CAPTURE(BM_ResultPeak, stdio_10MB, "stdio", kTenMegabytes)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_CAPTURE(BM_ResultPeak, http_10MB, "http", kTenMegabytes)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_CAPTURE(BM_ResultPeak, sse_10MB, "sse", kTenMegabytes)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_CAPTURE(BM_ResultPeak, stdio_10MB_controls, "stdio", kTenMegabytes, 1)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_CAPTURE(BM_ResultPeak, http_10MB_controls, "http", kTenMegabytes, 1)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_CAPTURE(BM_ItemsPeak, stdio_130000_one_byte_items, "stdio", 130000, 1)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);
BENCHMARK_CAPTURE(BM_ItemsPeak, http_130000_one_byte_items, "http", 130000, 1)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);
BENCHMARK_CAPTURE(BM_ResultPeak, stdio_1KB, "stdio", 1024)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_CAPTURE(BM_ResultPeak, http_1KB, "http", 1024)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_CAPTURE(BM_ResultPeak, sse_1KB, "sse", 1024)->Unit(benchmark::kMillisecond)->Iterations(3);

void end_servers() { servers_holder().reset(); }

}  // namespace
}  // namespace zintu::connection

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  zintu::connection::end_servers();
  return 0;
}
