#pragma once
// Cloud skill reviews: a cloud desktop's owner installs a marketplace skill
// or plugin only after reviewing the exact package. A review fetches the
// package, shows a bounded summary, and names it by a SHA-256 digest over the
// selection and the whole fetched content; the package is kept in a small
// process-wide store (4 reviews, each for 600 seconds on the skills
// component's monotonic clock), through which the owner pages the file names,
// reads single files, and installs exactly what was shown.
//
// The store has its own lock; the stored packages are shared read-only. The
// operations take the skills lock themselves where they need it; the caller
// holds no lock.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "host_skills/cloud.h"
#include "host_skills/skill_request.h"
#include "zintu/error/app_error.h"
#include "zintu/skills/install.h"
#include "zintu/skills/package.h"

namespace zintu::host {
class Host;
}

namespace zintu::host_skills {

inline constexpr std::size_t kMostReviews = 4;
inline constexpr std::chrono::seconds kReviewLifetime{600};
//! The most bytes the members of one reviewed package may hold together.
inline constexpr std::uint64_t kMostReviewedBytes = 16 << 20;
inline constexpr std::size_t kReviewFilePage = 16;
inline constexpr std::size_t kReviewFileTextBytes = 32768;

//! What a review fetched: one catalogue skill's package, or a plugin's.
struct ReviewedContent {
  std::variant<skills::SkillPackage, skills::ResolvedPlugin> v;
};

//! The review digest: SHA-256, in lower-case hexadecimal, of the compact
//! JSON [selection, [identity, description, notices] or null, [members]].
std::string review_digest(const CatalogSelection& selection, const ReviewedContent& content);

//! Fetches the selected package of a saved marketplace, stores it and
//! answers its bounded summary. The selection's source has passed the cloud
//! source check.
[[nodiscard]] std::expected<CloudSkillReview, AppError> review_package(SkillsService& service, host::Host& host,
                                                         const CatalogSelection& selection);

//! The stored package that `digest` names for this selection.
[[nodiscard]] std::expected<std::shared_ptr<const ReviewedContent>, AppError> find_review(SkillsService& service, host::Host& host,
                                                                            const CatalogSelection& selection,
                                                                            std::string_view digest);

//! At most 16 file names of the member `member`, from `offset` on.
[[nodiscard]] std::expected<CloudReviewFiles, AppError> list_review_files(SkillsService& service, host::Host& host,
                                                            const CatalogSelection& selection, std::string_view digest,
                                                            std::string_view member, std::uint64_t offset);

//! One file of a reviewed member, its text cut to 32 KiB; no text for a
//! file that is not UTF-8 or holds a NUL byte.
[[nodiscard]] std::expected<CloudReviewFile, AppError> read_review_file(SkillsService& service, host::Host& host,
                                                          const CatalogSelection& selection, std::string_view digest,
                                                          std::string_view member, std::string_view path);

//! Installs the stored package exactly as reviewed, enabled when asked.
[[nodiscard]] std::expected<void, AppError> install_reviewed(SkillsService& service, host::Host& host,
                                               const CatalogSelection& selection, std::string_view digest,
                                               bool enabled);

}  // namespace zintu::host_skills
