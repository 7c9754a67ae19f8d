// Context checkpoints on a real host: the query, the fingerprint, the
// terminal and evaluated checkpoints and their wiring into provider
// terminals and runs, and the bounds of a context selection, against the
// loopback stand-in of the evaluation endpoint.
#include "intelligence/checkpoints.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "agents/launch_services.h"
#include "environment/desktop_environments.h"
#include "executor/wiring.h"
#include "intelligence/gate_fixture.h"
#include "intelligence/recall.h"
#include "intelligence/selection.h"
#include "provider_terminals/standing_context.h"
#include "zintu/json/reader.h"
#include "zintu/json/writer.h"
#include "zintu/memory/upkeep.h"

namespace zintu::intelligence::checkpoints_test {
namespace {

using namespace intelligence::testing;

// Context checkpoints of an idle agent, Grace, that the test gives context.
class ContextCheckpoints : public IntelligenceGate {
 protected:
  // The base fixture is set up first because `create_agent` and the main agent come from it. Each
  // test gets a fixture of its own, so Grace starts without notes, messages or requests.
  void SetUp() override {
    IntelligenceGate::SetUp();
    grace_ = create_agent("Grace");
  }
  // A message from the main agent to Grace; its key.
  std::string message_to_grace(std::string body) {
    // The key is read from the last message of the state, so it is right only as long as nothing
    // else adds a message between the commit and the read.
    commit(Principal::agent(main_), Action{Action::MessageAgent{grace_, std::move(body)}});
    return message_key(state().messages.back().id);
  }
  std::optional<std::string> query() { return checkpoint_query_text(state(), grace_); }
  // The account is passed along with the host because the stored credential is part of what the
  // fingerprint covers.
  std::optional<std::string> fingerprint() {
    return context_fingerprint_for_agent(*host_, service_.account.get(), grace_);
  }
  // The keys of the evidence a checkpoint selected, in order.
  static std::vector<std::string> evidence_keys(const std::string& checkpoint) {
    // Everything after the marker is parsed as JSON, so the evidence array has to be the last part
    // of the checkpoint. A missing marker fails the test and gives an empty list instead of
    // reading from a wrong offset.
    const std::size_t at = checkpoint.find(kSelectedEvidence);
    EXPECT_NE(at, std::string::npos) << checkpoint;
    if (at == std::string::npos) return {};
    auto selected = json::parse_value(checkpoint.substr(at + kSelectedEvidence.size()));
    EXPECT_TRUE(selected && selected->is_array()) << checkpoint;
    std::vector<std::string> keys;
    if (selected && selected->is_array()) {
      for (const json::Value& c : selected->as_array()) keys.push_back(c.as_object().find("key")->as_string());
    }
    return keys;
  }
  // The service's scores for `keys`, in order.
  static std::string scores(const std::vector<std::string>& keys, const std::vector<int>& values) {
    // Builds a reply with one score answer for each key. `values` must be at least as long as
    // `keys`, since it is indexed by the position of the key.
    std::string answers;
    for (std::size_t i = 0; i < keys.size(); ++i) {
      if (!answers.empty()) answers += ",";
      std::string probabilities;
      // The scale has four levels, 0 to 3, and the whole probability goes to the level scored, so
      // the sum is 1. A value of 2 gives {"0":0,"1":0,"2":1,"3":0}.
      for (int k = 0; k < 4; ++k) probabilities += fmt::format(R"({}"{}":{})", k ? "," : "", k, k == values[i] ? 1 : 0);
      // Doubled braces are how fmt writes a literal brace; the three closing pairs around the last
      // placeholder end the probabilities and the answer.
      answers += fmt::format(R"("{}":{{"type":"score","confidence":0.9,"score":{},"probabilities":{{{}}}}})", keys[i],
                             values[i], probabilities);
    }
    return "{\"answers\":{" + answers + "}}";
  }

