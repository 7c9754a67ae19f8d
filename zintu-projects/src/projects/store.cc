/*
 * Keeps private working copies of source folders, from preparation or forking through frozen
 * reviews to discard and deletion. A copy is an owner directory under the store root, named by the
 * copy's id and holding its manifest, plus a workspace elsewhere. Operations generally open the
 * owner directory through the store's held descriptor, validate the manifest, and compare the
 * workspace's device and inode with the recorded identity before using it. A review runs as begin,
 * freeze and end, and only the end writes the manifest. Deletion normally renames to a
 * ".deleting-" name first and leaves the removal to a second phase.
 */
#include "zintu/projects/store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <limits>
#include <set>

#include <fmt/format.h>

#include "git/pack_writer.h"
#include "zintu/os/paths.h"
#include "zintu/filesystem/confined.h"
#include "zintu/filesystem/scan.h"
#include "zintu/filesystem/secrets.h"
#include "zintu/filesystem/tree.h"
#include "zintu/git/metadata.h"
#include "zintu/git/repository.h"
#include "zintu/git/review.h"
#include "zintu/git/runner.h"
#include "zintu/git/snapshot.h"
#include "zintu/json/uuid.h"
#include "zintu/os/io.h"
#include "zintu/os/utf8.h"
#include "zintu/os/worker_thread.h"
#include "zintu/projects/deletion.h"
#include "zintu/project_records/records_json.h"

namespace zintu::projects {
namespace {

constexpr std::string_view kLegacyReadOnly =
    "Legacy manifest copy is read-only; prepare new work to review, fork, or land changes";

// The components of `inner` below `outer`, joined with "/"; nullopt when it is not inside.
std::optional<std::string> relative_below(std::string_view inner, std::string_view outer) {
  // Whole components are compared, so "/a/bc" is not below "/a/b". With inner "/r/src/lib" and
  // outer "/r", the loop starts at component 1 and gives "src/lib"; equal paths give an empty
  // string.
  const auto i = os::path_components(inner);
  const auto o = os::path_components(outer);
  if (i.size() < o.size() || !std::equal(o.begin(), o.end(), i.begin())) return std::nullopt;
  std::string rel;
  for (std::size_t k = o.size(); k < i.size(); ++k) {
    if (!rel.empty()) rel += '/';
    rel += i[k];
  }
  return rel;
}

// The folder `rel` below `base`; `base` itself when `rel` is empty.
std::string join_relative(std::string_view base, std::string_view rel) {
  return rel.empty() ? std::string(base) : os::join_path(base, rel);
}

// ".git" in any letter case.
bool is_git_name(std::string_view name) {
  // Only the whole name matches, so ".github" passes. The casts are needed because std::tolower is
  // undefined for negative char values.
  return name.size() == 4 && name[0] == '.' && std::tolower(static_cast<unsigned char>(name[1])) == 'g' &&
         std::tolower(static_cast<unsigned char>(name[2])) == 'i' &&
         std::tolower(static_cast<unsigned char>(name[3])) == 't';
}

// A chain holds the identities of the directories leading to a folder, with the folder itself
// last. Finding an id on it means the folder is that directory or lies below it, even when the two
// path texts have nothing in common.
bool on_chain(const std::vector<Identity>& chain, const Identity& id) {
  return std::find(chain.begin(), chain.end(), id) != chain.end();
}

// Version 1 counts as legacy in any status. Version 2 counts only when it is Ready and still has
// the Legacy backing: prepare_copy_at starts each copy with that backing while it is Preparing,
// and populate_copy replaces it before the copy becomes Ready.
bool is_legacy(const Manifest& m) {
  return m.version == 1 ||
         (std::holds_alternative<Backing::Legacy>(m.copy.backing.v) && m.copy.status == CopyStatus::Ready);
}

StoreError copy_is(CopyStatus status) {
  return StoreError::state(fmt::format("copy is {}", copy_status_name(status)));
}

StoreError owner_refused() {
  return StoreError::unsafe_path("owner directory must be owned by the current user with mode 0700");
}

// Works on an open descriptor, so the answer holds for the directory in hand and not for whatever
// its path names later. The mask 077 covers the group and other bits: 0700 leaves 0 and passes,
// 0750 leaves 050 and is refused.
[[nodiscard]] std::expected<void, StoreError> check_owner_stat(int fd) {
  auto st = fstat_fd(fd);
  if (!st) return std::unexpected(st.error());
  if (st->st_uid != ::geteuid() || (st->st_mode & 077) != 0) return std::unexpected(owner_refused());
  return {};
}

// A new, renamed or removed name is part of the directory, not of the file, so the directory
// itself has to be flushed for the change to survive a crash.
[[nodiscard]] std::expected<void, StoreError> fsync_dir(int fd) {
  if (::fsync(fd) != 0) return std::unexpected(StoreError::io(errno));
  return {};
}

// The identity is first recorded by populate_copy, after the folder has been copied. A copy whose
// preparation failed before that point has none and gets this state error.
[[nodiscard]] std::expected<Identity, StoreError> require_workspace_id(const Manifest& m) {
  if (!m.workspace_id) return std::unexpected(StoreError::state("workspace identity missing"));
  return *m.workspace_id;
}

}  // namespace

PathSet left_out_of(const WorkingCopy& copy) { return PathSet(copy.left_out.begin(), copy.left_out.end()); }

namespace {

// Opens the copy and closes its owner directory at once.
[[nodiscard]] std::expected<Manifest, StoreError> open_manifest(const CopyStore& store, std::string_view id) {
  auto copy = open_copy(store, id);
  if (!copy) return std::unexpected(copy.error());
  return std::move(copy->manifest);
}

}  // namespace

// --- The store frame --------------------------------------------------------------------

CopyStore::~CopyStore() { release(); }

// Unlocks explicitly because a flock lock belongs to the open file description: closing this
// descriptor alone would keep the lock while a child process still holds a duplicate. Running it
// twice does nothing more, which matters because close_store calls it and the destructor then runs
// on the same object.
void CopyStore::release() {
  if (lock_.valid()) {
    os::retry_eintr([&] { return ::flock(lock_.get(), LOCK_UN); });
  }
  root_dir_.reset();
  lock_.reset();
}

void close_store(CopyStore store) { store.release(); }

// Opens the root again by its path and compares it with the descriptor the store holds. If the
// root was moved away and a new directory made in its place, the inodes differ and the call is
// refused, so work does not go on in a directory that the path no longer names.
[[nodiscard]] std::expected<void, StoreError> verify_store_root(const CopyStore& store) {
  auto opened = open_dir_path(store.root());
  if (!opened) return std::unexpected(opened.error());
  auto now = fd_identity(opened->dir.get());
  if (!now) return std::unexpected(now.error());
  auto held = fd_identity(store.root_dir());
  if (!held) return std::unexpected(held.error());
  if (*now != *held) return std::unexpected(StoreError::unsafe_path("owner directory was replaced"));
  return check_private_owner_dir(opened->dir.get());
}

// The returned descriptor stays on the checked directory even if the path is changed afterwards.
// Many callers drop it at once and use the call purely as a check that the path still leads to the
// recorded folder.
[[nodiscard]] std::expected<UniqueFd, StoreError> open_verified_dir(std::string_view path, const Identity& expected) {
  return open_root_checked(path, expected.dev, expected.ino);
}

[[nodiscard]] std::expected<void, StoreError> validate_copy_id(std::string_view id) { return validate_store_id(id); }

[[nodiscard]] std::expected<Manifest, StoreError> read_manifest(int owner_dir) {
  auto read = open_regular_file_at(owner_dir, kManifestFile, kManifestFile, kMetadataBound);
  if (!read) return std::unexpected(read.error());
  return parse_manifest_json(read->content);
}

[[nodiscard]] std::expected<void, StoreError> write_manifest(const CopyStore& store, int owner_dir, const Manifest& manifest) {
  // The owner_dir descriptor keeps working after the store root has been replaced at its path, so
  // the root is checked again before each manifest write.
  if (auto v = verify_store_root(store); !v) return v;
  std::string out;
  if (auto w = write_manifest_json(manifest, out); !w) return w;
  // read_manifest passes the same bound, so a manifest that has grown too large is refused here,
  // before it replaces one that can still be read.
  if (out.size() > kMetadataBound) return std::unexpected(StoreError::limit("manifest metadata"));
  return write_file_atomically_at(owner_dir, kManifestFile, out);
}

// Adds one rule to the general relative path rules: no component at any depth may be ".git" in any
// letter case, so "sub/.GIT/config" is refused. On a file system that ignores case, such a name
// would reach repository data.
[[nodiscard]] std::expected<void, StoreError> validate_store_path(std::string_view path, std::uint32_t version) {
  (void)version;  // both manifest versions use the same component rules
  auto parts = validate_relative_path(path);
  if (!parts) return std::unexpected(parts.error());
  for (const std::string& part : *parts) {
    if (is_git_name(part)) {
      return std::unexpected(StoreError::unsafe_path("review path names repository metadata"));
    }
  }
  return {};
}

// The hash must be 64 lowercase hexadecimal digits because read_frozen_object opens a file by that
// name; this rules out "/" and "..". The mode may hold permission bits only, up to 0777, so
// set-user-id and file type bits are refused.
[[nodiscard]] std::expected<void, StoreError> validate_file_version(const FileVersion& version, std::uint64_t max_file_bytes) {
  const bool hex = version.sha256.size() == 64 && std::all_of(version.sha256.begin(), version.sha256.end(), [](char c) {
                     return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
                   });
  if (!hex || version.mode > 0777 || version.bytes > max_file_bytes) {
    return std::unexpected(StoreError::state("invalid file version"));
  }
  return {};
}

// The legacy test comes first: an old copy can be Ready too, and the status test alone would let
// it through.
[[nodiscard]] std::expected<void, StoreError> require_writable_copy(const Manifest& manifest) {
  if (is_legacy(manifest)) return std::unexpected(StoreError::state(std::string(kLegacyReadOnly)));
  if (manifest.copy.status != CopyStatus::Ready) return std::unexpected(copy_is(manifest.copy.status));
  return {};
}

namespace {

// open_copy runs this on each manifest it reads, before a caller sees it. The id inside must equal
// the name of the owner directory, so records moved under another id are refused. Sizes are tested
// one by one before they are added to a total.
[[nodiscard]] std::expected<void, StoreError> validate_manifest(const Manifest& m, std::string_view id) {
  if ((m.version != 1 && m.version != 2) || m.copy.id != id) {
    return std::unexpected(StoreError::state("manifest version or identity mismatch"));
  }
  if (auto v = validate_limits(m.limits); !v) return v;
  if (auto p = split_absolute_path(m.copy.source); !p) return std::unexpected(p.error());
  if (auto p = split_absolute_path(m.copy.workspace); !p) return std::unexpected(p.error());
  if (m.fork) {
    if (auto v = validate_copy_id(m.fork->parent_copy_id); !v) return v;
  }
  // This count is for version 1, whose manifest lists file versions. A copy prepared here is
  // version 2, takes its baseline from a commit and records no files in this map.
  if (m.version == 1 && m.baseline.size() + m.directories.size() > m.limits.max_entries + 1) {
    return std::unexpected(StoreError::limit("manifest entries"));
  }
  std::uint64_t total = 0;
  for (const auto& [path, version] : m.baseline) {
    if (auto v = validate_store_path(path, m.version); !v) return v;
    if (auto v = validate_file_version(version, m.limits.max_file_bytes); !v) return v;
    total += version.bytes;
  }
  if (total > m.limits.max_total_bytes) return std::unexpected(StoreError::limit("manifest bytes"));
  for (const auto& [path, identity] : m.directories) {
    if (auto v = validate_store_path(path, m.version); !v) return v;
  }
  if (m.fork) {
    const ForkBase& f = *m.fork;
    // A copy that named itself as its parent would make any walk up the fork parents endless.
    // Files and directories share one entry limit.
    if (f.parent_copy_id == id || f.files.size() + f.directories.size() > m.limits.max_entries + 1) {
      return std::unexpected(StoreError::state("invalid fork provenance"));
    }
    std::uint64_t fork_total = 0;
    for (const auto& [path, version] : f.files) {
      if (auto v = validate_store_path(path, m.version); !v) return v;
      if (auto v = validate_file_version(version, m.limits.max_file_bytes); !v) return v;
      fork_total += version.bytes;
    }
    if (fork_total > m.limits.max_total_bytes) return std::unexpected(StoreError::limit("fork baseline bytes"));
    for (const auto& [path, identity] : f.directories) {
      if (auto v = validate_store_path(path, m.version); !v) return v;
    }
  }
  if (m.version == 2) {
    // Compared by component, so a cwd of "/w2" is not inside a workspace "/w", while "/w" itself
    // is accepted. Version 1 manifests are not held to this, so code that uses their cwd has to
    // test it itself.
    if (!os::path_within(m.copy.cwd, m.copy.workspace)) return std::unexpected(StoreError::state("cwd escaped workspace"));
    if (auto p = split_absolute_path(m.copy.cwd); !p) return std::unexpected(p.error());
  }
  return {};
}

}  // namespace

// The order matters: the id is validated before it serves as a directory name, the root before
// something is opened under it, and the owner directory's permissions before its manifest is read.
// The result owns the directory's descriptor, so a caller's later writes reach this same directory
// even if its name changes.
[[nodiscard]] std::expected<OpenCopy, StoreError> open_copy(const CopyStore& store, std::string_view id) {
  if (auto v = validate_copy_id(id); !v) return std::unexpected(v.error());
  if (auto v = verify_store_root(store); !v) return std::unexpected(v.error());
  auto dir = open_dir_at(store.root_dir(), id);
  if (!dir) return std::unexpected(dir.error());
  if (auto c = check_owner_stat(dir->get()); !c) return std::unexpected(c.error());
  auto manifest = read_manifest(dir->get());
  if (!manifest) return std::unexpected(manifest.error());
  if (auto v = validate_manifest(*manifest, id); !v) return std::unexpected(v.error());
  return OpenCopy{std::move(*dir), std::move(*manifest)};
}

// Names that are not valid ids are skipped, but a copy that cannot be opened fails the whole
// listing. prepare_copy_at depends on this: it tests a new workspace against each listed copy, and
// one silently left out could be overlapped.
[[nodiscard]] std::expected<std::vector<WorkingCopy>, StoreError> list_copies(const CopyStore& store) {
  if (auto v = verify_store_root(store); !v) return std::unexpected(v.error());
  auto names = list_directory(store.root_dir(), 100000, 100000, store.root());
  if (!names) return std::unexpected(names.error());
  std::vector<WorkingCopy> out;
  for (const std::string& name : *names) {
    if (!validate_copy_id(name)) continue;
    auto dir = open_dir_at(store.root_dir(), name);
    if (!dir) return std::unexpected(dir.error());
    auto st = stat_at_nofollow(dir->get(), kManifestFile);
    if (!st) return std::unexpected(st.error());
    // An owner directory without a manifest is what remains when preparation stops between
    // creating the directory and the first manifest write. It describes no copy yet, so it is
    // passed over.
    if (!*st) continue;
    auto copy = open_copy(store, name);
    if (!copy) return std::unexpected(copy.error());
    out.push_back(std::move(copy->manifest.copy));
  }
  return out;
}

[[nodiscard]] std::expected<WorkingCopy, StoreError> read_working_copy(const CopyStore& store, std::string_view id) {
  auto m = open_manifest(store, id);
  if (!m) return std::unexpected(m.error());
  return std::move(m->copy);
}

// An empty optional inside a successful result means the copy was prepared from a source and not
// forked.
[[nodiscard]] std::expected<std::optional<std::string>, StoreError> fork_parent_id(const CopyStore& store, std::string_view id) {
  auto m = open_manifest(store, id);
  if (!m) return std::unexpected(m.error());
  if (!m->fork) return std::optional<std::string>();
  return std::optional<std::string>(m->fork->parent_copy_id);
}

// --- Preparing and forking --------------------------------------------------------------

std::string display_label(std::string_view label, std::string_view source) {
  auto trim = [](std::string_view s) {
    const auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!s.empty() && ws(s.front())) s.remove_prefix(1);
    while (!s.empty() && ws(s.back())) s.remove_suffix(1);
    return s;
  };
  std::string_view text = trim(label);
  std::string fallback;
  // A blank label falls back to the last component of the source, so "/work/tool/" gives "tool". A
  // source of "/" has no components and gives "Workspace", as does a name that is not valid UTF-8.
  if (text.empty()) {
    const auto parts = os::path_components(source);
    fallback = parts.empty() ? std::string() : std::string(parts.back());
    if (fallback.empty() || !os::is_valid_utf8(fallback)) fallback = "Workspace";
    text = fallback;
  }
  const std::string valid = os::utf8_lossy(text);
  std::string out;
  std::size_t chars = 0;
  // The limit counts characters, not bytes, so the cut at 128 falls between characters. The index
  // moves by a whole character at the end of each round.
  for (std::size_t i = 0; i < valid.size() && chars < 128; ++chars) {
    const unsigned char c = static_cast<unsigned char>(valid[i]);
    // The lead byte gives the length: 0xC3 >> 5 is 6, so two bytes; 0xE2 >> 4 is 0xe, so three;
    // other bytes from 0x80 up mean four. This needs the valid text that utf8_lossy returns, as a
    // stray continuation byte would count as four.
    const std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : 4;
    const std::string_view ch(valid.data() + i, std::min(len, valid.size() - i));
    bool control = c < 0x20 || c == 0x7f;
    // These controls are encoded as C2 80 to C2 9F. U+0085 is C2 85 and becomes one space, while
    // U+00A9 is C2 A9 and is kept.
    if (len == 2 && c == 0xc2 && static_cast<unsigned char>(ch[1]) <= 0x9f) control = true;  // U+0080..U+009F
    if (control) {
      out += ' ';
    } else {
      out += ch;
    }
    i += ch.size();
  }
  return out;
}

