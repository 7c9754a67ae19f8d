// The tool bridge's cost per agent: every provider tool an agent runs starts
// one bridge process, which lives as long as the tool. For the bridge-only
// program the host has the tools start (`zintu-host-mcp mcp`) and, as the
// reference measured in the same run, the host program's own `zintu-host
// mcp`: the peak resident memory of a bridge that has answered `initialize`
// and listed its tools, and its start, from the spawn to the `initialize`
// answer. Medians over kStarts starts, alternating between the two programs.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "measure.h"
#include "zintu/os/io.h"
#include "zintu/os/spawn.h"

namespace bench {
namespace {

using Clock = std::chrono::steady_clock;
constexpr int kStarts = 15;

struct Start {
  double start_ms = 0;
  double peak_kib = 0;
};

// A line of the bridge's standard output, read a byte at a time (nothing
// after it is consumed); empty at the end of the output.
std::string read_line(int fd) {
  std::string line;
  char c = 0;
  while (::read(fd, &c, 1) == 1 && c != '\n') line.push_back(c);
  return line;
}

// VmHWM of the process, in KiB.
double peak_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::strtod(line.c_str() + 6, nullptr);
  }
  return 0;
}

// One bridge session: initialize, initialized, tools/list, the input closed.
std::optional<Start> one_start(const std::string& program, const std::string& address) {
  auto input = zintu::os::make_pipe();
  auto output = zintu::os::make_pipe();
  if (!input || !output) return std::nullopt;
  zintu::os::SpawnRequest request;
  request.program = program;
  request.argv = {program, "mcp"};
  request.envp = {"ZINTU_CONTROL_ADDR=" + address, "ZINTU_CONTROL_TOKEN=" + std::string(64, 'a')};
  request.stdio[0] = zintu::os::Descriptor{input->read.get()};
  request.stdio[1] = zintu::os::Descriptor{output->write.get()};
  const Clock::time_point begin = Clock::now();
  auto pid = zintu::os::spawn(request);
  if (!pid) return std::nullopt;
  input->read.reset();
  output->write.reset();
  const int in = input->write.get();
  const int out = output->read.get();
  Start start;
  const bool initialized =
      zintu::os::write_all(in, R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":)"
                              R"("2025-11-25","capabilities":{},"clientInfo":{"name":"bench","version":"1"}}})"
                              "\n")
          .has_value() &&
      read_line(out).find("\"serverInfo\"") != std::string::npos;
  start.start_ms = std::chrono::duration<double, std::milli>(Clock::now() - begin).count();
  const bool listed =
      initialized &&
      zintu::os::write_all(in, "{\"jsonrpc\":\"2.0\",\"method\":\"notifications/initialized\"}\n"
                              "{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"tools/list\"}\n")
          .has_value() &&
      read_line(out).find("zintu_command") != std::string::npos;
  if (listed) start.peak_kib = peak_kib(*pid);
  input->write.reset();
  int status = 0;
  ::waitpid(*pid, &status, 0);
  if (!listed || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return start;
}

void BridgeStart(benchmark::State& state) {
  // An address where nothing answers: the session never reaches the host.
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof at;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&at), &length) != 0) {
    state.SkipWithError("no loopback address");
    return;
  }
  const std::string address = "127.0.0.1:" + std::to_string(ntohs(at.sin_port));
  for (auto _ : state) {
    std::vector<double> bridge_ms, bridge_kib, host_ms, host_kib;
    for (int i = 0; i < kStarts; ++i) {
      auto bridge = one_start(ZINTU_BRIDGE_PROGRAM, address);
      auto host = one_start(ZINTU_HOST_PROGRAM, address);
      if (!bridge || !host) {
        state.SkipWithError("a bridge session failed");
        ::close(listener);
        return;
      }
      bridge_ms.push_back(bridge->start_ms);
      bridge_kib.push_back(bridge->peak_kib);
      host_ms.push_back(host->start_ms);
      host_kib.push_back(host->peak_kib);
    }
    state.SetIterationTime(median(bridge_ms) / 1000.0);
    state.counters["bridge_peak_mib"] = median(bridge_kib) / 1024.0;
    state.counters["host_mcp_peak_mib"] = median(host_kib) / 1024.0;
    state.counters["peak_vs_host_mcp"] = median(bridge_kib) / median(host_kib);
    state.counters["bridge_start_ms"] = median(bridge_ms);
    state.counters["host_mcp_start_ms"] = median(host_ms);
    state.counters["start_vs_host_mcp"] = median(bridge_ms) / median(host_ms);
    // At most 6 MB (10^6 bytes) resident, and no slower to start.
    state.counters["goal_met"] = median(bridge_kib) * 1024 <= 6e6 && median(bridge_ms) <= median(host_ms) ? 1 : 0;
  }
  ::close(listener);
}

}  // namespace

BENCHMARK(BridgeStart)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

}  // namespace bench

BENCHMARK_MAIN();
