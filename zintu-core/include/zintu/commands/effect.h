#pragma once
// The work a committed command asks the host to carry out outside the state.
// Effects are produced by the reducer, listed in a command's Receipt and
// executed by the host in that order.
//
// JSON form: always the one-key object {"CancelAgent":{"agent":…,"run":…}},
// every field required. Text reading also takes a variant's fields as an
// array in declaration order; reading from a value takes only the object.
//
// Plain values; every function here is pure and may be called from any thread.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>

#include "zintu/commands/browser_operation.h"
#include "zintu/domain/config.h"
#include "zintu/domain/form.h"
#include "zintu/error/app_error.h"
#include "zintu/json/fwd.h"
#include "zintu/json/uuid.h"
#include "zintu/json/value.h"

namespace zintu::commands {

//! One piece of work for the host. A `run` names one run of an agent: the
//! identifier of the command that started or prompted it; the runtime events
//! of that run carry it back.
struct Effect {
  // The first alternative has no default member initialiser: the variant
  // below asks whether it is default-constructible before this struct is
  // complete, and g++ answers no while such an initialiser is pending. A
  // value-initialised one (as the variant makes it) holds Codex.
  struct UpdateProvider {
    domain::Provider provider;
    bool operator==(const UpdateProvider&) const = default;
  };
  struct UpgradeProviderMajor {
    domain::Provider provider = domain::Provider::Codex;
    bool operator==(const UpgradeProviderMajor&) const = default;
  };
  //! Calls `tool` of the connector's outside MCP server for the agent;
  //! `arguments` is passed on unchanged, null included.
  struct CallConnector {
    Uuid agent;
    Uuid connector;
    std::string tool;
    json::Value arguments;
    bool operator==(const CallConnector&) const = default;
  };
  struct StartAgent {
    Uuid agent;
    Uuid task;
    Uuid run;
    std::string prompt;
    bool operator==(const StartAgent&) const = default;
  };
  //! Delivers `prompt`, which comes from the message `message`, into run `run`.
  struct SendPrompt {
    Uuid agent;
    Uuid run;
    Uuid message;
    std::string prompt;
    bool operator==(const SendPrompt&) const = default;
  };
  struct CancelAgent {
    Uuid agent;
    Uuid run;
    bool operator==(const CancelAgent&) const = default;
  };
  struct OpenTerminal {
    Uuid window;
    Uuid agent;
    bool operator==(const OpenTerminal&) const = default;
  };
  struct OpenBrowser {
    Uuid window;
    Uuid profile;
    bool operator==(const OpenBrowser&) const = default;
  };
  struct SwitchBrowserProfile {
    Uuid window;
    Uuid profile;
    bool operator==(const SwitchBrowserProfile&) const = default;
  };
  //! Closes whatever the host runs for the window.
  struct CloseWindow {
    Uuid window;
    bool operator==(const CloseWindow&) const = default;
  };
  struct BrowserOperation {
    Uuid window;
    commands::BrowserOperation operation;
    bool operator==(const BrowserOperation&) const = default;
  };
  //! Tells the requesting agent that its form was answered, with the answer.
  struct FormAnswered {
    Uuid form;
    Uuid agent;
    domain::FormAnswer answer;
    bool operator==(const FormAnswered&) const = default;
  };
  //! Tells the agent whether the permission level it asked for was granted.
  struct PermissionResolved {
    Uuid agent;
    domain::Permission permission = domain::Permission::ReadOnly;
    bool approved = false;
    bool operator==(const PermissionResolved&) const = default;
  };
  std::variant<UpdateProvider, UpgradeProviderMajor, CallConnector, StartAgent, SendPrompt, CancelAgent, OpenTerminal,
               OpenBrowser, SwitchBrowserProfile, CloseWindow, BrowserOperation, FormAnswered, PermissionResolved>
      v;

  bool operator==(const Effect&) const = default;
};

//! The variant index (0 to 12) of the effect named exactly `name`, or
//! "unknown variant `{}`, expected one of …" listing the 13 names in order.
[[nodiscard]] std::expected<std::size_t, AppError> effect_variant_from_str(std::string_view name);

const json::Enum& json_description(json::Tag<Effect>);
const json::Record& json_description(json::Tag<Effect::UpdateProvider>);
const json::Record& json_description(json::Tag<Effect::UpgradeProviderMajor>);
const json::Record& json_description(json::Tag<Effect::CallConnector>);
const json::Record& json_description(json::Tag<Effect::StartAgent>);
const json::Record& json_description(json::Tag<Effect::SendPrompt>);
const json::Record& json_description(json::Tag<Effect::CancelAgent>);
const json::Record& json_description(json::Tag<Effect::OpenTerminal>);
const json::Record& json_description(json::Tag<Effect::OpenBrowser>);
const json::Record& json_description(json::Tag<Effect::SwitchBrowserProfile>);
const json::Record& json_description(json::Tag<Effect::CloseWindow>);
const json::Record& json_description(json::Tag<Effect::BrowserOperation>);
const json::Record& json_description(json::Tag<Effect::FormAnswered>);
const json::Record& json_description(json::Tag<Effect::PermissionResolved>);

}  // namespace zintu::commands
