// The intelligence gate on a real host, through the control endpoint's
// dispatcher and through the run road, against the loopback stand-in of the
// account service's evaluation endpoint.
#include "intelligence/handlers.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "computer/access.h"
#include "executor/wiring.h"
#include "intelligence/gate_fixture.h"
#include "intelligence/recall.h"
#include "intelligence/selection.h"

namespace zintu::intelligence::handlers_test {
namespace {

using namespace intelligence::testing;

// Only the second switch, worker routing, is on, and none of these operations uses it. Several
// requests have an empty query or goal, which would be an error if it were looked at; getting the
// disabled answer shows that the switch is checked first.
TEST_F(IntelligenceGate, EachOperationNeedsItsSwitchBeforeItsQueryIsRead) {
  set_flags({false, true, false, false, false});
  for (std::string_view request : {R"({"operation":"recall","query":""})", R"({"operation":"recall","query":"q"})",
                                   R"({"operation":"recommend_workflow","query":""})",
                                   R"({"operation":"select_context","query":""})",
                                   R"({"operation":"computer","goal":"","pid":1,"window_id":2})"}) {
    // Both roads are asked the same thing, since each has its own entry point and must apply the
    // same order of checks.
    EXPECT_EQ(ask(request), kDisabledAnswer) << request;
    EXPECT_EQ(ask_in_run(request, run_), kDisabledAnswer) << request;
  }
  EXPECT_EQ(fake_.request_count(), 0u);
}

TEST_F(IntelligenceGate, TheQueryRuleAndOperationsNotServedYet) {
  const std::string bad = "error: Provide a nonempty query of at most 4096 UTF-8 bytes";
  // The doubled braces are fmt escapes for single ones. The query goes into the JSON as it stands,
  // so callers pass text that is already escaped.
  const auto recall = [](std::string_view query) { return fmt::format(R"({{"operation":"recall","query":"{}"}})", query); };
  // With no candidate the answer is no-match, and nothing is evaluated.
  EXPECT_EQ(ask(recall(std::string(4096, 'q'))), kNoMatchAnswer);
  // One byte more than the accepted query above, which puts the limit at exactly 4096.
  EXPECT_EQ(ask(recall(std::string(4097, 'q'))), bad);
  // The double backslashes leave JSON escapes in the request, which parse to line breaks and a
  // tab. The query is then whitespace alone and counts as empty.
  EXPECT_EQ(ask(recall(" \\n \\r\\n\\t")), bad);
  // The goal of a computer request falls under the same rule and message as a query.
  EXPECT_EQ(ask(R"({"operation":"computer","goal":" ","pid":1,"window_id":2})"), bad);
  EXPECT_EQ(ask_in_run(recall(std::string(4097, 'q')), run_), bad);
  EXPECT_EQ(fake_.request_count(), 0u);

  // An agent without enabled workflows gets no match, and nothing is asked.
  EXPECT_EQ(ask(R"({"operation":"recommend_workflow","query":"q"})"), R"({"status":"no_match","advisory":true})");
  EXPECT_EQ(ask_in_run(R"({"operation":"recommend_workflow","query":"q"})", run_),
            R"({"status":"no_match","advisory":true})");
  EXPECT_EQ(fake_.request_count(), 0u);
  // A request the intelligence codec refuses is no control request.
  EXPECT_EQ(ask(R"({"operation":"recall","query":"q","records":[]})"), "error: Invalid app control request");
}

TEST_F(IntelligenceGate, WhoMayAsk) {
  // A grant without agent and run authenticates as the user. It is a good token, and the refusal
  // is about who asks.
  auto user = host_->authority.issue(std::nullopt, std::nullopt);
  ASSERT_TRUE(user);
  EXPECT_EQ(ask(R"({"operation":"recall","query":"q"})", *user), "error: " + std::string(kAgentsOnly));
  // A run road whose run is not the agent's current one.
  EXPECT_EQ(ask_in_run(R"({"operation":"recall","query":"q"})", new_id()), "error: Context belongs to an older run");
  // The principal of the run road must be the agent too.
  auto parsed = json::from_text<IntelligenceRequest>(R"({"operation":"recall","query":"q"})");
  // The agent's real current run is passed, so the wrong principal is the one thing left to
  // refuse.
  auto user_in_run = handle_run_intelligence_request(*host_, components(), *observer_, Principal::user(), *parsed,
                                                     agent_, state().agent(agent_)->run);
  ASSERT_FALSE(user_in_run);
  EXPECT_EQ(user_in_run.error().message(), kAgentsOnly);
}

TEST_F(IntelligenceGate, WithoutACredentialNothingReachesTheService) {
  // The message gives recall a candidate. Without one the answer could be no-match, and an empty
  // request count would say nothing about the missing credential.
  message_to_agent("the deploy key lives in the vault");
  // The lock is a temporary and is released at the end of this statement, before the requests
  // below need the account.
  service_.account->lock()->state.intelligence.reset();
  const std::string_view sign_in = R"({"status":"unavailable","reason":"sign_in_required","advisory":true})";
  EXPECT_EQ(ask(R"({"operation":"recall","query":"where is the deploy key"})"), sign_in);
  // The empty query is not reported, so the missing credential is noticed before the query rule is
  // applied.
  EXPECT_EQ(ask(R"({"operation":"recall","query":""})"), sign_in);
  EXPECT_EQ(ask_in_run(R"({"operation":"recall","query":"deploy"})", run_), sign_in);
  EXPECT_EQ(fake_.request_count(), 0u);
}

TEST_F(IntelligenceGate, RecallFindsMatchesInScoreOrder) {
  const std::string first = message_to_agent("the deploy key lives in the vault");
  const std::string second = message_to_agent("deploy with the staging key first");
  // Scores pair with keys by position: the first message gets 2.5 and the second 3. The expected
  // order is thus the reverse of the order in which the messages arrived.
  fake_.answer(kEvaluate, 200, answers_for({first, second}, {2.5, 3}));
  // The loopback answer stays in place, so both roads get the same scores and must give the same
  // matches.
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
  // One evaluation for each road.
  EXPECT_EQ(fake_.request_count(), 2u);
}

TEST_F(IntelligenceGate, AChangeWhileTheServiceThinksMakesTheAnswerStale) {
  // The service holds its answer for a second; the change is made once the
  // request has arrived.
  const auto hold = [&](const std::string& key) { hold_answer(answers_for({key})); };
  // `seen` is the number of requests already made. With 0 the change waits for the first request
  // and with 1 for the second, so it falls within the second in which that answer is held.
  const auto while_held = [&](std::size_t seen, std::function<void()> change) { return when_asked(seen, std::move(change)); };
  const std::string stale = R"({"status":"unavailable","reason":"stale_request","advisory":true})";
  const std::string request = R"({"operation":"recall","query":"deploy key"})";

  // Another switch of the desktop, on the control road.
  hold(message_to_agent("the deploy key lives in the vault"));
  // The thread has to be started before ask(), which blocks until the answer comes. The switch
  // turned off is not the one for recall; recall still goes stale because the flags are compared
  // as a whole.
  std::thread flags = while_held(0, [&] { set_flags({true, true, true, true, false}); });
  EXPECT_EQ(ask(request), stale);
  flags.join();

  // The model of an agent without a run (which may be reconfigured), on the
  // run road.
  const Uuid idle = create_agent("Grace");
  // message_to_agent writes only to agent_, so the message and its key are made by hand here. The
  // key is "message_" and the id without its hyphens: an id "ab-cd" would give "message_abcd".
  commit(Principal::agent(main_), Action{Action::MessageAgent{idle, "the deploy key is in the safe"}});
  std::string hex = state().messages.back().id.to_string();
  std::erase(hex, '-');
  hold("message_" + hex);
  std::thread model = while_held(1, [&] {
    // The configuration is read when the change happens, and only its model differs from what the
    // request was admitted with.
    domain::AgentConfig config = state().agent(idle)->config;
    config.model = "gpt-5.5";
    commit(Principal::user(), Action{Action::SetAgentConfig{.agent = idle, .config = config}});
  });
  auto parsed = json::from_text<IntelligenceRequest>(request);
  // The handler is called directly because ask_in_run speaks for agent_. No run is given, which
  // matches an agent that has none.
  auto answer = handle_run_intelligence_request(*host_, components(), *observer_, Principal::agent(idle), *parsed, idle,
                                                std::nullopt);
  // Joined before the ASSERT below. If that failed first, the test would return and destroy a
  // joinable thread, which terminates the whole program.
  model.join();
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_EQ(json::to_json(*answer), stale);
  // Both requests did reach the service, so the changes were noticed after the evaluation and not
  // before it.
  EXPECT_EQ(fake_.request_count(), 2u);
}

TEST_F(IntelligenceGate, TheHostsOwnObserverAsksTheComputerOperations) {
  // Unlike control_, this control object is built without the test's observer and so uses the
  // host's own.
  auto host_control = std::make_shared<control::HostControl>(host_, executor::control_components(service_));
  // The envelope is written out because ask() sends to control_.
  const std::string body = fmt::format(
      R"({{"token":"{}","operation":{{"Intelligence":{{"operation":"computer","goal":"open","pid":4,"window_id":9}}}}}})",
      token_);
  auto reply = control::handle_control_request(body, host_control);
  // A refused observation comes back as an error of the request, not as an answer with an
  // "unavailable" status.
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().message(), computer::kNeedsFullAccess) << "a Workspace agent observes nothing";
}

TEST_F(IntelligenceGate, TheRoutingRoadRefusesAnEmptyQueryFirst) {
  // This road takes the agent and a token but no run; authentication goes through control_.
  const auto route = [&](std::string_view query, std::string_view token) {
    auto answer = handle_routing_intelligence_request(*host_, components(), *control_, agent_, query, token);
    return answer ? json::to_json(answer->answer) : "error: " + answer.error().message();
  };
  // The second value is the routing switch, the one that matters here. It is off while the two bad
  // queries are tried.
  set_flags({true, false, true, true, true});
  // The order differs from the other operations: there a switched-off operation answers "disabled"
  // even to an empty query, here the query error comes first.
  EXPECT_EQ(route(" \n", token_), "error: Provide a nonempty query of at most 4096 UTF-8 bytes");
  EXPECT_EQ(route(std::string(4097, 'q'), token_), "error: Provide a nonempty query of at most 4096 UTF-8 bytes");
  EXPECT_EQ(route("fix the parser", token_), kDisabledAnswer);
  // Routing is still off, yet the bad token is what gets reported, so authentication precedes the
  // switch.
  EXPECT_EQ(route("fix the parser", "not a token"), "error: App control authentication failed");
  // Routing alone is on. The same query and token now get past the switch and end in no-match.
  set_flags({false, true, false, false, false});
  EXPECT_EQ(route("fix the parser", token_), R"({"status":"no_match","advisory":true})");
  service_.account->lock()->state.intelligence.reset();
  EXPECT_EQ(route("fix the parser", token_), R"({"status":"unavailable","reason":"sign_in_required","advisory":true})");
  EXPECT_EQ(fake_.request_count(), 0u);
}

TEST_F(IntelligenceGate, ContextSelectionWithoutCandidatesAsksNothing) {
  auto answer = json::parse_value(ask(R"({"operation":"select_context","query":"Fix the parser"})"));
  ASSERT_TRUE(answer && answer->is_object()) << (answer ? json::to_json(*answer) : "");
  std::vector<std::string> keys;
  // Keys are collected in the order they appear, so the comparison pins the layout of the answer
  // and not just its contents.
  for (const json::Member& m : answer->as_object()) keys.push_back(m.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"status", "advisory", "method", "protected", "selected", "checkpoint",
                                            "candidate_count", "selected_bytes", "optional_byte_limit",
                                            "optional_item_limit", "scope"}));
  const json::Object& o = answer->as_object();
  EXPECT_EQ(o.find("method")->as_string(), "protected_only");
  EXPECT_EQ(json::to_text(*o.find("selected")), "[]");
  EXPECT_EQ(o.find("candidate_count")->as_u64(), 0u);
  // The size counts the serialized list, so an empty selection is the two bytes of "[]" and not 0.
  EXPECT_EQ(o.find("selected_bytes")->as_u64(), 2u);
  // The checkpoint repeats the protected part and the selection as text. It is rebuilt here from
  // the answer's own members, so the two forms cannot differ unnoticed.
  EXPECT_EQ(o.find("checkpoint")->as_string(), std::string(kCheckpointPreamble) + json::to_text(*o.find("protected")) +
                                                   "\nSelected original evidence:\n[]\n");
  std::vector<std::string> protected_keys;
  for (const json::Member& m : o.find("protected")->as_object()) protected_keys.push_back(m.key);
  EXPECT_EQ(protected_keys, (std::vector<std::string>{"shared_desktop_notes", "latest_request", "previous_requests",
                                                      "saved_notes", "current_task"}));
  EXPECT_EQ(fake_.request_count(), 0u);
}

