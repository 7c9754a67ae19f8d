#include "zintu/git/snapshot.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <set>

#include <fmt/format.h>

#include "git/object_digest.h"
#include "git/pack_writer.h"
#include "zintu/filesystem/ignore.h"
#include "zintu/filesystem/secrets.h"
#include "zintu/filesystem/tree.h"
#include "zintu/git/metadata.h"
#include "zintu/git/runner.h"
#include "zintu/json/uuid.h"
#include "zintu/os/paths.h"
#include "zintu/os/utf8.h"

namespace zintu::projects {
namespace {

constexpr std::size_t kNotesBudget = 16384;
constexpr std::string_view kNoCommit = "0000000000000000000000000000000000000000";

constexpr std::string_view kIndexPrefix = "zintu-";
constexpr std::string_view kIndexSuffix = ".index";
constexpr std::string_view kLockSuffix = ".lock";

// A new temporary index's name: one of its own for each operation.
std::string temporary_index_name() { return fmt::format("{}{}{}", kIndexPrefix, new_id().to_string(), kIndexSuffix); }

// Whether `name` is one temporary_index_name makes, or git's lock of one.
bool is_temporary_index_name(std::string_view name) {
  if (name.ends_with(kLockSuffix)) name.remove_suffix(kLockSuffix.size());
  if (!name.starts_with(kIndexPrefix) || !name.ends_with(kIndexSuffix)) return false;
  name.remove_prefix(kIndexPrefix.size());
  name.remove_suffix(kIndexSuffix.size());
  return Uuid::parse(name).has_value();
}

// Removes a temporary index (and its lock) when the operation ends.
class TemporaryIndex {
 public:
  explicit TemporaryIndex(std::string path) : path_(std::move(path)) {}
  ~TemporaryIndex() { remove_temporary_index(path_); }
  TemporaryIndex(const TemporaryIndex&) = delete;
  TemporaryIndex& operator=(const TemporaryIndex&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

std::optional<std::string> resolve_head(std::string_view workspace) {
  auto head = run_git_text(workspace, {"rev-parse", "--verify", "HEAD"});
  if (!head) return std::nullopt;
  return *head;
}

std::optional<std::uint32_t> parse_octal(std::string_view text) {
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '7' || value > UINT32_MAX / 8) return std::nullopt;
    value = value * 8 + static_cast<std::uint64_t>(c - '0');
  }
  if (text.empty()) return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

// An index entry with the status git recorded for its file.
struct IndexEntry {
  std::uint32_t mode = 0;
  std::string object;
  std::uint32_t ctime_s = 0, ctime_ns = 0, mtime_s = 0, mtime_ns = 0;
  std::uint32_t dev = 0, ino = 0, uid = 0, gid = 0, size = 0, flags = 0;
};

struct IndexListing {
  PathSet paths;
  std::set<std::string> gitlinks;  // submodule entries (mode 160000)
  std::map<std::string, IndexEntry> entries;  // with their status only from a listing with "--debug"
};

// Reads "ls-files --cached --stage -z": "<mode> <object> <stage>\t<path>"
// records; with `debug` ("--debug"), each followed by the lines of its
// status: "  ctime: s:ns\n  mtime: s:ns\n  dev: n\tino: n\n  uid: n\tgid:
// n\n  size: n\tflags: x\n".
[[nodiscard]] std::expected<IndexListing, StoreError> parse_stage_list(std::string_view bytes, bool debug) {
  IndexListing listing;
  const auto invalid = [] { return std::unexpected(StoreError::git("invalid tree record")); };
  std::size_t start = 0;
  while (start < bytes.size()) {
    std::size_t end = bytes.find('\0', start);
    if (end == std::string_view::npos) end = bytes.size();
    const std::string_view record = bytes.substr(start, end - start);
    start = end + 1;
    if (record.empty()) continue;
    const std::size_t tab = record.find('\t');
    if (tab == std::string_view::npos) return invalid();
    const std::string_view path = record.substr(tab + 1);
    if (!os::is_valid_utf8(path)) return std::unexpected(StoreError::unsafe_path("non-UTF-8 index path"));
    if (auto v = validate_relative_path(path); !v) return std::unexpected(v.error());
    listing.paths.emplace(path);
    if (record.starts_with("160000 ")) listing.gitlinks.emplace(path);
    IndexEntry entry;
    const std::size_t sp = record.find(' ');
    const std::size_t sp2 = sp == std::string_view::npos ? sp : record.find(' ', sp + 1);
    if (sp2 == std::string_view::npos || sp2 > tab) return invalid();
    auto mode = parse_octal(record.substr(0, sp));
    if (!mode) return invalid();
    entry.mode = *mode;
    entry.object = std::string(record.substr(sp + 1, sp2 - sp - 1));
    if (!debug) {
      listing.entries.emplace(path, std::move(entry));
      continue;
    }
    // The status lines run up to the line feed after "flags: ".
    const std::size_t flags = bytes.find("flags: ", start);
    const std::size_t line_end = flags == std::string_view::npos ? flags : bytes.find('\n', flags);
    if (line_end == std::string_view::npos) return invalid();
    const std::string_view status = bytes.substr(start, line_end + 1 - start);
    start = line_end + 1;
    std::uint32_t* const fields[] = {&entry.ctime_s, &entry.ctime_ns, &entry.mtime_s, &entry.mtime_ns, &entry.dev,
                                     &entry.ino,     &entry.uid,      &entry.gid,     &entry.size,     &entry.flags};
    std::size_t at = 0;
    for (std::size_t i = 0; i < std::size(fields); ++i) {
      const bool hex = i + 1 == std::size(fields);
      if (hex) {
        at = status.find("flags: ") + 7;
      } else {
        while (at < status.size() && !(status[at] >= '0' && status[at] <= '9')) ++at;
      }
      std::uint64_t value = 0;
      std::size_t digits = 0;
      for (; at < status.size(); ++at, ++digits) {
        const char c = status[at];
        int d = c >= '0' && c <= '9' ? c - '0' : -1;
        if (hex && c >= 'a' && c <= 'f') d = c - 'a' + 10;
        if (d < 0) break;
        value = value * (hex ? 16 : 10) + static_cast<std::uint64_t>(d);
        if (value > UINT32_MAX) return invalid();
      }
      if (digits == 0) return invalid();
      *fields[i] = static_cast<std::uint32_t>(value);
    }
    listing.entries.emplace(path, std::move(entry));
  }
  return listing;
}

constexpr std::uint64_t kOwnFileBound = 16777216;
constexpr std::uint64_t kOwnTotalBound = 134217728;

std::uint32_t git_mode_of(const struct stat& st) {
  if (S_ISLNK(st.st_mode)) return 0120000;
  return (st.st_mode & S_IXUSR) != 0 ? 0100755 : 0100644;
}

void set_status(IndexEntry& e, const struct stat& st) {
  const auto u32 = [](auto v) { return static_cast<std::uint32_t>(v); };
  e.ctime_s = u32(st.st_ctim.tv_sec);
  e.ctime_ns = u32(st.st_ctim.tv_nsec);
  e.mtime_s = u32(st.st_mtim.tv_sec);
  e.mtime_ns = u32(st.st_mtim.tv_nsec);
  e.dev = u32(st.st_dev);
  e.ino = u32(st.st_ino);
  e.uid = u32(st.st_uid);
  e.gid = u32(st.st_gid);
  e.size = u32(st.st_size);
}

// Git's own test of an entry against its file's status, or stricter: every
// recorded field equal, and the file not changed in the second the index was
// written (git could not have told such a change from the recorded state).
bool status_unchanged(const IndexEntry& e, const struct stat& st, const struct timespec& index_time) {
  constexpr std::uint32_t kStage = 0x3000, kAssumeValid = 0x8000, kIntentToAdd = 1U << 29, kSkipWorktree = 1U << 30;
  if ((e.flags & (kStage | kAssumeValid | kIntentToAdd | kSkipWorktree)) != 0) return false;
  if (static_cast<std::int64_t>(e.mtime_s) >= static_cast<std::int64_t>(index_time.tv_sec)) return false;
  const auto u32 = [](auto v) { return static_cast<std::uint32_t>(v); };
  return e.mode == git_mode_of(st) && e.mtime_s == u32(st.st_mtim.tv_sec) && e.mtime_ns == u32(st.st_mtim.tv_nsec) &&
         e.ctime_s == u32(st.st_ctim.tv_sec) && e.ctime_ns == u32(st.st_ctim.tv_nsec) && e.dev == u32(st.st_dev) &&
         e.ino == u32(st.st_ino) && e.uid == u32(st.st_uid) && e.gid == u32(st.st_gid) && e.size == u32(st.st_size);
}

// The hashing a seeded snapshot does itself: a file whose status is the
// seed's is unchanged; any other is read, hashed and, when its blob is new,
// added to one pack. What it cannot take (a large file, one that changes
// while read, a name it cannot read) is left to git.
class OwnHashing {
 public:
  OwnHashing(const IndexListing& index, const struct timespec& index_time, int pack_dir, const WrittenFiles* written)
      : index_(index), index_time_(index_time), pack_(pack_dir), written_(written) {}

