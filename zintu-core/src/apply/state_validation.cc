#include "zintu/apply/state_validation.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <string>
#include <string_view>
#include <memory_resource>
#include <variant>
#include <vector>

#include "zintu/access/provider_access.h"
#include "zintu/commands/runtime_event.h"
#include "zintu/domain/rules.h"
#include "zintu/domain/state.h"
#include "zintu/domain/workflow.h"
#include "zintu/spaces/spaces.h"
#include "zintu/validation/validation.h"

#include "access/lookup.h"
#include "spaces/state_rules.h"
#include "validation/check.h"
#include "validation/state_index.h"

namespace zintu::apply {

using validation::Check;
using validation::IdClaims;
using validation::IdMap;
using validation::IdSet;
using validation::IdTable;
using validation::MessageIds;
using validation::RecordIndex;
using validation::StateIndex;
using validation::text_passes;
using validation::validate_agent_config;
using validation::validate_connector;
using validation::validate_document_reference;
using validation::validate_form_answers;
using validation::validate_form_fields;
using validation::validate_members;
using validation::validate_optional_text;
using validation::validate_placement;
using validation::validate_secret_reference;
using validation::validate_settings;
using validation::validate_skill;
using validation::validate_task_work;
using validation::validate_text;
using validation::validate_url;
using validation::validate_workflow_routing;

namespace {

using namespace domain;

constexpr std::uint64_t kMaxRevision = 0x7FFFFFFFFFFFFFFFull;
constexpr std::size_t kMaxProviderUpdates = 6;
constexpr std::size_t kMaxRecentExcerpts = 6;
constexpr std::size_t kMaxPreviousRequests = 2;
constexpr std::size_t kMaxSharedNotesPerDesktop = 64;
constexpr std::size_t kMaxHostDevices = 512;

bool is_active(const Agent& agent) { return is_busy(agent.status); }

// A workspace path with empty and "." pieces dropped; none when the path is not
// absolute or climbs with "..".
std::optional<std::string> normalised_workspace(std::string_view path) {
  if (path.empty() || path.front() != '/') return std::nullopt;
  std::string out;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view piece = path.substr(start, end - start);
    if (piece == "..") return std::nullopt;
    if (!piece.empty() && piece != ".") {
      out += '/';
      out += piece;
    }
    start = end + 1;
  }
  if (out.empty()) out = "/";
  return out;
}

// The desktop of each record of one kind (agents, channels) by the record's
// identifier, with the identifiers in the slots themselves: the messages
// stage follows two references of each message to their desktops, and here
// one load finds what the record index finds in two (its slot, then the
// record). The first record with an identifier counts; the nil identifier
// finds nothing (the messages stage is reached only once the identifier stage
// has refused nil and repeated identifiers).
class DesktopsById {
 public:
  template <typename List>
  explicit DesktopsById(const List& records) {
    using T = typename List::value_type;
    std::size_t capacity = 16;
    while (capacity < records.size() * 2) capacity *= 2;
    slots_.resize(capacity);
    mask_ = capacity - 1;
    shift_ = static_cast<unsigned>(64 - std::countr_zero(capacity));
    for (const T& record : records) {
      if (record.id.is_nil()) continue;
      for (std::size_t i = home(record.id);; i = (i + 1) & mask_) {
        Slot& slot = slots_[i];
        if (slot.id.is_nil()) {
          slot = {record.id, record.desktop};
          break;
        }
        if (slot.id == record.id) break;
      }
    }
  }

  //! The desktop of the record, or null when no record has the identifier.
  const Uuid* find(const Uuid& id) const {
    for (std::size_t i = home(id);; i = (i + 1) & mask_) {
      const Slot& slot = slots_[i];
      if (slot.id == id) return id.is_nil() ? nullptr : &slot.desktop;
      if (slot.id.is_nil()) return nullptr;
    }
  }

 private:
  struct Slot {
    Uuid id;  // nil: free
    Uuid desktop;
  };
  std::size_t home(const Uuid& id) const { return static_cast<std::size_t>(IdTable::mix(id) >> shift_); }

  std::vector<Slot> slots_;
  std::size_t mask_ = 0;
  unsigned shift_ = 64;
};

// Whether every record a message's rules look up is as it was in `before`:
// the agents and the channels with their desktops, the devices and the
// removed ones.
template <typename T>
bool same_ids_and_desktops(const T& a, const T& b) {
  using E = typename T::value_type;
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](const E& x, const E& y) { return x.id == y.id && x.desktop == y.desktop; });
}

