/*
 * Opens a real host over a data directory inside the test's temporary directory and drives it
 * through commands and runtime events. SetUp caches the service, the host and the first desktop
 * and agent, and the other helpers depend on those members. Commands pass through run, which
 * commit wraps with an expectation, while report records what a run did. Helpers that start work
 * turn the receipt into ids that finish, finish_run and delegate take later. State is loaded again
 * on each call, so a snapshot taken before a commit does not show it.
 */
#include "host_projects/real_host.h"

#include "projects_deletion/workspaces.h"

#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "executor/startup.h"

namespace zintu::host_projects::testing {

// Writes the row straight into the store, without the owner's register request. The name is "src"
// whatever the last part of the path is, so tests should tell folders apart by id or path.
FolderRecord register_test_folder(ProjectStore& store, const Uuid& desktop, const std::filesystem::path& path) {
  std::filesystem::create_directories(path);
  auto identity = open_folder_identity(path.native());
  EXPECT_TRUE(identity) << identity.error().report();
  // Without an identity the record still gets built, with 0 for device and inode. The expectation
  // above has failed the test by then, but it does not end the function, which must return a
  // value.
  FolderRecord record{.id = new_id(), .desktop = desktop, .name = "src", .path = path.native(),
                      .device = identity ? identity->device : 0, .inode = identity ? identity->inode : 0};
  auto guard = store.lock();
  EXPECT_TRUE(guard);
  if (guard) { EXPECT_TRUE(upsert_folder_record(guard->db(), record)); }
  return record;
}

void RealHostTest::restart_host() {
  if (service_.deletions) service_.deletions->stop();
  // The fixture shares ownership of the host with service_. Were this reference kept, the old host
  // would still be alive when SetUp opens the same data directory again.
  host_.reset();
  {
    // Its members go in reverse order, the host last, as at the end of serve.
    const executor::Service stopped = std::move(service_);
  }
  SetUp();
}

void RealHostTest::SetUp() {
  // The rules pointer aliases an empty shared_ptr: it points at command_rules() but owns nothing,
  // so dropping it frees nothing. The hook calls the virtual runtime_hooks, and host_ and service_
  // are assigned only after open_host returns, so an override takes what it needs from the
  // components passed to it.
  auto opened = executor::open_host(
      tmp_.path() / "data", std::shared_ptr<const store::Rules>(std::shared_ptr<void>(), &store::command_rules()),
      [this](const executor::Service& components) { return runtime_hooks(components); });
  ASSERT_TRUE(opened) << opened.error().report();
  service_ = std::move(*opened);
  host_ = service_.host;
  const domain::AppState s = state();
  desktop_ = s.desktops.front().id;
  main_ = s.desktops.front().main_agent;
}

void RealHostTest::TearDown() {
  // Empty unless use_codex_owner_home ran, so other tests leave the process-wide HOME alone.
  if (saved_home_) ::setenv("HOME", saved_home_->c_str(), 1);
}

void RealHostTest::use_codex_owner_home() {
  const char* home = std::getenv("HOME");
  saved_home_ = home ? home : "";
  const std::filesystem::path user = tmp_.path() / "user";
  std::filesystem::create_directories(user / ".codex");
  host::testing::write_file(user / ".codex/auth.json",
                            R"({"tokens":{"access_token":"at","refresh_token":"rt","expires_at":4102444800}})");
  ::setenv("HOME", user.c_str(), 1);
  ASSERT_TRUE(host_->authority.set_address(*os::SocketAddress::parse("127.0.0.1:4100")));
}

host::RuntimeHooks RealHostTest::runtime_hooks(const executor::Service&) { return {}; }

domain::AppState RealHostTest::state() {
  auto loaded = host::load_app_state(*host_);
  EXPECT_TRUE(loaded) << loaded.error().report();
  // A failed load gives an empty state, after the expectation has recorded the error.
  return loaded ? std::move(*loaded) : domain::AppState{};
}

// Hands a refusal back without failing the test, for callers that expect one; commit is the
// variant that requires success.
std::expected<commands::Receipt, AppError> RealHostTest::run(const domain::Principal& who, commands::Action action) {
  return host::execute_command(*host_, who, commands::CommandEnvelope::create(std::move(action)));
}

commands::Receipt RealHostTest::commit(const domain::Principal& who, commands::Action action) {
  auto receipt = run(who, std::move(action));
  EXPECT_TRUE(receipt) << receipt.error().report();
  return receipt ? std::move(*receipt) : commands::Receipt{};
}

void RealHostTest::report(decltype(commands::RuntimeEvent::v) event) {
  auto recorded = host::record_runtime_event(*host_, commands::RuntimeEvent{std::move(event)});
  ASSERT_TRUE(recorded) << recorded.error().report();
}

// Starts from the main agent's configuration and changes two things: the permission, and the
// account, which is cleared. The id comes from the receipt's list of created entities, which can
// hold other kinds too; without an agent there, the test fails and an empty id is returned.
Uuid RealHostTest::create_agent(std::string name, domain::Permission permission) {
  domain::AgentConfig config = state().settings.main_config;
  config.permission = permission;
  config.account.reset();
  commands::Receipt r = commit(domain::Principal::user(),
                               commands::Action{commands::Action::CreateIndependentAgent{
                                   .desktop = desktop_, .name = std::move(name), .config = config}});
  auto agent = std::ranges::find_if(r.created, [](const domain::EntityId& e) {
    return e.kind() == domain::EntityId::Kind::Agent;
  });
  EXPECT_NE(agent, r.created.end());
  return agent == r.created.end() ? Uuid{} : agent->id();
}

StartedWork RealHostTest::started(const commands::Receipt& r) {
  // The receipt's own id serves as the run's id, which finish and finish_run report back later. A
  // kind that is not among the created entities leaves its id empty, and of two entities of one
  // kind the later wins.
  StartedWork w{.run = r.id};
  for (const domain::EntityId& e : r.created) {
    if (e.kind() == domain::EntityId::Kind::Agent) w.lead = e.id();
    if (e.kind() == domain::EntityId::Kind::Task) w.task = e.id();
  }
  return w;
}

StartedWork RealHostTest::start_work(const Uuid& parent, domain::WorkSource source, std::string goal) {
  return started(commit(domain::Principal::agent(parent),
                        commands::Action{commands::Action::StartWork{.parent = parent,
                                                                     .role = domain::AgentRole::Worker,
                                                                     .name = "Lead",
                                                                     .goal = std::move(goal),
                                                                     .source = std::move(source)}}));
}

StartedWork RealHostTest::delegate(const Uuid& lead, std::string name) {
  return started(commit(domain::Principal::agent(lead),
                        commands::Action{commands::Action::Delegate{.parent = lead,
                                                                    .role = domain::AgentRole::Worker,
                                                                    .name = std::move(name),
                                                                    .goal = "Help with the parser"}}));
}

void RealHostTest::enable_workflows() {
  commit(domain::Principal::user(),
         commands::Action{commands::Action::UpsertSkill{
             .skill = domain::Skill{.id = new_id(),
                                    .name = "Zintu mode",
                                    .source = {domain::SkillSource::Local{"zintu-builtin:zintu-mode"}},
                                    .enabled = true}}});
}

StartedWork RealHostTest::start_job(const Uuid& parent, domain::WorkSource source,
                                    std::optional<std::string> snapshot_binding) {
  return started(commit(domain::Principal::agent(parent),
                        commands::Action{commands::Action::StartWorkflowJob{.parent = parent,
                                                                            .workflow = "Zintu mode",
                                                                            .name = "Job",
                                                                            .goal = "Fix the parser",
                                                                            .source = std::move(source),
                                                                            .snapshot_binding = snapshot_binding}}));
}

// The lead hands in its work before its run is reported as finished; finish_run leaves the first
// step out.
void RealHostTest::finish(const StartedWork& w) {
  commit(domain::Principal::agent(w.lead), commands::Action{commands::Action::ReturnWork{.task = w.task, .summary = "done"}});
  report(commands::RuntimeEvent::AgentFinished{.agent = w.lead, .run = w.run, .result = "finished"});
}

void RealHostTest::finish_run(const StartedWork& w) {
  report(commands::RuntimeEvent::AgentFinished{.agent = w.lead, .run = w.run, .result = "finished"});
}

void RealHostTest::acknowledge(const Uuid& parent, const Uuid& task) {
  const domain::AppState s = state();
  auto job = std::ranges::find_if(s.workflow_jobs, [&](const domain::WorkflowJob& j) { return j.task == task; });
  ASSERT_NE(job, s.workflow_jobs.end());
  // The acknowledgement must carry the marker of the outcome being acknowledged, so it is derived
  // from the stored job. A job without an outcome has no marker and stops here.
  const std::optional<Uuid> marker = s.job_outcome_marker(*job);
  ASSERT_TRUE(marker);
  commit(domain::Principal::agent(parent), commands::Action{commands::Action::AcknowledgeWorkflowJob{
                                               .parent = parent, .task = task, .result = *marker}});
}

FolderRecord RealHostTest::register_folder(const std::filesystem::path& path) {
  return register_test_folder(projects(), desktop_, path);
}

ProjectStore& RealHostTest::projects() { return *service_.projects; }

std::optional<ProjectBinding> RealHostTest::current(const Uuid& agent) {
  auto guard = projects().lock();
  EXPECT_TRUE(guard);
  auto found = current_binding_of_agent(guard->db(), agent);
  EXPECT_TRUE(found) << found.error().report();
  // No binding and a failed read both come back as nullopt, but only the failed read fails the
  // test.
  return found ? *found : std::nullopt;
}

}  // namespace zintu::host_projects::testing
