// Random command sequences from a new store: whatever the commands and
// whichever of them are refused, every state the store holds passes the
// whole-state check and survives its JSON round trip exactly.
//
// The sequences are drawn with fixed seeds from the entities the state holds
// (with now and then an identifier that names nothing, a blank or oversized
// text), together with the runtime reports that let runs end and deletions
// finish, so that later commands find agents idle again.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "store/stored_text.h"
#include "zintu/apply/state_validation.h"
#include "zintu/json/codec.h"
#include "zintu/store/command_rules.h"
#include "zintu/store/rows.h"
#include "zintu/store/store.h"
#include "zintu/test_support/temp_dir.h"

namespace zintu::store::property_test {
namespace {

using commands::Action;
using commands::CommandEnvelope;
using commands::RuntimeEvent;
using domain::AppState;
using domain::Principal;

class Walk {
 public:
  explicit Walk(std::uint32_t seed) : rng_(seed) {}

  template <typename T>
  Uuid pick(const T& records) {
    if (records.empty() || chance(20)) return new_id();
    return records[below(records.size())].id;
  }
  std::string text() {
    switch (below(8)) {
      case 0: return "  ";
      case 1: return std::string(257, 'x');
      case 2: return "Caf\u00e9 \u2603";
      default: return "name " + std::to_string(below(1000));
    }
  }
  domain::Placement placement() {
    return {static_cast<double>(below(1200)), static_cast<double>(below(800)), 200.0 + below(600), 0.5 + below(500)};
  }
  Principal principal(const AppState& s) {
    if (chance(70) || s.agents.empty()) return Principal::user();
    return Principal::agent(pick(s.agents));
  }

  //! A command of any group. An agent acting for itself mostly names itself,
  //! so that its own commands (delegating, returning work) get through.
  Action action(const AppState& s, const Principal& who) {
    using A = Action;
    const Uuid desktop = pick(s.desktops);
    const Uuid agent = who.kind == Principal::Kind::Agent && chance(80) ? who.id : pick(s.agents);
    const Uuid window = pick(s.windows);
    switch (below(32)) {
      case 0: return A{A::CreateDesktop{text()}};
      case 1: return A{A::RenameDesktop{desktop, text()}};
      case 2: return A{A::SwitchDesktop{desktop}};
      case 3: return A{A::SetDesktopLayout{desktop, chance(50) ? domain::Layout::Grid : domain::Layout::Tiled}};
      case 4: return A{A::DeleteDesktop{desktop}};
      case 5: return A{A::CreateIndependentAgent{desktop, text(), {}}};
      case 6: return A{A::CreateAgent{desktop, agent, domain::AgentRole::Worker, text(), std::nullopt}};
      case 7: return A{A::RenameAgent{agent, text()}};
      case 8: return A{A::SaveMemory{agent, text()}};
      case 9: return A{A::SetAgentArchived{agent, chance(50)}};
      case 10: return A{A::CancelAgent{agent}};
      case 11: return A{A::DeleteAgent{agent}};
      case 12: return A{A::SendMessage{agent, text()}};
      case 13: return A{A::OpenWindow{desktop, domain::WindowKind::Note, text(), placement(), std::nullopt, std::nullopt}};
      case 14: return A{A::UpdateNote{window, text()}};
      case 15: return A{A::ArrangeWindow{window, placement()}};
      case 16: return A{A::SwapWindows{window, pick(s.windows)}};
      case 17: return A{A::CloseWindow{window}};
      case 18: return A{A::CreateProfile{desktop, text(), std::nullopt}};
      case 19: return A{A::CreateSpaceAgent{pick(s.spaces), text(), std::nullopt}};
      case 20: return A{A::CreateTask{desktop, text(), chance(50) ? std::optional<Uuid>(agent) : std::nullopt, std::nullopt}};
      case 21: return A{A::Delegate{agent, domain::AgentRole::Worker, text(), text(), std::nullopt}};
      case 22: return A{A::StartWork{agent, domain::AgentRole::Main, text(), text(), {}, std::nullopt}};
      case 23: return A{A::ReturnWork{pick(s.tasks), text()}};
      case 24: return A{A::CancelWork{pick(s.tasks)}};
      case 25: return A{A::MessageAgent{agent, text()}};
      case 26: return A{A::ReportActivity{agent, text()}};
      case 27: return A{A::CreateChannel{desktop, text(), {agent}}};
      case 28: return A{A::PostChannel{pick(s.channels), text()}};
      case 29: return A{A::CreateSpace{desktop, text(), domain::DesktopColor::Mint}};
      case 30: return A{A::RemoveSpace{pick(s.spaces)}};
      default: return A{A::AddPerson{desktop, text()}};
    }
  }

  //! A report the host would send now, if any: a run is launched (its
  //! identity, context and start, with now and then a blank or oversized
  //! text) or ends, a deletion finishes.
  std::optional<RuntimeEvent> report(const AppState& s) {
    for (const domain::Agent& a : s.agents) {
      if (!a.run || !chance(50)) continue;
      const auto maybe_text = [&]() -> std::optional<std::string> {
        if (chance(30)) return std::nullopt;
        return text();
      };
      switch (below(4)) {
        case 0: return RuntimeEvent{RuntimeEvent::AgentIdentityBound{a.id, *a.run, text()}};
        case 1: return RuntimeEvent{RuntimeEvent::AgentContextPrepared{a.id, *a.run, chance(30), below(70000)}};
        case 2: return RuntimeEvent{RuntimeEvent::AgentStarted{a.id, *a.run, maybe_text(), maybe_text()}};
        default: return RuntimeEvent{RuntimeEvent::AgentFinished{a.id, *a.run}};
      }
    }
    if (!s.pending_agent_deletions.empty()) {
      return RuntimeEvent{RuntimeEvent::AgentFilesDeleted{s.pending_agent_deletions.begin()->first}};
    }
    if (!s.pending_desktop_deletions.empty()) {
      return RuntimeEvent{RuntimeEvent::DesktopFilesDeleted{s.pending_desktop_deletions.begin()->first}};
    }
    return std::nullopt;
  }