bool message_references_kept(const AppState& before, const AppState& after) {
  return same_ids_and_desktops(before.agents, after.agents) && same_ids_and_desktops(before.channels, after.channels) &&
         std::equal(before.devices.begin(), before.devices.end(), after.devices.begin(), after.devices.end(),
                    [](const Device& x, const Device& y) { return x.id == y.id; }) &&
         before.removed_device_ids == after.removed_device_ids;
}

class StateCheck {
 public:
  //! `messages`: the index of the state's messages that a check of `before`
  //! left, for a state that shares them with it, or null; `note`: whether the
  //! index made here outlives the check.
  //! `checked`: a state that passed the whole check and whose revision is
  //! not above this one's, or null: the messages this state holds as the
  //! very elements it held are taken as checked while nothing a message
  //! rule reads has changed.
  StateCheck(const AppState& state, std::shared_ptr<const MessageIds> messages, const AppState* before,
             const AppState* checked, bool note)
      : s_(state),
        r_(state.revision),
        index_(state),
        message_ids_(messages ? std::move(messages) : index_messages(state, note)),
        before_(message_ids_ ? before : nullptr),
        messages_checked_(checked_messages(state, checked)),
        claims_(message_ids_ ? *message_ids_ : no_messages()) {}

  //! The index of the messages' identifiers; only once run() passed.
  const std::shared_ptr<const MessageIds>& message_ids() const { return message_ids_; }

  Check run() {
    ZINTU_CHECK(access::detail::validate_provider_accounts(s_, index_));
    ZINTU_CHECK(revision());
    ZINTU_CHECK(provider_updates());
    ZINTU_CHECK(active_desktop());
    ZINTU_CHECK(entity_ids());
    ZINTU_CHECK(account_host());
    ZINTU_CHECK(removed_devices());
    ZINTU_CHECK(archived_agents());
    ZINTU_CHECK(pending_agent_deletions());
    ZINTU_CHECK(pending_desktop_deletions());
    ZINTU_CHECK(workflow_jobs());
    ZINTU_CHECK(agent_memories());
    ZINTU_CHECK(shared_memories());
    ZINTU_CHECK(validate_settings(index_, s_.settings));
    ZINTU_CHECK(desktops());
    ZINTU_CHECK(agents());
    ZINTU_CHECK(tasks());
    ZINTU_CHECK(profiles());
    ZINTU_CHECK(windows());
    for (const Channel& channel : s_.channels) ZINTU_CHECK(named_group(channel.desktop, channel.name, channel.members));
    for (const Team& team : s_.teams) ZINTU_CHECK(named_group(team.desktop, team.name, team.members));
    ZINTU_CHECK(messages());
    ZINTU_CHECK(forms());
    ZINTU_CHECK(accounts());
    ZINTU_CHECK(connectors());
    for (const Skill& skill : s_.skills) ZINTU_CHECK(validate_skill(skill));
    ZINTU_CHECK(devices());
    return spaces::check_people_and_spaces(s_, index_);
  }

 private:
  Check revision() const {
    if (r_ > kMaxRevision) return fail("revision out of range");
    return {};
  }

  Check provider_updates() const {
    if (s_.provider_updates.size() > kMaxProviderUpdates) return fail("too many provider updates");
    for (std::size_t i = 0; i < s_.provider_updates.size(); ++i) {
      const ProviderUpdate& update = s_.provider_updates[i];
      bool repeated = std::any_of(s_.provider_updates.begin(), s_.provider_updates.begin() + static_cast<std::ptrdiff_t>(i),
                                  [&](const ProviderUpdate& earlier) { return earlier.provider == update.provider; });
      if (update.request.is_nil() || repeated) return fail("invalid provider update");
      ZINTU_CHECK(validate_text(update.message, 2048, true));
      if (update.status != ProviderUpdateStatus::Updating) continue;
      IdSet busy_agents;
      for (const Agent& agent : s_.agents) {
        if (agent.config.provider == update.provider) {
          if (is_active(agent)) return fail("An updating provider cannot start work or open a provider terminal");
          busy_agents.insert(agent.id);
        }
      }
      for (const Window& window : s_.windows) {
        if (window.kind == WindowKind::ProviderTerminal && busy_agents.contains(window.owner)) {
          return fail("An updating provider cannot start work or open a provider terminal");
        }
      }
    }
    return {};
  }

  Check active_desktop() const {
    for (const Desktop& desktop : s_.desktops) {
      if (desktop.id == s_.active_desktop) return {};
    }
    return fail("missing active desktop");
  }