// ASCII letters and digits are lowercased and each other character becomes one "-", however many
// bytes it has. The label "Fix été 2!" gives "fix--t--2-", is trimmed to "fix--t--2", and with an
// id starting "3fa9c1" becomes "zintu/fix--t--2-3fa9c1".
std::string copy_branch_name(std::string_view display, std::string_view copy_id) {
  std::string slug;
  for (std::size_t i = 0; i < display.size();) {
    const unsigned char c = static_cast<unsigned char>(display[i]);
    const std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : 4;
    if (c < 0x80 && std::isalnum(c)) {
      slug += static_cast<char>(std::tolower(c));
    } else {
      slug += '-';
    }
    i += len;
  }
  const std::size_t first = slug.find_first_not_of('-');
  // A label without ASCII letters or digits, or an empty one, leaves nothing but dashes. The test
  // is also needed for the trim below, which relies on a first position that exists.
  if (first == std::string::npos) {
    slug = "work";
  } else {
    slug = slug.substr(first, slug.find_last_not_of('-') - first + 1);
  }
  // The slug is pure ASCII by now, so a cut at 48 bytes cannot split a character. The start of the
  // id added below helps to tell apart copies that have the same label.
  if (slug.size() > 48) slug.resize(48);
  return fmt::format("zintu/{}-{}", slug, copy_id.substr(0, 6));
}

