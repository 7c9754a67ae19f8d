#pragma once
// GitHub repository archives read in memory: gzip-compressed tar (ustar with
// pax headers) taken apart under strict rules (no links or special files, no
// privileged modes, one root named for the commit, no letter-case collisions)
// and within every budget. Nothing from an archive touches the disk.
//
// Pure functions of their input; any thread may call them.

#include <map>
#include <string>
#include <string_view>

#include "zintu/skills/error.h"
#include "zintu/skills/github.h"
#include "zintu/skills/package.h"

namespace zintu::skills {

//! Path to bytes, ordered by path bytes.
using ArchiveFiles = std::map<std::string, std::string>;

//! SKILL.md anywhere and the plugin manifests under ".claude-plugin".
bool is_package_content_path(std::string_view path);
//! A path through hooks, agents, commands or output-styles, or a .mcp.json or .lsp.json.
bool is_plugin_component_path(std::string_view path);

//! The commit that the archive's leading pax global header names.
Result<std::string> archive_commit_from_header(std::string_view archive, const ResourceLimits& limits);
//! The files of the source's sub-folder (single-package mode), or every
//! package file and plugin manifest of the repository, with plugin components
//! recorded by path only (discovery mode).
Result<ArchiveFiles> extract_github_archive(std::string_view archive, const GitHubSource& source,
                                            std::string_view commit, const ResourceLimits& limits, bool discovery);
//! The source's sub-folder checked as a skill package with a github origin.
Result<SkillPackage> package_from_archive(std::string_view archive, const GitHubSource& source,
                                          std::string_view commit, const ResourceLimits& limits);

}  // namespace zintu::skills
