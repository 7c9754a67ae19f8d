#pragma once
// Reports from the host back into the application state (RuntimeEvent):
// something the host did outside the state while carrying out an effect or
// running an agent has started, changed or ended. The event store bounds,
// deduplicates, applies and journals each one. RunOutcome says how a run ended.
//
// JSON form: the one-key object {"AgentFinished":{"agent":…,"run":…,…}}, the
// fields in declaration order; optional fields that hold nothing are written as
// null, except `installed_major`, which is then left out. Text reading also
// takes a variant's fields as an array; reading from a value takes only the
// object. `outcome` is the plain string of RunOutcome.
//
// Plain values; every function here is pure and may be called from any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "zintu/domain/config.h"
#include "zintu/json/fwd.h"
#include "zintu/json/uuid.h"

namespace zintu::commands {

//! How an agent run ended; written as the plain string of its name.
enum class RunOutcome : std::uint8_t { Completed, Failed, Cancelled };

//! A `run` is the identifier of the command whose StartAgent, SendPrompt or
//! CancelAgent effect named the run.
struct RuntimeEvent {
  //! The update or upgrade requested as `request` has ended; `installed_major`
  //! is the major version now installed, when known.
  //
  // The first alternative has no default member initialisers: the variant
  // below asks whether it is default-constructible before this struct is
  // complete, and g++ answers no while such initialisers are pending. A
  // value-initialised one (as the variant makes it) holds Codex and false.
  struct ProviderUpdateFinished {
    domain::Provider provider;
    Uuid request;
    bool succeeded;
    std::string message;
    std::optional<std::uint64_t> installed_major;
    bool operator==(const ProviderUpdateFinished&) const = default;
  };
  //! The saved files of a deleted agent are gone.
  struct AgentFilesDeleted {
    Uuid agent;
    bool operator==(const AgentFilesDeleted&) const = default;
  };
  struct DesktopFilesDeleted {
    Uuid desktop;
    bool operator==(const DesktopFilesDeleted&) const = default;
  };
  //! The run's context is ready: whether it continues the agent's provider
  //! session, and the size of the prompt prepared for it.
  struct AgentContextPrepared {
    Uuid agent;
    Uuid run;
    bool resumed = false;
    std::uint64_t prompt_bytes = 0;
    bool operator==(const AgentContextPrepared&) const = default;
  };
  //! The run's provider session is bound to the identity scope `scope`.
  struct AgentIdentityBound {
    Uuid agent;
    Uuid run;
    std::string scope;
    bool operator==(const AgentIdentityBound&) const = default;
  };
  struct AgentStarted {
    Uuid agent;
    Uuid run;
    std::optional<std::string> thread;
    std::optional<std::string> provider_session;
    bool operator==(const AgentStarted&) const = default;
  };
  struct AgentMessage {
    Uuid agent;
    Uuid run;
    std::string body;
    bool operator==(const AgentMessage&) const = default;
  };
  struct AgentFinished {
    Uuid agent;
    Uuid run;
    RunOutcome outcome = RunOutcome::Completed;
    std::optional<std::string> result;
    bool operator==(const AgentFinished&) const = default;
  };
  struct TaskWorkspaceAllocated {
    Uuid task;
    std::string workspace;
    bool operator==(const TaskWorkspaceAllocated&) const = default;
  };
  //! The task's work produced in run `run` has been delivered.
  struct WorkDelivered {
    Uuid task;
    Uuid run;
    bool operator==(const WorkDelivered&) const = default;
  };
  struct WorkDeliveryBlocked {
    Uuid task;
    Uuid run;
    std::string reason;
    bool operator==(const WorkDeliveryBlocked&) const = default;
  };
  struct BrowserNavigated {
    Uuid window;
    std::string url;
    bool operator==(const BrowserNavigated&) const = default;
  };
  //! The host is done with every effect of the command `command`.
  struct EffectsAcknowledged {
    Uuid command;
    bool operator==(const EffectsAcknowledged&) const = default;
  };
  std::variant<ProviderUpdateFinished, AgentFilesDeleted, DesktopFilesDeleted, AgentContextPrepared,
               AgentIdentityBound, AgentStarted, AgentMessage, AgentFinished, TaskWorkspaceAllocated, WorkDelivered,
               WorkDeliveryBlocked, BrowserNavigated, EffectsAcknowledged>
      v;

  bool operator==(const RuntimeEvent&) const = default;
};

const json::Enum& json_description(json::Tag<RunOutcome>);
const json::Enum& json_description(json::Tag<RuntimeEvent>);
const json::Record& json_description(json::Tag<RuntimeEvent::ProviderUpdateFinished>);
const json::Record& json_description(json::Tag<RuntimeEvent::AgentFilesDeleted>);
const json::Record& json_description(json::Tag<RuntimeEvent::DesktopFilesDeleted>);
const json::Record& json_description(json::Tag<RuntimeEvent::AgentContextPrepared>);
const json::Record& json_description(json::Tag<RuntimeEvent::AgentIdentityBound>);
const json::Record& json_description(json::Tag<RuntimeEvent::AgentStarted>);
const json::Record& json_description(json::Tag<RuntimeEvent::AgentMessage>);
const json::Record& json_description(json::Tag<RuntimeEvent::AgentFinished>);
const json::Record& json_description(json::Tag<RuntimeEvent::TaskWorkspaceAllocated>);
const json::Record& json_description(json::Tag<RuntimeEvent::WorkDelivered>);
const json::Record& json_description(json::Tag<RuntimeEvent::WorkDeliveryBlocked>);
const json::Record& json_description(json::Tag<RuntimeEvent::BrowserNavigated>);
const json::Record& json_description(json::Tag<RuntimeEvent::EffectsAcknowledged>);

}  // namespace zintu::commands