namespace {

// The folder of a copy's records where its new repository is made while the
// folder is copied.
constexpr std::string_view kStagingDir = "repository";

// Carries one preparation from prepare_copy_at into populate_copy. The store, the parent and the
// owner directory's descriptor are borrowed, so the caller must keep them alive. The manifest is
// the shared working state: populate_copy fills it in, and the caller reads it back after success
// and after failure.
struct PrepareContext {
  const CopyStore& store;
  std::string root;                  // the source root (a repository root, a folder, or a parent workspace)
  Identity root_id;
  std::string workspace;
  // Null for a copy made from a source. populate_copy branches on this to choose the starting
  // commit and where the origin records come from.
  const Manifest* parent = nullptr;  // for a fork
  std::string label;                 // the display label
  std::string owner_path;
  int owner_dir = -1;
  Manifest manifest;
  std::chrono::steady_clock::time_point started;
};

// Works in a fixed order: settle the starting commit, copy the files, record the workspace's
// identity, set up the private repository, check the folders again and flush to disk. The manifest
// is written twice, first with the identity while still Preparing and last as Ready. An error at
// any point goes back to prepare_copy_at, which records it.
[[nodiscard]] std::expected<void, StoreError> populate_copy(PrepareContext& ctx) {
  Manifest& m = ctx.manifest;
  const std::string branch = copy_branch_name(ctx.label, m.copy.id);

  // Stays empty for a plain folder without a ".git" entry, and the repository then starts without
  // source history. A source repository whose HEAD names no commit yet fails at rev-parse.
  std::optional<std::string> head;
  auto root_dir = open_verified_dir(ctx.root, ctx.root_id);
  if (!root_dir) return std::unexpected(root_dir.error());
  auto source_git = has_git_entry(root_dir->get());
  if (!source_git) return std::unexpected(source_git.error());
  root_dir->reset();
  if (ctx.parent) {
    // The parent must be on its recorded branch before its present files are committed. The fork
    // then starts from that commit, so it also gets work the parent had not committed.
    if (auto b = ensure_on_branch(ctx.root, ctx.parent->copy.branch); !b) return b;
    auto snap = commit_snapshot(ctx.root, fmt::format("Snapshot before delegating {}", ctx.label), false,
                                ctx.parent->copy.base, left_out_of(ctx.parent->copy));
    if (!snap) return std::unexpected(snap.error());
    head = snap->commit;
  } else if (*source_git) {
    auto h = run_git_text(ctx.root, {"rev-parse", "--verify", "HEAD"});
    if (!h) return std::unexpected(h.error());
    head = *h;
  }

  PathSet tracked;
  if (head) {
    auto paths = list_commit_paths(ctx.root, *head, ctx.owner_path);
    if (!paths) return std::unexpected(paths.error());
    tracked = std::move(*paths);
  }
  // A parent already known to use LFS settles the question. A parent that did not is examined
  // again, since its snapshot may have brought LFS in.
  if (ctx.parent && ctx.parent->copy.uses_lfs) {
    m.copy.uses_lfs = true;
  } else if (head) {
    auto lfs = detect_lfs(ctx.root, *head, tracked);
    if (!lfs) return std::unexpected(lfs.error());
    m.copy.uses_lfs = *lfs;
  }

  // The object name of each file as it is written: the baseline then need
  // not read the copy again.
  WrittenFiles written;
  const CopyWitness witness = [&written](const std::string& path, std::string_view bytes, const struct stat& st) {
    written[path] = WrittenFile{git_blob_id(bytes), st};
  };
  // A new repository's history is fetched while the folder is copied (the
  // fetch needs nothing of the copy): into a repository beside the copy's
  // records, whose ".git" moves into the workspace once the copy is written.
  // Declared in this order so that the thread is joined before its result
  // and its folder go.
  std::expected<void, StoreError> staging_result;
  // Removes the staging folder on each way out of populate_copy, success included, because the
  // folder itself remains after its ".git" has been moved. The flag stays false when mkdirat
  // fails, so a folder that was already there is left alone. Errors are dropped, as a destructor
  // cannot report them.
  struct StagingFolder {
    int owner = -1;
    bool made = false;
    ~StagingFolder() {
      if (!made) return;
      if (auto id = fd_identity(owner)) (void)remove_tree(owner, kStagingDir, id->dev, std::nullopt);
    }
  } staging{ctx.owner_dir};
  os::WorkerThread stager;
  const auto start_staging = [&] {
    // Only a source with a commit of its own has history to fetch ahead. For a fork or a plain
    // folder, and when the staging folder cannot be made, no thread starts and
    // prepare_private_repository does the whole work later.
    if (ctx.parent || !*source_git || !head) return;
    if (::mkdirat(ctx.owner_dir, std::string(kStagingDir).c_str(), 0700) != 0) return;
    staging.made = true;
    // The thread runs while this function goes on, so it takes its own copies of the paths, the
    // commit and the label. Only staging_result is shared, and it must not be read until the
    // thread has been joined.
    auto thread = os::WorkerThread::start(
        "zintu-copy-git", os::Overdue::Wait,
        [&staging_result, repository = os::join_path(ctx.owner_path, kStagingDir), workspace = ctx.workspace,
         source = ctx.root, head, label = ctx.label] {
          staging_result = stage_private_repository(repository, workspace, source, head, label);
        });
    // Without a thread the repository is made in the workspace afterwards.
    if (thread) stager = std::move(*thread);
  };
  auto copied = copy_folder(ctx.root, ctx.workspace, ctx.store.limits(), tracked, &witness, start_staging);
  if (!copied) return std::unexpected(copied.error());
  // Replaces the Legacy backing that prepare_copy_at set. If it stayed, is_legacy would treat the
  // finished copy as read-only once its status is Ready.
  m.copy.backing.v = copied->backing;
  // A fork keeps what its parent left out: the parent's snapshot holds those
  // files although neither workspace does.
  PathSet left_out(copied->left_out.begin(), copied->left_out.end());
  if (ctx.parent) left_out.insert(ctx.parent->copy.left_out.begin(), ctx.parent->copy.left_out.end());
  m.copy.left_out.assign(left_out.begin(), left_out.end());

  auto ws_parent = open_parent_dir(ctx.workspace);
  if (!ws_parent) return std::unexpected(ws_parent.error());
  auto ws = open_dir_at(ws_parent->first.dir.get(), ws_parent->second);
  if (!ws) return std::unexpected(ws.error());
  auto ws_id = fd_identity(ws->get());
  if (!ws_id) return std::unexpected(ws_id.error());
  // From here on the workspace is known by device and inode. Later operations open it by path and
  // compare it with this value, so a different folder put at the same path is noticed.
  m.workspace_id = *ws_id;
  // Written while the status is still Preparing, so the identity is on disk before the repository
  // work starts, and the overlap checks for other new copies can use it.
  if (auto w = write_manifest(ctx.store, ctx.owner_dir, m); !w) return w;

  // Copying takes time and the source stays open to change meanwhile. If the path now leads to
  // another folder, the copied files may come from more than one place, so preparation ends.
  if (auto again = open_verified_dir(ctx.root, ctx.root_id); !again) return std::unexpected(again.error());
  if (auto p = clear_clone_credentials(ws->get(), tracked); !p) return p;
  bool staged = false;
  if (stager.holds()) {
    (void)stager.join(std::chrono::duration_cast<std::chrono::milliseconds>(kGitDeadline) + std::chrono::seconds(10),
                      "fetching a private copy's history");
    // A failed fetch ends the preparation; it is not tried again in the workspace. Only a missing
    // thread, a staging folder that could not be made, or a move across file systems leads to the
    // second way.
    if (!staging_result) return std::unexpected(staging_result.error());
    auto folder = open_dir_at(ctx.owner_dir, kStagingDir);
    if (!folder) return std::unexpected(folder.error());
    // One rename brings the finished repository into the workspace. The flag then tells
    // prepare_private_repository that ".git" is already in place.
    if (::renameat(folder->get(), ".git", ws->get(), ".git") == 0) {
      staged = true;
    } else if (errno != EXDEV) {
      return std::unexpected(StoreError::io(errno));
    }
    // Across file systems the repository is made in the workspace instead.
  }
  ws->reset();

  auto repo = prepare_private_repository(ctx.workspace, ctx.root, branch, head, ctx.label, left_out, ctx.owner_dir,
                                         &written, staged);
  if (!repo) return std::unexpected(repo.error());

  if (ctx.parent) {
    if (!head) return std::unexpected(StoreError::state("fork snapshot missing"));
    // Base and fork commit are both the parent's snapshot. Reviews compare against the base, so a
    // fork's review shows what the fork changed and leaves out what it inherited. The repository
    // origin and source head still describe the original source, so they come from the parent.
    m.copy.base = *head;
    m.fork->commit = *head;
    m.copy.repo = ctx.parent->copy.repo;
    m.copy.head_at_source = ctx.parent->copy.head_at_source;
    m.copy.git = PrivateGit{repo->baseline, PrivateGitOrigin::Forked};
  } else {
    // Reviews of this copy are measured from the private repository's baseline commit. The
    // source's own commit is kept apart from it, as the origin and as head_at_source.
    m.copy.base = repo->baseline;
    if (head) {
      m.copy.repo.v = RepoOrigin::Reused{*head};
    } else {
      m.copy.repo.v = RepoOrigin::Initialized{};
    }
    m.copy.head_at_source = head;
    m.copy.git = PrivateGit{repo->baseline, PrivateGitOrigin::Prepared};
    // The identities are taken from the source's directories, not the workspace's, so the source
    // is opened with its identity checked once more. A fork skips this because it took over its
    // parent's record.
    auto src = open_verified_dir(ctx.root, ctx.root_id);
    if (!src) return std::unexpected(src.error());
    auto dirs = record_directory_identities(src->get(), tracked);
    if (!dirs) return std::unexpected(dirs.error());
    m.directories = std::move(*dirs);
    m.directories.erase("");  // the root itself is the source's own identity
  }
  m.copy.branch = branch;

  // The git steps above reached both folders by path, so each must still be the recorded one
  // before the copy may become Ready.
  if (auto again = open_verified_dir(ctx.root, ctx.root_id); !again) return std::unexpected(again.error());
  auto recorded = require_workspace_id(m);
  if (!recorded) return std::unexpected(recorded.error());
  auto copy_root = open_verified_dir(ctx.workspace, *recorded);
  if (!copy_root) return std::unexpected(copy_root.error());
  // The cwd was worked out from the selected folder's place in the source. If the copy did not
  // produce that folder, preparation fails here, so a Ready copy does not start out with a missing
  // cwd.
  if (auto c = open_dir_path(m.copy.cwd); !c) return std::unexpected(c.error());
  // The copy's files and its repository reach the disk, all at once, before
  // the copy is reported ready.
  if (auto s = sync_file_system(copy_root->get()); !s) return std::unexpected(s.error());

  const auto elapsed = std::chrono::steady_clock::now() - ctx.started;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  m.copy.elapsed_ms = ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
  // A process that ends before the next write leaves Preparing on disk, and require_writable_copy
  // refuses such a copy.
  m.copy.status = CopyStatus::Ready;
  return write_manifest(ctx.store, ctx.owner_dir, m);
}

// Shared by prepare_copy, which passes no parent, and fork_copy, where root is the parent's
// workspace. The overlap and presence checks come before anything is created. Once the first
// manifest is written, a failure is recorded in it as PrepareFailed and the owner directory stays.
[[nodiscard]] std::expected<WorkingCopy, StoreError> prepare_copy_at(const CopyStore& store, std::string_view root,
                                                       std::string_view workspace, const Manifest* parent,
                                                       std::string_view relative, std::string_view label) {
  const auto started = std::chrono::steady_clock::now();
  if (auto v = verify_store_root(store); !v) return std::unexpected(v.error());
  auto source = open_dir_path(root);
  if (!source) return std::unexpected(source.error());
  // The last identity on the chain is the source folder itself; those before it are its ancestors.
  const Identity source_id = source->chain.back();
  if (parent) {
    auto pid = require_workspace_id(*parent);
    if (!pid) return std::unexpected(pid.error());
    // fork_copy has checked the parent workspace already, but root has just been opened again by
    // path, so what it leads to now is compared once more.
    if (*pid != source_id) return std::unexpected(StoreError::unsafe_path("parent workspace was replaced before fork"));
  }
  auto ws_parent = open_parent_dir(workspace);
  if (!ws_parent) return std::unexpected(ws_parent.error());
  auto present = stat_at_nofollow(ws_parent->first.dir.get(), ws_parent->second);
  if (!present) return std::unexpected(present.error());
  // The test does not follow links, so even a dangling symbolic link counts as present and is
  // refused.
  if (*present) return std::unexpected(StoreError::unsafe_path("workspace must not already exist"));
  const std::vector<Identity>& ws_chain = ws_parent->first.chain;

  auto store_dir = open_dir_path(store.root());
  if (!store_dir) return std::unexpected(store_dir.error());
  auto store_id = fd_identity(store.root_dir());
  if (!store_id) return std::unexpected(store_id.error());
  // Identities find overlaps that the path texts hide, such as a bind mount. The workspace does
  // not exist yet and has no identity, so its chain is that of its parent, and the two path tests
  // cover the case where the source or the store would lie inside it.
  if (on_chain(source->chain, *store_id) || on_chain(store_dir->chain, source_id) || on_chain(ws_chain, source_id) ||
      on_chain(ws_chain, *store_id) || os::path_within(root, workspace) || os::path_within(store.root(), workspace)) {
    return std::unexpected(StoreError::unsafe_path("source, workspace, and owner metadata must be disjoint"));
  }

  auto others = list_copies(store);
  if (!others) return std::unexpected(others.error());
  const auto overlap = [] { return std::unexpected(StoreError::unsafe_path("workspace overlaps another copy or its source")); };
  // A fork reads from its parent's workspace, so the tests that compare the source with that one
  // copy are lifted. The new workspace still has to stay clear of each copy's workspace and
  // source, the parent's included.
  for (const WorkingCopy& other : *others) {
    auto om = open_manifest(store, other.id);
    if (!om) return std::unexpected(om.error());
    const bool is_parent = parent && other.id == parent->copy.id;
    if (om->workspace_id) {
      if ((!is_parent && on_chain(source->chain, *om->workspace_id)) || on_chain(ws_chain, *om->workspace_id)) {
        return overlap();
      }
    }
    if (!is_parent) {
      // Finds a source that lies inside another copy's workspace. A workspace that cannot be
      // opened, such as a discarded one, is passed over here, and the path comparison below still
      // covers it.
      if (auto opened = open_dir_path(om->copy.workspace); opened && on_chain(opened->chain, source_id)) return overlap();
    }
    if (on_chain(ws_chain, om->source_id)) return overlap();
    const std::string& ows = om->copy.workspace;
    const std::string& osrc = om->copy.source;
    // Paths are compared in both directions, because either folder may contain the other. The new
    // source is not compared with the other copies' sources, as several copies may be made from
    // one source.
    if ((!is_parent && (os::path_within(root, ows) || os::path_within(ows, root))) || os::path_within(workspace, ows) ||
        os::path_within(ows, workspace) || os::path_within(workspace, osrc) || os::path_within(osrc, workspace)) {
      return overlap();
    }
  }

  const std::string id = new_id().to_string();
  // Fails if the name exists, so another copy's records are not reused. The root is flushed next,
  // before the new directory is filled.
  if (::mkdirat(store.root_dir(), id.c_str(), 0700) != 0) return std::unexpected(StoreError::io(errno));
  if (auto s = fsync_dir(store.root_dir()); !s) return std::unexpected(s.error());
  auto owner = open_dir_at(store.root_dir(), id);
  if (!owner) return std::unexpected(owner.error());
  if (::mkdirat(owner->get(), std::string(kObjectsDir).c_str(), 0700) != 0) {
    return std::unexpected(StoreError::io(errno));
  }
  if (auto s = fsync_dir(owner->get()); !s) return std::unexpected(s.error());

  // The values are given by position and must follow the order of the fields in PrepareContext.
  // The owner descriptor is lent: owner has to live until populate_copy returns.
  PrepareContext ctx{store, std::string(root), source_id, std::string(workspace), parent,
                     display_label(label, parent ? parent->copy.source : root), os::join_path(store.root(), id),
                     owner->get(), Manifest{}, started};
  Manifest& m = ctx.manifest;
  m.version = 2;
  m.copy.id = id;
  // A fork names the original source here, while ctx.root holds the parent's workspace, the folder
  // that is really copied. The same split applies to source_id further down.
  m.copy.source = parent ? parent->copy.source : std::string(root);
  m.copy.workspace = std::string(workspace);
  // If "/r/src" was selected in a repository at "/r" and the workspace is "/w", relative is "src"
  // and the cwd becomes "/w/src".
  m.copy.cwd = join_relative(workspace, relative);
  m.copy.status = CopyStatus::Preparing;
  m.copy.backing.v = Backing::Legacy{};
  m.limits = store.limits();
  m.source_id = parent ? parent->source_id : source_id;
  if (parent) {
    m.baseline = parent->baseline;
    m.directories = parent->directories;
    // The parent's identity was required above, so it can be dereferenced here. The commit stays
    // empty until populate_copy has made the parent's snapshot.
    m.fork = ForkBase{parent->copy.id, *parent->workspace_id, {}, {}, ""};
  }
  // With this first write the copy appears in list_copies as Preparing, so another preparation
  // already sees its workspace path and keeps away from it.
  if (auto w = write_manifest(store, owner->get(), m); !w) return std::unexpected(w.error());

  auto populated = populate_copy(ctx);
  if (populated) return m.copy;

  if (!parent) {
    auto src = open_dir_path(root);
    // Only when the source has no ".git" of its own is the workspace's repository removed after a
    // failure. If has_git_entry itself fails, value_or(true) leaves that repository where it is.
    const bool source_has_git = src && has_git_entry(src->dir.get()).value_or(true);
    if (!source_has_git) (void)remove_private_git(workspace);
  }
  // The failure is kept in the manifest and also returned together with the id, so the caller can
  // still find the failed copy and discard it. If the manifest cannot be written either, the
  // message carries both errors.
  std::string message = populated.error().display();
  m.copy.status = CopyStatus::PrepareFailed;
  m.copy.last_error = message;
  if (auto w = write_manifest(store, owner->get(), m); !w) {
    message = fmt::format("{}; could not persist failure: {}", message, w.error().display());
  }
  return std::unexpected(StoreError::preparation(id, message));
}

}  // namespace

