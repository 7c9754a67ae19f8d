// The team records of control replies on hand-built states: which tasks and
// children an agent sees, and how message bodies are cut.
#include "control/team_records.h"

#include <gtest/gtest.h>

#include "zintu/json/codec.h"
#include "zintu/json/writer.h"

namespace zintu::control::team_records_test {
namespace {

// One desktop with a default space and a second space; the caller lives in
// the default space.
struct Scene {
  // A bare state built by hand, with no host behind it. The two spaces share one desktop, so a
  // task or child that is left out differs from the caller only in its space, its parent or its
  // work.
  domain::AppState state;
  Uuid desktop = new_id();
  Uuid home = new_id();
  Uuid other_space = new_id();
  Uuid caller = new_id();

  Scene() {
    state.spaces.push_back(domain::Space{.id = home, .desktop = desktop, .default_ = true});
    state.spaces.push_back(domain::Space{.id = other_space, .desktop = desktop});
    add_agent(caller, std::nullopt, "Lead");
  }
  // An agent added without a space keeps none of its own and belongs to the desktop's default
  // space. Callers fill in further fields through the returned reference before they add the next
  // agent.
  domain::Agent& add_agent(const Uuid& id, std::optional<Uuid> parent, std::string name,
                           std::optional<Uuid> space = std::nullopt) {
    domain::Agent agent;
    agent.id = id;
    agent.desktop = desktop;
    agent.name = std::move(name);
    agent.parent = parent;
    agent.space = space;
    state.agents.push_back(std::move(agent));
    return state.agents.back();
  }
  // With `work` false the task is assigned but has no work record, which is one of the reasons
  // team_tasks leaves a task out.
  domain::Task& add_task(std::optional<Uuid> assigned, bool work = true) {
    domain::Task task;
    task.id = new_id();
    task.desktop = desktop;
    task.goal = "goal";
    task.assigned_agent = assigned;
    if (work) task.work = domain::TaskWork{};
    state.tasks.push_back(std::move(task));
    return state.tasks.edit_back();
  }
};

TEST(TeamRecordsTest, TeamTasksKeepWorkOfChildrenInTheCallersSpace) {
  Scene s;
  const Uuid child = new_id();
  const Uuid far_child = new_id();
  const Uuid stranger = new_id();
  s.add_agent(child, s.caller, "Child");
  s.add_agent(far_child, s.caller, "Far", s.other_space);
  s.add_agent(stranger, std::nullopt, "Stranger");
  // The id is copied at once, because the reference from add_task is into a list that grows on the
  // next lines.
  const Uuid kept = s.add_task(child).id;
  s.add_task(new_id());          // its agent was removed
  s.add_task(far_child);         // a child in another space
  s.add_task(stranger);          // not a child
  s.add_task(child, false);      // no work
  s.add_task(std::nullopt);      // nobody assigned
  const std::vector<domain::Task> tasks = team_tasks(s.state, s.caller);
  ASSERT_EQ(tasks.size(), 1u);
  EXPECT_EQ(tasks[0].id, kept);

  // With `kept` this makes 41 tasks that qualify, nine more than the 32 an answer holds.
  for (int i = 0; i < 40; ++i) s.add_task(child);
  const std::vector<domain::Task> many = team_tasks(s.state, s.caller);
  ASSERT_EQ(many.size(), 32u);
  EXPECT_EQ(many.front().id, kept);
  // State index 0 is `kept`, 1 to 5 are the tasks left out above, and the loop's tasks begin at 6.
  // The answer takes `kept` and 31 of the loop's, so its last is i = 30, at index 36.
  EXPECT_EQ(many.back().id, s.state.tasks[6 + 30].id) << "the first 32 in state order";

  // A caller without a space sees nothing.
  s.state.spaces.clear();
  // The caller named no space, so without a default space to fall back on it has none. Its
  // children and their tasks are still in the state.
  EXPECT_TRUE(team_tasks(s.state, s.caller).empty());
  EXPECT_TRUE(child_agent_objects(s.state, s.caller).empty());
}

TEST(TeamRecordsTest, ChildAgentObjects) {
  Scene s;
  const Uuid child = new_id();
  const Uuid task = new_id();
  domain::Agent& first = s.add_agent(child, s.caller, "Child");
  first.status = domain::AgentStatus::Running;
  first.task = task;
  first.workflow = domain::WorkflowSelection{};
  const Uuid second = new_id();
  s.add_agent(second, s.caller, "Second");
  s.add_agent(new_id(), s.caller, "Far", s.other_space);
  s.add_agent(new_id(), std::nullopt, "Stranger");
  const json::Array children = child_agent_objects(s.state, s.caller);
  ASSERT_EQ(children.size(), 2u);
  // The text is compared whole, so the order of the members is checked along with their values.
  EXPECT_EQ(json::to_text(children[0]), "{\"id\":\"" + child.to_string() +
                                            "\",\"name\":\"Child\",\"status\":\"Running\",\"task\":\"" +
                                            task.to_string() + "\",\"workflow\":" +
                                            json::to_json(domain::WorkflowSelection{}) + "}");
  // Only id, parent and name were set for this child: its status reads Idle, and the absent task
  // and workflow are written as null rather than left out.
  EXPECT_EQ(json::to_text(children[1]),
            "{\"id\":\"" + second.to_string() + "\",\"name\":\"Second\",\"status\":\"Idle\",\"task\":null,"
            "\"workflow\":null}");
}

TEST(TeamRecordsTest, MessageCopiesCutBodiesAtCharacterBoundaries) {
  struct Case {
    std::string body;
    std::size_t kept;
  };
  std::vector<domain::Message> messages;
  // In the third case é takes the two bytes at offsets 4095 and 4096, so a cut after 4096 bytes
  // would split it and the copy ends one byte earlier, at 4095. The second case is exactly at the
  // limit and stays whole.
  const std::vector<Case> cases = {{std::string(5000, 'a'), 4096},
                                   {std::string(4096, 'b'), 4096},
                                   {std::string(4095, 'c') + "é" + "tail", 4095}};
  for (const Case& c : cases) messages.push_back(domain::Message{.id = new_id(), .body = c.body, .revision = 3});
  const std::vector<domain::Message> copies = message_copies(messages);
  ASSERT_EQ(copies.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(copies[i].body, cases[i].body.substr(0, cases[i].kept)) << i;
    EXPECT_EQ(copies[i].id, messages[i].id) << i;
    EXPECT_EQ(copies[i].revision, 3u) << i;
  }
}

}  // namespace
}  // namespace zintu::control::team_records_test
