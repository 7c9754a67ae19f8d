// Agent runs as users feel them, each figure beside its floor in the same run:
// - launch latency: from the moment the host takes the `StartAgent` effect
//   of a message to the first instruction of a fake provider (it notes the
//   moment it starts and exits at once), confined, on the initial state and
//   on the large state (about 7.9 MB of snapshot); the floor is bubblewrap
//   started directly with the very command line and environment the host
//   gave it (learnt once through a recording stand-in for bubblewrap), and
//   the large state's launch beside an initial state's, the two alternating;
// - tool-call latency: a `zintu_command` call written to `zintu-host mcp`'s
//   standard input until its answer is on standard output, beside the
//   control endpoint's own `Command` round trip for the same envelope;
// - many agents: 16 agents each running a fake provider that streams about
//   1 MB of output lines, three times over, on a new data directory's state
//   and on one of about 5 MB (where the endpoint serves no snapshot: there
//   the state is read from the store beside the host, and only renames are
//   probed), after one run of one agent alone (a host's first run loads the
//   trusted certificates once for the host's life; its processor time is
//   shown apart): the host's processor time per MB of provider output (beside
//   the Codex line parser's own time for the same output, and beside reading
//   each line as a whole JSON value), and that time split into what grows
//   with the output (the slope between loads of small and large outputs per
//   run) and what each run costs whatever its output (the intercept), the
//   store's threads' part of those runs (per run and per runtime report), a
//   `Snapshot` (what `ctl snapshot` asks) and a
//   `RenameDesktop` commit during the runs beside their idle figures on a
//   state of the same size, and the host's resident memory at its peak and
//   after each load;
// - short runs: 60 short runs of one Full Access agent, one after another:
//   per run, the host's own processor time and page faults, and what the
//   processes it started for the run (the provider and what it starts it
//   under) cost together outside the host, beside the same provider started
//   directly by the benchmark as often, alternating in blocks of ten;
// - OpenCode through the host: the real pinned OpenCode (the one the peer
//   tests install; skipped without it) answering a message through a host
//   started anew (its first run asks the launcher for its version), a second
//   new agent's first message and a follow-up that resumes a session, each
//   beside OpenCode run by hand with the same account files, model, switches
//   and prompt in a home it keeps (and, beside the new agent, in a new
//   home), alternating, against the loopback model service; with where
//   the time goes (the version probe, the way to the tool's own process, its
//   start-up until the first request for the turn, the rest until it exits,
//   and until the host shows the run ended).
#include <benchmark/benchmark.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "measure.h"
#include "agents/provider_run.h"
#include "control/operation.h"
#include "control/wire.h"
#include "executor/effects.h"
#include "executor/startup.h"
#include "executor/terminal_panes.h"
#include "executor/wiring.h"
#include "host/execute.h"
#include "host/host.h"
#include "host/state.h"
#include "host_process.h"
#include "prepared_store.h"
#include "zintu/json/codec.h"
#include "zintu/json/reader.h"
#include "zintu/os/io.h"
#include "zintu/os/spawn.h"
#include "zintu/providers/codex.h"
#include "zintu/store/rows.h"
#include "zintu/store/sql.h"
#include "zintu/terminal/sandbox.h"
#include "zintu/test_support/temp_dir.h"

namespace bench {
namespace {

namespace fs = std::filesystem;
namespace control = zintu::control;
namespace domain = zintu::domain;
namespace executor = zintu::executor;
namespace host = zintu::host;
namespace store = zintu::store;
using zintu::Uuid;
using zintu::commands::Action;
using zintu::commands::CommandEnvelope;
using zintu::commands::Receipt;
using Clock = std::chrono::steady_clock;

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

//! Waits for `condition`, looking every `every`; false after `limit`.
template <class Condition>
bool wait_for(Condition&& condition, std::chrono::seconds limit = std::chrono::seconds(60),
              std::chrono::microseconds every = std::chrono::microseconds(100)) {
  const auto deadline = Clock::now() + limit;
  while (!condition()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(every);
  }
  return true;
}

//! The host's data directory inside `dir`, created empty.
std::string data_directory(const zintu::test_support::TempDir& dir) {
  const std::string data = dir.path("data");
  fs::create_directories(data);
  return data;
}

//! A user home holding a signed-in Codex login: where the runs' account comes from.
std::string codex_home(const zintu::test_support::TempDir& dir) {
  const fs::path home = dir.path("user");
  fs::create_directories(home / ".codex");
  std::ofstream(home / ".codex/auth.json")
      << R"({"tokens":{"access_token":"at","refresh_token":"rt","expires_at":4102444800}})";
  fs::permissions(home / ".codex/auth.json", fs::perms::owner_read | fs::perms::owner_write);
  return home.native();
}

//! The desktop's defaults for a confined Codex agent.
domain::AgentConfig codex_config(const domain::AppState& state) {
  domain::AgentConfig config = state.settings.main_config;
  config.provider = domain::Provider::Codex;
  config.permission = domain::Permission::Workspace;
  config.model.reset();
  config.account.reset();
  return config;
}

Action create_agent(const domain::AppState& state, const std::string& name) {
  return Action{Action::CreateIndependentAgent{state.desktops.front().id, name, codex_config(state)}};
}

std::optional<Uuid> created_agent(const Receipt& receipt) {
  for (const domain::EntityId& e : receipt.created) {
    if (e.kind() == domain::EntityId::Kind::Agent) return e.id();
  }
  return std::nullopt;
}

Action rename(const Uuid& desktop, std::uint64_t n) {
  return Action{Action::RenameDesktop{desktop, "Desk " + std::to_string(n % 7)}};
}

// ----- launch latency -----

//! The moment the starting fake noted in `work`, if it has.
std::optional<Clock::time_point> fake_started(const fs::path& work) {
  const std::string text = read_text(work / "bench-start");
  if (text.empty()) return std::nullopt;
  return Clock::time_point(std::chrono::nanoseconds(std::stoll(text)));
}

//! Bubblewrap's arguments and environment as the recording stand-in noted them.
struct BwrapCall {
  std::vector<std::string> argv;
  std::vector<std::string> envp;
};

std::optional<BwrapCall> read_bwrap_call(const fs::path& path) {
  const std::string text = read_text(path);
  BwrapCall call;
  bool in_env = false;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t end = text.find('\0', at);
    if (end == std::string::npos) break;
    std::string entry = text.substr(at, end - at);
    at = end + 1;
    if (entry.empty() && !in_env) {
      in_env = true;
    } else {
      (in_env ? call.envp : call.argv).push_back(std::move(entry));
    }
  }
  if (call.argv.empty()) return std::nullopt;
  call.argv.front() = zintu::terminal::kBwrapPath;
  return call;
}

//! A host of this process on a data directory of its own, with one confined
//! Codex agent whose tool is the starting fake.
class LaunchHost {
 public:
  explicit LaunchHost(bool large) {
    const std::string data = data_directory(dir_);
    if (large) {
      // The large state's skills are records without installed packages: a
      // launch that projected them would fail.
      domain::AppState state = storable_large_state();
      for (domain::Skill& skill : state.skills) skill.enabled = false;
      if (!prepare_store_with(data + "/zintu.sqlite3", std::move(state))) return;
    }
    const char* home = std::getenv("HOME");
    saved_home_ = home ? home : "";
    ::setenv("HOME", codex_home(dir_).c_str(), 1);
    const executor::RuntimeHooksMaker make_hooks = [](const executor::Service& components) {
      host::RuntimeHooks hooks = zintu::agents::supervised_run_hooks(executor::run_components(components));
      hooks.provider_executables.of(domain::Provider::Codex) = std::string(ZINTU_FAKE_PROVIDER_START);
      return hooks;
    };
    auto opened = executor::open_host(data, production_rules(), make_hooks);
    if (!opened) return;
    service_ = std::move(*opened);
    host_ = service_.host;
    (void)host_->authority.set_address(*zintu::os::SocketAddress::parse("127.0.0.1:4100"));
    auto state = host::load_app_state(*host_);
    if (!state) return;
    auto receipt = host::execute_command(*host_, domain::Principal::user(),
                                         CommandEnvelope::create(create_agent(*state, "Bench")));
    if (!receipt || !created_agent(*receipt)) return;
    agent_ = *created_agent(*receipt);
    work_ = fs::path(data) / "agents" / agent_.to_string() / "work";
  }
  ~LaunchHost() {
    if (host_) {
      host_->agents->shutdown();
      wait_for([&] { return host_->runs->released_runs() >= started_; });
    }
    host_.reset();
    service_ = executor::Service{};
    if (!saved_home_.empty()) ::setenv("HOME", saved_home_.c_str(), 1);
  }