// Finds the root that the selected folder belongs to and copies that whole root; the folder's
// place below it only decides the cwd. The checks here concern what may be selected, while
// overlaps with the store or with other copies are left to prepare_copy_at.
[[nodiscard]] std::expected<WorkingCopy, StoreError> prepare_copy(const CopyStore& store, std::string_view source,
                                                    std::string_view workspace, std::string_view label) {
  auto parts = split_absolute_path(source);
  if (!parts) return std::unexpected(parts.error());
  // Each component is tested, so a folder deeper inside the metadata, such as "/r/.git/hooks", is
  // refused as well.
  for (const std::string& part : *parts) {
    if (is_git_name(part)) {
      return std::unexpected(StoreError::unsafe_path("selected source is repository metadata"));
    }
  }
  auto repo_root = locate_source_root(source, store.root());
  if (!repo_root) return std::unexpected(repo_root.error());
  // Only a plain folder, which is its own root and has no ".git", is refused for a secret name
  // anywhere on its path. A repository may lie below such a folder, and so may a folder selected
  // inside a repository.
  if (os::same_path(*repo_root, source)) {
    auto opened = open_dir_path(source);
    if (!opened) return std::unexpected(opened.error());
    auto git = stat_at_nofollow(opened->dir.get(), ".git");
    if (!git) return std::unexpected(git.error());
    if (!*git && std::any_of(parts->begin(), parts->end(), [](const std::string& p) { return is_secret_name(p); })) {
      return std::unexpected(StoreError::unsafe_path("selected source lies inside a secret directory"));
    }
  }
  auto relative = relative_below(source, *repo_root);
  if (!relative) return std::unexpected(StoreError::unsafe_path("selected folder escaped repository"));
  return prepare_copy_at(store, *repo_root, workspace, nullptr, *relative, label);
}

