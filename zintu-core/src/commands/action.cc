#include "zintu/commands/action.h"

#include <array>
#include <type_traits>
#include <utility>

#include "describe.h"

namespace zintu::commands {

// Member names do double duty here: FIELD(desktop) becomes json::field<&V::desktop>("desktop"), so
// renaming a member of the struct also renames its JSON key. The order of the fields counts as
// well, because the array form mentioned at StartWorkflowJob has no keys to go by. Flags follow
// the member, so FIELD(name, json::kDefault) becomes json::field<&V::name>("name",
// json::kDefault). The macro yields an ordinary expression, which is why CreateAgent can chain
// .describe to one.
ZINTU_STRUCT_VARIANT(Action, CreateDesktop, FIELD(name))
ZINTU_STRUCT_VARIANT(Action, DeleteDesktop, FIELD(desktop))
ZINTU_STRUCT_VARIANT(Action, SwitchDesktop, FIELD(desktop))
ZINTU_STRUCT_VARIANT(Action, RenameDesktop, FIELD(desktop), FIELD(name))
ZINTU_STRUCT_VARIANT(Action, SetDesktopColor, FIELD(desktop), FIELD(color))
ZINTU_STRUCT_VARIANT(Action, SetDesktopAppearance, FIELD(desktop), FIELD(appearance))
ZINTU_STRUCT_VARIANT(Action, SetDesktopIntelligence, FIELD(desktop), FIELD(policy))
ZINTU_STRUCT_VARIANT(Action, SetLocalComputerAccess, FIELD(desktop), FIELD(enabled))
ZINTU_STRUCT_VARIANT(Action, SetDesktopLayout, FIELD(desktop), FIELD(layout))
ZINTU_STRUCT_VARIANT(Action, SetDesktopWallpaper, FIELD(desktop), FIELD(wallpaper))
ZINTU_STRUCT_VARIANT(Action, UpdateProvider, FIELD(provider))
ZINTU_STRUCT_VARIANT(Action, UpgradeProviderMajor, FIELD(provider))
ZINTU_STRUCT_VARIANT(Action, UpdateSettings, FIELD(settings))
ZINTU_STRUCT_VARIANT(Action, SetWorkflowPreset, FIELD(role), FIELD(expected), FIELD(preset))
ZINTU_STRUCT_VARIANT(Action, SaveMemory, FIELD(agent), FIELD(notes))
ZINTU_STRUCT_VARIANT(Action, SaveSharedMemory, FIELD(agent), FIELD(notes), FIELD(expected_revision))
ZINTU_STRUCT_VARIANT(Action, SetAgentConfig, FIELD(agent), FIELD(config))
ZINTU_STRUCT_VARIANT(Action, SetAgentAccount, FIELD(agent), FIELD(expected_provider), FIELD(expected_account),
                     FIELD(account))
ZINTU_STRUCT_VARIANT(Action, RenameAgent, FIELD(agent), FIELD(name))
ZINTU_STRUCT_VARIANT(Action, DeleteAgent, FIELD(agent))
ZINTU_STRUCT_VARIANT(Action, SetAgentArchived, FIELD(agent), FIELD(archived))
ZINTU_STRUCT_VARIANT(Action, CreateIndependentAgent, FIELD(desktop), FIELD(name, json::kDefault), FIELD(config))
ZINTU_STRUCT_VARIANT(Action, CreateDesktopAgent, FIELD(desktop), FIELD(name, json::kDefault), FIELD(config))
ZINTU_STRUCT_VARIANT(Action, CreateIndependentAgentFromDefaults, FIELD(desktop), FIELD(name, json::kDefault))
ZINTU_STRUCT_VARIANT(Action, CreateAgent, FIELD(desktop), FIELD(parent), FIELD(role),
                     FIELD(name, json::kDefault).describe("Blank or omitted selects `AppState::suggested_agent_name`."),
                     FIELD(config))
ZINTU_STRUCT_VARIANT(Action, CreateTask, FIELD(desktop), FIELD(goal), FIELD(assigned_agent), FIELD(workspace))
ZINTU_STRUCT_VARIANT(Action, Delegate, FIELD(parent), FIELD(role), FIELD(name, json::kDefault), FIELD(goal),
                     FIELD(config))
ZINTU_STRUCT_VARIANT(Action, DelegateWorkflow, FIELD(parent), FIELD(selection), FIELD(name, json::kDefault),
                     FIELD(goal))
ZINTU_STRUCT_VARIANT(Action, CancelAgent, FIELD(agent))
ZINTU_STRUCT_VARIANT(Action, SendMessage, FIELD(agent), FIELD(body))
ZINTU_STRUCT_VARIANT(Action, MessageAgent, FIELD(agent), FIELD(body))
ZINTU_STRUCT_VARIANT(Action, ReportActivity, FIELD(agent), FIELD(summary))
ZINTU_STRUCT_VARIANT(Action, StartWork, FIELD(parent), FIELD(role), FIELD(name, json::kDefault), FIELD(goal),
                     FIELD(source), FIELD(config))
ZINTU_STRUCT_VARIANT(Action, StartWorkflowWork, FIELD(parent), FIELD(selection), FIELD(name, json::kDefault),
                     FIELD(goal), FIELD(source))
// `routing` is the one optional field that may also be missing from the end of
// the array form, and the one left out of the written form when none.
ZINTU_STRUCT_VARIANT(Action, StartWorkflowJob, FIELD(parent), FIELD(workflow), FIELD(selection),
                     FIELD(name, json::kDefault), FIELD(goal), FIELD(source), FIELD(terminal),
                     FIELD(snapshot_binding), FIELD(routing, json::kDefault | json::kOmitEmpty))
ZINTU_STRUCT_VARIANT(Action, AcknowledgeWorkflowJob, FIELD(parent), FIELD(task), FIELD(result))
ZINTU_STRUCT_VARIANT(Action, ArchiveWorkflowJob, FIELD(parent), FIELD(task), FIELD(result))
ZINTU_STRUCT_VARIANT(Action, ActivateWorkflowJob, FIELD(parent), FIELD(task))
ZINTU_STRUCT_VARIANT(Action, ReturnWork, FIELD(task), FIELD(summary))
ZINTU_STRUCT_VARIANT(Action, CancelWork, FIELD(task))
ZINTU_STRUCT_VARIANT(Action, CreateChannel, FIELD(desktop), FIELD(name), FIELD(members))
ZINTU_STRUCT_VARIANT(Action, SetChannelMembers, FIELD(channel), FIELD(members))
ZINTU_STRUCT_VARIANT(Action, PostChannel, FIELD(channel), FIELD(body))
ZINTU_STRUCT_VARIANT(Action, CreateTeam, FIELD(desktop), FIELD(name), FIELD(members))
ZINTU_STRUCT_VARIANT(Action, SetTeamMembers, FIELD(team), FIELD(members))
ZINTU_STRUCT_VARIANT(Action, OpenDocument, FIELD(desktop), FIELD(document))
ZINTU_STRUCT_VARIANT(Action, OpenWindow, FIELD(desktop), FIELD(kind), FIELD(title), FIELD(placement), FIELD(owner),
                     FIELD(profile))
ZINTU_STRUCT_VARIANT(Action, CloseWindow, FIELD(window))
ZINTU_STRUCT_VARIANT(Action, RenameWindow, FIELD(window), FIELD(title))
ZINTU_STRUCT_VARIANT(Action, UpdateNote, FIELD(window), FIELD(body))
ZINTU_STRUCT_VARIANT(Action, ArrangeWindow, FIELD(window), FIELD(placement))
ZINTU_STRUCT_VARIANT(Action, SwapWindows, FIELD(window), FIELD(target))
ZINTU_STRUCT_VARIANT(Action, SetBrowserProfile, FIELD(window), FIELD(profile))
ZINTU_STRUCT_VARIANT(Action, BrowserOperation, FIELD(window), FIELD(operation))
ZINTU_STRUCT_VARIANT(Action, CreateProfile, FIELD(desktop), FIELD(name), FIELD(owner))
ZINTU_STRUCT_VARIANT(Action, RenameProfile, FIELD(profile), FIELD(name))
ZINTU_STRUCT_VARIANT(Action, DeleteProfile, FIELD(profile))
ZINTU_STRUCT_VARIANT(Action, RequestForm, FIELD(agent), FIELD(title), FIELD(fields))
ZINTU_STRUCT_VARIANT(Action, UpdateForm, FIELD(form), FIELD(expected_revision), FIELD(title), FIELD(fields))
ZINTU_STRUCT_VARIANT(Action, AnswerForm, FIELD(form), FIELD(expected_revision), FIELD(answers))
ZINTU_STRUCT_VARIANT(Action, RequestPermission, FIELD(agent), FIELD(permission), FIELD(reason))
ZINTU_STRUCT_VARIANT(Action, ApprovePermission, FIELD(form), FIELD(expected_revision), FIELD(approve))
ZINTU_STRUCT_VARIANT(Action, UpsertAccount, FIELD(account))
ZINTU_STRUCT_VARIANT(Action, RemoveAccount, FIELD(account))
ZINTU_STRUCT_VARIANT(Action, UpsertConnector, FIELD(connector))
ZINTU_STRUCT_VARIANT(Action, CallConnector, FIELD(agent), FIELD(connector), FIELD(tool), FIELD(arguments))
ZINTU_STRUCT_VARIANT(Action, RemoveConnector, FIELD(connector))
ZINTU_STRUCT_VARIANT(Action, UpsertSkill, FIELD(skill))
ZINTU_STRUCT_VARIANT(Action, RemoveSkill, FIELD(skill))
ZINTU_STRUCT_VARIANT(Action, UpsertDevice, FIELD(device))
ZINTU_STRUCT_VARIANT(Action, SetAccountHostBinding, FIELD(binding))
ZINTU_STRUCT_VARIANT(Action, RevokeDevice, FIELD(device))
ZINTU_STRUCT_VARIANT(Action, RemoveDevice, FIELD(device))
ZINTU_STRUCT_VARIANT(Action, CreateSpace, FIELD(desktop), FIELD(name), FIELD(color))
ZINTU_STRUCT_VARIANT(Action, UpdateSpace, FIELD(space), FIELD(name), FIELD(color))
ZINTU_STRUCT_VARIANT(Action, SetSpaceLayout, FIELD(space), FIELD(layout))
ZINTU_STRUCT_VARIANT(Action, RemoveSpace, FIELD(space))
ZINTU_STRUCT_VARIANT(Action, ShareSpace, FIELD(space), FIELD(person), FIELD(role),
                     FIELD(overrides, json::kDefault | json::kOmitEmpty))
ZINTU_STRUCT_VARIANT(Action, UnshareSpace, FIELD(space), FIELD(person))
ZINTU_STRUCT_VARIANT(Action, SetSpaceDefaultAccount, FIELD(space), FIELD(provider), FIELD(account))
ZINTU_STRUCT_VARIANT(Action, CreateSpaceAgent, FIELD(space), FIELD(name, json::kDefault), FIELD(config))
ZINTU_STRUCT_VARIANT(Action, SetAccountSharing, FIELD(account), FIELD(scope))
ZINTU_STRUCT_VARIANT(Action, AddPerson, FIELD(desktop), FIELD(name))
ZINTU_STRUCT_VARIANT(Action, RenamePerson, FIELD(person), FIELD(name))
ZINTU_STRUCT_VARIANT(Action, LinkDevice, FIELD(device), FIELD(person))
ZINTU_STRUCT_VARIANT(Action, SetDesktopRole, FIELD(desktop), FIELD(person), FIELD(role),
                     FIELD(create_spaces, json::kDefault))

namespace {

// Turns a list entry into a string literal and a comma, so CancelWork becomes "CancelWork"
// followed by a comma; a comma after the last entry is allowed in a braced list. The names come
// from the same list as the constructors further down, so the two cannot drift apart.
#define ZINTU_ACTION_NAME(name) #name,
// The list takes two macros. Passing the same one twice makes its entries expand alike, whichever
// of the two is applied to them.
constexpr std::string_view kActionNames[] = {ZINTU_ACTION_LIST(ZINTU_ACTION_NAME, ZINTU_ACTION_NAME)};
#undef ZINTU_ACTION_NAME

// Together with the variant_size_v check below, this lets kActionCount stand for the number of
// names and of alternatives at once. The index sequences run from 0 to kActionCount - 1 and reach
// into both, so a kind added to only one of them stops the build. Both checks compare counts; the
// order has to be kept by hand wherever it is written out.
static_assert(std::size(kActionNames) == kActionCount);

// What an agent reads about an action in the command tool's schema.
struct ActionText {
  // Must be spelled exactly as in kActionNames, because comparing these strings is the only link
  // between a text and its kind.
  std::string_view action;
  std::string_view text;
};
// A kind without an entry gets an empty text, so adding a kind does not require a line here. The
// order is free because action_text searches by name; if a name appeared twice, the first entry
// would win.
constexpr ActionText kActionTexts[] = {
    {"DeleteDesktop", "Local user permanently removes an idle desktop and its saved private data."},
    {"SaveMemory", "Replace your bounded durable notes with decisions, constraints, results and next steps."},
    {"RenameAgent", "Local user or controlling device renames a non-main agent, even while it runs."},
    {"DeleteAgent", "Local user permanently removes a finished agent subtree and its saved data."},
    {"CreateIndependentAgent",
     "An independent agent with explicit configuration. Remote callers need\n"
     "Settings administration and desktop control, plus approval for FullAccess."},
    {"CreateDesktopAgent",
     "Configure an independent agent under explicit desktop launcher authority.\n"
     "FullAccess still requires the separate permission-approval capability."},
    {"CreateIndependentAgentFromDefaults",
     "Create an independent agent using the host's local New agent defaults:\n"
     "the saved worker override, falling back to the main configuration.\n"
     "Remote callers need control and permission approval for FullAccess defaults."},
    {"MessageAgent", "Explicit peer communication; stores a message without starting a run."},
    {"ReportActivity", "Replace the authenticated agent's bounded, desktop-visible activity."},
    {"StartWork", "Start independent managed work with a dedicated lead under the existing child rules."},
    {"ArchiveWorkflowJob", "Archive a delivered, acknowledged job without deleting its saved work."},
    {"ReturnWork", "The work lead declares its result during its current run."},
    {"CancelWork", "Close a managed subtree and cancel its active processes."},
    {"CreateSpace", "Create a space in a desktop. The creator becomes its owner."},
    {"UpdateSpace", "Rename or recolor a space. Requires sharing management or desktop admin."},
    {"RemoveSpace", "Permanently remove an idle, non-default space and its agents' saved data."},
    {"ShareSpace",
     "Add a person to a space or change their role and capability overrides.\n"
     "Members can share onward only capabilities they hold themselves."},
    {"UnshareSpace", "Remove a person from a space. Members may always leave a space themselves."},
    {"SetSpaceDefaultAccount", "The account a space's agents bill to when they do not name one."},
    {"CreateSpaceAgent",
     "Create an independent agent in a space. Without a configuration it uses\n"
     "the host's New agent defaults and bills to the space's default account."},
    {"SetAccountSharing", "The account owner chooses who may use it. Sharing grants usage, never credentials."},
    {"AddPerson", "A desktop admin adds someone new; they get a personal space on joining."},
    {"LinkDevice",
     "Assign a paired device to the person it acts for. Directory devices keep\n"
     "the identity supplied by the account directory."},
    {"SetDesktopRole",
     "Set or remove a person's desktop role. Removing them also removes their\n"
     "space memberships on that desktop."},
};

// A plain linear search costs nothing at run time, since the calls feed the constexpr array
// kVariants and are evaluated while compiling. "CancelWork" stops at its entry and yields that
// text. "CreateDesktop" has no entry and does not match "CreateDesktopAgent", since whole strings
// are compared, so the loop runs out and the result is empty.
constexpr std::string_view action_text(std::string_view action) {
  for (const ActionText& t : kActionTexts) {
    if (t.action == action) return t.text;
  }
  return {};
}
static_assert(std::variant_size_v<decltype(Action::v)> == kActionCount);

template <std::size_t... I>
constexpr std::array<json::Variant, sizeof...(I)> action_variants(std::index_sequence<I...>) {
  return {json::struct_variant<&Action::v, I>(kActionNames[I]).describe(action_text(kActionNames[I]))...};
}

}  // namespace

// The variant's own copy and move constructors build the new alternative
// through a recursion as deep as its index, which with 86 kinds costs
// thousands of instantiated functions; emplace reaches the alternative in a
// third of the steps and shares them with the kind constructors below. The
// result is the same: the kind and its fields, the moved-from action keeping
// its kind.
namespace {

using Copy = void (*)(Action::Variant& to, const Action::Variant& from);
using Move = void (*)(Action::Variant& to, Action::Variant& from);

template <std::size_t I>
void copy_kind(Action::Variant& to, const Action::Variant& from) {
  to.emplace<I>(*std::get_if<I>(&from));
}
template <std::size_t I>
void move_kind(Action::Variant& to, Action::Variant& from) {
  to.emplace<I>(std::move(*std::get_if<I>(&from)));
}
template <std::size_t... I>
constexpr std::array<Copy, sizeof...(I)> copy_table(std::index_sequence<I...>) {
  return {&copy_kind<I>...};
}
template <std::size_t... I>
constexpr std::array<Move, sizeof...(I)> move_table(std::index_sequence<I...>) {
  return {&move_kind<I>...};
}
// Indexed by the source's variant index: with index 5, kCopy[5] is copy_kind<5>, whose get_if<5>
// then finds the active alternative. A variant without a value reports std::variant_npos, which is
// no position in either table, so the source must hold a kind.
constexpr auto kCopy = copy_table(std::make_index_sequence<kActionCount>{});
constexpr auto kMove = move_table(std::make_index_sequence<kActionCount>{});

// A variant is nothrow move constructible only if all its alternatives are, so with this check the
// emplace calls in move_kind and in the kind constructors cannot throw while moving a kind. That
// supports the noexcept on the move operations and keeps a move assignment from leaving its target
// without a value. A new kind with a member whose move may throw fails here.
static_assert(std::is_nothrow_move_constructible_v<Action::Variant>);

}  // namespace

Action::Action() = default;
// v is not in an initializer list, so it is constructed first and then replaced through the table.
// If the copy throws, construction fails and no half-built Action remains.
Action::Action(const Action& other) { kCopy[other.v.index()](v, other.v); }
// The noexcept covers the initial construction of v as well as the move, so an exception from
// either would end the program.
Action::Action(Action&& other) noexcept { kMove[other.v.index()](v, other.v); }
Action& Action::operator=(const Action& other) {
  // Through a copy, so that a failed copy leaves this action as it was.
  if (this != &other) *this = Action(other);
  return *this;
}
// Also does the second half of copy assignment, where the source is the temporary copy. The self
// check is needed because emplace would otherwise destroy the very value it is about to move from.
// The two sides may hold different kinds: only the source's index picks the function, and the
// target's old kind is dropped.
Action& Action::operator=(Action&& other) noexcept {
  if (this != &other) kMove[other.v.index()](v, other.v);
  return *this;
}
Action::~Action() = default;
// Takes the variant by value, so the caller decides whether to copy or move into it, and from
// there a single table move fills v. The variant passed in must hold a value.
Action::Action(Variant variant) { kMove[variant.index()](v, variant); }
// For CancelWork this gives Action::Action(CancelWork kind) {
// v.emplace<CancelWork>(std::move(kind)); }. Emplacing by type compiles only if the type occurs
// exactly once in the variant, so two kinds cannot be aliases of the same struct.
#define ZINTU_ACTION_CONSTRUCTOR(name) \
  Action::Action(name kind) { v.emplace<name>(std::move(kind)); }
ZINTU_ACTION_LIST(ZINTU_ACTION_CONSTRUCTOR, ZINTU_ACTION_CONSTRUCTOR)
#undef ZINTU_ACTION_CONSTRUCTOR

const json::Enum& json_description(json::Tag<Action>) {
  static constexpr std::array<json::Variant, kActionCount> kVariants =
      action_variants(std::make_index_sequence<kActionCount>{});
  // Static because the function returns a reference to it, which must stay valid after the call.
  static constexpr json::Enum kEnum = json::data_enum<&Action::v>("Action", kVariants);
  return kEnum;
}

// Goes through the same description as the JSON code, so a new kind is covered here without a
// change. The result may be an AppError and has to be checked before the number is used.
[[nodiscard]] std::expected<std::size_t, AppError> action_variant_from_str(std::string_view name) {
  return json::match_variant(json_description(json::Tag<Action>{}), name);
}

}  // namespace zintu::commands
