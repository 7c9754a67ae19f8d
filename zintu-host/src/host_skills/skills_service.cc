/*
 * Builds the shared skills service and gives access to its library: take the lock, find the app
 * directory from the stored root, open the library beneath it. lock_private_library does these in
 * order and hands back lock and library as one value. Failures from the library or the system
 * become AppError on the way out.
 */
#include "host_skills/skills_service.h"

#include <string>

#include "zintu/os/paths.h"

namespace zintu::host_skills {

using skills::open_skill_library;
using skills::SkillError;
using skills::SkillLibrary;

std::expected<os::PoisonMutex::Guard, AppError> SkillsService::lock() {
  auto guard = mu_.lock();
  if (!guard) return fail(kSkillsUnavailable);
  return std::move(*guard);
}

// The clamp comes before the cast because a negative count would wrap: -5 would become 2^64 - 5, a
// time far in the future.
std::uint64_t SystemSkillsClock::unix_seconds() const {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

// A null clock is replaced by SystemSkillsClock in the constructor; workflows has no such fallback
// and must not be null, as workflows() dereferences it.
std::shared_ptr<SkillsService> new_skills_service(std::filesystem::path data_dir,
                                                  std::shared_ptr<const WorkflowServices> workflows,
                                                  std::shared_ptr<const SkillsClock> clock) {
  return std::make_shared<SkillsService>(std::move(data_dir) / "skills", std::move(workflows), std::move(clock));
}

AppError skill_app_error(const SkillError& error) { return AppError::from_text(error.display()); }

// Keeps the library's text as the cause beneath message, where the overload above makes it the
// whole error.
AppError skill_app_error(const SkillError& error, std::string_view message) {
  return AppError::wrap(LibraryFailure{error.display(), {}}, std::string(message));
}

[[nodiscard]] std::expected<SkillLibrary, AppError> open_private_library(const SkillsService& service) {
  const std::filesystem::path& root = service.root();
  const std::filesystem::path parent = root.parent_path();
  // An empty data directory gives the root "skills", whose parent is empty; a root of "/" is its
  // own parent.
  if (parent.empty() || parent == root) return fail("The skills library has no app directory");
  // Resolved on every open, so a data directory moved or relinked after
  // start-up is followed and the library is always reached canonically.
  const std::expected<std::string, int> resolved = os::canonical_path(parent.native());
  if (!resolved) {
    return std::unexpected(AppError::wrap(os_failure(resolved.error()), "The app data directory is unavailable"));
  }
  // Only the parent was resolved, so the folder name is appended again and must stay the same as
  // in new_skills_service.
  auto library = open_skill_library((std::filesystem::path(*resolved) / "skills").native(), host_skill_limits());
  if (!library) return std::unexpected(skill_app_error(library.error(), "Could not open the private skills library"));
  return std::move(*library);
}

}  // namespace zintu::host_skills

namespace zintu::host_skills {

// If opening fails, the local guard releases the lock on return, so a caller holds it only on
// success.
[[nodiscard]] std::expected<LockedLibrary, AppError> lock_private_library(SkillsService& service) {
  auto guard = service.lock();
  if (!guard) return std::unexpected(std::move(guard.error()));
  auto library = open_private_library(service);
  if (!library) return std::unexpected(std::move(library.error()));
  return LockedLibrary{std::move(*guard), std::move(*library)};
}

}  // namespace zintu::host_skills