// The parent must be Ready, not legacy, still the recorded folder and on its own branch before a
// fork is begun. Its cwd carries over: with the parent's workspace "/p" and cwd "/p/src", the fork
// at "/w" gets "/w/src". The manifest passed by pointer is local and lives until prepare_copy_at
// has returned.
[[nodiscard]] std::expected<WorkingCopy, StoreError> fork_copy(const CopyStore& store, std::string_view parent_id,
                                                 std::string_view workspace, std::string_view label) {
  auto parent = open_manifest(store, parent_id);
  if (!parent) return std::unexpected(parent.error());
  if (auto w = require_writable_copy(*parent); !w) return std::unexpected(w.error());
  auto pid = require_workspace_id(*parent);
  if (!pid) return std::unexpected(pid.error());
  if (auto o = open_verified_dir(parent->copy.workspace, *pid); !o) return std::unexpected(o.error());
  if (auto b = ensure_on_branch(parent->copy.workspace, parent->copy.branch); !b) return std::unexpected(b.error());
  auto relative = relative_below(parent->copy.cwd, parent->copy.workspace);
  if (!relative) return std::unexpected(StoreError::state("invalid parent cwd"));
  return prepare_copy_at(store, parent->copy.workspace, workspace, &*parent, *relative, label);
}

// --- Reviewing -----------------------------------------------------------------------------

namespace {

// The copy's state a review may be frozen from: writable, with no apply
// begun and its workspace the one recorded.
[[nodiscard]] std::expected<void, StoreError> check_reviewable(const OpenCopy& copy) {
  const Manifest& m = copy.manifest;
  if (auto w = require_writable_copy(m); !w) return std::unexpected(w.error());
  auto journal = stat_at_nofollow(copy.dir.get(), kJournalFile);
  if (!journal) return std::unexpected(journal.error());
  // The mere presence of the journal is enough to refuse; its content is not read here.
  if (*journal) {
    return std::unexpected(StoreError::state("an apply attempt already started; reopen the store to recover"));
  }
  auto ws_id = require_workspace_id(m);
  if (!ws_id) return std::unexpected(ws_id.error());
  if (auto w = open_verified_dir(m.copy.workspace, *ws_id); !w) return std::unexpected(w.error());
  return {};
}

}  // namespace

// First of three steps. The descriptors and the manifest move into the result, so freeze_review
// can do the long work without the store. The manifest kept here is also what end_review compares
// with the copy's state at that later time.
[[nodiscard]] std::expected<ReviewFreeze, StoreError> begin_review(const CopyStore& store, std::string_view id) {
  auto copy = open_copy(store, id);
  if (!copy) return std::unexpected(copy.error());
  if (auto ok = check_reviewable(*copy); !ok) return std::unexpected(ok.error());
  auto objects = open_dir_at(copy->dir.get(), kObjectsDir);
  if (!objects) return std::unexpected(objects.error());
  ReviewFreeze freeze;
  freeze.dir = std::move(copy->dir);
  freeze.objects = std::move(*objects);
  freeze.manifest = std::move(copy->manifest);
  return freeze;
}

// Commits the workspace's present files, builds the review between the copy's base and that
// commit, and stores it as a new file. The manifest is not touched, so when a step fails the
// review named before remains the current one.
[[nodiscard]] std::expected<void, StoreError> freeze_review(ReviewFreeze& freeze) {
  const Manifest& m = freeze.manifest;
  auto snapshot = commit_review_snapshot(m.copy.workspace, m.copy.base, "Zintu review snapshot", left_out_of(m.copy),
                                         freeze.dir.get());
  if (!snapshot) return std::unexpected(snapshot.error());
  auto review = build_review(m.copy.workspace, m.copy.id, m.copy.base, snapshot->commit, freeze.objects.get(), m.limits,
                             snapshot->blobs);
  if (!review) return std::unexpected(review.error());
  for (std::string& note : snapshot->notes) review->notices.push_back(std::move(note));
  if (auto r = save_review_ref(m.copy.workspace, *review); !r) return std::unexpected(r.error());
  const std::string json = encode_review(*review);
  // load_frozen_review reads with the same bound, so a review too large to be opened again is not
  // written.
  if (json.size() > kMetadataBound) return std::unexpected(StoreError::limit("review metadata"));
  // Under a name of its own that nothing reads until the manifest names it.
  if (auto c = create_new_file_at(freeze.dir.get(), fmt::format("review-{}.json", review->id), json, 0600); !c) {
    return std::unexpected(c.error());
  }
  // Set last, as the sign of success: end_review refuses a freeze that holds no review.
  freeze.review = std::move(*review);
  return {};
}

// Last of three steps, and the one that makes the review the copy's current one. The copy is
// opened and checked again because its status, journal or workspace may have changed since
// begin_review.
[[nodiscard]] std::expected<Review, StoreError> end_review(const CopyStore& store, ReviewFreeze freeze) {
  if (!freeze.review) return std::unexpected(StoreError::state("the review was not frozen"));
  const std::string file = fmt::format("review-{}.json", freeze.review->id);
  // A review refused here is never named: its file goes.
  const auto refused = [&](StoreError error) {
    (void)::unlinkat(freeze.dir.get(), file.c_str(), 0);
    return std::unexpected(std::move(error));
  };
  auto copy = open_copy(store, freeze.manifest.copy.id);
  if (!copy) return refused(copy.error());
  if (auto ok = check_reviewable(*copy); !ok) return refused(ok.error());
  // What the review was made from must still be the copy's: another review
  // named meanwhile, or a copy made anew, makes this one stale.
  const Manifest& was = freeze.manifest;
  Manifest& m = copy->manifest;
  // If two reviews begin while none is named and the first one ends, the manifest then names the
  // first. The second still remembers that none was named, is refused here, and its file is
  // removed.
  if (m.copy.review_id != was.copy.review_id || m.copy.base != was.copy.base ||
      m.copy.workspace != was.copy.workspace || m.workspace_id != was.workspace_id) {
    return refused(StoreError::state("the copy changed while its review was made; review it again"));
  }
  const Review& review = *freeze.review;
  m.copy.review_id = review.id;
  m.copy.last_error.reset();
  // Unlike the refusals above, a failed write keeps the review's file. Should the new manifest
  // have reached the disk despite the error, removing the file would leave it naming a review that
  // is gone.
  if (auto w = write_manifest(store, copy->dir.get(), m); !w) return std::unexpected(w.error());
  return std::move(*freeze.review);
}

[[nodiscard]] std::expected<Review, StoreError> review_copy(const CopyStore& store, std::string_view id) {
  auto freeze = begin_review(store, id);
  if (!freeze) return std::unexpected(freeze.error());
  if (auto made = freeze_review(*freeze); !made) return std::unexpected(made.error());
  return end_review(store, std::move(*freeze));
}

[[nodiscard]] std::expected<std::string, StoreError> read_frozen_object(int objects_dir, const FileVersion& version,
                                                          std::uint64_t limit) {
  // Checked before the open, because the hash is used as the file's name in the objects folder.
  if (auto v = validate_file_version(version, limit); !v) return std::unexpected(v.error());
  auto read = open_regular_file_at(objects_dir, version.sha256, version.sha256, limit);
  if (!read) return std::unexpected(read.error());
  // An object is stored under the hash of its content, so hashing what was read shows whether it
  // was altered. The length is compared as well, since it is a separate field of the version.
  if (sha256_hex(read->content) != version.sha256 || read->content.size() != version.bytes) {
    return std::unexpected(StoreError::state("frozen object hash/length mismatch"));
  }
  return std::move(read->content);
}

// --- Frozen review access -----------------------------------------------------------------

[[nodiscard]] std::expected<ChangeKind, StoreError> change_kind_of(const std::optional<FileVersion>& base,
                                                     const std::optional<FileVersion>& updated) {
  // A change needs at least one side. Two sides mean Modified even when they are equal;
  // load_frozen_review refuses that case itself.
  if (base && !updated) return ChangeKind::Removed;
  if (base && updated) return ChangeKind::Modified;
  if (updated) return ChangeKind::Added;
  return std::unexpected(StoreError::state("empty change"));
}

