#include "control/operation.h"

#include <array>
#include <utility>

#include <fmt/format.h>

#include "zintu/json/codec.h"
#include "zintu/json/reader.h"
#include "zintu/json/schema.h"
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

constexpr json::TypeOps json_description(json::Tag<IntelligenceRequest>) {
  return json::TypeOps{
      json::Shape::Custom,
      [](json::TextReader& r, void* o) { return read_object_text(r, &static_cast<IntelligenceRequest*>(o)->request); },
      [](json::ValueReader& r, json::Value& in, void* o) {
        return read_object_value(r, in, &static_cast<IntelligenceRequest*>(o)->request);
      },
      [](std::string& out, const void* i) { write_object(out, &static_cast<const IntelligenceRequest*>(i)->request); }};
}

// ----- WorkflowSource -----

namespace {

// The variant names, in the order of WorkflowSource's alternatives; the
// description below names them from here too.
constexpr std::array<std::string_view, 3> kSourceNames = {"Fresh", "Folder", "CurrentCopy"};
static_assert(kSourceNames.size() == std::variant_size_v<decltype(WorkflowSource::v)>);
constexpr std::string_view kSourceExpecting = "`Fresh`, `Folder` or `CurrentCopy`";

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
  if (const std::string* s = in.if_string()) {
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

const json::Record& json_description(json::Tag<WR::Discover>) {
  static constexpr json::Record kRecord = json::empty_variant_record("WorkflowRequest::Discover");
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
                    "apply every file. Nothing is written if a file changed since the review."),
      json::struct_variant<&WR::v, 9>("save_branch")
          .describe("Full Access only: save the whole review as a branch in the source folder,\n"
                    "for example to merge it with git after Apply reports conflicts."),
  };
  static constexpr json::Enum kEnum = json::data_enum<&WR::v>("WorkflowRequest", kVariants);
  return kEnum;
}

namespace {

constexpr std::array<std::string_view, 10> kWorkflowNames = {
    "discover", "start", "status", "acknowledge", "archive", "cancel", "review", "apply", "save_branch",
    "start_recommended"};

// One member of a workflow request other than `operation`: its name and its
// value's JSON text, kept apart until the variant is known.
struct SetAside {
  std::string key;
  std::string text;
};

// Reads the variant `op` from the members set aside. They are put back into
// one object and read by the variant's record, so that unknown, repeated and
// missing members are refused at every depth exactly as in any other record.
template <class V>
std::expected<WorkflowRequest, AppError> read_variant(const std::vector<SetAside>& rest) {
  std::string text = "{";
  for (const SetAside& m : rest) {
    if (text.size() > 1) text.push_back(',');
    json::write_string(text, m.key);
    text.push_back(':');
    text.append(m.text);
  }
  text.push_back('}');
  V v{};
  json::TextReader r(text);
  // A failure is the request's: the caller places it where the request's
  // object ends, never at a position of this rebuilt text.
  if (!json::read_document(r, &v, json::kOps<V>)) return std::unexpected(AppError::from_text(r.error().message));
  return WorkflowRequest{std::move(v)};
}

std::expected<WorkflowRequest, AppError> workflow_from_parts(std::string_view op, const std::vector<SetAside>& rest) {
  if (op == "discover") return WorkflowRequest{WR::Discover{}};
  if (op == "start") return read_variant<WR::Start>(rest);
  if (op == "start_recommended") return read_variant<WR::StartRecommended>(rest);
  if (op == "status") return read_variant<WR::Status>(rest);
  if (op == "acknowledge") return read_variant<WR::Acknowledge>(rest);
  if (op == "archive") return read_variant<WR::Archive>(rest);
  if (op == "cancel") return read_variant<WR::Cancel>(rest);
  if (op == "review") return read_variant<WR::Review>(rest);
  if (op == "apply") return read_variant<WR::Apply>(rest);
  if (op == "save_branch") return read_variant<WR::SaveBranch>(rest);
  std::string names;
  for (std::string_view n : kWorkflowNames) {
    if (!names.empty()) names.append(", ");
    names.append(fmt::format("`{}`", n));
  }
  return std::unexpected(AppError::from_text(fmt::format("unknown variant `{}`, expected one of {}", op, names)));
}

bool read_workflow_text(json::TextReader& r, void* o) {
  int c = r.peek();
  if (c < 0) return r.fail_at_peek("EOF while parsing a value");
  if (c != '{') return r.invalid_type("internally tagged enum WorkflowRequest");
  if (!r.enter()) return false;
  std::optional<std::string> op;
  std::vector<SetAside> rest;
  bool first = true;
  bool more;
  for (;;) {
    if (!r.next_key(first, more)) return false;
    if (!more) break;
    std::string_view key_view;
    if (!r.read_key(key_view)) return false;
    std::string key(key_view);
    if (!r.colon()) return false;
    if (key == "operation") {
      if (op) return r.fail_unplaced("duplicate field `operation`");
      if (r.peek() != '"') return r.invalid_type("a string");
      std::string_view name;
      if (!r.read_string_token(name)) return false;
      op.emplace(name);
      continue;
    }
    if (r.peek() < 0) return r.fail_at_peek("EOF while parsing a value");
    const std::size_t value_start = r.position();
    if (!r.skip_value()) return false;
    rest.push_back({std::move(key), std::string()});
    rest.back().text.assign(r.text().substr(value_start, r.position() - value_start));
  }
  r.leave();
  if (!r.end_object()) return false;
  if (!op) return r.fail_unplaced("missing field `operation`");
  auto request = workflow_from_parts(*op, rest);
  if (!request) return r.fail_unplaced(request.error().message());
  *static_cast<WorkflowRequest*>(o) = std::move(*request);
  return true;
}

bool read_workflow_value(json::ValueReader& r, json::Value& in, void* o) {
  auto request = workflow_request_from_value(std::move(in));
  if (!request) return r.fail(request.error().message());
  *static_cast<WorkflowRequest*>(o) = std::move(*request);
  return true;
}

void write_workflow(std::string& out, const void* in) {
  const auto& request = *static_cast<const WorkflowRequest*>(in);
  static constexpr std::array<std::string_view, 10> kNamesInOrder = {
      "discover", "start", "start_recommended", "status", "acknowledge",
      "archive",  "cancel", "review",           "apply",  "save_branch"};
  out.append("{\"operation\":");
  json::write_string(out, kNamesInOrder[request.v.index()]);
  std::visit(
      [&out](const auto& v) {
        using V = std::decay_t<decltype(v)>;
        if constexpr (!std::is_same_v<V, WR::Discover>) {
          std::string body;
          json::write(body, v);
          if (body.size() > 2) {
            out.push_back(',');
            out.append(body, 1, body.size() - 2);
          }
        }
      },
      request.v);
  out.push_back('}');
}

}  // namespace

