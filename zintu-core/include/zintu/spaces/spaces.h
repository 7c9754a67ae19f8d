#pragma once
// The building blocks that make people, desktop memberships and spaces, so
// that each comes into being the same way whatever caused it (a command, the
// account directory, the spaces migration, a new desktop), and the name
// checks those callers share. `AppState::initial` is built here too.
//
// Every function works on the state it is given, inside one command's commit
// or one store operation; nothing here keeps state or is shared between
// threads. On an error the state may be partly changed: the caller's command
// or operation fails as a whole and keeps nothing.

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zintu/domain/entity_id.h"
#include "zintu/domain/state.h"
#include "zintu/error/app_error.h"

namespace zintu::spaces {

//! People a host holds at most.
inline constexpr std::size_t kMaxPeople = 1024;
//! Spaces a desktop holds at most.
inline constexpr std::size_t kMaxSpacesPerDesktop = 64;
//! A new space's chat window opens only while there are fewer windows than these.
inline constexpr std::size_t kMaxWindows = 256;
inline constexpr std::size_t kMaxWindowsPerDesktop = 64;
//! A new person keeps at most this many characters of its name.
inline constexpr std::size_t kPersonNameChars = 80;
//! Bytes a person or space name may hold after trimming.
inline constexpr std::size_t kMaxNameBytes = 256;
//! Members a space holds at most.
inline constexpr std::size_t kMaxSpaceMembers = 1024;
//! Capability overrides one membership may carry: one per capability.
inline constexpr std::size_t kMaxOverrides = 6;
using domain::kMaxUsageRecords;

//! The acting person of a principal: the host person for the local user, the
//! person holding the device for a device, none (nullptr) for an agent.
inline const domain::Person* acting_person(const domain::AppState& state, const domain::Principal& principal) {
  return state.principal_person(principal);
}

//! The name check of people and spaces: the text trimmed of Unicode white
//! space, which must then hold at most 256 bytes and no NUL ("text exceeds
//! bounds or contains null bytes") and not be empty ("required text is blank").
//! Returns the trimmed text, which is what gets stored.
[[nodiscard]] std::expected<std::string, AppError> check_name(std::string_view name);

//! Appends a person (not the host) named by the first 80 characters of the
//! trimmed name ("Guest" when that is empty), coloured by the number of people
//! before it. Fails with "This computer has reached its people limit" when
//! 1024 people exist. Returns the new person's identifier.
[[nodiscard]] std::expected<Uuid, AppError> create_person(domain::AppState& state, std::string_view name,
                                            std::optional<std::string> account_user);

//! Makes the person a member of the desktop (which is not looked up) with the
//! role and flag given, unless it already is one (then nothing changes). With
//! `personal_space` and a person other than the host person it also creates
//! the person's personal space, unless the desktop is full of spaces (then
//! silently none). Returns what the personal space created, possibly nothing.
//! Fails with "Person is unavailable".
[[nodiscard]] std::expected<std::vector<domain::EntityId>, AppError> join_desktop(domain::AppState& state, Uuid person,
                                                                    Uuid desktop, domain::DesktopRole role,
                                                                    bool create_spaces, bool personal_space);

//! Creates a space on the desktop with its main agent "Zintu", that agent's
//! "Default" browser profile and, while the window bounds allow, its chat
//! window; the creator is its only owner, and its personal person when
//! `personal`. Returns Space, Agent, Profile and possibly Window, in that
//! order. Fails with "This desktop has reached its space limit".
[[nodiscard]] std::expected<std::vector<domain::EntityId>, AppError> create_space(domain::AppState& state, Uuid desktop,
                                                                    std::string name, domain::DesktopColor color,
                                                                    Uuid creator, bool personal);

//! Makes the desktop's default space "Main", owned by the host person, who
//! becomes an admin of the desktop with space creation (replacing an earlier
//! membership). Returns the space's identifier, or none (and changes nothing)
//! when there is no host person.
std::optional<Uuid> create_default_space(domain::AppState& state, Uuid desktop, Uuid main_agent,
                                         domain::DesktopColor color, domain::Layout layout);

//! Appends a desktop with the given name, its main agent "Zintu", the agent's
//! "Default" profile, its chat window and, when a host person exists, its main
//! space. Returns Desktop, Agent, Profile, Window and (when made) Space, in
//! that order. Does not switch the active desktop; cannot fail.
std::vector<domain::EntityId> add_desktop(domain::AppState& state, std::string name);

// ----- whole-state rules -----

//! Whether the people, their devices and memberships, the spaces of every
//! desktop, the space of every agent and group, the directory shares, the
//! account sharing and the usage records hold together. Reports the first
//! broken rule with its short message ("a space needs an owner", …). A state
//! without people passes when nothing refers to spaces. Only reads the state.
[[nodiscard]] std::expected<void, AppError> check_people_and_spaces(const domain::AppState& state);

//! Removes every trace of a deleted desktop from the people-and-spaces layer:
//! its spaces (and their directory shares and saved bases), its directory
//! grants, the memberships of it, and its spaces from account scopes. People,
//! usage and sharing owners stay. Cannot fail.
void forget_desktop_in_spaces(domain::AppState& state, Uuid desktop);

}  // namespace zintu::spaces