TEST_F(IntelligenceGate, ContextSelectionRanksWhatTheServiceScored) {
  const std::string older = message_to_agent("the migration failed on table users");
  const std::string newer = message_to_agent("lunch is at noon");
  // The scores are 3 for the older message, 0 for the newer and 2 for the record. The record's key
  // comes from its position in the request, "provided_0", and not from its id "log".
  fake_.answer(kEvaluate, 200,
               fmt::format(R"({{"answers":{{"{0}":{{"type":"score","confidence":0.9,"score":3,"probabilities":)"
                           R"({{"0":0,"1":0,"2":0,"3":1}}}},"{1}":{{"type":"score","confidence":0.9,"score":0,)"
                           R"("probabilities":{{"0":1,"1":0,"2":0,"3":0}}}},"provided_0":{{"type":"score",)"
                           R"("confidence":0.9,"score":2,"probabilities":{{"0":0,"1":0,"2":1,"3":0}}}}}}}})",
                           older, newer));
  const std::string request =
      R"({"operation":"select_context","query":"why did the migration fail","records":[{"id":"log","text":"exit 3"}]})";
  for (bool in_run : {false, true}) {
    auto answer = json::parse_value(in_run ? ask_in_run(request, run_) : ask(request));
    ASSERT_TRUE(answer && answer->is_object());
    const json::Object& o = answer->as_object();
    ASSERT_EQ(o.find("status")->as_string(), "selected") << json::to_json(*answer);
    EXPECT_EQ(o.find("method")->as_string(), "kiv_rank_v1");
    // Two messages and one supplied record.
    EXPECT_EQ(o.find("candidate_count")->as_u64(), 3u);
    std::vector<std::string> chosen;
    for (const json::Value& c : o.find("selected")->as_array()) chosen.push_back(c.as_object().find("key")->as_string());
    // Descending score, 3, 2, 0. The item scored 0 is still selected, so a low score moves
    // evidence to the end without dropping it.
    EXPECT_EQ(chosen, (std::vector<std::string>{older, "provided_0", newer}));
    // Measured on the serialized list as a whole, brackets and commas included.
    EXPECT_EQ(o.find("selected_bytes")->as_u64(), json::to_text(*o.find("selected")).size());
  }
  // The service was asked once a road; the records' refusal asks nothing.
  EXPECT_EQ(fake_.request_count(), 2u);
  // The dot in "a.b" is outside the permitted characters. The request is refused with an error
  // before an evaluation is made, as the unchanged count shows.
  EXPECT_EQ(ask(R"({"operation":"select_context","query":"q","records":[{"id":"a.b","text":"t"}]})"),
            "error: Context record IDs must be unique, 1\u201364 ASCII letters, digits, underscores or hyphens");
  EXPECT_EQ(fake_.request_count(), 2u);
}

