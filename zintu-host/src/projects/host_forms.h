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

//! An AG-UI event as the host reads one. Only the activity snapshot that a
//! form produces is read so far; the rest of the event vocabulary comes with
//! the forms subsystem.
struct AgUiEvent {
  struct ActivitySnapshot {
    std::string message_id;
    std::string activity_type;
    json::Value content;
    //! Absent means the snapshot replaces the whole activity.
    bool replace = true;
    //! Set when the snapshot belongs to a sub-run of the agent's run.
    std::optional<std::string> subagent_run_id;
    friend bool operator==(const ActivitySnapshot&, const ActivitySnapshot&) = default;
  };
  std::variant<ActivitySnapshot> v;
  friend bool operator==(const AgUiEvent&, const AgUiEvent&) = default;
};
const json::Record& json_description(json::Tag<AgUiEvent::ActivitySnapshot>);

//! Reads an AG-UI event tagged by `type`; another type is the reader's
//! unknown-variant error.
std::expected<AgUiEvent, AppError> read_ag_ui_event(const json::Value& value);

//! The presented activity as the AG-UI event it stands for: "Forms require a
//! complete activity snapshot" unless it replaces the whole form.
std::expected<AgUiEvent, AppError> decode_form_presentation(const FormActivity& activity);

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
