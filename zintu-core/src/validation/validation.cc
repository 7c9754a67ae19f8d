/*
 * Checks texts, records, form answers and command arguments against fixed limits and returns a
 * Check that carries a message on refusal. Larger checks are built from smaller ones, with
 * validate_text settling length, null bytes and blankness for nearly all of them. Checks that
 * depend on other records read them through a Lookup, and overloads taking an AppState wrap it in
 * a StateScan and forward. Form definitions belong before answers: validate_form_answers relies on
 * names, bounds and choices that validate_form_fields has accepted. precheck_command is the
 * outermost entry and judges arguments without any state. Nothing here changes the state.
 */
#include "zintu/validation/validation.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <system_error>
#include <variant>

#include "zintu/commands/action.h"
#include "zintu/commands/browser_operation.h"
#include "zintu/commands/envelope.h"
#include "zintu/domain/state.h"
#include "zintu/json/reader.h"
#include "zintu/json/value.h"
#include "zintu/os/text.h"
#include "zintu/validation/url.h"

#include "validation/check.h"
#include "validation/state_index.h"

namespace zintu::validation {

namespace {

using domain::FormFieldKind;

// Both bounds count bytes, because validate_text compares them with text.size(); a name in a
// multi-byte script reaches the limit with fewer characters.
constexpr std::size_t kNameBound = 256;
constexpr std::size_t kLongTextBound = 8192;

// Plain range tests do not depend on the locale and also accept a negative char, which
// std::isalnum would not allow without a cast.
bool is_ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Unicode scalar values in valid UTF-8; an invalid sequence counts as one.
std::size_t count_chars(std::string_view text) {
  std::size_t n = 0;
  // UTF-8 continuation bytes have the form 10xxxxxx, so the mask leaves 0x80 and they add nothing.
  // The two bytes C3 A9 of one accented letter give 1 + 0 = 1.
  for (unsigned char c : text) n += (c & 0xC0) != 0x80 ? 1 : 0;
  return n;
}

// A floating-point number in decimal (an optional sign, digits, fraction,
// exponent) or "inf"/"infinity"/"nan"; a magnitude beyond the range of double
// reads as an infinity, one below it as zero.
std::optional<double> parse_number(std::string_view text) {
  std::string_view body = text;
  // from_chars accepts a minus sign but no plus, so one leading plus is removed by hand. The inner
  // test stops "+-5" from being read as -5 once the plus is gone.
  if (!body.empty() && body.front() == '+') {
    body.remove_prefix(1);
    if (!body.empty() && (body.front() == '-' || body.front() == '+')) return std::nullopt;
  }
  if (body.empty()) return std::nullopt;
  double value = 0;
  auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), value, std::chars_format::general);
  // The whole text must be consumed: "12px" stops at the p and is refused, and so is a number with
  // a space before or after it.
  if (end != body.data() + body.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    // from_chars leaves the value unset out of range; strtod gives the
    // infinity or the zero that the number rounds to.
    std::string copy(body);
    // strtod needs a terminating null, which a string_view does not promise, hence the copy.
    // "1e400" comes back as infinity and is left for the caller to refuse.
    return std::strtod(copy.c_str(), nullptr);
  }
  if (ec != std::errc()) return std::nullopt;
  return value;
}

