/*
 * Turns the body of one control request into its reply or an error. The body is parsed, matched to
 * the running host and its data directory, and authenticated by its token; the resulting grant is
 * then checked against the loaded state unless the local user is sending a command. One visit over
 * the operation's alternatives picks the handler, and commands take a longer path through a table
 * built at compile time that says who may issue them and what their reply waits for. Handlers
 * share the caller's grant and token and one immutable snapshot of the state, which a command
 * gives up before it executes.
 */
#include "control/dispatch.h"

#include <sys/stat.h>

#include <chrono>

#include "host/control_authority.h"
#include "control/context.h"
#include "control/control_host.h"
#include "control/operation.h"
#include "control/prechecks.h"
#include "control/reads.h"
#include "forms/activities.h"
#include "host_projects/host_forms.h"
#include "projects_deletion/workspaces.h"
#include "zintu/deletion/deletion.h"
#include "zintu/commands/action_table.h"
#include "zintu/json/codec.h"
#include "zintu/json/reader.h"

namespace zintu::control {
namespace {

using Result = HandlerResult;
using commands::Action;

// Bounds the wait for an awaited command's effects, which starts only after the command has
// executed.
constexpr std::chrono::seconds kOperationResultWait{12};

AppError dispatch_error(std::string_view text) { return AppError::from_text(std::string(text)); }

// Whether `dir`, as the client reached it, is the directory the host serves:
// the same file, however it was reached (a link, another mount of it). A copy
// of the directory is another file, though its control file names this host.
bool serves(const ControlHost& host, const std::string& dir) {
  // A host without a data directory accepts whatever directory the client names.
  const std::filesystem::path* served = host.data_directory();
  if (served == nullptr) return true;
  struct stat theirs {};
  struct stat ours {};
  // stat follows links, so a link to the served directory compares equal to it. Inode numbers are
  // unique only within one device, so both numbers must match. A path that cannot be examined
  // counts as a different directory.
  return ::stat(dir.c_str(), &theirs) == 0 && ::stat(served->c_str(), &ours) == 0 && theirs.st_dev == ours.st_dev &&
         theirs.st_ino == ours.st_ino;
}

// The caller of one request: the authenticated grant and who it acts as.
struct Caller {
  host::ControlGrant grant;
  // Kept beside the grant because the commit check for shared notes and the computer, workflow and
  // intelligence calls take the token itself, to authenticate it again later.
  std::string token;
  domain::Principal principal() const {
    // A grant without an agent is the local user's.
    return grant.agent ? domain::Principal::agent(*grant.agent) : domain::Principal::user();
  }
  // Being a terminal does not show in the principal, so whatever treats terminals differently has
  // to ask this as well.
  bool is_terminal() const { return grant.terminal.has_value(); }
};

// What the endpoint does with a command, by its action: whether a provider
// terminal may issue it (coordination, memory and the browsers it owns),
// whether the reply waits for the operation's result, and whether a start
// that asks for automatic routing is refused.
enum class TerminalUse : std::uint8_t { Refused, Allowed, BrowserWindows };
// The defaults describe an action that terminals may not issue, whose reply does not wait and
// whose routing is not looked at.
struct CommandDispatch {
  TerminalUse terminal = TerminalUse::Refused;
  bool awaits_result = false;
  bool refuses_routing = false;
};

// Sorts each action type into one row at compile time. An action named in no list reaches the
// static_assert and stops the build, so a new action cannot silently take the defaults.
struct DispatchOf {
  template <class A>
  static constexpr CommandDispatch of() {
    using Ac = Action;
    using T = TerminalUse;
    if constexpr (commands::kActionIn<A, Ac::SaveMemory, Ac::SaveSharedMemory, Ac::MessageAgent, Ac::ReportActivity,
                                      Ac::PostChannel, Ac::CloseWindow, Ac::SetBrowserProfile, Ac::CreateProfile,
                                      Ac::RenameProfile, Ac::DeleteProfile>) {
      return {T::Allowed, false, false};
    } else if constexpr (commands::kActionIn<A, Ac::BrowserOperation>) {
      return {T::Allowed, true, false};
    } else if constexpr (commands::kActionIn<A, Ac::OpenWindow>) {
      // The type alone cannot settle this one: the kind of window is known only from the request,
      // so terminal_may_issue looks at it.
      return {T::BrowserWindows, false, false};
    } else if constexpr (commands::kActionIn<A, Ac::CallConnector>) {
      return {T::Refused, true, false};
    } else if constexpr (commands::kActionIn<A, Ac::StartWorkflowJob>) {
      return {T::Refused, false, true};
    } else if constexpr (commands::kActionIn<A, Ac::CreateDesktop, Ac::DeleteDesktop, Ac::SwitchDesktop, Ac::RenameDesktop,
                              Ac::SetDesktopColor, Ac::SetDesktopAppearance, Ac::SetDesktopIntelligence,
                              Ac::SetLocalComputerAccess, Ac::SetDesktopLayout, Ac::SetDesktopWallpaper,
                              Ac::UpdateProvider, Ac::UpgradeProviderMajor, Ac::UpdateSettings, Ac::SetWorkflowPreset,
                              Ac::SetAgentConfig, Ac::SetAgentAccount, Ac::RenameAgent, Ac::DeleteAgent,
                              Ac::SetAgentArchived, Ac::CreateIndependentAgent, Ac::CreateDesktopAgent,
                              Ac::CreateIndependentAgentFromDefaults, Ac::CreateAgent, Ac::CreateTask, Ac::Delegate,
                              Ac::DelegateWorkflow, Ac::CancelAgent, Ac::SendMessage, Ac::StartWork,
                              Ac::StartWorkflowWork, Ac::AcknowledgeWorkflowJob, Ac::ArchiveWorkflowJob,
                              Ac::ActivateWorkflowJob, Ac::ReturnWork, Ac::CancelWork, Ac::CreateChannel,
                              Ac::SetChannelMembers, Ac::CreateTeam, Ac::SetTeamMembers, Ac::OpenDocument,
                              Ac::RenameWindow, Ac::UpdateNote, Ac::ArrangeWindow, Ac::SwapWindows, Ac::RequestForm,
                              Ac::UpdateForm, Ac::AnswerForm, Ac::RequestPermission, Ac::ApprovePermission,
                              Ac::UpsertAccount, Ac::RemoveAccount, Ac::UpsertConnector, Ac::RemoveConnector,
                              Ac::UpsertSkill, Ac::RemoveSkill, Ac::UpsertDevice, Ac::SetAccountHostBinding,
                              Ac::RevokeDevice, Ac::RemoveDevice, Ac::CreateSpace, Ac::UpdateSpace, Ac::SetSpaceLayout,
                              Ac::RemoveSpace, Ac::ShareSpace, Ac::UnshareSpace, Ac::SetSpaceDefaultAccount,
                              Ac::CreateSpaceAgent, Ac::SetAccountSharing, Ac::AddPerson, Ac::RenamePerson,
                              Ac::LinkDevice, Ac::SetDesktopRole>) {
      return {};
    } else {
      static_assert(commands::kUnclassified<A>, "say how the control endpoint dispatches this action");
    }
  }
};

// Indexed by the position of the action's alternative in its variant, so the entries have to stand
// in the variant's order.
constexpr auto kCommandDispatch = commands::action_table<DispatchOf>();

const CommandDispatch& command_dispatch(const Action& action) { return kCommandDispatch[action.v.index()]; }

// Decides from the table, and for OpenWindow from the window's kind: a terminal that opens a
// Browser window passes, any other kind is refused. CloseWindow passes here whatever the window,
// because which window it names can be judged only against the state, inside the commit.
bool terminal_may_issue(const Action& action) {
  switch (command_dispatch(action).terminal) {
    case TerminalUse::Allowed:
      return true;
    case TerminalUse::BrowserWindows:
      // std::get throws for another alternative, so BrowserWindows may be given in the table to
      // OpenWindow alone.
      return std::get<Action::OpenWindow>(action.v).kind == domain::WindowKind::Browser;
    case TerminalUse::Refused:
      return false;
  }
  return false;
}

// Refuses what the table rules out before anything executes, runs the command with a commit check
// where one is needed, then builds the reply. An awaited command answers with its receipt and
// results; any other gets an object that may also tell of a deletion or a delivery.
[[nodiscard]] Result run_command(ControlHost& host, const Caller& caller, commands::CommandEnvelope envelope) {
  const CommandDispatch& how = command_dispatch(envelope.action);
  // The std::get relies on refuses_routing being set for StartWorkflowJob only.
  if (how.refuses_routing && std::get<Action::StartWorkflowJob>(envelope.action.v).routing) {
    return std::unexpected(dispatch_error(kRoutingRefused));
  }
  if (caller.is_terminal() && !terminal_may_issue(envelope.action)) {
    return std::unexpected(dispatch_error(kTerminalCommandRefused));
  }
  // Everything the reply needs from the envelope is copied out here, since the envelope is moved
  // into the execution below and pointers into it, such as `message`, must not be used after that.
  const bool wait = how.awaits_result;
  const bool deletion = deletion::is_deletion(envelope.action);
  const auto* message = std::get_if<Action::MessageAgent>(&envelope.action.v);
  const std::optional<Uuid> recipient = message ? std::optional<Uuid>(message->agent) : std::nullopt;
  const Uuid command = envelope.id;

  // An agent's shared note needs its grant to hold at the commit, and a
  // provider terminal may close nothing but a browser window.
  CommandCheck check;
  if (std::holds_alternative<Action::SaveSharedMemory>(envelope.action.v) && caller.grant.agent) {
    // The grant was already checked on a state loaded earlier; this repeats the check on the state
    // being committed, so a grant that stopped holding in between refuses the note. Capturing by
    // reference works because host and caller outlive the execute call that runs the check.
    check = [&host, &caller](const domain::AppState& state, const commands::CommandEnvelope&) {
      return check_grant_preconditions(host, caller.token, state);
    };
  } else if (const auto* close = std::get_if<Action::CloseWindow>(&envelope.action.v); close && caller.is_terminal()) {
    // The window's identifier is captured by value because `close` points into the envelope, which
    // is moved away before the check runs.
    check = [window = close->window](const domain::AppState& state, const commands::CommandEnvelope&) {
      return check_terminal_window_close(state, window);
    };
  }
  // An empty check tests false and selects the plain call.
  auto receipt = check ? host.execute_command_with_check(caller.principal(), std::move(envelope), std::move(check))
                       : host.execute_command(caller.principal(), std::move(envelope));
  if (!receipt) return std::unexpected(std::move(receipt.error()));

  std::shared_ptr<const json::Array> result;
  if (wait) {
    auto outcome = host.wait_operation_result(command, kOperationResultWait);
    // A failed wait is returned in place of the receipt, although the command has been executed by
    // then.
    if (!outcome) return std::unexpected(std::move(outcome.error()));
    result = std::move(*outcome);
  }
  auto receipt_value = commands::receipt_to_value(*receipt);
  if (!receipt_value) return std::unexpected(std::move(receipt_value.error()));
  // Written from the table's values: a connector's or a browser's result may
  // be a megabyte.
  if (result) return AwaitedCommandReply{std::move(*receipt_value), std::move(result)};
  // Commands that do not wait still carry a `result` member, set to null, beside their receipt.
  json::Object reply;
  reply.push_back("receipt", std::move(*receipt_value));
  reply.push_back("result", json::Value());
  // A deletion whose files are still being removed says so, with how far
  // the removal has come and how to follow it.
  if (deletion) {
    if (auto going = host.deletion_going_on(command)) {
      reply.push_back("deletion", projects_deletion::deletion_going_on_answer(*going));
    }
  }
  if (recipient) {
    // Loaded afresh, so the delivery status is read from a state taken after the message was
    // committed.
    auto state = host.load_state();
    if (!state) return std::unexpected(std::move(state.error()));
    reply.push_back("delivery", std::string(message_delivery_status(host, **state, *recipient)));
  }
  return json::Value(std::move(reply));
}

// Hands the operation to its handler. `shared` must be set for every operation but a command,
// since the handlers that read the state dereference it unchecked.
[[nodiscard]] Result dispatch(ControlHost& host, const Caller& caller, Operation operation,
                std::shared_ptr<const domain::AppState> shared) {
  // A command lets go of the state it was authenticated on before it runs:
  // a commit takes the store's state over, rather than copy it, only when no
  // reader still shares it.
  if (std::holds_alternative<Operation::Command>(operation.v)) shared.reset();
  // Taken after the reset above, so it is null for a command and never left pointing at a released
  // state.
  const domain::AppState* read = shared.get();
  const std::optional<Uuid> agent = caller.grant.agent;
  // The operation is visited as non-const so that the envelope and the tool arguments can be moved
  // out of it.
  return std::visit(
      [&](auto& op) -> Result {
        using O = std::decay_t<decltype(op)>;
        if constexpr (std::is_same_v<O, Operation::TerminalInbox>) {
          return take_terminal_inbox(*read, caller.grant);
        } else if constexpr (std::is_same_v<O, Operation::SharedMemory>) {
          if (!agent) return std::unexpected(dispatch_error(kNotAnAgent));
          if (read->agent(*agent) == nullptr) return std::unexpected(dispatch_error(host::kAgentGone));
          return shared_notes::paginate_shared_notes(*read, *agent, op.request.before);
        } else if constexpr (std::is_same_v<O, Operation::Recall>) {
          if (!agent) return std::unexpected(dispatch_error(kNotAnAgent));
          return recall_message_page(*read, *agent, op.request.message, op.request.offset);
        } else if constexpr (std::is_same_v<O, Operation::Snapshot>) {
          if (agent) return std::unexpected(dispatch_error(kOnlyLocalUser));
          // The reply takes over the shared pointer, so the snapshot is not copied.
          return ReplyValue(std::move(shared));
        } else if constexpr (std::is_same_v<O, Operation::Command>) {
          return run_command(host, caller, std::move(op.envelope));
        } else if constexpr (std::is_same_v<O, Operation::Events>) {
          // An agent may read its own stream only: agent A asking for B is refused, while the
          // local user, who has no agent in the grant, may read either.
          if (agent && *agent != op.request.agent) return std::unexpected(dispatch_error(kOtherAgentsStream));
          return live_event_history(host, op.request.agent);
        } else if constexpr (std::is_same_v<O, Operation::Present>) {
          // The event is decoded in two steps, turned into a command and executed directly, so
          // run_command's table does not apply. The terminal refusal therefore stands here, and
          // the reply is the bare receipt with no `receipt` member around it.
          if (caller.is_terminal()) return std::unexpected(dispatch_error(kPresentFromTerminal));
          if (!agent) return std::unexpected(dispatch_error(kPresentNeedsAgent));
          auto activity = json::from_value<host_projects::FormActivity>(op.request.event);
          if (!activity) return std::unexpected(std::move(activity.error()));
          auto event = agui::decode_form_presentation(*activity);
          if (!event) return std::unexpected(std::move(event.error()));
          auto envelope = forms::form_activity_command(*agent, *event);
          if (!envelope) return std::unexpected(std::move(envelope.error()));
          auto receipt = host.execute_command(domain::Principal::agent(*agent), std::move(*envelope));
          if (!receipt) return std::unexpected(std::move(receipt.error()));
          auto answer = commands::receipt_to_value(*receipt);
          if (!answer) return std::unexpected(std::move(answer.error()));
          return ReplyValue(std::move(*answer));
        } else if constexpr (std::is_same_v<O, Operation::Team>) {
          if (!agent) return std::unexpected(dispatch_error(kNotAnAgent));
          return team_view(host, *read, *agent, op.request.after);
        } else if constexpr (std::is_same_v<O, Operation::Context>) {
          if (!agent) return std::unexpected(dispatch_error(kNotAnAgent));
          auto text = agent_context_reply(host, *read, *agent, caller.is_terminal());
          if (!text) return std::unexpected(std::move(text.error()));
          return ReplyValue(WrittenValue{std::move(*text)});
        } else if constexpr (std::is_same_v<O, Operation::ConnectorTools>) {
          if (!agent) return std::unexpected(dispatch_error(kNotAnAgent));
          auto text = connector_tools_reply(host, *read, *agent, op.request.connector, op.request.from);
          if (!text) return std::unexpected(std::move(text.error()));
          return ReplyValue(WrittenValue{std::move(*text)});
        } else if constexpr (std::is_same_v<O, Operation::Computer>) {
          auto done = host.computer(caller.principal(), caller.token, op.request.tool,
                                    std::move(op.request.arguments.as_object()));
          if (!done) return std::unexpected(std::move(done.error()));
          return ReplyValue(std::move(*done));
        } else if constexpr (std::is_same_v<O, Operation::Workflow>) {
          auto answer = host.workflow(caller.principal(), caller.is_terminal(), op.request, caller.token);
          if (!answer) return std::unexpected(std::move(answer.error()));
          return ReplyValue(std::move(*answer));
        } else {
          // Keeps a newly added operation from being taken for an intelligence request: it fails
          // to compile until it has its own branch.
          static_assert(std::is_same_v<O, Operation::Intelligence>);
          // The gate authenticates the token again before its answer leaves.
          auto answer = host.intelligence(caller.principal(), caller.token, op.request);
          if (!answer) return std::unexpected(std::move(answer.error()));
          return ReplyValue(std::move(*answer));
        }
      },
      operation.v);
}

}  // namespace

// Checks run from cheapest to most dependent: the body, the host, the directory, the token, then
// the grant against the state. A client that reached another directory's host is thus told so, not
// that its token is unknown.
[[nodiscard]] Result handle_control_request(std::string_view body, const std::weak_ptr<ControlHost>& weak) {
  auto request = request_from_slice(body);
  if (!request) return std::unexpected(dispatch_error(kInvalidRequest));
  // The locked pointer keeps the host alive until the reply is built, which the references passed
  // down from here depend on.
  std::shared_ptr<ControlHost> host = weak.lock();
  if (!host) return std::unexpected(dispatch_error(kShuttingDown));
  if (request->data_dir && !serves(*host, *request->data_dir)) return std::unexpected(dispatch_error(kOtherDataDirectory));
  auto grant = host->authority().authenticate(request->token);
  if (!grant) return std::unexpected(std::move(grant.error()));
  // The local user's grant is valid whatever the state holds, and a command
  // reads the state in its own commit: only the other requests look at it.
  std::shared_ptr<const domain::AppState> state;
  // An agent's command is loaded and validated here too, and then dispatch lets the state go. Only
  // the local user's command skips this and passes a null state on.
  if (grant->agent || !std::holds_alternative<Operation::Command>(request->operation.v)) {
    auto loaded = host->load_state();
    if (!loaded) return std::unexpected(std::move(loaded.error()));
    if (auto valid = host::validate_control_grant(*host, **loaded, *grant, false); !valid) {
      return std::unexpected(std::move(valid.error()));
    }
    state = std::move(*loaded);
  }
  return dispatch(*host, Caller{std::move(*grant), request->token}, std::move(request->operation), std::move(state));
}

}  // namespace zintu::control
