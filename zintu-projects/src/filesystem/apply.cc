#include "zintu/filesystem/apply.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include <fmt/format.h>

#include "zintu/filesystem/ignore.h"
#include "zintu/filesystem/secrets.h"

namespace zintu::projects {
namespace {

StoreError unsafe_apply_path(std::string_view path, std::string_view what) {
  return StoreError::unsafe_path(fmt::format("{}: {}", path, what));
}

std::optional<Identity> recorded_directory(const Manifest& manifest, const CreatedDirectories& created,
                                           const std::string& path) {
  if (auto it = manifest.directories.find(path); it != manifest.directories.end()) return it->second;
  if (auto it = created.find(path); it != created.end()) return it->second;
  return std::nullopt;
}

// Opens one existing directory component and checks it against its record.
[[nodiscard]] std::expected<UniqueFd, StoreError> open_recorded_component(int current, const std::string& name,
                                                            const std::string& dir_path,
                                                            const std::optional<Identity>& recorded,
                                                            std::uint64_t root_device) {
  auto next = open_dir_at(current, name);
  if (!next) return std::unexpected(next.error());
  auto id = fd_identity(next->get());
  if (!id) return std::unexpected(id.error());
  if (!recorded || *id != *recorded || recorded->dev != root_device) {
    return std::unexpected(unsafe_apply_path(dir_path, "source parent changed or was newly created"));
  }
  return std::move(*next);
}

// Whether a directory holds nothing but directories that hold nothing (a few,
// not deep): what an apply leaves when it is cut short after making the
// folders of a group and before recording them. Nothing in it can be written
// over, so it is taken as if the apply had just made it.
bool is_vacant(int dir, std::uint64_t device, int depth) {
  constexpr std::uint64_t kMostEntries = 64;
  if (depth > 16) return false;
  auto names = list_directory(dir, kMostEntries, kMostEntries, "");
  if (!names) return false;
  for (const std::string& name : *names) {
    auto st = stat_at_nofollow(dir, name);
    if (!st || !*st || !S_ISDIR((*st)->st_mode) || static_cast<std::uint64_t>((*st)->st_dev) != device) return false;
    auto sub = open_dir_at(dir, name);
    if (!sub || !is_vacant(sub->get(), device, depth + 1)) return false;
  }
  return true;
}

// Walks the directory components of a path from the source root, checking
// each against the recorded directories. A missing component fails when it was
// recorded; otherwise it ends the walk (nullopt), or, when `make` is given, is
// created with mode 0700 and remembered there. An unrecorded vacant directory
// counts as missing, and with `make` it is remembered as it is.
[[nodiscard]] std::expected<std::optional<UniqueFd>, StoreError> walk_source_dirs(int source_root, const Manifest& manifest,
                                                                    const std::vector<std::string>& parts,
                                                                    const CreatedDirectories& created,
                                                                    CreatedDirectories* make,
                                                                    const PathSet& removed = {}) {
  auto current = open_dir_at(source_root, ".");
  if (!current) return std::unexpected(current.error());
  UniqueFd dir = std::move(*current);
  const std::uint64_t root_device = manifest.source_id.dev;
  std::string dir_path;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    const std::string& name = parts[i];
    dir_path = child_path(dir_path, name);
    const std::optional<Identity> recorded = recorded_directory(manifest, created, dir_path);
    auto st = stat_at_nofollow(dir.get(), name);
    if (!st) return std::unexpected(st.error());
    if (!*st) {
      if (recorded) return std::unexpected(unsafe_apply_path(dir_path, "original parent disappeared"));
      if (!make) return std::optional<UniqueFd>();
      if (::mkdirat(dir.get(), name.c_str(), 0700) != 0) return std::unexpected(StoreError::io(errno));
      if (::fsync(dir.get()) != 0) return std::unexpected(StoreError::io(errno));
      auto made = open_dir_at(dir.get(), name);
      if (!made) return std::unexpected(made.error());
      auto id = fd_identity(made->get());
      if (!id) return std::unexpected(id.error());
      if (id->dev != root_device) return std::unexpected(unsafe_apply_path(dir_path, "mount boundary"));
      (*make)[dir_path] = Identity{root_device, id->ino};
      dir = std::move(*made);
      continue;
    }
    // A file the same apply removes gives its name to the folder of a file
    // added below it; until then the folder is missing.
    if (!recorded && !make && !S_ISDIR((**st).st_mode) && removed.contains(dir_path)) return std::optional<UniqueFd>();
    if (!recorded && S_ISDIR((**st).st_mode) && static_cast<std::uint64_t>((**st).st_dev) == root_device) {
      auto vacant = open_dir_at(dir.get(), name);
      if (!vacant) return std::unexpected(vacant.error());
      auto id = fd_identity(vacant->get());
      if (!id) return std::unexpected(id.error());
      if (id->dev == root_device && id->ino == static_cast<std::uint64_t>((**st).st_ino) &&
          is_vacant(vacant->get(), root_device, 0)) {
        if (!make) return std::optional<UniqueFd>();
        (*make)[dir_path] = Identity{root_device, id->ino};
        dir = std::move(*vacant);
        continue;
      }
    }
    // A file the review replaces by a folder is removed by its own change;
    // applied without it, the file is still in the way.
    if (!recorded && S_ISREG((**st).st_mode)) {
      std::string path = dir_path;
      for (std::size_t k = i + 1; k < parts.size(); ++k) path = child_path(path, parts[k]);
      return std::unexpected(StoreError::state(
          fmt::format("{}: {} is a file in the source folder, where this change needs a folder; select {} too when "
                      "the review removes it",
                      path, dir_path, dir_path)));
    }
    auto next = open_recorded_component(dir.get(), name, dir_path, recorded, root_device);
    if (!next) return std::unexpected(next.error());
    dir = std::move(*next);
  }
  return std::optional<UniqueFd>(std::move(dir));
}

// The folder a file replaces may hold only what the same apply removes, and
// folders that end up empty; `prefix` is the folder's relative path.
[[nodiscard]] std::expected<void, StoreError> check_replaced_folder(int dir, const std::string& prefix,
                                                      const std::string& change_path, const PathSet& removed,
                                                      std::uint64_t device, int depth) {
  constexpr std::uint64_t kMostEntries = 100000;
  if (depth > 128) return std::unexpected(StoreError::limit(fmt::format("{} exceeds the directory depth limit of 128", prefix)));
  auto names = list_directory(dir, kMostEntries, kMostEntries, prefix);
  if (!names) return std::unexpected(names.error());
  for (const std::string& name : *names) {
    const std::string path = child_path(prefix, name);
    auto st = stat_at_nofollow(dir, name);
    if (!st) return std::unexpected(st.error());
    if (*st && S_ISDIR((*st)->st_mode) && static_cast<std::uint64_t>((*st)->st_dev) == device) {
      auto sub = open_dir_at(dir, name);
      if (!sub) return std::unexpected(sub.error());
      if (auto c = check_replaced_folder(sub->get(), path, change_path, removed, device, depth + 1); !c) return c;
      continue;
    }
    if (*st && S_ISREG((*st)->st_mode) && removed.contains(path)) continue;
    return std::unexpected(StoreError::state(
        fmt::format("{}: the folder this file replaces holds {}, which this apply does not remove", change_path, path)));
  }
  return {};
}

// Removes the folder `name` under `parent` and the empty folders in it; a
// file in it (one the user put there since the check) stops the removal.
[[nodiscard]] std::expected<void, StoreError> remove_empty_folder(int parent, const std::string& name, int depth) {
  if (depth > 128) return std::unexpected(StoreError::io(ENOTEMPTY));
  auto dir = open_dir_at(parent, name);
  if (!dir) return std::unexpected(dir.error());
  auto names = list_directory(dir->get(), std::nullopt, 0, "");
  if (!names) return std::unexpected(names.error());
  for (const std::string& child : *names) {
    if (auto r = remove_empty_folder(dir->get(), child, depth + 1); !r) return r;
  }
  if (::unlinkat(parent, name.c_str(), AT_REMOVEDIR) != 0) return std::unexpected(StoreError::io(errno));
  return {};
}

// Whether an added file's target under `parent` is a folder the file takes
// the place of: one whose files the same apply removes, or the source's own
// folder of that name as the copy recorded it (emptied by an earlier apply).
[[nodiscard]] std::expected<bool, StoreError> folder_to_replace(int parent, const std::string& name, const Manifest& manifest,
                                                  const Change& change, const PathSet& removed) {
  if (change.base || !change.updated) return false;
  auto st = stat_at_nofollow(parent, name);
  if (!st) return std::unexpected(st.error());
  if (!*st || !S_ISDIR((*st)->st_mode) || static_cast<std::uint64_t>((*st)->st_dev) != manifest.source_id.dev) {
    return false;
  }
  if (replaces_folder(change, removed)) return true;
  auto it = manifest.directories.find(change.path);
  return it != manifest.directories.end() && it->second == identity_of(**st);
}

// Whether every folder above the path's last component is still a folder;
// where one is gone (or is a file now), nothing can be at the path.
bool folder_chain_present(int source_root, const std::vector<std::string>& parts) {
  auto dir = open_dir_at(source_root, ".");
  for (std::size_t i = 0; dir && i + 1 < parts.size(); ++i) dir = open_dir_at(dir->get(), parts[i]);
  return dir.has_value();
}

}  // namespace

