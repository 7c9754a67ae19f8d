/*
 * Builds, as JSON text, an agent's context reply and the paged tool list of one connector. The
 * context path narrows the agent's view to its space, then cuts histories and task texts to byte
 * budgets, then gathers team, status, role and ownership data into a JSON object. That object is
 * written out once, and the connector tool lists are spliced into its text, so already written
 * tools are not parsed or serialized again. Both replies measure their frame before adding tools,
 * which lets them decide what fits without writing and trimming. The size arithmetic rests on
 * compact JSON and on the exact literals appended here, so a change to a literal must keep its
 * measured and written forms equal.
 */
#include "control/context.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "connectors/connectors.h"
#include "host/control_authority.h"
#include "host/reply_levels.h"
#include "control/reads.h"
#include "control/team_records.h"
#include "control/wire.h"
#include "host_projects/host_forms.h"
#include "zintu/domain/rules.h"
#include "zintu/domain/workflow.h"
#include "zintu/memory/upkeep.h"
#include "zintu/json/writer.h"
#include "zintu/os/utf8.h"

namespace zintu::control {

namespace context {

constexpr std::size_t kHistoryRecords = 8;
// Eight full records would come to 16384 bytes, more than either history budget, so with long
// bodies the byte budget ends the history first and with short ones the count does.
constexpr std::size_t kHistoryRecordBytes = 2048;

using domain::AgentRole;
using domain::WorkflowRole;

// What the role catalog reports for a workflow role beside its own name. The array below is read
// by the role's integer value, so a new or moved role needs its row at the same position.
struct RoleRow {
  std::string_view label;
  AgentRole base;
};

// Indexed by the roles' declaration order; the last six are panels.
constexpr std::array<RoleRow, domain::kWorkflowRoleCount> kRoles{{
    {"Feature", AgentRole::Builder},
    {"Refactoring", AgentRole::Builder},
    {"Bug fix", AgentRole::Builder},
    {"Performance issue", AgentRole::Builder},
    {"Hillclimb", AgentRole::Builder},
    {"Judgment and prose", AgentRole::Reviewer},
    {"Hardest tasks", AgentRole::Planner},
    {"How explorer", AgentRole::Researcher},
    {"How explainer", AgentRole::Researcher},
    {"Why synthesizer", AgentRole::Researcher},
    {"Reflect tooling", AgentRole::Researcher},
    {"Reflect judgment", AgentRole::Reviewer},
    {"Swarm workers", AgentRole::Worker},
    {"No comments reviewer", AgentRole::Reviewer},
    {"Blast radius reviewer", AgentRole::Reviewer},
    {"Review reviewer", AgentRole::Reviewer},
    {"How critics (legacy)", AgentRole::Reviewer},
    {"Why investigators", AgentRole::Researcher},
    {"Arena runners", AgentRole::Builder},
    {"Arena cross-judge pool", AgentRole::Reviewer},
    {"Architect runners", AgentRole::Planner},
    {"Interrogate reviewers", AgentRole::Reviewer},
}};

// The new length comes from utf8_floor and not from the raw limit, so that a multi-byte character
// is not split and the JSON stays valid UTF-8. The result must not exceed the text's size, because
// resize would then pad the text with zero bytes.
void cut(std::string& text, std::size_t limit) { text.resize(os::utf8_floor(text, limit)); }

// X's view of the state restricted to its space: channels all of whose
// members are in it, their messages, and the task when the agent it names is
// in it.
void restrict_to_space(const domain::AppState& state, const std::optional<Uuid>& space,
                       domain::AgentContext& view) {
  // Without a space this is false for each agent, so channels that have members and the task all
  // drop out of the view.
  auto in_space = [&](const Uuid& agent) { return space && state.agent_in_space(agent, *space); };
  // Channels go first because the message filter below looks its channel up among those that are
  // left. One member outside the space removes the channel; a channel with no members passes,
  // since all_of holds for an empty list.
  std::erase_if(view.channels, [&](const domain::Channel& channel) {
    return !std::ranges::all_of(channel.members, in_space);
  });
  std::erase_if(view.channel_messages, [&](const domain::Message& message) {
    // A message whose target is not a channel yields null here and is dropped as well.
    const auto* to = std::get_if<domain::MessageTarget::Channel>(&message.target.v);
    return to == nullptr || std::ranges::none_of(view.channels, [&](const domain::Channel& c) { return c.id == to->id; });
  });
  // A task that names no agent is removed too, not just one whose agent is outside the space.
  if (view.task && !(view.task->assigned_agent && in_space(*view.task->assigned_agent))) view.task.reset();
}

// Tells the agent the limits on what it is shown. The message and channel budgets are the same
// constants passed to bound_history, so the reported numbers follow the applied ones.
json::Object context_policy() {
  json::Object policy;
  policy.push_back("message_bytes", kContextMessageBytes);
  policy.push_back("channel_bytes", kContextChannelBytes);
  policy.push_back("session_turns", 8);
  policy.push_back("session_prompt_bytes", 65536);
  policy.push_back("recall_page_bytes", kRecallPageBytes);
  return policy;
}

// Keeps the records' order and picks the json_form overload by record type, so one template serves
// windows, profiles and forms. No match gives an empty array, not null.
template <class List, class Owned>
json::Array owned_by(const List& records, Owned owned) {
  json::Array out;
  for (const auto& record : records) {
    if (owned(record)) out.push_back(json_form(record));
  }
  return out;
}

// The server an agent can tell connectors apart by: the program, or the URL.
std::string server_of(const domain::Connector& c) {
  return std::visit(
      [](const auto& t) -> std::string {
        // Each transport other than Stdio takes the second branch and so must have a url member; a
        // new transport without one fails to compile here.
        if constexpr (std::is_same_v<std::decay_t<decltype(t)>, domain::ConnectorTransport::Stdio>) {
          return t.program;
        } else {
          return t.url;
        }
      },
      c.transport.v);
}

// What a context's value may weigh as written: the reply's bound less its
// frame {"ok":true,"value":…}.
constexpr std::size_t kContextValueBytes = kReplyLimit - std::string_view(R"({"ok":true,"value":})").size();

// The deepest a tool may nest where a reply lists it: in a context under
// the context, its "connectors", the connector and its "tools"; in one
// connector's page under the page and its "tools".
constexpr std::size_t kContextToolLevels = host::kReplyValueLevels - 4;
// Two levels more than a context allows, so a tool too deep for the context may still travel on
// its connector's own page.
constexpr std::size_t kPageToolLevels = host::kReplyValueLevels - 2;

// Follows an empty tool list directly, hence the leading comma, and ends where the number goes:
// "tools":[],"tools_cut":true,"tool_count":12.
constexpr std::string_view kCutMembers = R"(,"tools_cut":true,"tool_count":)";

// Gives a call the agent can repeat as it stands, such as zintu_context
// {"connector":"…","from":40}. The arguments go through the JSON writer, and the whole is escaped
// again when it is stored as a string in the note.
std::string read_hint(const Uuid& connector, std::size_t from) {
  json::Object arguments;
  arguments.push_back("connector", connector.to_string());
  arguments.push_back("from", static_cast<std::uint64_t>(from));
  return fmt::format("zintu_context {}", json::to_text(json::Value(std::move(arguments))));
}

// `shown` counts the tools of this page alone, while `next` is an index into the whole list. A
// page that starts at 10 and holds 5 of 40 tools gives shown 5, total 40 and a hint to read from
// 15.
json::Value page_note(const Uuid& connector, std::size_t shown, std::size_t total, std::size_t next) {
  json::Object note;
  note.push_back("shown", static_cast<std::uint64_t>(shown));
  note.push_back("total", static_cast<std::uint64_t>(total));
  note.push_back("read_next", read_hint(connector, next));
  return json::Value(std::move(note));
}

// A connector's entry as written up to its tool list: {"connector":…,
// "name":…,"server":…,"tools":
std::string entry_head(const Uuid& connector, const std::string& name, const std::string& server) {
  // Writes the entry with no tools and strips the final "[]}", three bytes. This needs "tools" to
  // be the last member and the writer to add no spaces. The caller must then append a list and the
  // closing brace.
  std::string text = json::to_text(host_projects::connector_tools_value({connector, name, server, {}}));
  text.resize(text.size() - std::string_view("[]}").size());
  return text;
}

// One connector waiting to be written: its finished head and its tools, with the sizes that decide
// whether the list is kept.
struct Listed {
  Uuid id;
  std::string head;
  // Null when the host has no list for the connector, which is then written as an empty one.
  // Sharing ownership keeps the texts alive until they are copied into the reply.
  std::shared_ptr<const connectors::WrittenTools> tools;
  std::size_t count() const { return tools ? tools->tools.size() : 0; }
  // The size of the list as append_list writes it, brackets and commas included; 2 is the "[]" of
  // a missing list. The fitting sums below are right only while both agree.
  std::size_t bytes() const { return tools ? tools->bytes : 2; }
  // One tool nested too deep holds back the whole list, because lists are kept or left out entire.
  bool travels() const { return !tools || tools->deepest <= kContextToolLevels; }
};

// Writes the form that Listed::bytes counts, so an added space or separator here would break the
// size check.
void append_list(std::string& out, const connectors::WrittenTools* tools) {
  out.push_back('[');
  if (tools != nullptr) {
    for (std::size_t i = 0; i < tools->tools.size(); ++i) {
      if (i > 0) out.push_back(',');
      out.append(tools->tools[i].text);
    }
  }
  out.push_back(']');
}

// Called twice: with all connectors to measure the longest possible note, then with those really
// cut. The second list is part of the first, so the written note cannot outgrow the room set
// aside.
json::Value cut_note(const std::vector<Uuid>& cut) {
  json::Array listed;
  for (const Uuid& id : cut) listed.push_back(json::Value(id.to_string()));
  json::Object note;
  note.push_back("connectors", std::move(listed));
  note.push_back("read", R"(These connectors' tools did not fit in this context. Read one connector's tools )"
                         R"(with zintu_context {"connector":"<its id>"}.)");
  return json::Value(std::move(note));
}

// Appends "connectors" to `out`, the reply's text without its closing
// brace, every connector named, and closes it. When their tools would take
// the reply past its bound, the largest lists are left out (smaller ones
// stay whole, as many as fit), each such connector saying so, and
// "connector_tools_cut" says which they are and how to read their tools. A
// list holding a tool nested too deep for a context is left out so too: its
// own page has the room for it. Every list is weighed by the size it was
// written with, and written into the reply once.
void append_connectors(std::string& out, const std::vector<Listed>& listed) {
  const std::size_t count = listed.size();
  // The literal covers the member's name, its brackets and the reply's closing brace, and the last
  // term the commas between entries: three connectors add 17 + 2 bytes before their heads.
  std::size_t frame = out.size() + std::string_view(R"(,"connectors":[]})").size() + (count > 0 ? count - 1 : 0);
  std::size_t tools_total = 0;
  bool all_travel = true;
  for (const Listed& c : listed) {
    // The extra byte is the brace that closes the connector's entry.
    frame += c.head.size() + 1;
    tools_total += c.bytes();
    all_travel = all_travel && c.travels();
  }
  std::vector<bool> kept(count, true);
  // Up to here frame + tools_total is the exact size of an uncut reply. A list too deep to travel
  // forces the cutting path even when the bytes would fit.
  if (!all_travel || frame + tools_total > kContextValueBytes) {
    // Room for the longest form a cut connector and the note may take.
    std::vector<Uuid> ids;
    for (const Listed& c : listed) ids.push_back(c.id);
    // Charges each connector as if it were cut: its cut members, 20 digits for the largest 64-bit
    // count and 2 for "[]". Whatever is kept later, the frame then needs no second measuring.
    frame += count * (kCutMembers.size() + 20 + 2) + std::string_view(R"(,"connector_tools_cut":)").size() +
             json::to_text(cut_note(ids)).size();
    // The smallest lists first, while they fit.
    std::vector<std::size_t> order(count);
    for (std::size_t i = 0; i < count; ++i) order[i] = i;
    // Being stable, the sort leaves lists of equal size in their given order, so the same input
    // cuts the same connectors.
    std::ranges::stable_sort(order, {}, [&](std::size_t i) { return listed[i].bytes(); });
    std::fill(kept.begin(), kept.end(), false);
    std::size_t used = frame;
    for (std::size_t i : order) {
      // Skipped without using room, so a deep list does not stop larger ones that can travel.
      if (!listed[i].travels()) continue;
      // The frame already holds the list's "[]", so keeping it costs its size less 2. With 1000
      // bytes free and lists of 300, 600 and 400, the first adds 298 and the third 398; the second
      // would need 598 of the 304 left and is cut. Stopping is right because the lists still to
      // come are at least as large.
      if (used + listed[i].bytes() - 2 > kContextValueBytes) break;
      used += listed[i].bytes() - 2;
      kept[i] = true;
    }
  }
  // Room for the whole at once: a reply grown by doubling would hold its
  // old and new buffers together while it moves.
  out.reserve(std::min(frame + tools_total, kContextValueBytes));
  // Filled while writing, so the note names the cut connectors in the order of their entries and
  // not by size.
  std::vector<Uuid> cut;
  out.append(R"(,"connectors":[)");
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) out.push_back(',');
    out.append(listed[i].head);
    if (kept[i]) {
      append_list(out, listed[i].tools.get());
    } else {
      out.append("[]");
      out.append(kCutMembers);
      // The number of tools left out, which lets the agent judge whether the list is worth
      // reading.
      json::write_u64(out, listed[i].count());
      cut.push_back(listed[i].id);
    }
    out.push_back('}');
  }
  out.push_back(']');
  if (!cut.empty()) {
    out.append(R"(,"connector_tools_cut":)");
    json::write_value(out, cut_note(cut));
  }
  out.push_back('}');
}

}  // namespace context

