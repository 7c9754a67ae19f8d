/*
 * Fetches a marketplace package once, summarises it, and keeps it in memory so that later calls
 * page, read and install that same content. review_package checks that the source is saved, loads
 * the listing, fetches, computes the digest, builds the summary and stores the content last. The
 * other operations find the stored content by digest and recompute the digest with the caller's
 * selection, which ties a digest to the selection it was made for. The store is shared by the
 * whole process under its own mutex, and its entries are separated by data directory. Callers get
 * shared ownership of the content, so an entry may leave the store while it is still in use.
 */
#include "host_skills/reviews.h"

#include <algorithm>
#include <chrono>
#include <deque>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "host/handle.h"
#include "host/poison_mutex.h"
#include "host_skills/marketplaces.h"
#include "host_skills/plugins.h"
#include "host_skills/selections.h"
#include "host_skills/skills_service.h"
#include "text/cuts.h"
#include "zintu/os/utf8.h"
#include "zintu/skills/library.h"
#include "zintu/skills/marketplace.h"
#include "zintu/skills/names.h"

namespace zintu::host_skills {

using os::sha256_hex;
using skills::CatalogPlugin;
using skills::load_marketplace;
using skills::Marketplace;
using skills::MarketplaceSource;
using skills::ResolvedPlugin;
using skills::SkillFile;
using skills::SkillPackage;

namespace reviews {
namespace {

constexpr std::size_t kReviewDescriptionBytes = 2048;
constexpr std::size_t kShrunkDescriptionBytes = 128;
constexpr std::string_view kNotAMember = "This skill is not part of the reviewed package";

// The directory is held in canonical form because lookup compares it for equality. The time comes
// from the monotonic clock, so changes to the wall clock do not affect a review's age.
struct StoredReview {
  std::filesystem::path data_dir;
  std::string digest;
  std::chrono::steady_clock::time_point created;
  std::shared_ptr<const ReviewedContent> content;
};

// The one store of the process, oldest first.
struct ReviewStore {
  // Guards `entries`. Locking can fail, and both users of the store then report that reviews are
  // unavailable.
  os::PoisonMutex mu;
  std::deque<StoredReview> entries;
};

// Created on first use and deliberately not deleted, so no destructor runs at process exit while
// another thread might still use the store.
ReviewStore& store() {
  static ReviewStore* const kStore = new ReviewStore();
  return *kStore;
}

// Calls `each` for every member package, in order.
template <class F>
void for_each_member(const ReviewedContent& content, F&& each) {
  if (const auto* single = std::get_if<SkillPackage>(&content.v)) {
    each(*single);
    return;
  }
  for (const SkillPackage& p : std::get<ResolvedPlugin>(content.v).packages) each(p);
}

// The first member of that name wins. The result points into `content` and is valid only as long
// as the content is alive.
const SkillPackage* find_member(const ReviewedContent& content, std::string_view name) {
  const SkillPackage* found = nullptr;
  for_each_member(content, [&](const SkillPackage& p) {
    if (!found && p.metadata.name == name) found = &p;
  });
  return found;
}

// Checks the form only: 64 hexadecimal digits of either case. Whether a review exists under the
// digest is decided by the exact comparison in lookup.
bool is_hex_digest(std::string_view digest) {
  return digest.size() == 64 && std::ranges::all_of(digest, [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

// Resolves links and dot components, so two spellings of one directory give equal paths. The
// directory must exist, otherwise this fails.
[[nodiscard]] std::expected<std::filesystem::path, AppError> canonical_data_dir(const host::Host& host) {
  std::error_code ec;
  std::filesystem::path dir = std::filesystem::canonical(host::data_dir_of(host), ec);
  if (ec) return std::unexpected(AppError::wrap(os_failure(ec.value()), "The app data directory is unavailable"));
  return dir;
}

std::chrono::steady_clock::time_point now(const SkillsService& service) { return service.clock().monotonic(); }

// The limit itself is already too old: a review created at second 100 is valid just before second
// 700 and expired at 700.
bool still_valid(const StoredReview& r, std::chrono::steady_clock::time_point at) {
  return at - r.created < kReviewLifetime;
}

// The stored content under `digest` for this data directory, newest first.
[[nodiscard]] std::expected<std::shared_ptr<const ReviewedContent>, AppError> lookup(const SkillsService& service, host::Host& host,
                                                                       std::string_view digest) {
  auto dir = canonical_data_dir(host);
  if (!dir) return std::unexpected(std::move(dir.error()));
  const auto at = now(service);
  ReviewStore& s = store();
  auto guard = s.mu.lock();
  if (!guard) return fail("Cloud reviews are unavailable");
  // Expired entries are passed over here, not erased; keep does the erasing. The same package
  // reviewed twice leaves two entries with one digest, and the search from the back finds the
  // later one.
  for (auto it = s.entries.rbegin(); it != s.entries.rend(); ++it) {
    if (it->digest == digest && it->data_dir == *dir && still_valid(*it, at)) return it->content;
  }
  // An unknown digest, a review pushed out by newer ones, one of another data directory and an
  // expired one all end here with the same message.
  return fail("This review expired. Review the package again before continuing");
}

[[nodiscard]] std::expected<void, AppError> keep(const SkillsService& service, host::Host& host, std::string digest,
                                   std::shared_ptr<const ReviewedContent> content) {
  // The size is checked before the store is touched, so a package that is too large does not push
  // out earlier reviews. A total of exactly 16 MiB is accepted.
  std::uint64_t total = 0;
  for_each_member(*content, [&](const SkillPackage& p) { total += p.total_bytes; });
  if (total > kMostReviewedBytes) return fail("Reviewed cloud package exceeds 16 MiB");
  const auto at = now(service);
  ReviewStore& s = store();
  auto guard = s.mu.lock();
  if (!guard) return fail("Cloud reviews are unavailable");
  // Expired reviews go first, so a valid one is dropped only when four valid ones remain. The loop
  // then leaves at most three, and the push below brings the store back to four at most.
  std::erase_if(s.entries, [&](const StoredReview& r) { return !still_valid(r, at); });
  while (s.entries.size() >= kMostReviews) s.entries.pop_front();
  auto dir = canonical_data_dir(host);
  if (!dir) return std::unexpected(std::move(dir.error()));
  s.entries.push_back(StoredReview{std::move(*dir), std::move(digest), at, std::move(content)});
  return {};
}

// Builds the summary in up to two sizes: first with the members as they come, then with bodies
// removed and descriptions shortened. Only the summary is cut; the digest was computed from the
// full content and is passed in unchanged.
[[nodiscard]] std::expected<CloudSkillReview, AppError> review_record(const CatalogSelection& selection, std::string digest,
                                                        const ReviewedContent& content) {
  CloudSkillReview review{selection, std::move(digest), {}, {}, {}, {}};
  if (const auto* single = std::get_if<SkillPackage>(&content.v)) {
    review.name = single->metadata.name;
    review.description = single->metadata.description;
  } else {
    const ResolvedPlugin& plugin = std::get<ResolvedPlugin>(content.v);
    review.name = fmt::format("{}@{}", plugin.identity.name, plugin.identity.marketplace);
    review.description = plugin.description;
    review.notices = plugin.notices;
  }
  review.description = std::string(text::cut_at_char_boundary(review.description, kReviewDescriptionBytes));
  for_each_member(content, [&](const SkillPackage& p) { review.members.push_back(review_member_for_skill(p)); });
  // The budget applies to the serialised JSON, so escaping and field names count too, not just the
  // text lengths.
  if (cloud_skill_review_to_json(review).size() <= kCloudDisplayBudget) return review;
  // Bodies are dropped for all members at once and marked as truncated, so the reader can tell a
  // removed body from an empty one. Names and notices are not cut, which is why the second attempt
  // can still be too large.
  for (CloudReviewMember& m : review.members) {
    m.body.clear();
    m.body_truncated = true;
    m.description = std::string(text::cut_at_char_boundary(m.description, kShrunkDescriptionBytes));
  }
  if (cloud_skill_review_to_json(review).size() <= kCloudDisplayBudget) return review;
  return fail("Cloud package metadata exceeds its display limit");
}

// Whether the saved marketplaces hold the source.
[[nodiscard]] std::expected<bool, AppError> is_saved(SkillsService& service, const MarketplaceSource& source) {
  // `locked` ends with this function, so review_package does not hold it while it loads the
  // listing and fetches the package.
  auto locked = lock_private_library(service);
  if (!locked) return std::unexpected(std::move(locked.error()));
  auto saved = saved_marketplaces(locked->library);
  if (!saved) return std::unexpected(std::move(saved.error()));
  return holds_source(*saved, source);
}

[[nodiscard]] std::expected<ReviewedContent, AppError> fetch_selected(const Marketplace& listing, const CatalogSelection& selection) {
  if (const auto* skill = std::get_if<CatalogSelection::Skill>(&selection.v)) {
    // An entry that belongs to a plugin is refused before it is fetched; it has to be selected as
    // that plugin.
    for (const CatalogPlugin& plugin : listing.plugins) {
      if (std::ranges::find(plugin.entry_ids, skill->id) != plugin.entry_ids.end()) {
        return fail("Review and install this skill through its plugin");
      }
    }
    auto package = fetch_catalog_skill(listing, skill->id);
    if (!package) return std::unexpected(std::move(package.error()));
    return ReviewedContent{std::move(*package)};
  }
  auto plugin = fetch_plugin_for_review(listing, std::get<CatalogSelection::Plugin>(selection.v).name);
  if (!plugin) return std::unexpected(std::move(plugin.error()));
  return ReviewedContent{std::move(*plugin)};
}

// The explicit return type matters: without it the lambda would return a copy of the source. The
// reference points into `selection`, which must outlive it.
const MarketplaceSource& selection_source(const CatalogSelection& selection) {
  return std::visit([](const auto& s) -> const MarketplaceSource& { return s.source; }, selection.v);
}

}  // namespace
}  // namespace reviews

// The text is assembled by hand, and its order is part of the digest: moving or adding a field
// changes the result for the same package. A single skill with one member M gives
// [selection,null,[M]]; a plugin with two gives
// [selection,[identity,description,notices],[M1,M2]].
std::string review_digest(const CatalogSelection& selection, const ReviewedContent& content) {
  std::string text = "[";
  // With the selection inside the hash, identical content reached through two different selections
  // gets two digests.
  json::write(text, selection);
  text += ',';
  if (const auto* plugin = std::get_if<ResolvedPlugin>(&content.v)) {
    text += '[';
    json::write(text, plugin->identity);
    text += ',';
    json::write_string(text, plugin->description);
    text += ',';
    json::write(text, plugin->notices);
    text += ']';
  } else {
    text += "null";
  }
  text += ",[";
  bool first = true;
  reviews::for_each_member(content, [&](const SkillPackage& p) {
    if (!first) text += ',';
    first = false;
    json::write(text, ReviewDigestMember{p.metadata, p.body, p.origin, p.plugin, p.revision, p.content_sha256, p.files,
                                         p.total_bytes});
  });
  text += "]]";
  return sha256_hex(text);
}

[[nodiscard]] std::expected<CloudSkillReview, AppError> review_package(SkillsService& service, host::Host& host,
                                                         const CatalogSelection& selection) {
  const MarketplaceSource& source = reviews::selection_source(selection);
  auto saved = reviews::is_saved(service, source);
  if (!saved) return std::unexpected(std::move(saved.error()));
  // Checked before anything is loaded, so a source that is not saved causes no fetch.
  if (!*saved) return fail("Add this marketplace to the cloud desktop before reviewing its packages");
  auto listing = load_marketplace(source, host_skill_limits());
  if (!listing) return std::unexpected(skill_app_error(listing.error()));
  auto fetched = reviews::fetch_selected(*listing, selection);
  if (!fetched) return std::unexpected(std::move(fetched.error()));
  // Made const before it is hashed, so the digest, the summary and the stored entry all describe
  // one unchanging object.
  auto content = std::make_shared<const ReviewedContent>(std::move(*fetched));
  std::string digest = review_digest(selection, *content);
  // Built before storing, so a package whose summary does not fit its limit is not kept and cannot
  // be installed by digest.
  auto record = reviews::review_record(selection, digest, *content);
  if (!record) return record;
  if (auto kept = reviews::keep(service, host, std::move(digest), std::move(content)); !kept) {
    return std::unexpected(std::move(kept.error()));
  }
  return record;
}

[[nodiscard]] std::expected<std::shared_ptr<const ReviewedContent>, AppError> find_review(SkillsService& service, host::Host& host,
                                                                            const CatalogSelection& selection,
                                                                            std::string_view digest) {
  if (!reviews::is_hex_digest(digest)) return fail("Review this package before continuing");
  auto content = reviews::lookup(service, host, digest);
  if (!content) return content;
  // Catches a valid digest sent with the wrong selection: lookup finds the content by digest
  // alone, but hashing it with the other selection gives a different value.
  if (review_digest(selection, **content) != digest) return fail("This review belongs to another package");
  return content;
}

[[nodiscard]] std::expected<CloudReviewFiles, AppError> list_review_files(SkillsService& service, host::Host& host,
                                                            const CatalogSelection& selection, std::string_view digest,
                                                            std::string_view member, std::uint64_t offset) {
  auto content = find_review(service, host, selection, digest);
  if (!content) return std::unexpected(std::move(content.error()));
  const SkillPackage* package = reviews::find_member(**content, member);
  if (!package) return fail(reviews::kNotAMember);
  const std::vector<SkillFile>& files = package->files;
  // An offset equal to the number of files is valid and gives an empty page. With 20 files, offset
  // 0 gives 16 names, 16 gives the last 4, 20 gives none and 21 fails.
  if (offset > files.size()) return fail("Invalid reviewed file page");
  CloudReviewFiles page{std::string(digest), std::string(member), {}, offset, files.size()};
  for (std::size_t i = offset; i < files.size() && page.names.size() < kReviewFilePage; ++i) {
    page.names.push_back(files[i].path);
  }
  return page;
}

[[nodiscard]] std::expected<CloudReviewFile, AppError> read_review_file(SkillsService& service, host::Host& host,
                                                          const CatalogSelection& selection, std::string_view digest,
                                                          std::string_view member, std::string_view path) {
  auto content = find_review(service, host, selection, digest);
  if (!content) return std::unexpected(std::move(content.error()));
  if (member.size() > 128 || path.size() > 4096) return fail("Invalid reviewed file selection");
  const SkillPackage* package = reviews::find_member(**content, member);
  if (!package) return fail(reviews::kNotAMember);
  // The path has to appear both in the package's file list and among its contents; with only one
  // of the two, the file is refused.
  auto file = package->contents.find(std::string(path));
  if (std::ranges::none_of(package->files, [&](const SkillFile& f) { return f.path == path; }) ||
      file == package->contents.end()) {
    return fail("This file is not part of the reviewed package");
  }
  const std::string& bytes = file->second;
  // The size is that of the whole file, even when the text below is cut or left out.
  CloudReviewFile out{std::string(digest), std::string(member), std::string(path), std::nullopt, bytes.size(), false};
  // An empty file counts as text and gives an empty string. A file of 40000 ASCII bytes gives
  // 32768 bytes of text and is marked truncated; for binary content the text stays unset and the
  // mark stays false.
  if (os::is_valid_utf8(bytes) && bytes.find('\0') == std::string::npos) {
    out.text = std::string(text::cut_at_char_boundary(bytes, kReviewFileTextBytes));
    out.truncated = out.text->size() < bytes.size();
  }
  return out;
}

// Runs the same checks as find_review, with messages worded for installing. `content` shares
// ownership, so the package stays alive through the installation even if a newer review pushes it
// out of the store.
[[nodiscard]] std::expected<void, AppError> install_reviewed(SkillsService& service, host::Host& host,
                                               const CatalogSelection& selection, std::string_view digest,
                                               bool enabled) {
  if (!reviews::is_hex_digest(digest)) return fail("Review this package before installing it");
  auto content = reviews::lookup(service, host, digest);
  if (!content) return std::unexpected(std::move(content.error()));
  if (review_digest(selection, **content) != digest) {
    return fail("This package changed since review. Review its current contents before installing");
  }
  // Both branches install from the stored package and not from a new fetch, so a change in the
  // marketplace since the review has no effect.
  if (const auto* plugin = std::get_if<ResolvedPlugin>(&(*content)->v)) {
    return install_plugin(service, host, *plugin, enabled);
  }
  return install_and_select_skill(service, host, std::get<SkillPackage>((*content)->v), std::nullopt, enabled);
}

}  // namespace zintu::host_skills
