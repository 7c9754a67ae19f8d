#pragma once
// What a viewer may choose when it starts an agent on a remote desktop: the
// configuration the launcher starts from, the provider accounts on offer and,
// in the desktop launcher, the providers with their models and efforts. The
// host checks an answer before it sends it and the viewer checks it again on
// arrival, both with the checks below; the JSON bounds they apply are
// measured on the compact form these descriptions write. Pure; any thread.

#include <optional>
#include <string>
#include <vector>

#include "zintu/domain/account.h"
#include "zintu/domain/config.h"
#include "zintu/json/codec.h"
#include "zintu/json/uuid.h"

namespace zintu::wire {

struct LauncherRequest {
  Uuid desktop;
  friend bool operator==(const LauncherRequest&, const LauncherRequest&) = default;
};
const json::Record& json_description(json::Tag<LauncherRequest>);

struct LauncherAccountChoice {
  Uuid id;
  domain::Provider provider = domain::Provider::Codex;
  std::string label;
  domain::AccountAccess access = domain::AccountAccess::Native;
  friend bool operator==(const LauncherAccountChoice&, const LauncherAccountChoice&) = default;
};
const json::Record& json_description(json::Tag<LauncherAccountChoice>);

//! The agent launcher's answer. `disallow_default` is written (first) only
//! when true and read as false when absent.
struct LauncherOptions {
  bool disallow_default = false;
  Uuid desktop;
  domain::AgentConfig config;
  std::vector<LauncherAccountChoice> accounts;
  bool can_approve = false;
  friend bool operator==(const LauncherOptions&, const LauncherOptions&) = default;
};
const json::Record& json_description(json::Tag<LauncherOptions>);

struct DesktopLauncherModel {
  //! The model as the provider tool names it: free text.
  std::string id;
  std::string label;
  std::vector<domain::Effort> efforts;
  friend bool operator==(const DesktopLauncherModel&, const DesktopLauncherModel&) = default;
};
const json::Record& json_description(json::Tag<DesktopLauncherModel>);

struct DesktopLauncherProvider {
  domain::Provider id = domain::Provider::Codex;
  std::string label;
  std::vector<domain::Effort> efforts;
  std::vector<DesktopLauncherModel> models;
  friend bool operator==(const DesktopLauncherProvider&, const DesktopLauncherProvider&) = default;
};
const json::Record& json_description(json::Tag<DesktopLauncherProvider>);

//! The desktop launcher's answer: LauncherOptions with the providers.
struct DesktopLauncherOptions {
  bool disallow_default = false;
  Uuid desktop;
  domain::AgentConfig config;
  std::vector<LauncherAccountChoice> accounts;
  std::vector<DesktopLauncherProvider> providers;
  bool can_approve = false;
  friend bool operator==(const DesktopLauncherOptions&, const DesktopLauncherOptions&) = default;
};
const json::Record& json_description(json::Tag<DesktopLauncherOptions>);

//! Nothing, or "Launcher choices do not match the requested desktop" (checked
//! first), or "Launcher choices exceed their display limits or contain an
//! invalid account": more than 128 choices, a repeated id, an account label
//! or the configured model blank, over 256 bytes or holding a zero byte, a
//! configured account offered for no choice of the configured provider, or
//! compact JSON over 65,536 bytes.
std::optional<std::string> validate_launcher_options(const LauncherOptions& options, const Uuid& desktop);

//! The account part as validate_launcher_options (its text unchanged), then
//! "Desktop launcher choices exceed their limits or permission ceiling": 1 to
//! 6 distinct providers, FullAccess only with `can_approve`, the configured
//! provider among them, labels and model ids not blank, at most 256 bytes and
//! free of control characters, at most 9 distinct efforts per provider and
//! model, at most 128 distinct models per provider, compact JSON at most
//! 131,072 bytes.
std::optional<std::string> validate_desktop_launcher_options(const DesktopLauncherOptions& options,
                                                             const Uuid& desktop);

}  // namespace zintu::wire
