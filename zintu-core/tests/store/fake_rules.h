#pragma once
// A small stand-in for the command rules, so that the store's transactions,
// rows and failure paths are tested on real database files on their own. It
// understands a handful of actions and runtime events, records which hooks
// ran, and fails a hook on request.

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <variant>

#include "zintu/store/rules.h"
#include "zintu/store/sql.h"

namespace zintu::store::testing {

using commands::Action;
using commands::RuntimeEvent;

class FakeRules : public Rules {
 public:
  // Ids of the initial state.
  static Uuid desktop_id() { return Uuid::parse("11111111-1111-4111-8111-111111111111").value(); }
  static Uuid agent_id() { return Uuid::parse("22222222-2222-4222-8222-222222222222").value(); }
  static Uuid person_id() { return Uuid::parse("33333333-3333-4333-8333-333333333333").value(); }
  static Uuid device_id() { return Uuid::parse("44444444-4444-4444-8444-444444444444").value(); }

  domain::AppState initial_state() const override {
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

  // Every agent sits on an existing desktop; no desktop is named "invalid".
  std::expected<void, AppError> validate_state(const domain::AppState& s) const override {
    ran("validate_state");
    for (const domain::Agent& a : s.agents) {
      if (s.desktop(a.desktop) == nullptr) return std::unexpected(AppError::from_text("agent desktop missing"));
    }
    for (const domain::Desktop& d : s.desktops) {
      if (d.name == "invalid") return std::unexpected(AppError::from_text("desktop name is invalid"));
    }
    return {};
  }

  std::expected<void, AppError> check_fields(const Action& action) const override {
    ran("check_fields");
    if (const auto* r = std::get_if<Action::RenameDesktop>(&action.v); r != nullptr && r->name == "bad field") {
      return std::unexpected(AppError::from_text("text exceeds bounds or contains null bytes"));
    }
    return {};
  }

  std::expected<void, AppError> authorize(const domain::AppState& s, const domain::Principal& principal,
                                          const commands::CommandEnvelope&) const override {
    ran("authorize");
    if (denied) return std::unexpected(AppError::from_text("access denied"));
    if (principal.kind == domain::Principal::Kind::Agent && s.agent(principal.id) == nullptr) {
      return std::unexpected(AppError::from_text("unknown principal"));
    }
    return {};
  }

  std::expected<void, AppError> authorize_device_replay(const domain::AppState&, Uuid, const Action&,
                                                        std::optional<Uuid> desktop) const override {
    ran("authorize_device_replay");
    replay_desktop = desktop;
    if (device_replay_denied) return std::unexpected(AppError::from_text("Device is not allowed on this desktop"));
    return {};
  }

  // RenameDesktop renames; CreateDesktop adds a desktop; SendMessage starts a
  // run of the agent (one StartAgent effect); DeleteAgent removes the agent.
  std::expected<commands::Receipt, AppError> apply_action(domain::AppState& s, const domain::Principal&,
                                                          const commands::CommandEnvelope& envelope) const override {
    ran("apply_action");
    commands::Receipt receipt{envelope.id, s.revision, {}, {}, false};
    const Action& action = envelope.action;
    if (const auto* r = std::get_if<Action::RenameDesktop>(&action.v)) {
      domain::Desktop* d = s.desktop(r->desktop);
      if (d == nullptr) return std::unexpected(AppError::from_text("Desktop is unavailable"));
      d->name = r->name;
    } else if (const auto* c = std::get_if<Action::CreateDesktop>(&action.v)) {
      domain::Desktop d;
      d.id = new_id();
      d.name = c->name;
      d.main_agent = agent_id();
      s.desktops.push_back(d);
      receipt.created.push_back(domain::EntityId::of(domain::EntityId::Kind::Desktop, d.id));
    } else if (const auto* m = std::get_if<Action::SendMessage>(&action.v)) {
      domain::Agent* a = s.agent(m->agent);
      if (a == nullptr) return std::unexpected(AppError::from_text("agent missing"));
      a->status = domain::AgentStatus::Running;
      a->run = envelope.id;
      receipt.effects.push_back(commands::Effect{commands::Effect::StartAgent{a->id, Uuid(), envelope.id, m->body}});
    } else if (const auto* del = std::get_if<Action::DeleteAgent>(&action.v)) {
      std::erase_if(s.agents, [&](const domain::Agent& a) { return a.id == del->agent; });
    }
    return receipt;
  }

  std::expected<void, AppError> resolve_agent_accounts(domain::AppState&, const domain::Principal&,
                                                       const commands::CommandEnvelope&,
                                                       const commands::Receipt&) const override {
    ran("resolve_agent_accounts");
    return {};
  }
  void record_account_usage(domain::AppState&, const domain::Principal&, const commands::Receipt&) const override {
    ran("record_account_usage");
  }
  std::expected<void, AppError> scrub_deleted_journal(Connection&, const domain::AppState& before,
                                                      const domain::AppState& after) const override {
    ran("scrub_deleted_journal");
    scrub_sizes = {before.agents.size(), after.agents.size()};
    return {};
  }
  void sync_agent_memories(domain::AppState&) const override { ran("sync_agent_memories"); }

  // AgentStarted needs the agent's current run; AgentFinished ends it
  // ("stale or inactive agent run" otherwise); the rest change nothing.
  std::expected<void, AppError> apply_runtime_event(domain::AppState& s, const RuntimeEvent& event) const override {
    ran("apply_runtime_event");
    if (break_state_in_runtime) s.desktops[0].name = "invalid";
    if (const auto* started = std::get_if<RuntimeEvent::AgentStarted>(&event.v)) {
      domain::Agent* a = s.agent(started->agent);
      if (a == nullptr) return std::unexpected(AppError::from_text("agent missing"));
      if (a->run != started->run) return std::unexpected(AppError::from_text("stale or inactive agent run"));
    } else if (const auto* finished = std::get_if<RuntimeEvent::AgentFinished>(&event.v)) {
      domain::Agent* a = s.agent(finished->agent);
      if (a == nullptr) return std::unexpected(AppError::from_text("agent missing"));
      if (a->run != finished->run) return std::unexpected(AppError::from_text("stale or inactive agent run"));
      a->status = domain::AgentStatus::Completed;
      a->run.reset();
    } else if (const auto* gone = std::get_if<RuntimeEvent::AgentFilesDeleted>(&event.v)) {
      if (s.agent(gone->agent) != nullptr) return std::unexpected(AppError::from_text("agent still exists"));
    }
    return {};
  }

  // A state without people gets the host person.
  std::expected<bool, AppError> migrate_to_spaces(domain::AppState& s) const override {
    ran("migrate_to_spaces");
    if (!s.people.empty()) return false;
    domain::Person p;
    p.id = person_id();
    p.name = "Host";
    p.host = true;
    s.people.push_back(p);
    return true;
  }

  // ASCII white space only; the real rule trims Unicode white space.
  std::expected<void, AppError> validate_text(std::string_view text, std::size_t max_bytes,
                                              bool required) const override {
    if (text.size() > max_bytes || text.find('\0') != std::string_view::npos) {
      return std::unexpected(AppError::from_text("text exceeds bounds or contains null bytes"));
    }
    if (required && text.find_first_not_of(" \t\r\n") == std::string_view::npos) {
      return std::unexpected(AppError::from_text("required text is blank"));
    }
    return {};
  }
  DirectoryGrants directory_grants_view(const domain::AppState& s) const override {
    return s.provider_accounts.directory_grants;
  }
  std::expected<void, AppError> reconcile_account_people(domain::AppState&, std::span<const AccountDevice> devices,
                                                         const DirectoryGrants&) const override {
    ran("reconcile_account_people");
    reconciled_devices = devices.size();
    if (reconcile_error) return std::unexpected(AppError::from_text("host person missing"));
    return {};
  }
  std::expected<void, AppError> apply_account_space_shares(domain::AppState&,
                                                           std::span<const AccountSpaceShare>) const override {
    ran("apply_account_space_shares");
    return {};
  }
  // A device's owner is the binding's id with the user "user-{device}".
  std::expected<domain::ProviderAccountOwner, AppError> account_identity_for_device(const domain::AppState& s,
                                                                                    Uuid device,
                                                                                    Uuid) const override {
    if (!s.account_host) return std::unexpected(AppError::from_text("account sharing is disabled"));
    return domain::ProviderAccountOwner{s.account_host->id, "user-" + device.to_string()};
  }
  bool account_in_use(const domain::AppState&, Uuid account) const override { return busy_accounts.contains(account); }
  std::expected<void, AppError> share_guest_account(domain::AppState&, Uuid, std::string_view) const override {
    ran("share_guest_account");
    return {};
  }

  // Knobs and what was seen.
  bool with_people = true;
  bool denied = false;
  bool device_replay_denied = false;
  bool reconcile_error = false;
  bool break_state_in_runtime = false;
  std::set<Uuid> busy_accounts;
  mutable std::vector<std::string> calls;
  mutable std::optional<Uuid> replay_desktop;
  mutable std::pair<std::size_t, std::size_t> scrub_sizes{0, 0};
  mutable std::size_t reconciled_devices = 0;

 private:
  void ran(std::string name) const { calls.push_back(std::move(name)); }
};

}  // namespace zintu::store::testing
