// The saved marketplace settings and the catalogue cache of a skill library.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "json_text.h"
#include "library_internal.h"
#include "zintu/os/private_file.h"
#include "zintu/skills/catalog.h"
#include "zintu/skills/files.h"
#include "zintu/skills/library.h"
#include "zintu/skills/names.h"

namespace zintu::skills {
namespace {

constexpr std::string_view kSettingsName = ".zintu-marketplace.json";
constexpr std::string_view kCacheName = ".zintu-marketplace-cache";
// The two byte limits, 128 KiB for settings and 4 MiB for a cache file, apply to writing as well
// as reading, so text too long to be read back is refused before it replaces a file.
constexpr std::uint64_t kSettingsBytes = 131072;
constexpr std::uint64_t kCacheBytes = 4194304;
// Caps both the saved list, where the built-in source takes one place and leaves 15, and the
// number of cache files. The limit error in save_marketplace_settings repeats the number.
constexpr std::size_t kMostSaved = 16;

std::unexpected<SkillError> invalid(std::string_view detail) {
  return std::unexpected(SkillError::invalid(std::string(detail)));
}

bool is_builtin(const MarketplaceSource& s) { return std::holds_alternative<MarketplaceSource::BuiltIn>(s.v); }

bool saved(const std::vector<MarketplaceSource>& sources, const MarketplaceSource& s) {
  for (const MarketplaceSource& each : sources) {
    if (marketplace_source_eq(each, s)) return true;
  }
  return false;
}

// The cache folder, made first when `create` is set; nothing when it is missing.
Result<std::optional<UniqueFd>> open_cache_dir(const SkillLibrary& library, bool create) {
  const std::string name(kCacheName);
  if (create) {
    // An existing folder is fine, hence the EEXIST exception. The parent is synced only when the
    // folder was made here, as only then has it gained an entry.
    if (auto made = os::make_private_directory_at(library.dir(), name.c_str()); made) {
      if (auto r = sync_fd(library.dir()); !r) return std::unexpected(std::move(r.error()));
    } else if (made.error() != EEXIST) {
      return std::unexpected(SkillError::io(made.error()));
    }
  }
  auto dir = open_child_directory(library.dir(), name);
  if (!dir) {
    if (dir.error().os_error() == ENOENT) return std::optional<UniqueFd>();
    return std::unexpected(std::move(dir.error()));
  }
  // The owner is checked on the open descriptor, so the check and the later file calls concern the
  // same directory.
  if (auto r = check_private_owner(dir->get()); !r) return std::unexpected(std::move(r.error()));
  return std::optional<UniqueFd>(std::move(*dir));
}

}  // namespace

// Takes no lock; the callers in this file hold the library lock while they load and, where they
// change something, save.
Result<MarketplaceSettings> load_marketplace_settings(const SkillLibrary& library) {
  auto text = read_regular_file(library.dir(), kSettingsName, kSettingsBytes);
  if (!text) {
    // No file yet means defaults: the built-in source saved and selected, with updates on. Other
    // read errors are passed on so that they are not mistaken for a fresh library.
    if (text.error().os_error() != ENOENT) return std::unexpected(std::move(text.error()));
    return MarketplaceSettings{2, MarketplaceSource{}, {MarketplaceSource{}}, true};
  }
  auto settings = read_json<MarketplaceSettings>(*text);
  if (!settings) return settings;
  if (settings->schema_version != 1 && settings->schema_version != 2) return invalid("catalog settings version");
  if (auto r = validate_marketplace_source(settings->source); !r) return std::unexpected(std::move(r.error()));
  // Version 1 is upgraded in memory from its selection alone: a selected source X gives the list
  // built-in, X, and the built-in gives a list of one. The file changes only at the next save.
  if (settings->schema_version == 1) {
    settings->sources = {MarketplaceSource{}};
    if (!is_builtin(settings->source)) settings->sources.push_back(settings->source);
    settings->schema_version = 2;
  }
  const auto& list = settings->sources;
  // The list holds 1 to 16 sources, starts with the built-in one and contains the selection.
  // Functions that change the settings must keep this, or the next load fails.
  if (list.empty() || list.size() > kMostSaved || !is_builtin(list.front()) || !saved(list, settings->source)) {
    return invalid("saved marketplace list or selection");
  }
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (auto r = validate_marketplace_source(list[i]); !r) return std::unexpected(std::move(r.error()));
    for (std::size_t k = 0; k < i; ++k) {
      if (marketplace_source_eq(list[k], list[i])) return invalid("duplicate saved marketplace");
    }
  }
  return settings;
}