// Spends the budget on the newest messages first and lets the oldest of the survivors take the
// shortened excerpt. With a budget of 4096 and bodies of 1500, 2000 and 3000 bytes from the newest
// back, the first two leave 596 bytes, and the third is excerpted to at most that. A budget of 0
// empties the history and returns true if there was any.
bool bound_history(std::vector<domain::Message>& messages, std::size_t budget) {
  const std::size_t given = messages.size();
  std::size_t left = budget;
  std::size_t kept = 0;
  bool changed = false;
  // From the newest backwards; `kept` messages at the end survive.
  for (auto it = messages.rbegin(); it != messages.rend() && kept < context::kHistoryRecords; ++it) {
    if (left == 0) break;
    std::string excerpt = memory::memory_excerpt(it->body, std::min(left, context::kHistoryRecordBytes));
    // Compares the texts and not their lengths, so any change the excerpt makes counts as a cut.
    if (excerpt != it->body) changed = true;
    // The min keeps the unsigned budget from wrapping round should an excerpt be longer than what
    // is left.
    left -= std::min(left, excerpt.size());
    it->body = std::move(excerpt);
    ++kept;
  }
  // Everything before the last `kept` messages goes. Erasing after the loop keeps its reverse
  // iterators valid.
  messages.erase(messages.begin(), messages.end() - static_cast<std::ptrdiff_t>(kept));
  return changed || kept < given;
}