TEST_F(IntelligenceGate, ContextSelectionRefusesSecretsAndChangedEvidence) {
  // The credential pasted into a record is never sent.
  const std::string pasted = fmt::format(
      R"({{"operation":"select_context","query":"q","records":[{{"id":"k","text":"key {}"}}]}})", kCredential);
  EXPECT_EQ(ask(pasted), R"({"status":"unavailable","reason":"sensitive_input","advisory":true})");
  EXPECT_EQ(fake_.request_count(), 0u);

  // A message for the agent arriving while the service thinks.
  const std::string key = message_to_agent("the migration failed");
  hold_answer(fmt::format(R"({{"answers":{{"{}":{{"type":"score","confidence":0.9,"score":3,)"
                          R"("probabilities":{{"0":0,"1":0,"2":0,"3":1}}}}}}}})",
                          key));
  // Waiting for the request ensures that the evidence was already gathered without the second
  // message. The reason is "stale_context" here, whereas changed switches or settings give
  // "stale_request".
  std::thread arrives = when_asked(0, [this] { message_to_agent("and now it passed"); });
  EXPECT_EQ(ask(R"({"operation":"select_context","query":"migration"})"),
            R"({"status":"unavailable","reason":"stale_context","advisory":true})");
  arrives.join();
}

// Computer guidance with the test's observer: a window with two buttons.
class ComputerGuidance : public IntelligenceGate {
 protected:
  void SetUp() override {
    IntelligenceGate::SetUp();
    // The observer exists only after the base set-up. `o` is a reference, so the edits stay with
    // the observer, whose observe() returns a copy with a new time and generation.
    WindowObservation& o = observer_->observation;
    o.window.push_back("title", "Editor");
    for (const char* name : {"save", "close"}) {
      json::Object candidate;
      candidate.push_back("role", "button");
      candidate.push_back("title", name);
      // The same name keys the candidate and its element token. The service gets the candidates
      // without tokens and chooses by name; the name then leads back to the token, "save" to
      // "token-save".
      o.candidates.push_back(name, json::Value(std::move(candidate)));
      o.element_tokens.emplace(name, std::string("token-") + name);
    }
    o.elements_complete = true;
  }
  // The service's answers: `choice` at `confidence`, the goal shown done
  // with probability 0.25.
  void answer(std::string_view choice, double confidence) {
    std::string probabilities;
    // The options are the two candidates of SetUp and the three fixed choices. The chosen one gets
    // probability 1 and the others 0: for "close" that is 0, 1, 0, 0, 0. A renamed candidate must
    // be renamed here too.
    for (std::string_view option : {"save", "close", "reobserve", "visual_reasoning", "none"}) {
      if (!probabilities.empty()) probabilities += ",";
      probabilities += fmt::format(R"("{}":{})", option, option == choice ? 1 : 0);
    }
    fake_.answer(kEvaluate, 200,
                 fmt::format(R"({{"answers":{{"target":{{"type":"choice","confidence":{},"choice":"{}",)"
                             R"("probabilities":{{{}}}}},"goal_evidence":{{"type":"noul","noul":0.25}}}}}})",
                             confidence, choice, probabilities));
  }
  // The answer on both roads, which must agree.
  std::string guide() {
    // One call asks twice, on the control road and then on the run road, so it costs two
    // evaluations whenever the request gets that far.
    constexpr std::string_view request = R"({"operation":"computer","goal":"save the file","pid":4,"window_id":9})";
    const std::string by_control = ask(request);
    EXPECT_EQ(ask_in_run(request, run_), by_control);
    return by_control;
  }
};

