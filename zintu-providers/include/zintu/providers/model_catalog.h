#pragma once
// The built-in list of models the host offers for a provider, with the effort
// levels each accepts and the provider's default model. Built afresh on every
// call from fixed tables; nothing is read from disk or the tools. Any thread.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zintu/launch/effort.h"
#include "zintu/launch/error.h"

namespace zintu::providers {

struct ModelInfo {
  //! Exactly as handed to the tool, bracket suffix included ("claude-opus-4-8[1m]").
  std::string id;
  //! Shown in place of the id when present.
  std::optional<std::string> display_name;
  //! Ascending, without repeats. Empty: a Claude model takes no effort; for the
  //! other providers the provider's general list applies.
  std::vector<EffortLevel> efforts;
  bool is_default = false;
  //! Other names of the model; no built-in entry has any.
  std::optional<std::vector<std::string>> aliases;
  //! Where the entry comes from; 3 for the built-in tables. Nothing reads it.
  std::uint8_t source = 3;

  friend bool operator==(const ModelInfo&, const ModelInfo&) = default;
};

struct ModelCatalog {
  Provider provider;
  std::vector<ModelInfo> models;
  std::chrono::system_clock::time_point created_at;
  //! Refresh state (0) and source (3) of the catalogue; nothing reads them.
  std::uint8_t refresh = 0;
  std::uint8_t source = 3;
};

//! An entry with those values, no aliases and source 3.
ModelInfo model_info_new(std::string_view id, std::string_view display_name, bool is_default,
                         std::vector<EffortLevel> efforts);

//! Low to max, none for an id containing "haiku".
std::vector<EffortLevel> claude_model_efforts(std::string_view id);
//! Low to xhigh; then max unless the id is "gpt-5.5"; then ultra unless the id
//! is "gpt-5.5" or ends with "-luna".
std::vector<EffortLevel> codex_model_efforts(std::string_view id);
//! Low to high, then xhigh unless the id is exactly "grok-4.5".
std::vector<EffortLevel> grok_model_effort_levels(std::string_view id);

//! The catalogue of one provider: 8 Codex, 20 Claude Code and 7 Grok entries;
//! an empty list for Antigravity, OpenCode and Cursor.
ModelCatalog model_catalog(Provider provider);

}  // namespace zintu::providers
