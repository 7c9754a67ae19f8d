/*
 * Provides a fixed, small starting state and a set of rules in which the checks pass and most
 * hooks do nothing. Commands take effect in apply_action, which changes the state it is given or
 * puts effects into the receipt, and returns an error for an action it does not handle. The ids in
 * TestIds tie the records of the starting state together and let a test name them. The rules
 * object has no data of its own, so whatever one call leaves for the next is in the state.
 */
#include "host/test_rules.h"

namespace zintu::host::testing {

// Each id is parsed from a constant on every call, so a test and initial_state agree on a record
// without sharing a variable. The six literals differ, so an id of one kind never matches another.
Uuid TestIds::desktop() { return Uuid::parse("11111111-1111-4111-8111-111111111111").value(); }

Uuid TestIds::agent() { return Uuid::parse("22222222-2222-4222-8222-222222222222").value(); }

Uuid TestIds::space() { return Uuid::parse("33333333-3333-4333-8333-333333333333").value(); }

Uuid TestIds::device() { return Uuid::parse("44444444-4444-4444-8444-444444444444").value(); }

Uuid TestIds::person() { return Uuid::parse("55555555-5555-4555-8555-555555555555").value(); }

Uuid TestIds::window() { return Uuid::parse("66666666-6666-4666-8666-666666666666").value(); }

// The records refer to each other by id: the desktop names its main agent, while the agent, space
// and window name the desktop. A change to one of these links must be made at both ends.
domain::AppState TestRules::initial_state() const {
  domain::AppState s;
  s.active_desktop = TestIds::desktop();
  s.desktops.push_back({.id = TestIds::desktop(), .name = "Home", .main_agent = TestIds::agent()});
  domain::Agent agent;
  agent.id = TestIds::agent();
  agent.desktop = TestIds::desktop();
  agent.name = "Main";
  s.agents.push_back(agent);
  domain::Person person;
  person.id = TestIds::person();
  person.name = "Host";
  person.host = true;
  s.people.push_back(person);
  domain::Space space;
  space.id = TestIds::space();
  space.desktop = TestIds::desktop();
  space.name = "Home";
  // This is the state's only space, and it is marked as the default.
  space.default_ = true;
  s.spaces.push_back(space);
  s.devices.push_back({.id = TestIds::device(), .name = "Phone"});
  s.windows.push_back({.id = TestIds::window(), .desktop = TestIds::desktop(), .owner = TestIds::agent()});
  return s;
}

// A value-initialised std::expected<void, ...> means success, so `return {}` here and below
// accepts any input.
std::expected<void, AppError> TestRules::validate_state(const domain::AppState&) const { return {}; }

std::expected<void, AppError> TestRules::check_fields(const commands::Action&) const { return {}; }

// Any principal may run any command, so a refusal seen in a test that uses these rules does not
// come from authorization.
std::expected<void, AppError> TestRules::authorize(const domain::AppState&, const domain::Principal&,
                                                   const commands::CommandEnvelope&) const {
  return {};
}

std::expected<void, AppError> TestRules::authorize_device_replay(const domain::AppState&, Uuid, const commands::Action&,
                                                                 std::optional<Uuid>) const {
  return {};
}

std::expected<commands::Receipt, AppError> TestRules::apply_action(domain::AppState& state, const domain::Principal&,
                                                                   const commands::CommandEnvelope& envelope) const {
  using commands::Action;
  using commands::Effect;
  // The revision is copied from the state as passed in; nothing in this method raises it.
  commands::Receipt receipt{.id = envelope.id, .revision = state.revision};
  const Action& action = envelope.action;
  if (const auto* create = std::get_if<Action::CreateDesktop>(&action.v)) {
    // The id is new on each call, so a caller has to learn it from receipt.created.
    const Uuid id = new_id();
    state.desktops.push_back({.id = id, .name = create->name});
    receipt.created.push_back(domain::EntityId::of(domain::EntityId::Kind::Desktop, id));
  } else if (const auto* config = std::get_if<Action::SetAgentConfig>(&action.v)) {
    // An unknown agent is passed over: the state stays as it was and the command still succeeds.
    if (domain::Agent* agent = state.agent(config->agent)) agent->config = config->config;
  } else if (const auto* change = std::get_if<Action::SetSpaceDefaultAccount>(&action.v)) {
    // An unknown space changes nothing and is not an error.
    for (domain::Space& space : state.spaces) {
      if (space.id != change->space) continue;
      // With an account the provider's entry is set or replaced; without one the entry is removed.
      if (change->account) {
        space.default_accounts[change->provider] = *change->account;
      } else {
        space.default_accounts.erase(change->provider);
      }
    }
  } else if (const auto* close = std::get_if<Action::CloseWindow>(&action.v)) {
    // Only the effect is recorded. The window stays in state.windows, and its id is not looked up,
    // so an unknown one yields an effect too.
    receipt.effects.push_back(Effect{Effect::CloseWindow{close->window}});
  } else if (const auto* update = std::get_if<Action::UpdateProvider>(&action.v)) {
    receipt.effects.push_back(Effect{Effect::UpdateProvider{update->provider}});
  } else {
    // No branch has touched the state by the time this error is returned.
    return std::unexpected(AppError::from_text("not in the test rules"));
  }
  return receipt;
}

std::expected<void, AppError> TestRules::resolve_agent_accounts(domain::AppState&, const domain::Principal&,
                                                                const commands::CommandEnvelope&,
                                                                const commands::Receipt&) const {
  return {};
}

void TestRules::record_account_usage(domain::AppState&, const domain::Principal&, const commands::Receipt&) const {}

std::expected<void, AppError> TestRules::scrub_deleted_journal(store::Connection&, const domain::AppState&,
                                                               const domain::AppState&) const {
  return {};
}

// Returns the number of messages and leaves the state unchanged.
std::size_t TestRules::sync_agent_memories(domain::AppState& state) const { return state.messages.size(); }

std::expected<void, AppError> TestRules::apply_runtime_event(domain::AppState&, const commands::RuntimeEvent&) const {
  return {};
}

std::expected<bool, AppError> TestRules::migrate_to_spaces(domain::AppState&) const { return false; }

std::expected<void, AppError> TestRules::validate_text(std::string_view, std::size_t, bool) const { return {}; }

// The grants are handed out just as the state holds them, without filtering.
store::DirectoryGrants TestRules::directory_grants_view(const domain::AppState& state) const {
  return state.provider_accounts.directory_grants;
}

std::expected<void, AppError> TestRules::reconcile_account_people(domain::AppState&,
                                                                  std::span<const spaces::AccountDevice>,
                                                                  const store::DirectoryGrants&) const {
  return {};
}

std::expected<void, AppError> TestRules::apply_account_space_shares(domain::AppState&,
                                                                    std::span<const spaces::AccountSpaceShare>) const {
  return {};
}

// Fails for every device, so callers get their error path here.
std::expected<domain::ProviderAccountOwner, AppError> TestRules::account_identity_for_device(const domain::AppState&,
                                                                                             Uuid, Uuid) const {
  return std::unexpected(AppError::from_text("This device has no account identity"));
}

// Answers false even for an account that SetSpaceDefaultAccount has stored in a space.
bool TestRules::account_in_use(const domain::AppState&, Uuid) const { return false; }

std::expected<void, AppError> TestRules::share_guest_account(domain::AppState&, Uuid, std::string_view) const {
  return {};
}

std::shared_ptr<const store::Rules> test_rules() { return std::make_shared<TestRules>(); }

}  // namespace zintu::host::testing
