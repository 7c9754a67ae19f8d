// The command commit: one transaction that checks, authorises, applies and
// records one command, or answers a repeat with its stored receipt.
#include <type_traits>
#include <variant>

#include "zintu/access/access.h"
#include "zintu/json/writer.h"
#include "zintu/store/receipts.h"
#include "zintu/store/store.h"

#include "store/state_change.h"

namespace zintu::store {
namespace {

using commands::Action;

// Compares types exactly, so a const or reference type matches none of its plain forms; callers
// pass a decayed T. An empty list gives false.
template <class T, class... U>
constexpr bool kOneOf = (std::is_same_v<T, U> || ...);

// Searches linearly for the item with this id and gives its desktop. An unknown id gives nullopt
// instead of an error, so the caller can't tell it from an action that has no desktop scope.
template <class List>
std::optional<Uuid> desktop_of(const List& list, Uuid id) {
  for (const auto& item : list) {
    if (item.id == id) return item.desktop;
  }
  return std::nullopt;
}

// The body of a "command" row: {"principal":…,"envelope":…}, the envelope
// being the payload's bytes.
std::string command_event_body(std::string_view principal, std::string_view payload) {
  std::string body;
  // The fixed text takes 26 bytes and the quotes round the principal 2, so 32 spares a second
  // allocation unless escapes lengthen the principal; the string then simply grows.
  body.reserve(payload.size() + principal.size() + 32);
  body += R"({"principal":)";
  json::write_string(body, principal);
  body += R"(,"envelope":)";
  // Spliced in unescaped, so the payload must already be one complete JSON value; commit_command
  // passes the output of envelope_to_json. The principal is plain text and therefore goes through
  // write_string.
  body += payload;
  body += '}';
  return body;
}

// A device repeating a command is checked again for the action's rights.
[[nodiscard]] std::expected<void, AppError> authorize_device_replay(const Rules& rules, const domain::AppState& state, Uuid device,
                                                      const Action& action, const std::optional<std::string>& desktop) {
  // These actions are checked without a desktop even when the receipt row stores one, as it can
  // for the two agent creations, whose scope command_desktop takes from the action.
  const bool own_check = access::is_settings_action(action) || std::holds_alternative<Action::CreateIndependentAgent>(action.v) ||
                         std::holds_alternative<Action::CreateDesktopAgent>(action.v);
  if (own_check) return rules.authorize_device_replay(state, device, action, std::nullopt);
  // command_desktop gives these two no desktop, so their receipts would fail the scope test below.
  // Nothing more is asked of them here; commit_command has already run rules.authorize on the
  // repeat.
  if (std::holds_alternative<Action::SetAccountSharing>(action.v) ||
      std::holds_alternative<Action::RenamePerson>(action.v)) {
    return {};
  }
  // The scope is the one recorded when the command was applied, not one looked up now. The entity
  // the action names may have been removed since, and a lookup in the current state would then
  // find nothing.
  if (!desktop) return fail("receipt has no device scope");
  auto scope = Uuid::parse(*desktop);
  if (!scope) return std::unexpected(std::move(scope.error()));
  return rules.authorize_device_replay(state, device, action, *scope);
}

// The answer to a repeated command identifier: the stored receipt, when the
// same principal sent the same payload.
[[nodiscard]] std::expected<commands::Receipt, AppError> replay(const Rules& rules, const domain::AppState& state,
                                                  const domain::Principal& principal, std::string_view principal_text,
                                                  std::string_view payload, const commands::CommandEnvelope& envelope,
                                                  const ReceiptRow& row) {
  // Compared as values: the stored payload is decoded and written again, so
  // that its spacing and key order do not matter.
  bool same = row.principal == principal_text;
  // The stored payload is decoded only once the principal matches. Both sides of the comparison
  // then come from envelope_to_json, and a stored payload that no longer decodes counts as a
  // conflict.
  if (same) {
    auto stored = commands::command_envelope_from_slice(row.payload);
    std::string again;
    if (stored) commands::envelope_to_json(*stored, again);
    same = stored && again == payload;
  }
  if (!same) return fail("command ID reused with conflicting principal or payload");
  if (principal.kind == domain::Principal::Kind::Device) {
    if (auto r = authorize_device_replay(rules, state, principal.id, envelope.action, row.desktop); !r) {
      return std::unexpected(std::move(r.error()));
    }
  }
  auto receipt = commands::receipt_from_slice(row.body);
  if (!receipt) return std::unexpected(AppError::wrap(std::move(receipt.error()), "corrupt receipt"));
  // Holds the row to what commit_command stores: the same id, replayed false, and a revision the
  // state has reached. With the state at revision 40, a receipt for 41 is refused.
  if (receipt->id != envelope.id || receipt->revision > state.revision || receipt->replayed) {
    return fail("corrupt receipt identity or revision");
  }
  // A repeat hands out no effects, or the caller would get them a second time. Both changes touch
  // only the decoded copy; the stored row stays as it is, with replayed false.
  receipt->effects.clear();
  receipt->replayed = true;
  return std::move(*receipt);
}

// The actions whose removed entities are scrubbed from the journal.
bool removes_entities(const Action& action) {
  // A true result makes commit_command copy the whole state before the edit, so an action belongs
  // here only if the journal scrub needs that earlier state.
  return std::holds_alternative<Action::DeleteDesktop>(action.v) ||
         std::holds_alternative<Action::DeleteAgent>(action.v) || std::holds_alternative<Action::RemoveSpace>(action.v);
}

}  // namespace

// Finds the desktop a command acts on: named by the action itself, or looked up through the agent,
// task, window or other entity it names. The state must be the one before the action is applied,
// since the action may remove that entity. The result goes into the receipt row, where a device's
// repeat is checked against it.
std::optional<Uuid> command_desktop(const domain::AppState& state, const Action& action) {
  return std::visit(
      [&state](const auto& a) -> std::optional<Uuid> {
        using A = std::decay_t<decltype(a)>;
        using Ac = Action;
        // The choice is made at compile time because the alternatives have different fields:
        // a.desktop need only exist for the types listed here.
        if constexpr (kOneOf<A, Ac::SwitchDesktop, Ac::RenameDesktop, Ac::SetDesktopColor, Ac::SetDesktopAppearance,
                             Ac::SetDesktopIntelligence, Ac::SetLocalComputerAccess, Ac::SetDesktopLayout,
                             Ac::SetDesktopWallpaper, Ac::CreateIndependentAgent, Ac::CreateDesktopAgent,
                             Ac::CreateIndependentAgentFromDefaults, Ac::CreateAgent, Ac::CreateTask, Ac::CreateChannel,
                             Ac::CreateTeam, Ac::OpenDocument, Ac::OpenWindow, Ac::CreateProfile, Ac::CreateSpace,
                             Ac::AddPerson, Ac::SetDesktopRole>) {
          return a.desktop;
        } else if constexpr (kOneOf<A, Ac::SaveMemory, Ac::SaveSharedMemory, Ac::SetAgentConfig, Ac::SetAgentAccount,
                                    Ac::RenameAgent, Ac::SetAgentArchived, Ac::CancelAgent, Ac::SendMessage,
                                    Ac::MessageAgent, Ac::ReportActivity, Ac::RequestForm, Ac::RequestPermission,
                                    Ac::CallConnector>) {
          return desktop_of(state.agents, a.agent);
        } else if constexpr (kOneOf<A, Ac::Delegate, Ac::DelegateWorkflow, Ac::StartWork, Ac::StartWorkflowWork,
                                    Ac::StartWorkflowJob, Ac::AcknowledgeWorkflowJob, Ac::ArchiveWorkflowJob,
                                    Ac::ActivateWorkflowJob>) {
          // Work is scoped by the agent that hands it out, so the parent's desktop counts.
          return desktop_of(state.agents, a.parent);
        } else if constexpr (kOneOf<A, Ac::ReturnWork, Ac::CancelWork>) {
          return desktop_of(state.tasks, a.task);
        } else if constexpr (kOneOf<A, Ac::SetChannelMembers, Ac::PostChannel>) {
          return desktop_of(state.channels, a.channel);
        } else if constexpr (kOneOf<A, Ac::SetTeamMembers>) {
          return desktop_of(state.teams, a.team);
        } else if constexpr (kOneOf<A, Ac::CloseWindow, Ac::RenameWindow, Ac::UpdateNote, Ac::ArrangeWindow,
                                    Ac::SwapWindows, Ac::SetBrowserProfile, Ac::BrowserOperation>) {
          return desktop_of(state.windows, a.window);
        } else if constexpr (kOneOf<A, Ac::RenameProfile, Ac::DeleteProfile>) {
          return desktop_of(state.profiles, a.profile);
        } else if constexpr (kOneOf<A, Ac::UpdateForm, Ac::AnswerForm, Ac::ApprovePermission>) {
          return desktop_of(state.forms, a.form);
        } else if constexpr (kOneOf<A, Ac::UpdateSpace, Ac::SetSpaceLayout, Ac::RemoveSpace, Ac::ShareSpace,
                                    Ac::UnshareSpace, Ac::SetSpaceDefaultAccount, Ac::CreateSpaceAgent>) {
          return desktop_of(state.spaces, a.space);
        } else {
          // An action type added to the variant but to none of these lists stops the build here,
          // instead of silently getting no scope. For the types listed, a device's command passes
          // commit_command only if it is a settings action, SetAccountSharing or RenamePerson.
          static_assert(kOneOf<A, Ac::CreateDesktop, Ac::DeleteDesktop, Ac::DeleteAgent, Ac::UpdateProvider,
                               Ac::UpgradeProviderMajor, Ac::UpdateSettings, Ac::SetWorkflowPreset, Ac::UpsertAccount,
                               Ac::RemoveAccount, Ac::UpsertConnector, Ac::RemoveConnector, Ac::UpsertSkill,
                               Ac::RemoveSkill, Ac::UpsertDevice, Ac::SetAccountHostBinding, Ac::RevokeDevice,
                               Ac::RemoveDevice, Ac::SetAccountSharing, Ac::RenamePerson, Ac::LinkDevice>,
                        "every action has its desktop scope");
          return std::nullopt;
        }
      },
      action.v);
}

// Nothing is kept unless change->commit() at the end succeeds; each earlier return leaves without
// it, including the successful answer to a repeat. The caller may act on the receipt's effects
// only after this has returned a receipt.
[[nodiscard]] std::expected<commands::Receipt, AppError> commit_command(Store& store, const domain::Principal& principal,
                                                          commands::CommandEnvelope envelope,
                                                          const PreApplyCheck& pre_apply_check) {
  const Rules& rules = store.rules();
  Connection& conn = store.connection();

  // The checks up to the size limit need no state, so a malformed command is refused before a
  // transaction is begun.
  if (envelope.id.is_nil()) return fail("nil command ID");
  if (auto r = rules.check_fields(envelope.action); !r) return std::unexpected(std::move(r.error()));
  std::string payload;
  payload.reserve(128);
  commands::envelope_to_json(envelope, payload);
  // Measures the envelope as written again here, not the bytes the sender used. A payload of
  // exactly kMaxBodyBytes still passes.
  if (payload.size() > kMaxBodyBytes) return fail("command exceeds 1 MiB");
  const std::string principal_id = access::principal_to_string(principal);

  auto change = StateChange::begin(store);
  if (!change) return std::unexpected(std::move(change.error()));
  const domain::AppState& loaded = change->original();
  // Runs before the receipt lookup, so a repeat too must be authorised against the current state
  // before it learns anything about the stored command.
  if (auto r = rules.authorize(loaded, principal, envelope); !r) return std::unexpected(std::move(r.error()));

  auto stored = find_receipt(conn, envelope.id);
  if (!stored) return std::unexpected(std::move(stored.error()));
  // A repeat ends here: the action is not applied again, the revision stays, and pre_apply_check
  // is not asked.
  if (*stored) return replay(rules, loaded, principal, principal_id, payload, envelope, **stored);

  if (pre_apply_check) {
    if (auto r = pre_apply_check(loaded, envelope); !r) return std::unexpected(std::move(r.error()));
  }
  // Must be found before the edit. After RemoveSpace is applied, for example, the space is no
  // longer in the state and its desktop could not be looked up.
  const std::optional<Uuid> desktop = command_desktop(loaded, envelope.action);
  // Taken now because the validation below compares against the earlier state, which edit() takes
  // away.
  const apply::StateBeforeCommand loaded_shape = apply::StateBeforeCommand::of(loaded);
  std::optional<domain::AppState> before;
  // A full copy of the state is costly, so it is made only for the actions whose journal scrub
  // needs both the old and the new state.
  if (removes_entities(envelope.action)) before = loaded;
  domain::AppState& state = change->edit();  // `loaded` is gone from here on
  // Comes before the action is applied, so that the receipt below is stamped with this command's
  // own revision.
  if (auto r = next_revision(state); !r) return std::unexpected(std::move(r.error()));

  auto receipt = rules.apply_action(state, principal, envelope);
  if (!receipt) return std::unexpected(std::move(receipt.error()));
  // The receipt answers this command at the revision it produced, whatever
  // the reducer filled in; the journal verification holds it to that.
  receipt->id = envelope.id;
  receipt->revision = state.revision;
  // replay() treats a stored receipt with this flag set as corrupt, so it must be false before the
  // receipt is written.
  receipt->replayed = false;
  if (auto r = rules.resolve_agent_accounts(state, principal, envelope, *receipt); !r) {
    return std::unexpected(std::move(r.error()));
  }
  rules.record_account_usage(state, principal, *receipt);
  if (before) {
    // Works on the same connection as the writes below, so the scrub belongs to the same
    // transaction as the removal.
    if (auto r = rules.scrub_deleted_journal(conn, *before, state); !r) return std::unexpected(std::move(r.error()));
  }
  // Done before the validation, so that the memories it changes are checked with the rest of the
  // state.
  const std::size_t first_taken = rules.sync_agent_memories(state);
  const auto check = [&](const apply::CheckedState* checked) {
    return rules.validate_command_result(state, envelope, *receipt, loaded_shape, first_taken, checked);
  };
  if (auto r = change->validate(check); !r) {
    return std::unexpected(AppError::wrap(std::move(r.error()), "command validation failed"));
  }
  // Without this, a device could store a receipt with no desktop, and authorize_device_replay
  // would later refuse its repeat. The exemptions match the actions that function lets through
  // without a stored scope.
  if (principal.kind == domain::Principal::Kind::Device && !desktop && !access::is_settings_action(envelope.action) &&
      !std::holds_alternative<Action::SetAccountSharing>(envelope.action.v) &&
      !std::holds_alternative<Action::RenamePerson>(envelope.action.v)) {
    return fail("device command lacks desktop scope");
  }

  // Must come before the receipt row is built, which moves the payload away.
  if (auto r = change->write("command", command_event_body(principal_id, payload)); !r) {
    return std::unexpected(std::move(r.error()));
  }
  std::string body;
  body.reserve(128);
  commands::receipt_to_json(*receipt, body);
  ReceiptRow row{envelope.id, principal_id, std::nullopt, std::move(payload), std::move(body)};
  if (desktop) row.desktop = desktop->to_string();
  if (auto r = insert_receipt(conn, row); !r) return std::unexpected(std::move(r.error()));
  // Only a command with effects gets a pending outcome, written in the same transaction as its
  // receipt, so neither can exist without the other after a commit.
  if (!receipt->effects.empty()) {
    if (auto r = insert_pending_outcome(conn, envelope.id); !r) return std::unexpected(std::move(r.error()));
  }
  // The receipt is handed out, effects included, only after the commit succeeded; a failed commit
  // returns the error alone.
  if (auto r = change->commit(); !r) return std::unexpected(std::move(r.error()));
  return std::move(*receipt);
}

}  // namespace zintu::store
