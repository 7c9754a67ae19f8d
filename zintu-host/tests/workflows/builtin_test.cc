/*
 * Checks the bundled workflows from text to agent view: a text becomes a package, a package is
 * compared with the bundled content, and installed packages are listed with their roles and worker
 * choices. The plain tests work on values alone, through helpers that build, alter and check a
 * package. The fixture tests swap in a skills service that knows the host's built-in table,
 * install packages through it, and read the results back from the application state. A failed
 * helper records the failure and hands back an empty value, so the calling test runs on to its own
 * assertions.
 */
#include "workflows/builtin.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "host_skills/host_skills_fixture.h"
#include "host_skills/reconcile.h"
#include "workflows/enabled.h"
#include "zintu/domain/workflow.h"
#include "zintu/skills/package.h"

namespace zintu::workflows {
namespace {

using host_skills::SelectedSkill;
using skills::SkillOrigin;
using skills::SkillPackage;

// Looks the name up in the bundled texts and builds its package. An unknown name is recorded as a
// failure, then built from an empty text, so the end iterator is never dereferenced.
SkillPackage built(std::string_view name) {
  const auto texts = builtin_workflow_texts();
  const auto text = std::ranges::find(texts, name, &BuiltinWorkflowText::name);
  EXPECT_NE(text, texts.end()) << name;
  auto package = build_builtin_package(name, text == texts.end() ? "" : text->text);
  // The streamed message is evaluated only when the expectation fails, so error() is not touched
  // on a successful result. The same pattern recurs throughout the tests.
  EXPECT_TRUE(package) << name << ": " << package.error().report();
  return package ? std::move(*package) : SkillPackage{};
}

// A missing path gives a marker text instead of an exception, so a comparison fails with a
// readable value.
std::string file(const SkillPackage& p, const std::string& path) {
  const auto it = p.contents.find(path);
  return it == p.contents.end() ? "(missing)" : it->second;
}

// The package with its files changed, checked again as the library would
// read an installed copy (digests agree with the changed bytes).
SkillPackage rechecked(const SkillPackage& p, skills::PackageFiles files, SkillOrigin origin) {
  // The revision is carried over unchanged, so a recheck differs from the given package only in
  // its files and origin.
  auto again =
      skills::check_skill_package(std::move(files), std::move(origin), p.revision, host_skills::host_skill_limits());
  EXPECT_TRUE(again) << again.error().display();
  return again ? std::move(*again) : SkillPackage{};
}

// Gives "ok" or the error's message. The selection is named "x" for every package, so no outcome
// depends on that name matching the package's own.
std::string check(const SkillPackage& p) {
  return host::testing::outcome_message(load_builtin_workflow(SelectedSkill{"x", p}));
}

TEST(BuiltinPackageTest, TddHasItsMappingTheContractAndFourFiles) {
  const SkillPackage tdd = built("tdd");
  // Compared as exact bytes: key order, role order and the absence of spaces are all part of the
  // expected file.
  EXPECT_EQ(file(tdd, "WORKFLOW.json"), R"({"workflow":"tdd","roles":["bug-fix","review-reviewer"],"shared":[]})");
  const std::string skill_md = file(tdd, "SKILL.md");
  EXPECT_TRUE(skill_md.starts_with("---\nname: tdd\ndescription: Reproduce a defect with a cheap focused regression "
                                   "check, fix it, and prove the behavior changed.\nlicense: MIT\n---\n# TDD\n"))
      << skill_md;
  // The instruction text ends with a line break, and one more separates it
  // from the contract's heading.
  const std::size_t heading = skill_md.find("## Zintu execution contract\n\n");
  // Fatal, because the offset is used in arithmetic below; with npos, substr would throw instead
  // of reporting a failure.
  ASSERT_NE(heading, std::string::npos);
  EXPECT_EQ(skill_md.substr(heading - 2, 2), "\n\n");
  // The tail is taken up to the end of the file, so this also proves that nothing follows the
  // contract.
  EXPECT_EQ(skill_md.substr(heading), execution_contract());
  // Pins the contract's closing words literally; the comparison above would still hold if the
  // contract itself changed.
  EXPECT_TRUE(skill_md.ends_with("Skill\ntext grants no additional access or authority.\n"));

  std::vector<std::string> paths;
  for (const skills::SkillFile& f : tdd.files) paths.push_back(f.path);
  // The vector comparison checks order as well as membership: the files are expected in ascending
  // path order.
  EXPECT_EQ(paths, (std::vector<std::string>{"LICENSE.upstream", "NOTICE.md", "SKILL.md", "WORKFLOW.json"}));
  EXPECT_EQ(file(tdd, "LICENSE.upstream").size(), 1067u);
  EXPECT_TRUE(file(tdd, "LICENSE.upstream").starts_with("MIT License\n"));
  EXPECT_EQ(tdd.origin, (SkillOrigin{SkillOrigin::BuiltIn{"tdd"}}));
  EXPECT_EQ(tdd.revision, "5");
  EXPECT_EQ(tdd.metadata.name, "tdd");
  EXPECT_EQ(tdd.metadata.license, "MIT");
}

TEST(BuiltinPackageTest, EveryCatalogueWorkflowBuildsWithItsMappingAndTitle) {
  struct Case {
    std::string_view name;
    std::string_view workflow_json;
  };
  // A workflow without roles or shared entries still writes both keys, with empty arrays, as bro
  // shows.
  const Case mappings[] = {
      {"zintu-mode",
       R"({"workflow":"zintu-mode","roles":["feature","bug-fix","refactoring","perf-issue","judgment-prose","hardest-tasks"],"shared":["Worker"]})"},
      {"managed-work", R"({"workflow":"managed-work","roles":[],"shared":["Worker"]})"},
      {"bro", R"({"workflow":"bro","roles":[],"shared":[]})"},
      {"performance", R"({"workflow":"performance","roles":["perf-issue","hillclimb"],"shared":[]})"},
  };
  for (const Case& c : mappings) EXPECT_EQ(file(built(c.name), "WORKFLOW.json"), c.workflow_json) << c.name;

  const auto texts = builtin_workflow_texts();
  ASSERT_EQ(texts.size(), 28u);
  const auto rows = domain::compiled_workflows();
  // Both tables are walked with one index, so a text must stand at the same position as its
  // catalogue row; reordering one of them alone fails here.
  for (std::size_t i = 0; i < texts.size(); ++i) {
    const domain::CompiledWorkflow& row = rows[i];
    EXPECT_EQ(texts[i].name, row.name);
    const SkillPackage p = built(row.name);
    EXPECT_EQ(p.metadata.name, row.name);
    EXPECT_EQ(p.files.size(), 4u) << row.name;
    // The final line break matters to the built file: together with one more it forms the blank
    // line before the contract's heading.
    EXPECT_TRUE(texts[i].text.ends_with("\n")) << row.name;
    EXPECT_GE(texts[i].text.size(), 500u) << row.name;
    EXPECT_LE(texts[i].text.size(), 3600u) << row.name;
    // managed-work is the one exception to two rules: it declares no licence, and its text has a
    // blank line between the front matter and the title.
    const bool managed = row.name == "managed-work";
    EXPECT_EQ(p.metadata.license, managed ? std::nullopt : std::optional<std::string>("MIT")) << row.name;
    // The title in the text normally equals the catalogue's. The two verification workflows spell
    // theirs out differently, so the expected value is replaced for them.
    std::string title = std::string(row.title);
    if (row.name == "create-verification-skill") title = "Create a verification skill";
    if (row.name == "maintain-verification-skill") title = "Maintain a verification skill";
    // Including the closing front matter marker ties the title to the first heading of the body.
    // For tdd the searched text is "---\n# TDD\n\n".
    const std::string heading = (managed ? "---\n\n# " : "---\n# ") + title + "\n\n";
    EXPECT_NE(texts[i].text.find(heading), std::string::npos) << row.name;
    // Every workflow built by the host passes its own check.
    EXPECT_EQ(check(p), "ok") << row.name;
  }

  // The text is a valid bundled one whose name also differs from the requested name, yet the
  // mapping error is expected: the name is looked up before the text's metadata is compared.
  auto outside = build_builtin_package("no-such-workflow", texts[0].text);
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error().message(), "This built-in workflow has no compiled role mapping");
  // The text's own name must be the workflow's.
  auto renamed = build_builtin_package("tdd", texts[0].text);
  ASSERT_FALSE(renamed);
  EXPECT_EQ(renamed.error().message(), skills::SkillError::invalid("built-in name differs from metadata").display());
}

TEST(BuiltinPackageTest, InstalledCopiesAreComparedWithTheBundledContent) {
  const SkillPackage tdd = built("tdd");
  EXPECT_EQ(check(tdd), "ok");
  // A copy read from its manifest alone carries no contents; its file digests decide.
  SkillPackage manifest_only = tdd;
  // Only the contents map is emptied; the file list with its digests stays.
  manifest_only.contents.clear();
  EXPECT_EQ(check(manifest_only), "ok");

  skills::PackageFiles changed = tdd.contents;
  // Overwrites the final line break, so the file keeps its length and only its bytes differ.
  changed["SKILL.md"].back() = '!';
  // The rechecked copy is consistent in itself, with digests that match its changed bytes. What
  // rejects it is the comparison with the bundled package.
  EXPECT_EQ(check(rechecked(tdd, changed, tdd.origin)), "Built-in workflow 'tdd' does not match the bundled content");
  SkillPackage revised = tdd;
  // The content is untouched here: a different revision alone is enough for a mismatch.
  revised.revision = "6";
  EXPECT_EQ(check(revised), "Built-in workflow 'tdd' does not match the bundled content");

  // Built-in names are matched with regard to case, so "Tdd" is an unknown workflow. That gives a
  // different message from a known workflow with altered content.
  EXPECT_EQ(check(rechecked(tdd, tdd.contents, SkillOrigin{SkillOrigin::BuiltIn{"Tdd"}})),
            "This built-in workflow is not included in this Zintu version");
  // Other origins pass unchecked, whatever their content.
  EXPECT_EQ(check(rechecked(tdd, changed, SkillOrigin{SkillOrigin::Local{"/skills/tdd"}})), "ok");
  EXPECT_EQ(check(rechecked(tdd, changed, SkillOrigin{SkillOrigin::GitHub{{"o", "r", "main", "tdd"}}})), "ok");
}

class BuiltinWorkflowHost : public host_skills::testing::HostSkills {
 protected:
  void SetUp() override {
    HostSkills::SetUp();
    // Set after the base set-up, so the tests use this service, which compares built-ins with the
    // host's own table.
    service_.skills = host_skills::new_skills_service(host_->data_dir, host_builtin_workflows());
  }
  // Reads the host's change counter. Tests compare differences, since set-up may already have
  // advanced it.
  std::uint64_t commits() const { return host_->change_counter.load(); }
  // Loads the state afresh on each call, so a value read after a commit reflects that commit. It
  // uses a non-fatal expectation because gtest's fatal ones need a function returning void.
  domain::AppState state() {
    auto s = host::load_app_state(*host_);
    EXPECT_TRUE(s) << s.error().report();
    return s ? std::move(*s) : domain::AppState{};
  }
  // A fatal assertion leaves this helper only; the calling test carries on after it.
  void commit(commands::Action action) {
    auto r = host::execute_action(*host_, std::move(action));
    ASSERT_TRUE(r) << r.error().report();
  }
};

TEST_F(BuiltinWorkflowHost, StartUpInstallsAndSelectsAllWorkflowsOnce) {
  const std::uint64_t before = commits();
  ASSERT_EQ(host::testing::outcome_message(host_skills::reconcile_builtin_workflows(service(), *host_)), "ok");
  // One commit for each of the 28 workflows, not one for the whole batch.
  EXPECT_EQ(commits(), before + 28);
  const std::vector<domain::Skill> all = records();
  ASSERT_EQ(all.size(), 28u);
  for (const BuiltinWorkflowText& t : builtin_workflow_texts()) {
    const std::vector<domain::Skill> r = records_named(t.name);
    ASSERT_EQ(r.size(), 1u) << t.name;
    EXPECT_TRUE(r[0].enabled) << t.name;
    EXPECT_EQ(r[0].source, (domain::SkillSource{domain::SkillSource::Local{"zintu-builtin:" + std::string(t.name)}}));
    // The recorded version is the package's content digest, not its revision, which is "5" for
    // tdd.
    EXPECT_EQ(r[0].version, built(t.name).content_sha256) << t.name;
  }
  // A second run finds everything in place and must commit nothing, so the counter stays at 28
  // above its start.
  ASSERT_EQ(host::testing::outcome_message(host_skills::reconcile_builtin_workflows(service(), *host_)), "ok");
  EXPECT_EQ(commits(), before + 28);

  auto enabled = enabled_workflows(service_.skills.get(), *host_);
  ASSERT_TRUE(enabled) << enabled.error().report();
  ASSERT_EQ(enabled->size(), 28u);
  // Position 7 is also where tdd stands among the bundled texts; another test below takes its text
  // by that index.
  EXPECT_EQ((*enabled)[7].name, "tdd");
  EXPECT_EQ((*enabled)[7].mapping, domain::workflow_role_mapping("tdd"));
  EXPECT_EQ((*enabled)[7].description,
            "Reproduce a defect with a cheap focused regression check, fix it, and prove the behavior changed.");
}

TEST_F(BuiltinWorkflowHost, AnAliasIsListedWithTheMappingOfItsBuiltInName) {
  // The arguments are the package, whether it is enabled, and optionally the name to install it
  // under.
  ASSERT_EQ(install(built("tdd"), true, "fix-first"), "ok");
  // Enabled as well, but not a built-in workflow, so it must be absent from the list: one entry is
  // expected, not two.
  ASSERT_EQ(install(host_skills::testing::local_skill_package("notes"), true), "ok");
  auto enabled = enabled_workflows(service_.skills.get(), *host_);
  ASSERT_TRUE(enabled) << enabled.error().report();
  ASSERT_EQ(enabled->size(), 1u);
  EXPECT_EQ((*enabled)[0].name, "fix-first");
  EXPECT_EQ((*enabled)[0].mapping, domain::workflow_role_mapping("tdd"));
}

TEST_F(BuiltinWorkflowHost, AgentViewsListWorkflowsAndWorkerChoices) {
  ASSERT_EQ(install(built("tdd"), true), "ok");
  // Installed but disabled, so it is missing from both views until it is enabled further down.
  ASSERT_EQ(install(built("zintu-mode"), false), "ok");
  ASSERT_EQ(install(built("bro"), true), "ok");
  ASSERT_EQ(install(built("interrogate"), true), "ok");
  const Uuid main = state().desktops.front().main_agent;

  // Scalar presets, one without a model, and a two-member panel.
  const domain::AgentConfig claude{.provider = domain::Provider::Claude, .effort = domain::Effort::High};
  const domain::AgentConfig codex{.provider = domain::Provider::Codex, .model = "m1", .effort = domain::Effort::XHigh};
  using domain::WorkflowPreset;
  using domain::WorkflowRole;
  commit(commands::Action{commands::Action::SetWorkflowPreset{
      .role = WorkflowRole::BugFix, .preset = WorkflowPreset{WorkflowPreset::Single{claude}}}});
  commit(commands::Action{commands::Action::SetWorkflowPreset{
      .role = WorkflowRole::ReviewReviewer, .preset = WorkflowPreset{WorkflowPreset::Single{codex}}}});
  // Panel members need identifiers of their own: a worker choice names the member it stands for,
  // which the role alone cannot do.
  const Uuid a = new_id();
  const Uuid b = new_id();
  commit(commands::Action{commands::Action::SetWorkflowPreset{
      .role = WorkflowRole::InterrogateReviewers,
      .preset = WorkflowPreset{WorkflowPreset::Panel{{{a, codex}, {b, claude}}}}}});

  auto named = agent_enabled_workflows(service_.skills.get(), *host_, main);
  ASSERT_TRUE(named) << named.error().report();
  std::vector<std::string> names;
  for (const NamedWorkflow& n : *named) names.push_back(n.name);
  // The names come in the order of installation. bro is listed although it has no roles.
  EXPECT_EQ(names, (std::vector<std::string>{"tdd", "bro", "interrogate"}));
  EXPECT_EQ((*named)[1].description,
            "Restate the previous answer simply and concisely, without jargon or changing its meaning.");
  auto choices = workflow_worker_choices(service_.skills.get(), *host_, main);
  ASSERT_TRUE(choices) << choices.error().report();
  // A single preset gives one choice with no member, a panel one choice per member in panel order.
  // bro adds none, having no roles. A configuration without a model is labelled "model default",
  // so the Claude one reads "Claude, model default, effort High".
  const std::vector<WorkerChoice> want = {
      {"tdd", {WorkflowRole::BugFix, std::nullopt}, "Bug fix: Claude, model default, effort High"},
      {"tdd", {WorkflowRole::ReviewReviewer, std::nullopt}, "Review reviewer: Codex, model m1, effort XHigh"},
      {"interrogate", {WorkflowRole::InterrogateReviewers, a}, "Interrogate reviewers: Codex, model m1, effort XHigh"},
      {"interrogate", {WorkflowRole::InterrogateReviewers, b}, "Interrogate reviewers: Claude, model default, effort High"},
  };
  // Fatal, so the loop below cannot index past the end of a shorter result.
  ASSERT_EQ(choices->size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ((*choices)[i].workflow, want[i].workflow) << i;
    EXPECT_EQ((*choices)[i].selection, want[i].selection) << i;
    EXPECT_EQ((*choices)[i].label, want[i].label) << i;
  }

  // Shared roles add no choices: an enabled zintu-mode lists its six roles only.
  ASSERT_EQ(enable("zintu-mode"), "ok");
  choices = workflow_worker_choices(service_.skills.get(), *host_, main);
  ASSERT_TRUE(choices) << choices.error().report();
  // The test sets a preset for just one of these six roles, bug-fix; the other five are offered
  // all the same.
  EXPECT_EQ(std::ranges::count(*choices, std::string("zintu-mode"), &WorkerChoice::workflow), 6);

  const Uuid unknown = new_id();
  EXPECT_EQ(host::testing::outcome_message(agent_enabled_workflows(service_.skills.get(), *host_, unknown)),
            "Agent is unavailable");
  EXPECT_EQ(host::testing::outcome_message(workflow_worker_choices(service_.skills.get(), *host_, unknown)),
            "Agent is unavailable");
}

TEST_F(BuiltinWorkflowHost, ArchivedAgentsLongDescriptionsAndAPoisonedLock) {
  domain::AgentConfig config = state().settings.main_config;
  config.account.reset();
  auto created = host::execute_action(*host_, commands::Action{commands::Action::CreateIndependentAgent{
                                                  .desktop = state().desktops.front().id, .name = "Helper", .config = config}});
  ASSERT_TRUE(created) << created.error().report();
  // The action reports the entities it created with their kinds, so the agent is picked by kind
  // rather than by position.
  const auto agent = std::ranges::find_if(created->created, [](const domain::EntityId& e) {
    return e.kind() == domain::EntityId::Kind::Agent;
  });
  ASSERT_NE(agent, created->created.end());
  // The agent still exists after this, yet both views must answer as they do for an unknown
  // identifier.
  commit(commands::Action{commands::Action::SetAgentArchived{.agent = agent->id(), .archived = true}});
  EXPECT_EQ(host::testing::outcome_message(agent_enabled_workflows(service_.skills.get(), *host_, agent->id())),
            "Agent is unavailable");
  EXPECT_EQ(host::testing::outcome_message(workflow_worker_choices(service_.skills.get(), *host_, agent->id())),
            "Agent is unavailable");

  // A copy of tdd under a table of the test's own, whose description runs
  // past the bound with a two-byte character across it.
  const SkillPackage own = built("tdd");
  std::string text = std::string(builtin_workflow_texts()[7].text);
  const std::string old_description = own.metadata.description;
  // The two-byte character takes bytes 1024 and 1025, so a cut after 1024 bytes would fall between
  // its halves.
  const std::string long_description = std::string(1023, 'a') + "\xc3\xa9 and more";
  text.replace(text.find(old_description), old_description.size(), long_description);
  auto long_tdd = build_builtin_package("tdd", text);
  ASSERT_TRUE(long_tdd) << long_tdd.error().report();
  // The host's table would reject the altered text as not matching the bundled content, so the
  // service is replaced by one whose table holds just this package.
  service_.skills = host_skills::new_skills_service(
      host_->data_dir, std::make_shared<BuiltinWorkflowTable>(std::vector<SkillPackage>{*long_tdd}));
  ASSERT_EQ(install(*long_tdd, true), "ok");
  auto enabled = enabled_workflows(service_.skills.get(), *host_);
  ASSERT_TRUE(enabled) << enabled.error().report();
  ASSERT_EQ(enabled->size(), 1u);
  // The character across the bound is dropped whole, which leaves 1023 bytes and valid UTF-8.
  EXPECT_EQ((*enabled)[0].description, std::string(1023, 'a'));

  // The exception unwinds while the guard is held, which marks the service's lock as failed. This
  // has to come last, since later calls that need the lock are refused.
  EXPECT_THROW(
      {
        auto guard = service().lock();
        ASSERT_TRUE(guard);
        throw std::runtime_error("an unexpected failure");
      },
      std::runtime_error);
  EXPECT_EQ(host::testing::outcome_message(enabled_workflows(service_.skills.get(), *host_)),
            "Skills service is unavailable");
  // Reading the state still works here: it goes through the host and does not take the skills
  // service's lock.
  EXPECT_EQ(host::testing::outcome_message(
                workflow_worker_choices(service_.skills.get(), *host_, state().desktops.front().main_agent)),
            "Skills service is unavailable");
}

// These texts are the parts from which worker choice labels are put together, so a changed name
// changes the labels expected above too.
TEST(WorkflowDisplayNamesTest, NamesFollowTheEnumerations) {
  EXPECT_EQ(workflow_role_display_name(domain::WorkflowRole::Feature), "Feature");
  EXPECT_EQ(workflow_role_display_name(domain::WorkflowRole::HowCritics), "How critics (legacy)");
  EXPECT_EQ(workflow_role_display_name(domain::WorkflowRole::InterrogateReviewers), "Interrogate reviewers");
  EXPECT_EQ(provider_display_name(domain::Provider::Cursor), "Cursor");
  EXPECT_EQ(effort_display_name(domain::Effort::Default), "Default");
  EXPECT_EQ(effort_display_name(domain::Effort::Ultra), "Ultra");
}

}  // namespace
}  // namespace zintu::workflows
