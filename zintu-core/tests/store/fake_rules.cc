/*
 * Plays the command rules on a domain::AppState with fixed ids, so that tests can predict states,
 * receipts and errors. Hooks that apply something change the state they are given in place, and
 * validate_state judges the result separately. Most hooks log their name through ran() before they
 * test a knob or the state, so a refused call is in the log too. The hooks are const and log into
 * mutable members without a lock, so logging calls on one instance must not overlap between
 * threads.
 */
#include "store/fake_rules.h"

#include <memory>

#include "validation/state_index.h"

namespace zintu::store::testing {

using spaces::AccountDevice;
using spaces::AccountSpaceShare;

// Fixed so that separate processes agree: the crash test's child renames this desktop in a store
// that its parent opened first.
Uuid FakeRules::desktop_id() { return Uuid::parse("11111111-1111-4111-8111-111111111111").value(); }

Uuid FakeRules::agent_id() { return Uuid::parse("22222222-2222-4222-8222-222222222222").value(); }

Uuid FakeRules::person_id() { return Uuid::parse("33333333-3333-4333-8333-333333333333").value(); }

Uuid FakeRules::device_id() { return Uuid::parse("44444444-4444-4444-8444-444444444444").value(); }

// The desktop and the agent point at each other, and active_desktop names that same desktop.
// Change these ids together: validate_state notices an agent without its desktop, but not a wrong
// main_agent or active_desktop.
domain::AppState FakeRules::initial_state() const {
  domain::AppState s;
  s.active_desktop = desktop_id();
  domain::Desktop d;
  d.id = desktop_id();
  d.name = "Home";
  d.main_agent = agent_id();
  s.desktops.push_back(d);
  domain::Agent a;
  a.id = agent_id();
  a.desktop = desktop_id();
  a.name = "Main";
  s.agents.push_back(a);
  // Switched off, this gives a state without people, the one case in which migrate_to_spaces has
  // work to do.
  if (with_people) {
    domain::Person p;
    p.id = person_id();
    p.name = "Host";
    p.host = true;
    s.people.push_back(p);
  }
  domain::Device dev;
  dev.id = device_id();
  dev.name = "Phone";
  s.devices.push_back(dev);
  return s;
}

std::expected<void, AppError> FakeRules::validate_state(const domain::AppState& s) const {
  ran("validate_state");
  // Agents are checked before desktop names, so a state that breaks both rules reports the missing
  // desktop.
  for (const domain::Agent& a : s.agents) {
    if (s.desktop(a.desktop) == nullptr) return std::unexpected(AppError::from_text("agent desktop missing"));
  }
  for (const domain::Desktop& d : s.desktops) {
    if (d.name == "invalid") return std::unexpected(AppError::from_text("desktop name is invalid"));
  }
  return {};
}

std::expected<apply::CheckNotes, AppError> FakeRules::validate_state_noting(const domain::AppState& s,
                                                                           const apply::CheckedState* before) const {
  // One object for the whole process, compared by pointer below: other notes count as not given,
  // even with equal content.
  static const auto noted = std::make_shared<const validation::MessageIds>();
  // Recorded before the check, so a state that fails still adds an entry. Without a previous state
  // the entry is false.
  given_notes.push_back(before != nullptr && before->notes.messages == noted);
  // Goes through validate_state, so the log shows that name and none for this method.
  if (auto r = validate_state(s); !r) return std::unexpected(std::move(r.error()));
  return apply::CheckNotes{noted};
}

std::expected<void, AppError> FakeRules::check_fields(const Action& action) const {
  ran("check_fields");
  // Just this exact name fails, and with the text that validate_text uses for its bounds. Other
  // actions make get_if return null and pass.
  if (const auto* r = std::get_if<Action::RenameDesktop>(&action.v); r != nullptr && r->name == "bad field") {
    return std::unexpected(AppError::from_text("text exceeds bounds or contains null bytes"));
  }
  return {};
}

std::expected<void, AppError> FakeRules::authorize(const domain::AppState& s, const domain::Principal& principal,
                                                   const commands::CommandEnvelope&) const {
  ran("authorize");
  // Tested first, so a denied call reports "access denied" even for an unknown agent.
  if (denied) return std::unexpected(AppError::from_text("access denied"));
  // An agent loses access once DeleteAgent has removed it from the state. Principals of other
  // kinds are not looked up.
  if (principal.kind == domain::Principal::Kind::Agent && s.agent(principal.id) == nullptr) {
    return std::unexpected(AppError::from_text("unknown principal"));
  }
  return {};
}

std::expected<void, AppError> FakeRules::authorize_device_replay(const domain::AppState&, Uuid, const Action&,
                                                                 std::optional<Uuid> desktop) const {
  ran("authorize_device_replay");
  // Stored before the denial, so a test can read it after a refused call too. A call without a
  // desktop clears the earlier value.
  replay_desktop = desktop;
  if (device_replay_denied) return std::unexpected(AppError::from_text("Device is not allowed on this desktop"));
  return {};
}

std::expected<commands::Receipt, AppError> FakeRules::apply_action(domain::AppState& s, const domain::Principal&,
                                                                   const commands::CommandEnvelope& envelope) const {
  ran("apply_action");
  // Carries the revision the state has on entry; nothing here raises it.
  commands::Receipt receipt{envelope.id, s.revision, {}, {}, false};
  const Action& action = envelope.action;
  if (const auto* r = std::get_if<Action::RenameDesktop>(&action.v)) {
    domain::Desktop* d = s.desktop(r->desktop);
    if (d == nullptr) return std::unexpected(AppError::from_text("Desktop is unavailable"));
    // The name is not judged here: renaming to "invalid" succeeds, and it is validate_state that
    // refuses the state afterwards.
    d->name = r->name;
  } else if (const auto* c = std::get_if<Action::CreateDesktop>(&action.v)) {
    domain::Desktop d;
    // A fresh id on each call, so the receipt's created list is how a caller learns it.
    d.id = new_id();
    d.name = c->name;
    d.main_agent = agent_id();
    s.desktops.push_back(d);
    receipt.created.push_back(domain::EntityId::of(domain::EntityId::Kind::Desktop, d.id));
  } else if (const auto* m = std::get_if<Action::SendMessage>(&action.v)) {
    domain::Agent* a = s.agent(m->agent);
    if (a == nullptr) return std::unexpected(AppError::from_text("agent missing"));
    a->status = domain::AgentStatus::Running;
    // The command's id becomes the run id, which later runtime events must name. A second message
    // replaces it, so reports of the earlier run turn stale.
    a->run = envelope.id;
    receipt.effects.push_back(commands::Effect{commands::Effect::StartAgent{a->id, Uuid(), envelope.id, m->body}});
  } else if (const auto* del = std::get_if<Action::DeleteAgent>(&action.v)) {
    // An unknown agent removes nothing and still yields a receipt.
    s.agents.erase_if([&](const domain::Agent& a) { return a.id == del->agent; });
  }
  return receipt;
}

std::expected<void, AppError> FakeRules::resolve_agent_accounts(domain::AppState&, const domain::Principal&,
                                                                const commands::CommandEnvelope&,
                                                                const commands::Receipt&) const {
  ran("resolve_agent_accounts");
  return {};
}

void FakeRules::record_account_usage(domain::AppState&, const domain::Principal&, const commands::Receipt&) const {
  ran("record_account_usage");
}

std::expected<void, AppError> FakeRules::scrub_deleted_journal(Connection&, const domain::AppState& before,
                                                               const domain::AppState& after) const {
  ran("scrub_deleted_journal");
  // Deleting the only agent of the initial state gives {1, 0}.
  scrub_sizes = {before.agents.size(), after.agents.size()};
  return {};
}

std::size_t FakeRules::sync_agent_memories(domain::AppState& s) const {
  ran("sync_agent_memories");
  // Leaves the state as it is; the count lets a test set the result through the messages it puts
  // in.
  return s.messages.size();
}

std::expected<void, AppError> FakeRules::apply_runtime_event(domain::AppState& s, const RuntimeEvent& event) const {
  ran("apply_runtime_event");
  // Needs at least one desktop. The name is changed before the event is looked at, so the next
  // validate_state fails whatever the event was.
  if (break_state_in_runtime) s.desktops[0].name = "invalid";
  if (const auto* started = std::get_if<RuntimeEvent::AgentStarted>(&event.v)) {
    domain::Agent* a = s.agent(started->agent);
    if (a == nullptr) return std::unexpected(AppError::from_text("agent missing"));
    // An agent without a run matches no started run. The state stays unchanged, so the same start
    // can be reported twice, as the crash test does.
    if (a->run != started->run) return std::unexpected(AppError::from_text("stale or inactive agent run"));
  } else if (const auto* finished = std::get_if<RuntimeEvent::AgentFinished>(&event.v)) {
    domain::Agent* a = s.agent(finished->agent);
    if (a == nullptr) return std::unexpected(AppError::from_text("agent missing"));
    if (a->run != finished->run) return std::unexpected(AppError::from_text("stale or inactive agent run"));
    a->status = domain::AgentStatus::Completed;
    // Clearing the run makes a second report of the same end stale.
    a->run.reset();
  } else if (const auto* gone = std::get_if<RuntimeEvent::AgentFilesDeleted>(&event.v)) {
    // The reverse of the other events: the agent must already be gone from the state.
    if (s.agent(gone->agent) != nullptr) return std::unexpected(AppError::from_text("agent still exists"));
  }
  return {};
}

std::expected<bool, AppError> FakeRules::migrate_to_spaces(domain::AppState& s) const {
  ran("migrate_to_spaces");
  // True means the state was changed. A second call finds the host and returns false.
  if (!s.people.empty()) return false;
  domain::Person p;
  p.id = person_id();
  p.name = "Host";
  p.host = true;
  s.people.push_back(p);
  return true;
}

std::expected<void, AppError> FakeRules::validate_text(std::string_view text, std::size_t max_bytes,
                                                       bool required) const {
  // The limit counts bytes and is inclusive: with max_bytes 4, "Desk" passes and a fifth byte is
  // refused.
  if (text.size() > max_bytes || text.find('\0') != std::string_view::npos) {
    return std::unexpected(AppError::from_text("text exceeds bounds or contains null bytes"));
  }
  // Empty text also has no character to find, so it is blank. When not required, blank text
  // passes.
  if (required && text.find_first_not_of(" \t\r\n") == std::string_view::npos) {
    return std::unexpected(AppError::from_text("required text is blank"));
  }
  return {};
}

DirectoryGrants FakeRules::directory_grants_view(const domain::AppState& s) const {
  return s.provider_accounts.directory_grants;
}

std::expected<void, AppError> FakeRules::reconcile_account_people(domain::AppState&,
                                                                  std::span<const AccountDevice> devices,
                                                                  const DirectoryGrants&) const {
  ran("reconcile_account_people");
  // Counted before the knob is tested, so the number is there after a failure as well.
  reconciled_devices = devices.size();
  if (reconcile_error) return std::unexpected(AppError::from_text("host person missing"));
  return {};
}

std::expected<void, AppError> FakeRules::apply_account_space_shares(domain::AppState&,
                                                                    std::span<const AccountSpaceShare>) const {
  ran("apply_account_space_shares");
  return {};
}

std::expected<domain::ProviderAccountOwner, AppError> FakeRules::account_identity_for_device(const domain::AppState& s,
                                                                                             Uuid device, Uuid) const {
  // Sharing counts as disabled while the state has no account_host. The device is not looked up,
  // so an id unknown to the state also gets an owner.
  if (!s.account_host) return std::unexpected(AppError::from_text("account sharing is disabled"));
  return domain::ProviderAccountOwner{s.account_host->id, "user-" + device.to_string()};
}

// The test's own set decides; the state is not consulted.
bool FakeRules::account_in_use(const domain::AppState&, Uuid account) const { return busy_accounts.contains(account); }

std::expected<void, AppError> FakeRules::share_guest_account(domain::AppState&, Uuid, std::string_view) const {
  ran("share_guest_account");
  return {};
}

// Keeps call order and repeats, so tests can compare whole sequences.
void FakeRules::ran(std::string name) const { calls.push_back(std::move(name)); }

}  // namespace zintu::store::testing
