/*
 * Turns the driver's answer about one window into a bounded record for an agent. The answer must
 * first prove to be about the requested process and window; then its elements are filtered, named
 * after their tokens and reduced to a few shortened members. Small typed readers treat a missing
 * member and one of the wrong type alike, so odd input mostly leaves something out instead of
 * failing. One function decides whether a label may be shown, and it serves both an element's own
 * label and that of its parent.
 */
#include "computer/observation.h"

#include <algorithm>
#include <cctype>

#include "zintu/memory/upkeep.h"

namespace zintu::computer {
namespace {

using memory::memory_excerpt;

constexpr std::size_t kTokenLimit = 96;
constexpr std::size_t kRoleBytes = 64;
constexpr std::size_t kLabelBytes = 256;
constexpr std::size_t kParentLabelBytes = 128;
constexpr std::size_t kActionBytes = 64;
constexpr std::size_t kActionsKept = 4;
constexpr std::size_t kAppBytes = 128;
constexpr std::size_t kTitleBytes = 256;

// The pointer refers into value and is good only as long as that value lives unchanged.
const json::String* text_member(const json::Value& value, std::string_view key) {
  const json::Value* found = member(value, key);
  return found ? found->if_string() : nullptr;
}

// The empty result keeps "not stated" apart from false. Callers compare with == true or == false,
// and an empty optional equals neither.
std::optional<bool> bool_member(const json::Value& value, std::string_view key) {
  const json::Value* found = member(value, key);
  if (found == nullptr || !found->is_bool()) return std::nullopt;
  return found->as_bool();
}

std::optional<std::uint64_t> count_member(const json::Value& value, std::string_view key) {
  const json::Value* found = member(value, key);
  if (found == nullptr || found->if_u64() == nullptr) return std::nullopt;
  return found->as_u64();
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  // The cast matters: tolower is undefined for a negative char, which bytes above 127 can be.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Any role containing the word counts, whatever its case: "PasswordText" becomes "passwordtext"
// and matches.
bool password_role(const json::Value& element) {
  const json::String* role = text_member(element, "role");
  return role != nullptr && ascii_lower(*role).find("password") != std::string::npos;
}

std::string_view trimmed(std::string_view text) {
  constexpr std::string_view kBlank = " \t\n\r\f\v";
  const std::size_t first = text.find_first_not_of(kBlank);
  if (first == std::string_view::npos) return {};
  // For " ab " the first kept index is 1 and the last is 2, so 2 - 1 + 1 = 2 characters remain.
  // The result is a view into text.
  return text.substr(first, text.find_last_not_of(kBlank) - first + 1);
}

// "s1:2f" passes; "s1_2" does not, because an underscore is not allowed. element_name relies on
// that.
bool valid_token(const std::string& token) {
  if (token.empty() || token.size() > kTokenLimit || token[0] != 's') return false;
  return std::ranges::all_of(token, [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == 's' || c == ':';
  });
}

// "s1:2f" becomes "element_s1_2f". As a valid token holds no underscore of its own, two different
// tokens cannot end up with the same name.
std::string element_name(std::string token) {
  std::ranges::replace(token, ':', '_');
  return "element_" + token;
}

// The label of the first element whose `element_index` is `index`.
std::optional<std::string> parent_label(const json::Array& elements, std::uint64_t index) {
  for (const json::Value& candidate : elements) {
    // The match is on the element's own element_index, not on its place in the array. The first
    // match decides, even when its label is withheld.
    if (count_member(candidate, "element_index") == index) return element_display_label(candidate);
  }
  return std::nullopt;
}

json::Object element_record(const json::Value& element, const json::Array& elements) {
  json::Object record;
  const json::String* role = text_member(element, "role");
  // The role is always present, as an empty text when the driver gave none; the other members are
  // left out when there is nothing to show.
  record.push_back("role", memory_excerpt(role ? ascii_lower(*role) : std::string(), kRoleBytes));
  if (auto label = element_display_label(element)) record.push_back("label", memory_excerpt(*label, kLabelBytes));
  if (auto enabled = bool_member(element, "enabled")) record.push_back("enabled", *enabled);
  if (auto selected = bool_member(element, "selected")) record.push_back("selected", *selected);
  if (const json::Value* actions = member(element, "actions"); actions && actions->is_array()) {
    record.push_back("actions", collect_element_actions(actions->as_array()));
  }
  if (auto parent = count_member(element, "parent_index")) {
    if (auto label = parent_label(elements, *parent)) {
      record.push_back("parent_label", memory_excerpt(*label, kParentLabelBytes));
    }
  }
  return record;
}

}  // namespace

std::optional<std::string> element_display_label(const json::Value& element) {
  if (bool_member(element, "protected") == true || password_role(element)) return std::nullopt;
  const json::String* label = text_member(element, "label");
  if (label == nullptr) return std::nullopt;
  const json::String* value = text_member(element, "value");
  // A blank value shows nothing of a field's contents, so it does not count as repeated by the
  // label.
  if (value == nullptr || trimmed(*value).empty()) return *label;
  // With label " Save " and value "Save" both trim to "Save" and no label is shown. When they
  // differ, the label is returned untrimmed.
  if (trimmed(*label) == trimmed(*value)) return std::nullopt;
  return *label;
}

json::Array collect_element_actions(const json::Array& actions) {
  json::Array kept;
  for (const json::Value& action : actions) {
    // Entries that are not text are skipped and do not use up a place: "press", 3, "focus" gives
    // two actions.
    if (kept.size() == kActionsKept) break;
    if (const auto* text = action.if_string()) kept.emplace_back(memory_excerpt(*text, kActionBytes));
  }
  return kept;
}

[[nodiscard]] std::expected<ComputerObservation, AppError> normalize_computer_observation(json::Value result, std::uint32_t pid,
                                                                            std::uint64_t window_id,
                                                                            std::uint64_t sequence) {
  if (bool_member(result, "isError") == true) return fail(kObservationMismatch);
  const json::Value* view = member(result, "structuredContent");
  if (view == nullptr) view = member(result, "structured_content");
  if (view == nullptr) view = &result;
  // A missing or mistyped number is an empty optional, which differs from any requested value, so
  // an answer that does not name its window is refused too.
  if (count_member(*view, "pid") != std::uint64_t{pid} || count_member(*view, "window_id") != window_id) {
    return fail(kObservationMismatch);
  }

  ComputerObservation observation;
  // Gives the reference below something lasting to refer to when the list is absent or not an
  // array.
  static const json::Array kNone;
  const json::Value* listed = member(*view, "elements");
  const json::Array& elements = listed && listed->is_array() ? listed->as_array() : kNone;
  const std::size_t looked = std::min(elements.size(), kElementsLooked);
  // Two limits apply: of 200 elements at most 128 are looked at, and the loop ends sooner once 32
  // are kept.
  for (std::size_t i = 0; i < looked && observation.elements.size() < kObservedElementsLimit; ++i) {
    const json::Value& element = elements[i];
    const json::String* token = text_member(element, "element_token");
    // An element that does not state "enabled" is kept; only an explicit false drops it.
    if (token == nullptr || !valid_token(*token) || password_role(element) ||
        bool_member(element, "protected") == true || bool_member(element, "enabled") == false) {
      continue;
    }
    std::string name = element_name(*token);
    // The whole list is passed, so a parent beyond the first 128 elements can still supply its
    // label.
    json::Object record = element_record(element, elements);
    observation.elements.insert_or_assign(name, json::Value(std::move(record)));
    // Equal names mean the same token came twice. The later record replaces the earlier one, and
    // the token list keeps a single entry.
    auto same = std::ranges::find(observation.tokens, name, &std::pair<std::string, std::string>::first);
    if (same != observation.tokens.end()) {
      same->second = *token;
    } else {
      observation.tokens.emplace_back(std::move(name), *token);
    }
  }

  const json::String* app = text_member(*view, "app_name");
  const json::String* title = text_member(*view, "window_title");
  observation.header.push_back("pid", pid);
  observation.header.push_back("window_id", window_id);
  observation.header.push_back("app", app ? memory_excerpt(*app, kAppBytes) : std::string());
  observation.header.push_back("title", title ? memory_excerpt(*title, kTitleBytes) : std::string());
  // The driver's own statement, false when absent; the limits applied above do not change it.
  observation.elements_complete = bool_member(*view, "elements_complete").value_or(false);
  // An absent or empty list counts as degraded. A list whose elements were all filtered out does
  // not.
  observation.degraded = bool_member(*view, "degraded") == true || elements.empty();
  observation.observed_at = std::chrono::steady_clock::now();
  observation.sequence = sequence;
  return observation;
}

}  // namespace zintu::computer
