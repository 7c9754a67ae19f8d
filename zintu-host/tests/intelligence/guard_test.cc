// The checks around an intelligence evaluation on a real host: who asks, that
// nothing the answer depends on changed, and the search for secrets in what
// would be sent.
#include "intelligence/guard.h"

#include <gtest/gtest.h>

#include <functional>

#include "account/service.h"
#include "control/host_binding.h"
#include "environment/desktop_environments.h"
#include "executor/wiring.h"
#include "host_projects/real_host.h"
#include "zintu/json/reader.h"
#include "zintu/json/writer.h"
#include "zintu/test_support/env.h"
#include "zintu/test_support/https_fake.h"

namespace zintu::intelligence::guard_test {
namespace {

using commands::Action;
using domain::Principal;
using host::testing::outcome_message;

// This is both the access token that install_access stores and the credential the checks are
// given, and a request counts as current only while the two agree. A later test searches sent
// bodies for its first six characters, so a new value here needs that search changed with it.
constexpr std::string_view kCredential = "zi_aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";

class EvaluationGuard : public host_projects::testing::RealHostTest {
 protected:
  // The base set-up has to come first, because it provides the host_ and service_ that the next
  // two lines use.
  void SetUp() override {
    RealHostTest::SetUp();
    install_access(std::string(kCredential));
    control_ = std::make_shared<control::HostControl>(host_, executor::control_components(service_));
  }

  // An intelligence access for this host's account service, valid for an hour.
  void install_access(std::string token) {
    auto held = service_.account->lock();
    // A failed ASSERT ends only this helper and not the calling test, which would go on with the
    // old access in place.
    ASSERT_TRUE(held);
    // The whole access is replaced, so a second call swaps the credential. The origin is read from
    // the account service itself, so the access matches the service this host talks to.
    held->state.intelligence = account::CloudIntelligence{
        service_.account->origin(), "desktop-1", 1, std::move(token), account::unix_time_secs() + 3600};
  }

  // The returned reference points into snapshot_, which the next call overwrites. A test that
  // needs the agent beyond that must copy it, as the `admitted` variables do. The id must exist,
  // because the lookup is dereferenced unchecked.
  const domain::Agent& agent(const Uuid& id) {
    snapshot_ = state();
    return *snapshot_.agent(id);
  }
  domain::IntelligencePolicy flags() { return state().desktop(desktop_)->intelligence; }
  void set_flags(domain::IntelligencePolicy policy) {
    commit(Principal::user(), Action{Action::SetDesktopIntelligence{.desktop = desktop_, .policy = policy}});
  }
  // The complete configuration is read, altered by `change` and committed again, so the fields
  // `change` leaves alone keep their values. Working on a copy also keeps the edit out of
  // snapshot_.
  void set_config(const Uuid& id, const std::function<void(domain::AgentConfig&)>& change) {
    domain::AgentConfig config = agent(id).config;
    change(config);
    commit(Principal::user(), Action{Action::SetAgentConfig{.agent = id, .config = config}});
  }

