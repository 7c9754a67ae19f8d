/*
 * Turns the difference between two git revisions into a Review whose file contents are frozen as
 * files named by their SHA-256. build_review lists the changes with one raw diff, has freeze_blobs
 * write the blobs into the caller's blob directory, and then renders a diff or a notice for each
 * change. A single byte budget runs through the whole list, so earlier changes use it up first.
 * The blob directory's file system is synced after the last write and before the Review is
 * returned. save_review_ref is a separate step that takes the finished Review and records its
 * snapshot under a ref.
 */
#include "zintu/git/review.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <set>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "git/line_diff.h"
#include "zintu/filesystem/secrets.h"
#include "zintu/git/metadata.h"
#include "zintu/git/runner.h"
#include "zintu/json/uuid.h"
#include "zintu/os/io.h"
#include "zintu/os/utf8.h"

namespace zintu::projects {
namespace {

// Applies to the larger of the two sides. review_diff_text states this limit as 256 KiB in its
// message, so the two must change together.
constexpr std::size_t kLargestDiffSide = 262144;
constexpr std::size_t kContext = 3;
constexpr auto kDiffTime = std::chrono::milliseconds(100);
// review_diff_text sets aside this text's 45 bytes inside the budget. The leading newline ends a
// line that was cut in the middle.
constexpr std::string_view kTruncated = "\n[Diff truncated; frozen contents available]\n";
constexpr std::string_view kLinkNotice = "Symlink or submodule entry: shown for review, never applied.\n";
constexpr std::string_view kPreviewNotice = "File exceeds the preview size limit; diff and contents preview omitted.\n";

// Keeps what fits under its limit; a write that does not fit marks the buffer
// truncated and stops the writer.
class BoundedText : public TextSink {
 public:
  explicit BoundedText(std::size_t limit) : limit_(limit) {}
  // The held text stays within the limit, so the subtraction cannot wrap. With a limit of 10 and 8
  // bytes held, a write of 5 stores 2 and returns false. The cut counts bytes and may split a
  // UTF-8 character, which review_diff_text repairs afterwards.
  bool write(std::string_view bytes) override {
    const std::size_t room = limit_ - text_.size();
    if (bytes.size() <= room) {
      text_.append(bytes);
      return true;
    }
    text_.append(bytes.substr(0, room));
    truncated_ = true;
    return false;
  }
  std::string& text() { return text_; }
  bool truncated() const { return truncated_; }