 private:
  std::size_t below(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }
  bool chance(int percent) { return below(100) < static_cast<std::size_t>(percent); }
  std::mt19937 rng_;
};

// What the store must answer to a report on `s`: the event applied by hand,
// then the memory upkeep and the whole-state check.
[[nodiscard]] std::expected<void, AppError> expected_answer(AppState s, const RuntimeEvent& event) {
  ++s.revision;
  if (auto r = command_rules().apply_runtime_event(s, event); !r) return r;
  command_rules().sync_agent_memories(s);
  return apply::validate_state(s);
}

// The members, besides the revision, in which `after` differs from
// `before`, by their names.
std::vector<std::string> changed_members(AppState before, AppState after) {
  std::vector<std::string> changed;
  for (const json::Field& f : json_description(json::Tag<AppState>{}).fields) {
    std::string was;
    std::string is;
    f.ops->write(was, f.locate(&before));
    f.ops->write(is, f.locate(&after));
    if (was != is && f.name != "revision") changed.emplace_back(f.name);
  }
  return changed;
}

// The names of the members that `reach` holds.
std::vector<std::string> member_names(const StateMembers& reach) {
  std::vector<std::string> names;
  AppState probe;
  for (const json::Field& f : json_description(json::Tag<AppState>{}).fields) {
    const auto offset = static_cast<std::size_t>(static_cast<const char*>(f.locate(&probe)) -
                                                 reinterpret_cast<const char*>(&probe));
    if (reach.holds_offset(offset)) names.emplace_back(f.name);
  }
  return names;
}

void expect_sound(const AppState& s, const std::string& step) {
  auto valid = apply::validate_state(s);
  ASSERT_TRUE(valid) << step << ": " << valid.error().report();
  const std::string text = json::to_json(s);
  auto back = json::from_text<AppState>(text);
  ASSERT_TRUE(back) << step << ": " << back.error().report();
  EXPECT_EQ(*back, s) << step;
  EXPECT_EQ(json::to_json(*back), text) << step;
}

TEST(CommandSequences, KeepTheStateValidAndItsJsonExact) {
  constexpr int kCommands = 120;
  std::set<std::size_t> kinds;  // of the commands that were committed
  for (std::uint32_t seed : {1u, 7u, 2024u}) {
    zintu::test_support::TempDir dir;
    auto store = open(dir.path("zintu.sqlite3"), std::shared_ptr<const Rules>(std::shared_ptr<void>(), &command_rules()));
    ASSERT_TRUE(store) << store.error().report();
    // These stores do not outlive the test.
    ASSERT_TRUE(run_script(store->connection(), "PRAGMA synchronous = OFF"));
    Walk walk(seed);
    int committed = 0;
    for (int i = 0; i < kCommands; ++i) {
      const std::string step = "seed " + std::to_string(seed) + " step " + std::to_string(i);
      AppState s = load_state(*store).value();
      const Principal who = walk.principal(s);
      Action action = walk.action(s, who);
      const std::size_t kind = action.v.index();
      if (commit_command(*store, who, CommandEnvelope::create(std::move(action)))) {
        ++committed;
        kinds.insert(kind);
      }
      s = load_state(*store).value();
      ASSERT_NO_FATAL_FAILURE(expect_sound(s, step));
      // Written in place or afresh, the stored text is the state's.
      EXPECT_EQ(without_room(read_snapshot_body(store->connection()).value()), json::to_json(s)) << step;
      if (auto event = walk.report(s)) {
        auto expected = expected_answer(s, *event);
        const std::optional<StateMembers> reach = command_rules().runtime_event_reach(*event);
        auto answer = commit_runtime_event(*store, *event);
        if (answer && reach) {
          // The store wrote only what the rules said the event can change:
          // that must be all it changed, and the text stored the state's.
          const AppState after = load_state(*store).value();
          const std::vector<std::string> reached = member_names(*reach);
          for (const std::string& name : changed_members(s, after)) {
            EXPECT_TRUE(std::find(reached.begin(), reached.end(), name) != reached.end())
                << step << ": " << name << " changed";
          }
          EXPECT_EQ(without_room(read_snapshot_body(store->connection()).value()), json::to_json(after)) << step;
        }
        // (An exact repeat of a stored context report is dropped, not refused.)
        const bool repeat = !expected && expected.error().text() == "run context was already prepared";
        if (!repeat) { EXPECT_EQ(answer.has_value(), expected.has_value()) << step; }
        if (!answer && !expected) {
          // A refused state is named under the store's own context.
          const std::string cause = answer.error().causes().empty() ? "" : answer.error().causes().front();
          EXPECT_TRUE(answer.error().text() == expected.error().text() || cause == expected.error().text())
              << step << ": " << answer.error().report() << " / " << expected.error().report();
        }
        ASSERT_NO_FATAL_FAILURE(expect_sound(load_state(*store).value(), step + " report"));
      }
    }
    // A walk of nothing but refusals would prove nothing.
    EXPECT_GT(committed, kCommands / 4) << "seed " << seed;
    // The journal the walk wrote replays to the state the store holds.
    auto verified = verify_journal(*store);
    EXPECT_TRUE(verified) << "seed " << seed << ": " << verified.error().report();
  }
  // Most kinds of command the walk draws got through at least once.
  EXPECT_GE(kinds.size(), 24u);
}

}  // namespace
}  // namespace zintu::store::property_test
