#pragma once
// Command rules small enough to read at a glance, so that the host's
// execution path is tested on a real store in a real data directory: a state
// of one desktop with one agent and its window in one space and one device;
// CreateDesktop, SetAgentConfig, SetSpaceDefaultAccount, CloseWindow (yields CloseWindow) and
// UpdateProvider (yields UpdateProvider); every runtime event is accepted.

#include <memory>

#include "zintu/store/rules.h"

namespace zintu::host::testing {

struct TestIds {
  static Uuid desktop() { return Uuid::parse("11111111-1111-4111-8111-111111111111").value(); }
  static Uuid agent() { return Uuid::parse("22222222-2222-4222-8222-222222222222").value(); }
  static Uuid space() { return Uuid::parse("33333333-3333-4333-8333-333333333333").value(); }
  static Uuid device() { return Uuid::parse("44444444-4444-4444-8444-444444444444").value(); }
  static Uuid person() { return Uuid::parse("55555555-5555-4555-8555-555555555555").value(); }
  static Uuid window() { return Uuid::parse("66666666-6666-4666-8666-666666666666").value(); }
};

class TestRules : public store::Rules {
 public:
  domain::AppState initial_state() const override {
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
    space.default_ = true;
    s.spaces.push_back(space);
    s.devices.push_back({.id = TestIds::device(), .name = "Phone"});
    s.windows.push_back({.id = TestIds::window(), .desktop = TestIds::desktop(), .owner = TestIds::agent()});
    return s;
  }
  std::expected<void, AppError> validate_state(const domain::AppState&) const override { return {}; }
  std::expected<void, AppError> check_fields(const commands::Action&) const override { return {}; }
  std::expected<void, AppError> authorize(const domain::AppState&, const domain::Principal&,
                                          const commands::CommandEnvelope&) const override {
    return {};
  }
  std::expected<void, AppError> authorize_device_replay(const domain::AppState&, Uuid, const commands::Action&,
                                                        std::optional<Uuid>) const override {
    return {};
  }
  std::expected<commands::Receipt, AppError> apply_action(domain::AppState& state, const domain::Principal&,
                                                          const commands::CommandEnvelope& envelope) const override {
    using commands::Action;
    using commands::Effect;
    commands::Receipt receipt{.id = envelope.id, .revision = state.revision};
    const Action& action = envelope.action;
    if (const auto* create = std::get_if<Action::CreateDesktop>(&action.v)) {
      const Uuid id = new_id();
      state.desktops.push_back({.id = id, .name = create->name});
      receipt.created.push_back(domain::EntityId::of(domain::EntityId::Kind::Desktop, id));
    } else if (const auto* config = std::get_if<Action::SetAgentConfig>(&action.v)) {
      for (domain::Agent& agent : state.agents) {
        if (agent.id == config->agent) agent.config = config->config;
      }
    } else if (const auto* change = std::get_if<Action::SetSpaceDefaultAccount>(&action.v)) {
      for (domain::Space& space : state.spaces) {
        if (space.id != change->space) continue;
        if (change->account) {
          space.default_accounts[change->provider] = *change->account;
        } else {
          space.default_accounts.erase(change->provider);
        }
      }
    } else if (const auto* close = std::get_if<Action::CloseWindow>(&action.v)) {
      receipt.effects.push_back(Effect{Effect::CloseWindow{close->window}});
    } else if (const auto* update = std::get_if<Action::UpdateProvider>(&action.v)) {
      receipt.effects.push_back(Effect{Effect::UpdateProvider{update->provider}});
    } else {
      return std::unexpected(AppError::from_text("not in the test rules"));
    }
    return receipt;
  }
  std::expected<void, AppError> resolve_agent_accounts(domain::AppState&, const domain::Principal&,
                                                       const commands::CommandEnvelope&,
                                                       const commands::Receipt&) const override {
    return {};
  }
  void record_account_usage(domain::AppState&, const domain::Principal&, const commands::Receipt&) const override {}
  std::expected<void, AppError> scrub_deleted_journal(store::Connection&, const domain::AppState&,
                                                      const domain::AppState&) const override {
    return {};
  }
  void sync_agent_memories(domain::AppState&) const override {}
  std::expected<void, AppError> apply_runtime_event(domain::AppState&, const commands::RuntimeEvent&) const override {
    return {};
  }
  std::expected<bool, AppError> migrate_to_spaces(domain::AppState&) const override { return false; }
  std::expected<void, AppError> validate_text(std::string_view, std::size_t, bool) const override { return {}; }
  store::DirectoryGrants directory_grants_view(const domain::AppState& state) const override {
    return state.provider_accounts.directory_grants;
  }
  std::expected<void, AppError> reconcile_account_people(domain::AppState&, std::span<const store::AccountDevice>,
                                                         const store::DirectoryGrants&) const override {
    return {};
  }
  std::expected<void, AppError> apply_account_space_shares(domain::AppState&,
                                                           std::span<const store::AccountSpaceShare>) const override {
    return {};
  }
  std::expected<domain::ProviderAccountOwner, AppError> account_identity_for_device(const domain::AppState&, Uuid,
                                                                                    Uuid) const override {
    return std::unexpected(AppError::from_text("This device has no account identity"));
  }
  bool account_in_use(const domain::AppState&, Uuid) const override { return false; }
  std::expected<void, AppError> share_guest_account(domain::AppState&, Uuid, std::string_view) const override {
    return {};
  }
};

inline std::shared_ptr<const store::Rules> test_rules() { return std::make_shared<TestRules>(); }

}  // namespace zintu::host::testing