  // Adds `id` to the claimed identifiers; false when it is nil or already there.
  bool claim(const Uuid& id) { return claims_.claim(id); }

  // How many messages from the front passed the check of `checked` as these
  // very elements: a message's rules read its own fields, the revision (which
  // only grows) and the agents, channels and devices it names, so when those
  // are as they were, the messages it held pass again and only the ones
  // after them are looked at.
  static std::size_t checked_messages(const AppState& state, const AppState* checked) {
    if (checked == nullptr || !message_references_kept(*checked, state)) return 0;
    return state.messages.shared_front(checked->messages);
  }

  static const MessageIds& no_messages() {
    static const MessageIds none;
    return none;
  }

  // The messages' identifiers, indexed apart from the other records' (any
  // identifier repeated anywhere fails the same stage with the same text);
  // null when one is nil or repeated.
  static std::shared_ptr<const MessageIds> index_messages(const AppState& state, bool note) {
    auto ids = std::make_shared<MessageIds>(!note);
    if (!ids->index(state.messages)) return nullptr;
    return ids;
  }

  Check entity_ids() {
    if (!message_ids_) return fail("nil or duplicate entity ID");
    std::size_t total = s_.desktops.size() + s_.agents.size() + s_.tasks.size() + s_.windows.size() +
                        s_.profiles.size() + s_.channels.size() + s_.teams.size() + s_.forms.size() +
                        s_.accounts.size() + s_.connectors.size() + s_.skills.size() + s_.devices.size() +
                        s_.spaces.size() + s_.people.size();
    claims_.reserve(total + s_.removed_device_ids.size());
    IdClaims& c = claims_;
    // A list whose identifiers are those of the state whose check left the
    // messages' index was claimed against these very messages then.
    const AppState* b = before_;
    const auto claim = [&c, b](const auto& records, const auto member) {
      return c.claim_records(records, b != nullptr ? &(b->*member) : nullptr);
    };
    bool unique = claim(s_.desktops, &AppState::desktops) && claim(s_.agents, &AppState::agents) &&
                  claim(s_.tasks, &AppState::tasks) && claim(s_.windows, &AppState::windows) &&
                  claim(s_.profiles, &AppState::profiles) && claim(s_.channels, &AppState::channels) &&
                  claim(s_.teams, &AppState::teams) && claim(s_.forms, &AppState::forms) &&
                  claim(s_.accounts, &AppState::accounts) && claim(s_.connectors, &AppState::connectors) &&
                  claim(s_.skills, &AppState::skills) && claim(s_.devices, &AppState::devices) &&
                  claim(s_.spaces, &AppState::spaces) && claim(s_.people, &AppState::people);
    if (!unique) return fail("nil or duplicate entity ID");
    return {};
  }

  Check account_host() const {
    if (!s_.account_host) return {};
    const AccountHostBinding& binding = *s_.account_host;
    if (binding.id.is_nil() || binding.devices.size() > kMaxHostDevices) return fail("invalid account host binding");
    for (const Uuid& device : binding.browser_devices) {
      if (!binding.devices.contains(device)) return fail("invalid account host binding");
    }
    ZINTU_CHECK(validate_text(binding.user_id, 256, true));
    ZINTU_CHECK(validate_text(binding.host_id, 256, true));
    ZINTU_CHECK(validate_text(binding.service, 2048, true));
    for (const Uuid& id : binding.devices) {
      if (const Device* device = index_.device(id)) {
        const DeviceAccess& access = device->access;
        bool above_ceiling = access.all_desktops || access.control || access.approve_permissions ||
                             access.settings != SettingsAccess::Hidden ||
                             std::any_of(device->grants.begin(), device->grants.end(),
                                         [](const DeviceGrant& grant) { return grant.approve_permissions; });
        if (above_ceiling) return fail("account device exceeds its local permission ceiling");
      } else if (!s_.removed_device_ids.contains(id)) {
        return fail("account binding owns an unknown device");
      }
    }
    return {};
  }

  Check removed_devices() {
    for (const Uuid& id : s_.removed_device_ids) {
      if (!claim(id)) return fail("invalid removed device identity");
    }
    return {};
  }

  Check archived_agents() const {
    if (s_.archived_agent_ids.empty()) return {};
    const RecordIndex<Desktop> by_main_agent(s_.desktops, &Desktop::main_agent, [](const Desktop&) { return true; });
    for (const Uuid& id : s_.archived_agent_ids) {
      if (!index_.agent(id) || by_main_agent.find(id)) return fail("invalid archived agent identity");
    }
    return {};
  }