// Only the count and size are checked here; the other rules of the list are left to the caller.
// Adding a source to a full list makes 17 and is refused before the file is touched.
Result<void> save_marketplace_settings(const SkillLibrary& library, const MarketplaceSettings& settings) {
  if (settings.sources.size() > kMostSaved) {
    return std::unexpected(SkillError::limit("saved marketplaces (maximum 16)"));
  }
  auto text = compact_json(settings);
  if (!text) return std::unexpected(std::move(text.error()));
  if (text->size() > kSettingsBytes) return std::unexpected(SkillError::limit("catalog settings bytes"));
  return replace_private_file(library.dir(), kSettingsName, *text, ".zintu-catalog-");
}

Result<MarketplaceSource> selected_marketplace(const SkillLibrary& library) {
  // The lock is held until the function returns, so the read cannot fall between another holder's
  // load and save.
  auto lock = lock_library(library);
  if (!lock) return std::unexpected(std::move(lock.error()));
  auto settings = load_marketplace_settings(library);
  if (!settings) return std::unexpected(std::move(settings.error()));
  return std::move(settings->source);
}

Result<std::vector<MarketplaceSource>> read_marketplace_settings(const SkillLibrary& library) {
  auto lock = lock_library(library);
  if (!lock) return std::unexpected(std::move(lock.error()));
  auto settings = load_marketplace_settings(library);
  if (!settings) return std::unexpected(std::move(settings.error()));
  return std::move(settings->sources);
}

Result<bool> marketplace_auto_update(const SkillLibrary& library) {
  auto lock = lock_library(library);
  if (!lock) return std::unexpected(std::move(lock.error()));
  auto settings = load_marketplace_settings(library);
  if (!settings) return std::unexpected(std::move(settings.error()));
  return settings->auto_update;
}

Result<void> update_marketplace_settings(const SkillLibrary& library, const MarketplaceSource& source) {
  if (auto r = validate_marketplace_source(source); !r) return r;
  auto lock = lock_library(library);
  if (!lock) return std::unexpected(std::move(lock.error()));
  auto settings = load_marketplace_settings(library);
  if (!settings) return std::unexpected(std::move(settings.error()));
  // A source already saved is only selected, not added twice. A new one goes to the end, which
  // leaves the built-in first.
  if (!saved(settings->sources, source)) settings->sources.push_back(source);
  settings->source = source;
  return save_marketplace_settings(library, *settings);
}

Result<void> remove_marketplace(const SkillLibrary& library, const MarketplaceSource& source) {
  if (auto r = validate_marketplace_source(source); !r) return r;
  // Without the built-in at the front the settings would no longer load.
  if (is_builtin(source)) return invalid("the built-in marketplace cannot be removed");
  auto lock = lock_library(library);
  if (!lock) return std::unexpected(std::move(lock.error()));
  auto settings = load_marketplace_settings(library);
  if (!settings) return std::unexpected(std::move(settings.error()));
  std::erase_if(settings->sources, [&](const MarketplaceSource& s) { return marketplace_source_eq(s, source); });
  // The selection must be in the list, so removing the selected source falls back to the built-in.
  if (marketplace_source_eq(settings->source, source)) settings->source = MarketplaceSource{};
  // Settings are saved first. If deleting the cache then fails, the call can be repeated, since
  // erasing an absent source is no error.
  if (auto r = save_marketplace_settings(library, *settings); !r) return r;
  return remove_marketplace_cache(library, source);
}

