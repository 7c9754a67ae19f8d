// A prepared provider terminal launch checked again right before its tool
// starts, the reasoning level it hands over, and the notice a stopped
// terminal shows.

#include "provider_terminals/provider_terminal.h"

#include <gtest/gtest.h>

#include <functional>
#include <string_view>

namespace zintu::provider_terminals::provider_terminal_test {
namespace {

// A state with a provider terminal of the main agent and a launch prepared from it.
struct RecheckWorld final : TerminalRecheckServices {
  domain::AppState state = domain::AppState::initial();
  ProviderTerminalLaunch launch;
  // Equals the fingerprint that cache_checkpoint stores, so a cached checkpoint counts as current
  // until a case changes this.
  std::optional<std::string> fingerprint = "fp-1";
  // Has no trailing slash while launch.working_folder has one; the unchanged case passes only if
  // the two are compared as normalized paths.
  std::expected<std::string, AppError> folder = std::string("/data/agents/a/work");
  // A default-constructed expected<void> holds success, so the home check passes unless a case
  // assigns an error.
  std::expected<void, AppError> home;
  int homes_checked = 0;

  // The order matters: the model is set before the configuration is copied into the launch, and
  // the window is in the state before the intent is captured from it. A later edit to the state
  // therefore shows up as a difference from the launch.
  RecheckWorld() {
    domain::Agent& agent = state.agents.edit(0);
    agent.config.model = "m1";
    const Uuid window = new_id();
    state.windows.push_back(domain::Window{window, agent.desktop, agent.id, domain::WindowKind::ProviderTerminal});
    launch.agent = agent.id;
    launch.desktop = agent.desktop;
    launch.config = agent.config;
    launch.working_folder = "/data/agents/a/work/";
    launch.companion = Companion{1, agent.id, new_id(), std::nullopt, std::nullopt};
    // value() throws if the capture fails, so a broken setup stops here instead of looking like a
    // refusal under test.
    launch.intent = capture_terminal_launch(state, window).value();
  }
  domain::Agent& agent() { return state.agents.edit(0); }
  // Copies identity and configuration from the launch as they are at the time of the call, leaving
  // the folder as the one part a caller can make disagree.
  void cache_checkpoint(std::string cwd) {
    launch.companion.checkpoint =
        CachedCheckpoint{launch.companion.identity, ResumeBinding{"scope", std::move(cwd)}, launch.config, "fp-1", "text"};
  }

