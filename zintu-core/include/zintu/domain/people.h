#pragma once
// People who use the host, the spaces that divide each desktop, the roles and
// capabilities of their members, and who may use a shared provider account.
// Each type has one JSON description (json_description) that drives reading
// from text, reading from a value and writing.
//
// Plain values; every function here is pure and may be called from any thread.

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <variant>

#include "zintu/domain/config.h"
#include "zintu/json/fwd.h"
#include "zintu/json/uuid.h"

namespace zintu::domain {

//! A person's role on a desktop. An admin manages membership and spaces of the
//! desktop without seeing a space's content unless a member of it.
enum class DesktopRole : std::uint8_t { Admin, Member };

//! A member's role in a space; it gives the default capabilities.
enum class SpaceRole : std::uint8_t { Owner, Editor, Operator, Viewer };

//! What a member may do in a space. Maps keyed by capability are ordered by
//! this declaration order.
enum class SpaceCapability : std::uint8_t {
  ControlAgents,
  ConfigureAgents,
  ApprovePermissions,
  ManageSharing,
  UseSubscriptions,
  LocalComputer,
};
inline constexpr int kSpaceCapabilityCount = 6;

//! Effective capabilities, indexed by SpaceCapability.
struct Capabilities {
  std::array<bool, kSpaceCapabilityCount> flags{};

  bool has(SpaceCapability c) const { return flags[static_cast<std::size_t>(c)]; }
  friend bool operator==(const Capabilities&, const Capabilities&) = default;
};

struct DesktopMembership {
  DesktopRole role = DesktopRole::Admin;
  //! The person may create spaces on that desktop.
  bool create_spaces = false;

  friend bool operator==(const DesktopMembership&, const DesktopMembership&) = default;
};

struct SpaceMember {
  SpaceRole role = SpaceRole::Owner;
  //! Each entry switches one capability on or off against the role's default.
  std::map<SpaceCapability, bool> overrides;

  //! The role's defaults with the overrides applied; without ControlAgents the
  //! agent capabilities (ConfigureAgents, ApprovePermissions, UseSubscriptions,
  //! LocalComputer) are off, while ManageSharing stands on its own.
  Capabilities capabilities() const;

  friend bool operator==(const SpaceMember&, const SpaceMember&) = default;
};

//! Someone who uses the host. The first person with `host` set stands for the
//! machine's owner (the local user).
struct Person {
  Uuid id;
  std::string name;
  DesktopColor color = DesktopColor::Mint;
  bool host = false;
  //! The account-directory user this person stands for.
  std::optional<std::string> account_user;
  //! Paired devices that act as this person; a device belongs to at most one person.
  std::set<Uuid> devices;
  std::map<Uuid, DesktopMembership> desktops;

  friend bool operator==(const Person&, const Person&) = default;
};

//! A part of a desktop shared with chosen people.
struct Space {
  Uuid id;
  Uuid desktop;
  std::string name;
  DesktopColor color = DesktopColor::Mint;
  //! The desktop's default space: agents without a space of their own belong to it.
  bool default_ = false;
  //! The person whose personal space this is.
  std::optional<Uuid> personal;
  Uuid main_agent;
  Layout layout = Layout::Tiled;
  std::map<Uuid, SpaceMember> members;
  //! The account the space's agents use for a provider when they name none.
  std::map<Provider, Uuid> default_accounts;

  friend bool operator==(const Space&, const Space&) = default;
};

//! Who may use a shared provider account besides its owner.
struct AccountScope {
  struct OnlyMe {
    friend bool operator==(const OnlyMe&, const OnlyMe&) = default;
  };
  struct Spaces {
    std::set<Uuid> ids;
    friend bool operator==(const Spaces&, const Spaces&) = default;
  };
  struct People {
    std::set<Uuid> ids;
    friend bool operator==(const People&, const People&) = default;
  };
  std::variant<OnlyMe, Spaces, People> v;

  friend bool operator==(const AccountScope&, const AccountScope&) = default;
};

struct AccountSharing {
  //! The person who may change the sharing.
  Uuid owner;
  AccountScope scope;

  friend bool operator==(const AccountSharing&, const AccountSharing&) = default;
};

//! Agent starts and prompts billed to one account for one person.
struct AccountUsage {
  Uuid account;
  std::optional<Uuid> person;
  std::uint64_t turns = 0;
  //! The state revision of the latest use.
  std::uint64_t last_revision = 0;

  friend bool operator==(const AccountUsage&, const AccountUsage&) = default;
};

//! Account usage records the state keeps at most.
inline constexpr std::size_t kMaxUsageRecords = 4096;

const json::Enum& json_description(json::Tag<DesktopRole>);
const json::Enum& json_description(json::Tag<SpaceRole>);
const json::Enum& json_description(json::Tag<SpaceCapability>);
const json::Enum& json_description(json::Tag<AccountScope>);
const json::Record& json_description(json::Tag<DesktopMembership>);
const json::Record& json_description(json::Tag<SpaceMember>);
const json::Record& json_description(json::Tag<Person>);
const json::Record& json_description(json::Tag<Space>);
const json::Record& json_description(json::Tag<AccountSharing>);
const json::Record& json_description(json::Tag<AccountUsage>);

}  // namespace zintu::domain