  Check pending_agent_deletions() {
    for (const auto& [agent, deletion] : s_.pending_agent_deletions) {
      if (!index_.desktop(deletion.desktop) || !deletion.agents.contains(agent)) {
        return fail("invalid pending deletion");
      }
      ZINTU_CHECK(validate_text(deletion.name, 256, true));
      for (const Uuid& id : deletion.agents) {
        if (!claim(id)) return fail("pending deletion still owns a live entity");
      }
    }
    return {};
  }

  Check pending_desktop_deletions() {
    for (const auto& [desktop, deletion] : s_.pending_desktop_deletions) {
      if (!claim(desktop)) return fail("pending deletion still owns a live desktop");
      ZINTU_CHECK(validate_text(deletion.name, 256, true));
      if (deletion.agents.empty()) return fail("pending desktop deletion has no agents");
      for (const Uuid& id : deletion.agents) {
        if (!claim(id)) return fail("pending deletion still owns a live entity");
      }
      for (const Connector& connector : deletion.connectors) {
        if (connector.desktop != desktop || !claim(connector.id)) return fail("invalid deleted connector");
        ZINTU_CHECK(validate_connector(connector));
      }
    }
    return {};
  }

  Check workflow_jobs() const {
    if (s_.workflow_jobs.size() > kMaxWorkflowJobs) return fail("too many workflow jobs");
    IdSet commands, tasks;
    commands.reserve(s_.workflow_jobs.size());
    tasks.reserve(s_.workflow_jobs.size());
    for (const WorkflowJob& job : s_.workflow_jobs) {
      if (job.command.is_nil() || !commands.insert(job.command).second || !tasks.insert(job.task).second) {
        return fail("duplicate workflow job");
      }
      const Agent* parent = index_.agent(job.parent);
      if (parent == nullptr) return fail("workflow parent missing");
      const Task* task = index_.task(job.task);
      if (task == nullptr) return fail("workflow task missing");
      const Agent* lead = task->assigned_agent ? index_.agent(*task->assigned_agent) : nullptr;
      if (lead == nullptr) return fail("workflow child missing");
      if (!task->work || task->desktop != parent->desktop || lead->parent != job.parent) {
        return fail("workflow job ownership mismatch");
      }
      const CompiledWorkflow* definition = workflow_role_mapping(job.workflow);
      if (definition == nullptr) return fail("workflow definition missing");
      bool routed;
      if (!lead->workflow) {
        auto roles = unselected_lead_roles(*definition);
        routed = std::find(roles.begin(), roles.end(), lead->role) != roles.end();
      } else {
        routed = std::find(definition->roles.begin(), definition->roles.end(), lead->workflow->role) !=
                 definition->roles.end();
      }
      if (!routed) return fail("workflow job route mismatch");
      ZINTU_CHECK(validate_text(job.install_name, 256, true));
      if (job.routing) {
        ZINTU_CHECK(validate_workflow_routing(*job.routing));
        if (!lead->workflow || !(*lead->workflow == job.routing->selection)) {
          return fail("stored routing selection differs from the workflow lead");
        }
      }
      if (job.acknowledged && job.acknowledged->is_nil()) return fail("invalid workflow acknowledgment");
      if (job.activation.is_nil()) return fail("invalid workflow activation");
      if (job.snapshot_pending && !std::holds_alternative<WorkSource::Snapshot>(task->work->source.v)) {
        return fail("invalid pending workflow snapshot");
      }
    }
    return {};
  }

  Check excerpt(const Uuid& agent, const domain::MemoryExcerpt& excerpt, std::size_t bound) const {
    if (excerpt.revision > r_) return fail("memory excerpt revision in future");
    ZINTU_CHECK(validate_text(excerpt.text, bound, false));
    const Message* message = claims_.message(excerpt.message);
    const auto* target = message ? std::get_if<MessageTarget::Agent>(&message->target.v) : nullptr;
    if (target == nullptr || target->id != agent || !(message->author == excerpt.author)) {
      return fail("memory excerpt source missing or belongs to another agent");
    }
    return {};
  }

