// When the projects view offers to remove an entry's copy: every copy state,
// the agent's and the desktop's conditions, and each way the work can stand.
#include <gtest/gtest.h>

#include "host_projects/requests.h"

namespace zintu::host_projects::removable_test {
namespace {

using domain::AgentStatus;
using domain::TaskStatus;
using projects::CopyStatus;

// How the binding's task looks: None leaves the binding without a task, Gone gives it the id of a
// task that the state does not hold, Plain stores a task without managed work, and Work stores one
// whose work is in the row's phase.
enum class TaskKind { None, Gone, Plain, Work };

// The defaults describe an entry that can be removed: an applied copy, an idle agent, the active
// desktop and no task. A row names just the fields it changes, so {.legacy = true} differs in one
// point and shows that this point alone blocks removal. As want starts false, a row that expects
// removal has to say so.
struct RemovableCase {
  CopyStatus copy = CopyStatus::Applied;
  bool legacy = false;
  std::optional<AgentStatus> agent = AgentStatus::Idle;  // none: the agent is gone
  bool active_desktop = true;
  bool idle = true;
  TaskKind task = TaskKind::None;
  // Read for Plain and Work tasks alike; the rows about managed work leave it at Completed and
  // vary the phase.
  TaskStatus status = TaskStatus::Completed;
  domain::WorkPhase phase{domain::WorkPhase::Open{}};
  bool no_copy = false;
  bool want = false;
};

bool removable_in(const RemovableCase& c) {
  domain::AppState state;
  const Uuid desktop = new_id();
  // The inactive case sets the id of some other desktop, so the field holds a value that does not
  // match.
  state.active_desktop = c.active_desktop ? desktop : new_id();
  domain::Agent agent;
  agent.id = new_id();
  agent.desktop = desktop;
  agent.status = c.agent.value_or(AgentStatus::Idle);
  // An agent that is gone still has an id in the binding, but nothing in the state answers to it.
  // The Idle fallback above is then unused.
  if (c.agent) state.agents.push_back(agent);

  ProjectEntry entry;
  entry.idle = c.idle;
  entry.binding.agent = agent.id;
  entry.binding.desktop = desktop;
  if (!c.no_copy) {
    projects::WorkingCopy copy;
    copy.status = c.copy;
    if (c.legacy) {
      copy.backing.v = projects::Backing::Legacy{};
    } else {
      copy.backing.v = projects::Backing::Copied{};
    }
    entry.copy = copy;
  }
  if (c.task != TaskKind::None) {
    domain::Task task;
    task.id = new_id();
    task.desktop = desktop;
    task.status = c.status;
    if (c.task == TaskKind::Work) task.work = domain::TaskWork{.source = {}, .phase = c.phase};
    entry.binding.task = task.id;
    // The binding keeps the task's id in the Gone case too, which sets a dangling reference apart
    // from a binding that has none.
    if (c.task != TaskKind::Gone) state.tasks.push_back(task);
  }
  return project_entry_removable(entry, state);
}

TEST(ProjectEntryRemovable, DependsOnTheCopyTheAgentTheDesktopAndTheWork) {
  using Phase = domain::WorkPhase;
  // Rows are best read against their neighbours. A Ready copy goes with a Cancelled plain task but
  // stays with a Completed one, while an Applied copy goes with the Completed one. Delivered work
  // frees a Ready copy, yet a Merging copy or an entry that is not idle stays.
  const RemovableCase cases[] = {
      // Every copy state of a binding without a task: only a landed copy goes.
      {.copy = CopyStatus::Preparing},
      {.copy = CopyStatus::Ready},
      {.copy = CopyStatus::Applying},
      {.copy = CopyStatus::Applied, .want = true},
      {.copy = CopyStatus::Interrupted},
      {.copy = CopyStatus::PrepareFailed},
      {.copy = CopyStatus::Merging},
      {.copy = CopyStatus::Collected, .want = true},
      {.copy = CopyStatus::Discarded},
      {.no_copy = true},
      {.legacy = true},
      // The agent, the desktop and idleness.
      {.agent = std::nullopt},
      {.agent = AgentStatus::Running},
      {.agent = AgentStatus::Cancelling},
      {.agent = AgentStatus::Failed, .want = true},
      {.active_desktop = false},
      {.idle = false},
      // A task that is gone counts as none.
      {.copy = CopyStatus::Applied, .task = TaskKind::Gone, .want = true},
      {.copy = CopyStatus::Ready, .task = TaskKind::Gone},
      // A task without managed work.
      {.copy = CopyStatus::Ready, .task = TaskKind::Plain, .status = TaskStatus::Cancelled, .want = true},
      {.copy = CopyStatus::Ready, .task = TaskKind::Plain, .status = TaskStatus::Completed},
      {.copy = CopyStatus::Applied, .task = TaskKind::Plain, .status = TaskStatus::Completed, .want = true},
      {.copy = CopyStatus::Collected, .task = TaskKind::Plain, .status = TaskStatus::Failed, .want = true},
      {.copy = CopyStatus::Applied, .task = TaskKind::Plain, .status = TaskStatus::Interrupted, .want = true},
      {.copy = CopyStatus::Applied, .task = TaskKind::Plain, .status = TaskStatus::Running},
      {.copy = CopyStatus::Applied, .task = TaskKind::Plain, .status = TaskStatus::Pending},
      {.copy = CopyStatus::Discarded, .task = TaskKind::Plain, .status = TaskStatus::Cancelled},
      // Managed work: settled once delivered or cancelled, whatever the copy.
      {.copy = CopyStatus::Ready, .task = TaskKind::Work, .phase = Phase{Phase::Delivered{}}, .want = true},
      {.copy = CopyStatus::Ready, .task = TaskKind::Work, .phase = Phase{Phase::Cancelled{}}, .want = true},
      {.copy = CopyStatus::Collected, .task = TaskKind::Work, .phase = Phase{Phase::Open{}}},
      {.copy = CopyStatus::Applied, .task = TaskKind::Work, .phase = Phase{Phase::Returning{}}},
      {.copy = CopyStatus::Applied, .task = TaskKind::Work, .phase = Phase{Phase::Blocked{}}},
      {.copy = CopyStatus::Merging, .task = TaskKind::Work, .phase = Phase{Phase::Delivered{}}},
      {.copy = CopyStatus::Ready, .idle = false, .task = TaskKind::Work, .phase = Phase{Phase::Delivered{}}},
  };
  // A failure prints the row's index counted from 0, so "row 3" is the Applied copy without a
  // task.
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(removable_in(cases[i]), cases[i].want) << "row " << i;
  }
}

}  // namespace
}  // namespace zintu::host_projects::removable_test