  //! True when the path is settled: unchanged, or recorded for the index.
  [[nodiscard]] std::expected<bool, StoreError> take(int parent, const std::string& name, const std::string& path,
                                                     const struct stat& st) {
    const auto it = index_.entries.find(path);
    const IndexEntry* entry = it == index_.entries.end() ? nullptr : &it->second;
    if (entry && status_unchanged(*entry, st, index_time_)) return true;
    std::string content;
    std::string sha256;
    std::string id;
    std::uint32_t mode = git_mode_of(st);
    const WrittenFile* copied = nullptr;
    if (written_) {
      const auto w = written_->find(path);
      // A blob the repository lacks must be read to be written.
      if (w != written_->end() && S_ISREG(st.st_mode) && same_status(w->second.status, st) && entry &&
          entry->object == w->second.object) {
        copied = &w->second;
      }
    }
    bool status_known = copied != nullptr;
    if (copied) {
      // Written by the copy and untouched since: its bytes are known.
      id = copied->object;
    } else if (S_ISLNK(st.st_mode)) {
      char target[4097];
      const ssize_t n = ::readlinkat(parent, name.c_str(), target, sizeof target);
      if (n < 0 || static_cast<std::size_t>(n) >= sizeof target) return false;
      content.assign(target, static_cast<std::size_t>(n));
      sha256 = sha256_hex(content);
    } else {
      const auto size = static_cast<std::uint64_t>(st.st_size);
      if (size > kOwnFileBound || kept_ + size > kOwnTotalBound) return false;
      auto read = open_regular_file_at(parent, name, path, kOwnFileBound);
      if (!read) return false;
      content = std::move(read->content);
      sha256 = std::move(read->version.sha256);
      mode = (read->version.mode & S_IXUSR) != 0 ? 0100755 : 0100644;
      // Read as it was found: its entry may keep that status.
      if (written_) {
        auto after = stat_at_nofollow(parent, name);
        status_known = after && *after && same_status(**after, st);
      }
    }
    if (id.empty()) id = git_blob_id(content);
    if (entry && entry->object == id && entry->mode == mode) return true;
    IndexEntry changed;
    changed.mode = mode;
    changed.object = id;
    if (status_known) set_status(changed, st);
    changes.emplace_back(path, std::move(changed));
    if (!copied && (!entry || entry->object != id)) {
      if (auto a = pack_.add_blob(id, content); !a) return std::unexpected(a.error());
      kept_ += content.size();
      blobs.emplace(std::move(id), SnapshotBlob{std::move(content), std::move(sha256)});
    }
    return true;
  }