Result<void> write_marketplace_cache(const SkillLibrary& library, const Marketplace& marketplace,
                                     std::uint64_t checked_at) {
  if (auto r = validate_cached_marketplace(marketplace, library.limits()); !r) return r;
  auto lock = lock_library(library);
  if (!lock) return std::unexpected(std::move(lock.error()));
  auto settings = load_marketplace_settings(library);
  if (!settings) return std::unexpected(std::move(settings.error()));
  if (!saved(settings->sources, marketplace.source)) return invalid("cannot cache an unsaved marketplace");
  auto dir = open_cache_dir(library, true);
  if (!dir) return std::unexpected(std::move(dir.error()));
  if (!*dir) return std::unexpected(SkillError::io(ENOENT));
  const int cache = (*dir)->get();
  auto file = marketplace_cache_file_name(marketplace.source);
  if (!file) return std::unexpected(std::move(file.error()));
  auto names = list_directory(cache, kMostSaved);
  if (!names) return std::unexpected(std::move(names.error()));
  const bool present = std::find(names->begin(), names->end(), *file) != names->end();
  // With 16 files present an existing one can still be replaced; only a new name is refused.
  if (!present && names->size() >= kMostSaved) return std::unexpected(SkillError::limit("cached marketplaces"));
  if (present) {
    // The old text is not used. Reading it makes the call fail when the existing file is
    // unreadable or over the size limit, instead of replacing it.
    if (auto old = read_regular_file(cache, *file, kCacheBytes); !old) return std::unexpected(std::move(old.error()));
  }
  // The hash covers the marketplace alone, without version or time, since read_marketplace_cache
  // recomputes it from that part.
  auto body = compact_json(marketplace);
  if (!body) return std::unexpected(std::move(body.error()));
  const CachedMarketplace entry{1, checked_at, sha256_hex(*body), marketplace};
  auto text = compact_json(entry);
  if (!text) return std::unexpected(std::move(text.error()));
  if (text->size() > kCacheBytes) return std::unexpected(SkillError::limit("cached marketplace bytes"));
  return replace_private_file(cache, *file, *text, ".zintu-cache-");
}

// An empty result means nothing is cached, because the folder or the file is absent; a cache that
// fails a check is an error.
Result<std::optional<CachedListing>> read_marketplace_cache(const SkillLibrary& library,
                                                            const MarketplaceSource& source) {
  if (auto r = validate_marketplace_source(source); !r) return std::unexpected(std::move(r.error()));
  auto lock = lock_library(library);
  if (!lock) return std::unexpected(std::move(lock.error()));
  auto dir = open_cache_dir(library, false);
  if (!dir) return std::unexpected(std::move(dir.error()));
  if (!*dir) return std::nullopt;
  auto file = marketplace_cache_file_name(source);
  if (!file) return std::unexpected(std::move(file.error()));
  auto text = read_regular_file((*dir)->get(), *file, kCacheBytes);
  if (!text) {
    if (text.error().os_error() == ENOENT) return std::nullopt;
    return std::unexpected(std::move(text.error()));
  }
  auto entry = read_json<CachedMarketplace>(*text);
  if (!entry) return std::unexpected(std::move(entry.error()));
  const auto damaged = [] { return std::unexpected(SkillError(SkillErrorKind::IntegrityFailed, "cached marketplace")); };
  // Comparing the source catches a file whose name matches but which holds another marketplace.
  if (entry->schema_version != 1 || !marketplace_source_eq(entry->marketplace.source, source)) return damaged();
  // The hash is made from the decoded record rather than the file's bytes, so whitespace between
  // tokens does not matter while a changed value does.
  auto body = compact_json(entry->marketplace);
  if (!body) return std::unexpected(std::move(body.error()));
  if (sha256_hex(*body) != entry->content_sha256) return damaged();
  if (auto r = validate_cached_marketplace(entry->marketplace, library.limits()); !r) {
    return std::unexpected(std::move(r.error()));
  }
  return CachedListing{std::move(entry->marketplace), entry->checked_at};
}

// Takes no lock, as remove_marketplace calls it with the lock held. An absent folder or file
// counts as success.
Result<void> remove_marketplace_cache(const SkillLibrary& library, const MarketplaceSource& source) {
  auto dir = open_cache_dir(library, false);
  if (!dir) return std::unexpected(std::move(dir.error()));
  if (!*dir) return {};
  auto file = marketplace_cache_file_name(source);
  if (!file) return std::unexpected(std::move(file.error()));
  if (::unlinkat((*dir)->get(), file->c_str(), 0) != 0) {
    if (errno == ENOENT) return {};
    return std::unexpected(SkillError::io(errno));
  }
  // The folder is synced because the deletion is a change to the folder, not to the file.
  return sync_fd((*dir)->get());
}

}  // namespace zintu::skills