bool replaces_folder(const Change& change, const PathSet& removed) {
  if (change.base || !change.updated) return false;
  const std::string below = change.path + "/";
  auto it = removed.lower_bound(below);
  return it != removed.end() && it->starts_with(below);
}

[[nodiscard]] std::expected<std::optional<UniqueFd>, StoreError> open_source_parent(int source_root, const Manifest& manifest,
                                                                      std::string_view path,
                                                                      const CreatedDirectories& created,
                                                                      const PathSet& removed) {
  auto parts = validate_relative_path(path);
  if (!parts) return std::unexpected(parts.error());
  return walk_source_dirs(source_root, manifest, *parts, created, nullptr, removed);
}

[[nodiscard]] std::expected<void, StoreError> make_source_parent(int source_root, const Manifest& manifest,
                                                   std::string_view path, CreatedDirectories& created) {
  auto parts = validate_relative_path(path);
  if (!parts) return std::unexpected(parts.error());
  auto walked = walk_source_dirs(source_root, manifest, *parts, created, &created);
  if (!walked) return std::unexpected(walked.error());
  return {};
}

[[nodiscard]] std::expected<void, StoreError> check_target_against_base(int parent, std::uint64_t root_device,
                                                          std::uint32_t manifest_version, const Change& change) {
  auto parts = validate_relative_path(change.path);
  if (!parts) return std::unexpected(parts.error());
  const std::string& name = parts->back();
  auto st = stat_at_nofollow(parent, name);
  if (!st) return std::unexpected(st.error());
  if (st->has_value() != change.base.has_value()) {
    return std::unexpected(StoreError::state(fmt::format("{}: source presence changed", change.path)));
  }
  if (!change.base) return {};
  if (!S_ISREG((*st)->st_mode) || (*st)->st_nlink != 1) {
    return std::unexpected(unsafe_apply_path(change.path, "expected a regular file with one link"));
  }
  if (static_cast<std::uint64_t>((*st)->st_dev) != root_device) {
    return std::unexpected(unsafe_apply_path(change.path, "mount boundary"));
  }
  const auto changed = [&] {
    return std::unexpected(StoreError::state(fmt::format("{}: source content or permissions changed", change.path)));
  };
  // A file that grew since the copy was made changed; it is not read past
  // the size it had.
  if (static_cast<std::uint64_t>((*st)->st_size) != change.base->bytes) return changed();
  auto read = open_regular_file_at(parent, name, change.path, change.base->bytes);
  if (!read) return std::unexpected(read.error());
  std::uint32_t mode = read->version.mode;
  if (manifest_version == 2) mode = (mode & 0111) != 0 ? 0755 : 0644;
  if (read->version.bytes != change.base->bytes || mode != change.base->mode ||
      read->version.sha256 != change.base->sha256) {
    return changed();
  }
  return {};
}

