// What an agent's `Context` costs the host when its desktop's connectors list
// far more tools than one reply holds: 40 connectors of 200 tools described
// in 1,500 characters (15.6 MB of lists), and one connector of 80,000 tiny
// tools, answered through the control dispatcher and written as the endpoint
// writes its reply, beside the way the host answered before in the same run:
// every list copied out of its connection and turned into values at each
// call, each tool written once to weigh it and again in the reply.
//
// For each: the time of one answer, the reply's size, and the peak resident
// size above the one before while 16 agents ask at once (VmHWM, reset through
// /proc/self/clear_refs before each round). The ratios of the two ways close
// the run.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "connectors/connectors.h"
#include "control/context.h"
#include "control/control_host.h"
#include "control/dispatch.h"
#include "control/wire.h"
#include "host/control_authority.h"
#include "host_projects/host_forms.h"
#include "zintu/json/writer.h"

namespace bench {
namespace {

using zintu::AppError;
using zintu::Uuid;
namespace control = zintu::control;
namespace connectors = zintu::connectors;
namespace connection = zintu::connection;
namespace domain = zintu::domain;
namespace json = zintu::json;

// A host behind the dispatcher with one agent and the connectors' tools: as
// connected sessions hold them (the lists) and as written once for agents.
class BenchHost : public control::ControlHost {
 public:
  zintu::host::ControlAuthority& authority() override { return authority_; }
  std::expected<std::shared_ptr<const domain::AppState>, AppError> load_state() override { return state; }
  std::expected<bool, AppError> provider_terminal_owns(const Uuid&, bool) override { return false; }
  std::optional<std::string> account_login_generation(const Uuid&) override { return std::nullopt; }
  std::expected<zintu::commands::Receipt, AppError> execute_command(const domain::Principal&,
                                                                    zintu::commands::CommandEnvelope) override {
    return std::unexpected(AppError::from_text("not here"));
  }
  std::expected<zintu::commands::Receipt, AppError> execute_command_with_check(const domain::Principal&,
                                                                               zintu::commands::CommandEnvelope,
                                                                               control::CommandCheck) override {
    return std::unexpected(AppError::from_text("not here"));
  }
  std::expected<std::shared_ptr<const json::Array>, AppError> wait_operation_result(const Uuid&,
                                                                                   std::chrono::nanoseconds) override {
    return std::unexpected(AppError::from_text("not here"));
  }
  std::expected<control::LiveEventTail, AppError> live_event_log(const Uuid&) override {
    return std::unexpected(AppError::from_text("not here"));
  }
  // No run is ever started here, so the run named in the scene's agent and token is simply
  // reported as running.
  bool run_table_is_running(const Uuid&) override { return true; }
  std::expected<std::vector<control::AgentFolder>, AppError> agent_folders(const Uuid&) override {
    return std::vector<control::AgentFolder>{};
  }
  std::expected<json::Value, AppError> intelligence_status(const Uuid&) override { return json::Value(); }
  std::expected<json::Value, AppError> computer_status(const Uuid&) override { return json::Value(); }
  std::expected<json::Value, AppError> computer(const domain::Principal&, std::string_view, std::string_view,
                                                json::Object) override {
    return std::unexpected(AppError::from_text("not here"));
  }
  std::expected<json::Value, AppError> intelligence(const domain::Principal&, std::string_view,
                                                    const zintu::intelligence::IntelligenceRequest&) override {
    return std::unexpected(AppError::from_text("not here"));
  }
  // Gives the dispatcher the text that `write_tools` prepared once per connector, as a shared
  // pointer, so the 16 threads asking at once read the same lists. Null comes back for an unknown
  // connector, and for every connector while `shared` is false.
  std::shared_ptr<const connectors::WrittenTools> connector_tools(const Uuid& connector) override {
    if (!shared) return nullptr;
    auto it = written.find(connector);
    return it == written.end() ? nullptr : it->second;
  }
  std::expected<json::Value, AppError> workflow(const domain::Principal&, bool, const control::WorkflowRequest&,
                                                std::string_view) override {
    return std::unexpected(AppError::from_text("not here"));
  }

