#pragma once
// What a cloud desktop's owner sees of the host's skills: the records of the
// skills replies and the bounded, searchable view of the skills snapshot.
// Every record sent is measured in its compact JSON form against the display
// budget of 240 KiB; texts are cut at character boundaries.
//
// The records are plain values; `build_cloud_snapshot` takes the skills lock
// itself (through the skills snapshot), the rest is pure.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "host_skills/skill_request.h"
#include "host_skills/skills_service.h"
#include "zintu/error/app_error.h"
#include "zintu/json/codec.h"
#include "zintu/json/uuid.h"
#include "zintu/json/value.h"
#include "zintu/skills/package.h"

namespace zintu::host {
class Host;
}

namespace zintu::host_skills {

struct SkillsSnapshot;

//! The most bytes of compact JSON one reply record may take.
inline constexpr std::size_t kCloudDisplayBudget = 245760;
//! Descriptions, problems, the catalogue error and issues are cut to this.
inline constexpr std::size_t kCloudTextBytes = 512;
inline constexpr std::size_t kCloudListEntries = 100;
inline constexpr std::size_t kCloudIssues = 128;

struct CloudMarketplace {
  std::string name;
  skills::MarketplaceSource source;
  friend bool operator==(const CloudMarketplace&, const CloudMarketplace&) = default;
};

struct CloudInstalled {
  InstalledSelection selection;
  std::string name;
  std::string description;
  std::vector<std::string> skills;
  bool enabled = false;
  std::optional<std::string> problem;
  friend bool operator==(const CloudInstalled&, const CloudInstalled&) = default;
};

struct CloudCatalogItem {
  CatalogSelection selection;
  std::string name;
  std::string description;
  std::uint64_t skill_count = 0;
  std::optional<std::string> problem;
  friend bool operator==(const CloudCatalogItem&, const CloudCatalogItem&) = default;
};

struct CloudSkillsSnapshot {
  Uuid desktop;
  std::vector<CloudMarketplace> marketplaces;
  std::vector<CloudInstalled> installed;
  //! Entries that matched the search, before the cut to 100.
  std::uint64_t installed_total = 0;
  skills::MarketplaceSource catalog_source;
  std::optional<std::string> catalog_name;
  std::vector<CloudCatalogItem> catalog;
  std::uint64_t catalog_total = 0;
  std::optional<std::string> catalog_error;
  std::vector<std::string> issues;
};

struct CloudReviewMember {
  std::string name;
  std::string description;
  std::optional<std::string> revision;
  std::string content_sha256;
  std::uint64_t files = 0;
  std::vector<std::string> file_names;
  std::uint64_t bytes = 0;
  std::string body;
  bool body_truncated = false;
  friend bool operator==(const CloudReviewMember&, const CloudReviewMember&) = default;
};

struct CloudSkillReview {
  CatalogSelection selection;
  std::string digest;
  std::string name;
  std::string description;
  std::vector<CloudReviewMember> members;
  std::vector<std::string> notices;
};

//! One page of a reviewed member's file names.
struct CloudReviewFiles {
  std::string digest;
  std::string member;
  std::vector<std::string> names;
  std::uint64_t offset = 0;
  std::uint64_t total = 0;
};

//! One file of a reviewed member.
struct CloudReviewFile {
  std::string digest;
  std::string member;
  std::string path;
  std::optional<std::string> text;
  std::uint64_t bytes = 0;
  bool truncated = false;
};

//! The answer to a cloud skill request.
struct SkillReply {
  std::variant<CloudSkillsSnapshot, CloudSkillReview, CloudReviewFile, CloudReviewFiles> v;
};

//! One member's package as a review digest covers it (written only).
struct ReviewDigestMember {
  skills::SkillMetadata metadata;
  std::string body;
  skills::SkillOrigin origin;
  //! Left out when the member belongs to no plugin.
  std::optional<skills::PluginIdentity> plugin;
  //! Written as null when absent.
  std::optional<std::string> revision;
  std::string content_sha256;
  std::vector<skills::SkillFile> files;
  std::uint64_t total_bytes = 0;
};

const json::Record& json_description(json::Tag<CloudMarketplace>);
const json::Record& json_description(json::Tag<CloudInstalled>);
const json::Record& json_description(json::Tag<CloudCatalogItem>);
const json::Record& json_description(json::Tag<CloudSkillsSnapshot>);
const json::Record& json_description(json::Tag<CloudReviewMember>);
const json::Record& json_description(json::Tag<CloudSkillReview>);
//! The review's compact JSON: its six members in order, "kind" first in the
//! selection; what the review's size is measured on.
std::string cloud_skill_review_to_json(const CloudSkillReview& review);
const json::Record& json_description(json::Tag<CloudReviewFiles>);
const json::Record& json_description(json::Tag<CloudReviewFile>);
const json::Record& json_description(json::Tag<ReviewDigestMember>);

//! {"kind": "snapshot" | "review" | "file" | "files", "data": the record}.
[[nodiscard]] std::expected<json::Value, AppError> skill_reply_to_value(const SkillReply& reply);

//! The first `count` texts, each cut to 512 bytes at a character boundary.
std::vector<std::string> cut_issue_texts(const std::vector<std::string>& texts, std::size_t count);

//! The review member of a single skill's package: description and body cut
//! to 512 bytes, one file name ("SKILL.md").
CloudReviewMember review_member_for_skill(const skills::SkillPackage& package);

//! The display view of a skills snapshot for `desktop`, narrowed by `query`
//! (trimmed, lower-cased; empty keeps everything) and shrunk to the display
//! budget: "Cloud marketplace metadata exceeds its display limit" when even
//! empty lists do not fit.
[[nodiscard]] std::expected<CloudSkillsSnapshot, AppError> cloud_snapshot_view(const SkillsSnapshot& snapshot, const Uuid& desktop,
                                                                 std::string_view query);

//! Builds the skills snapshot (its errors returned unchanged) and its view.
[[nodiscard]] std::expected<CloudSkillsSnapshot, AppError> build_cloud_snapshot(SkillsService& service, host::Host& host,
                                                                  const Uuid& desktop, std::string_view query);

}  // namespace zintu::host_skills