namespace {
constexpr json::CustomSchema kWorkflowSchema{"WorkflowRequest", false, [](json::SchemaGenerator& g) {
  return json::tagged_union_schema(g, workflow_request_variants(), "operation");
}};
}  // namespace

constexpr json::TypeOps json_description(json::Tag<WorkflowRequest>) {
  json::TypeOps ops{json::Shape::Custom, &read_workflow_text, &read_workflow_value, &write_workflow};
  ops.schema = &kWorkflowSchema;
  return ops;
}

const json::TypeOps kWorkflowRequestOps = json_description(json::Tag<WorkflowRequest>{});

std::expected<WorkflowRequest, AppError> workflow_request_from_value(json::Value value) {
  json::Object* obj = value.if_object();
  if (!obj) return std::unexpected(AppError::from_text("invalid type: expected internally tagged enum WorkflowRequest"));
  std::optional<std::string> op;
  std::vector<SetAside> rest;
  for (json::Member& m : *obj) {
    if (m.key == "operation") {
      const std::string* name = m.value.if_string();
      if (!name) return std::unexpected(AppError::from_text("invalid type: expected a string"));
      op = *name;
      continue;
    }
    rest.push_back({m.key, json::to_text(m.value)});
  }
  if (!op) return std::unexpected(AppError::from_text("missing field `operation`"));
  return workflow_from_parts(*op, rest);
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
  static constexpr json::Record kRecord = json::record("ComputerRequest", kFields);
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
  };
  static constexpr json::Enum kEnum = json::data_enum<&O::v>("Operation", kVariants);
  return kEnum;
}

const json::Record& json_description(json::Tag<Request>) {
  static constexpr json::Field kFields[] = {
      json::field<&Request::token>("token"),
      json::field<&Request::operation>("operation"),
  };
  static constexpr json::Record kRecord = json::record("Request", kFields);
  return kRecord;
}

std::expected<Request, AppError> request_from_slice(std::string_view text) { return json::from_text<Request>(text); }

std::string request_to_json(const Request& request) { return json::to_json(request); }

}  // namespace zintu::control