 private:
  std::size_t limit_;
  std::string text_;
  bool truncated_ = false;
};

// At least three octal digits: mode 0644 gives "644" and mode 0 gives "000", while a side without
// a version gives "absent".
std::string mode_text(const std::optional<FileVersion>& v) {
  if (!v) return "absent";
  return fmt::format("{:03o}", v->mode);
}

// A label as a JSON string literal.
std::string json_label(std::string_view text) {
  std::string out = "\"";
  for (const char ch : text) {
    // Without the cast, a platform with signed char would see the bytes of a multi-byte UTF-8
    // character as negative numbers, and the control character test below would escape them.
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          out += fmt::format("\\u{:04x}", c);
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
  return out;
}

// Cuts whole characters off the end until the text fits `limit` bytes.
void cut_to(std::string& text, std::size_t limit) {
  // utf8_floor picks the cut at a character boundary, so the result may be a few bytes shorter
  // than the limit. Text that already fits is left alone.
  if (text.size() > limit) text.resize(os::utf8_floor(text, limit));
}

// Takes the notice's share out of the budget that all changes draw on. The text is cut to the
// budget first, so the subtraction stops at zero: with 10 bytes left, an ASCII notice keeps its
// first 10 and the budget becomes 0.
std::string notice_within(std::string_view notice, std::size_t& budget) {
  std::string text(notice);
  cut_to(text, budget);
  budget -= text.size();
  return text;
}

// One side of a change as the raw diff lists it: its git mode and object.
struct Side {
  std::uint32_t mode = 0;  // 0 when the path is absent on this side
  std::string object;
};

// Objects up to this size are read together, a batch at a time; a larger one
// is streamed into its file on its own.
constexpr std::uint64_t kBatchedObject = 16777216;
// Bounds the blob bytes asked for in one run, because run_git_ok holds the whole output in memory.
// Two objects of the largest batched size, 16 MiB each, still fit together.
constexpr std::uint64_t kBatchBytes = 33554432;

// Reads octal digits, so "100644" becomes 0100644 and "000000" becomes 0, the mark of an absent
// side. Empty text is an error and not zero.
[[nodiscard]] std::expected<std::uint32_t, StoreError> parse_mode(std::string_view text) {
  std::uint64_t mode = 0;
  if (text.empty()) return std::unexpected(StoreError::git("invalid tree mode"));
  for (const char c : text) {
    if (c < '0' || c > '7') return std::unexpected(StoreError::git("invalid tree mode"));
    mode = mode * 8 + static_cast<std::uint64_t>(c - '0');
    // Checked after each digit, so the value is at most 32 bits wide before it is multiplied by 8
    // and the 64-bit arithmetic cannot overflow.
    if (mode > UINT32_MAX) return std::unexpected(StoreError::git("invalid tree mode"));
  }
  return static_cast<std::uint32_t>(mode);
}

// The mask keeps the file type bits and drops the permissions: 0100644 gives 0100000, a regular
// file, and 0120000 is a symlink.
bool is_gitlink(std::uint32_t mode) { return (mode & 0170000) == 0160000; }
bool is_tree(std::uint32_t mode) { return (mode & 0170000) == 0040000; }

// A regular file keeps its permission bits alone, so 0100755 becomes 0755. Other types keep the
// full mode, for instance 0120000 for a symlink, and build_review tells the two groups apart by
// that size.
FileVersion frozen_version(std::string sha256, std::uint64_t bytes, std::uint32_t mode) {
  const std::uint32_t kept = (mode & 0170000) == 0100000 ? (mode & 0777) : mode;
  return FileVersion{std::move(sha256), bytes, kept};
}

// Writes the bytes under their digest (computed when not given). Nothing is
// synchronised here: the review syncs its blob directory's file system once,
// after the last blob.
[[nodiscard]] std::expected<FileVersion, StoreError> write_frozen_bytes(int blob_dir, std::string_view bytes,
                                                          std::uint32_t mode, std::string digest = {}) {
  // The bytes go under a temporary name first, so a file with a digest for its name appears
  // complete or not at all. A blob frozen twice replaces its file with the same content.
  const std::string temp = fmt::format(".blob-{}", new_id().to_string());
  const int raw = ::openat(blob_dir, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (raw < 0) return std::unexpected(StoreError::io(errno));
  UniqueFd fd(raw);
  // A digest passed in is used as it is, so it must belong to exactly these bytes: it becomes both
  // the file's name and the version's hash.
  if (digest.empty()) digest = sha256_hex(bytes);
  auto written = os::write_all(fd.get(), bytes);
  // Its write-out starts now, so that the one synchronisation at the end
  // finds most of the blobs already on their way to the disk.
  if (written) (void)::sync_file_range(fd.get(), 0, 0, SYNC_FILE_RANGE_WRITE);
  fd.reset();
  // The rename is tried only after a full write. Either failure ends up in written, so the one
  // branch below removes the temporary file for both.
  if (written && ::renameat(blob_dir, temp.c_str(), blob_dir, digest.c_str()) != 0) written = std::unexpected(errno);
  if (!written) {
    ::unlinkat(blob_dir, temp.c_str(), 0);
    return std::unexpected(StoreError::io(written.error()));
  }
  return frozen_version(std::move(digest), bytes.size(), mode);
}

// Streams one large blob into its file through git.
[[nodiscard]] std::expected<FileVersion, StoreError> write_frozen_stream(std::string_view workspace, int blob_dir,
                                                           std::string_view object, std::uint32_t mode) {
  // The digest is not known until the whole blob has arrived, so the file needs a temporary name
  // here too. It is opened for reading as well as writing because it is hashed afterwards.
  const std::string temp = fmt::format(".blob-{}", new_id().to_string());
  const int raw = ::openat(blob_dir, temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (raw < 0) return std::unexpected(StoreError::io(errno));
  UniqueFd fd(raw);
  // The steps run in a lambda so that each failure leaves through one place, where the temporary
  // file is unlinked.
  auto version = [&]() -> std::expected<FileVersion, StoreError> {
    // cat_blob_to_file takes ownership of the descriptor it gets and closes it, so it is given a
    // duplicate. Both share one file offset, which stands at the end after the copy, hence the
    // hash from the start.
    const int dup = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0);
    if (dup < 0) return std::unexpected(StoreError::io(errno));
    if (auto r = cat_blob_to_file(workspace, object, UniqueFd(dup)); !r) return std::unexpected(r.error());
    auto hash = hash_file_from_start(fd.get());
    if (!hash) return std::unexpected(hash.error());
    if (::renameat(blob_dir, temp.c_str(), blob_dir, hash->first.c_str()) != 0) {
      return std::unexpected(StoreError::io(errno));
    }
    return frozen_version(hash->first, hash->second, mode);
  }();
  if (!version) ::unlinkat(blob_dir, temp.c_str(), 0);
  return version;
}

// The sizes of the objects, from one "cat-file --batch-check".
[[nodiscard]] std::expected<std::map<std::string, std::uint64_t>, StoreError> object_sizes(
    std::string_view workspace, const std::vector<std::string>& objects) {
  std::string input;
  for (const std::string& o : objects) input.append(o).push_back('\n');
  // Git answers with one line per input line and in the same order, which lets the loop below pair
  // answers with objects by position.
  auto out = run_git_ok(workspace, {"cat-file", "--batch-check=%(objectname) %(objecttype) %(objectsize)"}, input);
  if (!out) return std::unexpected(out.error());
  std::map<std::string, std::uint64_t> sizes;
  std::string_view rest = *out;
  for (const std::string& o : objects) {
    const std::size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    const std::string expected = o + " blob ";
    // A missing object is answered with "<object> missing" and a tree with "<object> tree <size>".
    // Neither has the expected prefix, so both end the run here.
    if (!line.starts_with(expected)) return std::unexpected(StoreError::git(fmt::format("{}: not a blob", o)));
    std::uint64_t size = 0;
    const std::string_view digits = line.substr(expected.size());
    if (digits.empty()) return std::unexpected(StoreError::git("invalid object size"));
    for (const char c : digits) {
      if (c < '0' || c > '9' || size > UINT64_MAX / 10) return std::unexpected(StoreError::git("invalid object size"));
      size = size * 10 + static_cast<std::uint64_t>(c - '0');
    }
    sizes[o] = size;
  }
  return sizes;
}

// Contents kept from freezing for the diffs, up to this much; beyond it a
// diff reads its frozen file again.
constexpr std::uint64_t kKeptContents = 67108864;

// What freeze_blobs hands back. After success, versions has an entry for each wanted pair, while
// contents is a cache that may lack any of them, so a reader needs the frozen file as a fallback.
struct FrozenBlobs {
  std::map<std::pair<std::string, std::uint32_t>, FileVersion> versions;  // by object and git mode
  std::map<std::string, std::string> contents;                              // by SHA-256
  std::uint64_t kept = 0;

  // Content that does not fit is skipped without an error, and a later, smaller one can still get
  // in: with 60 MiB kept, 10 MiB is passed over and 3 MiB is then kept. Content already present is
  // not counted twice.
  void keep(const std::string& sha256, std::string_view bytes) {
    if (kept + bytes.size() > kKeptContents || contents.contains(sha256)) return;
    kept += bytes.size();
    contents.emplace(sha256, bytes);
  }
};

// Freezes every blob of `wanted` (object and git mode) into the blob
// directory: those the snapshot read itself from its copy of them, the
// other small ones read together through "cat-file --batch", a few at a
// time, each large one streamed on its own.
[[nodiscard]] std::expected<FrozenBlobs, StoreError> freeze_blobs(
    std::string_view workspace, int blob_dir, const std::set<std::pair<std::string, std::uint32_t>>& wanted,
    const SnapshotBlobs& known) {
  FrozenBlobs result;
  auto& frozen = result.versions;
  // The set is ordered by object and then mode, so lower_bound with mode 0 lands on the object's
  // first entry. A blob listed as both 0100644 and 0100755 yields two modes from one walk.
  const auto modes_of = [&](const std::string& object) {
    std::vector<std::uint32_t> modes;
    for (auto it = wanted.lower_bound({object, 0}); it != wanted.end() && it->first == object; ++it) {
      modes.push_back(it->second);
    }
    return modes;
  };
  std::vector<std::string> objects;
  for (const auto& [object, mode] : wanted) {
    // Equal objects are neighbours in the set, so a look at the last one collected is enough to
    // leave out repeats.
    if (!objects.empty() && objects.back() == object) continue;
    if (const auto it = known.find(object); it != known.end()) {
      // The mode passed here merely fills the returned version. The loop below makes a version for
      // each mode the diff really lists, all sharing this one file.
      auto v = write_frozen_bytes(blob_dir, it->second.content, 0100644, it->second.sha256);
      if (!v) return std::unexpected(v.error());
      result.keep(v->sha256, it->second.content);
      for (const std::uint32_t m : modes_of(object)) frozen[{object, m}] = frozen_version(v->sha256, v->bytes, m);
      continue;
    }
    objects.push_back(object);
  }
  // Without this return, git would be started with empty input even though the snapshot had
  // supplied every blob.
  if (objects.empty()) return result;
  // Sizes are fetched up front because they decide between batching and streaming, and because
  // flush uses them to find where each blob ends.
  auto sizes = object_sizes(workspace, objects);
  if (!sizes) return std::unexpected(sizes.error());

  std::vector<std::string> batch;
  std::uint64_t batch_bytes = 0;
  // Reads the current batch through one git process and freezes its blobs, then empties the batch
  // for the next round. An empty batch is no error, which the last call may meet.
  const auto flush = [&]() -> std::expected<void, StoreError> {
    if (batch.empty()) return {};
    std::string input;
    for (const std::string& o : batch) input.append(o).push_back('\n');
    auto out = run_git_ok(workspace, {"cat-file", "--batch"}, input);
    if (!out) return std::unexpected(out.error());
    std::string_view rest = *out;
    for (const std::string& o : batch) {
      const std::string header = fmt::format("{} blob {}\n", o, (*sizes)[o]);
      const std::uint64_t size = (*sizes)[o];
      // A record is the header, the bytes and a newline. For object "ab" holding "hi" and a
      // newline, the header "ab blob 3" with its newline takes 10 bytes, the content 3, and the
      // closing newline sits at index 13, so 14 bytes are required. The length test must come
      // before the index.
      if (!rest.starts_with(header) || rest.size() < header.size() + size + 1 || rest[header.size() + size] != '\n') {
        return std::unexpected(StoreError::git(fmt::format("{}: object changed while reading", o)));
      }
      // A view into the command's output, valid until flush returns. keep stores its own copy.
      const std::string_view bytes = rest.substr(header.size(), size);
      rest.remove_prefix(header.size() + size + 1);
      auto v = write_frozen_bytes(blob_dir, bytes, 0100644);
      if (!v) return std::unexpected(v.error());
      result.keep(v->sha256, bytes);
      for (const std::uint32_t mode : modes_of(o)) frozen[{o, mode}] = frozen_version(v->sha256, v->bytes, mode);
    }
    batch.clear();
    batch_bytes = 0;
    return {};
  };
  for (const std::string& o : objects) {
    const std::uint64_t size = (*sizes)[o];
    // Exactly 16 MiB is still batched. Streamed contents are not put into the cache, since they
    // are never held in memory as a whole.
    if (size > kBatchedObject) {
      auto v = write_frozen_stream(workspace, blob_dir, o, 0100644);
      if (!v) return std::unexpected(v.error());
      for (const std::uint32_t mode : modes_of(o)) frozen[{o, mode}] = frozen_version(v->sha256, v->bytes, mode);
      continue;
    }
    // Flushing before the object is added keeps the batch within its limit. With 26 MiB waiting,
    // an object of 8 MiB would make 34, so the 26 are read first and the 8 start a new batch.
    if (batch_bytes + size > kBatchBytes) {
      if (auto f = flush(); !f) return std::unexpected(f.error());
    }
    batch.push_back(o);
    batch_bytes += size;
  }
  // The loop flushes only to make room, so the last batch is still waiting here.
  if (auto f = flush(); !f) return std::unexpected(f.error());
  return result;
}

// One record of "diff --raw -z": ":<mode> <mode> <object> <object> <status>"
// and then the path.
struct RawChange {
  // The status and the path are views into the listing handed to parse_raw_diff, which must
  // outlive the records. The object names inside the sides are copies.
  std::string_view status;
  std::string_view path;
  Side base;
  Side updated;
};

[[nodiscard]] std::expected<std::vector<RawChange>, StoreError> parse_raw_diff(std::string_view listed) {
  std::vector<RawChange> out;
  std::string_view rest = listed;
  // Takes the piece up to the next NUL and moves past it. A last piece without a NUL is returned
  // whole and leaves nothing behind.
  const auto next = [&rest]() {
    const std::size_t nul = rest.find('\0');
    const std::string_view piece = rest.substr(0, nul);
    rest = nul == std::string_view::npos ? std::string_view() : rest.substr(nul + 1);
    return piece;
  };
  while (!rest.empty()) {
    const std::string_view head = next();
    if (head.empty()) continue;
    // A header at the very end has no path after it, which means the listing was cut off.
    if (rest.empty()) return std::unexpected(StoreError::git("missing diff path"));
    const std::string_view path = next();
    if (!head.starts_with(':')) return std::unexpected(StoreError::git("invalid diff record"));
    std::string_view fields[5];
    std::string_view line = head.substr(1);
    // For ":100644 100755 abc abc M" the fields are the two modes, the two objects and the status.
    // Fields that are missing come out empty, and text beyond the fifth stays in line; the check
    // below rejects both.
    for (std::string_view& field : fields) {
      const std::size_t sp = line.find(' ');
      field = line.substr(0, sp);
      line = sp == std::string_view::npos ? std::string_view() : line.substr(sp + 1);
    }
    if (!line.empty() || fields[4].empty()) return std::unexpected(StoreError::git("invalid diff record"));
    RawChange change;
    change.status = fields[4];
    change.path = path;
    // The record groups by kind and not by side, so fields 0 and 2 make up the base and fields 1
    // and 3 the updated side.
    for (auto [side, mode, object] : {std::tuple{&change.base, fields[0], fields[2]},
                                      std::tuple{&change.updated, fields[1], fields[3]}}) {
      auto m = parse_mode(mode);
      if (!m) return std::unexpected(m.error());
      side->mode = *m;
      side->object = std::string(object);
    }
    out.push_back(change);
  }
  return out;
}

}  // namespace

std::string review_diff_text(std::string_view path, const std::optional<FileVersion>& base,
                             const std::optional<FileVersion>& updated, std::string_view old_content,
                             std::string_view new_content, std::size_t budget) {
  // The budget covers everything returned, the mode line and the truncation mark included.
  // build_review subtracts the size of the result from its own budget and depends on this.
  BoundedText buffer(budget);
  // The lambda gives the writing part early returns, while the clean-up and the truncation mark
  // below still apply to whatever was written.
  [&] {
    if (!buffer.write(fmt::format("mode {} -> {}\n", mode_text(base), mode_text(updated)))) return;
    if (std::max(old_content.size(), new_content.size()) > kLargestDiffSide) {
      buffer.write("Text diff omitted: file exceeds 256 KiB. Frozen contents are available.\n");
      return;
    }
    // A NUL byte is valid UTF-8, so it needs a test of its own.
    const auto binary = [](std::string_view s) {
      return !os::is_valid_utf8(s) || s.find('\0') != std::string_view::npos;
    };
    if (binary(old_content) || binary(new_content)) {
      buffer.write("Binary content changed. Frozen contents are available.\n");
      return;
    }
    // A side without a version is labelled /dev/null, as in git's own diffs. Quoting the label
    // keeps a path that contains a newline on one line.
    const std::string old_label = base ? json_label(fmt::format("a/{}", path)) : json_label("/dev/null");
    const std::string new_label = updated ? json_label(fmt::format("b/{}", path)) : json_label("/dev/null");
    const auto a = split_lines(old_content);
    const auto b = split_lines(new_content);
    // The deadline is set here and not once for the review, so each file gets its own 100
    // milliseconds.
    const auto runs = diff_lines(a, b, std::chrono::steady_clock::now() + kDiffTime);
    write_unified(buffer, a, b, runs, old_label, new_label, kContext);
  }();
  // The buffer may end inside a character. The replacement that repairs it can be longer than the
  // bytes it stands for, so the text is cut to the budget once more.
  std::string text = os::utf8_lossy(buffer.text());
  cut_to(text, budget);
  // Makes room for the mark by dropping whole characters from the end: with a budget of 1000 the
  // text shrinks to 955 bytes or less. With a budget below 45 the text is emptied and no mark is
  // added, so the result is an empty string.
  if (buffer.truncated()) {
    while (!text.empty() && text.size() + kTruncated.size() > budget) text.resize(os::utf8_floor(text, text.size() - 1));
    if (budget >= kTruncated.size()) text += kTruncated;
  }
  return text;
}

[[nodiscard]] std::expected<std::string, StoreError> read_snapshot_blob(int blob_dir, const FileVersion& version,
                                                          std::uint64_t bound) {
  auto read = open_regular_file_at(blob_dir, version.sha256, version.sha256, bound);
  if (!read) return std::unexpected(read.error());
  // The file was opened by its digest, but a name does not prove the content, so the hash and the
  // length reported for the read are compared with the recorded version.
  if (read->version.sha256 != version.sha256 || read->version.bytes != version.bytes) {
    return std::unexpected(StoreError::state("snapshot blob hash/length mismatch"));
  }
  return std::move(read->content);
}

// The blob directory is borrowed and stays open. If a later step fails, blobs already frozen
// remain in it.
[[nodiscard]] std::expected<Review, StoreError> build_review(std::string_view workspace, std::string_view copy_id,
                                               std::string_view base, std::string_view snapshot, int blob_dir,
                                               const Limits& limits, const SnapshotBlobs& known) {
  // The workspace's git directory is checked before the first git command is run on it.
  auto ws = open_dir_path(workspace);
  if (!ws) return std::unexpected(ws.error());
  if (auto v = validate_private_git_dir(ws->dir.get()); !v) return std::unexpected(v.error());
  // One listing names every change with both sides' modes and objects.
  auto listed = run_git_ok(workspace, {"diff", "--no-ext-diff", "--no-textconv", "--no-renames", "--raw", "--no-abbrev",
                                       "-z", std::string(base), std::string(snapshot), "--"});
  if (!listed) return std::unexpected(listed.error());
  // Each record carries a single path because --no-renames makes git report a rename as a removal
  // and an addition. The records point into *listed, which therefore has to live as long as they
  // do.
  auto raw = parse_raw_diff(*listed);
  if (!raw) return std::unexpected(raw.error());

  std::set<std::pair<std::string, std::uint32_t>> blobs;
  for (const RawChange& c : *raw) {
    // The paths are all checked before the first blob is written, so a bad one ends the review
    // without leaving files behind.
    if (!os::is_valid_utf8(c.path)) return std::unexpected(StoreError::unsafe_path("non-UTF-8 review path"));
    if (auto v = validate_relative_path(c.path); !v) return std::unexpected(v.error());
    for (const Side* side : {&c.base, &c.updated}) {
      // These sides have no blob to read: the path is absent, or the entry names a commit or a
      // tree. version_of must leave out the same cases, because its map lookup throws for a pair
      // that was not collected here.
      if (side->mode == 0 || is_gitlink(side->mode) || is_tree(side->mode)) continue;
      blobs.emplace(side->object, side->mode);
    }
  }
  auto frozen = freeze_blobs(workspace, blob_dir, blobs, known);
  if (!frozen) return std::unexpected(frozen.error());
  const auto version_of = [&](const Side& side) -> std::expected<std::optional<FileVersion>, StoreError> {
    if (side.mode == 0 || is_tree(side.mode)) return std::optional<FileVersion>();
    if (is_gitlink(side.mode)) {
      // A submodule entry freezes as the text of the commit it names.
      auto v = write_frozen_bytes(blob_dir, side.object, side.mode);
      if (!v) return std::unexpected(v.error());
      return std::optional<FileVersion>(std::move(*v));
    }
    return std::optional<FileVersion>(frozen->versions.at({side.object, side.mode}));
  };

  Review review;
  review.id = new_id().to_string();
  review.copy_id = std::string(copy_id);
  review.base = std::string(base);
  review.snapshot = std::string(snapshot);
  // Shared by all changes in listing order. If 1000 bytes are allowed and the first diff takes
  // 700, the second gets 300. Once it reaches zero, later changes are still listed with their
  // versions but have an empty diff.
  std::size_t budget = limits.max_diff_bytes;
  for (const RawChange& raw_change : *raw) {
    const std::string_view status = raw_change.status;
    const std::string_view path = raw_change.path;
    auto before = version_of(raw_change.base);
    if (!before) return std::unexpected(before.error());
    auto after = version_of(raw_change.updated);
    if (!after) return std::unexpected(after.error());

    Change change;
    change.path = std::string(path);
    change.base = *before;
    change.updated = *after;
    // The threshold is octal. Regular files were reduced to at most 0777 by frozen_version, so a
    // symlink or a submodule entry is what reaches it.
    const auto special = [](const std::optional<FileVersion>& v) { return v && v->mode >= 010000; };
    const auto oversized = [&](const std::optional<FileVersion>& v) { return v && v->bytes > limits.max_file_bytes; };
    // This test comes before the size test, so a link is marked notice_only whatever its size.
    if (special(change.base) || special(change.updated)) {
      change.diff = notice_within(kLinkNotice, budget);
      change.notice_only = true;
    } else if (oversized(change.base) || oversized(change.updated)) {
      change.diff = notice_within(kPreviewNotice, budget);
    } else if (budget > 0) {
      // What was kept from freezing, else the frozen file read back.
      const auto content_of = [&](const FileVersion& v) -> std::expected<std::string, StoreError> {
        if (const auto it = frozen->contents.find(v.sha256); it != frozen->contents.end()) return it->second;
        // Oversized versions were sorted out above, so the file size limit is a sufficient bound
        // for this read.
        return read_snapshot_blob(blob_dir, v, limits.max_file_bytes);
      };
      std::string old_content, new_content;
      if (change.base) {
        auto r = content_of(*change.base);
        if (!r) return std::unexpected(r.error());
        old_content = std::move(*r);
      }
      if (change.updated) {
        auto r = content_of(*change.updated);
        if (!r) return std::unexpected(r.error());
        new_content = std::move(*r);
      }
      change.diff = review_diff_text(path, change.base, change.updated, old_content, new_content, budget);
      budget -= change.diff.size();
    }
    // Type changes, such as a file that became a symlink, count as modified. Any other status
    // fails the whole review, so no change is left out unnoticed.
    if (status == "A") {
      change.kind = ChangeKind::Added;
    } else if (status == "D") {
      change.kind = ChangeKind::Removed;
    } else if (status == "M" || status == "T") {
      change.kind = ChangeKind::Modified;
    } else {
      return std::unexpected(StoreError::git("unexpected diff status"));
    }
    review.changes.push_back(std::move(change));
  }
  // Every frozen version reaches the disk before the review is recorded.
  if (auto s = sync_file_system(blob_dir); !s) return std::unexpected(s.error());
  return review;
}

// The ref keeps the snapshot reachable, so git's garbage collection does not remove it while the
// ref exists. It is named by the review's id, so each review has its own.
[[nodiscard]] std::expected<void, StoreError> save_review_ref(std::string_view workspace, const Review& review) {
  auto out = run_git_ok(workspace, {"update-ref", fmt::format("refs/zintu/reviews/{}", review.id), review.snapshot});
  if (!out) return std::unexpected(out.error());
  auto text = decode_git_text(*out);
  if (!text) return std::unexpected(text.error());
  return {};
}

}  // namespace zintu::projects
