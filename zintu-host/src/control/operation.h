#pragma once
// The control request document and what it asks for: `Request` (a token and
// one `Operation`) and the data of its operations, the workflow tool's
// `WorkflowRequest` among them, with their JSON forms. The descriptions of
// the tools' own request types also give the JSON Schema agents read.
//
// `Operation` and `WorkflowSource` are externally tagged (a variant without
// data is its name as a string, one with data an object with one member named
// after it); `WorkflowRequest` is tagged by its member `operation`. Every
// object refuses members it does not list, repeated members and missing
// required members; the workflow request `discover` alone ignores extra
// members. Optional members are always written, absent ones as null.
//
// Plain values; every function here is pure and may be called from any thread.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "intelligence/tool_request.h"
#include "zintu/commands/envelope.h"
#include "zintu/domain/config.h"
#include "zintu/error/app_error.h"
#include "zintu/json/fwd.h"
#include "zintu/json/uuid.h"
#include "zintu/json/value.h"

namespace zintu::control {

//! Where a workflow job's files come from.
struct WorkflowSource {
  //! A separate private copy that starts fresh.
  struct Fresh {
    friend bool operator==(const Fresh&, const Fresh&) = default;
  };
  //! A private copy of the folder.
  struct Folder {
    Uuid id;
    friend bool operator==(const Folder&, const Folder&) = default;
  };
  //! A snapshot of the calling agent's current private copy.
  struct CurrentCopy {
    friend bool operator==(const CurrentCopy&, const CurrentCopy&) = default;
  };
  std::variant<Fresh, Folder, CurrentCopy> v;

  friend bool operator==(const WorkflowSource&, const WorkflowSource&) = default;
};

//! What an agent asks of the workflow tool.
struct WorkflowRequest {
  struct Discover {
    friend bool operator==(const Discover&, const Discover&) = default;
  };
  struct Start {
    Uuid id;
    std::string workflow;
    std::optional<domain::WorkflowSelection> selection;
    std::string name;
    std::string goal;
    WorkflowSource source;
    friend bool operator==(const Start&, const Start&) = default;
  };
  struct StartRecommended {
    Uuid id;
    std::string name;
    std::string goal;
    WorkflowSource source;
    friend bool operator==(const StartRecommended&, const StartRecommended&) = default;
  };
  struct Status {
    std::optional<Uuid> task;
    friend bool operator==(const Status&, const Status&) = default;
  };
  struct Acknowledge {
    Uuid id;
    Uuid task;
    Uuid result;
    friend bool operator==(const Acknowledge&, const Acknowledge&) = default;
  };
  struct Archive {
    Uuid id;
    Uuid task;
    Uuid result;
    friend bool operator==(const Archive&, const Archive&) = default;
  };
  struct Cancel {
    Uuid id;
    Uuid task;
    friend bool operator==(const Cancel&, const Cancel&) = default;
  };
  struct Review {
    Uuid task;
    friend bool operator==(const Review&, const Review&) = default;
  };
  struct Apply {
    Uuid task;
    std::string review;
    std::vector<std::string> paths;
    friend bool operator==(const Apply&, const Apply&) = default;
  };
  struct SaveBranch {
    Uuid task;
    std::string review;
    friend bool operator==(const SaveBranch&, const SaveBranch&) = default;
  };
  std::variant<Discover, Start, StartRecommended, Status, Acknowledge, Archive, Cancel, Review, Apply, SaveBranch> v;

