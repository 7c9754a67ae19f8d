// The intelligence gate on a real host, through the control endpoint's
// dispatcher and through the run road, against the loopback stand-in of the
// account service's evaluation endpoint.
#include "intelligence/handlers.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <thread>

#include "account/service.h"
#include "control/dispatch.h"
#include "control/host_binding.h"
#include "computer/access.h"
#include "intelligence/recall.h"
#include "projects/real_host.h"
#include "zintu/json/reader.h"
#include "zintu/json/writer.h"
#include "zintu/test_support/env.h"
#include "zintu/test_support/https_fake.h"

namespace zintu::intelligence::handlers_test {
namespace {

using commands::Action;
using domain::Principal;

constexpr std::string_view kCredential = "zi_aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
const std::string kEvaluate = "/v1/intelligence/evaluate";

// Observations the test sets, with flags and a generation of its own.
class FakeObserver final : public WindowObserver {
 public:
  std::expected<WindowObservation, AppError> observe(const domain::Principal&, std::uint32_t pid,
                                                     std::uint64_t window_id, const EvaluationRoad&) override {
    observed.emplace_back(pid, window_id);
    if (refusal) return std::unexpected(AppError::from_text(*refusal));
    WindowObservation o = observation;
    o.observed_at = clock;
    o.generation = ++generation;
    return o;
  }
  std::expected<void, AppError> check_access(const domain::Principal&) override {
    if (access_refused) return std::unexpected(AppError::from_text("refused"));
    return {};
  }
  bool browsers_paused() override { return paused; }
  bool browser_user_hold() override { return held; }
  std::uint64_t state_generation() override { return generation; }
  std::chrono::steady_clock::time_point now() override { return clock; }

  WindowObservation observation;
  std::optional<std::string> refusal;
  std::vector<std::pair<std::uint32_t, std::uint64_t>> observed;
  std::uint64_t generation = 0;
  std::chrono::steady_clock::time_point clock{std::chrono::seconds(1000)};
  bool access_refused = false, paused = false, held = false;
};

class IntelligenceGate : public host_projects::testing::RealHostTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fake_.ok()) << "the loopback server did not start";
    RealHostTest::SetUp();
    install_access();
    observer_ = std::make_shared<FakeObserver>();
    control_ = std::make_shared<control::HostControl>(host_, observer_);
    agent_ = create_agent("Ada");
    run_ = start_run(agent_);
    auto token = host_->authority.issue(agent_, run_);
    ASSERT_TRUE(token);
    token_ = *token;
    set_flags({true, true, true, true, true});
  }

  void install_access() {
    auto held = host_->account->lock();
    ASSERT_TRUE(held);
    held->state.intelligence = account::CloudIntelligence{host_->account->origin(), "desktop-1", 1,
                                                          std::string(kCredential), account::unix_time_secs() + 3600};
  }
  void set_flags(domain::IntelligencePolicy policy) {
    commit(Principal::user(), Action{Action::SetDesktopIntelligence{.desktop = desktop_, .policy = policy}});
  }
  // The run an instruction of the agent to itself starts (never a recall
  // candidate).
  Uuid start_run(const Uuid& agent) {
    const commands::Receipt receipt = commit(Principal::agent(agent), Action{Action::SendMessage{agent, "begin"}});
    for (const commands::Effect& effect : receipt.effects) {
      if (const auto* prompt = std::get_if<commands::Effect::SendPrompt>(&effect.v)) return prompt->run;
    }
    ADD_FAILURE() << "no run started";
    return Uuid();
  }
  // A conversation message from the main agent to the agent under test; its
  // recall key.
  std::string message_to_agent(std::string body) {
    commit(Principal::agent(main_), Action{Action::MessageAgent{agent_, std::move(body)}});
    std::string hex = state().messages.back().id.to_string();
    std::erase(hex, '-');
    return "message_" + hex;
  }

  // The service's answers to a recall over `keys`: present at 0.9, each
  // candidate with its score and at 0.8.
  static std::string answers_for(const std::vector<std::string>& keys, std::vector<double> scores = {}) {
    std::string answers = R"({"answers":{"present":{"type":"noul","noul":0.9})";
    for (std::size_t i = 0; i < keys.size(); ++i) {
      answers += fmt::format(R"(,"score_{0}":{{"type":"score","confidence":0.9,"score":{1},)"
                             R"("probabilities":{{"0":0,"1":0,"2":0.5,"3":0.5}}}},)"
                             R"("answer_{0}":{{"type":"noul","noul":0.8}})",
                             keys[i], i < scores.size() ? scores[i] : 3.0);
    }
    return answers + "}}";
  }

  // The endpoint's reply to an `Intelligence` request: its JSON, or "error: "
  // and the message.
  std::string ask(std::string_view request, std::string_view token = {}) {
    const std::string body = fmt::format(R"({{"token":"{}","operation":{{"Intelligence":{}}}}})",
                                         token.empty() ? token_ : token, request);
    auto reply = control::handle_control_request(body, control_);
    if (!reply) return "error: " + reply.error().message();
    return json::to_json(std::get<json::Value>(*reply));
  }
  std::string ask_in_run(std::string_view request, std::optional<Uuid> run) {
    auto parsed = json::from_text<IntelligenceRequest>(request);
    EXPECT_TRUE(parsed);
    auto answer = handle_run_intelligence_request(*host_, *observer_, Principal::agent(agent_), *parsed, agent_, run);
    if (!answer) return "error: " + answer.error().message();
    return json::to_json(*answer);
  }

  test_support::HttpsFake fake_;
  test_support::EnvVar origin_{"ZINTU_ACCOUNT_URL", fake_.http_url("")};
  std::shared_ptr<FakeObserver> observer_;
  std::shared_ptr<control::HostControl> control_;
  Uuid agent_;
  Uuid run_;
  std::string token_;
};

