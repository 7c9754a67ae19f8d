/*
 * Turns a tool call into one control operation and the host's value into a tool result.
 * `build_tool_router` makes the catalogue: the context tool first, then one entry for each row of
 * `kToolSpecs`. A handler decodes its arguments on the thread that calls it, then `forward` posts
 * the operation to the blocking pool, where the host is called and the reply given. Failures take
 * two routes: arguments that do not decode come back as an `RpcError` whose message begins with
 * `kDecodeFailure`, while a failed host call becomes an ordinary tool result with `isError` true.
 * The handlers share one `ControlCall` and hold the pool by reference.
 */
#include "bridge/tools.h"

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <utility>

#include "bridge/catalogue.h"
#include "computer/screenshot.h"
#include "control/operation.h"
#include "host_projects/host_forms.h"
#include "intelligence/tool_request.h"
#include "zintu/commands/envelope.h"
#include "zintu/json/codec.h"
#include "zintu/json/schema.h"
#include "zintu/json/writer.h"

namespace zintu::bridge {
namespace {

json::Object text_block(std::string text) {
  json::Object block;
  block.push_back("type", "text");
  block.push_back("text", std::move(text));
  return block;
}

// The success shape for content blocks that are already built; `error_result` gives the same two
// members with `isError` true.
json::Object content_result(json::Array content) {
  json::Object result;
  result.push_back("content", std::move(content));
  result.push_back("isError", false);
  return result;
}

// The JSON value of a decoded request, as the control request carries it.
template <class T>
[[nodiscard]] std::expected<json::Value, std::string> as_value(const T& request) {
  auto value = json::to_value(request);
  if (!value) return std::unexpected(value.error().message());
  return std::move(*value);
}

// One tool: how its arguments decode and which operation carries them.
struct ToolSpec {
  std::string_view name;
  //! The request type: its description decodes the arguments and gives the schema.
  const json::TypeOps* request;
  // Decides how the schema gets an object at its root: `validated_object_root` may refuse it, and
  // then no router is built, whereas `forced_object_root` has no failure to report.
  enum class Root : std::uint8_t { Validated, Forced } root;
  //! The operation for the request decoded from `arguments`, or the decoder's message.
  std::expected<control::Operation, std::string> (*operation)(json::Value arguments);
  // Selects `computer_result` over `value_result` for the host's value. It stands last with a
  // default, so the rows of `kToolSpecs` that leave it out get false.
  bool computer = false;
};

// `ops` writes through a pointer to `out`, so it has to describe exactly the type T. When reading
// fails, the reader holds the error and the partly filled `out` is dropped.
template <class T>
[[nodiscard]] std::expected<T, std::string> decode(const json::TypeOps& ops, json::Value arguments) {
  T out{};
  json::ValueReader r;
  if (!ops.read_value(r, arguments, &out)) return std::unexpected(r.take_error().message());
  return out;
}

// The operation that carries the request of type T as read by `ops`; `wrap`
// turns the decoded request into the operation, or gives why it cannot.
template <class T, auto Wrap, const json::TypeOps* Ops = &json::kOps<T>>
[[nodiscard]] std::expected<control::Operation, std::string> operation_of(json::Value arguments) {
  auto request = decode<T>(*Ops, std::move(arguments));
  if (!request) return std::unexpected(std::move(request.error()));
  auto wrapped = Wrap(std::move(*request));
  // Wrappers come in two kinds: `kPresent` gives an expected, which has `error()` and is checked
  // here, while one such as `kTeam` gives the operation directly and takes the else branch. The
  // test is made at compile time, so a wrapper that cannot fail needs no error type.
  if constexpr (requires { wrapped.error(); }) {
    if (!wrapped) return std::unexpected(std::move(wrapped.error()));
    return control::Operation{std::move(*wrapped)};
  } else {
    return control::Operation{std::move(wrapped)};
  }
}

// Does the work of `operation_of` by hand, because the description comes from a call to
// `recall_arguments_ops()` and not from a named variable given as template argument.
[[nodiscard]] std::expected<control::Operation, std::string> recall_operation(json::Value arguments) {
  auto request = decode<control::RecallRequest>(recall_arguments_ops(), std::move(arguments));
  if (!request) return std::unexpected(std::move(request.error()));
  return control::Operation{control::Operation::Recall{*request}};
}

using O = control::Operation;

// These wrappers capture nothing and are constexpr, so they can be template arguments of
// `operation_of`; each instance is then a plain function whose address fits `ToolSpec::operation`.
constexpr auto kTeam = [](control::TeamRequest r) { return O::Team{r}; };
constexpr auto kSharedMemory = [](control::SharedMemoryRequest r) { return O::SharedMemory{r}; };
constexpr auto kCommand = [](commands::CommandEnvelope e) { return O::Command{std::move(e)}; };
constexpr auto kIntelligence = [](intelligence::IntelligenceRequest r) { return O::Intelligence{std::move(r)}; };
constexpr auto kWorkflow = [](control::WorkflowRequest r) { return O::Workflow{std::move(r)}; };
// The one wrapper that can fail: the typed event is turned back into a JSON value for the control
// request, and the message of a failed conversion is reported like a decoding error.
constexpr auto kPresent = [](host_projects::PresentationRequest r) -> std::expected<O::Present, std::string> {
  auto value = as_value(r.event);
  if (!value) return std::unexpected(std::move(value.error()));
  return O::Present{control::PresentationRequest{std::move(*value)}};
};
constexpr auto kComputer = [](control::ComputerRequest r) { return O::Computer{std::move(r)}; };

// `zintu_context`'s arguments: none for the context, `connector` (and
// `from`) for one connector's tools.
[[nodiscard]] std::expected<control::Operation, std::string> context_operation(json::Value arguments) {
  const json::Object* given = arguments.if_object();
  const json::Value* connector = given != nullptr ? given->find("connector") : nullptr;
  // Arguments that are no object, or a missing or null `connector`, ask for the whole context. A
  // `from` given without `connector` is therefore never looked at. Past this line `given` is not
  // null, which the lookup of `from` relies on.
  if (connector == nullptr || connector->is_null()) return control::Operation{control::Operation::Context{}};
  if (!connector->is_string()) return std::unexpected("`connector` must be a connector id");
  auto id = Uuid::parse(connector->as_string());
  if (!id) return std::unexpected("`connector` must be a connector id");
  // Reading starts at tool 0 unless `from` says otherwise; a null `from` counts as absent. With
  // `from` 20 the request starts at index 20, and with -1 the call is refused before anything is
  // sent.
  control::ConnectorToolsRequest request{*id, 0};
  if (const json::Value* from = given->find("from"); from != nullptr && !from->is_null()) {
    if (from->if_u64() == nullptr) return std::unexpected("`from` must be a whole number, 0 or more");
    request.from = from->as_u64();
  }
  return control::Operation{control::Operation::ConnectorTools{request}};
}

// Neither property is listed as required, so a call with empty arguments fits the schema. The
// object is built once, on first use, and `tool_record` takes its own copy.
const json::Object& context_schema() {
  static const json::Object kSchema = [] {
    json::Object connector;
    connector.push_back("type", "string");
    connector.push_back("description", "A connector's id: read only that connector's tools, as a context whose "
                                       "connector_tools_cut names it says.");
    json::Object from;
    from.push_back("type", "integer");
    from.push_back("minimum", 0);
    from.push_back("description", "With connector: the index of the first tool to read (the tools_cut.read_next "
                                  "of the page before).");
    json::Object properties;
    properties.push_back("connector", std::move(connector));
    properties.push_back("from", std::move(from));
    json::Object schema;
    schema.push_back("type", "object");
    schema.push_back("properties", std::move(properties));
    return schema;
  }();
  return kSchema;
}

// The tools with arguments, in the order they are built; `zintu_context`,
// which takes none, comes first.
const ToolSpec kToolSpecs[] = {
    {kTeamTool, &json::kOps<control::TeamRequest>, ToolSpec::Root::Validated,
     &operation_of<control::TeamRequest, kTeam>},
    {kSharedMemoryTool, &json::kOps<control::SharedMemoryRequest>, ToolSpec::Root::Validated,
     &operation_of<control::SharedMemoryRequest, kSharedMemory>},
    {kRecallTool, &recall_arguments_ops(), ToolSpec::Root::Validated, &recall_operation},
    {kCommandTool, &json::kOps<commands::CommandEnvelope>, ToolSpec::Root::Validated,
     &operation_of<commands::CommandEnvelope, kCommand>},
    {kIntelligenceTool, &json::kOps<intelligence::IntelligenceRequest>, ToolSpec::Root::Forced,
     &operation_of<intelligence::IntelligenceRequest, kIntelligence>},
    {kWorkflowTool, &control::kWorkflowRequestOps, ToolSpec::Root::Forced,
     &operation_of<control::WorkflowRequest, kWorkflow, &control::kWorkflowRequestOps>},
    {kPresentTool, &json::kOps<host_projects::PresentationRequest>, ToolSpec::Root::Validated,
     &operation_of<host_projects::PresentationRequest, kPresent>},
    {kComputerTool, &json::kOps<control::ComputerRequest>, ToolSpec::Root::Validated,
     &operation_of<control::ComputerRequest, kComputer>, true},
};

json::Object tool_record(std::string_view name, json::Object input_schema) {
  json::Object record;
  record.push_back("name", name);
  record.push_back("description", tool_description(name));
  record.push_back("inputSchema", std::move(input_schema));
  return record;
}

// Sends `operation` from the blocking pool and answers with the shaped value
// or the failure's message.
void forward(const std::shared_ptr<const ControlCall>& call, boost::asio::thread_pool& blocking, control::Operation operation,
             bool computer, ToolReply reply) {
  // The task holds its own share of `call`, so the function lives until the task has run, even if
  // the router is gone by then. The lambda is mutable because it moves the operation out.
  boost::asio::post(blocking, [call, computer, operation = std::move(operation), reply = std::move(reply)]() mutable {
    auto value = (*call)(std::move(operation));
    // A host failure is a finished call with an error text, not an `RpcError`, so the agent reads
    // it as the tool's result.
    if (!value) return reply(error_result(value.error().text()));
    reply(computer ? computer_result(std::move(*value)) : value_result(*value));
  });
}

// The call's `arguments`: an empty object when the call has none.
json::Value arguments_of(json::Object& params) {
  // Null counts as absent, so the decoders see an empty object in both cases. Otherwise the value
  // is moved out of `params`, which must not be read for its arguments again.
  json::Value* arguments = params.find("arguments");
  if (arguments == nullptr || arguments->is_null()) return json::Object();
  return std::move(*arguments);
}

// ----- computer results -----

[[nodiscard]] std::expected<json::Object, std::string> computer_block(const json::Value& element) {
  // `kind` stays null when the element is no object or its `type` is missing or not a string; such
  // an element falls through both branches to the last error.
  const json::Object* block = element.if_object();
  const json::Value* type = block != nullptr ? block->find("type") : nullptr;
  const auto* kind = type != nullptr ? type->if_string() : nullptr;
  if (kind != nullptr && *kind == "image") {
    const json::Value* data = block->find("data");
    if (data == nullptr || !data->is_string()) return std::unexpected("Missing screenshot");
    const json::Value* mime = block->find("mimeType");
    if (mime == nullptr || !mime->is_string()) return std::unexpected("Missing image type");
    // The data and type pass through the same check as an observation's screenshot, but here a
    // missing `mimeType` is an error and gets no default.
    auto image = computer::screenshot_image_content(data->as_string(), mime->as_string());
    if (!image) return std::unexpected(image.error().message());
    return std::move(*image);
  }
  if (kind != nullptr && *kind == "text") {
    const json::Value* text = block->find("text");
    if (text == nullptr || !text->is_string()) return std::unexpected("Invalid computer text");
    // The limit holds for each block by itself: a text of size 131072 passes and one of 131073 is
    // refused. With at most 8 blocks, a response carries up to 8 * 131072 = 1048576 in text.
    if (text->as_string().size() > kComputerTextLimit) return std::unexpected("Computer text exceeds limits");
    return text_block(text->as_string());
  }
  return std::unexpected("Unsupported computer response content");
}

// Removes `key` from `o`, giving its value.
std::optional<json::Value> take_member(json::Object& o, std::string_view key) {
  auto& members = o.members();
  for (auto it = members.begin(); it != members.end(); ++it) {
    if (it->key == key) {
      json::Value value = std::move(it->value);
      members.erase(it);
      return value;
    }
  }
  return std::nullopt;
}

}  // namespace

json::Object value_result(const json::Value& value) {
  json::Array content;
  content.emplace_back(text_block(json::to_text(value)));
  json::Object result;
  result.push_back("content", std::move(content));
  // Structured content repeats the text for objects only: {"a":1} gives both forms, while [1,2]
  // gives the text alone.
  if (value.is_object()) result.push_back("structuredContent", value);
  result.push_back("isError", false);
  return result;
}

json::Object error_result(std::string text) {
  json::Array content;
  content.emplace_back(text_block(std::move(text)));
  json::Object result;
  result.push_back("content", std::move(content));
  result.push_back("isError", true);
  return result;
}

// Tells two shapes apart by `content`: an array is a list of ready blocks, and anything else,
// including a `content` of another type, is handled as an observation.
json::Object computer_result(json::Value value) {
  if (json::Object* o = value.if_object()) {
    if (const json::Value* content = o->find("content"); content != nullptr && content->is_array()) {
      const json::Array& elements = content->as_array();
      // Eight blocks pass and nine are refused before any is checked. An empty array gives a
      // successful result without blocks.
      if (elements.size() > kComputerBlockLimit) return error_result("Computer response has too many content blocks");
      json::Array blocks;
      for (const json::Value& element : elements) {
        auto block = computer_block(element);
        // One bad block fails the whole result; the blocks already converted are dropped, so the
        // agent never gets a partial list.
        if (!block) return error_result(std::move(block.error()));
        blocks.emplace_back(std::move(*block));
      }
      return content_result(std::move(blocks));
    }
  }
  // An observation: its screenshot, if any, travels as an image block after
  // the rest written as JSON.
  std::optional<json::Object> image;
  if (json::Object* o = value.if_object()) {
    // Both members are removed before the rest is written as JSON, so the base64 data neither
    // appears in the text nor counts towards its limit. The type is removed even when there is no
    // screenshot.
    std::optional<json::Value> data = take_member(*o, "screenshot_png_b64");
    std::optional<json::Value> mime = take_member(*o, "screenshot_mime_type");
    if (data) {
      // A screenshot that is present must be a string, so null is refused too; only a missing
      // member means that there is no image.
      if (!data->is_string()) return error_result("Invalid screenshot");
      // A missing type, or one that is not a string, is taken as PNG.
      const std::string type = mime && mime->is_string() ? mime->as_string().str() : std::string("image/png");
      auto checked = computer::screenshot_image_content(data->as_string(), type);
      if (!checked) return error_result(checked.error().message());
      image = std::move(*checked);
    }
  }
  std::string text = json::to_text(value);
  // The image has been checked by now, so if both it and the text are unacceptable, the
  // screenshot's error is the one reported.
  if (text.size() > kComputerTextLimit) return error_result("Computer observation exceeds limits");
  json::Array blocks;
  blocks.emplace_back(text_block(std::move(text)));
  if (image) blocks.emplace_back(std::move(*image));
  return content_result(std::move(blocks));
}

[[nodiscard]] std::expected<ToolRouter, AppError> build_tool_router(ControlCall call, boost::asio::thread_pool& blocking) {
  // One `ControlCall` serves all the tools, and calls may run it at the same time on several pool
  // threads, so it must allow that.
  auto shared = std::make_shared<const ControlCall>(std::move(call));
  ToolRouter router;
  // Without `connector` the whole context, any other arguments ignored; with
  // it, that connector's tools.
  router.push_back(ToolEntry{std::string(kContextTool), tool_record(kContextTool, context_schema()),
                             [shared, &blocking](json::Object params, ToolReply reply) {
                               auto operation = context_operation(arguments_of(params));
                               if (!operation) {
                                 // Answered at once on the calling thread: nothing is posted to
                                 // the pool and `reply` has been called when the handler returns.
                                 return reply(std::unexpected(RpcError{
                                     kInvalidParams, std::string(kDecodeFailure) + operation.error(), std::nullopt}));
                               }
                               forward(shared, blocking, std::move(*operation), false, std::move(reply));
                             }});
  for (const ToolSpec& spec : kToolSpecs) {
    json::Value document = schema_document(*spec.request);
    json::Object schema;
    if (spec.root == ToolSpec::Root::Forced) {
      schema = forced_object_root(std::move(document));
    } else {
      auto checked = validated_object_root(std::move(document), json::schema_name(*spec.request));
      // One refused schema ends the build, and the entries made so far are discarded with the
      // router.
      if (!checked) return std::unexpected(std::move(checked.error()));
      schema = std::move(*checked);
    }
    router.push_back(ToolEntry{std::string(spec.name), tool_record(spec.name, std::move(schema)),
                               [shared, &blocking, &spec](json::Object params, ToolReply reply) {
                                 auto operation = spec.operation(arguments_of(params));
                                 if (!operation) {
                                   // Nothing reaches the host; the agent reads why.
                                   return reply(std::unexpected(RpcError{
                                       kInvalidParams, std::string(kDecodeFailure) + operation.error(), std::nullopt}));
                                 }
                                 forward(shared, blocking, std::move(*operation), spec.computer, std::move(reply));
                               }});
  }
  return router;
}

}  // namespace zintu::bridge
