// The control endpoint as its clients meet it: the built `zintu-host serve`
// runs on a prepared data directory, and clients on this machine send it
// `Command` requests over loopback, each beside its reference in the same run:
// - a pool of 24 clients × 50 commands on the initial state, beside the same
//   commits made directly on a store: the rate, the latency's p50 and p99, and
//   the processor time per command of the host and of the clients;
// - one client's `Command` round trip on the large state (about 7.9 MB of
//   snapshot), beside the store commit it carries;
// - the host's peak resident memory while 32 clients send commands on the
//   large state, beside the snapshot's size;
// - the reply to a `Snapshot` of the large state, beside writing the state's
//   JSON once;
// - the wake-ups and processor time of a host that has nothing to do;
// - renames by 4 clients on states of 3.5 to 16 MB, and a state read during
//   them beside the same read on the idle host: neither may step up with
//   the state's size, and the read may not wait behind the commits.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "measure.h"
#include "control/operation.h"
#include "control/wire.h"
#include "host_process.h"
#include "large_state.h"
#include "prepared_store.h"
#include "zintu/json/codec.h"
#include "zintu/os/spawn.h"
#include "zintu/test_support/temp_dir.h"

namespace bench {
namespace {

using zintu::Uuid;
using zintu::commands::Action;
using zintu::commands::CommandEnvelope;
namespace control = zintu::control;
namespace store = zintu::store;
using Clock = std::chrono::steady_clock;

// The first desktop of the state stored at `path`, and the size of the
// snapshot's compact text (without the room stored after its members).
std::pair<Uuid, double> first_desktop(const std::string& path) {
  auto opened = store::open(path, production_rules());
  if (!opened) return {};
  const auto state = *store::shared_state(*opened);
  return {state->desktops.front().id, static_cast<double>(zintu::json::to_json(*state).size())};
}

Action rename(const Uuid& desktop, std::uint64_t n) {
  return Action{Action::RenameDesktop{desktop, "Desk " + std::to_string(n % 7)}};
}

// `count` commits of `action` made one after the other directly on the store
// at `path`; the milliseconds each took.
std::vector<double> direct_commits(const std::string& path, int count, const std::function<Action(int)>& action) {
  std::vector<double> took;
  auto opened = store::open(path, production_rules());
  if (!opened) return took;
  for (int i = 0; i < count; ++i) {
    const auto start = Clock::now();
    if (!store::commit_command(*opened, zintu::domain::Principal::user(), CommandEnvelope::create(action(i)))) {
      return {};
    }
    took.push_back(ms_since(start));
  }
  return took;
}

// `clients` threads each sending `per_client` commands; the milliseconds
// each round trip took, or none when one failed.
std::atomic<int> retries{0};
std::mutex failure_mu;
std::string last_failure;

std::vector<double> client_pool(const control::ConnectionInfo& info, int clients, int per_client,
                                const std::function<Action(int)>& action) {
  std::vector<std::vector<double>> took(static_cast<std::size_t>(clients));
  std::atomic<bool> failed{false};
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      for (int i = 0; i < per_client && !failed; ++i) {
        const auto start = Clock::now();
        const CommandEnvelope envelope = CommandEnvelope::create(action(c * per_client + i));
        // With as many clients as the endpoint serves at once, a new
        // connection may come before the host has let go of the client's
        // previous one, and is closed unanswered: it is sent again (a repeat
        // of a command that did commit is answered from its receipt).
        bool sent = false;
        for (int attempt = 0; attempt < 20 && !sent; ++attempt) {
          auto reply = control::control_call(info, control::Operation{control::Operation::Command{envelope}});
          sent = reply.has_value();
          if (!sent) {
            std::lock_guard lock(failure_mu);
            last_failure = reply.error().message();
            ++retries;
            std::this_thread::sleep_for(std::chrono::milliseconds(attempt + 1));
          }
        }
        if (!sent) failed = true;
        took[static_cast<std::size_t>(c)].push_back(ms_since(start));
      }
    });
  }
  for (std::thread& t : threads) t.join();
  if (failed) return {};
  std::vector<double> all;
  for (const auto& one : took) all.insert(all.end(), one.begin(), one.end());
  return all;
}