  Check agent_memories() const {
    // A memory the same as in the state whose check left the messages'
    // index, but for its observed revision, passed every rule then: its
    // excerpts quote these very messages and its revisions are below that
    // state's, which is not above this one's. Only its agent and its
    // observed revision are looked at again. Both maps are in key order.
    auto was = before_ != nullptr ? before_->agent_memories.begin() : s_.agent_memories.end();
    const auto was_end = before_ != nullptr ? before_->agent_memories.end() : s_.agent_memories.end();
    for (const auto& [agent, memory] : s_.agent_memories) {
      if (!index_.agent(agent)) return fail("memory agent missing");
      while (was != was_end && was->first < agent) ++was;
      if (was != was_end && was->first == agent && domain::same_but_observed(was->second, memory)) {
        if (memory.observed_revision > r_) return fail("memory revision in future");
        continue;
      }
      if (memory.observed_revision > r_ || memory.notes_revision > r_) return fail("memory revision in future");
      ZINTU_CHECK(validate_text(memory.notes, 4096, false));
      if (memory.recent.size() > kMaxRecentExcerpts || memory.previous_requests.size() > kMaxPreviousRequests) {
        return fail("too many memory excerpts");
      }
      for (const auto& recent : memory.recent) ZINTU_CHECK(excerpt(agent, recent, 1024));
      if (memory.latest_request) ZINTU_CHECK(excerpt(agent, *memory.latest_request, 6144));
      for (const auto& previous : memory.previous_requests) ZINTU_CHECK(excerpt(agent, previous, 2048));
    }
    return {};
  }

  Check shared_memories() const {
    std::unordered_set<std::uint64_t> revisions;
    IdMap<std::size_t> per_desktop;
    for (const auto& [agent_id, shared] : s_.shared_memories) {
      const Agent* agent = index_.agent(agent_id);
      if (agent == nullptr) return fail("shared memory agent missing");
      if (shared.agent != agent_id || shared.desktop != agent->desktop ||
          !(shared.author == MessageAuthor{MessageAuthor::Agent{agent_id}})) {
        return fail("shared memory attribution mismatch");
      }
      if (shared.revision == 0 || shared.revision > r_ || !revisions.insert(shared.revision).second) {
        return fail("shared memory revision is invalid");
      }
      ZINTU_CHECK(validate_text(shared.notes, 2048, true));
      if (++per_desktop[shared.desktop] > kMaxSharedNotesPerDesktop) return fail("too many shared desktop notes");
    }
    return {};
  }

  Check desktops() const {
    for (const Desktop& desktop : s_.desktops) {
      ZINTU_CHECK(validate_text(desktop.name, 256, true));
      ZINTU_CHECK(validate_optional_text(desktop.wallpaper, 8192));
      const Agent* main = index_.agent(desktop.main_agent);
      if (main == nullptr) return fail("missing main agent");
      if (main->desktop != desktop.id || main->parent || main->role != AgentRole::Main) {
        return fail("invalid main agent");
      }
    }
    return {};
  }

  Check agents() const {
    // Direct children by the position of their parent (identifiers are
    // unique by now, so an agent's own position stands for its identifier).
    std::vector<std::uint32_t> children(s_.agents.size());
    for (const Agent& agent : s_.agents) {
      if (!agent.parent) continue;
      if (const auto parent = index_.agent_position(*agent.parent)) ++children[*parent];
    }
    for (std::size_t position = 0; position < s_.agents.size(); ++position) {
      const Agent& agent = s_.agents[position];
      if (!index_.desktop(agent.desktop)) return fail("agent desktop missing");
      ZINTU_CHECK(validate_text(agent.name, 256, true));
      ZINTU_CHECK(validate_agent_config(index_, agent.config));
      ZINTU_CHECK(validate_optional_text(agent.thread, 256));
      ZINTU_CHECK(validate_optional_text(agent.provider_session, 256));
      ZINTU_CHECK(validate_optional_text(agent.provider_session_scope, 256));
      if (agent.activity) {
        ZINTU_CHECK(validate_text(agent.activity->summary, 512, true));
        if (agent.activity->revision == 0 || agent.activity->revision > r_) {
          return fail("agent activity revision is invalid");
        }
      }
      if (agent.run.has_value() != is_active(agent)) return fail("agent run/status mismatch");
      if (agent.run && agent.run->is_nil()) return fail("nil run ID");
      if (agent.role == AgentRole::Main) {
        const Desktop* desktop = index_.desktop(agent.desktop);
        if (desktop->main_agent != agent.id) return fail("extra main agent");
      }
      if (agent.task) {
        const Task* task = index_.task(*agent.task);
        if (task == nullptr) return fail("agent task missing");
        if (task->desktop != agent.desktop || task->assigned_agent != agent.id) {
          return fail("agent/task mismatch");
        }
        if (is_active(agent) && task->status != TaskStatus::Running) return fail("active agent task is not running");
      }
      const Agent* ancestor = &agent;
      for (int depth = 0; depth < kMaxAncestors && ancestor->parent; ++depth) {
        ancestor = index_.agent(*ancestor->parent);
        if (ancestor == nullptr) return fail("missing parent");
        if (ancestor->desktop != agent.desktop) return fail("cross-desktop parent");
      }
      if (ancestor->parent) return fail("delegation depth exceeded or cyclic parent");
      if (children[position] > kMaxDirectChildren) return fail("too many direct children");
    }
    return {};
  }