constexpr std::string_view kDisabled = R"({"status":"unavailable","reason":"disabled","advisory":true})";
constexpr std::string_view kNoMatch = R"({"status":"no_match","advisory":true,"matches":[]})";

TEST_F(IntelligenceGate, EachOperationNeedsItsSwitchBeforeItsQueryIsRead) {
  set_flags({false, true, false, false, false});
  for (std::string_view request : {R"({"operation":"recall","query":""})", R"({"operation":"recall","query":"q"})",
                                   R"({"operation":"recommend_workflow","query":""})",
                                   R"({"operation":"select_context","query":""})",
                                   R"({"operation":"computer","goal":"","pid":1,"window_id":2})"}) {
    EXPECT_EQ(ask(request), kDisabled) << request;
    EXPECT_EQ(ask_in_run(request, run_), kDisabled) << request;
  }
  EXPECT_EQ(fake_.request_count(), 0u);
}

TEST_F(IntelligenceGate, TheQueryRuleAndOperationsNotServedYet) {
  const std::string bad = "error: Provide a nonempty query of at most 4096 UTF-8 bytes";
  const auto recall = [](std::string_view query) { return fmt::format(R"({{"operation":"recall","query":"{}"}})", query); };
  // With no candidate the answer is no-match, and nothing is evaluated.
  EXPECT_EQ(ask(recall(std::string(4096, 'q'))), kNoMatch);
  EXPECT_EQ(ask(recall(std::string(4097, 'q'))), bad);
  EXPECT_EQ(ask(recall(" \\n \\r\\n\\t")), bad);
  EXPECT_EQ(ask(R"({"operation":"computer","goal":" ","pid":1,"window_id":2})"), bad);
  EXPECT_EQ(ask_in_run(recall(std::string(4097, 'q')), run_), bad);
  EXPECT_EQ(fake_.request_count(), 0u);

  const std::string not_served = "error: " + std::string(kOperationNotServed);
  EXPECT_EQ(ask(R"({"operation":"recommend_workflow","query":"q"})"), not_served);
  EXPECT_EQ(ask(R"({"operation":"select_context","query":"q"})"), not_served);
  // A request the intelligence codec refuses is no control request.
  EXPECT_EQ(ask(R"({"operation":"recall","query":"q","records":[]})"), "error: Invalid app control request");
}

TEST_F(IntelligenceGate, WhoMayAsk) {
  auto user = host_->authority.issue(std::nullopt, std::nullopt);
  ASSERT_TRUE(user);
  EXPECT_EQ(ask(R"({"operation":"recall","query":"q"})", *user), "error: " + std::string(kAgentsOnly));
  // A run road whose run is not the agent's current one.
  EXPECT_EQ(ask_in_run(R"({"operation":"recall","query":"q"})", new_id()), "error: Context belongs to an older run");
  // The principal of the run road must be the agent too.
  auto parsed = json::from_text<IntelligenceRequest>(R"({"operation":"recall","query":"q"})");
  auto user_in_run = handle_run_intelligence_request(*host_, *observer_, Principal::user(), *parsed, agent_,
                                                     state().agent(agent_)->run);
  ASSERT_FALSE(user_in_run);
  EXPECT_EQ(user_in_run.error().message(), kAgentsOnly);
}