  bool ready() const { return host_ && !work_.empty(); }
  //! Why the last launch failed.
  const std::string& failure() const { return failure_; }
  const fs::path& work() const { return work_; }

  //! One message to the agent, its effect taken as the host loop takes it:
  //! the milliseconds until the fake began, once its run has ended.
  std::optional<double> launch() {
    std::error_code ec;
    fs::remove(work_ / "bench-start", ec);
    auto sent = host::execute_command(*host_, domain::Principal::user(),
                                      CommandEnvelope::create(Action{Action::SendMessage{agent_, "Please fix the parser"}}));
    if (!sent) return std::nullopt;
    executor::TerminalPanes panes;
    const Clock::time_point taken = Clock::now();
    executor::execute_pending_effects(service_, panes);
    ++started_;
    if (!wait_for([&] { return fake_started(work_).has_value() || host_->runs->released_runs() >= started_; })) return std::nullopt;
    if (!fake_started(work_)) {
      auto status = host_->agents->live_run_status(agent_);
      failure_ = status && status->notice ? *status->notice : "the run ended before its provider started";
      return std::nullopt;
    }
    const double took = std::chrono::duration<double, std::milli>(*fake_started(work_) - taken).count();
    if (!wait_for([&] { return host_->runs->released_runs() >= started_; })) return std::nullopt;
    return took;
  }

