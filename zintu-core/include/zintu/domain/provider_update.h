#pragma once
// Provider tool update requests, their outcome, and the installed major
// version known from them. Each type has one JSON description.
//
// Plain values; every function here is pure and may be called from any thread.

#include <cstdint>
#include <optional>
#include <string>

#include "zintu/domain/config.h"
#include "zintu/json/fwd.h"
#include "zintu/json/uuid.h"

namespace zintu::domain {

enum class ProviderUpdateStatus : std::uint8_t { Updating, Succeeded, Failed, Interrupted };

struct ProviderUpdate {
  Provider provider = Provider::Codex;
  //! Identifier of the update request.
  Uuid request;
  ProviderUpdateStatus status = ProviderUpdateStatus::Updating;
  //! Last message of the updater.
  std::string message;
  std::optional<std::uint64_t> installed_major;

  friend bool operator==(const ProviderUpdate&, const ProviderUpdate&) = default;
};

//! The installed major version known from one update record: its
//! `installed_major` when set; otherwise, for a succeeded OpenCode update,
//! the major version named in the updater's message ("Updated · 1.2.3"), or
//! none when the message names no three-part version.
std::optional<std::uint64_t> installed_major_of(const ProviderUpdate& update);

const json::Enum& json_description(json::Tag<ProviderUpdateStatus>);
const json::Record& json_description(json::Tag<ProviderUpdate>);

}  // namespace zintu::domain