// The processor time this process has used so far, user and system, in seconds.
double process_cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& tv) { return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, static_cast<std::size_t>(p * static_cast<double>(values.size())))];
}

double sum(const std::vector<double>& values) {
  double total = 0;
  for (double v : values) total += v;
  return total;
}

// Two stores prepared alike: one the benchmark commits to directly, one in
// the data directory of the host it starts.
struct PairedStores {
  explicit PairedStores(bool large) {
    std::filesystem::create_directories(data_dir);
    prepared = prepare_store(direct_path, large) && prepare_store(data_dir + "/zintu.sqlite3", large);
  }
  zintu::test_support::TempDir direct_dir;
  zintu::test_support::TempDir host_dir;
  const std::string direct_path = direct_dir.path("zintu.sqlite3");
  const std::string data_dir = host_dir.path("data");
  bool prepared = false;
};

enum class Load { RenameDesktop, CreateDesktop };

// 24 clients × 50 commands through the endpoint, beside the same 1,200
// commits made directly on a store.
void ControlLoad(benchmark::State& state, Load load) {
  constexpr int kClients = 24;
  constexpr int kPerClient = 50;
  for (auto _ : state) {
    PairedStores stores(false);
    if (!stores.prepared) {
      state.SkipWithError("prepare failed");
      return;
    }
    const std::string& direct_path = stores.direct_path;
    const std::string& data_dir = stores.data_dir;
    const Uuid direct_desktop = first_desktop(direct_path).first;
    const Uuid host_desktop = first_desktop(data_dir + "/zintu.sqlite3").first;
    const auto action_on = [load](const Uuid& desktop) {
      return [load, desktop](int n) {
        if (load == Load::CreateDesktop) return Action{Action::CreateDesktop{"Desk " + std::to_string(n)}};
        return rename(desktop, static_cast<std::uint64_t>(n));
      };
    };

    const double direct_cpu_before = process_cpu_seconds();
    auto start = Clock::now();
    const std::vector<double> direct = direct_commits(direct_path, kClients * kPerClient, action_on(direct_desktop));
    const double direct_ms = ms_since(start);
    const double direct_cpu = process_cpu_seconds() - direct_cpu_before;

    HostProcess host(data_dir);
    auto info = host.connect();
    if (!info || direct.empty()) {
      state.SkipWithError(info ? "direct commits failed" : info.error().c_str());
      return;
    }
    const double host_cpu_before = host.cpu_seconds();
    const double own_cpu_before = process_cpu_seconds();
    start = Clock::now();
    const std::vector<double> served = client_pool(*info, kClients, kPerClient, action_on(host_desktop));
    const double served_ms = ms_since(start);
    const double host_cpu = host.cpu_seconds() - host_cpu_before;
    const double clients_cpu = process_cpu_seconds() - own_cpu_before;
    if (served.empty()) {
      state.SkipWithError(("a command failed: " + last_failure).c_str());
      return;
    }
    state.SetIterationTime(served_ms / 1000.0);
    const double endpoint_rate = static_cast<double>(served.size()) * 1000.0 / served_ms;
    const double store_rate = static_cast<double>(direct.size()) * 1000.0 / direct_ms;
    state.counters["endpoint_per_s"] = endpoint_rate;
    state.counters["store_per_s"] = store_rate;
    state.counters["endpoint_vs_store"] = endpoint_rate / store_rate;
    state.counters["p50_ms"] = percentile(served, 0.50);
    state.counters["p99_ms"] = percentile(served, 0.99);
    state.counters["retried_calls"] = retries.exchange(0);
    // Processor time per command: the host's and the clients' (this
    // process), beside a direct commit's.
    state.counters["store_cpu_us"] = direct_cpu * 1e6 / static_cast<double>(direct.size());
    state.counters["host_cpu_us"] = host_cpu * 1e6 / static_cast<double>(served.size());
    state.counters["client_cpu_us"] = clients_cpu * 1e6 / static_cast<double>(served.size());
  }
}