 private:
  zintu::test_support::TempDir dir_;
  std::string saved_home_;
  executor::Service service_;
  std::shared_ptr<host::Host> host_;
  Uuid agent_;
  fs::path work_;
  std::uint64_t started_ = 0;
  std::string failure_ = "the provider did not start";
};

//! Bubblewrap started directly with `call`: the milliseconds until the fake began.
std::optional<double> bare_launch(const BwrapCall& call, const fs::path& work) {
  std::error_code ec;
  fs::remove(work / "bench-start", ec);
  zintu::os::SpawnRequest request;
  request.program = call.argv.front();
  request.argv = call.argv;
  request.envp = call.envp;
  request.new_process_group = true;
  // The host removes a run's folder when the run ends, and bubblewrap refuses
  // to bind a folder that is not there: the folders the call binds and that
  // are gone are made again, empty, for this start.
  std::vector<fs::path> made;
  for (std::size_t i = 1; i + 1 < call.argv.size(); ++i) {
    const std::string& option = call.argv[i];
    if (option == "--") break;
    if ((option == "--bind" || option == "--ro-bind" || option == "--tmp-overlay") && !fs::exists(call.argv[i + 1])) {
      fs::create_directories(call.argv[i + 1], ec);
      made.emplace_back(call.argv[i + 1]);
    }
  }
  const Clock::time_point spawned = Clock::now();
  auto pid = zintu::os::spawn(request);
  bool began = false;
  if (pid) {
    began = wait_for([&] { return fake_started(work).has_value(); });
    int status = 0;
    ::waitpid(*pid, &status, 0);
  }
  for (const fs::path& folder : made) fs::remove_all(folder, ec);
  if (!began) return std::nullopt;
  return std::chrono::duration<double, std::milli>(*fake_started(work) - spawned).count();
}

void LaunchLatency(benchmark::State& state, bool large) {
  constexpr int kLaunches = 15;
  for (auto _ : state) {
    LaunchHost launcher(large);
    // The large state's row launches on a host of the initial state too,
    // alternating, so that its ratio compares launches under the same load.
    std::optional<LaunchHost> beside;
    if (large) beside.emplace(false);
    if (!launcher.ready() || (beside && (!beside->ready() || !beside->launch()))) {
      state.SkipWithError("the host or its agent could not be prepared");
      return;
    }
    // One launch through a recording stand-in learns bubblewrap's command
    // line; it also warms the host up.
    std::optional<BwrapCall> call;
    {
      zintu::test_support::TempDir recorder;
      const fs::path stand_in = recorder.path("bwrap");
      fs::create_symlink(ZINTU_FAKE_PROVIDER_START, stand_in);
      zintu::terminal::ScopedBwrapPath scoped(stand_in.native());
      if (!launcher.launch()) {
        state.SkipWithError(("the recorded launch failed: " + launcher.failure()).c_str());
        return;
      }
      call = read_bwrap_call(recorder.path("bwrap-call"));
    }
    if (!call) {
      state.SkipWithError("bubblewrap's command line was not recorded");
      return;
    }
    // Alternating, so that both meet the same load of the machine.
    std::vector<double> hosted;
    std::vector<double> bare;
    std::vector<double> initial;
    for (int i = 0; i < kLaunches; ++i) {
      auto one = launcher.launch();
      auto floor = bare_launch(*call, launcher.work());
      if (!one || !floor) {
        state.SkipWithError(one ? "the bare bubblewrap start failed" : ("a launch failed: " + launcher.failure()).c_str());
        return;
      }
      hosted.push_back(*one);
      bare.push_back(*floor);
      if (beside) {
        auto other = beside->launch();
        if (!other) {
          state.SkipWithError(("a launch on the initial state failed: " + beside->failure()).c_str());
          return;
        }
        initial.push_back(*other);
      }
    }
    const double launch_ms = median(hosted);
    const double floor_ms = median(bare);
    state.SetIterationTime(launch_ms / 1000.0);
    state.counters["launch_ms"] = launch_ms;
    state.counters["bare_bwrap_ms"] = floor_ms;
    state.counters["launch_vs_bare"] = launch_ms / floor_ms;
    state.counters["goal_ms"] = 1.5 * floor_ms + 5;
    state.counters["goal_met"] = launch_ms <= 1.5 * floor_ms + 5 ? 1 : 0;
    if (beside) {
      state.counters["initial_state_ms"] = median(initial);
      state.counters["vs_initial_state"] = launch_ms / median(initial);
    }
  }
}

// ----- tool-call latency -----

//! `zintu-host mcp` in front of a host's control endpoint, spoken to as
//! JSON lines over its standard streams.
class ToolSession {
 public:
  explicit ToolSession(const control::ConnectionInfo& info) {
    int in[2];
    int out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    zintu::os::SpawnRequest request;
    request.program = ZINTU_HOST_PROGRAM;
    request.argv = {request.program, "mcp"};
    for (char** e = environ; *e != nullptr; ++e) {
      if (!std::string_view(*e).starts_with("ZINTU_")) request.envp.emplace_back(*e);
    }
    request.envp.push_back("ZINTU_CONTROL_ADDR=" + info.address.to_string());
    request.envp.push_back("ZINTU_CONTROL_TOKEN=" + info.token);
    request.stdio = {zintu::os::Descriptor{in[0]}, zintu::os::Descriptor{out[1]},
                     zintu::os::OpenPath{"/dev/null", O_WRONLY}};
    auto pid = zintu::os::spawn(request);
    ::close(in[0]);
    ::close(out[1]);
    input_ = in[1];
    output_ = out[0];
    if (pid) pid_ = *pid;
  }
  ~ToolSession() {
    if (input_ >= 0) ::close(input_);
    if (pid_ > 0) {
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    if (output_ >= 0) ::close(output_);
  }
  ToolSession(const ToolSession&) = delete;
  ToolSession& operator=(const ToolSession&) = delete;

  //! Writes one line and reads the next line of the answer.
  std::optional<std::string> ask(const std::string& line) {
    if (pid_ <= 0 || !zintu::os::write_all(input_, line + "\n")) return std::nullopt;
    return next_line();
  }
  bool tell(const std::string& line) { return pid_ > 0 && zintu::os::write_all(input_, line + "\n").has_value(); }

 private:
  std::optional<std::string> next_line() {
    while (true) {
      const std::size_t end = buffered_.find('\n');
      if (end != std::string::npos) {
        std::string line = buffered_.substr(0, end);
        buffered_.erase(0, end + 1);
        return line;
      }
      char chunk[65536];
      const ssize_t n = ::read(output_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buffered_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  pid_t pid_ = -1;
  int input_ = -1;
  int output_ = -1;
  std::string buffered_;
};

std::optional<domain::AppState> snapshot(const control::ConnectionInfo& info) {
  auto reply = control::control_call(info, control::Operation{control::Operation::Snapshot{}});
  if (!reply) return std::nullopt;
  auto state = zintu::json::from_value<domain::AppState>(std::move(*reply));
  if (!state) return std::nullopt;
  return std::move(*state);
}

std::string last_refusal;

std::optional<Receipt> command(const control::ConnectionInfo& info, Action action) {
  auto reply = control::control_call(info, control::Operation{control::Operation::Command{CommandEnvelope::create(std::move(action))}});
  if (!reply) {
    last_refusal = reply.error().message();
    return std::nullopt;
  }
  // The reply holds the command's receipt and its result.
  zintu::json::Object* object = reply->if_object();
  zintu::json::Value* value = object ? object->find("receipt") : nullptr;
  if (value == nullptr) return std::nullopt;
  auto receipt = zintu::json::from_value<Receipt>(std::move(*value));
  if (!receipt) return std::nullopt;
  return std::move(*receipt);
}

void ToolCallLatency(benchmark::State& state) {
  constexpr int kCalls = 60;
  for (auto _ : state) {
    zintu::test_support::TempDir dir;
    const std::string data = data_directory(dir);
    HostProcess host(data);
    auto info = host.connect();
    if (!info) {
      state.SkipWithError(info.error().c_str());
      return;
    }
    const auto app = snapshot(*info);
    if (!app) {
      state.SkipWithError("no snapshot");
      return;
    }
    const Uuid desktop = app->desktops.front().id;
    ToolSession tools(*info);
    if (!tools.ask(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-11-25",)"
                   R"("capabilities":{},"clientInfo":{"name":"bench","version":"1"}}})") ||
        !tools.tell(R"({"jsonrpc":"2.0","method":"notifications/initialized"})")) {
      state.SkipWithError("the tool session did not open");
      return;
    }
    std::vector<double> through_tool;
    std::vector<double> direct;
    // Alternating, so that both meet the same load of the machine; the first
    // of each warms up.
    for (int i = 0; i <= kCalls; ++i) {
      const CommandEnvelope envelope = CommandEnvelope::create(rename(desktop, static_cast<std::uint64_t>(i)));
      const std::string call = R"({"jsonrpc":"2.0","id":)" + std::to_string(i + 1) +
                               R"(,"method":"tools/call","params":{"name":"zintu_command","arguments":)" +
                               zintu::json::to_json(envelope) + "}}";
      auto start = Clock::now();
      auto answer = tools.ask(call);
      const double tool_ms = ms_since(start);
      if (!answer || answer->find(R"("isError":false)") == std::string::npos) {
        state.SkipWithError(("the tool call failed: " + answer.value_or("no answer")).c_str());
        return;
      }
      start = Clock::now();
      if (!control::control_call(*info, control::Operation{control::Operation::Command{
                                            CommandEnvelope::create(rename(desktop, static_cast<std::uint64_t>(i)))}})) {
        state.SkipWithError("the round trip failed");
        return;
      }
      const double direct_ms = ms_since(start);
      if (i == 0) continue;
      through_tool.push_back(tool_ms);
      direct.push_back(direct_ms);
    }
    state.SetIterationTime(median(through_tool) / 1000.0);
    state.counters["tool_call_ms"] = median(through_tool);
    state.counters["command_round_trip_ms"] = median(direct);
    state.counters["tool_vs_round_trip"] = median(through_tool) / median(direct);
    state.counters["goal_met"] = median(through_tool) <= 1.5 * median(direct) ? 1 : 0;
  }
}

// ----- many agents -----

constexpr int kAgents = 16;

//! Snapshot and RenameDesktop round trips, one after the other, while `busy`
//! holds; the milliseconds of each.
struct Probes {
  std::vector<double> snapshots;
  std::vector<double> renames;
};

//! Without `snapshots` only the renames (a snapshot above 4 MiB is over what
//! the endpoint answers).
Probes probe(const control::ConnectionInfo& info, const Uuid& desktop, const std::function<bool()>& busy,
             int at_least = 0, bool snapshots = true) {
  Probes p;
  for (int i = 0; busy() || i < at_least; ++i) {
    auto start = Clock::now();
    if (snapshots) {
      if (!control::control_call(info, control::Operation{control::Operation::Snapshot{}})) return {};
      p.snapshots.push_back(ms_since(start));
    }
    start = Clock::now();
    if (!command(info, rename(desktop, static_cast<std::uint64_t>(i)))) return {};
    p.renames.push_back(ms_since(start));
  }
  return p;
}

//! The state the host at `data` last committed, read from its store beside
//! it (read-only, as another process may): what the host serves no snapshot
//! of above 4 MiB, read at no cost to the host.
std::optional<domain::AppState> stored_state(const std::string& data) {
  auto conn = store::Connection::open_foreign(data + "/zintu.sqlite3", false, 5000);
  if (!conn) return std::nullopt;
  auto body = store::read_snapshot_body(*conn);
  if (!body) return std::nullopt;
  auto state = zintu::json::from_text<domain::AppState>(*body);
  if (!state) return std::nullopt;
  return std::move(*state);
}

//! How many runtime reports the journal of the host at `data` holds, read
//! beside it as stored_state() reads the state; none when it cannot be read.
std::optional<std::int64_t> runtime_rows(const std::string& data) {
  auto conn = store::Connection::open_foreign(data + "/zintu.sqlite3", false, 5000);
  if (!conn) return std::nullopt;
  auto rows = store::query_one_row(*conn, "SELECT count(*) FROM events WHERE kind = 'runtime'", {},
                                   [](const store::Row& row) { return row.integer(0); });
  if (!rows) return std::nullopt;
  return *rows;
}

//! The floors of the host's work per MB of provider output, in milliseconds
//! per MB (the fastest of its passes each) over the streaming fake's output:
//! the Codex line parser alone, and each line read as a whole JSON value (what
//! that parser did before it read only the members it looks at, without its
//! lookups: a floor of the parser as it was). Its passes are spread between
//! the host's loads, so that both meet the machine under the same load, and
//! timed in the thread's processor time, as the host's is, after a few
//! passes that warm it up.
class ParseFloors {
 public:
  //! Reads the fake's output once; `ready()` false when it gave none.
  ParseFloors() {
    zintu::test_support::TempDir dir;
    const std::string out = dir.path("out.jsonl");
    std::ofstream(out).close();
    zintu::os::SpawnRequest request;
    request.program = ZINTU_FAKE_PROVIDER_STREAM;
    request.argv = {request.program};
    request.cwd = dir.root();
    request.stdio[1] = zintu::os::OpenPath{out, O_WRONLY | O_TRUNC};
    auto pid = zintu::os::spawn(request);
    if (!pid) return;
    int status = 0;
    ::waitpid(*pid, &status, 0);
    text_ = read_text(out);
    // Not counted: a new process's first passes fault in the memory they
    // allocate, and the host's runs meet an allocator warmed by earlier runs.
    for (int i = 0; i < 3; ++i) pass();
    parser_ = 0;
    whole_values_ = 0;
  }
  bool ready() const { return !text_.empty(); }
  //! One pass of each.
  void pass() {
    if (!ready()) return;
    {
      zintu::providers::CodexJsonParser parser;
      std::vector<zintu::providers::RunEvent> events;
      keep_best(parser_, timed([&](std::string_view line) { parser.parse_line(line, events); },
                               [&] {
                                 parser.finish(events);
                                 benchmark::DoNotOptimize(events.data());
                                 events.clear();
                               }));
    }
    keep_best(whole_values_, timed(
                                 [](std::string_view line) {
                                   auto value = zintu::json::parse_value(line);
                                   benchmark::DoNotOptimize(value);
                                 },
                                 [] {}));
  }
  double parser() const { return parser_; }
  double whole_values() const { return whole_values_; }

 private:
  // Processor time, as the host's is counted: what the machine's load takes
  // from the thread while it waits to run is not the parser's.
  static double thread_cpu_ms() {
    struct timespec now {};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
  }
  double timed(const std::function<void(std::string_view)>& line, const std::function<void()>& end) const {
    const double start = thread_cpu_ms();
    for (std::size_t at = 0; at < text_.size();) {
      const std::size_t stop = std::min(text_.find('\n', at), text_.size());
      line(std::string_view(text_).substr(at, stop - at));
      at = stop + 1;
    }
    end();
    return (thread_cpu_ms() - start) / (static_cast<double>(text_.size()) / 1e6);
  }
  static void keep_best(double& best, double took) {
    if (best == 0 || took < best) best = took;
  }

  std::string text_;
  double parser_ = 0;
  double whole_values_ = 0;
};

//! Whether every agent of `agents` is idle with its run's final words as its latest message.
bool all_finished(const domain::AppState& state, const std::vector<Uuid>& agents, std::size_t messages_before) {
  std::size_t results = 0;
  for (const domain::Message& message : state.messages) {
    if (message.body.ends_with("All done.")) ++results;
  }
  for (const Uuid& id : agents) {
    const domain::Agent* agent = state.agent(id);
    if (agent == nullptr || agent->run) return false;
  }
  return results >= messages_before + agents.size();
}

//! `state_mb`: the snapshot size the host starts on, in MB (0: a new data
//! directory's state; the runs add about 0.6 MB per load).
void ManyAgents(benchmark::State& state, double state_mb) {
  constexpr int kLoads = 3;
  for (auto _ : state) {
    zintu::test_support::TempDir dir;
    const std::string data = data_directory(dir);
    if (state_mb > 0) {
      // As for the large state's launch: its skills are records without
      // installed packages, which a run would fail to project.
      domain::AppState large = storable_state_of(state_mb);
      for (domain::Skill& skill : large.skills) skill.enabled = false;
      if (auto prepared = prepare_store_with(data + "/zintu.sqlite3", std::move(large)); !prepared) {
        state.SkipWithError(prepared.error().message().c_str());
        return;
      }
    }
    HostProcess host(data, codex_home(dir), {"ZINTU_CODEX_BINARY=" + std::string(ZINTU_FAKE_PROVIDER_STREAM)});
    auto info = host.connect();
    const bool large = state_mb > 0;
    const auto read_state = [&]() -> std::optional<domain::AppState> {
      return large ? stored_state(data) : snapshot(*info);
    };
    auto app = info ? read_state() : std::nullopt;
    if (!app) {
      state.SkipWithError(info ? "no snapshot" : info.error().c_str());
      return;
    }
    const Uuid desktop = app->desktops.front().id;
    std::vector<Uuid> agents;
    for (int i = 0; i < kAgents; ++i) {
      auto receipt = command(*info, create_agent(*app, "Agent " + std::to_string(i)));
      if (!receipt || !created_agent(*receipt)) {
        state.SkipWithError(("an agent could not be created: " + last_refusal).c_str());
        return;
      }
      agents.push_back(*created_agent(*receipt));
    }
    const Probes initial = probe(*info, desktop, [] { return false; }, 40, !large);
    if (initial.renames.empty()) {
      state.SkipWithError("an idle probe failed");
      return;
    }
    // The idle figures are taken on the state the runs leave, just before and
    // just after each probed load: a snapshot costs more as the state grows
    // (about 0.6 MB more per load), and the busy probes meet states of that size.
    Probes idle;
    const auto probe_idle = [&] {
      const Probes now = probe(*info, desktop, [] { return false; }, 20, !large);
      idle.snapshots.insert(idle.snapshots.end(), now.snapshots.begin(), now.snapshots.end());
      idle.renames.insert(idle.renames.end(), now.renames.begin(), now.renames.end());
      return !now.renames.empty();
    };

    // Sends each agent of `which` the message, calls `while_running`, and
    // waits until their runs are over (`before`: how many runs' results the
    // state holds already). Until every fake has noted its output's size and
    // every run's folder is gone (the host removes it just before it reports
    // the run's end) the runs are surely not over, and looking at the files
    // costs the host nothing; only then is the state looked at, seldom: each
    // look is a snapshot the host serves, counted in its processor time.
    std::string refused;
    const auto run_agents = [&](const std::vector<Uuid>& which, std::size_t before,
                                const std::function<void()>& while_running) {
      const auto noted = [&](const Uuid& agent) {
        return fs::path(data) / "agents" / agent.to_string() / "work/bench-stream-bytes";
      };
      const auto no_run_folder = [&](const Uuid& agent) {
        std::error_code ec;
        return fs::is_empty(fs::path(data) / "agents" / agent.to_string() / "runs", ec) || ec;
      };
      for (const Uuid& agent : which) fs::remove(noted(agent));
      for (const Uuid& agent : which) {
        if (!command(*info, Action{Action::SendMessage{agent, "Please fix the parser"}})) {
          refused = "a message was refused: " + last_refusal;
          return false;
        }
      }
      if (while_running) while_running();
      return wait_for([&] { return std::ranges::all_of(which, [&](const Uuid& a) { return fs::exists(noted(a)); }); },
                      std::chrono::seconds(600), std::chrono::milliseconds(5)) &&
             wait_for([&] { return std::ranges::all_of(which, no_run_folder); }, std::chrono::seconds(600),
                      std::chrono::milliseconds(5)) &&
             wait_for(
                 [&] {
                   auto now = read_state();
                   return now && all_finished(*now, which, before);
                 },
                 std::chrono::seconds(600), std::chrono::milliseconds(50));
    };

    // One run first, alone: the first run after a host start loads the
    // certificates the runs trust, once for the host's life, which no later
    // MB of output pays. Its processor time is shown on its own.
    const double first_cpu_before = host.cpu_seconds();
    if (!run_agents({agents.front()}, 0, {})) {
      state.SkipWithError(refused.empty() ? "the first run did not finish" : refused.c_str());
      return;
    }
    state.counters["first_run_cpu_ms"] = (host.cpu_seconds() - first_cpu_before) * 1000.0;

    std::vector<double> load_ms;
    std::vector<double> rss_after;
    std::vector<double> cpu_per_mb;
    Probes busy;
    std::size_t finished_before = 1;
    for (int load = 0; load < kLoads; ++load) {
      if (load > 0 && !probe_idle()) {
        state.SkipWithError("an idle probe failed");
        return;
      }
      const double cpu_before = host.cpu_seconds();
      const auto start = Clock::now();
      std::atomic<bool> done{false};
      // The first load is left alone, so that its processor time is the
      // agents' own; the others are probed while they run.
      std::thread prober;
      Probes during;
      const bool finished = run_agents(agents, finished_before, [&] {
        if (load > 0) prober = std::thread([&] { during = probe(*info, desktop, [&] { return !done.load(); }, 0, !large); });
      });
      load_ms.push_back(ms_since(start));
      const double cpu = host.cpu_seconds() - cpu_before;
      done = true;
      if (prober.joinable()) prober.join();
      if (!finished) {
        state.SkipWithError(refused.empty() ? "the runs did not finish" : refused.c_str());
        return;
      }
      if (load > 0 && !probe_idle()) {
        state.SkipWithError("an idle probe failed");
        return;
      }
      finished_before += agents.size();
      double bytes = 0;
      for (const Uuid& agent : agents) {
        bytes += std::stod(read_text(fs::path(data) / "agents" / agent.to_string() / "work/bench-stream-bytes"));
      }
      if (load == 0) cpu_per_mb.push_back(cpu / (bytes / 1e6));
      busy.snapshots.insert(busy.snapshots.end(), during.snapshots.begin(), during.snapshots.end());
      busy.renames.insert(busy.renames.end(), during.renames.begin(), during.renames.end());
      state.counters["output_mb"] = bytes / 1e6;
      rss_after.push_back(host.peak_rss("VmRSS:") / 1e6);
      // The runs' results stay in the state: part of the memory is data.
      if (auto after = read_state()) {
        state.counters["snapshot_after_load" + std::to_string(load + 1) + "_mb"] =
            static_cast<double>(zintu::json::to_json(*after).size()) / 1e6;
      }
    }
    // The per-MB part apart from the per-run part: four more unprobed loads
    // of the same 16 runs, a small output per run, a large one twice, the
    // small one again (the state grows with every load: the order puts both
    // sizes at the same mean state), and the processor time's slope between
    // the sizes and its intercept. Past about 1.7 MB the fake's output holds
    // no more messages (the run's answer would outgrow a message).
    constexpr std::size_t kSmallOutput = 200000;
    constexpr std::size_t kLargeOutput = 4000000;
    double sized_mb[2] = {0, 0};
    double sized_cpu_ms[2] = {0, 0};
    // The state those runs meet, its snapshot's size at their start and end:
    // each of a run's commits writes the state whole.
    const auto state_mb_now = [&] {
      auto now = read_state();
      return now ? static_cast<double>(zintu::json::to_json(*now).size()) / 1e6 : 0.0;
    };
    const double sized_state_before = state_mb_now();
    // The store's share of those runs: its threads' processor time per run
    // and per runtime report journaled (the runs' commands are a row each
    // besides).
    const auto store_threads_before = host.threads();
    const std::optional<std::int64_t> runtime_rows_before = runtime_rows(data);
    // Five passes of the parser's floor: one before these loads, one after each.
    ParseFloors floors;
    floors.pass();
    for (const std::size_t bytes_per_run : {kSmallOutput, kLargeOutput, kLargeOutput, kSmallOutput}) {
      for (const Uuid& agent : agents) {
        std::ofstream(fs::path(data) / "agents" / agent.to_string() / "work/bench-stream-size") << bytes_per_run;
      }
      const double cpu_before = host.cpu_seconds();
      if (!run_agents(agents, finished_before, {})) {
        state.SkipWithError(refused.empty() ? "the sized runs did not finish" : refused.c_str());
        return;
      }
      const std::size_t size = bytes_per_run == kLargeOutput ? 1 : 0;
      sized_cpu_ms[size] += (host.cpu_seconds() - cpu_before) * 1000.0;
      finished_before += agents.size();
      for (const Uuid& agent : agents) {
        sized_mb[size] +=
            std::stod(read_text(fs::path(data) / "agents" / agent.to_string() / "work/bench-stream-bytes")) / 1e6;
      }
      floors.pass();
    }
    const double sized_store_ms = store_side_cpu_ns(store_threads_before, host.threads()) / 1e6;
    state.counters["store_ms_per_run"] = sized_store_ms / (4 * kAgents);
    if (const auto rows_after = runtime_rows(data); rows_after && runtime_rows_before && *rows_after > *runtime_rows_before) {
      state.counters["store_ms_per_runtime_row"] = sized_store_ms / static_cast<double>(*rows_after - *runtime_rows_before);
      state.counters["runtime_rows_per_run"] = static_cast<double>(*rows_after - *runtime_rows_before) / (4 * kAgents);
    }
    const double stream_ms_per_mb = (sized_cpu_ms[1] - sized_cpu_ms[0]) / (sized_mb[1] - sized_mb[0]);
    state.counters["stream_ms_per_mb"] = stream_ms_per_mb;
    state.counters["run_fixed_ms"] = (sized_cpu_ms[0] - stream_ms_per_mb * sized_mb[0]) / (2 * kAgents);
    state.counters["sized_state_mb"] = (sized_state_before + state_mb_now()) / 2;

    state.SetIterationTime(median(load_ms) / 1000.0);
    state.counters["load_ms"] = median(load_ms);
    state.counters["cpu_ms_per_mb"] = cpu_per_mb.front() * 1000.0;
    if (floors.ready()) {
      state.counters["parse_floor_ms_per_mb"] = floors.parser();
      state.counters["cpu_vs_parse_floor"] = cpu_per_mb.front() * 1000.0 / floors.parser();
      state.counters["stream_vs_parse_floor"] = stream_ms_per_mb / floors.parser();
      state.counters["value_floor_ms_per_mb"] = floors.whole_values();
      state.counters["stream_vs_value_floor"] = stream_ms_per_mb / floors.whole_values();
    }
    if (!large) {
      state.counters["snapshot_initial_ms"] = median(initial.snapshots);
      state.counters["snapshot_idle_ms"] = median(idle.snapshots);
      state.counters["snapshot_busy_ms"] = median(busy.snapshots);
      state.counters["snapshot_busy_vs_idle"] = median(busy.snapshots) / median(idle.snapshots);
    }
    state.counters["rename_initial_ms"] = median(initial.renames);
    state.counters["rename_idle_ms"] = median(idle.renames);
    state.counters["rename_busy_ms"] = median(busy.renames);
    state.counters["rename_busy_vs_idle"] = median(busy.renames) / median(idle.renames);
    state.counters["busy_probes"] = static_cast<double>(busy.renames.size());
    state.counters["peak_rss_mb"] = host.peak_rss() / 1e6;
    for (int load = 0; load < kLoads; ++load) state.counters["rss_after_load" + std::to_string(load + 1) + "_mb"] = rss_after[static_cast<std::size_t>(load)];
  }
}

// ----- short runs: what a run costs outside the host -----

//! Counters of /proc/PID/stat: the process's own processor time and page
//! faults, and those of its children it has waited for (each child's own
//! waited-for children included): what a run's processes cost once they
//! have ended.
struct ProcessCounts {
  double cpu_ms = 0;
  double faults = 0;
  double children_cpu_ms = 0;
  double children_faults = 0;
};

ProcessCounts process_counts(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  const std::string text((std::istreambuf_iterator<char>(stat)), {});
  ProcessCounts counts;
  const std::size_t close = text.rfind(')');
  if (close == std::string::npos) return counts;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  const double tick_ms = 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
  // Fields from the state (3) on: minflt 10, cminflt 11, majflt 12, cmajflt
  // 13, utime 14, stime 15, cutime 16, cstime 17.
  for (int i = 3; fields >> field && i <= 17; ++i) {
    if (i < 10) continue;
    const double value = std::stod(field);
    if (i == 10 || i == 12) counts.faults += value;
    if (i == 11 || i == 13) counts.children_faults += value;
    if (i == 14 || i == 15) counts.cpu_ms += value * tick_ms;
    if (i == 16 || i == 17) counts.children_cpu_ms += value * tick_ms;
  }
  return counts;
}

//! What this process's ended children cost: processor time and page faults.
ProcessCounts own_children_counts() {
  struct rusage usage {};
  ::getrusage(RUSAGE_CHILDREN, &usage);
  const auto ms = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3; };
  ProcessCounts counts;
  counts.children_cpu_ms = ms(usage.ru_utime) + ms(usage.ru_stime);
  counts.children_faults = static_cast<double>(usage.ru_minflt + usage.ru_majflt);
  return counts;
}

//! Short runs of one Full Access agent, one after another, on a new host:
//! per run, the host's own processor time and page faults, and what the
//! run's processes outside the host (the provider and whatever the host
//! starts it under) cost together once ended; beside the same provider
//! started directly by this process as often (its floor: the tool's own
//! cost), alternating in blocks.
void ShortRuns(benchmark::State& state) {
  constexpr int kRuns = 60;
  constexpr int kBlock = 10;
  for (auto _ : state) {
    zintu::test_support::TempDir dir;
    const std::string data = data_directory(dir);
    HostProcess host(data, codex_home(dir), {"ZINTU_CODEX_BINARY=" + std::string(ZINTU_FAKE_PROVIDER_STREAM)});
    auto info = host.connect();
    auto app = info ? snapshot(*info) : std::nullopt;
    if (!app) {
      state.SkipWithError(info ? "no snapshot" : info.error().c_str());
      return;
    }
    domain::AgentConfig config = codex_config(*app);
    config.permission = domain::Permission::FullAccess;
    auto receipt =
        command(*info, Action{Action::CreateIndependentAgent{app->desktops.front().id, "Short", config}});
    const std::optional<Uuid> agent = receipt ? created_agent(*receipt) : std::nullopt;
    if (!agent) {
      state.SkipWithError(("the agent could not be created: " + last_refusal).c_str());
      return;
    }
    const fs::path work = fs::path(data) / "agents" / agent->to_string() / "work";
    const fs::path runs = fs::path(data) / "agents" / agent->to_string() / "runs";
    // A small output: the run's fixed cost is what shows.
    const auto ask_small = [&] {
      fs::create_directories(work);
      std::ofstream(work / "bench-stream-size") << 4000;
    };
    std::size_t finished = 0;
    const auto one_run = [&]() -> bool {
      fs::remove(work / "bench-stream-bytes");
      if (!command(*info, Action{Action::SendMessage{*agent, "Please fix the parser"}})) return false;
      ++finished;
      return wait_for([&] { return fs::exists(work / "bench-stream-bytes"); }, std::chrono::seconds(60),
                      std::chrono::milliseconds(2)) &&
             wait_for(
                 [&] {
                   std::error_code ec;
                   return fs::is_empty(runs, ec) || ec;
                 },
                 std::chrono::seconds(60), std::chrono::milliseconds(2)) &&
             wait_for(
                 [&] {
                   auto now = snapshot(*info);
                   return now && all_finished(*now, {*agent}, finished - 1);
                 },
                 std::chrono::seconds(60), std::chrono::milliseconds(10));
    };
    ask_small();
    // The host's first run loads what it keeps for its life: not counted.
    if (!one_run()) {
      state.SkipWithError(("the first run did not finish: " + last_refusal).c_str());
      return;
    }
    const std::vector<std::string> direct_env = {"HOME=" + dir.path("user"), "PATH=/usr/bin:/bin"};
    const auto direct_run = [&]() -> bool {
      zintu::os::SpawnRequest request;
      request.program = ZINTU_FAKE_PROVIDER_STREAM;
      request.argv = {request.program, "exec", "--json", "Please fix the parser"};
      request.envp = direct_env;
      request.cwd = work.native();
      auto pid = zintu::os::spawn(request);
      if (!pid) return false;
      int status = 0;
      return ::waitpid(*pid, &status, 0) == *pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    };
    ProcessCounts host_total;
    ProcessCounts direct_total;
    for (int done = 0; done < kRuns; done += kBlock) {
      const ProcessCounts before = process_counts(host.pid());
      for (int i = 0; i < kBlock; ++i) {
        if (!one_run()) {
          state.SkipWithError(("a run did not finish: " + last_refusal).c_str());
          return;
        }
      }
      const ProcessCounts after = process_counts(host.pid());
      host_total.cpu_ms += after.cpu_ms - before.cpu_ms;
      host_total.faults += after.faults - before.faults;
      host_total.children_cpu_ms += after.children_cpu_ms - before.children_cpu_ms;
      host_total.children_faults += after.children_faults - before.children_faults;
      const ProcessCounts direct_before = own_children_counts();
      for (int i = 0; i < kBlock; ++i) {
        if (!direct_run()) {
          state.SkipWithError("the provider did not run directly");
          return;
        }
      }
      const ProcessCounts direct_after = own_children_counts();
      direct_total.children_cpu_ms += direct_after.children_cpu_ms - direct_before.children_cpu_ms;
      direct_total.children_faults += direct_after.children_faults - direct_before.children_faults;
    }
    state.SetIterationTime(1);
    state.counters["host_cpu_ms_per_run"] = host_total.cpu_ms / kRuns;
    state.counters["host_faults_per_run"] = host_total.faults / kRuns;
    state.counters["outside_cpu_ms_per_run"] = host_total.children_cpu_ms / kRuns;
    state.counters["outside_faults_per_run"] = host_total.children_faults / kRuns;
    state.counters["direct_cpu_ms_per_run"] = direct_total.children_cpu_ms / kRuns;
    state.counters["direct_faults_per_run"] = direct_total.children_faults / kRuns;
    if (direct_total.children_cpu_ms > 0) {
      state.counters["outside_vs_direct_cpu"] = host_total.children_cpu_ms / direct_total.children_cpu_ms;
    }
    if (direct_total.children_faults > 0) {
      state.counters["outside_vs_direct_faults"] = host_total.children_faults / direct_total.children_faults;
    }
  }
}

// ----- OpenCode through the host -----

//! The pinned OpenCode that the peer tests install (ZINTU_PEERS, else
//! ~/.cache/zintu-peers), as the file it resolves to; none when it is not there.
std::optional<fs::path> installed_opencode() {
  const char* peers = std::getenv("ZINTU_PEERS");
  const char* home = std::getenv("HOME");
  const fs::path root = peers ? fs::path(peers) : fs::path(home ? home : "/") / ".cache/zintu-peers";
  std::error_code ec;
  const fs::path program = fs::canonical(root / "node_modules/.bin/opencode", ec);
  if (ec || ::access(program.c_str(), X_OK) != 0) return std::nullopt;
  return program;
}

void write_private(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  fs::permissions(path.parent_path(), fs::perms::owner_all);
  std::ofstream(path) << text;
  fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
}

//! OpenCode's own configuration and sign-in for a provider "loopback" at the
//! model service, under an account home laid out as the host keeps one
//! (config, data, cache and state folders).
void write_opencode_account(const fs::path& home, const std::string& url) {
  write_private(home / "config/opencode/opencode.json",
                R"({"provider":{"loopback":{"npm":"@ai-sdk/openai-compatible","name":"Loopback","options":{"baseURL":")" +
                    url + R"(/v1"},"models":{"loopback-1":{"name":"Loopback 1"}}}}})");
  write_private(home / "data/opencode/auth.json", R"({"loopback":{"type":"api","key":"sk-loopback-bench"}})");
}

