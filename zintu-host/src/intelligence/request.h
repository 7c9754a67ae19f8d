#pragma once
// What an agent asks of the intelligence tool: `IntelligenceRequest`, tagged
// by its member `operation`, and the context records a context selection
// carries. One description per type drives reading, writing and the JSON
// Schema agents read; the descriptions' texts are part of it.
//
// Plain values; every function here is pure and may be called from any thread.

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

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

const json::Record& json_description(json::Tag<ContextRecord>);
const json::Record& json_description(json::Tag<IntelligenceRequest::RecommendWorkflow>);
const json::Record& json_description(json::Tag<IntelligenceRequest::Recall>);
const json::Record& json_description(json::Tag<IntelligenceRequest::SelectContext>);
const json::Record& json_description(json::Tag<IntelligenceRequest::Computer>);

const json::Enum& intelligence_request_variants();
inline constexpr json::TaggedForm kIntelligenceRequestForm{"operation", false, "IntelligenceRequest"};
constexpr json::TypeOps json_description(json::Tag<IntelligenceRequest>) {
  return json::tagged_ops<&intelligence_request_variants, &kIntelligenceRequestForm>();
}

}  // namespace zintu::intelligence
