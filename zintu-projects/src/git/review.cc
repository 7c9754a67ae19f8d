#include "zintu/git/review.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>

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

constexpr std::size_t kLargestDiffSide = 262144;
constexpr std::size_t kContext = 3;
constexpr auto kDiffTime = std::chrono::milliseconds(100);
constexpr std::string_view kTruncated = "\n[Diff truncated; frozen contents available]\n";
constexpr std::string_view kLinkNotice = "Symlink or submodule entry: shown for review, never applied.\n";
constexpr std::string_view kPreviewNotice = "File exceeds the preview size limit; diff and contents preview omitted.\n";

// Keeps what fits under its limit; a write that does not fit marks the buffer
// truncated and stops the writer.
class BoundedText : public TextSink {
 public:
  explicit BoundedText(std::size_t limit) : limit_(limit) {}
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

std::string mode_text(const std::optional<FileVersion>& v) {
  if (!v) return "absent";
  return fmt::format("{:03o}", v->mode);
}

// A label as a JSON string literal.
std::string json_label(std::string_view text) {
  std::string out = "\"";
  for (const char ch : text) {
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
  if (text.size() > limit) text.resize(os::utf8_floor(text, limit));
}

std::string notice_within(std::string_view notice, std::size_t& budget) {
  std::string text(notice);
  cut_to(text, budget);
  budget -= text.size();
  return text;
}

[[nodiscard]] std::expected<FileVersion, StoreError> write_frozen_blob(std::string_view workspace, int blob_dir, int fd,
                                                         std::string_view type, std::string_view object,
                                                         std::string_view path, std::uint32_t mode,
                                                         const std::string& temp_name) {
  if (type == "commit") {
    if (auto w = os::write_all(fd, object); !w) return std::unexpected(StoreError::io(w.error()));
  } else if (type == "blob") {
    const int dup = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (dup < 0) return std::unexpected(StoreError::io(errno));
    if (auto r = cat_blob_to_file(workspace, object, UniqueFd(dup)); !r) return std::unexpected(r.error());
  } else {
    return std::unexpected(StoreError::unsafe_path(fmt::format("{}: file/directory replacement", path)));
  }
  if (auto s = os::sync(fd); !s) return std::unexpected(StoreError::io(s.error()));
  auto hash = hash_file_from_start(fd);
  if (!hash) return std::unexpected(hash.error());
  if (::renameat(blob_dir, temp_name.c_str(), blob_dir, hash->first.c_str()) != 0) {
    return std::unexpected(StoreError::io(errno));
  }
  if (auto s = os::sync(blob_dir); !s) return std::unexpected(StoreError::io(s.error()));
  const std::uint32_t kept = (mode & 0170000) == 0100000 ? (mode & 0777) : mode;
  return FileVersion{hash->first, hash->second, kept};
}

}  // namespace

std::string review_diff_text(std::string_view path, const std::optional<FileVersion>& base,
                             const std::optional<FileVersion>& updated, std::string_view old_content,
                             std::string_view new_content, std::size_t budget) {
  BoundedText buffer(budget);
  [&] {
    if (!buffer.write(fmt::format("mode {} -> {}\n", mode_text(base), mode_text(updated)))) return;
    if (std::max(old_content.size(), new_content.size()) > kLargestDiffSide) {
      buffer.write("Text diff omitted: file exceeds 256 KiB. Frozen contents are available.\n");
      return;
    }
    const auto binary = [](std::string_view s) {
      return !os::is_valid_utf8(s) || s.find('\0') != std::string_view::npos;
    };
    if (binary(old_content) || binary(new_content)) {
      buffer.write("Binary content changed. Frozen contents are available.\n");
      return;
    }
    const std::string old_label = base ? json_label(fmt::format("a/{}", path)) : json_label("/dev/null");
    const std::string new_label = updated ? json_label(fmt::format("b/{}", path)) : json_label("/dev/null");
    const auto a = split_lines(old_content);
    const auto b = split_lines(new_content);
    const auto runs = diff_lines(a, b, std::chrono::steady_clock::now() + kDiffTime);
    write_unified(buffer, a, b, runs, old_label, new_label, kContext);
  }();
  std::string text = os::utf8_lossy(buffer.text());
  cut_to(text, budget);
  if (buffer.truncated()) {
    while (!text.empty() && text.size() + kTruncated.size() > budget) text.resize(os::utf8_floor(text, text.size() - 1));
    if (budget >= kTruncated.size()) text += kTruncated;
  }
  return text;
}

[[nodiscard]] std::expected<std::optional<FileVersion>, StoreError> freeze_tree_entry(std::string_view workspace,
                                                                        std::string_view commit,
                                                                        std::string_view path, int blob_dir) {
  auto listed = run_git_ok(workspace, {"ls-tree", "-z", std::string(commit), "--", std::string(path)});
  if (!listed) return std::unexpected(listed.error());
  if (listed->empty()) return std::optional<FileVersion>();
  if (!os::is_valid_utf8(*listed)) return std::unexpected(StoreError::git("invalid tree entry"));
  std::string_view record = *listed;
  while (record.ends_with('\0')) record.remove_suffix(1);
  const std::size_t tab = record.find('\t');
  if (tab == std::string_view::npos) return std::unexpected(StoreError::git("invalid tree record"));
  const std::string_view description = record.substr(0, tab);
  if (record.substr(tab + 1) != path) return std::unexpected(StoreError::git("tree path mismatch"));
  std::string_view parts[3];
  std::string_view rest = description;
  for (std::string_view& part : parts) {
    const std::size_t sp = rest.find(' ');
    part = rest.substr(0, sp);
    rest = sp == std::string_view::npos ? std::string_view() : rest.substr(sp + 1);
  }
  std::uint64_t mode = 0;
  if (parts[0].empty()) return std::unexpected(StoreError::git("invalid tree mode"));
  for (const char c : parts[0]) {
    if (c < '0' || c > '7') return std::unexpected(StoreError::git("invalid tree mode"));
    mode = mode * 8 + static_cast<std::uint64_t>(c - '0');
    if (mode > UINT32_MAX) return std::unexpected(StoreError::git("invalid tree mode"));
  }
  if (parts[1] == "tree") return std::optional<FileVersion>();

  const std::string temp = fmt::format(".blob-{}", new_id().to_string());
  const int raw = ::openat(blob_dir, temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (raw < 0) return std::unexpected(StoreError::io(errno));
  UniqueFd fd(raw);
  auto version = write_frozen_blob(workspace, blob_dir, fd.get(), parts[1], parts[2], path,
                                   static_cast<std::uint32_t>(mode), temp);
  if (!version) {
    ::unlinkat(blob_dir, temp.c_str(), 0);
    return std::unexpected(version.error());
  }
  return std::optional<FileVersion>(*version);
}

[[nodiscard]] std::expected<std::string, StoreError> read_snapshot_blob(int blob_dir, const FileVersion& version,
                                                          std::uint64_t bound) {
  auto read = open_regular_file_at(blob_dir, version.sha256, version.sha256, bound);
  if (!read) return std::unexpected(read.error());
  if (read->version.sha256 != version.sha256 || read->version.bytes != version.bytes) {
    return std::unexpected(StoreError::state("snapshot blob hash/length mismatch"));
  }
  return std::move(read->content);
}

[[nodiscard]] std::expected<Review, StoreError> build_review(std::string_view workspace, std::string_view copy_id,
                                               std::string_view base, std::string_view snapshot, int blob_dir,
                                               const Limits& limits) {
  auto ws = open_dir_path(workspace);
  if (!ws) return std::unexpected(ws.error());
  if (auto v = validate_private_git_dir(ws->dir.get()); !v) return std::unexpected(v.error());
  auto listed = run_git_ok(workspace, {"diff", "--no-ext-diff", "--no-textconv", "--no-renames", "--name-status",
                                       "-z", std::string(base), std::string(snapshot), "--"});
  if (!listed) return std::unexpected(listed.error());
  std::vector<std::string_view> pieces;
  std::string_view rest = *listed;
  while (!rest.empty()) {
    const std::size_t nul = rest.find('\0');
    const std::string_view piece = rest.substr(0, nul);
    if (!piece.empty()) pieces.push_back(piece);
    if (nul == std::string_view::npos) break;
    rest.remove_prefix(nul + 1);
  }

  Review review;
  review.id = new_id().to_string();
  review.copy_id = std::string(copy_id);
  review.base = std::string(base);
  review.snapshot = std::string(snapshot);
  std::size_t budget = limits.max_diff_bytes;
  for (std::size_t i = 0; i < pieces.size(); i += 2) {
    if (i + 1 >= pieces.size()) return std::unexpected(StoreError::git("missing diff path"));
    const std::string_view status = pieces[i];
    const std::string_view path = pieces[i + 1];
    if (!os::is_valid_utf8(path)) return std::unexpected(StoreError::unsafe_path("non-UTF-8 review path"));
    if (auto v = validate_relative_path(path); !v) return std::unexpected(v.error());
    auto before = freeze_tree_entry(workspace, base, path, blob_dir);
    if (!before) return std::unexpected(before.error());
    auto after = freeze_tree_entry(workspace, snapshot, path, blob_dir);
    if (!after) return std::unexpected(after.error());

    Change change;
    change.path = std::string(path);
    change.base = *before;
    change.updated = *after;
    const auto special = [](const std::optional<FileVersion>& v) { return v && v->mode >= 010000; };
    const auto oversized = [&](const std::optional<FileVersion>& v) { return v && v->bytes > limits.max_file_bytes; };
    if (special(change.base) || special(change.updated)) {
      change.diff = notice_within(kLinkNotice, budget);
      change.notice_only = true;
    } else if (oversized(change.base) || oversized(change.updated)) {
      change.diff = notice_within(kPreviewNotice, budget);
    } else {
      std::string old_content, new_content;
      if (change.base) {
        auto r = read_snapshot_blob(blob_dir, *change.base, limits.max_file_bytes);
        if (!r) return std::unexpected(r.error());
        old_content = std::move(*r);
      }
      if (change.updated) {
        auto r = read_snapshot_blob(blob_dir, *change.updated, limits.max_file_bytes);
        if (!r) return std::unexpected(r.error());
        new_content = std::move(*r);
      }
      if (budget > 0) {
        change.diff = review_diff_text(path, change.base, change.updated, old_content, new_content, budget);
        budget -= change.diff.size();
      }
    }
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
  return review;
}

[[nodiscard]] std::expected<void, StoreError> save_review_ref(std::string_view workspace, const Review& review) {
  auto out = run_git_ok(workspace, {"update-ref", fmt::format("refs/zintu/reviews/{}", review.id), review.snapshot});
  if (!out) return std::unexpected(out.error());
  auto text = decode_git_text(*out);
  if (!text) return std::unexpected(text.error());
  return {};
}

}  // namespace zintu::projects