// Opens only the review that the manifest names at present, so an older review's file is refused
// even if it is still there. The decoded content is then checked against the manifest. Version 1
// is compared with the recorded file versions, version 2 with the base commit and the form of Git
// blob versions.
[[nodiscard]] std::expected<Review, StoreError> load_frozen_review(int owner_dir, const Manifest& m, std::string_view review_id) {
  if (auto v = validate_copy_id(review_id); !v) return std::unexpected(v.error());
  if (!m.copy.review_id || *m.copy.review_id != review_id) {
    return std::unexpected(StoreError::state("review is stale or does not belong to this copy"));
  }
  const std::string name = fmt::format("review-{}.json", review_id);
  auto read = open_regular_file_at(owner_dir, name, name, kMetadataBound);
  if (!read) return std::unexpected(read.error());
  auto review = decode_review(read->content);
  if (!review) return std::unexpected(review.error());
  const auto mismatch = [] { return std::unexpected(StoreError::state("review identity or size mismatch")); };
  if (review->id != review_id || review->copy_id != m.copy.id) return mismatch();
  if (m.version == 1 && review->changes.size() > 2 * m.limits.max_entries) return mismatch();
  if (m.version == 2 && review->base != m.copy.base) return std::unexpected(StoreError::state("review baseline mismatch"));

  const auto baseline_refused = [] { return std::unexpected(StoreError::state("review does not match its baseline")); };
  const auto git_blob = [](const FileVersion& v) {
    const bool hex = v.sha256.size() == 64 && std::all_of(v.sha256.begin(), v.sha256.end(), [](char c) {
                       return std::isxdigit(static_cast<unsigned char>(c)) != 0;
                     });
    // Git records only these modes among files: 0644 and 0755 for regular ones, 0120000 for a
    // symbolic link and 0160000 for a submodule.
    return hex && (v.mode == 0644 || v.mode == 0755 || v.mode == 0120000 || v.mode == 0160000);
  };
  std::set<std::string> seen;
  std::uint64_t updated_bytes = 0;
  std::uint64_t diff_bytes = 0;
  for (const Change& change : review->changes) {
    if (auto v = validate_store_path(change.path, m.version); !v) return std::unexpected(v.error());
    // Paths must be unique, because read_review_file and select_review_changes find a change by
    // its path alone.
    if (!seen.insert(change.path).second) return baseline_refused();
    if (m.version == 1) {
      auto it = m.baseline.find(change.path);
      // A change with an old side needs the same version in the baseline, while an added file must
      // be absent from it. An addition at a path the baseline already has is therefore refused.
      if (change.base ? (it == m.baseline.end() || it->second != *change.base) : it != m.baseline.end()) {
        return baseline_refused();
      }
    }
    auto kind = change_kind_of(change.base, change.updated);
    if (!kind) return std::unexpected(kind.error());
    // The stored kind must agree with the one derived from the two sides, and a modification must
    // really change something.
    if (*kind != change.kind || (change.base && change.updated && *change.base == *change.updated)) {
      return baseline_refused();
    }
    if (m.version == 2) {
      bool special = false;
      for (const auto* v : {&change.base, &change.updated}) {
        if (!*v) continue;
        if (!git_blob(**v)) return std::unexpected(StoreError::state("invalid Git blob version"));
        // Octal 010000 lies just above all permission bits, so 0755 stays below it while 0120000
        // and 0160000 do not. One such side is enough: a regular file turned into a symbolic link
        // must be marked notice_only.
        special = special || (*v)->mode >= 010000;
      }
      if (change.notice_only != special) return std::unexpected(StoreError::state("invalid symlink/submodule notice"));
    }
    if (m.version == 1 && change.updated) {
      if (auto v = validate_file_version(*change.updated, m.limits.max_file_bytes); !v) return std::unexpected(v.error());
    }
    if (change.updated) updated_bytes += change.updated->bytes;
    diff_bytes += change.diff.size();
  }
  // The limit on diff bytes holds for both versions, the total of the new files for version 1
  // only.
  if ((m.version == 1 && updated_bytes > m.limits.max_total_bytes) || diff_bytes > m.limits.max_diff_bytes) {
    return std::unexpected(StoreError::limit("review bytes"));
  }
  return std::move(*review);
}

// The result keeps the frozen review's id and the order of its changes, whatever order the paths
// are given in. Changes not selected are listed as skipped, so an empty selection skips them all.
// The sets hold views into the two arguments, which outlive them.
[[nodiscard]] std::expected<ReviewSelection, StoreError> select_review_changes(const Review& review,
                                                                 const std::vector<std::string>& paths) {
  std::set<std::string_view> reviewed;
  for (const Change& c : review.changes) reviewed.insert(c.path);
  std::set<std::string_view> wanted;
  for (const std::string& p : paths) {
    // The second test fails when a path is given twice, because inserting it again adds nothing.
    if (!reviewed.contains(p) || !wanted.insert(p).second) {
      return std::unexpected(StoreError::state("selected paths must be unique members of the frozen review"));
    }
  }
  // The review's own members, not a copy of all its changes only to drop them.
  ReviewSelection out;
  out.review.id = review.id;
  out.review.copy_id = review.copy_id;
  out.review.base = review.base;
  out.review.snapshot = review.snapshot;
  out.review.notices = review.notices;
  out.review.changes.reserve(wanted.size());
  for (const Change& c : review.changes) {
    if (wanted.contains(c.path)) {
      out.review.changes.push_back(c);
    } else {
      out.skipped.push_back(c.path);
    }
  }
  return out;
}

[[nodiscard]] std::expected<Review, StoreError> read_review(const CopyStore& store, std::string_view id, std::string_view review_id) {
  auto copy = open_copy(store, id);
  if (!copy) return std::unexpected(copy.error());
  return load_frozen_review(copy->dir.get(), copy->manifest, review_id);
}

// The path only picks a change out of the frozen review; the content is then found through that
// change's recorded version. The workspace is not read, so later edits there do not show.
[[nodiscard]] std::expected<std::optional<std::string>, StoreError> read_review_file(const CopyStore& store, std::string_view id,
                                                                       std::string_view review_id,
                                                                       std::string_view path) {
  if (auto v = validate_relative_path(path); !v) return std::unexpected(v.error());
  auto copy = open_copy(store, id);
  if (!copy) return std::unexpected(copy.error());
  auto review = load_frozen_review(copy->dir.get(), copy->manifest, review_id);
  if (!review) return std::unexpected(review.error());
  auto it = std::find_if(review->changes.begin(), review->changes.end(), [&](const Change& c) { return c.path == path; });
  if (it == review->changes.end()) return std::unexpected(StoreError::state("path is not in this review"));
  auto objects = open_dir_at(copy->dir.get(), kObjectsDir);
  if (!objects) return std::unexpected(objects.error());
  // A removed file has no new content, which is a valid answer and not an error. It is given as an
  // empty optional, so it differs from a file that is present but empty.
  if (!it->updated) return std::optional<std::string>();
  auto bytes = copy->manifest.version == 2
                   ? read_snapshot_blob(objects->get(), *it->updated, it->updated->bytes)
                   : read_frozen_object(objects->get(), *it->updated, copy->manifest.limits.max_file_bytes);
  if (!bytes) return std::unexpected(bytes.error());
  return std::optional<std::string>(std::move(*bytes));
}

// --- Workspace checks ------------------------------------------------------------------------

namespace {

// Common gate for open_workspace and check_workspace: the copy is writable, the folder is the
// recorded one, and it passes the private directory check. Further checks use the returned
// descriptor, so they examine the same folder.
[[nodiscard]] std::expected<UniqueFd, StoreError> open_checked_workspace(const Manifest& m) {
  if (auto w = require_writable_copy(m); !w) return std::unexpected(w.error());
  auto id = require_workspace_id(m);
  if (!id) return std::unexpected(id.error());
  auto ws = open_verified_dir(m.copy.workspace, *id);
  if (!ws) return std::unexpected(ws.error());
  if (auto c = check_private_owner_dir(ws->get()); !c) return std::unexpected(c.error());
  return std::move(*ws);
}

// A cwd on another device than the workspace means that something is mounted between the two, and
// its files would not be the copy's own.
[[nodiscard]] std::expected<void, StoreError> check_cwd_device(const Manifest& m, int workspace) {
  auto cwd = open_dir_path(m.copy.cwd);
  if (!cwd) return std::unexpected(cwd.error());
  auto a = fd_identity(cwd->dir.get());
  if (!a) return std::unexpected(a.error());
  auto b = fd_identity(workspace);
  if (!b) return std::unexpected(b.error());
  if (a->dev != b->dev) return std::unexpected(StoreError::unsafe_path("cwd mount boundary"));
  return {};
}

}  // namespace

// Besides the common gate, this needs a valid private repository and a cwd that can be opened on
// the workspace's device. check_workspace asks for neither.
[[nodiscard]] std::expected<WorkingCopy, StoreError> open_workspace(const CopyStore& store, std::string_view id) {
  auto m = open_manifest(store, id);
  if (!m) return std::unexpected(m.error());
  auto ws = open_checked_workspace(*m);
  if (!ws) return std::unexpected(ws.error());
  if (auto g = validate_private_git_dir(ws->get()); !g) return std::unexpected(g.error());
  if (auto c = check_cwd_device(*m, ws->get()); !c) return std::unexpected(c.error());
  return std::move(m->copy);
}

[[nodiscard]] std::expected<void, StoreError> check_workspace(const CopyStore& store, std::string_view id) {
  auto m = open_manifest(store, id);
  if (!m) return std::unexpected(m.error());
  auto ws = open_checked_workspace(*m);
  if (!ws) return std::unexpected(ws.error());
  return {};
}

// Admits Applied and Collected copies besides Ready ones, so it cannot use the gate for writable
// copies and repeats the folder checks with its own list of states.
[[nodiscard]] std::expected<WorkingCopy, StoreError> open_history_workspace(const CopyStore& store, std::string_view id) {
  auto m = open_manifest(store, id);
  if (!m) return std::unexpected(m.error());
  const CopyStatus s = m->copy.status;
  if (std::holds_alternative<Backing::Legacy>(m->copy.backing.v) ||
      !(s == CopyStatus::Ready || s == CopyStatus::Applied || s == CopyStatus::Collected)) {
    return std::unexpected(StoreError::state("This workspace only offers Review history"));
  }
  auto wid = require_workspace_id(*m);
  if (!wid) return std::unexpected(wid.error());
  auto ws = open_verified_dir(m->copy.workspace, *wid);
  if (!ws) return std::unexpected(ws.error());
  if (auto c = check_owner_stat(ws->get()); !c) return std::unexpected(c.error());
  if (auto g = validate_private_git_dir(ws->get()); !g) return std::unexpected(g.error());
  // validate_manifest tests this for version 2 only, and this function does not itself refuse
  // version 1.
  if (!os::path_within(m->copy.cwd, m->copy.workspace)) {
    return std::unexpected(StoreError::unsafe_path("cwd escaped the workspace"));
  }
  if (auto c = check_cwd_device(*m, ws->get()); !c) return std::unexpected(c.error());
  return std::move(m->copy);
}

