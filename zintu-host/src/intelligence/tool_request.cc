/*
 * Describes the intelligence tools' requests and records to the JSON layer, and checks the parts
 * that a field's type cannot express. The json_description overloads are picked by their tag type
 * and tie member pointers to JSON names, while intelligence_request_variants joins the four
 * operations into one enum. The validators work on values already decoded and stop at the first
 * problem, returning a fixed message for it.
 */
#include "intelligence/tool_request.h"

#include <algorithm>
#include <set>

#include "zintu/json/ops.h"
#include "zintu/os/text.h"

namespace zintu::intelligence {

using IR = IntelligenceRequest;

// The tables here and below are static because the record refers to the field array and is itself
// returned by reference; both have to outlive the call.
const json::Record& json_description(json::Tag<AdviceRoute>) {
  static constexpr json::Field kFields[] = {
      json::field<&AdviceRoute::selection>("selection"),
      json::field<&AdviceRoute::description>("description"),
      json::field<&AdviceRoute::workflows>("workflows"),
  };
  static constexpr json::Record kRecord = json::record("AdviceRoute", kFields);
  return kRecord;
}

json::Value advice_route_to_value(const AdviceRoute& route) {
  // Texts, a role name and an identifier: nothing here can fail to write.
  auto value = json::to_value(route);
  return value ? std::move(*value) : json::Value();
}

const json::Record& json_description(json::Tag<ContextRecord>) {
  static constexpr json::Field kFields[] = {
      json::field<&ContextRecord::id>("id").describe(
          "A short reference within the caller's context, not a host message ID or file grant."),
      json::field<&ContextRecord::text>("text").describe(
          "Original text, at most 1024 UTF-8 bytes. Do not include secrets."),
  };
  static constexpr json::Record kRecord = json::record("ContextRecord", kFields);
  return kRecord;
}

const json::Record& json_description(json::Tag<IR::RecommendWorkflow>) {
  static constexpr json::Field kFields[] = {json::field<&IR::RecommendWorkflow::query>("query")};
  static constexpr json::Record kRecord =
      json::struct_variant_record("IntelligenceRequest::RecommendWorkflow", kFields);
  return kRecord;
}

const json::Record& json_description(json::Tag<IR::Recall>) {
  static constexpr json::Field kFields[] = {json::field<&IR::Recall::query>("query")};
  static constexpr json::Record kRecord = json::struct_variant_record("IntelligenceRequest::Recall", kFields);
  return kRecord;
}

// `records` has a default, so a request may leave it out, while `query` has none.
const json::Record& json_description(json::Tag<IR::SelectContext>) {
  static constexpr json::Field kFields[] = {
      json::field<&IR::SelectContext::query>("query"),
      json::field<&IR::SelectContext::records>("records", json::kDefault)
          .describe("Optional original findings from this provider's current context. Never source grants."),
  };
  static constexpr json::Record kRecord = json::struct_variant_record("IntelligenceRequest::SelectContext", kFields);
  return kRecord;
}

// `pid` is given the json::kU32 option, unlike `window_id`, which follows its member's type alone.
const json::Record& json_description(json::Tag<IR::Computer>) {
  static constexpr json::Field kFields[] = {
      json::field<&IR::Computer::goal>("goal"),
      json::field<&IR::Computer::pid>("pid").with(json::kU32),
      json::field<&IR::Computer::window_id>("window_id"),
  };
  static constexpr json::Record kRecord = json::struct_variant_record("IntelligenceRequest::Computer", kFields);
  return kRecord;
}

// The numbers 0 to 3 are positions in the variant `v`. Reordering its alternatives without
// changing them here would tie a name to the wrong operation.
const json::Enum& intelligence_request_variants() {
  static constexpr json::Variant kVariants[] = {
      json::struct_variant<&IR::v, 0>("recommend_workflow")
          .describe("Suggest an enabled workflow. The result does not start work or change a model."),
      json::struct_variant<&IR::v, 1>("recall")
          .describe("Find bounded excerpts from your own Zintu conversation and saved notes."),
      json::struct_variant<&IR::v, 2>("select_context")
          .describe("Select original excerpts for a compact context. Does not change a native session."),
      json::struct_variant<&IR::v, 3>("computer")
          .describe("Observe this exact host window and suggest a textual target. Never performs input."),
  };
  static constexpr json::Enum kEnum = json::data_enum<&IR::v>("IntelligenceRequest", kVariants);
  return kEnum;
}

namespace {

// Plain ASCII ranges, independent of the locale; bytes of non-ASCII UTF-8 characters are refused.
bool is_record_id_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

AppError refusal(std::string_view message) { return AppError::from_text(std::string(message)); }

}  // namespace

// All or nothing: one bad record refuses the whole list, while an empty list passes. The count is
// checked first, which bounds the work of the loop.
[[nodiscard]] std::expected<void, AppError> validate_context_records(std::span<const ContextRecord> records) {
  if (records.size() > kContextRecordLimit) return std::unexpected(refusal(kTooManyRecords));
  // Holds views into the records' own IDs, which is sound because the records outlive this call.
  std::set<std::string_view> seen;
  for (const ContextRecord& record : records) {
    const std::string_view id = record.id;
    const bool well_formed = !id.empty() && id.size() <= kContextRecordIdLimit &&
                             std::all_of(id.begin(), id.end(), is_record_id_byte);
    // A repeated ID gets the same refusal as a malformed one. Comparison is by exact bytes, so
    // `a1` and `A1` are two different IDs.
    if (!well_formed || !seen.insert(id).second) return std::unexpected(refusal(kBadRecordId));
    const std::string_view text = record.text;
    // The limit counts bytes, not characters. A NUL byte anywhere in the text is refused too.
    if (text.empty() || text.size() > kContextRecordTextLimit || text.find('\0') != std::string_view::npos) {
      return std::unexpected(refusal(kBadRecordText));
    }
  }
  return {};
}

// Trimming only serves to detect a blank query. The length is taken from the untrimmed text, so
// surrounding white space counts towards the limit, and the caller's text is left unchanged.
[[nodiscard]] std::expected<void, AppError> check_query_text(std::string_view text) {
  if (os::trim_white_space(text).empty() || text.size() > kQueryLimit) return std::unexpected(refusal(kBadQuery));
  return {};
}

}  // namespace zintu::intelligence