  //! A removed path, for the same update of the index.
  void remove(const std::string& path) { changes.emplace_back(path, std::nullopt); }

  //! The changes as "update-index -z --index-info" records.
  std::string index_info() const {
    std::string out;
    for (const auto& [path, entry] : changes) {
      out.append(entry ? fmt::format("{:o} {}\t{}", entry->mode, entry->object, path)
                       : "0 0000000000000000000000000000000000000000\t" + path);
      out.push_back('\0');
    }
    return out;
  }

  [[nodiscard]] std::expected<void, StoreError> finish() { return pack_.finish(); }

  //! In walk order: each path's new entry, or nullopt for a removal.
  std::vector<std::pair<std::string, std::optional<IndexEntry>>> changes;
  SnapshotBlobs blobs;

 private:
  const IndexListing& index_;
  const struct timespec index_time_;
  PackWriter pack_;
  const WrittenFiles* written_;
  std::uint64_t kept_ = 0;
};

// The repository's "objects/pack" under the workspace root, made when missing.
[[nodiscard]] std::expected<UniqueFd, StoreError> open_pack_dir(int root) {
  auto git = open_dir_at(root, ".git");
  if (!git) return std::unexpected(git.error());
  auto objects = open_dir_at(git->get(), "objects");
  if (!objects) return std::unexpected(objects.error());
  if (::mkdirat(objects->get(), "pack", 0755) != 0 && errno != EEXIST) return std::unexpected(StoreError::io(errno));
  return open_dir_at(objects->get(), "pack");
}

void put_u32(std::string& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xff));
}

// The index file (version 2, no extensions) of the entries, in path order.
[[nodiscard]] std::optional<std::string> encode_index(const std::map<std::string, IndexEntry>& entries) {
  std::string out = "DIRC";
  put_u32(out, 2);
  put_u32(out, static_cast<std::uint32_t>(entries.size()));
  for (const auto& [path, e] : entries) {
    const std::size_t start = out.size();
    for (const std::uint32_t v : {e.ctime_s, e.ctime_ns, e.mtime_s, e.mtime_ns, e.dev, e.ino, e.mode, e.uid, e.gid, e.size}) {
      put_u32(out, v);
    }
    auto name = object_name_bytes(e.object);
    if (!name) return std::nullopt;
    out += *name;
    const auto length = static_cast<std::uint16_t>(std::min<std::size_t>(path.size(), 0xfff));
    out.push_back(static_cast<char>(length >> 8));
    out.push_back(static_cast<char>(length & 0xff));
    out += path;
    // One to eight NULs end the entry at a multiple of eight bytes.
    const std::size_t used = out.size() - start;
    out.append(((used + 8) & ~std::size_t{7}) - used, '\0');
  }
  ObjectDigest digest(40);
  digest.update(out);
  auto sum = digest.raw_digest();
  if (!sum) return std::nullopt;
  return out + *sum;
}

// Replaces the temporary index, read from the base, by the same entries with
// the status of each file the copy wrote as its entry says: the index git
// would have made by hashing every file, without reading them again.
[[nodiscard]] std::expected<IndexListing, StoreError> seed_from_written(std::string_view workspace, int git_dir,
                                                                        const std::string& index_name,
                                                                        const std::string& index_path,
                                                                        const WrittenFiles& written) {
  auto staged = run_git_ok(workspace, {"ls-files", "--cached", "--stage", "-z"}, {}, index_path);
  if (!staged) return std::unexpected(staged.error());
  auto listing = parse_stage_list(*staged, false);
  if (!listing) return std::unexpected(listing.error());
  for (auto& [path, e] : listing->entries) {
    const auto it = written.find(path);
    if (it == written.end() || it->second.object != e.object) continue;
    const struct stat& st = it->second.status;
    if (!S_ISREG(st.st_mode) || git_mode_of(st) != e.mode) continue;
    set_status(e, st);
  }
  auto bytes = encode_index(listing->entries);
  if (!bytes) return std::unexpected(StoreError::git("could not encode the index"));
  if (::unlinkat(git_dir, index_name.c_str(), 0) != 0) return std::unexpected(StoreError::io(errno));
  if (auto w = write_new_file_at(git_dir, index_name, *bytes, 0600); !w) return std::unexpected(w.error());
  return std::move(*listing);
}

// "ls-files --others" names an untracked nested repository as "dir/"; such an
// entry is taken without its slash (it is then a directory and left out).
[[nodiscard]] std::expected<PathSet, StoreError> parse_untracked_list(std::string_view bytes) {
  std::string cleaned;
  cleaned.reserve(bytes.size());
  std::size_t start = 0;
  while (start < bytes.size()) {
    std::size_t end = bytes.find('\0', start);
    if (end == std::string_view::npos) end = bytes.size();
    std::string_view piece = bytes.substr(start, end - start);
    start = end + 1;
    if (piece.ends_with('/')) piece.remove_suffix(1);
    cleaned.append(piece);
    cleaned.push_back('\0');
  }
  return parse_path_list(cleaned);
}

bool has_credential_component(const std::vector<std::string>& parts) {
  for (const std::string& part : parts) {
    if (is_secret_name(part)) return true;
  }
  return false;
}

bool has_skipped_component(const std::vector<std::string>& parts) {
  for (const std::string& part : parts) {
    if (is_skipped_dir_name(part)) return true;
  }
  return false;
}

constexpr std::string_view kSeedFile = "baseline.index";
constexpr std::uint64_t kIndexBound = 67108864;

// The handle of the workspace's ".git".
[[nodiscard]] std::expected<UniqueFd, StoreError> open_git_dir(std::string_view workspace) {
  auto ws = open_dir_path(workspace);
  if (!ws) return std::unexpected(ws.error());
  return open_dir_at(ws->dir.get(), ".git");
}

// Copies an index file with its modification time: git takes an entry
// whose file changed in the second the index was written for changed (it
// compares whole seconds), and that second is the index file's own time. A
// copy dated now would let a same-size edit made in that second pass as
// unchanged.
[[nodiscard]] std::expected<void, StoreError> copy_index(int from_dir, const std::string& from, int to_dir,
                                           const std::string& to, bool replace) {
  auto st = stat_at_nofollow(from_dir, from);
  if (!st) return std::unexpected(st.error());
  if (!*st) return std::unexpected(StoreError::io(ENOENT));
  auto read = open_regular_file_at(from_dir, from, from, kIndexBound);
  if (!read) return std::unexpected(read.error());
  auto written = replace ? write_file_atomically_at(to_dir, to, read->content)
                         : write_new_file_at(to_dir, to, read->content, 0600);
  if (!written) return written;
  const struct timespec times[2] = {(*st)->st_atim, (*st)->st_mtim};
  if (::utimensat(to_dir, to.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) return std::unexpected(StoreError::io(errno));
  return {};
}

// Puts the saved baseline index in place of the temporary index when it is
// the index of `base`'s tree; false leaves the temporary index to be read
// from `base`.
bool seed_index(std::string_view workspace, int seed_dir, const std::string& index_name, const std::string& index_path,
                const std::string& base) {
  auto git = open_git_dir(workspace);
  if (!git || !copy_index(seed_dir, std::string(kSeedFile), git->get(), index_name, false)) {
    remove_temporary_index(index_path);
    return false;
  }
  auto tree = run_git_ok(workspace, {"write-tree"}, {}, index_path);
  auto base_tree = run_git_text(workspace, {"rev-parse", "--verify", base + "^{tree}"});
  const bool same = tree && base_tree && decode_git_text(*tree).value_or("") == *base_tree;
  if (!same) remove_temporary_index(index_path);
  return same;
}

// Keeps the temporary index as the seed of later snapshots.
[[nodiscard]] std::expected<void, StoreError> save_seed(std::string_view workspace, int seed_dir,
                                          const std::string& index_name) {
  auto git = open_git_dir(workspace);
  if (!git) return std::unexpected(git.error());
  return copy_index(git->get(), index_name, seed_dir, std::string(kSeedFile), true);
}

}  // namespace

void remove_temporary_index(const std::string& index_path) {
  ::unlink(index_path.c_str());
  ::unlink((index_path + ".lock").c_str());
}

void remove_leftover_indexes(int dir) {
  auto names = list_directory(dir, std::nullopt, 0, "");
  if (!names) return;
  for (const std::string& name : *names) {
    if (is_temporary_index_name(name)) (void)::unlinkat(dir, name.c_str(), 0);
  }
}

[[nodiscard]] std::expected<void, StoreError> write_git_attributes(std::string_view workspace) {
  auto ws = open_dir_path(workspace);
  if (!ws) return std::unexpected(ws.error());
  if (auto v = validate_private_git_dir(ws->dir.get()); !v) return v;
  auto git = open_dir_at(ws->dir.get(), ".git");
  if (!git) return std::unexpected(git.error());
  auto info_st = stat_at_nofollow(git->get(), "info");
  if (!info_st) return std::unexpected(info_st.error());
  if (!*info_st && ::mkdirat(git->get(), "info", 0700) != 0) return std::unexpected(StoreError::io(errno));
  auto info = open_dir_at(git->get(), "info");
  if (!info) return std::unexpected(info.error());
  return write_file_atomically_at(info->get(), "attributes", kGitAttributes);
}

[[nodiscard]] std::expected<TreeSnapshot, StoreError> snapshot_tree(std::string_view workspace, bool remove_private_keys,
                                                      const std::optional<std::string>& base_commit,
                                                      const PathSet& left_out, IndexSeed seed,
                                                      const WrittenFiles* written) {
  if (auto a = write_git_attributes(workspace); !a) return std::unexpected(a.error());
  const std::string index_name = temporary_index_name();
  const TemporaryIndex index(os::join_path(workspace, ".git/" + index_name));
  const std::optional<std::string> base = base_commit ? base_commit : resolve_head(workspace);
  bool seeded = false;
  auto root = open_dir_path(workspace);
  if (!root) return std::unexpected(root.error());
  const int root_fd = root->dir.get();
  std::optional<IndexListing> made;  // the listing of an index made here
  if (base) {
    seeded = seed.dir >= 0 && !seed.save && seed_index(workspace, seed.dir, index_name, index.path(), *base);
    if (!seeded) {
      if (auto r = run_git_ok(workspace, {"read-tree", *base}, {}, index.path()); !r) return std::unexpected(r.error());
    }
    if (!seeded && written && seed.save) {
      // Without it git hashes every file again; a seed that cannot be made
      // only leaves that to git.
      auto git = open_dir_at(root_fd, ".git");
      auto listing = git ? seed_from_written(workspace, git->get(), index_name, index.path(), *written)
                         : std::unexpected(git.error());
      if (listing) {
        made = std::move(*listing);
        seeded = true;
      } else if (auto r = run_git_ok(workspace, {"read-tree", *base}, {}, index.path()); !r) {
        return std::unexpected(r.error());
      }
    }
  }

  // A seeded index knows each file's status as git last saw it: the files
  // whose status changed are hashed here, the rest left as they are.
  struct timespec index_time {};
  UniqueFd pack_dir;
  if (seeded) {
    auto git = open_dir_at(root_fd, ".git");
    auto index_st = git ? stat_at_nofollow(git->get(), index_name) : std::unexpected(git.error());
    auto pack = open_pack_dir(root_fd);
    if (index_st && *index_st && pack) {
      index_time = (*index_st)->st_mtim;
      pack_dir = std::move(*pack);
    }
  }
  std::expected<IndexListing, StoreError> tracked = IndexListing{};
  if (made && pack_dir.valid()) {
    tracked = std::move(*made);
  } else {
    std::vector<std::string> stage_args = {"ls-files", "--cached", "--stage", "-z"};
    if (pack_dir.valid()) stage_args.push_back("--debug");
    auto staged = run_git_ok(workspace, stage_args, {}, index.path());
    if (!staged) return std::unexpected(staged.error());
    tracked = parse_stage_list(*staged, pack_dir.valid());
  }
  if (!tracked) return std::unexpected(tracked.error());
  std::optional<OwnHashing> own;
  if (pack_dir.valid() && std::all_of(tracked->entries.begin(), tracked->entries.end(),
                                      [](const auto& e) { return e.second.object.size() == 40; })) {
    own.emplace(*tracked, index_time, pack_dir.get(), made ? written : nullptr);
  }
  auto others = run_git_ok(workspace, {"ls-files", "--others", "--exclude-standard", "-z"}, {}, index.path());
  if (!others) return std::unexpected(others.error());
  auto untracked = parse_untracked_list(*others);
  if (!untracked) return std::unexpected(untracked.error());
  auto ignore_files = collect_ignore_files(root_fd);
  if (!ignore_files) return std::unexpected(ignore_files.error());

  PathSet candidates = *untracked;
  candidates.insert(ignore_files->begin(), ignore_files->end());
  candidates.insert(tracked->paths.begin(), tracked->paths.end());

  const Limits default_limits;
  std::string remove_list;
  std::string add_list;
  TreeSnapshot result;
  std::size_t notes_total = 0;
  const auto append = [](std::string& list, const std::string& path) {
    list.append(path);
    list.push_back('\0');
  };

  UniqueFd parent;
  std::string parent_path;
  bool parent_open = false;
  for (const std::string& path : candidates) {
    auto parts = validate_relative_path(path);
    if (!parts) return std::unexpected(parts.error());
    const bool is_tracked = tracked->paths.contains(path);
    if (!is_tracked) {
      if (has_skipped_component(*parts)) continue;
      auto ignored = is_ignored_in_target(root_fd, path, default_limits);
      if (!ignored) return std::unexpected(ignored.error());
      if (*ignored) continue;
    }
    std::optional<struct stat> st;
    // The candidates come in path order: the folder of one is mostly the
    // folder of the one before, opened once for all of them.
    const std::size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? std::string() : path.substr(0, slash);
    if (!parent_open || folder != parent_path) {
      parent_path = folder;
      parent_open = true;
      parent.reset();
      auto opened = open_parent_at(root_fd, path, false);
      if (!opened) {
        const StoreError& e = opened.error();
        const bool absent_on_the_way = e.kind() == StoreErrorKind::Io &&
                                       (e.os_error() == ENOENT || e.os_error() == ENOTDIR || e.os_error() == ELOOP);
        if (!absent_on_the_way) return std::unexpected(e);
      } else {
        parent = std::move(opened->first);
      }
    }
    if (parent.valid()) {
      auto found = stat_at_nofollow(parent.get(), parts->back());
      if (!found) return std::unexpected(found.error());
      st = *found;
    }
    const auto add = [&]() -> std::expected<void, StoreError> {
      if (own) {
        auto taken = own->take(parent.get(), parts->back(), path, *st);
        if (!taken) return std::unexpected(taken.error());
        if (*taken) return {};
      }
      append(add_list, path);
      return {};
    };
    const auto remove = [&] {
      if (own) {
        own->remove(path);
      } else {
        append(remove_list, path);
      }
    };
    if (!st) {
      if (is_tracked && left_out.contains(path)) continue;
      if (!is_tracked && has_credential_component(*parts)) continue;
      remove();
      continue;
    }
    const mode_t type = st->st_mode & S_IFMT;
    if (type == S_IFLNK) {
      if (!is_tracked && has_credential_component(*parts)) continue;
      if (auto a = add(); !a) return std::unexpected(a.error());
    } else if (type == S_IFDIR) {
      // A directory is never handed to "git add": that would take in its
      // whole content, secrets included. A tracked submodule entry stays as
      // recorded; a tracked file that became a directory is dropped and the
      // directory's files are candidates of their own; an untracked nested
      // repository is left out.
      if (is_tracked && !tracked->gitlinks.contains(path)) remove();
    } else if (type == S_IFREG) {
      if (st->st_nlink != 1) {
        return std::unexpected(StoreError::unsafe_path(fmt::format("{}: expected a regular file with one link", path)));
      }
      if (is_tracked) {
        if (auto a = add(); !a) return std::unexpected(a.error());
        continue;
      }
      auto key = file_has_private_key(parent.get(), parts->back());
      if (!key) return std::unexpected(key.error());
      if (*key) {
        std::string note = fmt::format("{}: private-key contents were left out of the review", path);
        if (notes_total + note.size() <= kNotesBudget) {
          notes_total += note.size();
          result.notes.push_back(std::move(note));
        }
        if (remove_private_keys) {
          auto root_id = fd_identity(root_fd);
          if (!root_id) return std::unexpected(root_id.error());
          if (auto r = remove_tree(parent.get(), parts->back(), root_id->dev, std::nullopt); !r) {
            return std::unexpected(r.error());
          }
        }
        continue;
      }
      if (has_credential_component(*parts)) continue;
      if (auto a = add(); !a) return std::unexpected(a.error());
    } else {
      return std::unexpected(StoreError::unsafe_path(fmt::format("{}: special file", path)));
    }
  }

  if (own) {
    // The pack is in place before the index names its blobs.
    if (auto f = own->finish(); !f) return std::unexpected(f.error());
    if (made && !own->changes.empty()) {
      // The index is ours: its new entries keep the status they have.
      std::map<std::string, IndexEntry> entries = tracked->entries;
      for (auto& [path, entry] : own->changes) {
        if (entry) {
          entries[path] = std::move(*entry);
        } else {
          entries.erase(path);
        }
      }
      auto bytes = encode_index(entries);
      if (!bytes) return std::unexpected(StoreError::git("could not encode the index"));
      auto git = open_dir_at(root_fd, ".git");
      if (!git) return std::unexpected(git.error());
      if (auto w = write_file_atomically_at(git->get(), index_name, *bytes); !w) return std::unexpected(w.error());
    } else if (!own->changes.empty()) {
      auto r = run_git_ok(workspace, {"update-index", "-z", "--index-info"}, own->index_info(), index.path());
      if (!r) return std::unexpected(r.error());
    }
    result.blobs = std::move(own->blobs);
  }
  if (!remove_list.empty()) {
    auto r = run_git_ok(workspace, {"update-index", "--force-remove", "-z", "--stdin"}, remove_list, index.path());
    if (!r) return std::unexpected(r.error());
  }
  if (!add_list.empty()) {
    // Paths, not pathspecs: "git add" matches every pathspec against every
    // path, which takes seconds for a tree of 10,000 files. update-index
    // hashes each file through the same attributes and filters.
    auto r = run_git_ok(workspace, {"update-index", "--add", "--replace", "-z", "--stdin"}, add_list, index.path());
    if (!r) return std::unexpected(r.error());
  }
  auto tree = run_git_ok(workspace, {"write-tree"}, {}, index.path());
  if (!tree) return std::unexpected(tree.error());
  auto text = decode_git_text(*tree);
  if (!text) return std::unexpected(text.error());
  result.tree = std::move(*text);
  // A seed that could not be kept only makes later snapshots slower.
  if (seed.dir >= 0 && seed.save) (void)save_seed(workspace, seed.dir, index_name);
  return result;
}

[[nodiscard]] std::expected<CommitSnapshot, StoreError> commit_snapshot(std::string_view workspace, std::string_view message,
                                                          bool baseline_mode,
                                                          const std::optional<std::string>& base,
                                                          const PathSet& left_out, IndexSeed seed,
                                                          const WrittenFiles* written) {
  auto snap = snapshot_tree(workspace, baseline_mode, base, left_out, seed, written);
  if (!snap) return std::unexpected(snap.error());
  // The repository's own index from a commit; a file left out of the copy is
  // one git skips rather than one the agent deleted.
  const auto reset_index = [&](const std::string& commit) -> std::expected<void, StoreError> {
    if (auto r = run_git_ok(workspace, {"read-tree", commit}); !r) return std::unexpected(r.error());
    return skip_left_out_files(workspace, left_out);
  };
  const std::optional<std::string> head = resolve_head(workspace);
  if (head && baseline_mode) {
    auto head_tree = run_git_text(workspace, {"rev-parse", *head + "^{tree}"});
    if (!head_tree) return std::unexpected(head_tree.error());
    if (*head_tree == snap->tree) {
      if (auto r = reset_index(*head); !r) return std::unexpected(r.error());
      return CommitSnapshot{*head, std::move(snap->notes), std::move(snap->blobs)};
    }
  }
  std::vector<std::string> args = {"commit-tree", snap->tree, "-m", std::string(message)};
  if (head) {
    args.push_back("-p");
    args.push_back(*head);
  }
  auto commit = run_git_text(workspace, args);
  if (!commit) return std::unexpected(commit.error());
  if (auto r = run_git_ok(workspace, {"update-ref", "HEAD", *commit, head ? *head : std::string(kNoCommit)}); !r) {
    return std::unexpected(r.error());
  }
  if (auto r = reset_index(*commit); !r) return std::unexpected(r.error());
  return CommitSnapshot{std::move(*commit), std::move(snap->notes), std::move(snap->blobs)};
}

[[nodiscard]] std::expected<std::string, StoreError> commit_baseline(std::string_view workspace, const PathSet& left_out,
                                                       int seed_dir, const WrittenFiles* written) {
  auto snap = commit_snapshot(workspace, "Baseline: local edits", true, std::nullopt, left_out, IndexSeed{seed_dir, true},
                              written);
  if (!snap) return std::unexpected(snap.error());
  return std::move(snap->commit);
}

[[nodiscard]] std::expected<CommitSnapshot, StoreError> commit_review_snapshot(std::string_view workspace, std::string_view parent,
                                                                 std::string_view message,
                                                                 const PathSet& left_out, int seed_dir) {
  auto snap = snapshot_tree(workspace, false, std::string(parent), left_out, IndexSeed{seed_dir, false});
  if (!snap) return std::unexpected(snap.error());
  auto commit =
      run_git_text(workspace, {"commit-tree", snap->tree, "-p", std::string(parent), "-m", std::string(message)});
  if (!commit) return std::unexpected(commit.error());
  return CommitSnapshot{std::move(*commit), std::move(snap->notes), std::move(snap->blobs)};
}

[[nodiscard]] std::expected<void, StoreError> skip_left_out_files(std::string_view workspace, const PathSet& left_out) {
  if (left_out.empty()) return {};
  auto listed = run_git_ok(workspace, {"ls-files", "--cached", "-z"});
  if (!listed) return std::unexpected(listed.error());
  auto indexed = parse_path_list(*listed);
  if (!indexed) return std::unexpected(indexed.error());
  auto root = open_dir_path(workspace);
  if (!root) return std::unexpected(root.error());
  std::string list;
  for (const std::string& path : left_out) {
    if (!indexed->contains(path)) continue;
    auto parent = open_parent_at(root->dir.get(), path, false);
    if (parent) {
      auto st = stat_at_nofollow(parent->first.get(), parent->second);
      if (!st) return std::unexpected(st.error());
      if (*st) continue;  // the agent made a file of that name: git shows it
    }
    list += path;
    list.push_back('\0');
  }
  if (list.empty()) return {};
  if (auto r = run_git_ok(workspace, {"update-index", "--skip-worktree", "-z", "--stdin"}, list); !r) {
    return std::unexpected(r.error());
  }
  return {};
}

[[nodiscard]] std::expected<PathSet, StoreError> list_commit_paths(std::string_view workspace, std::string_view commit,
                                                     std::string_view index_dir) {
  const TemporaryIndex index(os::join_path(index_dir, temporary_index_name()));
  if (auto r = run_git_ok(workspace, {"read-tree", std::string(commit)}, {}, index.path()); !r) {
    return std::unexpected(r.error());
  }
  auto listed = run_git_ok(workspace, {"ls-files", "--cached", "-z"}, {}, index.path());
  if (!listed) return std::unexpected(listed.error());
  return parse_path_list(*listed);
}

}  // namespace zintu::projects