[[nodiscard]] std::expected<json::Array, AppError> workflow_role_catalog(const domain::AppState& state,
                                                           const domain::AgentConfig& config) {
  json::Array catalog;
  for (int i = 0; i < domain::kWorkflowRoleCount; ++i) {
    const auto role = static_cast<domain::WorkflowRole>(i);
    // The presets are resolved against the caller's config, so two agents can see different
    // members for the same role.
    auto members = domain::role_preset_members(state.settings, role, config);
    if (!members) return std::unexpected(std::move(members.error()));
    json::Array workflows;
    for (const domain::CompiledWorkflow& row : domain::compiled_workflows()) {
      // Built by searching each compiled workflow's roles, so a role that no workflow uses gets an
      // empty array.
      if (std::ranges::find(row.roles, role) != row.roles.end()) workflows.push_back(json::Value(row.name));
    }
    json::Array member_list;
    for (const domain::ResolvedWorkflowMember& m : *members) {
      json::Object member;
      // The id is null for a resolved member that carries none, so readers must accept null here.
      member.push_back("id", m.member ? json::Value(m.member->to_string()) : json::Value());
      member.push_back("config", json_form(m.config));
      member_list.push_back(json::Value(std::move(member)));
    }
    json::Object entry;
    entry.push_back("role", json::Value(domain::workflow_role_name(role)));
    entry.push_back("label", json::Value(context::kRoles[i].label));
    entry.push_back("base_role", json_form(context::kRoles[i].base));
    entry.push_back("kind", domain::is_panel_role(role) ? "panel" : "single");
    entry.push_back("workflows", std::move(workflows));
    entry.push_back("members", std::move(member_list));
    catalog.push_back(json::Value(std::move(entry)));
  }
  return catalog;
}