TEST_F(IntelligenceGate, WithoutACredentialNothingReachesTheService) {
  message_to_agent("the deploy key lives in the vault");
  host_->account->lock()->state.intelligence.reset();
  const std::string_view sign_in = R"({"status":"unavailable","reason":"sign_in_required","advisory":true})";
  EXPECT_EQ(ask(R"({"operation":"recall","query":"where is the deploy key"})"), sign_in);
  EXPECT_EQ(ask(R"({"operation":"recall","query":""})"), sign_in);
  EXPECT_EQ(ask_in_run(R"({"operation":"recall","query":"deploy"})", run_), sign_in);
  EXPECT_EQ(fake_.request_count(), 0u);
}

TEST_F(IntelligenceGate, RecallFindsMatchesInScoreOrder) {
  const std::string first = message_to_agent("the deploy key lives in the vault");
  const std::string second = message_to_agent("deploy with the staging key first");
  fake_.answer(kEvaluate, 200, answers_for({first, second}, {2.5, 3}));
  for (bool in_run : {false, true}) {
    const std::string request = R"({"operation":"recall","query":"where is the deploy key"})";
    auto answer = json::parse_value(in_run ? ask_in_run(request, run_) : ask(request));
    ASSERT_TRUE(answer) << in_run;
    const json::Object& o = answer->as_object();
    EXPECT_EQ(o.find("status")->as_string(), "found");
    const json::Array& matches = o.find("matches")->as_array();
    ASSERT_EQ(matches.size(), 2u);
    EXPECT_EQ(matches[0].as_object().find("excerpt")->as_string(), "deploy with the staging key first");
    EXPECT_EQ(matches[1].as_object().find("excerpt")->as_string(), "the deploy key lives in the vault");
    EXPECT_EQ(o.find("scope")->as_string(), kRecallScope);
  }
  EXPECT_EQ(fake_.request_count(), 2u);
}

TEST_F(IntelligenceGate, AChangeWhileTheServiceThinksMakesTheAnswerStale) {
  // The service holds its answer for a second; the change is made once the
  // request has arrived.
  const auto hold = [&](const std::string& key) {
    json::Object held;
    held.push_back("status", 200);
    held.push_back("delay", 1);
    held.push_back("body", answers_for({key}));
    fake_.reply(kEvaluate, json::to_json(json::Value(std::move(held))));
  };
  const auto while_held = [&](std::size_t seen, std::function<void()> change) {
    return std::thread([this, seen, change = std::move(change)] {
      while (fake_.request_count() <= seen) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      change();
    });
  };
  const std::string stale = R"({"status":"unavailable","reason":"stale_request","advisory":true})";
  const std::string request = R"({"operation":"recall","query":"deploy key"})";

  // Another switch of the desktop, on the control road.
  hold(message_to_agent("the deploy key lives in the vault"));
  std::thread flags = while_held(0, [&] { set_flags({true, true, true, true, false}); });
  EXPECT_EQ(ask(request), stale);
  flags.join();

  // The model of an agent without a run (which may be reconfigured), on the
  // run road.
  const Uuid idle = create_agent("Grace");
  commit(Principal::agent(main_), Action{Action::MessageAgent{idle, "the deploy key is in the safe"}});
  std::string hex = state().messages.back().id.to_string();
  std::erase(hex, '-');
  hold("message_" + hex);
  std::thread model = while_held(1, [&] {
    domain::AgentConfig config = state().agent(idle)->config;
    config.model = "gpt-5.5";
    commit(Principal::user(), Action{Action::SetAgentConfig{.agent = idle, .config = config}});
  });
  auto parsed = json::from_text<IntelligenceRequest>(request);
  auto answer = handle_run_intelligence_request(*host_, *observer_, Principal::agent(idle), *parsed, idle, std::nullopt);
  model.join();
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_EQ(json::to_json(*answer), stale);
  EXPECT_EQ(fake_.request_count(), 2u);
}

TEST_F(IntelligenceGate, TheHostsOwnObserverAsksTheComputerOperations) {
  auto host_control = std::make_shared<control::HostControl>(host_);
  const std::string body = fmt::format(
      R"({{"token":"{}","operation":{{"Intelligence":{{"operation":"computer","goal":"open","pid":4,"window_id":9}}}}}})",
      token_);
  auto reply = control::handle_control_request(body, host_control);
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().message(), computer::kNeedsFullAccess) << "a Workspace agent observes nothing";
}

}  // namespace
}  // namespace zintu::intelligence::handlers_test