  std::shared_ptr<const domain::AppState> state;
  // Filled by `Scene` and then only read. The way before copies these lists at each answer; the
  // shared way reads `written`, made from the same tools.
  std::map<Uuid, std::vector<connection::ToolInfo>> lists;
  std::map<Uuid, std::shared_ptr<const connectors::WrittenTools>> written;
  // False: the dispatcher sees no tools, and the lists are put in the
  // reply the way they were before.
  bool shared = true;

 private:
  zintu::host::ControlAuthority authority_;
};

// One host, one agent and the token that agent sends. It is built before timing starts, and all
// the threads of a round use it by reference, so it must outlive them.
struct Scene {
  std::shared_ptr<BenchHost> host = std::make_shared<BenchHost>();
  std::string token;
  Uuid agent;

  // Fills the state and both forms of the tool lists, then publishes the state and issues the
  // token. With 40 connectors of 200 wordy tools, that is 8,000 tools with 1,500 + 750 filler
  // characters each, 18 million in all.
  Scene(std::size_t connectors, std::size_t tools, bool wordy) {
    domain::AppState state;
    const Uuid desktop = zintu::new_id();
    state.desktops.push_back(domain::Desktop{.id = desktop});
    state.spaces.push_back(domain::Space{.id = zintu::new_id(), .desktop = desktop, .default_ = true});
    agent = zintu::new_id();
    const Uuid run = zintu::new_id();
    domain::Agent me;
    me.id = agent;
    me.desktop = desktop;
    me.name = "bench";
    me.run = run;
    state.agents.push_back(std::move(me));
    for (std::size_t c = 0; c < connectors; ++c) {
      const Uuid id = zintu::new_id();
      state.connectors.push_back(domain::Connector{.id = id,
                                                   .desktop = desktop,
                                                   .name = fmt::format("c{:02}", c),
                                                   .transport = {domain::ConnectorTransport::Stdio{.program = "server"}},
                                                   .enabled = true});
      std::vector<connection::ToolInfo>& list = host->lists[id];
      for (std::size_t i = 0; i < tools; ++i) {
        connection::ToolInfo tool;
        // The padding gives tool names one length: w000000 to w079999 are seven characters each,
        // so the tools of one shape differ only in their digits.
        tool.name = fmt::format("w{:06}", i);
        json::Object schema;
        schema.push_back("type", "object");
        if (wordy) {
          tool.description = std::string(1500, 'd');
          json::Object path;
          path.push_back("type", "string");
          path.push_back("description", std::string(750, 'p'));
          json::Object properties;
          properties.push_back("path", std::move(path));
          schema.push_back("properties", std::move(properties));
        }
        tool.input_schema = json::Value(std::move(schema));
        list.push_back(std::move(tool));
      }
      // Must follow the inner loop: the written form is made from the list as it stands at this
      // call.
      host->written[id] = connectors::write_tools(list);
    }
    // The state is moved into a const object, so the desktop, agent and connectors must all have
    // been added by now. The token is issued for the same agent and run ids that the state holds.
    host->state = std::make_shared<const domain::AppState>(std::move(state));
    token = host->authority().issue(agent, run).value_or("");
  }
};

// ----- the way before: lists copied and turned into values at each call -----

constexpr std::size_t kValueBytes = control::kReplyLimit - std::string_view(R"({"ok":true,"value":})").size();

// Appends "connectors" to `reply` so that the value stays within `kValueBytes`. If everything
// fits, all tools go in; otherwise whole lists are kept, smallest first, and the others are
// emptied and named in "connector_tools_cut". The connectors are taken by value because the lists
// that are cut are cleared in place.
void base_bound_connectors(json::Object& reply, std::vector<zintu::host_projects::ConnectorTools> connectors) {
  namespace hp = zintu::host_projects;
  const std::size_t count = connectors.size();
  // A list weighs 2 for its brackets, plus each tool's text and one byte for a comma. Tools of 100
  // and 50 bytes give 2 + 101 + 51 = 154, one more than the real text, since the last tool has no
  // comma. This is the first of the two times each tool is written.
  std::vector<std::size_t> weights(count, 2);
  std::size_t tools_total = 0;
  for (std::size_t i = 0; i < count; ++i) {
    for (const json::Value& tool : connectors[i].tools) weights[i] += json::to_text(tool).size() + 1;
    tools_total += weights[i];
  }
  // The frame is all but the tools: the reply so far, 20 bytes for the key and brackets of
  // "connectors" (16 are needed with the leading comma), one comma per connector, and below, each
  // entry with an empty list.
  std::size_t frame = json::to_text(json::Value(reply)).size() + 20 + count;
  for (const hp::ConnectorTools& c : connectors) {
    frame += json::to_text(hp::connector_tools_value({c.connector, c.name, c.server, {}})).size();
  }
  if (frame + tools_total <= kValueBytes) {
    json::Array entries;
    for (hp::ConnectorTools& c : connectors) entries.push_back(hp::connector_tools_value(c));
    reply.push_back("connectors", std::move(entries));
    return;
  }
  // Which lists will be cut is not known yet, so room is set aside as if all were: 52 bytes per
  // entry for its two extra members, 40 for its quoted id and comma in the note, and 200 for the
  // note itself. For 40 connectors this adds 2,080 + 200 + 1,600 = 3,880 bytes.
  frame += count * 52 + 200 + count * 40;
  std::vector<std::size_t> order(count);
  for (std::size_t i = 0; i < count; ++i) order[i] = i;
  // Sorts indexes by weight, leaving `connectors` in place. Equal weights keep their order, which
  // decides the wordy scene: its lists all weigh the same, so the first connectors keep their
  // tools.
  std::ranges::stable_sort(order, {}, [&](std::size_t i) { return weights[i]; });
  std::vector<bool> kept(count, false);
  std::size_t used = frame;
  for (std::size_t i : order) {
    // The 2 for the brackets comes off because the frame already counts each entry with an empty
    // list. Weights only grow from here, so the first list that does not fit ends the search. With
    // 1,000 bytes left and weights of 302, 602 and 902, the first two take 900 and the third is
    // cut.
    if (used + weights[i] - 2 > kValueBytes) break;
    used += weights[i] - 2;
    kept[i] = true;
  }
  json::Array entries;
  json::Array cut;
  // Walks the connectors in their own order, not by weight, so cutting does not reorder the reply.
  for (std::size_t i = 0; i < count; ++i) {
    hp::ConnectorTools& c = connectors[i];
    if (kept[i]) {
      entries.push_back(hp::connector_tools_value(c));
      continue;
    }
    // Read before the clear, since "tool_count" tells the agent how many tools were left out.
    const std::size_t tool_count = c.tools.size();
    c.tools.clear();
    json::Value entry = hp::connector_tools_value(c);
    entry.as_object().push_back("tools_cut", true);
    entry.as_object().push_back("tool_count", static_cast<std::uint64_t>(tool_count));
    entries.push_back(std::move(entry));
    cut.push_back(json::Value(c.connector.to_string()));
  }
  reply.push_back("connectors", std::move(entries));
  json::Object note;
  note.push_back("connectors", std::move(cut));
  reply.push_back("connector_tools_cut", std::move(note));
}

// One answer: the reply's text as the endpoint writes it.
std::string answer(Scene& scene, bool shared) {
  const std::string request = fmt::format(R"({{"token":"{}","operation":"Context"}})", scene.token);
  if (shared) return control::reply_to_json(control::handle_control_request(request, scene.host));
  // The rest of the context as now (the same code), then the lists as before.
  auto rest = control::agent_context_reply(*scene.host, *scene.host->state, scene.agent, false);
  json::Object reply;
  {
    auto value = json::parse_value(rest.value_or("{}"));
    reply = std::move(value->as_object());
    // Relies on "connectors" being the last member. `base_bound_connectors` appends its own, so
    // leaving this one would put the key in the reply twice.
    reply.members().pop_back();  // its empty "connectors"
  }
  std::vector<zintu::host_projects::ConnectorTools> lists;
  for (const domain::Connector& c : scene.host->state->connectors) {
    // The copy is intended: it is part of the cost being measured, in time and in each agent's
    // memory.
    std::vector<connection::ToolInfo> copied = scene.host->lists[c.id];
    std::vector<json::Value> tools;
    for (const connection::ToolInfo& tool : copied) tools.push_back(connectors::tool_info_value(tool));
    lists.push_back({c.id, c.name, "server", std::move(tools)});
  }
  base_bound_connectors(reply, std::move(lists));
  // This opening and the closing brace are the 20 bytes that `kValueBytes` takes off the reply
  // limit.
  std::string out = "{\"ok\":true,\"value\":";
  json::write_value(out, json::Value(std::move(reply)));
  out.push_back('}');
  return out;
}

// Writing 5 sets the kernel's peak mark back to the current resident size. The temporary stream
// closes at the end of the statement, so the write is done on return.
void reset_peak() {
  std::ofstream("/proc/self/clear_refs") << "5";
}

// Reads one line of the process status in bytes; the key includes its colon. "VmRSS: 2048 kB"
// gives 2048 × 1024 = 2,097,152, as `stod` skips the leading blanks and stops at the unit. A key
// that is not found gives 0.
double peak_of(std::string_view key) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with(key)) return std::stod(line.substr(key.size())) * 1024.0;
  }
  return 0;
}