bool in_list(const std::vector<std::string>& list, std::string_view item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

[[nodiscard]] Check validate_field(const domain::FormField& field, std::span<const domain::FormField> earlier) {
  ZINTU_CHECK(validate_text(field.name, kNameBound, true));
  ZINTU_CHECK(validate_text(field.label, kNameBound, true));
  // Answers are keyed by field name, so two fields with one name would have to share a single
  // answer.
  for (const domain::FormField& e : earlier) {
    if (e.name == field.name) return fail("duplicate form field");
  }
  const domain::FormBounds& b = field.bounds;
  // Finiteness is tested first because comparisons with NaN are false: a NaN bound would pass the
  // inversion test below and later let any number through.
  if ((b.min && !std::isfinite(*b.min)) || (b.max && !std::isfinite(*b.max))) return fail("nonfinite form bounds");
  if (b.min && b.max && *b.min > *b.max) return fail("inverted form bounds");
  if (b.max_length && *b.max_length > 65536) return fail("form text bound too large");
  if (b.max_selections && *b.max_selections > 128) return fail("form selection bound too large");
  // A bound on the wrong kind is refused rather than ignored. validate_answer reads min and max
  // for Number, max_length for Text and max_selections for MultiSelect, so elsewhere a bound would
  // have no effect.
  if ((b.min || b.max) && field.kind != FormFieldKind::Number) return fail("numeric bounds require Number");
  if (b.max_length && field.kind != FormFieldKind::Text) return fail("text bounds require Text");
  if (b.max_selections && field.kind != FormFieldKind::MultiSelect) return fail("selection bounds require MultiSelect");
  const bool selection = field.kind == FormFieldKind::Select || field.kind == FormFieldKind::MultiSelect;
  if (!selection) {
    if (!field.choices.empty()) return fail("choices require selection field");
    return {};
  }
  if (field.choices.empty() || field.choices.size() > 128) return fail("selection requires 1..=128 choices");
  for (std::size_t i = 0; i < field.choices.size(); ++i) {
    ZINTU_CHECK(validate_text(field.choices[i], kNameBound, true));
    // The search covers the choices before index i, so a hit anywhere short of that end is a
    // repeat. For a, b, a the third step searches a, b and stops at index 0 instead of 2.
    if (std::find(field.choices.begin(), field.choices.begin() + static_cast<std::ptrdiff_t>(i), field.choices[i]) !=
        field.choices.begin() + static_cast<std::ptrdiff_t>(i)) {
      return fail("duplicate choice");
    }
  }
  return {};
}

// The answer to a MultiSelect field is the text of a JSON array of strings, such as ["a","b"].
// Malformed JSON and JSON of another type give the same refusal.
[[nodiscard]] Check validate_multi_select(const domain::FormField& field, const std::string& answer) {
  auto value = json::parse_value(answer);
  const json::Array* items = value ? value->if_array() : nullptr;
  if (items == nullptr) return fail("invalid selection array");
  // Types get a pass of their own, so as_string below meets strings alone and a wrong type is
  // reported before a wrong count.
  for (const json::Value& item : *items) {
    if (!item.is_string()) return fail("invalid selection array");
  }
  // The text [] is not blank and so gets past validate_text even for a required field; the empty
  // selection has to be caught here.
  if (items->empty() && field.required) return fail("required selection is empty");
  if (items->size() > field.bounds.max_selections.value_or(128)) return fail("too many selected choices");
  // The set keeps views of the parsed strings, not copies, so value must stay alive for as long as
  // the set is used.
  std::set<std::string_view> seen;
  for (const json::Value& item : *items) {
    const auto& choice = item.as_string();
    // Insertion is tried once the choice is known to be listed; its second member is false on a
    // repeat, so ["a","a"] fails at the second item.
    if (!in_list(field.choices, choice) || !seen.insert(choice).second) {
      return fail("invalid or duplicate selected choice");
    }
  }
  return {};
}

[[nodiscard]] Check validate_answer(const domain::FormField& field, const std::string& answer) {
  ZINTU_CHECK(validate_text(answer, kBodyBound, field.required));
  // An empty answer to an optional field counts as not given and skips the rules of its kind, so
  // even an optional Toggle may be empty. Text made of spaces is not skipped.
  if (!field.required && answer.empty()) return {};
  switch (field.kind) {
    case FormFieldKind::Number: {
      std::optional<double> n = parse_number(answer);
      if (!n) return fail("invalid numeric answer");
      // Infinity and NaN parse as numbers, so they are refused here even for a field without
      // bounds; NaN would slip past both comparisons. The bounds are inclusive: with max 10, 10
      // passes and 10.5 fails.
      if (!std::isfinite(*n) || (field.bounds.min && *n < *field.bounds.min) ||
          (field.bounds.max && *n > *field.bounds.max)) {
        return fail("numeric answer outside bounds");
      }
      return {};
    }
    case FormFieldKind::Toggle:
      if (answer != "true" && answer != "false") return fail("toggle answer must be true or false");
      return {};
    case FormFieldKind::Select:
      if (!in_list(field.choices, answer)) return fail("invalid selected choice");
      return {};
    case FormFieldKind::MultiSelect:
      return validate_multi_select(field, answer);
    case FormFieldKind::Text:
      // This limit counts characters, while the kBodyBound test above counts bytes, and both
      // apply. With max_length 3, three two-byte letters pass although they take six bytes.
      if (count_chars(answer) > field.bounds.max_length.value_or(65536)) return fail("text answer too long");
      return {};
  }
  return {};
}

// Accepts ASCII letters of either case, digits and underscores, with no digit in front: "A_1"
// passes, "1A" and "A-B" do not.
bool valid_environment_name(std::string_view name) {
  if (name.empty() || (name.front() >= '0' && name.front() <= '9')) return false;
  return std::all_of(name.begin(), name.end(), [](char c) { return is_ascii_alnum(c) || c == '_'; });
}

// Shared by every refusal of the walk below, so a broken chain and a wrong folder look alike to
// the caller.
constexpr std::string_view kDelegatedFolder = "delegated agents may only choose their assigned folder";

// The folder at the root of a delegated agent's work: from its current task,
// through forks and snapshots, to the first Folder source, visiting at most
// nine tasks.
[[nodiscard]] Check check_assigned_folder(const domain::AppState& state, const domain::Agent& starting, const Uuid& folder) {
  // For example, the current task forks T2, T2 is a snapshot of agent A, and A's current task has
  // Folder F. The walk visits three tasks and accepts F alone.
  std::optional<Uuid> current = starting.task;
  // The limit also ends a chain that loops back on itself, which would otherwise be followed
  // forever. A Folder on the ninth task still counts; a tenth task is not examined.
  for (int visited = 0; visited < 9; ++visited) {
    if (!current) return fail(kDelegatedFolder);
    const domain::Task* task = state.task(*current);
    if (task == nullptr || !task->work) return fail(kDelegatedFolder);
    const auto& source = task->work->source.v;
    // The first Folder settles the matter either way; nothing beyond it is searched for a match.
    if (const auto* f = std::get_if<domain::WorkSource::Folder>(&source)) {
      if (f->id == folder) return {};
      return fail(kDelegatedFolder);
    }
    // A fork names a task directly, whereas a snapshot names an agent, so one more lookup finds
    // the task that agent holds now.
    if (const auto* f = std::get_if<domain::WorkSource::Fork>(&source)) {
      current = f->id;
    } else if (const auto* s = std::get_if<domain::WorkSource::Snapshot>(&source)) {
      const domain::Agent* agent = state.agent(s->id);
      if (agent == nullptr) return fail(kDelegatedFolder);
      current = agent->task;
    } else {
      return fail(kDelegatedFolder);
    }
  }
  return fail(kDelegatedFolder);
}

[[nodiscard]] Check validate_work_return(const domain::WorkReturn& work) {
  if (work.run.is_nil()) return fail("nil return run");
  return validate_text(work.summary, kBodyBound, true);
}

}  // namespace