  domain::AppState snapshot_;
  std::shared_ptr<control::HostControl> control_;
};

TEST_F(EvaluationGuard, AnyChangeOfWhatTheAnswerDependsOnMakesTheRequestStale) {
  // The account is added up front because the "account" case below points an agent at it.
  const Uuid account = new_id();
  commit(Principal::user(), Action{Action::UpsertAccount{.account = domain::Account{
                                       .id = account, .provider = domain::Provider::Codex, .label = "Work"}}});
  set_flags({true, true, true, true, true});
  struct Case {
    std::string name;
    std::function<void(const Uuid&)> change;
  };
  // Builds a change that turns off exactly one switch, chosen by a pointer to member. The policy
  // is read when the change runs and not when the table is built. The agent id is ignored, since
  // the switches belong to the desktop.
  auto flag = [this](bool domain::IntelligencePolicy::*member) {
    return [this, member](const Uuid&) {
      domain::IntelligencePolicy policy = flags();
      policy.*member = false;
      set_flags(policy);
    };
  };
  const Case cases[] = {
      {"model", [&](const Uuid& a) { set_config(a, [](auto& c) { c.model = "gpt-5.5"; }); }},
      {"provider", [&](const Uuid& a) { set_config(a, [](auto& c) { c.provider = domain::Provider::Claude; }); }},
      {"effort", [&](const Uuid& a) { set_config(a, [](auto& c) { c.effort = domain::Effort::High; }); }},
      {"permission", [&](const Uuid& a) { set_config(a, [](auto& c) { c.permission = domain::Permission::ReadOnly; }); }},
      {"account", [&](const Uuid& a) { set_config(a, [&](auto& c) { c.account = account; }); }},
      {"workflow suggestions", flag(&domain::IntelligencePolicy::workflow_suggestions)},
      {"automatic worker routing", flag(&domain::IntelligencePolicy::automatic_worker_routing)},
      {"semantic recall", flag(&domain::IntelligencePolicy::semantic_recall)},
      {"context selection", flag(&domain::IntelligencePolicy::context_selection)},
      {"computer guidance", flag(&domain::IntelligencePolicy::computer_guidance)},
      {"archived",
       [&](const Uuid& a) { commit(Principal::user(), Action{Action::SetAgentArchived{.agent = a, .archived = true}}); }},
      {"new intelligence access",
       [&](const Uuid&) { install_access("zi_bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb"); }},
  };
  for (const Case& c : cases) {
    // Switch and access changes outlive their case, so both are restored here. Without that, the
    // case after "workflow suggestions" would start with that switch already off.
    set_flags({true, true, true, true, true});
    install_access(std::string(kCredential));
    // Configuration changes and archiving stay with an agent, so each case gets a new one.
    const Uuid id = create_agent("Ada");
    // Agent and flags are copied before the change. They stand for what a request was admitted
    // with, while the check reads the host's present state.
    const domain::Agent admitted = agent(id);
    const domain::IntelligencePolicy admitted_flags = flags();
    // The same call must succeed before the change. Otherwise the refusal afterwards could have
    // another cause than the case under test.
    ASSERT_TRUE(request_still_current(*host_, service_.account.get(), admitted, admitted_flags, kCredential)) << c.name;
    c.change(id);
    EXPECT_FALSE(request_still_current(*host_, service_.account.get(), admitted, admitted_flags, kCredential))
        << c.name;
  }

  // A change that is undone in time is no change.
  install_access(std::string(kCredential));
  const Uuid id = create_agent("Grace");
  const domain::Agent admitted = agent(id);
  // The model goes to another value and then back to the admitted configuration. That the request
  // is current again shows that values are compared, not the number of commits in between.
  set_config(id, [](auto& c) { c.model = "gpt-5.5"; });
  set_config(id, [&](auto& c) { c = admitted.config; });
  EXPECT_TRUE(request_still_current(*host_, service_.account.get(), admitted, flags(), kCredential));
  // Without any credential nothing is current.
  service_.account->lock()->state.intelligence.reset();
  // Agent and flags are the ones that passed just above, so the removed access alone accounts for
  // this refusal.
  EXPECT_FALSE(request_still_current(*host_, service_.account.get(), admitted, flags(), kCredential));
}

TEST_F(EvaluationGuard, ControlTokensAreCheckedAgainstTheCurrentGrants) {
  // A grant issued without agent and run is the user's own, and no run can end it. It is good
  // until it is revoked.
  auto user = host_->authority.issue(std::nullopt, std::nullopt);
  ASSERT_TRUE(user);
  EXPECT_EQ(outcome_message(authorize_control_token(*control_, *user)), "ok");
  // One function takes the state from the control object and the other is handed it. The outcomes
  // are asserted in pairs so that the two keep giving the same messages.
  EXPECT_EQ(outcome_message(authorize_control_token_in_state(*control_, *user, state())), "ok");

  // A supervised run's grant lasts as long as the agent's run.
  const Uuid agent = create_agent("Ada");
  // The run id is new and was never started for this agent. The grant is issued all the same, so
  // it is the later check that has to notice that the run is not the agent's.
  auto run_grant = host_->authority.issue(agent, new_id());
  ASSERT_TRUE(run_grant);
  EXPECT_EQ(outcome_message(authorize_control_token(*control_, *run_grant)), "Agent control grant has expired");
  EXPECT_EQ(outcome_message(authorize_control_token_in_state(*control_, *run_grant, state())),
            "Agent control grant has expired");

  // A revoked token gets the same message as the malformed "short" below. Only a known grant whose
  // run is not current is told that it expired.
  host_->authority.revoke(*user);
  EXPECT_EQ(outcome_message(authorize_control_token(*control_, *user)), "App control authentication failed");
  EXPECT_EQ(outcome_message(authorize_control_token_in_state(*control_, *user, state())),
            "App control authentication failed");
  EXPECT_EQ(outcome_message(authorize_control_token(*control_, "short")), "App control authentication failed");
}

TEST_F(EvaluationGuard, AnOlderRunIsReportedBeforeAnArchivedAgent) {
  const Uuid agent = create_agent("Ada");
  // The agent has no run yet, so the absent run is its current one and a made-up id counts as
  // older.
  EXPECT_EQ(outcome_message(check_agent_run_current(*host_, agent, std::nullopt)), "ok");
  EXPECT_EQ(outcome_message(check_agent_run_current(*host_, agent, new_id())), "Context belongs to an older run");
  commit(Principal::user(), Action{Action::SetAgentArchived{.agent = agent, .archived = true}});
  // Archived agent and wrong run apply together here, and the run is what gets reported. The next
  // line gives the matching run, which lets the archived state show.
  EXPECT_EQ(outcome_message(check_agent_run_current(*host_, agent, new_id())), "Context belongs to an older run");
  EXPECT_EQ(outcome_message(check_agent_run_current(*host_, agent, std::nullopt)), "Agent was archived");
  EXPECT_EQ(outcome_message(check_agent_run_current(*host_, new_id(), std::nullopt)), "Agent no longer exists");
}

// The guarded step against the loopback stand-in of the account service.
class GuardedEvaluation : public EvaluationGuard {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so a test never talks to a server
    // that is not there.
    ASSERT_TRUE(fake_.ok()) << "the loopback server did not start";
    EvaluationGuard::SetUp();
    // The reply fits the default question of outcome(), so a request that passes the guard ends in
    // "ok".
    fake_.answer("/v1/intelligence/evaluate", 200, R"({"answers":{"present":{"type":"noul","noul":0.5}}})");
    agent_ = create_agent("Ada");
    auto token = host_->authority.issue(std::nullopt, std::nullopt);
    ASSERT_TRUE(token);
    token_ = *token;
  }