// Times single answers first, then measures memory outside the timed loop, so the threads and the
// trimming do not count towards the time.
void ContextAnswer(benchmark::State& state, std::size_t connectors, std::size_t tools, bool wordy, bool shared) {
  Scene scene(connectors, tools, wordy);
  scene.host->shared = shared;
  std::size_t bytes = 0;
  for (auto _ : state) {
    const std::string reply = answer(scene, shared);
    bytes = reply.size();
    benchmark::DoNotOptimize(reply.data());
  }
  // 16 agents at once, three rounds: the highest peak above the size before.
  double peak = 0;
  for (int round = 0; round < 3; ++round) {
    ::malloc_trim(0);
    // Taken after the trim, so that free memory kept from the timed loop or an earlier round does
    // not hide growth, and before the reset, so both start from about the same size.
    const double before = peak_of("VmRSS:");
    reset_peak();
    std::vector<std::thread> agents;
    for (int i = 0; i < 16; ++i) agents.emplace_back([&] { benchmark::DoNotOptimize(answer(scene, shared).size()); });
    for (std::thread& t : agents) t.join();
    // The peak is read only once all agents have joined. The highest round counts, as the threads
    // may overlap less in one round than in another.
    peak = std::max(peak, peak_of("VmHWM:") - before);
  }
  state.counters["reply_bytes"] = static_cast<double>(bytes);
  state.counters["peak_16_mib"] = peak / 1048576.0;
}