//! The loopback model service of the peer tests on a folder of its own,
//! answering every turn with one short text; its requests with when they came.
class ModelService {
 public:
  explicit ModelService(const fs::path& root) : root_(root) {
    fs::create_directories(root);
    std::ofstream(root / "script.json") << R"({"model":"loopback-1","replies":[{"text":"Hello from the loopback","repeat":true}]})";
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    zintu::os::SpawnRequest request;
    request.program = "/usr/bin/python3";
    request.argv = {request.program, ZINTU_MODEL_SERVICE, "--root", root.native()};
    for (char** e = environ; *e != nullptr; ++e) request.envp.emplace_back(*e);
    request.stdio[1] = zintu::os::Descriptor{out[1]};
    auto pid = zintu::os::spawn(request);
    ::close(out[1]);
    if (pid) pid_ = *pid;
    // "ready http=PORT"
    std::string line;
    char c = 0;
    while (pid_ > 0 && ::read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
    ::close(out[0]);
    const std::size_t equals = line.find('=');
    if (line.starts_with("ready") && equals != std::string::npos) url_ = "http://127.0.0.1:" + line.substr(equals + 1);
  }
  ~ModelService() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  ModelService(const ModelService&) = delete;
  ModelService& operator=(const ModelService&) = delete;

  //! Empty when the service did not start.
  const std::string& url() const { return url_; }

  //! When each request for a turn of the conversation (not for a session
  //! title) arrived, in order.
  std::vector<Clock::time_point> turns() const {
    std::vector<Clock::time_point> times;
    std::istringstream log(read_text(root_ / "requests.log"));
    // The service's times are on the wall clock.
    const auto wall_to_steady = Clock::now().time_since_epoch() - std::chrono::system_clock::now().time_since_epoch();
    for (std::string line; std::getline(log, line);) {
      auto request = zintu::json::parse_value(line);
      const zintu::json::Object* o = request ? request->if_object() : nullptr;
      const zintu::json::Value* title = o ? o->find("title") : nullptr;
      const zintu::json::Value* time = o ? o->find("time") : nullptr;
      if (!title || !time || !time->if_f64() || (title->if_bool() && *title->if_bool())) continue;
      const auto wall = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(*time->if_f64()));
      times.push_back(Clock::time_point(wall + wall_to_steady));
    }
    return times;
  }