  // Agent and flags are read at the moment of the call. A context kept across a change is
  // therefore out of date, while one built after the change is current again.
  EvaluationContext context(std::variant<ControlRoad, RunRoad> road) {
    return EvaluationContext{*host_,    std::move(road), agent(agent_), flags(), std::string(kCredential),
                             desktop_,  Components{service_.account.get(), service_.skills.get()}};
  }
  EvaluationContext control_context() { return context(ControlRoad{control_.get(), token_}); }
  std::string outcome(const EvaluationContext& c, std::string_view state = R"({"goal":"tidy"})",
                      std::string_view questions = R"({"present":{"type":"noul"}})") {
    // Both texts must be valid JSON, since the parse results are dereferenced unchecked. A failure
    // is reduced to its kind, which is what the tests compare.
    auto result = guarded_evaluate(c, *json::parse_value(state), *json::parse_value(questions));
    return result ? "ok" : std::string(result.error().kind);
  }

  // fake_ must stay declared before origin_, whose initializer asks it for its address. Members
  // are initialized in this order, and both exist before SetUp builds the host.
  test_support::HttpsFake fake_;
  test_support::EnvVar origin_{"ZINTU_ACCOUNT_URL", fake_.http_url("")};
  Uuid agent_;
  std::string token_;
};

TEST_F(GuardedEvaluation, WhoAsksAndWhatTheAnswerDependsOnAreCheckedAgainBeforeAnythingIsSent) {
  EXPECT_EQ(outcome(control_context()), "ok");
  EXPECT_EQ(fake_.request_count(), 1u);
  EXPECT_EQ(outcome(context(RunRoad{agent_, std::nullopt})), "ok");
  EXPECT_EQ(fake_.request_count(), 2u);

  EXPECT_EQ(outcome(context(RunRoad{agent_, new_id()})), "stale_grant");
  // This context holds the configuration from before the model change, so it is stale, although
  // its token is still good.
  const EvaluationContext prepared = control_context();
  set_config(agent_, [](auto& c) { c.model = "gpt-5.5"; });
  EXPECT_EQ(outcome(prepared), "stale_request");
  host_->authority.revoke(token_);
  // The context is built afresh and so matches the new model. What remains wrong is the revoked
  // token, hence the other error kind.
  EXPECT_EQ(outcome(control_context()), "stale_grant");
  // The count still stands at 2 after three refusals, so each of them happened before sending.
  EXPECT_EQ(fake_.request_count(), 2u);
}

TEST_F(GuardedEvaluation, TheCredentialAndSavedValuesNeverLeave) {
  ASSERT_TRUE(environment::update_desktop_environment(host_->data_dir, desktop_, "API_TOKEN", "env-s3cret"));
  // An empty text is contained in every string, so a search that did not skip this value would
  // refuse the harmless case at the end of the table.
  ASSERT_TRUE(environment::update_desktop_environment(host_->data_dir, desktop_, "BLANK", ""));
  struct Case {
    std::string state;
    std::string questions;
    std::string_view want;
  };
  const std::string with_credential = R"({"note":"use )" + std::string(kCredential) + R"( here"})";
  const Case cases[] = {
      {with_credential, R"({"present":{"type":"noul"}})", "sensitive_input"},
      {R"({"goal":"tidy"})", R"({"present":{"type":"noul","text":")" + std::string(kCredential) + R"("}})",
       "sensitive_input"},
      {R"({"log":["ok",{"line":"export API_TOKEN=env-s3cret"}]})", R"({"present":{"type":"noul"}})",
       "sensitive_input"},
      {R"({"goal":"tidy"})", R"({"present":{"type":"noul","criteria":"env-s3cret"}})", "sensitive_input"},
      // Keys are not material that is looked at, and an empty value hides nowhere.
      {R"({"env-s3cret":"tidy"})", R"({"present":{"type":"noul"}})", "ok"},
  };
  // Expected total of requests: it stays 0 through the four refused cases and becomes 1 with the
  // last one.
  std::size_t sent = 0;
  for (const Case& c : cases) {
    EXPECT_EQ(outcome(control_context(), c.state, c.questions), c.want) << c.state << " " << c.questions;
    if (c.want == "ok") ++sent;
    EXPECT_EQ(fake_.request_count(), sent) << c.state;
  }
  for (const json::Value& request : fake_.requests()) {
    EXPECT_EQ(request.as_object().find("body")->as_string().find("zi_aaa"), std::string::npos);
  }

  // An environment that cannot be read sends nothing either.
  host::testing::write_file(host_->data_dir / "desktop-environments" / (desktop_.to_string() + ".json"), "not json");
  // The default state and question hold no secret, so the unreadable file alone causes this.
  // Without the saved values the search cannot be made, and the evaluation is refused instead of
  // sent unsearched.
  EXPECT_EQ(outcome(control_context()), "service_unavailable");
  EXPECT_EQ(fake_.request_count(), sent);
}

TEST(JsonContainsText, StringsAreSearchedNeverKeys) {
  struct Case {
    std::string_view value;
    std::string_view needle;
    bool found;
  };
  // The search stays within one string at a time: "s3cre" followed by "t" is no match. Numbers are
  // not treated as text, so 12345 does not contain "234", and an empty needle is found nowhere.
  const Case cases[] = {
      {R"("the key is s3cret!")", "s3cret", true},
      {R"({"s3cret":"value"})", "s3cret", false},
      {R"({"a":{"b":["x",{"c":"..s3cret.."}]}})", "s3cret", true},
      {R"([1,2.5,true,null,{"s3cret":1}])", "s3cret", false},
      {R"(12345)", "234", false},
      {R"(["abc"])", "", false},
      {R"("")", "", false},
      {R"(["s3cre","t"])", "s3cret", false},
  };
  for (const Case& c : cases) {
    auto value = json::parse_value(c.value);
    ASSERT_TRUE(value) << c.value;
    EXPECT_EQ(json_contains_text(*value, c.needle), c.found) << c.value << " / " << c.needle;
  }
  // Deeper than any reader would take: found, and no stack is exhausted.
  json::Value deep("s3cret");
  // Each round moves the previous value into a new one-element array, which avoids copying the
  // growing nest. The result is 100000 levels deep, so a search with one stack frame per level
  // could run out of stack; destroying `deep` passes through the same depth.
  for (int i = 0; i < 100000; ++i) {
    json::Array wrapper;
    wrapper.push_back(std::move(deep));
    deep = json::Value(std::move(wrapper));
  }
  EXPECT_TRUE(json_contains_text(deep, "s3cret"));
}

TEST(UnavailableResult, StatusReasonAdvisoryInThisOrder) {
  // Serialized text is compared, so the order of the members counts and not just their values.
  EXPECT_EQ(json::to_text(unavailable_result("stale_request")),
            R"({"status":"unavailable","reason":"stale_request","advisory":true})");
}

}  // namespace
}  // namespace zintu::intelligence::guard_test