  friend bool operator==(const WorkflowRequest&, const WorkflowRequest&) = default;
};

using intelligence::ContextRecord;

//! The data of `Team`: the paging cursor of an earlier reply.
struct TeamRequest {
  std::optional<std::uint64_t> after;
  friend bool operator==(const TeamRequest&, const TeamRequest&) = default;
};
//! The data of `SharedMemory`: the paging cursor towards older notes.
struct SharedMemoryRequest {
  std::optional<std::uint64_t> before;
  friend bool operator==(const SharedMemoryRequest&, const SharedMemoryRequest&) = default;
};
//! The data of `Recall`: which message, from which byte.
struct RecallRequest {
  Uuid message;
  std::uint64_t offset = 0;
  friend bool operator==(const RecallRequest&, const RecallRequest&) = default;
};
//! The data of `Events`: whose live event history.
struct EventsRequest {
  Uuid agent;
  friend bool operator==(const EventsRequest&, const EventsRequest&) = default;
};
//! The data of `ConnectorTools`: which connector of the agent's desktop, and
//! the index of the first tool to give (for a list too long for one reply).
struct ConnectorToolsRequest {
  Uuid connector;
  std::uint64_t from = 0;
  friend bool operator==(const ConnectorToolsRequest&, const ConnectorToolsRequest&) = default;
};
//! The data of `Present`: the form activity to show, a JSON object read whole;
//! its own rules are checked by the forms service that turns it into a command.
struct PresentationRequest {
  json::Value event;
  friend bool operator==(const PresentationRequest&, const PresentationRequest&) = default;
};
//! The data of `Computer`: a computer tool and its arguments (a JSON object).
struct ComputerRequest {
  std::string tool;
  json::Value arguments = json::Object();
  friend bool operator==(const ComputerRequest&, const ComputerRequest&) = default;
};

//! What one control request asks the host to do.
struct Operation {
  struct TerminalInbox {
    friend bool operator==(const TerminalInbox&, const TerminalInbox&) = default;
  };
  struct Intelligence {
    intelligence::IntelligenceRequest request;
    friend bool operator==(const Intelligence&, const Intelligence&) = default;
  };
  struct Workflow {
    WorkflowRequest request;
    friend bool operator==(const Workflow&, const Workflow&) = default;
  };
  struct Context {
    friend bool operator==(const Context&, const Context&) = default;
  };
  struct Team {
    TeamRequest request;
    friend bool operator==(const Team&, const Team&) = default;
  };
  struct SharedMemory {
    SharedMemoryRequest request;
    friend bool operator==(const SharedMemory&, const SharedMemory&) = default;
  };
  struct Recall {
    RecallRequest request;
    friend bool operator==(const Recall&, const Recall&) = default;
  };
  struct Snapshot {
    friend bool operator==(const Snapshot&, const Snapshot&) = default;
  };
  struct Command {
    commands::CommandEnvelope envelope;
  };
  struct Present {
    PresentationRequest request;
    friend bool operator==(const Present&, const Present&) = default;
  };
  struct Events {
    EventsRequest request;
    friend bool operator==(const Events&, const Events&) = default;
  };
  struct Computer {
    ComputerRequest request;
    friend bool operator==(const Computer&, const Computer&) = default;
  };
  struct ConnectorTools {
    ConnectorToolsRequest request;
    friend bool operator==(const ConnectorTools&, const ConnectorTools&) = default;
  };
  std::variant<TerminalInbox, Intelligence, Workflow, Context, Team, SharedMemory, Recall, Snapshot, Command, Present,
               Events, Computer, ConnectorTools>
      v;
};

//! The control request document: `token`, then `operation`, then, from a
//! client that read the token from a data directory's `control.json`, that
//! directory (`data_dir`, absent otherwise): a host serving another one
//! refuses the request, as a copy of a running host's directory names that
//! host.
struct Request {
  std::string token;
  Operation operation;
  std::optional<std::string> data_dir;
};

//! Reads a whole request body: one object, then only white space.
[[nodiscard]] std::expected<Request, AppError> request_from_slice(std::string_view text);
//! The compact JSON of a request, `token` first.
std::string request_to_json(const Request& request);

//! Reads a workflow request from an already parsed value (the bridge's tool arguments).
[[nodiscard]] std::expected<WorkflowRequest, AppError> workflow_request_from_value(json::Value value);

//! The workflow request's variants, for its JSON Schema (reading and writing
//! go through its own operations).
const json::Enum& workflow_request_variants();
//! The workflow request's reader, writer and schema (the bridge's tool arguments).
extern const json::TypeOps kWorkflowRequestOps;

const json::Enum& json_description(json::Tag<WorkflowSource>);
const json::Record& json_description(json::Tag<TeamRequest>);
const json::Record& json_description(json::Tag<SharedMemoryRequest>);
const json::Record& json_description(json::Tag<RecallRequest>);
const json::Record& json_description(json::Tag<EventsRequest>);
const json::Record& json_description(json::Tag<ConnectorToolsRequest>);
const json::Record& json_description(json::Tag<PresentationRequest>);
const json::Record& json_description(json::Tag<ComputerRequest>);
const json::Enum& json_description(json::Tag<Operation>);
const json::Record& json_description(json::Tag<Request>);

}  // namespace zintu::control
