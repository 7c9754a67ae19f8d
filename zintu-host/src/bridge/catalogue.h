#pragma once
// The nine agent tools as `tools/list` shows them: each tool's name, its fixed
// description and its input schema, a JSON Schema (draft 2020-12) document
// built from the description of the tool's request type, the same one that
// decodes the tool's arguments. Built once, when the bridge starts.
//
// No tool publishes an output schema: a tool's value may be any JSON value,
// and clients accept neither an output schema whose root is not an object nor
// structured content that is not one.

#include <expected>
#include <string>
#include <string_view>

#include "control/operation.h"
#include "zintu/error/app_error.h"
#include "zintu/json/codec.h"
#include "zintu/json/value.h"

namespace zintu::bridge {

//! The tool names, in the order they are built.
inline constexpr std::string_view kContextTool = "zintu_context";
inline constexpr std::string_view kTeamTool = "zintu_team";
inline constexpr std::string_view kSharedMemoryTool = "zintu_shared_memory";
inline constexpr std::string_view kRecallTool = "zintu_recall";
inline constexpr std::string_view kCommandTool = "zintu_command";
inline constexpr std::string_view kIntelligenceTool = "zintu_intelligence";
inline constexpr std::string_view kWorkflowTool = "zintu_workflow";
inline constexpr std::string_view kPresentTool = "zintu_present";
inline constexpr std::string_view kComputerTool = "zintu_computer";

//! The description agents read for `tool` (one of the names above).
std::string_view tool_description(std::string_view tool);

//! The arguments of `zintu_recall`: the control request's `RecallRequest`,
//! except that `offset` may be left out and then is 0 (the control request
//! always carries it).
const json::TypeOps& recall_arguments_ops();

//! The written schema document of a type: its own schema made an object, with
//! "title", "$schema" and the definitions it reaches under "$defs".
json::Value schema_document(const json::TypeOps& type);

//! The input schema of a tool whose request type has an object schema: the
//! document without "title" and "description" at its root; or "Invalid input
//! schema for `{name}`: ..." when the document's root is not of type "object".
[[nodiscard]] std::expected<json::Object, AppError> validated_object_root(json::Value document, std::string_view type_name);
//! The input schema of a tool whose request type is a union tagged by a
//! member: the document with "type" "object" at its root beside "oneOf", and
//! without "title" and "description" there.
json::Object forced_object_root(json::Value document);

}  // namespace zintu::bridge