  std::expected<domain::AppState, AppError> load_state() override { return state; }
  std::optional<std::string> checkpoint_fingerprint(const domain::AppState&, const Uuid&, const Uuid&) override {
    return fingerprint;
  }
  std::expected<std::string, AppError> working_folder(const Uuid&) override { return folder; }
  std::expected<void, AppError> check_identity_home(const ProviderTerminalLaunch&) override {
    // Counted before the result is returned, so a refused check is counted too.
    ++homes_checked;
    return home;
  }
};

TEST(RecheckProviderTerminalTest, RefusesWhatChangedSinceThePreparation) {
  struct Case {
    std::string_view name;
    std::function<void(RecheckWorld&)> change;
    std::string_view want;  // empty: passes
  };
  // Each row makes one kind of change to an otherwise matching pair. Editing the agent's model and
  // editing the launch's effort give the same message, so the comparison catches drift on either
  // side. The unchanged row has a fingerprint but no cached checkpoint and still passes, so a
  // fingerprint matters only once the launch carries a cache.
  const Case cases[] = {
      {"unchanged", [](RecheckWorld&) {}, ""},
      {"window closed", [](RecheckWorld& w) { w.state.windows.pop_back(); },
       "The provider terminal was closed or changed before launch"},
      {"model changed", [](RecheckWorld& w) { w.agent().config.model = "m2"; },
       "The provider TUI configuration changed before launch"},
      {"archived", [](RecheckWorld& w) { w.state.archived_agent_ids.insert(w.launch.agent); },
       "Restore this agent before opening its provider terminal"},
      {"launch made for another configuration",
       [](RecheckWorld& w) { w.launch.config.effort = domain::Effort::Max; },
       "The provider TUI configuration changed before launch"},
      {"account record appeared",
       [](RecheckWorld& w) {
         // Only the launch gains a record; the state's accounts stay as they were, and that
         // mismatch is enough to refuse.
         w.launch.account_record = domain::Account{new_id(), domain::Provider::Codex, "work"};
       },
       "The provider TUI account changed before launch"},
      {"working folder moved", [](RecheckWorld& w) { w.folder = std::string("/elsewhere"); },
       "The provider TUI working folder changed before launch"},
      {"working folder unavailable", [](RecheckWorld& w) { w.folder = fail("Folder service is unavailable"); },
       "Folder service is unavailable"},
      {"identity home refused", [](RecheckWorld& w) { w.home = fail("The identity home was replaced"); },
       "The identity home was replaced"},
      {"cached checkpoint unchanged", [](RecheckWorld& w) { w.cache_checkpoint("/data/agents/a/work"); }, ""},
      {"checkpoint replaced",
       [](RecheckWorld& w) {
         w.cache_checkpoint("/data/agents/a/work");
         // The cache was made for "fp-1", so the text in it no longer matches the latest
         // checkpoint.
         w.fingerprint = "fp-2";
       },
       "The saved context changed before terminal launch; reopen the terminal"},
      {"checkpoint gone",
       [](RecheckWorld& w) {
         w.cache_checkpoint("/data/agents/a/work");
         // A checkpoint that has disappeared is treated like a replaced one, not as nothing to
         // compare.
         w.fingerprint.reset();
       },
       "The saved context changed before terminal launch; reopen the terminal"},
      {"checkpoint made in another folder", [](RecheckWorld& w) { w.cache_checkpoint("/data/other"); },
       "The checkpoint working folder changed before launch"},
      {"unknown device", [](RecheckWorld& w) { w.launch.principal = domain::Principal::device(new_id()); },
       "This device is not assigned to a person"},
  };
  for (const Case& c : cases) {
    // A fresh world per row keeps one change from reaching the next row.
    RecheckWorld w;
    c.change(w);
    auto r = recheck_provider_terminal(w, w.launch);
    if (c.want.empty()) {
      // The text after << is evaluated only when the expectation fails, so error() is not called
      // on a successful result.
      EXPECT_TRUE(r) << c.name << ": " << r.error().message();
      // Shows that a pass really went through the identity home check, and did so once.
      EXPECT_EQ(w.homes_checked, 1) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().message(), c.want) << c.name;
    }
  }
}

TEST(RecheckProviderTerminalTest, LaunchAccountMustStillBeTheSameEntry) {
  RecheckWorld w;
  const domain::Account account{new_id(), w.agent().config.provider, "work"};
  w.state.accounts.push_back(account);
  w.agent().config.account = account.id;
  w.launch.config.account = account.id;
  // The intent was captured in the constructor, before the account existed, so it needs the id as
  // well as the two configurations; otherwise the configuration check would refuse first.
  w.launch.intent.config.account = account.id;
  w.launch.account_record = account;
  auto same = recheck_provider_terminal(w, w.launch);
  EXPECT_TRUE(same) << same.error().message();

  // The id stays the same and only the label changes, which shows that the whole record is
  // compared and not just its id.
  w.state.accounts.back().label = "renamed";
  auto renamed = recheck_provider_terminal(w, w.launch);
  ASSERT_FALSE(renamed);
  EXPECT_EQ(renamed.error().message(), "The provider TUI account changed before launch");
}

TEST(TerminalReasoningLevelTest, MapsEachEffort) {
  using domain::Effort;
  // Default succeeds with an empty optional, meaning no level is handed over. That is distinct
  // from Minimal, which gives level 0, and from None, which is an error.
  EXPECT_EQ(terminal_reasoning_level(Effort::Default).value(), std::nullopt);
  const std::pair<Effort, std::uint8_t> levels[] = {{Effort::Minimal, 0}, {Effort::Low, 1},   {Effort::Medium, 2},
                                                    {Effort::High, 3},    {Effort::XHigh, 4}, {Effort::Max, 5},
                                                    {Effort::Ultra, 6}};
  for (const auto& [effort, level] : levels) EXPECT_EQ(terminal_reasoning_level(effort).value(), level);
  auto none = terminal_reasoning_level(Effort::None);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(),
            "This provider does not expose a no-reasoning setting; select Default or a supported effort");
}

TEST(ProviderTerminalStoppedNoticeTest, ReadsTheMonitorsNote) {
  MonitoredTerminal terminal{nullptr, std::make_shared<ExitNoteCell>(), std::make_shared<std::atomic<bool>>(false)};
  // Nothing has been recorded in the note yet, so there is no notice to show.
  EXPECT_EQ(provider_terminal_stopped_notice(terminal), std::nullopt);
  terminal.note->record("Provider TUI exited with status 2; inspect its terminal output", ExitNotice::Stopped);
  // The expected text comes from the ExitNotice kind, not from the detailed message recorded with
  // it.
  EXPECT_EQ(provider_terminal_stopped_notice(terminal), std::string(exit_notice_text(ExitNotice::Stopped)));
}

}  // namespace
}  // namespace zintu::provider_terminals::provider_terminal_test
