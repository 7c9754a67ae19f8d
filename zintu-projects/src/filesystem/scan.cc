/*
 * Walks a directory tree through open descriptors and either counts it, when `target` is negative,
 * or copies it into `target`. scan_tree sets up one ScanContext for all levels; visit_directory
 * treats a single directory and recurses through scan_subtree, which checks the depth. Ignore
 * rules, entry and byte counts and visited directories build up in that context, so a parent's
 * rules are in place before its children are judged. The first error ends the scan, and nothing
 * here removes what was copied by then. record_directory_identities is a separate walk that
 * records directories without reading files or ignore rules.
 */
#include "zintu/filesystem/scan.h"

#include <sys/stat.h>

#include <algorithm>

#include <fmt/format.h>

#include "zintu/filesystem/secrets.h"
#include "zintu/os/paths.h"

namespace zintu::projects {
namespace {

constexpr std::uint64_t kMaxRecordDepth = 128;

// Looks at every component, so an entry below a filtered directory is filtered too unless `kept`
// covers that entry itself.
bool any_component_filtered(const std::vector<std::string>& parts) {
  for (const std::string& part : parts) {
    if (is_secret_name(part) || is_skipped_dir_name(part)) return true;
  }
  return false;
}

StoreError unsafe(std::string_view path, std::string_view what) {
  return StoreError::unsafe_path(fmt::format("{}: {}", path, what));
}

// The directory visit of the root and of every subdirectory; `target` is the
// folder of the copy that mirrors `dir`, or -1 when the scan only counts.
[[nodiscard]] std::expected<void, StoreError> visit_directory(ScanContext& ctx, int dir, int target,
                                                std::string_view path, std::uint64_t depth) {
  const Limits& limits = ctx.limits;
  // Compared with a second status at the end of the visit, so it has to be taken before anything
  // is listed or read.
  auto before = fstat_fd(dir);
  if (!before) return std::unexpected(before.error());
  const Identity self = identity_of(*before);
  // The insertion fails for a device and inode pair already seen, which stops the scan when the
  // same directory turns up twice.
  if (self.dev != ctx.root.dev || !ctx.visited.emplace(self.dev, self.ino).second) {
    return std::unexpected(unsafe(path, "repeated directory or mount boundary"));
  }
  ctx.result.directories[std::string(path)] = self;

  // What remains of the entry limit, held at 0 because the unsigned subtraction would otherwise
  // wrap. With a limit of 100 and 30 entries counted, 70 are left for this listing.
  const std::uint64_t allowance = ctx.entries >= limits.max_entries ? 0 : limits.max_entries - ctx.entries;
  auto names = list_directory(dir, allowance, limits.max_entries, path);
  if (!names) return std::unexpected(names.error());

  auto ignore_file =
      read_ignore_file(dir, path, limits.max_file_bytes, limits.max_total_bytes, ctx.bytes, ctx.root.dev);
  if (!ignore_file) return std::unexpected(ignore_file.error());
  if (*ignore_file) {
    if (contains_private_key((*ignore_file)->content)) {
      // When private keys are allowed, the scan goes on but this file's text is not compiled, so
      // its patterns have no effect on the tree.
      if (!ctx.allow_private_keys) {
        return std::unexpected(unsafe(ignore_file_name(path), "private-key contents cannot be reviewed"));
      }
    } else if (auto c = compile_ignore_rules(ctx.result.ignore, path, (*ignore_file)->content); !c) {
      return c;
    }
  }

  for (const std::string& name : *names) {
    const std::string child = child_path(path, name);
    // Counted before the filters, so entries that are then skipped or ignored use up the limit as
    // well.
    if (++ctx.entries > limits.max_entries) {
      return std::unexpected(
          StoreError::limit(fmt::format("{} exceeds the tree limit of {} entries", child, limits.max_entries)));
    }
    auto parts = validate_relative_path(child);
    if (!parts) return std::unexpected(parts.error());
    // Coverage by `kept` lifts the name filter and the ignore rules, but not the checks on device,
    // file type and hard links below.
    const bool covered = path_set_covers(*ctx.kept, child);
    if (!covered && any_component_filtered(*parts)) continue;
    auto st = stat_at_nofollow(dir, name);
    if (!st) return std::unexpected(st.error());
    if (!*st) return std::unexpected(StoreError::io(ENOENT));
    const bool is_dir = S_ISDIR((*st)->st_mode);
    // True only if this directory's ignore file was read above. is_ignored makes its own exception
    // only for directories with compiled rules, which are missing when the file held a private
    // key.
    const bool own_ignore_file = name == ".gitignore" && ignore_file->has_value();
    if (!covered && !own_ignore_file && is_ignored(ctx.result.ignore, child, is_dir)) continue;
    // Comes after the filters, so an ignored mount point is passed over while any other ends the
    // scan.
    if (static_cast<std::uint64_t>((*st)->st_dev) != ctx.root.dev) {
      return std::unexpected(unsafe(child, "mount boundary"));
    }
    if (is_dir) {
      auto handle = open_dir_at(dir, name);
      if (!handle) return std::unexpected(handle.error());
      auto id = fd_identity(handle->get());
      if (!id) return std::unexpected(id.error());
      if (*id != identity_of(**st)) return std::unexpected(unsafe(child, "directory replaced"));
      UniqueFd copied;
      if (target >= 0) {
        // Fails if the name already exists in the copy, so the scan does not merge into an
        // existing directory. The mode is fixed and not taken from the source.
        if (::mkdirat(target, name.c_str(), 0700) != 0) return std::unexpected(StoreError::io(errno));
        auto made = open_dir_at(target, name);
        if (!made) return std::unexpected(made.error());
        copied = std::move(*made);
      }
      if (auto r = scan_subtree(ctx, handle->get(), copied.valid() ? copied.get() : -1, child, depth + 1); !r) return r;
      // The descent may take long; this second look finds out whether the name still leads to the
      // directory that was walked.
      auto again = stat_at_nofollow(dir, name);
      if (!again) return std::unexpected(again.error());
      if (!*again || identity_of(**again) != *id) return std::unexpected(unsafe(child, "directory replaced"));
      continue;
    }
    if (S_ISREG((*st)->st_mode)) {
      CheckedRead read;
      const auto size = static_cast<std::uint64_t>((*st)->st_size);
      if (name == ".gitignore") {
        // The file was absent, or a directory, when the rules were loaded, so the entries so far
        // were judged without it.
        if (!own_ignore_file) return std::unexpected(unsafe(child, "ignore file changed during scan"));
        if (target < 0) continue;
        // Reuses the content read at the start, so the copy holds the same bytes that were
        // examined for rules.
        read = **ignore_file;
      } else {
        // A file over the per-file bound stays out of the copy instead of
        // failing it; it is neither read nor counted against the total.
        if (size > limits.max_file_bytes) {
          ctx.result.left_out.push_back(child);
          continue;
        }
        if (target < 0) {
          // The count weighs files by their status; the copy reads them.
          if (size > limits.max_total_bytes - std::min(ctx.bytes, limits.max_total_bytes)) {
            return std::unexpected(StoreError::limit(fmt::format("{} exceeds the total scan limit of {} ({} already read)",
                                                                 child, size_text(limits.max_total_bytes),
                                                                 size_text(ctx.bytes))));
          }
          ctx.bytes += size;
          continue;
        }
        // A second name of the file could lie anywhere on the disk, outside
        // the folder too: its content is not the folder's to copy.
        if ((*st)->st_nlink != 1) {
          const std::string where =
              ctx.root_path.empty() ? std::string() : fmt::format(": {}", own_copy_command(os::join_path(ctx.root_path, child)));
          return std::unexpected(StoreError::unsafe_path(fmt::format(
              "{} is a hard link (one file with {} names on this disk); its other names may be files outside this "
              "folder, so the folder is not copied. Give the file a copy of its own and choose the folder again{}",
              child, (*st)->st_nlink, where)));
        }
        auto r = read_file_within_budget(dir, name, child, limits.max_file_bytes, limits.max_total_bytes, ctx.bytes);
        if (!r) return std::unexpected(r.error());
        read = std::move(*r);
      }
      // The exception needs this exact path in `kept`; being covered by a kept entry is not
      // enough. With private keys allowed, the file is left out of the copy and of the result
      // without an error.
      if (!ctx.kept->contains(child) && contains_private_key(read.content)) {
        if (!ctx.allow_private_keys) return std::unexpected(unsafe(child, "private-key contents cannot be reviewed"));
        continue;
      }
      // The witness is called only after the write has succeeded, because it receives the status
      // of the new file. Directories are not reported to it.
      if (ctx.witness) {
        auto w = write_new_file_status_at(target, name, read.content, read.version.mode);
        if (!w) return std::unexpected(w.error());
        (*ctx.witness)(child, read.content, *w);
      } else if (auto w = write_new_file_at(target, name, read.content, read.version.mode); !w) {
        return w;
      }
      // Reached only for files that were written, so `files` stays empty when the scan merely
      // counts.
      ctx.result.files[child] = read.version;
      continue;
    }
    // A symlink, socket or device that passed the filters ends the scan instead of being skipped
    // silently.
    return std::unexpected(unsafe(child, "symlink or special file"));
  }

  // Catches entries added, removed or renamed in this directory since the listing, which the loop
  // over `names` could not notice.
  auto after = fstat_fd(dir);
  if (!after) return std::unexpected(after.error());
  if (!same_status(*before, *after)) return std::unexpected(unsafe(path, "directory changed during scan"));
  return {};
}

// Declared ahead because this function and record_entries call each other.
[[nodiscard]] std::expected<void, StoreError> record_subtree_identities(int dir, std::string_view path,
                                                          std::map<std::string, Identity>& map,
                                                          std::uint64_t root_device, std::uint64_t depth,
                                                          const PathSet& kept);

// Treats each entry of one directory: filtered names are left out, anything
// but a directory passed over, and directories recorded recursively.
[[nodiscard]] std::expected<void, StoreError> record_entries(int dir, std::string_view path, std::map<std::string, Identity>& map,
                                               std::uint64_t root_device, std::uint64_t depth,
                                               const PathSet& kept) {
  auto names = list_directory(dir, std::nullopt, 0, "");
  if (!names) return std::unexpected(names.error());
  for (const std::string& name : *names) {
    const std::string child = child_path(path, name);
    if ((is_secret_name(name) || is_skipped_dir_name(name)) && !path_set_covers(kept, child)) continue;
    auto st = stat_at_nofollow(dir, name);
    if (!st) return std::unexpected(st.error());
    // An entry that has vanished since the listing is passed over here, whereas visit_directory
    // reports it as an error.
    if (!*st || !S_ISDIR((*st)->st_mode)) continue;
    auto handle = open_dir_at(dir, name);
    if (!handle) return std::unexpected(handle.error());
    auto id = fd_identity(handle->get());
    if (!id) return std::unexpected(id.error());
    if (*id != identity_of(**st) || id->dev != root_device) {
      return std::unexpected(unsafe(name, "directory replaced or mount boundary"));
    }
    // The depth goes on unchanged; record_subtree_identities adds one before it lists the
    // children.
    if (auto r = record_subtree_identities(handle->get(), child, map, root_device, depth, kept); !r) return r;
  }
  return {};
}

[[nodiscard]] std::expected<void, StoreError> record_subtree_identities(int dir, std::string_view path,
                                                          std::map<std::string, Identity>& map,
                                                          std::uint64_t root_device, std::uint64_t depth,
                                                          const PathSet& kept) {
  if (depth > kMaxRecordDepth) return std::unexpected(unsafe(path, "directory depth exceeds 128"));
  auto id = fd_identity(dir);
  if (!id) return std::unexpected(id.error());
  map[std::string(path)] = *id;
  return record_entries(dir, path, map, root_device, depth + 1, kept);
}

}  // namespace

// `kept`, `witness` and `root_path` are borrowed for the duration of the call. An empty
// `root_path` only drops the suggested command from the hard link message.
[[nodiscard]] std::expected<ScanResult, StoreError> scan_tree(int source, const Limits& limits, bool allow_private_keys,
                                                const PathSet& kept, int target, const CopyWitness* witness,
                                                std::string_view root_path) {
  auto root = fd_identity(source);
  if (!root) return std::unexpected(root.error());
  ScanContext ctx;
  ctx.root = *root;
  ctx.limits = limits;
  ctx.kept = &kept;
  ctx.allow_private_keys = allow_private_keys;
  ctx.witness = witness;
  ctx.root_path = root_path;
  // The root goes straight to visit_directory at depth 0, bypassing the depth check, and has "" as
  // its path.
  if (auto r = visit_directory(ctx, source, target, "", 0); !r) return std::unexpected(r.error());
  // The move is needed because a member of a local object is not moved implicitly on return;
  // without it the maps would be copied.
  return std::move(ctx.result);
}

// With a limit of 2, "a/b" at depth 2 is still scanned and "a/b/c" at depth 3 is refused.
[[nodiscard]] std::expected<void, StoreError> scan_subtree(ScanContext& context, int dir, int target, std::string_view path,
                                             std::uint64_t depth) {
  if (depth > context.limits.max_depth) {
    return std::unexpected(StoreError::limit(
        fmt::format("{} exceeds the directory depth limit of {}", path, context.limits.max_depth)));
  }
  return visit_directory(context, dir, target, path, depth);
}

// Maps each directory's relative path to its identity, ignored directories included, since no
// ignore rules are consulted. The root is entered here under "", and its children start at depth
// 1.
[[nodiscard]] std::expected<std::map<std::string, Identity>, StoreError> record_directory_identities(int root,
                                                                                      const PathSet& kept) {
  auto id = fd_identity(root);
  if (!id) return std::unexpected(id.error());
  std::map<std::string, Identity> map;
  map[""] = *id;
  if (auto r = record_entries(root, "", map, id->dev, 1, kept); !r) return std::unexpected(r.error());
  return map;
}

}  // namespace zintu::projects
