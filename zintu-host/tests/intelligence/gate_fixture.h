#pragma once
// The intelligence gate's test fixture: a real host with an agent in a run,
// its control grant, all five switches on and an intelligence access
// installed, against the loopback stand-in of the account service's
// evaluation endpoint; and an observer of windows the test sets.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <thread>

#include "account/service.h"
#include "control/dispatch.h"
#include "control/host_binding.h"
#include "executor/wiring.h"
#include "host_projects/real_host.h"
#include "host_skills/skills_service.h"
#include "intelligence/guidance.h"
#include "intelligence/handlers.h"
#include "workflows/builtin.h"
#include "zintu/json/reader.h"
#include "zintu/json/writer.h"
#include "zintu/test_support/env.h"
#include "zintu/test_support/https_fake.h"

namespace zintu::intelligence::testing {

using commands::Action;
using domain::Principal;

constexpr std::string_view kCredential = "zi_aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
inline const std::string kEvaluate = "/v1/intelligence/evaluate";

// Observations the test sets, with flags and a generation of its own.
class FakeObserver final : public WindowObserver {
 public:
  [[nodiscard]] std::expected<WindowObservation, AppError> observe(const domain::Principal&, std::uint32_t pid,
                                                     std::uint64_t window_id, const EvaluationRoad&) override {
    observed.emplace_back(pid, window_id);
    if (refusal) return std::unexpected(AppError::from_text(*refusal));
    WindowObservation o = observation;
    o.observed_at = clock;
    o.generation = ++generation;
    return o;
  }
  [[nodiscard]] std::expected<void, AppError> check_access(const domain::Principal&) override {
    if (before_check) before_check(*this);
    if (access_refused) return std::unexpected(AppError::from_text("refused"));
    return {};
  }
  bool browsers_paused() override { return paused; }
  bool browser_user_hold() override { return held; }
  std::uint64_t state_generation() override { return generation; }
  std::chrono::steady_clock::time_point now() override { return clock; }

  WindowObservation observation;
  std::optional<std::string> refusal;
  //! Called first in every freshness check.
  std::function<void(FakeObserver&)> before_check;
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
    service_.skills = host_skills::new_skills_service(host_->data_dir, workflows::host_builtin_workflows());
    install_access();
    observer_ = std::make_shared<FakeObserver>();
    control_ = std::make_shared<control::HostControl>(host_, executor::control_components(service_), observer_);
    agent_ = create_agent("Ada");
    run_ = start_run(agent_);
    auto token = host_->authority.issue(agent_, run_);
    ASSERT_TRUE(token);
    token_ = *token;
    set_flags({true, true, true, true, true});
  }

  //! What intelligence reaches of the host's components.
  intelligence::Components components() const {
    return intelligence::Components{service_.account.get(), service_.skills.get()};
  }

  void install_access() {
    auto held = service_.account->lock();
    ASSERT_TRUE(held);
    held->state.intelligence = account::CloudIntelligence{service_.account->origin(), "desktop-1", 1,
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
    auto answer = handle_run_intelligence_request(*host_, components(), *observer_, Principal::agent(agent_), *parsed,
                                                  agent_, run);
    if (!answer) return "error: " + answer.error().message();
    return json::to_json(*answer);
  }

  // The service holds `body` for a second before it answers.
  void hold_answer(std::string body) {
    json::Object held;
    held.push_back("status", 200);
    held.push_back("delay", 1);
    held.push_back("body", std::move(body));
    fake_.reply(kEvaluate, json::to_json(json::Value(std::move(held))));
  }
  // Runs `change` once the service has received more than `seen` requests.
  std::thread when_asked(std::size_t seen, std::function<void()> change) {
    return std::thread([this, seen, change = std::move(change)] {
      while (fake_.request_count() <= seen) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      change();
    });
  }
  // The evaluation object of the service's last request.
  json::Value last_evaluation() {
    const json::Value sent = *json::parse_value(fake_.requests().back().as_object().find("body")->as_string());
    return *sent.as_object().find("evaluation");
  }

  test_support::HttpsFake fake_;
  test_support::EnvVar origin_{"ZINTU_ACCOUNT_URL", fake_.http_url("")};
  std::shared_ptr<FakeObserver> observer_;
  std::shared_ptr<control::HostControl> control_;
  Uuid agent_;
  Uuid run_;
  std::string token_;
};

constexpr std::string_view kDisabledAnswer = R"({"status":"unavailable","reason":"disabled","advisory":true})";
constexpr std::string_view kNoMatchAnswer = R"({"status":"no_match","advisory":true,"matches":[]})";

}  // namespace zintu::intelligence::testing
