#pragma once
// Field validation: whether one value is well formed. A bounded text, an
// identifier reference, a URL, a secret reference, a window placement, a form
// definition or answer, a routing record, a browser operation, a work source,
// a connector, a skill, the settings.
//
// Every check stops at its first failing rule and returns an AppError whose
// message is that rule's fixed text, nothing added (the workflow preset check
// alone adds a context layer). Three callers share these rules: the commit's
// pre-check (precheck_command), the reducer on an action's inputs, and the
// whole-state check on every stored record.
//
// Text lengths are bytes of UTF-8. A text is blank when nothing is left after
// removing Unicode White_Space from both ends.
//
// Pure functions: they keep no reference to their arguments, change nothing
// and may be called from any thread.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "zintu/error/app_error.h"

namespace zintu {
struct Uuid;
}
namespace zintu::domain {
struct AppState;
struct AgentConfig;
struct Agent;
struct DocumentReference;
struct Placement;
struct FormField;
struct WorkflowRouting;
struct WorkSource;
struct TaskWork;
struct Connector;
struct Skill;
struct Settings;
struct WorkflowPreset;
enum class WindowKind : std::uint8_t;
enum class WorkflowRole : std::uint8_t;
}  // namespace zintu::domain
namespace zintu::commands {
struct Action;
struct BrowserOperation;
struct CommandEnvelope;
}  // namespace zintu::commands

namespace zintu::validation {

using Check = std::expected<void, AppError>;

// ----- texts -----

//! The bound of a message body, a task's result and the other long texts of
//! the state, in bytes.
inline constexpr std::size_t kBodyBound = 65536;

//! Whether nothing is left of `text` after removing Unicode White_Space from
//! both ends. The empty text is blank.
bool is_blank(std::string_view text);

//! Whether a text that begins with the byte `first` can be blank: in ASCII,
//! White_Space is U+0009 to U+000D and U+0020; beyond it, every White_Space
//! character (U+0085, U+00A0, U+1680, U+2000 to U+200A, U+2028, U+2029,
//! U+202F, U+205F, U+3000) begins with the byte 0xC2, 0xE1, 0xE2 or 0xE3. Any
//! other first byte is another character or not UTF-8, where trimming stops.
constexpr bool may_begin_white_space(unsigned char first) {
  if (first < 0x80) return first == ' ' || (first >= '\t' && first <= '\r');
  return first == 0xC2 || (first >= 0xE1 && first <= 0xE3);
}

//! Whether validate_text(text, bound, required) passes, for loops over many
//! texts that need the answer only when one fails.
inline bool text_passes(std::string_view text, std::size_t bound, bool required) {
  if (text.size() > bound || text.find('\0') != std::string_view::npos) return false;
  if (!required) return true;
  return !text.empty() && (!may_begin_white_space(static_cast<unsigned char>(text.front())) || !is_blank(text));
}

//! "text exceeds bounds or contains null bytes" when longer than `bound` bytes
//! or holding a byte 0; then, only when `required`, "required text is blank".
[[nodiscard]] Check validate_text(std::string_view text, std::size_t bound, bool required);
//! Absent passes; present must pass validate_text(text, bound, required = true).
[[nodiscard]] Check validate_optional_text(const std::optional<std::string>& text, std::size_t bound);

// ----- single values -----

//! A present `model` is an optional text of 256 bytes; a present `account`
//! must exist ("account does not exist") and be of the configuration's provider
//! ("account/provider mismatch").
[[nodiscard]] Check validate_agent_config(const domain::AppState& state, const domain::AgentConfig& config);
//! "env:NAME", "keychain:…" or "secret:…": 256 bytes, required; "expected
//! secret reference" without a colon, else "invalid secret reference".
[[nodiscard]] Check validate_secret_reference(std::string_view text);
//! An absolute http(s) URL with a host and no credentials: "invalid URL",
//! "expected HTTP(S) URL", "URL credentials are forbidden"; when `strict`, also
//! no query or fragment ("metadata URL must not contain query or fragment
//! credentials"). Strict serves connector and skill sources, lenient browser pages.
[[nodiscard]] Check validate_url(std::string_view text, bool strict);
//! A canonical binding identifier ("invalid workspace reference") and a
//! relative path without empty, "." or ".." pieces ("invalid document path").
[[nodiscard]] Check validate_document_reference(const domain::DocumentReference& document);
//! Finite coordinates within ±1000000 ("invalid window coordinates"), then finite
//! sizes within 1..=32768 ("invalid window dimensions").
[[nodiscard]] Check validate_placement(const domain::Placement& placement);
//! Whether another window of `kind` may open on `desktop`: the whole-state,
//! per-desktop, document and browser window limits, in that order.
[[nodiscard]] Check check_window_limits(const domain::AppState& state, const Uuid& desktop, domain::WindowKind kind);
//! A channel's or team's members: 1..=128 distinct existing agents of `desktop`.
[[nodiscard]] Check validate_members(const domain::AppState& state, const Uuid& desktop, std::span<const Uuid> members);

// ----- forms -----

//! A form definition: 1..=64 fields with distinct names, bounds that suit
//! their kind, and choices exactly for the selection kinds.
[[nodiscard]] Check validate_form_fields(std::span<const domain::FormField> fields);
//! Answers (field name to text) against the fields they answer.
[[nodiscard]] Check validate_form_answers(std::span<const domain::FormField> fields,
                                          const std::map<std::string, std::string>& answers);

// ----- work and workflows -----

//! An automatic routing record: fingerprint, model, finite confidences of at
//! least 0.8, a non-nil member.
[[nodiscard]] Check validate_workflow_routing(const domain::WorkflowRouting& routing);
//! Where the work that `starting` (the parent) starts takes its files from.
[[nodiscard]] Check validate_work_source(const domain::AppState& state, const domain::Agent& starting,
                                         const domain::WorkSource& source);
//! The stored work of task `task` against its lead (the task's assigned agent).
[[nodiscard]] Check validate_task_work(const domain::AppState& state, const Uuid& task, const domain::Agent& lead,
                                       const domain::TaskWork& work);
//! The preset's shape, then each configuration in it; failures carry the
//! context "workflow {role}" or "workflow {role} member {id}".
[[nodiscard]] Check validate_preset_configs(const domain::AppState& state, domain::WorkflowRole role,
                                            const domain::WorkflowPreset& preset);

// ----- records -----

[[nodiscard]] Check validate_browser_operation(const commands::BrowserOperation& operation);
[[nodiscard]] Check validate_connector(const domain::Connector& connector);
[[nodiscard]] Check validate_skill(const domain::Skill& skill);
//! Main and role configurations, saved presets, wallpaper and voice texts.
[[nodiscard]] Check validate_settings(const domain::AppState& state, const domain::Settings& settings);

// ----- the commit's pre-check -----

//! The field checks that run before any state is loaded: the routing of
//! StartWorkflowJob, the placement of OpenWindow and ArrangeWindow, the fields of
//! RequestForm and UpdateForm. Every other action passes.
[[nodiscard]] Check precheck_action(const commands::Action& action);
//! "nil command ID" for a nil identifier, then precheck_action.
[[nodiscard]] Check precheck_command(const commands::CommandEnvelope& envelope);

}  // namespace zintu::validation