 private:
  fs::path root_;
  pid_t pid_ = -1;
  std::string url_;
};

//! When processes of one program came and went, seen by looking at /proc
//! every few milliseconds from a thread of its own.
class ProcessWatch {
 public:
  struct Seen {
    pid_t pid = 0;
    //! The process and its parents, up to the first process.
    std::vector<pid_t> lineage;
    std::string first_argument;
    Clock::time_point first;
    Clock::time_point last;
  };

  explicit ProcessWatch(const fs::path& program) {
    struct stat st {};
    if (::stat(program.c_str(), &st) != 0) return;
    thread_ = std::thread([this, dev = st.st_dev, ino = st.st_ino] { watch(dev, ino); });
  }
  ~ProcessWatch() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }

  //! The processes of `ancestor` (itself or its descendants) first seen at or
  //! after `since`, in the order they came: other programs on the machine may
  //! run the same tool.
  std::vector<Seen> since(Clock::time_point since, pid_t ancestor) {
    std::lock_guard lock(mu_);
    std::vector<Seen> out;
    for (const Seen& s : seen_) {
      if (s.first >= since && std::find(s.lineage.begin(), s.lineage.end(), ancestor) != s.lineage.end()) {
        out.push_back(s);
      }
    }
    std::sort(out.begin(), out.end(), [](const Seen& a, const Seen& b) { return a.first < b.first; });
    return out;
  }

 private:
  //! The first argument after the program: "--version" for the probe, "run"
  //! for a run.
  static std::string first_argument(const std::string& dir) {
    const std::string cmdline = read_text(dir + "/cmdline");
    const std::size_t first = cmdline.find('\0');
    if (first == std::string::npos) return {};
    return cmdline.substr(first + 1, cmdline.find('\0', first + 1) - first - 1);
  }

  static std::vector<pid_t> lineage_of(pid_t pid) {
    std::vector<pid_t> lineage;
    for (int depth = 0; pid > 1 && depth < 64; ++depth) {
      lineage.push_back(pid);
      // The parent is the second field after the command name, which is in
      // parentheses and may hold spaces.
      const std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
      const std::size_t close = stat.rfind(')');
      if (close == std::string::npos) break;
      std::istringstream fields(stat.substr(close + 1));
      std::string state;
      fields >> state >> pid;
      if (!fields) break;
    }
    return lineage;
  }

  void watch(dev_t dev, ino_t ino) {
    for (; !stop_; std::this_thread::sleep_for(std::chrono::milliseconds(5))) {
      DIR* proc = ::opendir("/proc");
      if (proc == nullptr) continue;
      while (const dirent* entry = ::readdir(proc)) {
        if (entry->d_name[0] < '1' || entry->d_name[0] > '9') continue;
        const std::string dir = std::string("/proc/") + entry->d_name;
        struct stat st {};
        if (::stat((dir + "/exe").c_str(), &st) != 0 || st.st_dev != dev || st.st_ino != ino) continue;
        // Taken once the process is found: a process that started while
        // this pass went through /proc is not dated before its start.
        const Clock::time_point now = Clock::now();
        const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
        std::lock_guard lock(mu_);
        auto found = std::find_if(seen_.begin(), seen_.end(), [&](const Seen& s) { return s.pid == pid; });
        if (found != seen_.end() && now - found->last < std::chrono::seconds(5)) {
          found->last = now;
          // Read again until it tells: a command line read just as the
          // program replaced the sandbox's may be empty.
          if (found->first_argument != "run" && found->first_argument != "--version") {
            found->first_argument = first_argument(dir);
          }
          continue;
        }
        seen_.push_back(Seen{pid, lineage_of(pid), first_argument(dir), now, now});
      }
      ::closedir(proc);
    }
  }

  std::mutex mu_;
  std::vector<Seen> seen_;  // guarded by mu_
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

