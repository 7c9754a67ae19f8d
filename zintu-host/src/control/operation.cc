#include "control/operation.h"

#include <array>
#include <utility>

#include <fmt/format.h>

#include "zintu/json/codec.h"
#include "zintu/json/reader.h"
#include "zintu/json/schema.h"
#include "zintu/json/tagged.h"
#include "zintu/json/writer.h"

namespace zintu::control {

// ----- JSON objects carried whole -----

namespace {

bool read_object_text(json::TextReader& r, void* out) {
  int c = r.peek();
  if (c < 0) return r.fail_at_peek("EOF while parsing a value");
  if (c != '{') return r.invalid_type("a map");
  return r.read_value(*static_cast<json::Value*>(out));
}

bool read_object_value(json::ValueReader& r, json::Value& in, void* out) {
  if (!in.is_object()) return r.invalid_type(in, "a map");
  *static_cast<json::Value*>(out) = std::move(in);
  return true;
}

void write_object(std::string& out, const void* in) { json::write_value(out, *static_cast<const json::Value*>(in)); }

// A JSON object of any content (a computer tool's arguments, a form activity,
// an intelligence request): null and every other kind of value are refused.
constexpr json::TypeOps kObjectOps{json::Shape::Custom, &read_object_text, &read_object_value, &write_object};

// The computer tool's arguments, an object with any members.
constexpr json::CustomSchema kAnyMapSchema{"Map_of_AnyValue", true, [](json::SchemaGenerator&) -> json::Value {
  json::Object o;
  o.push_back("type", "object");
  o.push_back("additionalProperties", true);
  return o;
}};
constexpr json::TypeOps kAnyMapOps = [] {
  json::TypeOps ops = kObjectOps;
  ops.schema = &kAnyMapSchema;
  return ops;
}();

}  // namespace

// ----- WorkflowSource -----

namespace {

// The variant names, in the order of WorkflowSource's alternatives; the
// description below names them from here too.
constexpr std::array<std::string_view, 3> kSourceNames = {"Fresh", "Folder", "CurrentCopy"};
static_assert(kSourceNames.size() == std::variant_size_v<decltype(WorkflowSource::v)>);
constexpr std::string_view kSourceExpecting = "one of `Fresh`, `Folder`, `CurrentCopy`";

int source_index(std::string_view name) {
  for (std::size_t i = 0; i < kSourceNames.size(); ++i) {
    if (kSourceNames[i] == name) return static_cast<int>(i);
  }
  return -1;
}

void select_source(WorkflowSource& out, int index, Uuid folder) {
  if (index == 0) out.v = WorkflowSource::Fresh{};
  if (index == 1) out.v = WorkflowSource::Folder{folder};
  if (index == 2) out.v = WorkflowSource::CurrentCopy{};
}

bool read_source_text(json::TextReader& r, void* o) {
  auto& out = *static_cast<WorkflowSource*>(o);
  int c = r.peek();
  if (c == '"') {
    std::string_view name;
    if (!r.read_string_token(name)) return false;
    int i = source_index(name);
    if (i < 0) return r.fail_at_cursor(fmt::format("unknown variant `{}`, expected {}", name, kSourceExpecting));
    if (i == 1) return r.fail_unplaced("invalid type: unit variant, expected newtype variant");
    select_source(out, i, {});
    return true;
  }
  if (c != '{') {
    if (c < 0) return r.fail_at_peek("EOF while parsing a value");
    return r.invalid_type("string or map");
  }
  if (!r.enter()) return false;
  bool first = true;
  bool more;
  if (!r.next_key(first, more)) return false;
  if (!more) return r.fail_unplaced("invalid length 0, expected map with a single key");
  std::string_view key;
  if (!r.read_key(key)) return false;
  const int i = source_index(key);
  if (i < 0) return r.fail_at_cursor(fmt::format("unknown variant `{}`, expected {}", key, kSourceExpecting));
  if (!r.colon()) return false;
  Uuid folder;
  if (i == 1) {
    if (!r.read_uuid(folder)) return false;
  } else {
    // The data-less sources take null or an empty object as their data.
    int p = r.peek();
    if (p == 'n') {
      if (!r.read_literal("ull")) return false;
    } else if (p == '{') {
      if (!r.enter()) return false;
      bool inner_first = true;
      bool inner_more;
      if (!r.next_key(inner_first, inner_more)) return false;
      if (inner_more) return r.fail_unplaced("invalid length 1, expected an empty map");
      r.leave();
      if (!r.end_object()) return false;
    } else {
      return r.invalid_type("unit");
    }
  }
  if (!r.next_key(first, more)) return false;
  if (more) return r.fail_unplaced("invalid length 2, expected map with a single key");
  r.leave();
  if (!r.end_object()) return false;
  select_source(out, i, folder);
  return true;
}

bool read_source_value(json::ValueReader& r, json::Value& in, void* o) {
  auto& out = *static_cast<WorkflowSource*>(o);
  if (const auto* s = in.if_string()) {
    int i = source_index(*s);
    if (i < 0) return r.fail(fmt::format("unknown variant `{}`, expected {}", *s, kSourceExpecting));
    if (i == 1) return r.fail("invalid type: unit variant, expected newtype variant");
    select_source(out, i, {});
    return true;
  }
  json::Object* obj = in.if_object();
  if (!obj) return r.invalid_type(in, "string or map");
  if (obj->size() != 1) return r.invalid_value(in, "map with a single key");
  json::Member& m = obj->members().front();
  const int i = source_index(m.key);
  if (i < 0) return r.fail(fmt::format("unknown variant `{}`, expected {}", m.key, kSourceExpecting));
  Uuid folder;
  if (i == 1) {
    if (!json::read_uuid_value(r, m.value, folder)) return false;
  } else if (!m.value.is_null()) {
    const json::Object* data = m.value.if_object();
    if (!data || !data->empty()) return r.invalid_type(m.value, "unit");
  }
  select_source(out, i, folder);
  return true;
}

void write_source(std::string& out, const void* in) {
  const auto& source = *static_cast<const WorkflowSource*>(in);
  if (const auto* folder = std::get_if<WorkflowSource::Folder>(&source.v)) {
    out.append("{\"Folder\":");
    json::write_uuid(out, folder->id);
    out.push_back('}');
    return;
  }
  json::write_string(out, kSourceNames[source.v.index()]);
}

}  // namespace

const json::Enum& json_description(json::Tag<WorkflowSource>) {
  // Only for the variant names (schemas); reading and writing go through kSourceOps.
  static constexpr json::Variant kVariants[] = {
      json::unit_variant<&WorkflowSource::v, 0>(kSourceNames[0]),
      json::newtype_variant<&WorkflowSource::v, 1, &WorkflowSource::Folder::id>(kSourceNames[1]),
      json::unit_variant<&WorkflowSource::v, 2>(kSourceNames[2]),
  };
  static constexpr json::Enum kEnum = json::data_enum<&WorkflowSource::v>("WorkflowSource", kVariants);
  return kEnum;
}

namespace {

// The source accepts more forms than an externally tagged enum: the data-less
// variants also take an empty object as their data. Its schema is the
// enum's, which admits the plain forms only.
constexpr json::CustomSchema kSourceSchema{"WorkflowSource", false, [](json::SchemaGenerator& g) {
  return g.full_schema(json::kOps<WorkflowSource>);
}};
constexpr json::TypeOps kSourceOps{.shape = json::Shape::Custom,
                                   .read_text = &read_source_text,
                                   .read_value = &read_source_value,
                                   .write = &write_source,
                                   .schema = &kSourceSchema};

using WR = WorkflowRequest;

constexpr json::Field kStartFields[] = {
    json::field<&WR::Start::id>("id"),
    json::field<&WR::Start::workflow>("workflow"),
    json::field<&WR::Start::selection>("selection", json::kDefault),
    json::field<&WR::Start::name>("name", json::kDefault),
    json::field<&WR::Start::goal>("goal"),
    json::field<&WR::Start::source>("source").with(kSourceOps),
};
constexpr json::Field kStartRecommendedFields[] = {
    json::field<&WR::StartRecommended::id>("id"),
    json::field<&WR::StartRecommended::name>("name", json::kDefault),
    json::field<&WR::StartRecommended::goal>("goal"),
    json::field<&WR::StartRecommended::source>("source").with(kSourceOps),
};
constexpr json::Field kStatusFields[] = {json::field<&WR::Status::task>("task", json::kDefault)};
constexpr json::Field kAcknowledgeFields[] = {
    json::field<&WR::Acknowledge::id>("id"),
    json::field<&WR::Acknowledge::task>("task"),
    json::field<&WR::Acknowledge::result>("result"),
};
constexpr json::Field kArchiveFields[] = {
    json::field<&WR::Archive::id>("id"),
    json::field<&WR::Archive::task>("task"),
    json::field<&WR::Archive::result>("result"),
};
constexpr json::Field kCancelFields[] = {json::field<&WR::Cancel::id>("id"), json::field<&WR::Cancel::task>("task")};
constexpr json::Field kReviewFields[] = {json::field<&WR::Review::task>("task")};
constexpr json::Field kApplyFields[] = {
    json::field<&WR::Apply::task>("task"),
    json::field<&WR::Apply::review>("review"),
    json::field<&WR::Apply::paths>("paths", json::kDefault),
};
constexpr json::Field kSaveBranchFields[] = {
    json::field<&WR::SaveBranch::task>("task"),
    json::field<&WR::SaveBranch::review>("review"),
};

}  // namespace
}  // namespace zintu::control