// --- Reconnection ------------------------------------------------------------------------------

[[nodiscard]] std::expected<void, StoreError> reconnect_copy(const CopyStore& store, std::string_view id,
                                               const WorkspaceReconnection& confirmation) {
  // Records a new folder identity for the copy after the caller has confirmed what
  // inspect_reconnection returned. The candidate is worked out afresh and must still match the
  // confirmed path and token. A receipt is kept beside the manifest, so the same confirmation sent
  // again succeeds without more writes.
  auto copy = open_copy(store, id);
  if (!copy) return std::unexpected(copy.error());
  Manifest& m = copy->manifest;
  auto present = stat_at_nofollow(copy->dir.get(), kReconnectionFile);
  if (!present) return std::unexpected(present.error());
  if (*present) {
    auto read = open_regular_file_at(copy->dir.get(), kReconnectionFile, kReconnectionFile, kMetadataBound);
    if (!read) return std::unexpected(read.error());
    auto receipt = decode_receipt(read->content);
    if (!receipt) return std::unexpected(receipt.error());
    std::string current;
    if (auto w = write_manifest_json(m, current); !w) return std::unexpected(w.error());
    // The receipt counts only for the same confirmation and a manifest that still has the recorded
    // hash. If an earlier call stopped between its two writes, the receipt holds the hash of a
    // manifest that never landed, the test fails, and the reconnection is done again. This needs
    // write_manifest_json to give the same text for the same manifest.
    if (os::same_path(receipt->expected.workspace, confirmation.workspace) &&
        receipt->expected.token == confirmation.token && receipt->manifest == sha256_hex(current)) {
      auto ws = open_workspace(store, id);
      if (!ws) return std::unexpected(ws.error());
      return {};
    }
  }
  auto candidate = prepare_workspace_reconnection(m);
  if (!candidate) return std::unexpected(candidate.error());
  if (!os::same_path(candidate->second.workspace, confirmation.workspace) ||
      candidate->second.token != confirmation.token) {
    return std::unexpected(StoreError::state("The folder changed after confirmation; check it again"));
  }
  auto identity = fd_identity(candidate->first.get());
  if (!identity) return std::unexpected(identity.error());
  // The recorded path must lead to the very folder that was examined, because later operations
  // open the workspace by that path.
  if (auto again = open_verified_dir(m.copy.workspace, *identity); !again) return std::unexpected(again.error());
  m.workspace_id = *identity;
  std::string manifest_json;
  if (auto w = write_manifest_json(m, manifest_json); !w) return std::unexpected(w.error());
  std::string receipt_json;
  if (auto w = write_receipt_json(Receipt{confirmation, sha256_hex(manifest_json)}, receipt_json); !w) {
    return std::unexpected(w.error());
  }
  // The receipt goes first. In the opposite order, a stop between the writes would leave a
  // reconnected manifest without a receipt, and a repeated confirmation could not be recognised as
  // already done.
  if (auto w = write_file_atomically_at(copy->dir.get(), kReconnectionFile, receipt_json); !w) return w;
  return write_manifest(store, copy->dir.get(), m);
}

// Writes nothing and drops the opened folder. The value returned is the one the caller has to hand
// back to reconnect_copy.
[[nodiscard]] std::expected<WorkspaceReconnection, StoreError> inspect_reconnection(const CopyStore& store, std::string_view id) {
  auto m = open_manifest(store, id);
  if (!m) return std::unexpected(m.error());
  auto candidate = prepare_workspace_reconnection(*m);
  if (!candidate) return std::unexpected(candidate.error());
  return std::move(candidate->second);
}

// --- Discard and inspection -------------------------------------------------------------------

namespace {

// Discard and deletion refuse these states, since an operation may still be using the workspace.
// PrepareFailed is not among them, so a failed copy can be cleared away.
bool unfinished(CopyStatus s) {
  return s == CopyStatus::Preparing || s == CopyStatus::Applying || s == CopyStatus::Merging;
}

bool has_hidden_component(std::string_view path) {
  for (std::string_view part : os::path_components(path)) {
    if (is_secret_name(part) || is_skipped_dir_name(part)) return true;
  }
  return false;
}

}  // namespace

// Gives up the workspace but keeps the owner directory with its manifest and reviews. The result
// is what finish_private_deletion still has to remove; an empty one means that nothing is left to
// do.
[[nodiscard]] std::expected<PendingDeletion, StoreError> begin_discard_workspace(const CopyStore& store, std::string_view id) {
  auto copy = open_copy(store, id);
  if (!copy) return std::unexpected(copy.error());
  Manifest& m = copy->manifest;
  if (unfinished(m.copy.status)) return std::unexpected(StoreError::state("workspace has an unfinished operation"));
  // What its replays found serves no later one.
  forget_replayed(store.replay_memory(), id);
  const auto mark_discarded = [&]() -> std::expected<void, StoreError> {
    // Each path below writes this status only after the workspace has left its place. When an
    // earlier step fails, the old status stays and the discard can be tried again.
    m.copy.status = CopyStatus::Discarded;
    m.copy.last_error.reset();
    return write_manifest(store, copy->dir.get(), m);
  };
  struct stat st;
  // With no entry at the path there is nothing to verify or move. A repeated call also ends up
  // here when the folder was moved aside before but the status could not be written.
  if (::lstat(m.copy.workspace.c_str(), &st) != 0) {
    if (auto w = mark_discarded(); !w) return std::unexpected(w.error());
    return PendingDeletion{};
  }
  auto wid = require_workspace_id(m);
  if (!wid) return std::unexpected(wid.error());
  if (auto ws = open_verified_dir(m.copy.workspace, *wid); !ws) return std::unexpected(ws.error());
  auto parent = open_parent_dir(m.copy.workspace);
  if (!parent) return std::unexpected(parent.error());
  const int parent_fd = parent->first.dir.get();
  const std::string& name = parent->second;
  // Moved aside under the name the copy's deletion looks for, the folder is
  // no longer the copy's workspace: the copy is Discarded from here on.
  const std::string deleting = fmt::format(".deleting-{}", m.copy.id);
  // The rename stays within one parent directory, and RENAME_NOREPLACE makes it fail when the
  // target name exists, so a folder left from an earlier attempt is not replaced.
  if (::renameat2(parent_fd, name.c_str(), parent_fd, deleting.c_str(), RENAME_NOREPLACE) == 0) {
    if (auto s = fsync_dir(parent_fd); !s) return std::unexpected(s.error());
    // Opened a second time because inspect_pending_deletion takes over the descriptor it is given,
    // and the first one still belongs to this function.
    auto again = open_parent_dir(m.copy.workspace);
    if (!again) return std::unexpected(again.error());
    auto pending = inspect_pending_deletion(std::move(again->first.dir), deleting);
    if (!pending) return std::unexpected(pending.error());
    // Another folder could have taken the name between the identity check and the rename. What was
    // moved must be the recorded workspace before it is handed on for removal.
    if (!pending->pending || pending->identity != *wid) {
      return std::unexpected(StoreError::unsafe_path("workspace changed during deletion"));
    }
    if (auto w = mark_discarded(); !w) return std::unexpected(w.error());
    return std::move(*pending);
  }
  // errno must still be the one from renameat2, so no other call may come between the two.
  if (errno != EXDEV && errno != EBUSY) return std::unexpected(StoreError::io(errno));
  // A workspace that is a mount point of its own is removed where it is.
  auto parent_id = fd_identity(parent_fd);
  if (!parent_id) return std::unexpected(parent_id.error());
  if (auto r = remove_tree(parent_fd, name, parent_id->dev, *wid); !r) return std::unexpected(r.error());
  if (auto s = fsync_dir(parent_fd); !s) return std::unexpected(s.error());
  if (auto w = mark_discarded(); !w) return std::unexpected(w.error());
  // The removal has already been completed within this call, so no second phase is handed back.
  return PendingDeletion{};
}

[[nodiscard]] std::expected<void, StoreError> discard_workspace(const CopyStore& store, std::string_view id) {
  auto pending = begin_discard_workspace(store, id);
  if (!pending) return std::unexpected(pending.error());
  return finish_private_deletion(std::move(*pending));
}