// `Ratios` finds its pairs by these names, such as "ContextAnswer/wordy_40x200_before", so a
// renamed case must be renamed in `Finalize` too. The arguments are connectors, tools, wordy and
// shared.
BENCHMARK_CAPTURE(ContextAnswer, wordy_40x200_before, 40, 200, true, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(ContextAnswer, wordy_40x200_shared, 40, 200, true, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(ContextAnswer, tiny_1x80000_before, 1, 80000, false, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(ContextAnswer, tiny_1x80000_shared, 1, 80000, false, true)->Unit(benchmark::kMillisecond);

// The ratios of the shared way to the way before, each pair from this run.
class Ratios : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      // Aggregates such as a mean over repetitions are passed over. If a benchmark is repeated,
      // its last repetition replaces the earlier ones.
      if (run.run_type != Run::RT_Iteration) continue;
      times_[run.benchmark_name()] = run.GetAdjustedRealTime();
      if (const auto peak = run.counters.find("peak_16_mib"); peak != run.counters.end()) {
        peaks_[run.benchmark_name()] = peak->second.value;
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  // Runs after the last benchmark, when both halves of a pair can be known, and prints below the
  // usual table.
  void Finalize() override {
    ConsoleReporter::Finalize();
    for (const std::string shape : {"wordy_40x200", "tiny_1x80000"}) {
      const std::string before = "ContextAnswer/" + shape + "_before";
      const std::string after = "ContextAnswer/" + shape + "_shared";
      // A filter on the command line may leave out one half of a pair; that shape then gets no
      // ratio line.
      if (!times_.contains(before) || !times_.contains(after)) continue;
      // Below 1 means the shared way costs less: 5 ms against 20 ms prints 0.250. The times can be
      // divided as they are because all four cases report in milliseconds.
      fmt::print("{}: time shared/before {:.3f}, peak of 16 at once shared/before {:.3f} ({:.1f} / {:.1f} MiB)\n",
                 shape, times_[after] / times_[before], peaks_[after] / peaks_[before], peaks_[after], peaks_[before]);
    }
  }

 private:
  std::map<std::string, double> times_;
  std::map<std::string, double> peaks_;
};

}  // namespace
}  // namespace bench

// Written out in place of the library's ready-made main so that `Ratios` can be passed as the
// reporter.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  bench::Ratios reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
