#pragma once
// What an agent asks of the intelligence tool: `IntelligenceRequest`, tagged
// by its member `operation`, and the context records a context selection
// carries. One description per type drives reading, writing and the JSON
// Schema agents read; the descriptions' texts are part of it.
//
// Plain values; every function here is pure and may be called from any thread.

#include <cstdint>
#include <expected>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "zintu/domain/config.h"
#include "zintu/error/app_error.h"
#include "zintu/json/codec.h"
#include "zintu/json/tagged.h"

namespace zintu::intelligence {

//! One piece of an agent's own context offered for context selection.
struct ContextRecord {
  std::string id;
  std::string text;
  friend bool operator==(const ContextRecord&, const ContextRecord&) = default;
};

struct IntelligenceRequest {
  struct RecommendWorkflow {
    std::string query;
    friend bool operator==(const RecommendWorkflow&, const RecommendWorkflow&) = default;
  };
  struct Recall {
    std::string query;
    friend bool operator==(const Recall&, const Recall&) = default;
  };
  struct SelectContext {
    std::string query;
    std::vector<ContextRecord> records;
    friend bool operator==(const SelectContext&, const SelectContext&) = default;
  };
  struct Computer {
    std::string goal;
    std::uint64_t pid = 0;  // 32-bit on the wire
    std::uint64_t window_id = 0;
    friend bool operator==(const Computer&, const Computer&) = default;
  };
  std::variant<RecommendWorkflow, Recall, SelectContext, Computer> v;
  friend bool operator==(const IntelligenceRequest&, const IntelligenceRequest&) = default;
};

//! One worker route a workflow recommendation offers the service.
struct AdviceRoute {
  domain::WorkflowSelection selection;
  std::string description;
  std::set<std::string> workflows;
  friend bool operator==(const AdviceRoute&, const AdviceRoute&) = default;
};

const json::Record& json_description(json::Tag<AdviceRoute>);
//! {"selection":…,"description":…,"workflows":[…]}, the workflows in
//! ascending byte order.
json::Value advice_route_to_value(const AdviceRoute& route);

const json::Record& json_description(json::Tag<ContextRecord>);
const json::Record& json_description(json::Tag<IntelligenceRequest::RecommendWorkflow>);
const json::Record& json_description(json::Tag<IntelligenceRequest::Recall>);
const json::Record& json_description(json::Tag<IntelligenceRequest::SelectContext>);
const json::Record& json_description(json::Tag<IntelligenceRequest::Computer>);

inline constexpr std::size_t kContextRecordLimit = 16;
inline constexpr std::size_t kContextRecordIdLimit = 64;
inline constexpr std::size_t kContextRecordTextLimit = 1024;
inline constexpr std::size_t kQueryLimit = 4096;

inline constexpr std::string_view kTooManyRecords = "Provide at most 16 context records";
inline constexpr std::string_view kBadRecordId =
    "Context record IDs must be unique, 1\u201364 ASCII letters, digits, underscores or hyphens";
inline constexpr std::string_view kBadRecordText = "Each original context record must contain 1\u20131024 UTF-8 bytes without NUL";
inline constexpr std::string_view kBadQuery = "Provide a nonempty query of at most 4096 UTF-8 bytes";

//! At most 16 records; then, record by record, an identifier of 1 to 64
//! ASCII letters, digits, "_" or "-" not used by an earlier record, and a
//! text of 1 to 1024 bytes without NUL. The first failure is the error.
[[nodiscard]] std::expected<void, AppError> validate_context_records(std::span<const ContextRecord> records);

//! A query (or goal) that is not empty without its Unicode white space at
//! the ends, and at most 4096 bytes as given.
[[nodiscard]] std::expected<void, AppError> check_query_text(std::string_view text);

const json::Enum& intelligence_request_variants();
inline constexpr json::TaggedForm kIntelligenceRequestForm{"operation", false, "IntelligenceRequest"};
constexpr json::TypeOps json_description(json::Tag<IntelligenceRequest>) {
  return json::tagged_ops<&intelligence_request_variants, &kIntelligenceRequestForm>();
}

}  // namespace zintu::intelligence