[[nodiscard]] std::expected<void, StoreError> precheck_change(int source_root, const Manifest& manifest, const Change& change,
                                                const CreatedDirectories& created, const PathSet& removed) {
  if (manifest.version == 1 || !change.base) {
    auto ignored = is_ignored_in_target(source_root, change.path, manifest.limits);
    if (!ignored) return std::unexpected(ignored.error());
    if (*ignored) return std::unexpected(StoreError::state(fmt::format("{}: ignored in the target folder", change.path)));
  }
  auto parent = open_source_parent(source_root, manifest, change.path, created, removed);
  if (!parent) return std::unexpected(parent.error());
  if (!*parent) {
    if (change.base) return std::unexpected(unsafe_apply_path(change.path, "original parent disappeared"));
    return {};
  }
  auto parts = validate_relative_path(change.path);
  if (!parts) return std::unexpected(parts.error());
  auto replaced = folder_to_replace((*parent)->get(), parts->back(), manifest, change, removed);
  if (!replaced) return std::unexpected(replaced.error());
  if (*replaced) {
    auto folder = open_dir_at((*parent)->get(), parts->back());
    if (!folder) return std::unexpected(folder.error());
    return check_replaced_folder(folder->get(), change.path, change.path, removed, manifest.source_id.dev, 0);
  }
  return check_target_against_base((*parent)->get(), manifest.source_id.dev, manifest.version, change);
}