json::Array available_folder_entries(std::span<const AgentFolder> folders, bool include_paths) {
  json::Array entries;
  // The min is needed because asking a span for more elements than it has is undefined.
  for (const AgentFolder& folder : folders.first(std::min(folders.size(), kContextFolders))) {
    json::Object entry;
    entry.push_back("id", folder.id.to_string());
    entry.push_back("name", folder.name);
    if (include_paths) entry.push_back("path", folder.path);
    entries.push_back(json::Value(std::move(entry)));
  }
  return entries;
}

// Changes the task in place, so callers pass one that belongs to the reply. A task without work is
// finished after its goal and result.
void cut_task_texts(domain::Task& task) {
  context::cut(task.goal, kContextTaskTextBytes);
  if (task.result) context::cut(*task.result, kContextTaskTextBytes);
  if (!task.work) return;
  std::visit(
      [](auto& phase) {
        using P = std::decay_t<decltype(phase)>;
        // The summary lies under `work` in these two phases and under `request` in a blocked one.
        // Other phases pass through uncut, so a new phase with long text needs its own branch.
        if constexpr (std::is_same_v<P, domain::WorkPhase::Returning> || std::is_same_v<P, domain::WorkPhase::Delivered>) {
          context::cut(phase.work.summary, kContextTaskTextBytes);
        } else if constexpr (std::is_same_v<P, domain::WorkPhase::Blocked>) {
          context::cut(phase.request.summary, kContextTaskTextBytes);
          context::cut(phase.reason, kContextBlockReasonBytes);
        }
      },
      task.work->phase.v);
}