//! One run, timed in phases, in milliseconds from its start: the message
//! sent to the host, or the tool started by hand.
struct RunPhases {
  double total = 0;
  //! The version probe's process, from its start to its end (none in a run without one).
  std::optional<double> probe_started;
  std::optional<double> probe_ended;
  //! The run's own process of the tool.
  double tool_started = 0;
  double tool_ended = 0;
  //! The first request of the run's conversation at the model service.
  double first_turn = 0;
};

//! The phases of the run that went from `start` to `end`; `failure` tells
//! what was not seen when none.
std::optional<RunPhases> phases_of(Clock::time_point start, Clock::time_point end, ProcessWatch& watch,
                                   pid_t ancestor, const ModelService& model, std::size_t turns_before,
                                   std::string& failure) {
  RunPhases phases;
  const auto ms = [&](Clock::time_point t) { return std::chrono::duration<double, std::milli>(t - start).count(); };
  phases.total = ms(end);
  const std::vector<Clock::time_point> turns = model.turns();
  failure = "the model service saw no request for the run's turn";
  if (turns.size() <= turns_before) return std::nullopt;
  phases.first_turn = ms(turns[turns_before]);
  bool run_seen = false;
  std::string arguments;
  for (const ProcessWatch::Seen& s : watch.since(start, ancestor)) {
    arguments += " \"" + s.first_argument + "\"";
    if (s.first_argument == "--version" && !phases.probe_started) {
      phases.probe_started = ms(s.first);
      phases.probe_ended = ms(s.last);
    } else if (s.first_argument == "run" && !run_seen) {
      run_seen = true;
      phases.tool_started = ms(s.first);
      phases.tool_ended = ms(s.last);
    }
  }
  failure = "the run's own process of the tool was not seen; its processes' first arguments:" + arguments;
  if (!run_seen) return std::nullopt;
  return phases;
}

