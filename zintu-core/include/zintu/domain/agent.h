#pragma once
// Agents, tasks and managed work: the `agents` and `tasks` members of the
// application state. Each type has one JSON description (json_description)
// that drives reading and writing.
//
// Plain values; any thread may use them on its own copies.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "zintu/domain/config.h"
#include "zintu/json/uuid.h"

namespace zintu::domain {

//! The refusal of whatever names an agent the state no longer holds, in
//! every layer that looks agents up.
inline constexpr std::string_view kAgentGone = "Agent no longer exists";

enum class AgentRole : std::uint8_t { Main, Planner, Builder, Reviewer, Researcher, Worker };

enum class AgentStatus : std::uint8_t { Idle, Running, Cancelling, Completed, Failed, Cancelled, Interrupted };

//! Whether an agent with this status is busy (running or being cancelled).
constexpr bool is_busy(AgentStatus s) { return s == AgentStatus::Running || s == AgentStatus::Cancelling; }

//! The agent's own short account of what it is doing, and the revision it was reported at.
struct AgentActivity {
  std::string summary;
  std::uint64_t revision = 0;

  friend bool operator==(const AgentActivity&, const AgentActivity&) = default;
};

struct Agent {
  Uuid id;
  Uuid desktop;
  //! The agent that delegated to this one; none for independent and main agents.
  std::optional<Uuid> parent;
  AgentRole role = AgentRole::Worker;
  std::string name;
  AgentConfig config;
  //! The workflow role and member the agent was started for.
  std::optional<WorkflowSelection> workflow;
  //! The agent's own space; none means its desktop's default space.
  std::optional<Uuid> space;
  std::optional<std::string> thread;
  std::optional<std::string> provider_session;
  std::optional<std::string> provider_session_scope;
  std::optional<AgentActivity> activity;
  AgentStatus status = AgentStatus::Idle;
  std::optional<Uuid> task;
  //! The current run; none when no run is active.
  std::optional<Uuid> run;

  friend bool operator==(const Agent&, const Agent&) = default;
};

enum class TaskStatus : std::uint8_t { Pending, Running, Completed, Failed, Cancelled, Interrupted };

//! Whether a task with this status is still active (pending or running).
constexpr bool is_active(TaskStatus s) { return s == TaskStatus::Pending || s == TaskStatus::Running; }

//! Where a managed task's files come from.
struct WorkSource {
  struct Fresh {
    friend bool operator==(const Fresh&, const Fresh&) = default;
  };
  //! A registered folder, whose grants the host's project service resolves.
  struct Folder {
    Uuid id;
    friend bool operator==(const Folder&, const Folder&) = default;
  };
  struct Fork {
    Uuid id;
    friend bool operator==(const Fork&, const Fork&) = default;
  };
  struct Snapshot {
    Uuid id;
    friend bool operator==(const Snapshot&, const Snapshot&) = default;
  };
  std::variant<Fresh, Folder, Fork, Snapshot> v;

  friend bool operator==(const WorkSource&, const WorkSource&) = default;
};

//! A lead's result: the run that produced it and the lead's account of it.
struct WorkReturn {
  Uuid run;
  std::string summary;

  friend bool operator==(const WorkReturn&, const WorkReturn&) = default;
};

//! How far delivery of managed work has come.
struct WorkPhase {
  struct Open {
    friend bool operator==(const Open&, const Open&) = default;
  };
  struct Returning {
    WorkReturn work;
    friend bool operator==(const Returning&, const Returning&) = default;
  };
  struct Delivered {
    WorkReturn work;
    friend bool operator==(const Delivered&, const Delivered&) = default;
  };
  struct Blocked {
    WorkReturn request;
    std::string reason;
    friend bool operator==(const Blocked&, const Blocked&) = default;
  };
  struct Cancelled {
    friend bool operator==(const Cancelled&, const Cancelled&) = default;
  };
  std::variant<Open, Returning, Delivered, Blocked, Cancelled> v;

  bool is_open() const { return std::holds_alternative<Open>(v); }
  //! Delivered or cancelled: nothing more will happen to the work.
  bool is_settled() const { return std::holds_alternative<Delivered>(v) || std::holds_alternative<Cancelled>(v); }
  friend bool operator==(const WorkPhase&, const WorkPhase&) = default;
};

//! Present on a task for managed work.
struct TaskWork {
  WorkSource source;
  WorkPhase phase;

  friend bool operator==(const TaskWork&, const TaskWork&) = default;
};

struct Task {
  Uuid id;
  Uuid desktop;
  std::string goal;
  TaskStatus status = TaskStatus::Pending;
  //! The agent working on it; for managed work, its lead.
  std::optional<Uuid> assigned_agent;
  std::optional<std::string> result;
  //! The working folder the host allocated to the task.
  std::optional<std::string> workspace;
  std::optional<TaskWork> work;

  friend bool operator==(const Task&, const Task&) = default;
};

const json::Enum& json_description(json::Tag<AgentRole>);
const json::Enum& json_description(json::Tag<AgentStatus>);
const json::Record& json_description(json::Tag<AgentActivity>);
const json::Record& json_description(json::Tag<Agent>);
const json::Enum& json_description(json::Tag<TaskStatus>);
const json::Enum& json_description(json::Tag<WorkSource>);
const json::Record& json_description(json::Tag<WorkReturn>);
const json::Record& json_description(json::Tag<WorkPhase::Blocked>);
const json::Enum& json_description(json::Tag<WorkPhase>);
const json::Record& json_description(json::Tag<TaskWork>);
const json::Record& json_description(json::Tag<Task>);

}  // namespace zintu::domain
