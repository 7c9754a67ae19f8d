#pragma once
// The JSON forms of the host records that other parts hand on: the AG-UI form
// activity an agent presents (camel-case keys, `type` first, two fixed
// strings), the request that carries it, and a connector's tool listing.
// One description per record drives its reading and writing. Pure functions.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "zintu/domain/form.h"
#include "zintu/error/app_error.h"
#include "zintu/json/codec.h"
#include "zintu/json/uuid.h"
#include "zintu/json/value.h"

namespace zintu::host_projects {

inline constexpr std::string_view kIncompleteForm = "Forms require a complete activity snapshot";

//! The one AG-UI event type a form is presented with: "ACTIVITY_SNAPSHOT".
enum class ActivityEventType : std::uint8_t { ActivitySnapshot = 0 };
//! The one activity type of a form: "zintu.form.v1".
enum class ActivityType : std::uint8_t { Form = 0 };

struct FormContent {
  std::string title;
  std::vector<domain::FormField> fields;
  friend bool operator==(const FormContent&, const FormContent&) = default;
};

struct FormActivity {
  ActivityEventType type = ActivityEventType::ActivitySnapshot;
  Uuid message_id;
  ActivityType activity_type = ActivityType::Form;
  //! Absent means a complete snapshot.
  bool replace = true;
  FormContent content;
  friend bool operator==(const FormActivity&, const FormActivity&) = default;
};

struct PresentationRequest {
  FormActivity event;
  friend bool operator==(const PresentationRequest&, const PresentationRequest&) = default;
};

const json::Enum& json_description(json::Tag<ActivityEventType>);
const json::Enum& json_description(json::Tag<ActivityType>);
const json::Record& json_description(json::Tag<FormContent>);
const json::Record& json_description(json::Tag<FormActivity>);
const json::Record& json_description(json::Tag<PresentationRequest>);

//! The tools one connector offers; each tool is already its JSON value.
struct ConnectorTools {
  Uuid connector;
  std::string name;
  std::string server;
  std::vector<json::Value> tools;
};
//! {"connector", "name", "server", "tools"} in this order.
json::Value connector_tools_value(const ConnectorTools& tools);

}  // namespace zintu::host_projects
