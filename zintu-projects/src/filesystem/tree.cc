#include "zintu/filesystem/tree.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "zintu/filesystem/scan.h"
#include "zintu/filesystem/secrets.h"

namespace zintu::projects {
namespace {

constexpr std::uint64_t kMaxClearDepth = 128;

StoreError unsafe_tree_path(std::string_view path, std::string_view what) {
  return StoreError::unsafe_path(fmt::format("{}: {}", path, what));
}

[[nodiscard]] std::expected<void, StoreError> clear_clone_subtree(int dir, std::string_view path, std::uint64_t root_device,
                                                    std::uint64_t depth, bool inside_credentials,
                                                    const PathSet& kept);

// Checks a child directory against its status and clears below it.
[[nodiscard]] std::expected<void, StoreError> descend_for_clearing(int dir, std::string_view name, std::string_view path,
                                                     const struct stat& st, std::uint64_t root_device,
                                                     std::uint64_t depth, bool inside_credentials,
                                                     const PathSet& kept) {
  auto handle = open_dir_at(dir, name);
  if (!handle) return std::unexpected(handle.error());
  auto id = fd_identity(handle->get());
  if (!id) return std::unexpected(id.error());
  if (id->dev != root_device || id->ino != static_cast<std::uint64_t>(st.st_ino)) {
    return std::unexpected(unsafe_tree_path(path, "directory replaced"));
  }
  return clear_clone_subtree(handle->get(), path, root_device, depth, inside_credentials, kept);
}

[[nodiscard]] std::expected<void, StoreError> clear_clone_subtree(int dir, std::string_view path, std::uint64_t root_device,
                                                    std::uint64_t depth, bool inside_credentials,
                                                    const PathSet& kept) {
  if (depth > kMaxClearDepth) return std::unexpected(StoreError::unsafe_path("clone directory depth exceeds 128"));
  auto names = list_directory(dir, std::nullopt, 0, "");
  if (!names) return std::unexpected(names.error());
  for (const std::string& name : *names) {
    if (name == ".git") continue;
    const std::string child = child_path(path, name);
    if (auto v = validate_relative_path(child); !v) return std::unexpected(v.error());
    if (inside_credentials || is_secret_name(name)) {
      if (!path_set_covers(kept, child)) {
        if (auto r = remove_tree(dir, name, root_device, std::nullopt); !r) return r;
        continue;
      }
    }
    auto st = stat_at_nofollow(dir, name);
    if (!st) return std::unexpected(st.error());
    if (!*st) return std::unexpected(StoreError::io(ENOENT));
    if (static_cast<std::uint64_t>((*st)->st_dev) != root_device) {
      return std::unexpected(unsafe_tree_path(child, "clone mount boundary"));
    }
    if (!S_ISDIR((*st)->st_mode)) continue;
    const bool flag = inside_credentials || is_secret_name(name);
    if (auto r = descend_for_clearing(dir, name, child, **st, root_device, depth + 1, flag, kept); !r) return r;
  }
  return {};
}

}  // namespace

[[nodiscard]] std::expected<CopiedFolder, StoreError> copy_folder(std::string_view source, std::string_view destination,
                                                     const Limits& limits, const PathSet& kept,
                                                     const CopyWitness* witness,
                                                     const std::function<void()>& counted) {
  auto src = open_dir_path(source);
  if (!src) return std::unexpected(src.error());
  // What the limits refuse is found before anything is written.
  if (auto count = scan_tree(src->dir.get(), limits, true, kept, -1, nullptr, source); !count) {
    return std::unexpected(count.error());
  }
  if (counted) counted();
  auto parent = open_parent_dir(destination);
  if (!parent) return std::unexpected(parent.error());
  const int parent_fd = parent->first.dir.get();
  const std::string& name = parent->second;
  if (::mkdirat(parent_fd, name.c_str(), 0700) != 0) return std::unexpected(StoreError::io(errno));
  auto target = open_dir_at(parent_fd, name);
  if (!target) return std::unexpected(target.error());
  auto made = fd_identity(target->get());
  if (!made) return std::unexpected(made.error());

  auto copied = [&]() -> std::expected<CopiedFolder, StoreError> {
    auto scan = scan_tree(src->dir.get(), limits, true, kept, target->get(), witness, source);
    if (!scan) return std::unexpected(scan.error());
    Backing::Copied backing;
    for (const auto& [path, version] : scan->files) backing.bytes += version.bytes;
    backing.entries = scan->files.size();
    if (::fchmod(target->get(), 0700) != 0) return std::unexpected(StoreError::io(errno));
    if (auto c = check_private_owner_dir(target->get()); !c) return std::unexpected(c.error());
    return CopiedFolder{backing, std::move(scan->left_out)};
  }();
  if (!copied) {
    // A refused copy leaves nothing behind.
    target->reset();
    (void)remove_tree(parent_fd, name, made->dev, *made);
    return copied;
  }
  if (::fsync(parent_fd) != 0) return std::unexpected(StoreError::io(errno));
  return copied;
}

[[nodiscard]] std::expected<void, StoreError> clear_clone_credentials(int root, const PathSet& kept) {
  auto root_st = fstat_fd(root);
  if (!root_st) return std::unexpected(root_st.error());
  const std::uint64_t device = root_st->st_dev;
  auto names = list_directory(root, std::nullopt, 0, "");
  if (!names) return std::unexpected(names.error());
  for (const std::string& name : *names) {
    if (name == ".git") continue;
    if (auto v = validate_relative_path(name); !v) return std::unexpected(v.error());
    const bool secret = is_secret_name(name);
    if (secret && !path_set_covers(kept, name)) {
      if (auto r = remove_tree(root, name, device, std::nullopt); !r) return r;
      continue;
    }
    auto st = stat_at_nofollow(root, name);
    if (!st) return std::unexpected(st.error());
    if (!*st) return std::unexpected(StoreError::io(ENOENT));
    if (static_cast<std::uint64_t>((*st)->st_dev) != device) {
      return std::unexpected(unsafe_tree_path(name, "clone mount boundary"));
    }
    if (!S_ISDIR((*st)->st_mode)) continue;
    if (auto r = descend_for_clearing(root, name, name, **st, device, 1, secret, kept); !r) return r;
  }
  return {};
}

[[nodiscard]] std::expected<void, StoreError> remove_tree(int parent, std::string_view name, std::uint64_t expected_device,
                                            std::optional<Identity> expected_identity) {
  auto st = stat_at_nofollow(parent, name);
  if (!st) return std::unexpected(st.error());
  if (!*st) return std::unexpected(StoreError::io(ENOENT));
  const Identity found = identity_of(**st);
  if (expected_identity && found != *expected_identity) return std::unexpected(unsafe_tree_path(name, "directory replaced"));
  if (found.dev != expected_device) return std::unexpected(unsafe_tree_path(name, "mount boundary while removing"));
  const std::string n(name);
  if (!S_ISDIR((*st)->st_mode)) {
    if (::unlinkat(parent, n.c_str(), 0) != 0) return std::unexpected(StoreError::io(errno));
    return {};
  }
  auto dir = open_dir_at(parent, name);
  if (!dir) return std::unexpected(dir.error());
  auto id = fd_identity(dir->get());
  if (!id) return std::unexpected(id.error());
  if (id->dev != expected_device || id->ino != found.ino) return std::unexpected(unsafe_tree_path(name, "directory replaced"));
  auto children = list_directory(dir->get(), std::nullopt, 0, "");
  if (!children) return std::unexpected(children.error());
  for (const std::string& child : *children) {
    if (auto r = remove_tree(dir->get(), child, expected_device, std::nullopt); !r) return r;
  }
  auto fresh = stat_at_nofollow(parent, name);
  if (!fresh) return std::unexpected(fresh.error());
  if (!*fresh || identity_of(**fresh) != *id) return std::unexpected(unsafe_tree_path(name, "directory replaced"));
  if (::unlinkat(parent, n.c_str(), AT_REMOVEDIR) != 0) return std::unexpected(StoreError::io(errno));
  return {};
}

[[nodiscard]] std::expected<void, StoreError> remove_tree(UniqueFd parent, std::string_view name, std::uint64_t expected_device,
                                            std::optional<Identity> expected_identity) {
  return remove_tree(parent.get(), name, expected_device, expected_identity);
}

}  // namespace zintu::projects
