#pragma once
// GitHub sources, links and shorthands, and the settings that say where
// GitHub's hosts are.
//
// The host settings are set once at start (configure_github_hosts) and read by
// every GitHub operation; everything else here is a pure function of its text
// and may run on any thread.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "zintu/json/fwd.h"
#include "zintu/skills/error.h"

namespace zintu::skills {

//! Where GitHub's services are: each an authority, "host" or "host:port".
struct GitHubHosts {
  std::string web = "github.com";
  std::string raw = "raw.githubusercontent.com";
  std::string api = "api.github.com";
  std::string archive = "codeload.github.com";
  //! A PEM file of trusted roots for HTTPS; empty: the system's roots.
  std::string ca_file;

  friend bool operator==(const GitHubHosts&, const GitHubHosts&) = default;
};

//! The settings in force (GitHub's public hosts until configured).
std::shared_ptr<const GitHubHosts> github_hosts();
//! Replaces the settings; the host calls it once at start.
void configure_github_hosts(GitHubHosts hosts);
//! The public defaults, each overridden by its environment variable when set:
//! ZINTU_GITHUB_WEB_HOST, ZINTU_GITHUB_RAW_HOST, ZINTU_GITHUB_API_HOST,
//! ZINTU_GITHUB_ARCHIVE_HOST, ZINTU_GITHUB_CA_FILE.
GitHubHosts github_hosts_from_environment();

//! A folder of a GitHub repository at a Git ref.
struct GitHubSource {
  std::string owner;
  std::string repository;
  std::string git_ref;
  std::string subdirectory;

  friend bool operator==(const GitHubSource&, const GitHubSource&) = default;
};
const json::Record& json_description(json::Tag<GitHubSource>);

//! What a GitHub link names: a repository, or a JSON file in it.
struct GitHubMarketplaceLocation {
  GitHubSource source;
  std::optional<std::string> marketplace_path;

  friend bool operator==(const GitHubMarketplaceLocation&, const GitHubMarketplaceLocation&) = default;
};

//! The first failing rule of owner, repository, ref and subdirectory.
Result<void> validate_github_source(const GitHubSource& source);
Result<GitHubSource> new_github_source(std::string_view owner, std::string_view repository,
                                       std::string_view git_ref, std::string_view subdirectory);
//! Exactly 40 characters of 0-9 and a-f.
bool is_commit_id(std::string_view ref);

//! Nothing for a link to another host; the location for a GitHub link of a
//! known form; otherwise the link's error.
Result<std::optional<GitHubMarketplaceLocation>> parse_github_marketplace_link(std::string_view link);
//! Whether the text reads as owner/repository.
bool is_github_shorthand(std::string_view text);
//! The repository-relative folder a plugin entry names ("" for the root).
Result<std::string> plugin_relative_path(std::string_view path);
//! InvalidSkill "use a GitHub repository link or a link to its marketplace JSON file".
SkillError github_marketplace_link_error();

}  // namespace zintu::skills