TEST_F(ComputerGuidance, AdviceFollowsTheConfidentChoice) {
  const std::string note =
      "Advice from bounded text only. Refresh before acting if the interface changed; verify postconditions with "
      "exact driver checks or visual evidence.";
  // Token and confidence are inserted as raw JSON. A token therefore brings its own quotes, and
  // `null` stands without them.
  const auto confident = [&](std::string_view status, std::string_view token, std::string_view confidence) {
    return fmt::format(R"({{"status":"{}","advisory":true,"pid":4,"window_id":9,"element_token":{},)"
                       R"("confidence":{},"goal_evidence_probability":0.25,"elements_complete":true,"note":"{}"}})",
                       status, token, confidence, note);
  };
  struct Case {
    std::string_view choice;
    double confidence;
    std::string want;
  };
  // Confidence 0.8 is enough for a suggestion and 0.79 is not, so the limit is above 0.79 and at
  // most 0.8. Below it the answer is "uncertain" and names neither window nor element. A
  // confidence of 1 is written as "1.0".
  const Case cases[] = {
      {"close", 0.8, confident("suggested", R"("token-close")", "0.8")},
      {"save", 1, confident("suggested", R"("token-save")", "1.0")},
      {"reobserve", 0.9, confident("reobserve", "null", "0.9")},
      {"visual_reasoning", 0.9, confident("needs_visual_reasoning", "null", "0.9")},
      {"none", 0.9, confident("no_match", "null", "0.9")},
      {"save", 0.79,
       R"({"status":"uncertain","advisory":true,"confidence":0.79,"goal_evidence_probability":0.25,)"
       R"("elements_complete":true})"},
  };
  for (const Case& c : cases) {
    answer(c.choice, c.confidence);
    EXPECT_EQ(guide(), c.want) << c.choice << " " << c.confidence;
  }
  // The window asked for is the one observed.
  EXPECT_EQ(observer_->observed.back(), (std::pair<std::uint32_t, std::uint64_t>{4, 9}));

  // What was sent: the goal, the window and its candidates, and one
  // criterion per candidate before the three fixed ones.
  const json::Value sent = *json::parse_value(fake_.requests().back().as_object().find("body")->as_string());
  const json::Value& evaluation = *sent.as_object().find("evaluation");
  // The comparison is on text, so it also shows that no element token is sent.
  EXPECT_EQ(json::to_json(*evaluation.as_object().find("state")),
            R"({"goal":"save the file","window":{"title":"Editor"},"candidates":{"save":{"role":"button",)"
            R"("title":"save"},"close":{"role":"button","title":"close"}},"elements_complete":true})");
  const json::Value& criteria =
      *evaluation.as_object().find("questions")->as_object().find("target")->as_object().find("criteria");
  std::vector<std::string> options;
  for (const json::Member& m : criteria.as_object()) options.push_back(m.key);
  // The order matters: the candidates stand as they were observed, followed by the fixed choices.
  EXPECT_EQ(options, (std::vector<std::string>{"save", "close", "reobserve", "visual_reasoning", "none"}));
  EXPECT_EQ(criteria.as_object().find("close")->as_string(),
            "The observed element `candidates.close` is the useful next target for `goal`.");
}