  Uuid grace_;
};

// The sources are added from the weakest to the strongest, and each new one takes over the query:
// published notes, a message, the agent's own notes, then the latest request. The order of the
// commits matters, since a weaker source added later would not show.
TEST_F(ContextCheckpoints, TheQueryIsWhatTheAgentHasToRestore) {
  // Nothing: no query, no fingerprint, no checkpoint, nothing asked.
  EXPECT_EQ(query(), std::nullopt);
  EXPECT_EQ(fingerprint(), std::nullopt);
  EXPECT_EQ(terminal_context_checkpoint(*host_, components(), grace_), std::nullopt);
  EXPECT_EQ(fake_.request_count(), 0u);

  // The notes are published by the main agent, not by Grace, yet they alone are enough to give her
  // a query.
  commit(Principal::agent(main_), Action{Action::SaveSharedMemory{.agent = main_, .notes = "Use the staging database"}});
  EXPECT_EQ(query(), std::string(kPublishedNotesQuery));
  message_to_grace("the migration failed");
  EXPECT_EQ(query(), std::string(kRestoreContextQuery));
  // The notes are 4,026 bytes, below the 4,096 to which the request further down is cut, and come
  // back whole.
  const std::string notes = "Decided: keep the schema. " + std::string(4000, 'n');
  commit(Principal::agent(grace_), Action{Action::SaveMemory{grace_, notes}});
  EXPECT_EQ(query(), notes);
  // A latest request wins over the notes, and is cut to 4096 bytes.
  const std::string request = "Fix the migration " + std::string(4200, 'r');
  // At 4,218 bytes the request is over the limit, so the query must be an excerpt of it.
  commit(Principal::user(), Action{Action::SendMessage{grace_, request}});
  const std::optional<std::string> latest = query();
  ASSERT_TRUE(latest);
  EXPECT_TRUE(latest->starts_with("Fix the migration ")) << *latest;
  EXPECT_LE(latest->size(), 4096u);
  // The expected text is made from the request as the state holds it, with the same excerpt
  // function, so the test does not fix how the cut is made.
  EXPECT_EQ(*latest, memory::memory_excerpt(state().agent_memory(grace_)->latest_request->text, 4096));
}

TEST_F(ContextCheckpoints, TheFingerprintChangesWithWhatTheCheckpointIsMadeFrom) {
  commit(Principal::agent(grace_), Action{Action::SaveMemory{grace_, "keep the schema"}});
  const std::optional<std::string> first = fingerprint();
  ASSERT_TRUE(first);
  // The fingerprint is 64 lowercase hexadecimal digits.
  EXPECT_EQ(first->size(), 64u);
  EXPECT_EQ(first->find_first_not_of("0123456789abcdef"), std::string::npos);
  // Asking twice gives the same value, so nothing that varies from call to call, such as the time,
  // may go into it.
  EXPECT_EQ(fingerprint(), first) << "nothing changed";

  struct Change {
    std::string what;
    std::function<void()> make;
  };
  // The changes build on each other, so their order matters. The credential is replaced before it
  // is removed, because replacing it dereferences the stored sign-in. "v2" follows "v1", so that
  // step changes only the value of a variable that already exists.
  const Change changes[] = {
      {"configuration",
       [&] {
         // A copy of the current configuration with only the model changed, so that no other
         // setting can be the cause of the new fingerprint.
         domain::AgentConfig config = state().agent(grace_)->config;
         config.model = "gpt-5.5";
         commit(Principal::user(), Action{Action::SetAgentConfig{.agent = grace_, .config = config}});
       }},
      {"policy", [&] { set_flags({true, true, true, true, false}); }},
      {"credential",
       [&] {
         service_.account->lock()->state.intelligence->access_token =
             std::string(account::kIntelligenceTokenPrefix) + std::string(43, 'b');
       }},
      {"no credential", [&] { service_.account->lock()->state.intelligence.reset(); }},
      {"environment value",
       [&] { ASSERT_TRUE(environment::update_desktop_environment(host_->data_dir, desktop_, "API_TOKEN", "v1")); }},
      {"another environment value",
       [&] { ASSERT_TRUE(environment::update_desktop_environment(host_->data_dir, desktop_, "API_TOKEN", "v2")); }},
      {"query", [&] { commit(Principal::agent(grace_), Action{Action::SaveMemory{grace_, "drop the schema"}}); }},
      {"candidates", [&] { message_to_grace("the migration failed"); }},
      {"a request with its run", [&] { commit(Principal::user(), Action{Action::SendMessage{grace_, "go"}}); }},
  };
  std::optional<std::string> before = first;
  for (const Change& c : changes) {
    // A failed ASSERT inside a change leaves only its lambda; the loop goes on and compares the
    // fingerprints all the same.
    c.make();
    const std::optional<std::string> now = fingerprint();
    ASSERT_TRUE(now) << c.what;
    // Compared with the fingerprint just before, not with the first one, so that each change has
    // to show by itself.
    EXPECT_NE(now, before) << c.what;
    before = now;
  }
}

TEST_F(ContextCheckpoints, NoFingerprintForAnArchivedAgentOrContextHoldingASecret) {
  // The credential in the agent's own notes is enough to withhold the fingerprint.
  commit(Principal::agent(grace_), Action{Action::SaveMemory{grace_, fmt::format("the key is {}", kCredential)}});
  EXPECT_EQ(fingerprint(), std::nullopt);
  // The value is saved to the environment before the notes use it; it counts as a secret because
  // it is a saved value, not because of how it looks.
  ASSERT_TRUE(environment::update_desktop_environment(host_->data_dir, desktop_, "API_TOKEN", "env-s3cret"));
  commit(Principal::agent(grace_), Action{Action::SaveMemory{grace_, "deploy with env-s3cret"}});
  EXPECT_EQ(fingerprint(), std::nullopt);
  // New notes replace the old ones, so the secret is gone and the fingerprint comes back. This
  // also shows that the archiving below is what takes it away again.
  commit(Principal::agent(grace_), Action{Action::SaveMemory{grace_, "keep the schema"}});
  EXPECT_TRUE(fingerprint());
  commit(Principal::user(), Action{Action::SetAgentArchived{grace_, true}});
  EXPECT_EQ(fingerprint(), std::nullopt);
  EXPECT_EQ(terminal_context_checkpoint(*host_, components(), grace_), std::nullopt);
}

TEST_F(ContextCheckpoints, ATerminalCheckpointIsEvaluatedOrRankedLocally) {
  std::vector<std::string> keys;
  // The keys run from the oldest message at index 0 to the newest at index 7.
  for (int i = 0; i < 8; ++i) keys.push_back(message_to_grace(fmt::format("finding {}", i)));
  // The service scores the oldest candidates best.
  std::vector<std::string> sent(keys.rbegin(), keys.rend());
  fake_.answer(kEvaluate, 200, scores(keys, {3, 3, 2, 2, 1, 1, 0, 0}));
  const std::optional<std::string> evaluated = terminal_context_checkpoint(*host_, components(), grace_);
  ASSERT_TRUE(evaluated);
  EXPECT_TRUE(evaluated->starts_with(kCheckpointPreamble));
  // Six of the eight are taken, the higher score first and the newer first among equals: messages
  // 1 and 0 scored 3, 3 and 2 scored 2, 5 and 4 scored 1. Messages 7 and 6, scored 0, are left
  // out.
  EXPECT_EQ(evidence_keys(*evaluated), (std::vector<std::string>{keys[1], keys[0], keys[3], keys[2], keys[5], keys[4]}));
  // All eight candidates went to the service in a single request.
  EXPECT_EQ(fake_.request_count(), 1u);

  // With the service down, the newest six.
  fake_.answer(kEvaluate, 503, "{}");
  const std::optional<std::string> local = terminal_context_checkpoint(*host_, components(), grace_);
  ASSERT_TRUE(local);
  // Messages 7 and 6 now lead although the service scored them 0 before, so the earlier scores are
  // not carried over to the local ranking.
  EXPECT_EQ(evidence_keys(*local), (std::vector<std::string>{keys[7], keys[6], keys[5], keys[4], keys[3], keys[2]}));

  // A message arriving while the checkpoint is made: none.
  hold_answer(scores(keys, {3, 3, 2, 2, 1, 1, 0, 0}));
  // The requests already made are passed as the starting count, so that the thread waits for the
  // coming one. It has to be started first, because the call below blocks this thread until the
  // checkpoint is decided.
  std::thread arrives = when_asked(fake_.request_count(), [&] { message_to_grace("and now it passed"); });
  EXPECT_EQ(terminal_context_checkpoint(*host_, components(), grace_), std::nullopt);
  // The thread works on the fixture through references, and a std::thread destroyed before it is
  // joined ends the program.
  arrives.join();
}

TEST_F(ContextCheckpoints, TerminalsAndRunsUseTheHostsCheckpoints) {
  for (int i = 0; i < 3; ++i) message_to_grace(fmt::format("finding {}", i));
  // With the service failing, the evidence is ranked locally and does not depend on scores. Each
  // attempt is still counted, which lets the test tell a new checkpoint from a reused one.
  fake_.answer(kEvaluate, 503, "{}");
  provider_terminals::HostCheckpoints services(*host_, components());
  provider_terminals::Companion record{1, grace_, new_id(), provider_terminals::ResumeBinding{"scope", "/work"},
                                       std::nullopt};
  const provider_terminals::LaunchConfig config{domain::Provider::Claude, std::nullopt, domain::Effort::High,
                                                domain::Permission::Workspace, std::nullopt};
  std::optional<std::string> context = "You are Grace.";
  std::vector<std::string> notices;
  // Appends the checkpoint to the instructions after a newline and keeps it in the record with its
  // fingerprint. The later calls depend on that record.
  provider_terminals::fit_checkpoint_into_context(context, record, config, false, notices, services, grace_, desktop_);
  ASSERT_TRUE(record.checkpoint);
  EXPECT_EQ(*context, "You are Grace.\n" + record.checkpoint->text);
  EXPECT_EQ(record.checkpoint->fingerprint, fingerprint());
  EXPECT_EQ(evidence_keys(record.checkpoint->text).size(), 3u);
  // The count so far, against which the resumed calls are measured.
  const std::size_t asked = fake_.request_count();

  // A resumed terminal reuses it while the fingerprint holds.
  context = "You are Grace.";
  // `true` marks the terminal as resumed. The context was reset first because each call appends to
  // what it is given.
  provider_terminals::fit_checkpoint_into_context(context, record, config, true, notices, services, grace_, desktop_);
  EXPECT_EQ(fake_.request_count(), asked);
  // "You are Grace." is 14 bytes and the newline one more, so the checkpoint starts at offset 15.
  EXPECT_EQ(evidence_keys(context->substr(15)).size(), 3u);
  // One more message changes the candidates and with them the fingerprint, so the stored
  // checkpoint no longer holds and the service is asked once more.
  message_to_grace("finding 3");
  context = "You are Grace.";
  provider_terminals::fit_checkpoint_into_context(context, record, config, true, notices, services, grace_, desktop_);
  EXPECT_EQ(fake_.request_count(), asked + 1);
  EXPECT_EQ(evidence_keys(context->substr(15)).size(), 4u);
  EXPECT_TRUE(notices.empty());

  // A fresh run's instructions get the evaluated checkpoint of its request.
  const agents::LaunchServices launch = agents::default_launch_services(executor::run_components(service_));
  fake_.answer(kEvaluate, 200, R"({"answers":{}})");
  const std::optional<std::string> for_run = launch.context_checkpoint(*host_, agent_, "fix the parser", run_);
  ASSERT_TRUE(for_run);
  EXPECT_TRUE(for_run->starts_with(kCheckpointPreamble));
  // The launch service must give the same text as a direct call, so the wiring adds and drops
  // nothing.
  EXPECT_EQ(for_run, evaluated_checkpoint(*host_, components(), agent_, "fix the parser", run_));
  // A run identifier that is not the agent's current run gets no checkpoint, even with the same
  // request text.
  EXPECT_EQ(launch.context_checkpoint(*host_, agent_, "fix the parser", new_id()), std::nullopt) << "an older run";
  // Only the fourth flag is off; the call that gave a checkpoint above now gives none.
  set_flags({true, true, true, false, true});
  EXPECT_EQ(launch.context_checkpoint(*host_, agent_, "fix the parser", run_), std::nullopt);
}

TEST_F(ContextCheckpoints, ASelectionOverItsLimitsOrOutdatedIsUnavailable) {
  // An evaluation state over 65,536 bytes is never sent: records of control
  // characters, each written as six bytes.
  std::string control_text;
  for (int k = 0; k < 1024; ++k) control_text += "\\u0001";
  std::string records;
  // Each text is 1,024 characters but 6 x 1,024 = 6,144 bytes when escaped. Eleven of them make
  // 67,584 bytes, over the limit of 65,536; ten would make 61,440.
  for (int i = 0; i < 11; ++i) records += fmt::format(R"({}{{"id":"r{}","text":"{}"}})", i ? "," : "", i, control_text);
  const std::string limit = R"({"status":"unavailable","reason":"input_limit","advisory":true})";
  EXPECT_EQ(ask(fmt::format(R"({{"operation":"select_context","query":"q","records":[{}]}})", records)), limit);
  EXPECT_EQ(fake_.request_count(), 0u);

  // A checkpoint over 32,768 bytes: notes and a request of control characters.
  commit(Principal::agent(grace_), Action{Action::SaveMemory{grace_, std::string(4096, '\x01')}});
  commit(Principal::user(), Action{Action::SendMessage{grace_, std::string(4096, '\x02')}});
  auto select = json::from_text<IntelligenceRequest>(R"({"operation":"select_context","query":"q"})");
  auto over = handle_run_intelligence_request(*host_, components(), *observer_, Principal::agent(grace_), *select,
                                              grace_, state().agent(grace_)->run);
  ASSERT_TRUE(over) << over.error().message();
  // The expected answer is shorter than 200 bytes, so the cut does not weaken the comparison; it
  // only limits what a failure prints.
  EXPECT_EQ(json::to_json(*over).substr(0, 200), R"({"status":"unavailable","reason":"checkpoint_limit","advisory":true})");
  EXPECT_EQ(fake_.request_count(), 0u);

  // A saved environment value changed while the service thinks.
  commit(Principal::agent(grace_), Action{Action::SaveMemory{grace_, "keep the schema"}});
  const std::string key = message_to_grace("the migration failed");
  ASSERT_TRUE(environment::update_desktop_environment(host_->data_dir, desktop_, "API_TOKEN", "v1"));
  hold_answer(scores({key}, {3}));
  // No request has been sent so far in this test, since both limits were hit before sending, so
  // the thread waits from a count of 0.
  std::thread changed = when_asked(0, [&] {
    ASSERT_TRUE(environment::update_desktop_environment(host_->data_dir, desktop_, "API_TOKEN", "v2"));
  });
  auto parsed = json::from_text<IntelligenceRequest>(R"({"operation":"select_context","query":"migration"})");
  auto answer = handle_run_intelligence_request(*host_, components(), *observer_, Principal::agent(grace_), *parsed,
                                                grace_, state().agent(grace_)->run);
  changed.join();
  ASSERT_TRUE(answer) << answer.error().message();
  // The answer itself was good; it is dropped because the environment it was asked under is no
  // longer the current one.
  EXPECT_EQ(json::to_json(*answer), R"({"status":"unavailable","reason":"stale_context","advisory":true})");
}


}  // namespace
}  // namespace zintu::intelligence::checkpoints_test
