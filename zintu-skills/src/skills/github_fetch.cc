#include "zintu/skills/github_fetch.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <mutex>

#include "json_text.h"
#include "zintu/skills/url.h"
#include "zintu/skills/archive.h"
#include "zintu/skills/records.h"

namespace zintu::skills {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr std::string_view kBudget = "marketplace network time budget; refresh to retry";

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// What one transfer collected.
struct Transfer {
  CURL* easy = nullptr;
  std::uint64_t max_bytes = 0;
  std::string body;
  bool declared_too_long = false;
  bool too_long = false;
};

std::size_t on_header(char* data, std::size_t size, std::size_t n, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::string_view line(data, size * n);
  if (line == "\r\n" || line == "\n") {
    long status = 0;
    curl_off_t declared = -1;
    curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_getinfo(t.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &declared);
    if (status >= 200 && status < 300 && declared >= 0 && static_cast<std::uint64_t>(declared) > t.max_bytes) {
      t.declared_too_long = true;
      return 0;
    }
  }
  return size * n;
}

std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t bytes = size * n;
  if (t.body.size() + bytes > t.max_bytes) {
    t.too_long = true;
    return 0;
  }
  t.body.append(data, bytes);
  return bytes;
}

std::vector<std::string> archive_segments(const GitHubSource& s, std::string_view ref) {
  return {s.owner, s.repository, "tar.gz", std::string(ref)};
}

Result<std::string> download_archive(const GitHubSource& s, std::string_view ref, const ResourceLimits& limits,
                                     Deadline deadline) {
  auto client = github_client(deadline);
  if (!client) return std::unexpected(std::move(client.error()));
  auto address = github_url("https://" + github_hosts()->archive, archive_segments(s, ref));
  if (!address) return address;
  return https_get_bounded(*client, *address, limits.max_download_bytes);
}

}  // namespace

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

Result<std::string> https_get_bounded(const GitHubClient& client, std::string_view address, std::uint64_t max_bytes) {
  auto u = url::parse(address);
  if (!u || u->scheme != "https" || u->host.empty() || u->user || u->password || u->fragment) {
    return std::unexpected(SkillError::unsafe("expected an HTTPS URL without credentials or fragment"));
  }
  const auto left = std::chrono::duration_cast<milliseconds>(client.deadline() - Clock::now());
  if (left.count() <= 0) return std::unexpected(SkillError::limit(std::string(kBudget)));
  global_init();
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) return std::unexpected(SkillError::network("the HTTPS client could not be built"));
  std::unique_ptr<curl_slist, ListDeleter> headers(
      curl_slist_append(nullptr, "Accept: application/vnd.github+json"));
  Transfer t;
  t.easy = easy.get();
  t.max_bytes = max_bytes;
  char message[CURL_ERROR_SIZE] = {};
  const std::string target(address);
  const auto hosts = github_hosts();
  CURL* c = easy.get();
  curl_easy_setopt(c, CURLOPT_URL, target.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::min<long long>(left.count(), 10000)));
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
  curl_easy_setopt(c, CURLOPT_USERAGENT, "Zintu-Skills/0.1");
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, message);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  if (!hosts->ca_file.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, hosts->ca_file.c_str());
  const CURLcode rc = curl_easy_perform(c);
  if (t.declared_too_long) return std::unexpected(SkillError::limit("HTTP response bytes"));
  if (t.too_long) return std::unexpected(SkillError::limit("input bytes"));
  if (rc != CURLE_OK) {
    return std::unexpected(SkillError::network(message[0] != '\0' ? message : curl_easy_strerror(rc)));
  }
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  if (status < 200 || status > 299) return std::unexpected(SkillError::invalid("redirects are not followed"));
  return std::move(t.body);
}

Result<FetchedArchive> fetch_github_archive(const GitHubSource& source, const ResourceLimits& limits,
                                            Deadline deadline) {
  if (auto r = validate_github_source(source); !r) return std::unexpected(std::move(r.error()));
  if (auto r = validate_resource_limits(limits); !r) return std::unexpected(std::move(r.error()));
  if (is_commit_id(source.git_ref)) {
    auto bytes = download_archive(source, source.git_ref, limits, deadline);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    return FetchedArchive{source, std::move(*bytes)};
  }
  auto by_ref = download_archive(source, source.git_ref, limits, deadline);
  if (!by_ref) return std::unexpected(std::move(by_ref.error()));
  auto commit = archive_commit_from_header(*by_ref, limits);
  if (!commit) return std::unexpected(std::move(commit.error()));
  by_ref->clear();
  auto bytes = download_archive(source, *commit, limits, deadline);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  GitHubSource resolved = source;
  resolved.git_ref = std::move(*commit);
  return FetchedArchive{std::move(resolved), std::move(*bytes)};
}

Result<SkillPackage> fetch_github_package(const GitHubSource& source, const ResourceLimits& limits) {
  if (auto r = validate_github_source(source); !r) return std::unexpected(std::move(r.error()));
  auto deadline = network_deadline(limits);
  if (!deadline) return std::unexpected(std::move(deadline.error()));
  auto client = github_client(*deadline);
  if (!client) return std::unexpected(std::move(client.error()));
  const auto hosts = github_hosts();
  std::string commit = source.git_ref;
  if (!is_commit_id(commit)) {
    auto address = github_url("https://" + hosts->api, {"repos", source.owner, source.repository, "commits", source.git_ref});
    if (!address) return std::unexpected(std::move(address.error()));
    auto reply = https_get_bounded(*client, *address, limits.max_json_bytes);
    if (!reply) return std::unexpected(std::move(reply.error()));
    auto answer = read_json<Commit>(*reply);
    if (!answer) return std::unexpected(std::move(answer.error()));
    if (!is_commit_id(answer->sha)) return std::unexpected(SkillError::invalid("GitHub returned an invalid commit ID"));
    commit = std::move(answer->sha);
  }
  auto address = github_url("https://" + hosts->archive, archive_segments(source, commit));
  if (!address) return std::unexpected(std::move(address.error()));
  auto bytes = https_get_bounded(*client, *address, limits.max_download_bytes);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  return package_from_archive(*bytes, source, commit, limits);
}

}  // namespace zintu::skills