// ----- texts -----

bool is_blank(std::string_view text) {
  // Most texts are told by their first byte alone.
  if (!text.empty() && !may_begin_white_space(static_cast<unsigned char>(text.front()))) return false;
  return os::trim_white_space(text).empty();
}

// text_passes gives the verdict, and the lines after it merely choose the message. Once size and
// null bytes are ruled out, blankness is the remaining reason.
[[nodiscard]] Check validate_text(std::string_view text, std::size_t bound, bool required) {
  if (text_passes(text, bound, required)) return {};
  if (text.size() > bound || text.find('\0') != std::string_view::npos) {
    return fail("text exceeds bounds or contains null bytes");
  }
  return fail("required text is blank");
}

// An absent value is fine, but a present one must not be blank: an empty string is refused, not
// treated as absent.
[[nodiscard]] Check validate_optional_text(const std::optional<std::string>& text, std::size_t bound) {
  if (!text) return {};
  return validate_text(*text, bound, true);
}

// ----- single values -----

[[nodiscard]] Check validate_agent_config(const Lookup& lookup, const domain::AgentConfig& config) {
  ZINTU_CHECK(validate_optional_text(config.model, kNameBound));
  // Without an account any provider is accepted; with one, the account has to exist and belong to
  // the configured provider.
  if (config.account) {
    const domain::Account* account = lookup.account(*config.account);
    if (account == nullptr) return fail("account does not exist");
    if (account->provider != config.provider) return fail("account/provider mismatch");
  }
  return {};
}

