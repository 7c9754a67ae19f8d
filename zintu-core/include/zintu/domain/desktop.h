#pragma once
// Desktops, their windows and browser profiles: the `desktops`, `windows` and
// `profiles` members of the application state. Each type has one JSON
// description (json_description) that drives reading and writing.
//
// Plain values; any thread may use them on its own copies.

#include <cstdint>
#include <optional>
#include <string>

#include "zintu/domain/config.h"
#include "zintu/json/uuid.h"

namespace zintu::domain {

//! Which intelligence features are on for a desktop; all off by default.
struct IntelligencePolicy {
  bool workflow_suggestions = false;
  bool automatic_worker_routing = false;
  bool semantic_recall = false;
  bool context_selection = false;
  bool computer_guidance = false;

  //! Whether any of the five switches is on.
  bool any() const;
  friend bool operator==(const IntelligencePolicy&, const IntelligencePolicy&) = default;
};

//! The unit the user works in. Its main agent cannot be removed.
struct Desktop {
  Uuid id;
  std::string name;
  DesktopColor color = DesktopColor::Mint;
  Appearance appearance = Appearance::System;
  IntelligencePolicy intelligence;
  bool local_computer_access = false;
  Uuid main_agent;
  Layout layout = Layout::Tiled;
  //! The chosen wallpaper; none means no wallpaper.
  std::optional<std::string> wallpaper;

  friend bool operator==(const Desktop&, const Desktop&) = default;
};

//! What a window shows. `Terminal` and `ProviderTerminal` count as an agent's terminals.
enum class WindowKind : std::uint8_t {
  Chat,
  Tasks,
  Files,
  Document,
  Remote,
  Terminal,
  ProviderTerminal,
  Browser,
  Agent,
  Channel,
  Note,
};

//! Position and size of a window. A non-finite number is written as null.
struct Placement {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;

  friend bool operator==(const Placement&, const Placement&) = default;
};

//! A file of a project binding, shown by a document window.
struct DocumentReference {
  std::string binding;
  std::string path;

  friend bool operator==(const DocumentReference&, const DocumentReference&) = default;
};

struct Window {
  Uuid id;
  Uuid desktop;
  //! The agent the window belongs to; the window's space is its owner's.
  Uuid owner;
  WindowKind kind = WindowKind::Chat;
  std::string title;
  Placement placement;
  //! The browser profile of a browser window.
  std::optional<Uuid> profile;
  //! The page a browser window shows.
  std::optional<std::string> url;
  //! The text of a note window; empty for other kinds.
  std::string note;
  //! The file a document window shows.
  std::optional<DocumentReference> document;

  friend bool operator==(const Window&, const Window&) = default;
};

//! A browser profile, owned by an agent.
struct Profile {
  Uuid id;
  Uuid desktop;
  Uuid owner;
  std::string name;

  friend bool operator==(const Profile&, const Profile&) = default;
};

const json::Record& json_description(json::Tag<IntelligencePolicy>);
const json::Record& json_description(json::Tag<Desktop>);
const json::Enum& json_description(json::Tag<WindowKind>);
const json::Record& json_description(json::Tag<Placement>);
const json::Record& json_description(json::Tag<DocumentReference>);
const json::Record& json_description(json::Tag<Window>);
const json::Record& json_description(json::Tag<Profile>);

}  // namespace zintu::domain
