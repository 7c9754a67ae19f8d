#include "bridge/tools.h"

#include <asio/post.hpp>
#include <asio/thread_pool.hpp>
#include <utility>

#include "control/operation.h"
#include "control/wire.h"
#include "zintu/json/writer.h"

namespace zintu::host::bridge {
namespace {

constexpr std::string_view kContextDescription =
    "Read your same-space team summary, bounded private memory checkpoint, published desktop notes, recent "
    "private conversation, current task, available folder IDs, approved workflow roles and panel member "
    "selections, bounded direct work summaries, owned windows and browser profiles, forms, and member "
    "channels. Workflow choices include inherited or custom provider/model/effort; credentials are excluded. "
    "Results exclude other workers' histories and directories. Your identity is assigned by Zintu.";

json::Object text_block(std::string text) {
  json::Object block;
  block.push_back("type", "text");
  block.push_back("text", std::move(text));
  return block;
}

json::Object tool_record(std::string_view name, std::string_view description, json::Object input_schema) {
  json::Object record;
  record.push_back("name", name);
  record.push_back("description", description);
  record.push_back("inputSchema", std::move(input_schema));
  return record;
}

json::Object empty_object_schema() {
  json::Object schema;
  schema.push_back("type", "object");
  schema.push_back("properties", json::Object());
  return schema;
}

// Sends `operation` from the blocking pool and answers with the value result
// or the failure's message.
void forward(const std::shared_ptr<const BridgeSettings>& settings, asio::thread_pool& blocking,
             control::Operation operation, ToolReply reply) {
  asio::post(blocking, [settings, operation = std::move(operation), reply = std::move(reply)]() mutable {
    auto value = control::control_call(*settings, std::move(operation));
    reply(value ? value_result(*value) : error_result(value.error().text()));
  });
}

}  // namespace

json::Object value_result(const json::Value& value) {
  json::Array content;
  content.emplace_back(text_block(json::to_text(value)));
  json::Object result;
  result.push_back("content", std::move(content));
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

ToolRouter build_tool_router(std::shared_ptr<const BridgeSettings> settings, asio::thread_pool& blocking) {
  ToolRouter router;
  // Takes no arguments; any that come are ignored.
  router.push_back(ToolEntry{"zintu_context", tool_record("zintu_context", kContextDescription, empty_object_schema()),
                             [settings, &blocking](json::Object, ToolReply reply) {
                               forward(settings, blocking, control::Operation{control::Operation::Context{}},
                                       std::move(reply));
                             }});
  return router;
}

}  // namespace zintu::host::bridge