  Check tasks() const {
    std::unordered_set<std::string> workspaces;
    for (const Task& task : s_.tasks) {
      if (!index_.desktop(task.desktop)) return fail("task desktop missing");
      ZINTU_CHECK(validate_text(task.goal, 65536, true));
      ZINTU_CHECK(validate_optional_text(task.result, 65536));
      ZINTU_CHECK(validate_optional_text(task.workspace, 8192));
      if (task.workspace) {
        std::optional<std::string> normal = normalised_workspace(*task.workspace);
        if (!normal) return fail("workspace must be an absolute path without parent traversal");
        if (!workspaces.insert(std::move(*normal)).second) return fail("workspace is owned by another task");
      }
      if (!task.assigned_agent) {
        if (task.status == TaskStatus::Running) return fail("running task has no agent");
        if (task.work) return fail("managed work has no lead");
        continue;
      }
      const Agent* agent = index_.agent(*task.assigned_agent);
      if (agent == nullptr) return fail("task agent missing");
      if (agent->desktop != task.desktop) return fail("cross-desktop task agent");
      if (task.status == TaskStatus::Pending || task.status == TaskStatus::Running) {
        if (agent->task != task.id) return fail("active task ownership mismatch");
        if (task.status == TaskStatus::Running && !is_active(*agent)) return fail("running task agent is inactive");
      }
      if (task.work) ZINTU_CHECK(validate_task_work(index_, task.id, *agent, *task.work));
    }
    return {};
  }

  Check profiles() const {
    for (const Profile& profile : s_.profiles) {
      ZINTU_CHECK(validate_text(profile.name, 256, true));
      const Agent* owner = index_.agent(profile.owner);
      if (owner == nullptr) return fail("profile owner missing");
      if (owner->desktop != profile.desktop) return fail("cross-desktop profile");
    }
    return {};
  }

  Check windows() const {
    for (const Window& window : s_.windows) {
      if (window.document.has_value() != (window.kind == WindowKind::Document)) {
        return fail("document pane reference mismatch");
      }
      if (window.document) ZINTU_CHECK(validate_document_reference(*window.document));
      ZINTU_CHECK(validate_text(window.title, 256, true));
      ZINTU_CHECK(validate_text(window.note, 65536, false));
      if (window.kind != WindowKind::Note && !window.note.empty()) return fail("non-note window has note content");
      ZINTU_CHECK(validate_placement(window.placement));
      const Agent* owner = index_.agent(window.owner);
      if (owner == nullptr) return fail("window owner missing");
      if (owner->desktop != window.desktop) return fail("cross-desktop window");
      if (window.kind != WindowKind::Browser) {
        if (window.profile || window.url) return fail("non-browser has browser metadata");
        continue;
      }
      const Profile* profile = window.profile ? index_.profile(*window.profile) : nullptr;
      if (profile == nullptr) return fail("browser profile missing");
      if (profile->desktop != window.desktop || profile->owner != window.owner) {
        return fail("browser profile ownership mismatch");
      }
      if (window.url) ZINTU_CHECK(validate_url(*window.url, false));
    }
    return {};
  }

  Check named_group(const Uuid& desktop, const std::string& name, const std::vector<Uuid>& members) const {
    ZINTU_CHECK(validate_text(name, 256, true));
    return validate_members(index_, desktop, members);
  }

  Check messages() const {
    if (messages_checked_ == s_.messages.size()) return {};
    // Most messages pass: each is first told by a walk that builds no
    // answer; one that fails it goes through every rule in order for the
    // first failing rule's answer. Those in front of the first one not yet
    // checked pass, so the first failing one is among the others.
    const DesktopsById agent_desktops(s_.agents);
    const DesktopsById channel_desktops(s_.channels);
    for (auto m = s_.messages.begin() + static_cast<std::ptrdiff_t>(messages_checked_); m != s_.messages.end(); ++m) {
      if (!message_passes(*m, agent_desktops, channel_desktops)) ZINTU_CHECK(check_message(*m));
    }
    return {};
  }