[[nodiscard]] std::expected<std::string, AppError> agent_context_reply(ControlHost& host, const domain::AppState& state,
                                                                       const Uuid& agent, bool terminal) {
  auto view = state.agent_context(agent);
  if (!view) return std::unexpected(AppError::from_text(std::string(host::kAgentGone)));
  const std::optional<Uuid> space = state.agent_space_id(agent);
  // Must come before the histories are bounded: messages from channels outside the space would
  // otherwise use up the count and budget and push out ones the agent may see.
  context::restrict_to_space(state, space, *view);
  // Each result has its own variable because joining the two calls with || would skip the channel
  // cut whenever the first one returned true.
  const bool messages_cut = bound_history(view->messages, kContextMessageBytes);
  const bool channel_cut = bound_history(view->channel_messages, kContextChannelBytes);
  if (view->task) cut_task_texts(*view->task);

  // This and the later fallible calls return the first error as it is; no partial context is sent.
  auto folders = host.agent_folders(agent);
  if (!folders) return std::unexpected(std::move(folders.error()));
  // A reference into the view, which is therefore written out below but never moved from.
  const domain::Agent& me = view->agent;
  // Decides whether the folder entries carry their paths; other agents get ids and names alone.
  const bool full_access = me.config.permission == domain::Permission::FullAccess;

  auto team = team_view(host, state, agent, std::nullopt);
  if (!team) return std::unexpected(std::move(team.error()));
  auto intelligence = host.intelligence_status(agent);
  if (!intelligence) return std::unexpected(std::move(intelligence.error()));
  auto computer = host.computer_status(agent);
  if (!computer) return std::unexpected(std::move(computer.error()));
  auto roles = workflow_role_catalog(state, me.config);
  if (!roles) return std::unexpected(std::move(roles.error()));

  json::Array work;
  for (domain::Task& task : team_tasks(state, agent)) {
    task.workspace.reset();
    cut_task_texts(task);
    work.push_back(json_form(task));
  }
  const domain::AgentMemory* memory = state.agent_memory(agent);
  const Uuid desktop = me.desktop;

  // Holds everything but the connectors. They are appended as text afterwards, because their share
  // depends on how large the rest turns out.
  json::Object reply;
  reply.push_back("session", terminal ? "terminal" : "chat");
  reply.push_back("context", json_form(*view));
  reply.push_back("team", std::move(*team));
  reply.push_back("memory", memory ? json_form(*memory) : json::Value());
  reply.push_back("context_policy", context::context_policy());
  reply.push_back("history_truncated", messages_cut || channel_cut);
  reply.push_back("available_folders", available_folder_entries(*folders, full_access));
  reply.push_back("intelligence", std::move(*intelligence));
  reply.push_back("computer", std::move(*computer));
  reply.push_back("workflow_tool", "zintu_workflow");
  reply.push_back("workflow_roles", std::move(*roles));
  reply.push_back("work", std::move(work));
  reply.push_back("windows", context::owned_by(state.windows, [&](const domain::Window& w) { return w.owner == agent; }));
  reply.push_back("profiles",
                  context::owned_by(state.profiles, [&](const domain::Profile& p) { return p.owner == agent; }));
  reply.push_back("children", child_agent_objects(state, agent));
  reply.push_back("forms", context::owned_by(state.forms, [&](const domain::Form& f) { return f.requester == agent; }));
  std::vector<context::Listed> connectors;
  for (const domain::Connector& c : state.connectors) {
    // Disabled connectors and those of other desktops are left out altogether, so they do not
    // appear in the cut note either.
    if (!c.enabled || c.desktop != desktop) continue;
    connectors.push_back({c.id, context::entry_head(c.id, c.name, context::server_of(c)), host.connector_tools(c.id)});
  }
  std::string text = json::to_text(json::Value(std::move(reply)));
  // Relies on the text ending in a bare brace. append_connectors begins with a comma, which is
  // valid because the object already has members.
  text.pop_back();  // its closing brace, after "connectors"
  context::append_connectors(text, connectors);
  return text;
}

