/*
 * Downloads skill archives from GitHub over HTTPS within one time budget and fixed byte limits.
 * network_deadline turns the limits into a point in time, github_client refuses to start after it,
 * and https_get_bounded gives a request just the time that is left, so consecutive requests share
 * the budget. Both fetchers end with an archive requested by commit ID rather than by a ref that
 * can move: fetch_github_archive reads the commit from a first download, fetch_github_package asks
 * the API for it.
 */
#include "zintu/skills/github_fetch.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>

#include "json_text.h"
#include "zintu/os/https.h"
#include "zintu/skills/url.h"
#include "zintu/skills/archive.h"
#include "zintu/skills/records.h"

namespace zintu::skills {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr std::string_view kBudget = "marketplace network time budget; refresh to retry";

// Path below the archive host, as in o/r/tar.gz/main. The parts stay separate because github_url
// encodes them one by one.
std::vector<std::string> archive_segments(const GitHubSource& s, std::string_view ref) {
  return {s.owner, s.repository, "tar.gz", std::string(ref)};
}

// Makes a client for the one request, but the deadline is the caller's, so two downloads in a row
// do not get twice the time.
Result<std::string> download_archive(const GitHubSource& s, std::string_view ref, const ResourceLimits& limits,
                                     Deadline deadline) {
  auto client = github_client(deadline);
  if (!client) return std::unexpected(std::move(client.error()));
  auto address = github_url("https://" + github_hosts()->archive, archive_segments(s, ref));
  if (!address) return address;
  return https_get_bounded(*client, *address, limits.max_download_bytes);
}

}  // namespace

// The limits are checked before their seconds are used. The clock is a steady one, so setting the
// system time does not move the deadline.
Result<Deadline> network_deadline(const ResourceLimits& limits) {
  if (auto r = validate_resource_limits(limits); !r) return std::unexpected(std::move(r.error()));
  return Clock::now() + std::chrono::seconds(limits.network_seconds);
}

Result<GitHubClient> github_client(Deadline deadline) {
  if (Clock::now() >= deadline) return std::unexpected(SkillError::limit(std::string(kBudget)));
  return GitHubClient(deadline);
}

Result<std::string> github_url(std::string_view base, const std::vector<std::string>& segments) {
  auto u = url::parse(base);
  if (!u) return std::unexpected(SkillError::invalid(u.error()));
  if (u->host.empty()) return std::unexpected(SkillError::invalid("invalid GitHub base URL"));
  std::string out(base);
  while (out.ends_with('/')) out.pop_back();
  for (const std::string& s : segments) out += "/" + url::encode_segment(s);
  return out;
}

// One GET with the checks before it and the sorting of its failures after it: a bad address is
// unsafe, a spent budget or an oversized body is a limit, and transport trouble is a network
// error.
Result<std::string> https_get_bounded(const GitHubClient& client, std::string_view address, std::uint64_t max_bytes) {
  auto u = url::parse(address);
  if (!u || u->scheme != "https" || u->host.empty() || u->user || u->password || u->fragment) {
    return std::unexpected(SkillError::unsafe("expected an HTTPS URL without credentials or fragment"));
  }
  // The cast cuts fractions off, so 0.4 ms left counts as 0 and ends here instead of being passed
  // on as a timeout of zero.
  const auto left = std::chrono::duration_cast<milliseconds>(client.deadline() - Clock::now());
  if (left.count() <= 0) return std::unexpected(SkillError::limit(std::string(kBudget)));
  os::HttpsRequest request;
  request.url = std::string(address);
  request.headers = {{"Accept", "application/vnd.github+json"}};
  // Where size_t has 32 bits, a plain cast would turn a limit of 5 GiB into 1 GiB; the min caps it
  // at the largest size instead.
  request.body_limit = static_cast<std::size_t>(std::min<std::uint64_t>(max_bytes, SIZE_MAX));
  request.timeout = left;
  // Connecting may take ten seconds at most, and no longer than the budget: with 4 s left both
  // timeouts are 4 s.
  request.connect_timeout = std::min(left, milliseconds(10000));
  request.user_agent = "Zintu-Skills/0.1";
  request.fail_on_error_status = true;
  const auto hosts = github_hosts();
  if (!hosts->ca_file.empty()) request.ca_file = hosts->ca_file;
  std::expected<os::HttpsReply, os::HttpsError> reply = os::https_call(request);
  if (!reply) {
    if (reply.error().kind == os::HttpsFailure::Setup) {
      return std::unexpected(SkillError::network("the HTTPS client could not be built"));
    }
    return std::unexpected(SkillError::network(reply.error().description));
  }
  // A reply can arrive and still have an unusable body. Just None goes on to the status check, so
  // a partial body is not returned as a result.
  switch (reply->fault) {
    case os::HttpsBodyFault::DeclaredOverLimit: return std::unexpected(SkillError::limit("HTTP response bytes"));
    case os::HttpsBodyFault::OverLimit: return std::unexpected(SkillError::limit("input bytes"));
    case os::HttpsBodyFault::Interrupted: return std::unexpected(SkillError::network(reply->description));
    case os::HttpsBodyFault::None: break;
  }
  // Accepts 200 to 299. A 302 that arrives here ends in this error rather than in a request to
  // another address.
  if (reply->status < 200 || reply->status > 299) {
    return std::unexpected(SkillError::invalid("redirects are not followed"));
  }
  // A reply without a body counts as success with empty text.
  return std::move(reply->body).value_or(std::string());
}