  // Whether check_message passes the message.
  bool message_passes(const Message& message, const DesktopsById& agent_desktops,
                      const DesktopsById& channel_desktops) const {
    if (!text_passes(message.body, 65536, true) || message.revision > r_) return false;
    const auto* agent = std::get_if<MessageTarget::Agent>(&message.target.v);
    const Uuid* target_desktop = agent ? agent_desktops.find(agent->id)
                                       : channel_desktops.find(std::get<MessageTarget::Channel>(message.target.v).id);
    if (target_desktop == nullptr || *target_desktop != message.desktop) return false;
    if (const auto* by_agent = std::get_if<MessageAuthor::Agent>(&message.author.v)) {
      const Uuid* author_desktop = agent_desktops.find(by_agent->id);
      return author_desktop != nullptr && *author_desktop == message.desktop;
    }
    if (const auto* remote = std::get_if<MessageAuthor::Remote>(&message.author.v)) {
      return index_.device(remote->device) || s_.removed_device_ids.contains(remote->device);
    }
    return true;
  }

  Check check_message(const Message& message) const {
    ZINTU_CHECK(validate_text(message.body, 65536, true));
    if (message.revision > r_) return fail("message revision in future");
    Uuid target_desktop;
    if (const auto* channel_target = std::get_if<MessageTarget::Channel>(&message.target.v)) {
      const Channel* channel = index_.channel(channel_target->id);
      if (channel == nullptr) return fail("message channel missing");
      target_desktop = channel->desktop;
    } else {
      const Agent* agent = index_.agent(std::get<MessageTarget::Agent>(message.target.v).id);
      if (agent == nullptr) return fail("message target missing");
      target_desktop = agent->desktop;
    }
    if (target_desktop != message.desktop) return fail("cross-desktop message");
    if (const auto* by_agent = std::get_if<MessageAuthor::Agent>(&message.author.v)) {
      const Agent* author = index_.agent(by_agent->id);
      if (author == nullptr) return fail("message author missing");
      if (author->desktop != target_desktop) return fail("cross-desktop message author");
    } else if (const auto* remote = std::get_if<MessageAuthor::Remote>(&message.author.v)) {
      if (!index_.device(remote->device) && !s_.removed_device_ids.contains(remote->device)) {
        return fail("message device missing");
      }
    }
    return {};
  }

  Check forms() const {
    for (const Form& form : s_.forms) {
      ZINTU_CHECK(validate_text(form.title, 256, true));
      if (form.revision == 0 || form.revision > r_) return fail("invalid form revision");
      const Agent* requester = index_.agent(form.requester);
      if (requester == nullptr) return fail("form requester missing");
      if (requester->desktop != form.desktop) return fail("cross-desktop form");
      if (form.answer.has_value() != (form.status == FormStatus::Answered)) return fail("form status/answer mismatch");
      if (const auto* permission = std::get_if<FormPurpose::Permission>(&form.purpose.v)) {
        if (!form.fields.empty()) return fail("permission form has input fields");
        ZINTU_CHECK(validate_optional_text(permission->config_at_request.model, 256));
        if (form.answer && std::holds_alternative<FormAnswer::Fields>(form.answer->v)) {
          return fail("wrong permission answer");
        }
        continue;
      }
      ZINTU_CHECK(validate_form_fields(form.fields));
      if (!form.answer) continue;
      const auto* fields = std::get_if<FormAnswer::Fields>(&form.answer->v);
      if (fields == nullptr) return fail("wrong input form answer");
      ZINTU_CHECK(validate_form_answers(form.fields, fields->values));
    }
    return {};
  }

  Check accounts() const {
    for (const Account& account : s_.accounts) {
      ZINTU_CHECK(validate_text(account.label, 256, true));
      if (account.secret_ref) ZINTU_CHECK(validate_secret_reference(*account.secret_ref));
    }
    return {};
  }

  Check connectors() const {
    for (const Connector& connector : s_.connectors) {
      if (!index_.desktop(connector.desktop)) return fail("connector desktop missing");
      ZINTU_CHECK(validate_connector(connector));
    }
    return {};
  }

  Check devices() const {
    for (const Device& device : s_.devices) {
      if (device.access.approve_permissions && !device.access.control) {
        return fail("permission approval requires control");
      }
      if (device.access.settings == SettingsAccess::Manage && !(device.access.all_desktops && device.access.control)) {
        return fail("Settings management requires control of all desktops");
      }
      ZINTU_CHECK(validate_text(device.name, 256, true));
      IdSet granted;
      for (const DeviceGrant& grant : device.grants) {
        if (grant.configure_agents && !grant.control) return fail("agent configuration requires desktop control");
        if (!index_.desktop(grant.desktop) || !granted.insert(grant.desktop).second) {
          return fail("invalid/duplicate device grant");
        }
      }
    }
    return {};
  }

