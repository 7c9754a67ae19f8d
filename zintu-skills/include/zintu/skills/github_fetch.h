#pragma once
// The library's GitHub client: blocking HTTPS GETs without redirects, bounded
// in bytes and by one deadline per operation, that resolve a ref to a commit
// and download the repository's tar.gz archive by commit.
//
// Each operation runs on the calling thread and shares no state.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "zintu/skills/error.h"
#include "zintu/skills/github.h"
#include "zintu/skills/package.h"

namespace zintu::skills {

using Deadline = std::chrono::steady_clock::time_point;

//! Now plus `network_seconds`, after checking the limits.
Result<Deadline> network_deadline(const ResourceLimits& limits);

//! A blocking HTTPS client for the time left before its deadline.
class GitHubClient {
 public:
  explicit GitHubClient(Deadline deadline) : deadline_(deadline) {}
  Deadline deadline() const { return deadline_; }

 private:
  Deadline deadline_;
};

//! LimitExceeded "marketplace network time budget; refresh to retry" when no time is left.
Result<GitHubClient> github_client(Deadline deadline);
//! The base URL with each segment percent-encoded as one path segment.
Result<std::string> github_url(std::string_view base, const std::vector<std::string>& segments);
//! The body of a 2xx answer to a GET, at most `max_bytes`.
Result<std::string> https_get_bounded(const GitHubClient& client, std::string_view url, std::uint64_t max_bytes);

struct FetchedArchive {
  //! The source with its ref replaced by the commit the archive was fetched at.
  GitHubSource source;
  std::string bytes;
};
Result<FetchedArchive> fetch_github_archive(const GitHubSource& source, const ResourceLimits& limits,
                                            Deadline deadline);
//! The checked package of the source's sub-folder at the commit its ref names.
Result<SkillPackage> fetch_github_package(const GitHubSource& source, const ResourceLimits& limits);

}  // namespace zintu::skills