// Counts the files that Git reports as changed or untracked, with a rename as one. Files left out
// when the copy was made do not count, nor do untracked ones under secret or skipped names.
[[nodiscard]] std::expected<std::uint64_t, StoreError> count_workspace_changes(const CopyStore& store, std::string_view id) {
  auto m = open_manifest(store, id);
  if (!m) return std::unexpected(m.error());
  if (auto w = require_writable_copy(*m); !w) return std::unexpected(w.error());
  auto wid = require_workspace_id(*m);
  if (!wid) return std::unexpected(wid.error());
  auto ws = open_verified_dir(m->copy.workspace, *wid);
  if (!ws) return std::unexpected(ws.error());
  if (auto g = validate_private_git_dir(ws->get()); !g) return std::unexpected(g.error());
  // A status may run a clean filter on files whose stat changed; the
  // attributes file turns every filter off first.
  if (auto a = write_git_attributes(m->copy.workspace); !a) return std::unexpected(a.error());
  // The first option keeps status from rewriting the index just to refresh it. With -z, records
  // end in NUL and paths are not quoted, and --untracked-files=all names each file where a whole
  // new folder would otherwise be one entry.
  auto out = run_git_ok(m->copy.workspace, {"--no-optional-locks", "status", "--porcelain", "-z",
                                            "--untracked-files=all", "--ignore-submodules=all"});
  if (!out) return std::unexpected(out.error());
  const PathSet left = left_out_of(m->copy);
  std::vector<std::string_view> records;
  std::string_view rest = *out;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\0');
    records.push_back(rest.substr(0, end));
    // Output normally ends in NUL, which leaves rest empty and adds no blank record. A tail
    // without NUL has already been added as the last record.
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  std::uint64_t count = 0;
  for (std::size_t i = 0; i < records.size(); ++i) {
    const std::string_view record = records[i];
    // A record is two status letters, a space and a path, so four bytes is the least: " M a.txt"
    // has its path from offset 3.
    if (record.size() < 4) return std::unexpected(StoreError::git("invalid status record"));
    const std::string_view path = record.substr(3);
    if (!os::is_valid_utf8(path)) return std::unexpected(StoreError::unsafe_path("non-UTF-8 status path"));
    if (auto v = validate_relative_path(path); !v) return std::unexpected(v.error());
    const bool untracked = record[0] == '?' && record[1] == '?';
    // A file left out of the copy is missing from the workspace, not removed.
    const bool left_out = record[1] == 'D' && left.contains(std::string(path));
    // The test for hidden names applies to untracked files only; a tracked file under such a name
    // still counts.
    if (!left_out && (!untracked || !has_hidden_component(path))) ++count;
    // With -z, a rename or copy is followed by a record holding just the old path. For "R
    // new.txt" and then "old.txt" the second is stepped over, since it has no status letters and
    // would be misread as an entry.
    if (record[0] == 'R' || record[0] == 'C' || record[1] == 'R' || record[1] == 'C') {
      if (i + 1 >= records.size()) return std::unexpected(StoreError::git("missing rename source"));
      ++i;
    }
  }
  return count;
}

// True means the path leads to another folder than the recorded one, which is the situation
// reconnect_copy settles. A missing folder is an error and not a true answer. Legacy copies and
// those not Ready give false once the folder's owner and mode have passed.
[[nodiscard]] std::expected<bool, StoreError> workspace_replaced(const CopyStore& store, std::string_view id) {
  auto m = open_manifest(store, id);
  if (!m) return std::unexpected(m.error());
  auto ws = open_dir_path(m->copy.workspace);
  if (!ws) return std::unexpected(ws.error());
  if (auto c = check_owner_stat(ws->dir.get()); !c) return std::unexpected(c.error());
  if (m->version == 2 && !std::holds_alternative<Backing::Legacy>(m->copy.backing.v) &&
      m->copy.status == CopyStatus::Ready) {
    auto wid = require_workspace_id(*m);
    if (!wid) return std::unexpected(wid.error());
    return ws->chain.back() != *wid;
  }
  return false;
}

// --- Deletion ------------------------------------------------------------------------------

[[nodiscard]] std::expected<void, StoreError> delete_copy(const CopyStore& store, std::string_view id,
                                            const std::optional<std::string>& storage) {
  auto pending = begin_delete_copy(store, id, storage);
  if (!pending) return std::unexpected(pending.error());
  return finish_private_deletion(std::move(*pending));
}

// Deals with the workspace first, then renames the owner directory to its ".deleting-" name and
// returns it for the second phase. A call repeated after that rename finds no entry under the id
// and takes up the pending folder. With storage given, the workspace must lie directly in that
// private folder.
[[nodiscard]] std::expected<PendingDeletion, StoreError> begin_delete_copy(const CopyStore& store, std::string_view id,
                                                             const std::optional<std::string>& storage) {
  if (auto v = validate_copy_id(id); !v) return std::unexpected(v.error());
  if (auto v = verify_store_root(store); !v) return std::unexpected(v.error());
  forget_replayed(store.replay_memory(), id);
  const std::string deleting = fmt::format(".deleting-{}", id);
  auto entry = stat_at_nofollow(store.root_dir(), id);
  if (!entry) return std::unexpected(entry.error());
  if (*entry) {
    auto copy = open_copy(store, id);
    if (!copy) return std::unexpected(copy.error());
    const Manifest& m = copy->manifest;
    if (unfinished(m.copy.status)) return std::unexpected(StoreError::state("workspace has an unfinished operation"));
    auto parent = open_parent_dir(m.copy.workspace);
    if (!parent) return std::unexpected(parent.error());
    const int parent_fd = parent->first.dir.get();
    const std::string& name = parent->second;
    if (storage) {
      const std::string parent_path = os::parent_path(m.copy.workspace).value_or("/");
      // The workspace's own name must be a valid copy id and its parent must be the storage folder
      // itself, not merely some folder above it.
      if (!validate_copy_id(name) || !os::same_path(parent_path, *storage)) {
        return std::unexpected(StoreError::unsafe_path("workspace is outside private storage"));
      }
      if (auto c = check_private_owner_dir(parent_fd); !c) return std::unexpected(c.error());
    }
    auto ws_entry = stat_at_nofollow(parent_fd, name);
    if (!ws_entry) return std::unexpected(ws_entry.error());
    if (!*ws_entry) {
      // A workspace on another file system whose in-place deletion was cut short.
      auto again = open_parent_dir(m.copy.workspace);
      if (!again) return std::unexpected(again.error());
      // begin_discard_workspace uses the same name, so a discarded workspace whose removal did not
      // finish is picked up here too.
      auto leftover = inspect_pending_deletion(std::move(again->first.dir), deleting);
      if (!leftover) return std::unexpected(leftover.error());
      if (auto f = finish_private_deletion(std::move(*leftover)); !f) return std::unexpected(f.error());
    } else {
      UniqueFd ws;
      // In private storage the placement checked above is enough, so a copy whose preparation
      // failed before an identity was recorded can be deleted as well. Elsewhere the recorded
      // identity is required.
      if (storage) {
        auto opened = open_dir_at(parent_fd, name);
        if (!opened) return std::unexpected(opened.error());
        ws = std::move(*opened);
      } else {
        auto wid = require_workspace_id(m);
        if (!wid) return std::unexpected(wid.error());
        auto opened = open_verified_dir(m.copy.workspace, *wid);
        if (!opened) return std::unexpected(opened.error());
        ws = std::move(*opened);
      }
      if (auto c = check_private_owner_dir(ws.get()); !c) return std::unexpected(c.error());
      auto ws_id = fd_identity(ws.get());
      if (!ws_id) return std::unexpected(ws_id.error());
      auto parent_id = fd_identity(parent_fd);
      if (!parent_id) return std::unexpected(parent_id.error());
      // A device other than the parent's marks a mount point. The other two tests keep the source
      // from being deleted along with the workspace, by identity and by path.
      if (ws_id->dev != parent_id->dev || *ws_id == m.source_id || os::path_within(m.copy.source, m.copy.workspace)) {
        return std::unexpected(StoreError::unsafe_path("workspace overlaps its source or a mount"));
      }
      auto owner_id = fd_identity(copy->dir.get());
      if (!owner_id) return std::unexpected(owner_id.error());
      if (owner_id->dev == ws_id->dev) {
        // Once the workspace lies inside the owner directory, the single rename of that directory
        // further down covers both. The two parents are flushed afterwards, because the entry
        // leaves one and enters the other.
        if (::renameat2(parent_fd, name.c_str(), copy->dir.get(), "workspace", RENAME_NOREPLACE) != 0) {
          return std::unexpected(StoreError::io(errno));
        }
        if (auto s = fsync_dir(parent_fd); !s) return std::unexpected(s.error());
        if (auto s = fsync_dir(copy->dir.get()); !s) return std::unexpected(s.error());
        auto moved = open_dir_at(copy->dir.get(), "workspace");
        if (!moved) return std::unexpected(moved.error());
        auto moved_id = fd_identity(moved->get());
        if (!moved_id) return std::unexpected(moved_id.error());
        // Compares the folder after the move with the one checked before it, since the rename went
        // by name and could have caught another folder.
        if (*moved_id != *ws_id) return std::unexpected(StoreError::unsafe_path("workspace changed during deletion"));
      } else {
        // The workspace lies on another file system than the store: it cannot
        // be renamed into the owner directory, so it is deleted in place, in
        // two phases under its own parent, before the copy itself goes.
        ws.reset();
        if (::renameat2(parent_fd, name.c_str(), parent_fd, deleting.c_str(), RENAME_NOREPLACE) != 0) {
          return std::unexpected(StoreError::io(errno));
        }
        if (auto s = fsync_dir(parent_fd); !s) return std::unexpected(s.error());
        auto again = open_parent_dir(m.copy.workspace);
        if (!again) return std::unexpected(again.error());
        auto inspected = inspect_pending_deletion(std::move(again->first.dir), deleting);
        if (!inspected) return std::unexpected(inspected.error());
        if (inspected->identity != *ws_id) {
          return std::unexpected(StoreError::unsafe_path("workspace changed during deletion"));
        }
        // Completed before the owner directory is renamed, because the manifest in there is what
        // leads a repeated call back to this folder if the removal is cut short.
        if (auto f = finish_private_deletion(std::move(*inspected)); !f) return std::unexpected(f.error());
      }
    }
    // After this rename the id no longer opens a copy. A failure before it leaves the manifest in
    // place, so the deletion can be started again from the id.
    if (::renameat2(store.root_dir(), std::string(id).c_str(), store.root_dir(), deleting.c_str(), RENAME_NOREPLACE) !=
        0) {
      return std::unexpected(StoreError::io(errno));
    }
    if (auto s = fsync_dir(store.root_dir()); !s) return std::unexpected(s.error());
  }
  // Opening "." gives a descriptor of its own for the pending deletion to take over, while the
  // store keeps the one it holds.
  auto root = open_dir_at(store.root_dir(), ".");
  if (!root) return std::unexpected(root.error());
  return inspect_pending_deletion(std::move(*root), deleting);
}

}  // namespace zintu::projects
