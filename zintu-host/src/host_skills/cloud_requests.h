#pragma once
// Cloud skill requests: the owner of a cloud desktop manages the host's
// skills from another device, one `SkillRequest` at a time (look at what is
// installed and offered, search, add, select and remove marketplaces, review
// and install packages, turn skills and plugins on and off, remove them).
// Each request is checked (who asks, for which desktop, its own fields),
// carried out by the skills operation it names and answered with a
// `SkillReply` in its JSON form, {"kind": …, "data": …}. Skills are
// host-wide: the desktop only has to exist, and snapshots echo it.
//
// Runs on an owner skills worker (at most two at once); the operations it
// calls take the skills lock themselves. The caller holds no host lock.

#include <expected>
#include <string_view>

#include "host_skills/skill_request.h"
#include "zintu/error/app_error.h"
#include "zintu/json/uuid.h"
#include "zintu/json/value.h"
#include "zintu/skills/source.h"

namespace zintu::host {
class Host;
}

namespace zintu::host_skills {

class SkillsService;

//! Who asks. The owner socket always states an authenticated owner.
enum class CloudRequester { AuthenticatedOwner, Unauthenticated };

inline constexpr std::string_view kOwnerAccessRequired = "Cloud skills require authenticated owner access";
inline constexpr std::string_view kCloudDesktopGone = "This cloud desktop no longer exists";
inline constexpr std::string_view kSearchTooLong = "Keep the cloud skill search within 256 bytes";
inline constexpr std::string_view kCloudSourceKind = "Cloud marketplaces require a GitHub repository or HTTPS URL";
inline constexpr std::string_view kInvalidCloudSource = "Invalid cloud marketplace source";
inline constexpr std::string_view kInvalidInstalledName = "Invalid installed skill name";
inline constexpr std::string_view kManagedByPlugin = "Manage this skill through its installed plugin";

//! The longest search text, in bytes.
inline constexpr std::size_t kMostSearchBytes = 256;
//! The longest installed skill name, in bytes.
inline constexpr std::size_t kMostInstalledNameBytes = 128;

//! Checks and carries out one request for `desktop`; the reply's JSON form,
//! or the error whose text goes back to the owner.
[[nodiscard]] std::expected<json::Value, AppError> handle_cloud_skill_request(SkillsService& service, host::Host& host,
                                                                CloudRequester requester, const Uuid& desktop,
                                                                const SkillRequest& request);

//! The built-in marketplace, or an HTTPS source whose text reads back as
//! exactly itself; a local file is refused.
[[nodiscard]] std::expected<void, AppError> check_cloud_source(const skills::MarketplaceSource& source);

//! A name of 1 to 128 bytes that no installed plugin uses for a member
//! skill: such a skill is managed through its plugin.
[[nodiscard]] std::expected<void, AppError> check_installed_skill_name(SkillsService& service, host::Host& host,
                                                        std::string_view name);

}  // namespace zintu::host_skills