//! OpenCode run by hand with the configuration the host gives it, less what
//! only a host has (confinement, its tool bridge, its instructions around the
//! prompt): the same account files, model, switches and prompt.
class DirectOpenCode {
 public:
  DirectOpenCode(const fs::path& program, const fs::path& root, const std::string& url) : program_(program) {
    home_ = root / "home";
    work_ = root / "work";
    fs::create_directories(work_);
    write_opencode_account(home_, url);
    for (const char* sub : {"cache", "state"}) fs::create_directories(home_ / sub);
  }

  //! One run, resuming the session of the last when `follow_up`; the moment
  //! it ended, once it wrote a reply.
  std::optional<Clock::time_point> run(const std::string& prompt, bool follow_up) {
    zintu::os::SpawnRequest request;
    request.program = program_.native();
    request.argv = {request.program, "run", "--format", "json", "--pure", "--agent", "build", "--model", "loopback/loopback-1"};
    if (follow_up) {
      if (session_.empty()) return std::nullopt;
      request.argv.insert(request.argv.end(), {"--session", session_});
    }
    request.argv.insert(request.argv.end(), {"--", prompt});
    for (const char* keep : {"PATH", "LANG", "TERM"}) {
      if (const char* value = std::getenv(keep)) request.envp.push_back(std::string(keep) + "=" + value);
    }
    request.envp.push_back("HOME=" + home_.native());
    request.envp.push_back("XDG_CONFIG_HOME=" + (home_ / "config").native());
    request.envp.push_back("XDG_DATA_HOME=" + (home_ / "data").native());
    request.envp.push_back("XDG_CACHE_HOME=" + (home_ / "cache").native());
    request.envp.push_back("XDG_STATE_HOME=" + (home_ / "state").native());
    for (const char* switched : {"OPENCODE_DISABLE_AUTOUPDATE=1", "OPENCODE_DISABLE_LSP_DOWNLOAD=1",
                                 "OPENCODE_DISABLE_SHARE=1", "OPENCODE_PRINT_LOGS=1", "OPENCODE_LOG_LEVEL=ERROR"}) {
      request.envp.emplace_back(switched);
    }
    request.cwd = work_.native();
    const fs::path out = work_.parent_path() / "out.jsonl";
    request.stdio[1] = zintu::os::OpenPath{out.native(), O_WRONLY | O_CREAT | O_TRUNC};
    auto pid = zintu::os::spawn(request);
    if (!pid) return std::nullopt;
    last_pid_ = *pid;
    int status = 0;
    ::waitpid(*pid, &status, 0);
    const Clock::time_point ended = Clock::now();
    const std::string text = read_text(out);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || text.find("Hello from the loopback") == std::string::npos) {
      return std::nullopt;
    }
    const std::size_t at = text.find("\"sessionID\":\"");
    if (at != std::string::npos) session_ = text.substr(at + 13, text.find('"', at + 13) - at - 13);
    return ended;
  }
  //! The process of the last run.
  pid_t last_pid() const { return last_pid_; }

 private:
  fs::path program_;
  fs::path home_;
  fs::path work_;
  std::string session_;
  pid_t last_pid_ = -1;
};

//! The replies an agent has given so far.
std::size_t replies_of(const domain::AppState& state, const Uuid& agent) {
  std::size_t n = 0;
  for (const domain::Message& message : state.messages) {
    const auto* author = std::get_if<domain::MessageAuthor::Agent>(&message.author.v);
    if (author && author->id == agent && message.body == "Hello from the loopback") ++n;
  }
  return n;
}

//! The median of one phase (`end` less `begin`) over runs, in milliseconds.
template <class Begin, class End>
double median_phase(const std::vector<RunPhases>& runs, Begin begin, End end) {
  std::vector<double> values;
  for (const RunPhases& r : runs) values.push_back(end(r) - begin(r));
  return median(values);
}