  const AppState& s_;
  const std::uint64_t r_;
  const StateIndex index_;
  const std::shared_ptr<const MessageIds> message_ids_;  // null: a nil or repeated identifier
  // The state whose check left the messages' index, which this state shares.
  const AppState* const before_;
  // How many messages from the front are those of a state that passed,
  // nothing their rules read having changed but the revision.
  const std::size_t messages_checked_;
  IdClaims claims_;
};

// The rules that read what a launch's reports change on their agent (the
// texts of its thread and provider session): no other rule reads them.
bool run_texts_in_bounds(const AppState& state, const Uuid& agent_id) {
  const Agent* agent = state.agent(agent_id);
  return agent != nullptr && validate_optional_text(agent->thread, 256) &&
         validate_optional_text(agent->provider_session, 256) &&
         validate_optional_text(agent->provider_session_scope, 256);
}

// Whether the state a runtime event left passes every rule, known from the
// rules local to the change alone; false when that cannot be told so.
//
// The state before passed every rule. The store advanced the revision, and
// every rule reads the revision R as a bound (at most R, or 1 to R) that a
// larger R still meets, save "revision out of range". The events taken here
// change, besides the revision, only:
// - AgentIdentityBound, AgentStarted: their agent's thread, provider session
//   and its scope (texts, read by their bounds only);
// - AgentContextPrepared: its agent's provider session, and its memory's
//   session counters and prepared run (read by no rule), or a new empty
//   memory of that existing agent;
// - EffectsAcknowledged: nothing.
// The upkeep then sets every memory's observed revision to R and gives each
// agent without one an empty memory; when it took in no message, nothing
// else. An empty memory of an existing agent passes every memory rule.
bool passes_locally(const AppState& after, const commands::RuntimeEvent& event, const StateBeforeEvent& before,
                    std::size_t first_taken) {
  using commands::RuntimeEvent;
  if (after.revision < before.revision || after.revision > kMaxRevision) return false;
  if (after.messages.size() != before.messages || first_taken != after.messages.size()) return false;
  if (std::holds_alternative<RuntimeEvent::EffectsAcknowledged>(event.v)) return true;
  if (const auto* bound = std::get_if<RuntimeEvent::AgentIdentityBound>(&event.v)) {
    return run_texts_in_bounds(after, bound->agent);
  }
  if (const auto* started = std::get_if<RuntimeEvent::AgentStarted>(&event.v)) {
    return run_texts_in_bounds(after, started->agent);
  }
  if (const auto* prepared = std::get_if<RuntimeEvent::AgentContextPrepared>(&event.v)) {
    return run_texts_in_bounds(after, prepared->agent);
  }
  return false;
}

}  // namespace

[[nodiscard]] std::expected<void, AppError> validate_state(const AppState& state) {
  return StateCheck(state, nullptr, nullptr, nullptr, false).run();
}

[[nodiscard]] std::expected<CheckNotes, AppError> validate_state_noting(const AppState& state,
                                                                       const CheckedState* before) {
  std::shared_ptr<const MessageIds> kept;
  const AppState* from = nullptr;
  if (before != nullptr && before->notes.messages && state.messages.shares(before->state.messages) &&
      before->notes.messages->indexes(state.messages) && state.revision >= before->state.revision) {
    kept = before->notes.messages;
    from = &before->state;
  }
  const AppState* checked = before != nullptr && state.revision >= before->state.revision ? &before->state : nullptr;
  StateCheck check(state, std::move(kept), from, checked, true);
  if (auto r = check.run(); !r) return std::unexpected(std::move(r.error()));
  return CheckNotes{check.message_ids()};
}

CheckNotes notes_kept(const AppState& after, const CheckedState* checked) {
  if (checked != nullptr && checked->notes.messages && after.messages.shares(checked->state.messages)) {
    return checked->notes;
  }
  return CheckNotes{};
}

[[nodiscard]] std::expected<CheckNotes, AppError> validate_event_result(const AppState& after,
                                                                        const commands::RuntimeEvent& event,
                                                                        const StateBeforeEvent& before,
                                                                        std::size_t first_taken,
                                                                        const CheckedState* checked) {
  if (passes_locally(after, event, before, first_taken)) return notes_kept(after, checked);
  // Whatever failed, the whole check gives the first failing rule's text.
  return validate_state_noting(after, checked);
}

}  // namespace zintu::apply