[[nodiscard]] std::expected<void, StoreError> confirm_parent(const Manifest& manifest, const Change& change,
                                               const CreatedDirectories& created, int parent) {
  auto root = open_root_checked(manifest.copy.source, manifest.source_id.dev, manifest.source_id.ino);
  if (!root) return std::unexpected(root.error());
  auto again = open_source_parent(root->get(), manifest, change.path, created);
  if (!again) return std::unexpected(again.error());
  if (!*again) return std::unexpected(StoreError::unsafe_path("source parent disappeared"));
  auto a = fd_identity((*again)->get());
  if (!a) return std::unexpected(a.error());
  auto p = fd_identity(parent);
  if (!p) return std::unexpected(p.error());
  if (*a != *p) return std::unexpected(StoreError::unsafe_path("source parent moved"));
  return {};
}

[[nodiscard]] std::expected<StagedChange, StoreError> stage_change(int source_root, const Manifest& manifest,
                                                    const Change& change, const std::optional<std::string>& content,
                                                    const std::optional<std::string>& staging,
                                                    CreatedDirectories& created) {
  auto parts = validate_relative_path(change.path);
  if (!parts) return std::unexpected(parts.error());
  const bool write = content && staging && change.updated;
  const bool removal = !content && !staging && !change.updated;
  if (!write && !removal) return std::unexpected(StoreError::state("invalid apply operation"));
  // The staging file must sit beside its target: one plain component.
  if (write && (staging->find('/') != std::string::npos || !validate_relative_path(*staging))) {
    return std::unexpected(StoreError::state("invalid apply operation"));
  }
  auto walked = walk_source_dirs(source_root, manifest, *parts, created, &created);
  if (!walked) return std::unexpected(walked.error());
  StagedChange staged{std::move(**walked), UniqueFd()};
  if (write) {
    auto file = write_unsynced_file_at(staged.parent.get(), *staging, *content, change.updated->mode);
    if (!file) return std::unexpected(file.error());
    staged.file = std::move(*file);
  }
  return staged;
}

[[nodiscard]] std::expected<void, StoreError> commit_change(const Manifest& manifest, const Change& change,
                                              const std::optional<std::string>& content,
                                              const std::optional<std::string>& staging, int parent,
                                              const PathSet& removed) {
  auto parts = validate_relative_path(change.path);
  if (!parts) return std::unexpected(parts.error());
  const std::string& target = parts->back();
  const std::uint64_t root_device = manifest.source_id.dev;
  auto replaced = folder_to_replace(parent, target, manifest, change, removed);
  if (!replaced) return std::unexpected(replaced.error());
  if (*replaced) {
    if (auto r = remove_empty_folder(parent, target, 0); !r) return r;
  }
  if (auto c = check_target_against_base(parent, root_device, manifest.version, change); !c) return c;
  if (!content || !staging || !change.updated) {
    if (::unlinkat(parent, target.c_str(), 0) != 0) return std::unexpected(StoreError::io(errno));
    return {};
  }
  auto staged = open_regular_file_at(parent, *staging, *staging, change.updated->bytes);
  if (!staged) return std::unexpected(staged.error());
  if (staged->content != *content) return std::unexpected(StoreError::unsafe_path("source staging file changed"));
  if (change.base) {
    if (::renameat(parent, staging->c_str(), parent, target.c_str()) != 0) return std::unexpected(StoreError::io(errno));
  } else if (::renameat2(parent, staging->c_str(), parent, target.c_str(), RENAME_NOREPLACE) != 0) {
    return std::unexpected(StoreError::io(errno));
  }
  return {};
}