TEST_F(ComputerGuidance, AnIncompleteObservationIsNeverEvaluated) {
  const std::string incomplete =
      R"({"status":"needs_visual_reasoning","advisory":true,"reason":"textual_observation_incomplete","pid":4,)"
      R"("window_id":9,"elements_complete":false})";
  // First the observation is degraded although it has candidates; below it is not degraded but has
  // none. elements_complete is false in both, and both lead to the same answer.
  observer_->observation.elements_complete = false;
  observer_->observation.degraded = true;
  EXPECT_EQ(guide(), incomplete);
  observer_->observation.degraded = false;
  observer_->observation.candidates = json::Object();
  EXPECT_EQ(guide(), incomplete);
  // An observation that fails is the answer's error, unchanged.
  observer_->refusal = "Select an exact process and window from list_windows";
  // The "error: " prefix comes from the fixture's helpers; the rest is the observer's text.
  EXPECT_EQ(guide(), "error: Select an exact process and window from list_windows");
  // None of the three situations led to an evaluation on either road.
  EXPECT_EQ(fake_.request_count(), 0u);
}

TEST_F(ComputerGuidance, AnObservationThatNoLongerDescribesTheScreenIsStale) {
  const std::string stale = R"({"status":"unavailable","reason":"stale_observation","advisory":true})";
  // This reply stays in place for the whole table, so a run that is not stale gets a confident
  // answer.
  answer("save", 0.9);
  struct Case {
    std::string name;
    std::function<void(FakeObserver&)> change;
    bool stale;
  };
  // An observation carries the clock and generation of its moment, and the changes move the
  // observer away from them. The age limit is exact: 5000 ms is too old, while 4999 ms still
  // holds.
  const Case cases[] = {
      {"another observation", [](FakeObserver& o) { ++o.generation; }, true},
      {"a browser handed to the user", [](FakeObserver& o) { o.paused = true; }, true},
      {"the browsers held by the user", [](FakeObserver& o) { o.held = true; }, true},
      {"access refused", [](FakeObserver& o) { o.access_refused = true; }, true},
      {"five seconds", [](FakeObserver& o) { o.clock += std::chrono::seconds(5); }, true},
      {"under five seconds", [](FakeObserver& o) { o.clock += std::chrono::milliseconds(4999); }, false},
  };
  for (const Case& c : cases) {
    // With 1 the change precedes the evaluation, so nothing should be sent. With 2 the service has
    // already been asked and its answer must be discarded.
    for (int check : {1, 2}) {
      // The change happens just before the `check`th freshness check: before
      // or after the evaluation.
      for (bool in_run : {false, true}) {
        // Requests add up over the whole table, so the count is compared with its value before
        // this round.
        const std::size_t sent = fake_.request_count();
        // The counter lives in the lambda and starts at 0 in each round. The observer calls this
        // first in its access check, so the change already shows in the values that the freshness
        // check reads.
        observer_->before_check = [&, calls = 0](FakeObserver& o) mutable {
          if (++calls == check) c.change(o);
        };
        constexpr std::string_view request = R"({"operation":"computer","goal":"save","pid":4,"window_id":9})";
        const std::string got = in_run ? ask_in_run(request, run_) : ask(request);
        observer_->before_check = nullptr;
        // The three flags would carry over into the next round. Clock and generation can stay
        // moved, because the next observation is stamped with their current values.
        observer_->paused = observer_->held = observer_->access_refused = false;
        EXPECT_EQ(got == stale, c.stale) << c.name << " at check " << check << ": " << got;
        // Zero requests only for a stale case at the first check. A change at the second check
        // comes after the evaluation, and the 4999 ms case is evaluated at either check, so those
        // count 1.
        EXPECT_EQ(fake_.request_count() - sent, c.stale && check == 1 ? 0u : 1u) << c.name << " " << check;
      }
    }
  }
}

}  // namespace
}  // namespace zintu::intelligence::handlers_test