// The variant records are found by argument-dependent lookup from the codec.
namespace zintu::control {
#define ZINTU_WORKFLOW_RECORD(Type, Fields, Name)                                                  \
  const json::Record& json_description(json::Tag<WR::Type>) {                                      \
    static constexpr json::Record kRecord = json::struct_variant_record("WorkflowRequest::" Name, \
                                                                        Fields);                   \
    return kRecord;                                                                                \
  }
ZINTU_WORKFLOW_RECORD(Start, kStartFields, "Start")
ZINTU_WORKFLOW_RECORD(StartRecommended, kStartRecommendedFields, "StartRecommended")
ZINTU_WORKFLOW_RECORD(Status, kStatusFields, "Status")
ZINTU_WORKFLOW_RECORD(Acknowledge, kAcknowledgeFields, "Acknowledge")
ZINTU_WORKFLOW_RECORD(Archive, kArchiveFields, "Archive")
ZINTU_WORKFLOW_RECORD(Cancel, kCancelFields, "Cancel")
ZINTU_WORKFLOW_RECORD(Review, kReviewFields, "Review")
ZINTU_WORKFLOW_RECORD(Apply, kApplyFields, "Apply")
ZINTU_WORKFLOW_RECORD(SaveBranch, kSaveBranchFields, "SaveBranch")
#undef ZINTU_WORKFLOW_RECORD

// Discover takes no members and ignores any it is given.
const json::Record& json_description(json::Tag<WR::Discover>) {
  static constexpr json::Record kRecord =
      json::empty_variant_record("WorkflowRequest::Discover", json::UnknownKeys::Skip);
  return kRecord;
}

const json::Enum& workflow_request_variants() {
  static constexpr json::Variant kVariants[] = {
      json::struct_variant<&WR::v, 0>("discover"),
      json::struct_variant<&WR::v, 1>("start"),
      json::struct_variant<&WR::v, 2>("start_recommended")
          .describe("Choose one approved worker configuration with Kiv, then start one job.\n"
                    "Requires the desktop's separate automatic worker routing opt-in."),
      json::struct_variant<&WR::v, 3>("status"),
      json::struct_variant<&WR::v, 4>("acknowledge"),
      json::struct_variant<&WR::v, 5>("archive"),
      json::struct_variant<&WR::v, 6>("cancel"),
      json::struct_variant<&WR::v, 7>("review")
          .describe("Full Access only: freeze a review of your delivered, acknowledged job\n"
                    "result, with each file's diff and the source folder's path."),
      json::struct_variant<&WR::v, 8>("apply")
          .describe("Full Access only: apply that review to the source folder. Omit paths to\n"
                    "apply every file not applied yet, 1024 at a time; a group with a file that\n"
                    "changed since the review is not written, and the apply stops there."),
      json::struct_variant<&WR::v, 9>("save_branch")
          .describe("Full Access only: save the whole review as a branch in the source folder,\n"
                    "for example to merge it with git after Apply reports conflicts."),
  };
  static constexpr json::Enum kEnum = json::data_enum<&WR::v>("WorkflowRequest", kVariants);
  return kEnum;
}

namespace {

// An unknown operation's refusal lists the names in this order.
constexpr std::string_view kWorkflowNames[] = {"discover", "start",  "status", "acknowledge", "archive",
                                               "cancel",   "review", "apply",  "save_branch", "start_recommended"};

// The request is an object only; a failure of the request as a whole (a
// missing or unknown operation, the variant's members) is the enclosing
// value's to place.
constexpr json::TaggedForm kWorkflowForm{.tag = "operation",
                                         .schema_name = "WorkflowRequest",
                                         .tag_expecting = "a string",
                                         .array_form = false,
                                         .listed_names = kWorkflowNames,
                                         .whole_value_failures = true};

}  // namespace

constexpr json::TypeOps json_description(json::Tag<WorkflowRequest>) {
  return json::tagged_ops<&workflow_request_variants, &kWorkflowForm>();
}

const json::TypeOps kWorkflowRequestOps = json_description(json::Tag<WorkflowRequest>{});

[[nodiscard]] std::expected<WorkflowRequest, AppError> workflow_request_from_value(json::Value value) {
  WorkflowRequest request;
  json::ValueReader r;
  if (!kWorkflowRequestOps.read_value(r, value, &request)) return std::unexpected(r.take_error());
  return request;
}

// ----- operation data -----

const json::Record& json_description(json::Tag<TeamRequest>) {
  static constexpr json::Field kFields[] = {json::field<&TeamRequest::after>("after").describe(
      "Omit for recent notes; then pass next_cursor to read subsequent pages.")};
  static constexpr json::Record kRecord = json::record("TeamRequest", kFields);
  return kRecord;
}

const json::Record& json_description(json::Tag<SharedMemoryRequest>) {
  static constexpr json::Field kFields[] = {json::field<&SharedMemoryRequest::before>("before").describe(
      "Omit for newest published notes; pass next_cursor as before for older entries.")};
  static constexpr json::Record kRecord = json::record("SharedMemoryRequest", kFields);
  return kRecord;
}

const json::Record& json_description(json::Tag<RecallRequest>) {
  static constexpr json::Field kFields[] = {
      json::field<&RecallRequest::message>("message"),
      json::field<&RecallRequest::offset>("offset"),
  };
  static constexpr json::Record kRecord = json::record("RecallRequest", kFields);
  return kRecord;
}

const json::Record& json_description(json::Tag<EventsRequest>) {
  static constexpr json::Field kFields[] = {json::field<&EventsRequest::agent>("agent")};
  static constexpr json::Record kRecord = json::record("EventsRequest", kFields);
  return kRecord;
}

const json::Record& json_description(json::Tag<ConnectorToolsRequest>) {
  static constexpr json::Field kFields[] = {
      json::field<&ConnectorToolsRequest::connector>("connector"),
      json::field<&ConnectorToolsRequest::from>("from", json::kDefault),
  };
  static constexpr json::Record kRecord = json::record("ConnectorToolsRequest", kFields);
  return kRecord;
}

const json::Record& json_description(json::Tag<PresentationRequest>) {
  static constexpr json::Field kFields[] = {json::field<&PresentationRequest::event>("event").with(kObjectOps)};
  static constexpr json::Record kRecord = json::record("PresentationRequest", kFields);
  return kRecord;
}

namespace {
constexpr std::string_view kComputerArgumentsText =
    "Driver arguments grounded in the latest observation. Start with list_windows {}.\n"
    "Observe with get_window_state {\"pid\":123,\"window_id\":456,\"max_dimension\":1280}.\n"
    "Type into screenshot pixel coordinates with type_text\n"
    "{\"pid\":123,\"window_id\":456,\"text\":\"example\",\"x\":100,\"y\":140,\"delivery_mode\":\"foreground\"}.\n"
    "The x/y fields are top-level screenshot coordinates, not a nested target.\n"
    "Prefer window targeting; always inspect the result and observe again after an action.\n"
    "Zintu supplies the stable per-agent session field. File output paths are not supported.";
}  // namespace

const json::Record& json_description(json::Tag<ComputerRequest>) {
  static constexpr json::Field kFields[] = {
      json::field<&ComputerRequest::tool>("tool").describe(
          "A Cua Driver observation or action, such as list_windows or get_window_state."),
      json::field<&ComputerRequest::arguments>("arguments", json::kDefault)
          .with(kAnyMapOps)
          .defaults([](void* m) { *static_cast<json::Value*>(m) = json::Object(); })
          .describe(kComputerArgumentsText),
  };
  // Also read from inside an owner request, from the value already read.
  static constexpr json::Record kRecord = json::record("ComputerRequest", kFields).counting_sequence();
  return kRecord;
}

const json::Enum& json_description(json::Tag<Operation>) {
  using O = Operation;
  static constexpr json::Variant kVariants[] = {
      json::unit_variant<&O::v, 0>("TerminalInbox"),
      json::newtype_variant<&O::v, 1, &O::Intelligence::request>("Intelligence"),
      json::newtype_variant<&O::v, 2, &O::Workflow::request>("Workflow"),
      json::unit_variant<&O::v, 3>("Context"),
      json::newtype_variant<&O::v, 4, &O::Team::request>("Team"),
      json::newtype_variant<&O::v, 5, &O::SharedMemory::request>("SharedMemory"),
      json::newtype_variant<&O::v, 6, &O::Recall::request>("Recall"),
      json::unit_variant<&O::v, 7>("Snapshot"),
      json::newtype_variant<&O::v, 8, &O::Command::envelope>("Command"),
      json::newtype_variant<&O::v, 9, &O::Present::request>("Present"),
      json::newtype_variant<&O::v, 10, &O::Events::request>("Events"),
      json::newtype_variant<&O::v, 11, &O::Computer::request>("Computer"),
      json::newtype_variant<&O::v, 12, &O::ConnectorTools::request>("ConnectorTools"),
  };
  static constexpr json::Enum kEnum = json::data_enum<&O::v>("Operation", kVariants);
  return kEnum;
}

const json::Record& json_description(json::Tag<Request>) {
  static constexpr json::Field kFields[] = {
      json::field<&Request::token>("token"),
      json::field<&Request::operation>("operation"),
      json::field<&Request::data_dir>("data_dir", json::kDefault | json::kOmitEmpty),
  };
  static constexpr json::Record kRecord = json::record("Request", kFields);
  return kRecord;
}

[[nodiscard]] std::expected<Request, AppError> request_from_slice(std::string_view text) { return json::from_text<Request>(text); }

std::string request_to_json(const Request& request) { return json::to_json(request); }

}  // namespace zintu::control