// One client's round trips on the large state, beside the same commits made
// directly on a store holding the same state.
void CommandRoundTrip(benchmark::State& state) {
  constexpr int kCommands = 40;
  for (auto _ : state) {
    PairedStores stores(true);
    if (!stores.prepared) {
      state.SkipWithError("prepare failed");
      return;
    }
    const std::string& direct_path = stores.direct_path;
    const std::string& data_dir = stores.data_dir;
    const auto [direct_desktop, snapshot_bytes] = first_desktop(direct_path);
    const Uuid host_desktop = first_desktop(data_dir + "/zintu.sqlite3").first;
    HostProcess host(data_dir);
    auto info = host.connect();
    if (!info) {
      state.SkipWithError(info.error().c_str());
      return;
    }
    // Alternating, so that both meet the same load of the machine.
    std::vector<double> direct;
    std::vector<double> served;
    auto opened = store::open(direct_path, production_rules());
    if (!opened) {
      state.SkipWithError("open failed");
      return;
    }
    for (int i = 0; i < kCommands; ++i) {
      auto start = Clock::now();
      if (!store::commit_command(*opened, zintu::domain::Principal::user(),
                                 CommandEnvelope::create(rename(direct_desktop, static_cast<std::uint64_t>(i))))) {
        state.SkipWithError("direct commit failed");
        return;
      }
      direct.push_back(ms_since(start));
      start = Clock::now();
      control::Operation op{control::Operation::Command{
          CommandEnvelope::create(rename(host_desktop, static_cast<std::uint64_t>(i)))}};
      if (!control::control_call(*info, std::move(op))) {
        state.SkipWithError("round trip failed");
        return;
      }
      served.push_back(ms_since(start));
    }
    state.SetIterationTime(sum(served) / 1000.0);
    state.counters["snapshot_bytes"] = snapshot_bytes;
    state.counters["round_trip_ms"] = percentile(served, 0.5);
    state.counters["store_commit_ms"] = percentile(direct, 0.5);
    state.counters["round_trip_vs_commit"] = percentile(served, 0.5) / percentile(direct, 0.5);
  }
}

// The host's peak memory while 32 clients send commands on the large state.
void HostPeakMemory(benchmark::State& state) {
  constexpr int kClients = 32;
  constexpr int kPerClient = 4;
  for (auto _ : state) {
    zintu::test_support::TempDir host_dir;
    const std::string data_dir = host_dir.path("data");
    std::filesystem::create_directories(data_dir);
    if (!prepare_store(data_dir + "/zintu.sqlite3", true)) {
      state.SkipWithError("prepare failed");
      return;
    }
    const auto [desktop, snapshot_bytes] = first_desktop(data_dir + "/zintu.sqlite3");
    HostProcess host(data_dir);
    auto info = host.connect();
    if (!info) {
      state.SkipWithError(info.error().c_str());
      return;
    }
    state.counters["started_peak_mb"] = host.peak_rss() / 1e6;
    state.counters["started_rss_mb"] = host.peak_rss("VmRSS:") / 1e6;
    // Mapped files (the program's and its libraries' code and data) and the
    // host's own memory.
    state.counters["started_file_mb"] = host.peak_rss("RssFile:") / 1e6;
    state.counters["started_anon_mb"] = host.peak_rss("RssAnon:") / 1e6;
    const auto start = Clock::now();
    const std::vector<double> served =
        client_pool(*info, kClients, kPerClient, [&](int n) { return rename(desktop, static_cast<std::uint64_t>(n)); });
    state.SetIterationTime(ms_since(start) / 1000.0);
    if (served.empty()) {
      state.SkipWithError(("a command failed: " + last_failure).c_str());
      return;
    }
    const double peak = host.peak_rss();
    state.counters["served_file_mb"] = host.peak_rss("RssFile:") / 1e6;
    state.counters["served_anon_mb"] = host.peak_rss("RssAnon:") / 1e6;
    state.counters["retried_calls"] = retries.exchange(0);
    state.counters["snapshot_mb"] = snapshot_bytes / 1e6;
    state.counters["peak_rss_mb"] = peak / 1e6;
    state.counters["peak_vs_snapshot"] = peak / snapshot_bytes;
  }
}

// A request that reads the state as every agent's request does (its grant
// checked against the state the store published), answered without more
// work: the live event history of an agent that has none.
bool read_probe(const control::ConnectionInfo& info) {
  auto answer = control::control_call(info, control::Operation{control::Operation::Events{{Uuid()}}});
  return answer || answer.error().message() == "No live event history for this agent";
}