// Adapts a whole state to the Lookup interface. The temporary StateScan lives until the forwarded
// call has returned; the later overload pairs follow the same pattern.
[[nodiscard]] Check validate_agent_config(const domain::AppState& state, const domain::AgentConfig& config) {
  return validate_agent_config(StateScan(state), config);
}

[[nodiscard]] Check validate_secret_reference(std::string_view text) {
  ZINTU_CHECK(validate_text(text, kNameBound, true));
  // The split is at the first colon, so the name may contain more of them: "keychain:a:b" gives
  // the scheme "keychain" and the name "a:b".
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) return fail("expected secret reference");
  const std::string_view scheme = text.substr(0, colon);
  const std::string_view name = text.substr(colon + 1);
  const bool known = scheme == "env" || scheme == "keychain" || scheme == "secret";
  // all_of is true for an empty range, which is why an empty name is tested separately below.
  const bool clean = std::all_of(name.begin(), name.end(), [](char c) {
    return is_ascii_alnum(c) || c == '-' || c == '.' || c == '/' || c == ':' || c == '_';
  });
  if (!known || name.empty() || !clean) return fail("invalid secret reference");
  return {};
}

[[nodiscard]] Check validate_url(std::string_view text, bool strict) {
  ZINTU_CHECK(validate_text(text, kLongTextBound, true));
  std::optional<ParsedUrl> url = parse_url(text);
  if (!url) return fail("invalid URL");
  if ((url->scheme != "http" && url->scheme != "https") || !url->host) return fail("expected HTTP(S) URL");
  // A user name or password is refused in both modes. strict, set for connectors and Git skills
  // but not for browser navigation, also refuses queries and fragments.
  if (!url->username.empty() || !url->password.empty()) return fail("URL credentials are forbidden");
  if (strict && (url->has_query || url->has_fragment)) {
    return fail("metadata URL must not contain query or fragment credentials");
  }
  return {};
}