void OpenCodeThroughTheHost(benchmark::State& state) {
  constexpr int kRepetitions = 3;
  const std::optional<fs::path> program = installed_opencode();
  if (!program) {
    state.SkipWithError(
        "OpenCode is not installed: scripts/install-deps --test puts the pinned one into ~/.cache/zintu-peers "
        "(or ZINTU_PEERS)");
    return;
  }
  for (auto _ : state) {
    zintu::test_support::TempDir dir;
    ModelService model(dir.path() / "model");
    if (model.url().empty()) {
      state.SkipWithError("the loopback model service did not start (python3)");
      return;
    }
    ProcessWatch watch(*program);
    // OpenCode by hand keeps its home: a user's is warm, so it is warmed once.
    DirectOpenCode direct(*program, dir.path() / "direct", model.url());
    if (!direct.run("Say hello", false)) {
      state.SkipWithError("OpenCode run by hand failed or gave no reply");
      return;
    }
    std::vector<RunPhases> first_runs, new_agents, follow_ups, direct_new, direct_follow_ups, direct_fresh;
    for (int rep = 0; rep < kRepetitions; ++rep) {
      const fs::path root = dir.path() / ("round-" + std::to_string(rep));
      const fs::path data = root / "data";
      fs::create_directories(data);
      fs::create_directories(root / "user");
      // A host started anew: its first OpenCode run asks the launcher for its version.
      HostProcess host(data.native(), (root / "user").native(), {"ZINTU_OPENCODE_BINARY=" + program->native()});
      auto info = host.connect();
      auto app = info ? snapshot(*info) : std::nullopt;
      if (!app) {
        state.SkipWithError(info ? "no snapshot" : info.error().c_str());
        return;
      }
      // A Native OpenCode account whose own configuration adds the loopback
      // provider: OpenCode takes no custom endpoint on an API-key account.
      domain::Account account;
      account.id = zintu::new_id();
      account.provider = domain::Provider::OpenCode;
      account.label = "Loopback";
      account.access = domain::AccountAccess::Native;
      if (!command(*info, Action{Action::UpsertAccount{account}})) {
        state.SkipWithError(("the account was refused: " + last_refusal).c_str());
        return;
      }
      write_opencode_account(data / "accounts" / account.id.to_string(), model.url());
      domain::AgentConfig config = app->settings.main_config;
      config.provider = domain::Provider::OpenCode;
      config.permission = domain::Permission::Workspace;
      config.model = "loopback/loopback-1";
      config.effort = domain::Effort::Default;
      config.account = account.id;
      const auto new_agent = [&](const std::string& name) -> std::optional<Uuid> {
        auto receipt = command(*info, Action{Action::CreateIndependentAgent{app->desktops.front().id, name, config}});
        return receipt ? created_agent(*receipt) : std::nullopt;
      };
      std::string failure;
      // One message to the agent, until the host shows its run ended with the reply.
      const auto hosted = [&](const Uuid& agent) -> std::optional<RunPhases> {
        failure = "no snapshot";
        const auto before = snapshot(*info);
        if (!before) return std::nullopt;
        const std::size_t replies = replies_of(*before, agent);
        const std::size_t turns = model.turns().size();
        const Clock::time_point start = Clock::now();
        if (!command(*info, Action{Action::SendMessage{agent, "Say hello"}})) {
          failure = "the message was refused: " + last_refusal;
          return std::nullopt;
        }
        const bool ended = wait_for(
            [&] {
              auto now = snapshot(*info);
              const domain::Agent* a = now ? now->agent(agent) : nullptr;
              return a && !a->run && replies_of(*now, agent) > replies;
            },
            std::chrono::seconds(180), std::chrono::milliseconds(10));
        if (!ended) {
          const auto now = snapshot(*info);
          const domain::Agent* a = now ? now->agent(agent) : nullptr;
          failure = a && a->run ? "a run through the host did not end" : "a run through the host gave no reply";
          if (now && !now->messages.empty()) failure += ": " + now->messages.back().body.substr(0, 300);
          return std::nullopt;
        }
        return phases_of(start, Clock::now(), watch, host.pid(), model, turns, failure);
      };
      // A new agent's OpenCode starts in a home of its own, new: OpenCode by
      // hand in a new home shows what of its time is OpenCode's first start there.
      int fresh_homes = 0;
      const auto by_hand = [&](bool follow_up, bool fresh_home = false) -> std::optional<RunPhases> {
        std::optional<DirectOpenCode> fresh;
        if (fresh_home) fresh.emplace(*program, root / ("direct-" + std::to_string(fresh_homes++)), model.url());
        const std::size_t turns = model.turns().size();
        const Clock::time_point start = Clock::now();
        const auto ended = (fresh ? *fresh : direct).run("Say hello", follow_up);
        failure = "OpenCode run by hand failed or gave no reply";
        if (!ended) return std::nullopt;
        return phases_of(start, *ended, watch, (fresh ? *fresh : direct).last_pid(), model, turns, failure);
      };
      const std::optional<Uuid> first = new_agent("First");
      const std::optional<Uuid> second = new_agent("Second");
      if (!first || !second) {
        state.SkipWithError(("an agent could not be created: " + last_refusal).c_str());
        return;
      }
      // Alternating, so that both meet the same load of the machine.
      const std::vector<std::pair<std::vector<RunPhases>*, std::function<std::optional<RunPhases>()>>> runs = {
          {&first_runs, [&] { return hosted(*first); }},
          {&direct_new, [&] { return by_hand(false); }},
          {&new_agents, [&] { return hosted(*second); }},
          {&direct_new, [&] { return by_hand(false); }},
          {&direct_fresh, [&] { return by_hand(false, true); }},
          {&follow_ups, [&] { return hosted(*first); }},
          {&direct_follow_ups, [&] { return by_hand(true); }},
      };
      for (const auto& [into, run] : runs) {
        std::optional<RunPhases> phases = run();
        if (!phases) {
          state.SkipWithError(failure.c_str());
          return;
        }
        into->push_back(*phases);
      }
    }
    const auto total = [](const std::vector<RunPhases>& runs) {
      return median_phase(runs, [](const RunPhases&) { return 0.0; }, [](const RunPhases& r) { return r.total; });
    };
    const double direct_new_ms = total(direct_new);
    const double direct_follow_up_ms = total(direct_follow_ups);
    state.SetIterationTime(total(new_agents) / 1000.0);
    state.counters["host_first_run_ms"] = total(first_runs);
    state.counters["host_new_agent_ms"] = total(new_agents);
    state.counters["host_follow_up_ms"] = total(follow_ups);
    state.counters["direct_new_ms"] = direct_new_ms;
    state.counters["direct_follow_up_ms"] = direct_follow_up_ms;
    state.counters["direct_new_home_ms"] = total(direct_fresh);
    state.counters["new_agent_vs_direct_new_home"] = total(new_agents) / total(direct_fresh);
    state.counters["first_run_vs_direct"] = total(first_runs) / direct_new_ms;
    state.counters["new_agent_vs_direct"] = total(new_agents) / direct_new_ms;
    state.counters["follow_up_vs_direct"] = total(follow_ups) / direct_follow_up_ms;
    state.counters["goal_met"] = total(first_runs) <= 1.1 * direct_new_ms && total(new_agents) <= 1.1 * direct_new_ms &&
                                         total(follow_ups) <= 1.1 * direct_follow_up_ms
                                     ? 1
                                     : 0;
    // Where the time goes, medians in milliseconds: the version probe of a
    // host's first run; from the message (or the start by hand) to the tool's
    // own process; from there to the run's first request at the model
    // service; from there to the tool's exit; from the exit to the run shown
    // ended.
    std::vector<double> probes;
    for (const RunPhases& r : first_runs) {
      if (r.probe_started) probes.push_back(*r.probe_ended - *r.probe_started);
    }
    state.counters["probe_ms"] = median(probes);
    state.counters["probes_in_later_runs"] = 0;
    for (const auto* later : {&new_agents, &follow_ups}) {
      for (const RunPhases& r : *later) state.counters["probes_in_later_runs"] += r.probe_started ? 1 : 0;
    }
    const auto tool_started = [](const RunPhases& r) { return r.tool_started; };
    const auto first_turn = [](const RunPhases& r) { return r.first_turn; };
    const auto tool_ended = [](const RunPhases& r) { return r.tool_ended; };
    const auto zero = [](const RunPhases&) { return 0.0; };
    const auto ended = [](const RunPhases& r) { return r.total; };
    for (const auto& [name, runs] : {std::pair<std::string, const std::vector<RunPhases>*>{"first_run", &first_runs},
                                     {"new_agent", &new_agents},
                                     {"follow_up", &follow_ups},
                                     {"direct_new", &direct_new},
                                     {"direct_follow_up", &direct_follow_ups},
                                     {"direct_new_home", &direct_fresh}}) {
      state.counters[name + "_to_tool_ms"] = median_phase(*runs, zero, tool_started);
      state.counters[name + "_tool_to_turn_ms"] = median_phase(*runs, tool_started, first_turn);
      state.counters[name + "_turn_to_exit_ms"] = median_phase(*runs, first_turn, tool_ended);
      state.counters[name + "_exit_to_end_ms"] = median_phase(*runs, tool_ended, ended);
    }
  }
}

}  // namespace

BENCHMARK_CAPTURE(LaunchLatency, initial_state, false)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
BENCHMARK_CAPTURE(LaunchLatency, large_state, true)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
BENCHMARK(ToolCallLatency)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
BENCHMARK_CAPTURE(ManyAgents, initial_state, 0.0)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
// Above 4 MiB of state, where every commit of the runs writes a large snapshot.
BENCHMARK_CAPTURE(ManyAgents, state_5mb, 5.0)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
BENCHMARK(ShortRuns)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
BENCHMARK(OpenCodeThroughTheHost)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

}  // namespace bench

BENCHMARK_MAIN();