[[nodiscard]] std::expected<void, StoreError> apply_change(int source_root, const Manifest& manifest, const Change& change,
                                             const std::optional<std::string>& content,
                                             const std::optional<std::string>& staging,
                                             CreatedDirectories& created) {
  auto staged = stage_change(source_root, manifest, change, content, staging, created);
  if (!staged) return std::unexpected(staged.error());
  // The staging file's content reaches the disk before the rename; its
  // name need not, as the rename and the folder's sync below replace it.
  if (staged->file.valid() && ::fsync(staged->file.get()) != 0) return std::unexpected(StoreError::io(errno));
  if (auto c = confirm_parent(manifest, change, created, staged->parent.get()); !c) return c;
  if (auto c = commit_change(manifest, change, content, staging, staged->parent.get()); !c) return c;
  if (::fsync(staged->parent.get()) != 0) return std::unexpected(StoreError::io(errno));
  return {};
}

[[nodiscard]] std::expected<ChangeState, StoreError> change_state(int source_root, const Manifest& manifest,
                                                    const Change& change) {
  auto parts = validate_relative_path(change.path);
  if (!parts) return std::unexpected(parts.error());
  auto parent = open_source_parent(source_root, manifest, change.path, CreatedDirectories{});
  // A parent that is gone or no longer the recorded one holds neither version
  // where the apply put it; only a removal is made when its folder is gone
  // (a file that replaces the folder removed it).
  if (!parent) {
    if (!change.updated && !folder_chain_present(source_root, *parts)) {
      if (::fsync(source_root) != 0) return std::unexpected(StoreError::io(errno));
      return ChangeState::Updated;
    }
    return ChangeState::Neither;
  }
  const auto absent_state = [&] {
    if (!change.updated) return ChangeState::Updated;
    if (!change.base) return ChangeState::Base;
    return ChangeState::Neither;
  };
  if (!*parent) return absent_state();
  const auto absent_synced = [&]() -> std::expected<ChangeState, StoreError> {
    const ChangeState state = absent_state();
    if (state == ChangeState::Updated && ::fsync((*parent)->get()) != 0) return std::unexpected(StoreError::io(errno));
    return state;
  };
  const std::string& name = parts->back();
  auto st = stat_at_nofollow((*parent)->get(), name);
  if (!st) return std::unexpected(st.error());
  if (!*st) return absent_synced();
  // A folder where a file is to be added: the file that replaces it is not there.
  if (!change.base && S_ISDIR((*st)->st_mode)) return ChangeState::Base;
  if (!S_ISREG((*st)->st_mode) || (*st)->st_nlink != 1) return ChangeState::Neither;
  const auto bytes = static_cast<std::uint64_t>((*st)->st_size);
  const auto matches = [&](const std::optional<FileVersion>& version) -> std::expected<bool, StoreError> {
    if (!version || version->bytes != bytes) return false;
    auto read = open_regular_file_at((*parent)->get(), name, change.path, version->bytes);
    if (!read) return std::unexpected(read.error());
    std::uint32_t mode = read->version.mode;
    if (manifest.version == 2) mode = (mode & 0111) != 0 ? 0755 : 0644;
    return read->version.sha256 == version->sha256 && mode == version->mode;
  };
  auto updated = matches(change.updated);
  if (!updated) return std::unexpected(updated.error());
  if (*updated) {
    if (::fsync((*parent)->get()) != 0) return std::unexpected(StoreError::io(errno));
    return ChangeState::Updated;
  }
  auto base = matches(change.base);
  if (!base) return std::unexpected(base.error());
  return *base ? ChangeState::Base : ChangeState::Neither;
}

}  // namespace zintu::projects