[[nodiscard]] Check validate_document_reference(const domain::DocumentReference& document) {
  // The identifier in its own (canonical) text; compared without a string.
  Uuid binding;
  // An empty refusal means the text was parsed into binding. Comparing the formatted identifier
  // with the input then admits a single spelling per identifier.
  const bool parsed = uuid_refusal(document.binding, &binding).empty();
  char canonical[36];
  if (parsed) binding.format_to(canonical);
  // The order matters: canonical is filled after a successful parse and must not be read
  // otherwise. It has no terminating null, hence the explicit size.
  if (!parsed || std::string_view(canonical, sizeof canonical) != document.binding) {
    return fail("invalid workspace reference");
  }
  ZINTU_CHECK(validate_text(document.path, kLongTextBound, true));
  const std::string_view path = document.path;
  if (path.starts_with('/') || path.find('\\') != std::string_view::npos) return fail("invalid document path");
  std::size_t start = 0;
  // Walks the pieces between slashes. For "docs/a.md" the first piece is "docs" and start becomes
  // 5, then "a.md" is the last. Both "a//b" and "docs/" yield an empty piece and are refused.
  while (true) {
    const std::size_t slash = path.find('/', start);
    const std::string_view piece = path.substr(start, slash == std::string_view::npos ? path.npos : slash - start);
    if (piece.empty() || piece == "." || piece == "..") return fail("invalid document path");
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return {};
}

[[nodiscard]] Check validate_placement(const domain::Placement& p) {
  // Limits are inclusive, negative coordinates are allowed, and NaN fails both tests: x = -1000000
  // passes, while a width of 0.5 does not.
  auto coordinate = [](double v) { return std::isfinite(v) && std::fabs(v) <= 1000000.0; };
  auto dimension = [](double v) { return std::isfinite(v) && v >= 1.0 && v <= 32768.0; };
  if (!coordinate(p.x) || !coordinate(p.y)) return fail("invalid window coordinates");
  if (!dimension(p.width) || !dimension(p.height)) return fail("invalid window dimensions");
  return {};
}

[[nodiscard]] Check check_window_limits(const domain::AppState& state, const Uuid& desktop, domain::WindowKind kind) {
  using domain::WindowKind;
  // One pass gathers four counts. documents and browsers span all desktops, while on_desktop and
  // browsers_on_desktop cover the given one.
  std::size_t on_desktop = 0, documents = 0, browsers = 0, browsers_on_desktop = 0;
  for (const domain::Window& w : state.windows) {
    const bool here = w.desktop == desktop;
    on_desktop += here ? 1 : 0;
    documents += w.kind == WindowKind::Document ? 1 : 0;
    if (w.kind == WindowKind::Browser) {
      ++browsers;
      browsers_on_desktop += here ? 1 : 0;
    }
  }
  // The counts describe the state before the new window is added, hence >=: with 11 browser
  // windows here a twelfth may open, with 12 it may not. General limits precede those of the kind,
  // which decides the message when several are reached.
  if (state.windows.size() >= 256) return fail("close a window before opening another");
  if (on_desktop >= 64) return fail("this desktop has reached its window limit");
  if (kind == WindowKind::Document && documents >= 8) return fail("close a document pane before opening another");
  if (kind == WindowKind::Browser) {
    if (browsers >= 32) return fail("close a browser window before opening another");
    if (browsers_on_desktop >= 12) return fail("this desktop has reached its browser window limit");
  }
  return {};
}

[[nodiscard]] Check validate_members(const Lookup& lookup, const Uuid& desktop, std::span<const Uuid> members) {
  if (members.empty() || members.size() > 128) return fail("expected 1..=128 members");
  // Members are examined in list order and the first one at fault decides the message; repetition
  // is tested before existence, and existence before the desktop.
  for (std::size_t i = 0; i < members.size(); ++i) {
    const Uuid& id = members[i];
    // At most 128 members: comparing with the earlier ones costs less than a set.
    if (std::ranges::any_of(members.first(i), [&](const Uuid& earlier) { return earlier == id; })) {
      return fail("duplicate member");
    }
    const domain::Agent* agent = lookup.agent(id);
    if (agent == nullptr) return fail("member does not exist");
    if (agent->desktop != desktop) return fail("cross-desktop member");
  }
  return {};
}

[[nodiscard]] Check validate_members(const domain::AppState& state, const Uuid& desktop, std::span<const Uuid> members) {
  return validate_members(StateScan(state), desktop, members);
}

// ----- forms -----

[[nodiscard]] Check validate_form_fields(std::span<const domain::FormField> fields) {
  if (fields.empty() || fields.size() > 64) return fail("forms require 1..=64 fields");
  // first(i) hands over the fields before this one for the duplicate test. With at most 64 fields
  // that is no more than 64 * 63 / 2 = 2016 name comparisons.
  for (std::size_t i = 0; i < fields.size(); ++i) ZINTU_CHECK(validate_field(fields[i], fields.first(i)));
  return {};
}

[[nodiscard]] Check validate_form_answers(std::span<const domain::FormField> fields,
                            const std::map<std::string, std::string>& answers) {
  // Unknown names are refused before any value is looked at, so a misspelled field is reported as
  // unknown and not as a missing answer.
  for (const auto& [name, value] : answers) {
    const bool known =
        std::any_of(fields.begin(), fields.end(), [&](const domain::FormField& f) { return f.name == name; });
    if (!known) return fail("unknown answer field");
  }
  for (const domain::FormField& field : fields) {
    auto it = answers.find(field.name);
    if (it == answers.end()) {
      if (field.required) return fail("missing required answer");
      continue;
    }
    ZINTU_CHECK(validate_answer(field, it->second));
  }
  return {};
}

// ----- work and workflows -----

[[nodiscard]] Check validate_workflow_routing(const domain::WorkflowRouting& routing) {
  const std::string& fp = routing.request_fingerprint;
  // The fingerprint is 64 hexadecimal digits in lower case; capitals are refused.
  const bool hex = fp.size() == 64 && std::all_of(fp.begin(), fp.end(), [](char c) {
                     return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
                   });
  if (!hex) return fail("invalid routing request fingerprint");
  ZINTU_CHECK(validate_text(routing.model, kNameBound, true));
  // Both confidences have to reach 0.8 separately and may not exceed 1, so 0.95 together with 0.79
  // is refused. NaN is refused too.
  auto confident = [](double v) { return std::isfinite(v) && v >= 0.8 && v <= 1.0; };
  if (!confident(routing.workflow_confidence) || !confident(routing.selection_confidence)) {
    return fail("automatic routing confidence is below threshold or invalid");
  }
  if (routing.selection.member && routing.selection.member->is_nil()) return fail("invalid routing member");
  return {};
}

[[nodiscard]] Check validate_work_source(const domain::AppState& state, const domain::Agent& starting,
                           const domain::WorkSource& source) {
  using S = domain::WorkSource;
  if (const auto* fork = std::get_if<S::Fork>(&source.v)) {
    // An agent without a current task cannot fork, because an empty optional equals no identifier.
    if (starting.task != fork->id) return fail("fork must name the parent's current task");
    if (state.task(fork->id) == nullptr) return fail("forked task missing");
    return {};
  }
  if (const auto* snapshot = std::get_if<S::Snapshot>(&source.v)) {
    // An agent may take a snapshot of itself alone, and not while its permission is FullAccess.
    if (snapshot->id != starting.id || starting.config.permission == domain::Permission::FullAccess) {
      return fail("current-copy snapshots require the caller's private Workspace permission");
    }
    return {};
  }
  if (const auto* folder = std::get_if<S::Folder>(&source.v)) {
    if (folder->id.is_nil()) return fail("nil folder ID");
    // An agent without a parent may name any folder that is not nil; a delegated one is held to
    // the folder at the root of its chain.
    if (!starting.parent) return {};
    return check_assigned_folder(state, starting, folder->id);
  }
  return {};
}

[[nodiscard]] Check validate_task_work(const Lookup& lookup, const Uuid& task, const domain::Agent& lead,
                         const domain::TaskWork& work) {
  using S = domain::WorkSource;
  using P = domain::WorkPhase;
  // This also establishes that lead.parent holds a value, which the snapshot branch below
  // dereferences without asking again.
  if (!lead.parent || lead.task != task) return fail("work lead must keep its dedicated task");

  if (const auto* fork = std::get_if<S::Fork>(&work.source.v)) {
    const domain::Task* forked = lookup.task(fork->id);
    if (forked == nullptr) return fail("forked task missing");
    // The forked task has to be a different task on the lead's desktop, assigned to the lead's
    // parent; the first test keeps a task from being its own source.
    if (fork->id == task || forked->desktop != lead.desktop || forked->assigned_agent != lead.parent) {
      return fail("fork ancestry mismatch");
    }
  } else if (const auto* snapshot = std::get_if<S::Snapshot>(&work.source.v)) {
    const domain::Agent* source = lookup.agent(snapshot->id);
    if (snapshot->id != *lead.parent || source == nullptr || source->desktop != lead.desktop) {
      return fail("snapshot ancestry mismatch");
    }
  } else if (const auto* folder = std::get_if<S::Folder>(&work.source.v)) {
    if (folder->id.is_nil()) return fail("nil folder ID");
  }

  // No source branch returns on success, so the phase rules from here on apply whatever the source
  // was.
  const bool busy = domain::is_busy(lead.status);
  if (const auto* returning = std::get_if<P::Returning>(&work.phase.v)) {
    // A busy lead may hold a return from the run it is still in, but not from another one. For an
    // idle lead the runs are not compared.
    if (busy && lead.run != returning->work.run) return fail("return belongs to another run");
    return validate_work_return(returning->work);
  }
  if (const auto* delivered = std::get_if<P::Delivered>(&work.phase.v)) {
    if (busy) return fail("delivered work lead is running");
    return validate_work_return(delivered->work);
  }
  if (const auto* blocked = std::get_if<P::Blocked>(&work.phase.v)) {
    if (busy) return fail("blocked work lead is running");
    ZINTU_CHECK(validate_text(blocked->reason, kBodyBound, true));
    return validate_work_return(blocked->request);
  }
  return {};
}

[[nodiscard]] Check validate_task_work(const domain::AppState& state, const Uuid& task, const domain::Agent& lead,
                         const domain::TaskWork& work) {
  return validate_task_work(StateScan(state), task, lead, work);
}

[[nodiscard]] Check validate_preset_configs(const Lookup& lookup, domain::WorkflowRole role,
                              const domain::WorkflowPreset& preset) {
  const std::string context = "workflow " + std::string(domain::workflow_role_name(role));
  if (auto shape = domain::validate_workflow_preset(role, preset); !shape) {
    return std::unexpected(std::move(shape.error()).with_context(context));
  }
  if (const auto* single = std::get_if<domain::WorkflowPreset::Single>(&preset.v)) {
    if (auto r = validate_agent_config(lookup, single->config); !r) {
      return std::unexpected(std::move(r.error()).with_context(context));
    }
    return {};
  }
  // A preset that is not Single is taken as Panel. std::get throws for another alternative, so a
  // new kind of preset needs its own branch here.
  for (const domain::WorkflowMember& member : std::get<domain::WorkflowPreset::Panel>(preset.v).members) {
    if (!member.config) continue;
    if (auto r = validate_agent_config(lookup, *member.config); !r) {
      return std::unexpected(std::move(r.error()).with_context(context + " member " + member.id.to_string()));
    }
  }
  return {};
}

[[nodiscard]] Check validate_preset_configs(const domain::AppState& state, domain::WorkflowRole role,
                              const domain::WorkflowPreset& preset) {
  return validate_preset_configs(StateScan(state), role, preset);
}

// ----- records -----

[[nodiscard]] Check validate_browser_operation(const commands::BrowserOperation& operation) {
  using Op = commands::BrowserOperation;
  if (const auto* o = std::get_if<Op::Navigate>(&operation.v)) return validate_url(o->url, false);
  if (const auto* o = std::get_if<Op::Click>(&operation.v)) return validate_text(o->selector, kLongTextBound, true);
  if (const auto* o = std::get_if<Op::Type>(&operation.v)) {
    ZINTU_CHECK(validate_text(o->selector, kLongTextBound, true));
    return validate_text(o->text, kBodyBound, false);
  }
  if (const auto* o = std::get_if<Op::Scroll>(&operation.v)) {
    // Widening comes before abs because the magnitude of -2147483648 does not fit in 32 bits; in
    // 64 bits it is 2147483648 and exceeds the limit.
    auto within = [](std::int32_t v) { return std::abs(static_cast<std::int64_t>(v)) <= 1000000; };
    if (!within(o->x) || !within(o->y)) return fail("scroll exceeds bounds");
    return {};
  }
  if (const auto* o = std::get_if<Op::Evaluate>(&operation.v)) return validate_text(o->script, kBodyBound, true);
  return {};
}

[[nodiscard]] Check validate_connector(const domain::Connector& connector) {
  using T = domain::ConnectorTransport;
  ZINTU_CHECK(validate_text(connector.name, kNameBound, true));
  if (const auto* http = std::get_if<T::Http>(&connector.transport.v)) {
    ZINTU_CHECK(validate_url(http->url, true));
  } else if (const auto* sse = std::get_if<T::Sse>(&connector.transport.v)) {
    ZINTU_CHECK(validate_url(sse->url, true));
  } else {
    // Reached when the transport is neither Http nor Sse; std::get throws if it is not Stdio
    // either.
    const auto& stdio = std::get<T::Stdio>(connector.transport.v);
    ZINTU_CHECK(validate_text(stdio.program, kLongTextBound, true));
    if (stdio.args.size() > 128 || stdio.env_refs.size() > 128) {
      return fail("too many connector arguments/environment references");
    }
    for (const std::string& arg : stdio.args) ZINTU_CHECK(validate_text(arg, kLongTextBound, false));
    // The value beside a variable name is a reference such as "env:NAME", not the secret text
    // itself; a value without a known scheme is refused.
    for (const auto& [name, reference] : stdio.env_refs) {
      ZINTU_CHECK(validate_text(name, kNameBound, true));
      if (!valid_environment_name(name)) return fail("invalid environment name");
      ZINTU_CHECK(validate_secret_reference(reference));
    }
  }
  if (connector.oauth) {
    const domain::OAuthMetadata& oauth = *connector.oauth;
    ZINTU_CHECK(validate_optional_text(oauth.client_id, kNameBound));
    if (oauth.token_ref) ZINTU_CHECK(validate_secret_reference(*oauth.token_ref));
    if (oauth.scopes.size() > 128) return fail("too many OAuth scopes");
    for (const std::string& scope : oauth.scopes) ZINTU_CHECK(validate_text(scope, kNameBound, true));
  }
  return {};
}

[[nodiscard]] Check validate_skill(const domain::Skill& skill) {
  ZINTU_CHECK(validate_text(skill.name, kNameBound, true));
  ZINTU_CHECK(validate_optional_text(skill.version, kNameBound));
  ZINTU_CHECK(validate_optional_text(skill.install_path, kLongTextBound));
  // A local skill ends here. The rest handles a Git source, whose URL is checked strictly and
  // whose reference may be absent.
  if (const auto* local = std::get_if<domain::SkillSource::Local>(&skill.source.v)) {
    return validate_text(local->path, kLongTextBound, true);
  }
  const auto& git = std::get<domain::SkillSource::Git>(skill.source.v);
  ZINTU_CHECK(validate_url(git.url, true));
  return validate_optional_text(git.reference, kNameBound);
}

[[nodiscard]] Check validate_settings(const Lookup& lookup, const domain::Settings& settings) {
  ZINTU_CHECK(validate_agent_config(lookup, settings.main_config));
  const domain::RoleConfigs& roles = settings.roles;
  // The list holds pointers so that the configurations are not copied. These four roles are
  // present in any settings, while worker below is optional.
  for (const domain::AgentConfig* config : {&roles.planner, &roles.builder, &roles.reviewer, &roles.researcher}) {
    ZINTU_CHECK(validate_agent_config(lookup, *config));
  }
  if (roles.worker) ZINTU_CHECK(validate_agent_config(lookup, *roles.worker));
  if (settings.workflow_presets) {
    for (const auto& [role, preset] : *settings.workflow_presets) ZINTU_CHECK(validate_preset_configs(lookup, role, preset));
  }
  ZINTU_CHECK(validate_optional_text(settings.wallpaper, kLongTextBound));
  ZINTU_CHECK(validate_optional_text(settings.voice.input_device, kNameBound));
  return validate_optional_text(settings.voice.voice, kNameBound);
}

[[nodiscard]] Check validate_settings(const domain::AppState& state, const domain::Settings& settings) {
  return validate_settings(StateScan(state), settings);
}

// ----- the commit's pre-check -----

[[nodiscard]] Check precheck_action(const commands::Action& action) {
  using A = commands::Action;
  // An action without a branch here passes, so success says nothing about the accounts, desktops
  // or other records it names.
  if (const auto* a = std::get_if<A::StartWorkflowJob>(&action.v)) {
    if (a->routing) return validate_workflow_routing(*a->routing);
    return {};
  }
  if (const auto* a = std::get_if<A::OpenWindow>(&action.v)) return validate_placement(a->placement);
  if (const auto* a = std::get_if<A::ArrangeWindow>(&action.v)) return validate_placement(a->placement);
  if (const auto* a = std::get_if<A::RequestForm>(&action.v)) return validate_form_fields(a->fields);
  if (const auto* a = std::get_if<A::UpdateForm>(&action.v)) return validate_form_fields(a->fields);
  return {};
}

[[nodiscard]] Check precheck_command(const commands::CommandEnvelope& envelope) {
  if (envelope.id.is_nil()) return fail("nil command ID");
  return precheck_action(envelope.action);
}

}  // namespace zintu::validation