// Renames by 4 clients through the endpoint on a state of about `megabytes`
// of snapshot, and a state read made again and again meanwhile, beside the
// same read on the idle host: the host's processor time per rename, its
// store's part, and the read's median while idle and during the renames.
// The first commit after a start reads the stored text back and lays it out
// again (a text stored without room gets it at its first growth): it is one
// rename made and measured apart, before them.
void RenameBySize(benchmark::State& state, double megabytes) {
  constexpr int kClients = 4;
  constexpr int kPerClient = 25;
  constexpr int kIdleReads = 40;
  for (auto _ : state) {
    zintu::test_support::TempDir host_dir;
    const std::string data_dir = host_dir.path("data");
    std::filesystem::create_directories(data_dir);
    if (!prepare_store_with(data_dir + "/zintu.sqlite3", storable_state_of(megabytes))) {
      state.SkipWithError("prepare failed");
      return;
    }
    const auto [desktop, snapshot_bytes] = first_desktop(data_dir + "/zintu.sqlite3");
    HostProcess host(data_dir);
    auto info = host.connect();
    if (!info) {
      state.SkipWithError(info.error().c_str());
      return;
    }
    std::vector<double> idle;
    for (int i = 0; i < kIdleReads; ++i) {
      const auto start = Clock::now();
      if (!read_probe(*info)) {
        state.SkipWithError("an idle read failed");
        return;
      }
      idle.push_back(ms_since(start));
    }
    const auto first_before = host.threads();
    if (client_pool(*info, 1, 1, [&](int) { return rename(desktop, 1000); }).empty()) {
      state.SkipWithError(("the first rename failed: " + last_failure).c_str());
      return;
    }
    state.counters["first_rename_store_ms"] = store_side_cpu_ns(first_before, host.threads()) / 1e6;
    std::atomic<bool> renaming{true};
    std::atomic<bool> read_failed{false};
    std::vector<double> busy;
    std::thread reader([&] {
      while (renaming) {
        const auto start = Clock::now();
        if (!read_probe(*info)) read_failed = true;
        busy.push_back(ms_since(start));
      }
    });
    const double host_cpu_before = host.cpu_seconds();
    const auto threads_before = host.threads();
    const auto start = Clock::now();
    const std::vector<double> served =
        client_pool(*info, kClients, kPerClient, [&](int n) { return rename(desktop, static_cast<std::uint64_t>(n)); });
    const double served_ms = ms_since(start);
    const double store_cpu_ns = store_side_cpu_ns(threads_before, host.threads());
    renaming = false;
    reader.join();
    const double host_cpu = host.cpu_seconds() - host_cpu_before;
    if (served.empty() || read_failed || busy.empty()) {
      state.SkipWithError(served.empty() ? ("a command failed: " + last_failure).c_str() : "a busy read failed");
      return;
    }
    state.SetIterationTime(served_ms / 1000.0);
    state.counters["snapshot_mb"] = snapshot_bytes / 1e6;
    // The reads' share of the host's time is left in: each is a small part
    // of a rename's.
    state.counters["host_cpu_ms_per_rename"] = host_cpu * 1000.0 / static_cast<double>(served.size());
    state.counters["store_cpu_ms_per_rename"] = store_cpu_ns / 1e6 / static_cast<double>(served.size());
    state.counters["rename_p50_ms"] = percentile(served, 0.5);
    state.counters["read_idle_ms"] = percentile(idle, 0.5);
    state.counters["read_busy_ms"] = percentile(busy, 0.5);
    state.counters["read_busy_p90_ms"] = percentile(busy, 0.9);
    state.counters["read_busy_vs_idle"] = percentile(busy, 0.5) / percentile(idle, 0.5);
    state.counters["busy_reads"] = static_cast<double>(busy.size());
    state.counters["peak_rss_mb"] = host.peak_rss() / 1e6;
    state.counters["peak_vs_snapshot"] = host.peak_rss() / snapshot_bytes;
  }
}