[[nodiscard]] std::expected<std::string, AppError> connector_tools_reply(ControlHost& host,
                                                                         const domain::AppState& state,
                                                                         const Uuid& agent, const Uuid& connector,
                                                                         std::uint64_t from) {
  const domain::Agent* me = state.agent(agent);
  if (me == nullptr) return std::unexpected(AppError::from_text(std::string(host::kAgentGone)));
  // The checks run from unknown to another desktop to disabled, so a disabled connector on another
  // desktop is reported as belonging elsewhere.
  const auto found = std::ranges::find(state.connectors, connector, &domain::Connector::id);
  if (found == state.connectors.end()) return std::unexpected(AppError::from_text("unknown connector"));
  if (found->desktop != me->desktop) return std::unexpected(AppError::from_text(std::string(connectors::kAnotherDesktop)));
  if (!found->enabled) return std::unexpected(AppError::from_text(std::string(connectors::kDisabled)));

  // This pointer must live to the end of the call, since `tools` refers into the list it holds.
  const std::shared_ptr<const connectors::WrittenTools> listed = host.connector_tools(connector);
  // Stands in for a null list, so a connector without one gives an ordinary empty page and not an
  // error.
  static const connectors::WrittenTools kNone;
  const connectors::WrittenTools& tools = listed ? *listed : kNone;
  const std::size_t total = tools.tools.size();
  // Compared as 64-bit before narrowing. An index past the end becomes `total`, which gives an
  // empty page without a note, and "from" then reports the clamped index.
  const std::size_t first = static_cast<std::size_t>(std::min<std::uint64_t>(from, total));
  std::string text = context::entry_head(found->id, found->name, context::server_of(*found));
  text.push_back('[');
  // The page's frame with the longest note it may carry, so that what is
  // left is room for tools whatever the note says.
  const std::string from_member = fmt::format(R"(],"from":{})", first);
  // Neither the count shown nor the next index can exceed `total`, so a note with `total` in each
  // place is as long as any real one. The final 1 is the closing brace.
  const std::size_t frame = text.size() + from_member.size() + std::string_view(R"(,"tools_cut":)").size() +
                            json::to_text(context::page_note(connector, total, total, total)).size() + 1;
  // The room to hold back for what follows the tools: the end of the list, "from", the note and
  // the brace.
  const std::size_t tail = frame - text.size();
  text.reserve(std::min(frame + tools.bytes, context::kContextValueBytes));
  // A tool in its place that cannot travel in a reply, named, so that the
  // pages still move on past it.
  const auto named = [&](const connectors::WrittenTool& tool, std::string_view why) {
    json::Object stub;
    stub.push_back("name", tool.name);
    stub.push_back("cut", why);
    return json::to_text(json::Value(std::move(stub)));
  };
  std::size_t next = first;
  for (; next < total; ++next) {
    const connectors::WrittenTool& tool = tools.tools[next];
    std::string stub;
    // Checked for each tool, since depth does not depend on what else the page holds.
    if (tool.depth > context::kPageToolLevels) {
      stub = named(tool, fmt::format(fmt::runtime(kToolTooDeep), tool.depth, context::kPageToolLevels));
    } else if (next == first && frame + tool.text.size() > context::kContextValueBytes) {
      stub = named(tool, kToolTooLarge);
    }
    const std::string_view written = stub.empty() ? std::string_view(tool.text) : std::string_view(stub);
    const std::size_t comma = next > first ? 1 : 0;
    // The first tool or its stub skips this test, so each page that starts before the end moves on
    // by at least one. With 900 bytes written, a tool of 200, a tail of 150 and a bound of 1200,
    // the sum is 900 + 1 + 200 + 150 = 1251, so the page ends and `next` stays at this tool.
    if (next > first && text.size() + comma + written.size() + tail > context::kContextValueBytes) break;
    if (comma != 0) text.push_back(',');
    text.append(written);
  }
  text.append(from_member);
  // Stubs count as shown, because `next` has moved past them and the following page will not
  // repeat them.
  if (next < total) {
    text.append(R"(,"tools_cut":)");
    json::write_value(text, context::page_note(connector, next - first, total, next));
  }
  text.push_back('}');
  return text;
}

}  // namespace zintu::control