// Returns the archive with a source whose ref is the commit: asked for "main", it comes back with
// the commit ID in git_ref. A branch can move between two requests, so the bytes kept are those of
// the second download, which names the commit.
Result<FetchedArchive> fetch_github_archive(const GitHubSource& source, const ResourceLimits& limits,
                                            Deadline deadline) {
  if (auto r = validate_github_source(source); !r) return std::unexpected(std::move(r.error()));
  if (auto r = validate_resource_limits(limits); !r) return std::unexpected(std::move(r.error()));
  // A commit ID needs no lookup, so one download is enough.
  if (is_commit_id(source.git_ref)) {
    auto bytes = download_archive(source, source.git_ref, limits, deadline);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    return FetchedArchive{source, std::move(*bytes)};
  }
  auto by_ref = download_archive(source, source.git_ref, limits, deadline);
  if (!by_ref) return std::unexpected(std::move(by_ref.error()));
  // The first archive serves to learn the commit, which saves a request to the API host.
  auto commit = archive_commit_from_header(*by_ref, limits);
  if (!commit) return std::unexpected(std::move(commit.error()));
  by_ref->clear();
  auto bytes = download_archive(source, *commit, limits, deadline);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  GitHubSource resolved = source;
  resolved.git_ref = std::move(*commit);
  return FetchedArchive{std::move(resolved), std::move(*bytes)};
}

// One client, and so one deadline, covers both the commit lookup and the download. The API reply
// is held to max_json_bytes, the archive to max_download_bytes.
Result<SkillPackage> fetch_github_package(const GitHubSource& source, const ResourceLimits& limits) {
  if (auto r = validate_github_source(source); !r) return std::unexpected(std::move(r.error()));
  auto deadline = network_deadline(limits);
  if (!deadline) return std::unexpected(std::move(deadline.error()));
  auto client = github_client(*deadline);
  if (!client) return std::unexpected(std::move(client.error()));
  // One snapshot supplies the API and the archive host, so a change of configuration between the
  // two requests cannot mix them.
  const auto hosts = github_hosts();
  std::string commit = source.git_ref;
  if (!is_commit_id(commit)) {
    auto address = github_url("https://" + hosts->api, {"repos", source.owner, source.repository, "commits", source.git_ref});
    if (!address) return std::unexpected(std::move(address.error()));
    auto reply = https_get_bounded(*client, *address, limits.max_json_bytes);
    if (!reply) return std::unexpected(std::move(reply.error()));
    auto answer = read_json<Commit>(*reply);
    if (!answer) return std::unexpected(std::move(answer.error()));
    // The answer becomes part of the next URL and the package's revision, so its form is checked
    // before it is used.
    if (!is_commit_id(answer->sha)) return std::unexpected(SkillError::invalid("GitHub returned an invalid commit ID"));
    commit = std::move(answer->sha);
  }
  auto address = github_url("https://" + hosts->archive, archive_segments(source, commit));
  if (!address) return std::unexpected(std::move(address.error()));
  auto bytes = https_get_bounded(*client, *address, limits.max_download_bytes);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  // The source keeps the ref that was asked for, and the commit goes along separately as what was
  // fetched.
  return package_from_archive(*bytes, source, commit, limits);
}

}  // namespace zintu::skills