// A host with nothing to do (a fresh data directory, no clients, no runs):
// how often its threads wake and how much processor time they take, in all
// and by thread name, over ten seconds once it serves.
void IdleHost(benchmark::State& state) {
  constexpr auto kSettle = std::chrono::seconds(3);
  constexpr auto kMeasured = std::chrono::seconds(10);
  for (auto _ : state) {
    zintu::test_support::TempDir host_dir;
    const std::string data_dir = host_dir.path("data");
    std::filesystem::create_directories(data_dir);
    HostProcess host(data_dir);
    if (auto info = host.connect(); !info) {
      state.SkipWithError(info.error().c_str());
      return;
    }
    std::this_thread::sleep_for(kSettle);
    const auto before = host.threads();
    const auto start = Clock::now();
    std::this_thread::sleep_for(kMeasured);
    const auto after = host.threads();
    const double seconds = ms_since(start) / 1000.0;
    state.SetIterationTime(seconds);
    double runs = 0;
    double cpu_ns = 0;
    std::map<std::string, double> by_name;
    for (const auto& [tid, now] : after) {
      const auto then = before.find(tid);
      const double woke = now.runs - (then == before.end() ? 0 : then->second.runs);
      runs += woke;
      cpu_ns += now.cpu_ns - (then == before.end() ? 0 : then->second.cpu_ns);
      by_name[now.name] += woke;
    }
    state.counters["wakeups_per_s"] = runs / seconds;
    state.counters["core_pct"] = cpu_ns / 1e9 / seconds * 100;
    state.counters["threads"] = static_cast<double>(after.size());
    state.counters["rss_mb"] = host.peak_rss("VmRSS:") / 1e6;
    for (const auto& [name, woke] : by_name) {
      if (woke > 0) state.counters["per_s " + name] = woke / seconds;
    }
  }
}

// The reply text of a `Snapshot` of the large state, beside the state's JSON
// written once: the reply should cost little more.
void SnapshotReply(benchmark::State& state) {
  const auto app = std::make_shared<const zintu::domain::AppState>(storable_large_state());
  const std::string reference = zintu::json::to_json(*app);
  double reply_ms = 0;
  double write_ms = 0;
  std::size_t reply_bytes = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    const std::string written = zintu::json::to_json(*app);
    write_ms += ms_since(start);
    benchmark::DoNotOptimize(written.data());
    start = Clock::now();
    const std::string reply = control::reply_to_json(control::ReplyValue(app));
    const double took = ms_since(start);
    reply_ms += took;
    reply_bytes = reply.size();
    state.SetIterationTime(took / 1000.0);
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["snapshot_mb"] = static_cast<double>(reference.size()) / 1e6;
  state.counters["reply_mb"] = static_cast<double>(reply_bytes) / 1e6;
  state.counters["reply_ms"] = reply_ms / n;
  state.counters["write_once_ms"] = write_ms / n;
  state.counters["reply_vs_write_once"] = reply_ms / write_ms;
}

}  // namespace

BENCHMARK(SnapshotReply)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(10);
BENCHMARK_CAPTURE(ControlLoad, rename_desktop, Load::RenameDesktop)
    ->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
BENCHMARK_CAPTURE(ControlLoad, create_desktop, Load::CreateDesktop)
    ->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
BENCHMARK(CommandRoundTrip)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
BENCHMARK(HostPeakMemory)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
BENCHMARK(IdleHost)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
#define ZINTU_RENAME_BY_SIZE(name, mb) \
  BENCHMARK_CAPTURE(RenameBySize, name, mb)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1)
ZINTU_RENAME_BY_SIZE(at_3_5mb, 3.5);
ZINTU_RENAME_BY_SIZE(at_3_9mb, 3.9);
ZINTU_RENAME_BY_SIZE(at_4_1mb, 4.1);
ZINTU_RENAME_BY_SIZE(at_4_3mb, 4.3);
ZINTU_RENAME_BY_SIZE(at_4_6mb, 4.6);
ZINTU_RENAME_BY_SIZE(at_6mb, 6.0);
ZINTU_RENAME_BY_SIZE(at_8mb, 8.0);
ZINTU_RENAME_BY_SIZE(at_12mb, 12.0);
ZINTU_RENAME_BY_SIZE(at_14mb, 14.0);
ZINTU_RENAME_BY_SIZE(at_16mb, 16.0);

}  // namespace bench

BENCHMARK_MAIN();
