/*
 * Turns a gzip-compressed tar of a GitHub repository into a map from path to file bytes, or reads
 * the commit ID out of its leading global header. Both routes inflate the archive through unpack
 * into one string and walk it with a TarReader, whose entries view that string, so it must outlive
 * them. Extraction checks an entry's type, mode, path and root before asking whether the entry is
 * wanted, so a bad entry fails the whole archive even when it would have been skipped.
 */
#include "zintu/skills/archive.h"

#include <fmt/format.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <set>
#include <vector>

#include "zintu/os/utf8.h"
#include "zintu/skills/files.h"
#include "zintu/skills/names.h"

namespace zintu::skills {
namespace {

constexpr std::uint64_t kGlobalHeaderBytes = 65536;

std::unexpected<SkillError> io_text(std::string_view text) {
  return std::unexpected(SkillError(SkillErrorKind::Io, std::string(text)));
}
std::unexpected<SkillError> unsafe(std::string_view text) { return std::unexpected(SkillError::unsafe(std::string(text))); }

// Inflates the first gzip member of `in` (a stream of several members is
// read to the end of its first one), handing each piece of output to `take`.
// Stops as soon as more than `max_bytes` came out. The number of bytes made
// (more than `max_bytes` when it stopped there), or the failure.
template <class Take>
Result<std::uint64_t> inflate_member(std::string_view in, std::uint64_t max_bytes, Take&& take) {
  z_stream z{};
  // Adding 16 to the window bits makes zlib expect a gzip header and trailer, so Z_STREAM_END also
  // means that the trailer's checksum and length matched.
  if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) return io_text("gzip decoder could not start");
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  // avail_in is 32 bits wide, so a larger size is clamped rather than wrapped; a member running
  // past the clamp is reported as corrupt.
  z.avail_in = static_cast<uInt>(std::min<std::size_t>(in.size(), UINT32_MAX));
  unsigned char piece[65536];
  std::uint64_t made = 0;
  bool ended = false;
  bool corrupt = false;
  // Equality must keep looping: when the output is exactly max_bytes, another call may be needed
  // to read the trailer, and it yields zero bytes with Z_STREAM_END. The count can pass the budget
  // by at most one piece, which `take` has already received.
  while (!ended && made <= max_bytes) {
    z.next_out = piece;
    z.avail_out = sizeof piece;
    const int rc = inflate(&z, Z_NO_FLUSH);
    if (rc == Z_STREAM_END) {
      ended = true;
    } else if (rc != Z_OK) {
      corrupt = true;
      break;
    }
    const std::size_t n = sizeof piece - z.avail_out;
    if (n == 0 && !ended) {  // the input ended inside the stream
      corrupt = true;
      break;
    }
    take(reinterpret_cast<const char*>(piece), n);
    made += n;
  }
  inflateEnd(&z);
  // Passing the budget is a success value here, so callers must compare the count themselves.
  if (made > max_bytes) return made;
  if (corrupt || !ended) return io_text("corrupt gzip stream");
  return made;
}

// The first gzip member, at most `max_bytes` once decompressed. A first pass
// only counts, so that a stream above the budget is refused without holding
// any of it, and the second fills a buffer of the exact size: memory stays
// within the budget, never a grown buffer's double of it.
Result<std::string> gunzip(std::string_view in, std::uint64_t max_bytes) {
  auto size = inflate_member(in, max_bytes, [](const char*, std::size_t) {});
  if (!size) return std::unexpected(std::move(size.error()));
  if (*size > max_bytes) return std::unexpected(SkillError::limit("input bytes"));
  std::string out;
  out.reserve(static_cast<std::size_t>(*size));
  // The first pass's count serves as the budget of the second, which reads the same input and so
  // never has to grow the reserved buffer.
  auto again = inflate_member(in, *size, [&](const char* piece, std::size_t n) { out.append(piece, n); });
  if (!again) return std::unexpected(std::move(again.error()));
  return out;
}

// Reads a tar number: octal text padded with spaces or NULs, or big-endian binary when the top bit
// of the first byte is set. "0000644" followed by a NUL gives 420. A blank field counts as 0;
// stray characters and overflow give nothing.
std::optional<std::uint64_t> parse_number(std::string_view field) {
  if (!field.empty() && (static_cast<unsigned char>(field[0]) & 0x80)) {
    std::uint64_t n = 0;
    for (std::size_t i = 1; i < field.size(); ++i) {
      // A set bit among the top eight would be lost by the shift below, so the number is refused
      // first.
      if (n >> 56) return std::nullopt;
      n = (n << 8) | static_cast<unsigned char>(field[i]);
    }
    return n;
  }
  std::uint64_t n = 0;
  std::size_t i = 0;
  while (i < field.size() && field[i] == ' ') ++i;
  bool any = false;
  for (; i < field.size() && field[i] >= '0' && field[i] <= '7'; ++i) {
    if (n >> 60) return std::nullopt;
    n = n * 8 + static_cast<std::uint64_t>(field[i] - '0');
    any = true;
  }
  for (; i < field.size(); ++i) {
    if (field[i] != ' ' && field[i] != '\0') return std::nullopt;
  }
  if (!any) return std::uint64_t{0};
  return n;
}

std::string c_field(std::string_view field) { return std::string(field.substr(0, field.find('\0'))); }

struct PaxRecord {
  std::string key;
  std::string value;
};

// Pax records: "{length} {key}={value}\n".
Result<std::vector<PaxRecord>> pax_records(std::string_view data) {
  std::vector<PaxRecord> out;
  while (!data.empty()) {
    const std::size_t space = data.find(' ');
    if (space == std::string_view::npos || space == 0) return io_text("unreadable archive metadata record");
    std::uint64_t length = 0;
    // Comparing length with data.size() before each further digit keeps the multiplication from
    // overflowing on a long run of digits.
    for (char c : data.substr(0, space)) {
      if (c < '0' || c > '9' || length > data.size()) return io_text("unreadable archive metadata record");
      length = length * 10 + static_cast<std::uint64_t>(c - '0');
    }
    // The length counts its own digits, the space and the newline. "10 path=a" plus newline is 10
    // bytes with the space at 2, so the record is the 6 bytes from offset 3. Without the first
    // test, length - space - 2 could wrap below zero.
    if (length <= space + 1 || length > data.size() || data[length - 1] != '\n') {
      return io_text("unreadable archive metadata record");
    }
    const std::string_view record = data.substr(space + 1, length - space - 2);
    const std::size_t eq = record.find('=');
    if (eq == std::string_view::npos) return io_text("unreadable archive metadata record");
    out.push_back({std::string(record.substr(0, eq)), std::string(record.substr(eq + 1))});
    data.remove_prefix(length);
  }
  return out;
}

// One tar entry as the reader hands it over: pax per-file headers and GNU long
// names are applied to the entry they precede.
struct Entry {
  char type = '0';
  std::uint64_t mode = 0;
  std::uint64_t size = 0;
  std::string path;
  // A view into the unpacked archive, not a copy; it dangles once that string is gone.
  std::string_view data;
};

// Steps through the tar in 512-byte blocks, with pos_ at the next header. Per-file pax headers and
// GNU long names are absorbed inside next(), while global headers come out as ordinary entries for
// the caller to judge.
class TarReader {
 public:
  explicit TarReader(std::string_view bytes) : bytes_(bytes) {}

  //! The next entry, or nothing at the end of the archive.
  Result<std::optional<Entry>> next() {
    // Declared outside the loop so that a long name survives until the entry it belongs to, and
    // local to the call so that it cannot reach a later one.
    std::optional<std::string> long_path;
    for (;;) {
      if (pos_ + 512 > bytes_.size()) {
        if (pos_ == bytes_.size()) return std::nullopt;
        return io_text("truncated archive header");
      }
      const std::string_view h = bytes_.substr(pos_, 512);
      if (std::all_of(h.begin(), h.end(), [](char c) { return c == '\0'; })) return std::nullopt;
      std::uint64_t sum = 0;
      // The checksum adds up all header bytes as unsigned values, with its own eight bytes counted
      // as spaces.
      for (std::size_t i = 0; i < 512; ++i) sum += (i >= 148 && i < 156) ? ' ' : static_cast<unsigned char>(h[i]);
      const auto stored = parse_number(h.substr(148, 8));
      if (!stored || *stored != sum) return io_text("archive header checksum mismatch");
      const auto size = parse_number(h.substr(124, 12));
      const auto mode = parse_number(h.substr(100, 8));
      if (!size || !mode) return io_text("unreadable archive header");
      // Entry data is padded to whole blocks: 0 stays 0, 1 becomes 512 and 513 becomes 1024.
      const std::uint64_t padded = (*size + 511) / 512 * 512;
      if (padded < *size || pos_ + 512 + padded > bytes_.size()) return io_text("truncated archive entry");
      Entry e;
      // Old tar writers mark a regular file with NUL, so both forms are folded into '0' for the
      // callers.
      e.type = h[156] == '\0' ? '0' : h[156];
      e.mode = *mode;
      e.size = *size;
      e.data = bytes_.substr(pos_ + 512, *size);
      std::string name = c_field(h.substr(0, 100));
      // A ustar header can split a long path: prefix "repo/docs" and name "a.md" give
      // "repo/docs/a.md".
      if (h.substr(257, 5) == "ustar") {
        const std::string prefix = c_field(h.substr(345, 155));
        if (!prefix.empty()) name = prefix + "/" + name;
      }
      pos_ += 512 + padded;
      if (e.type == 'x') {
        auto records = pax_records(e.data);
        if (!records) return std::unexpected(std::move(records.error()));
        for (PaxRecord& r : *records) {
          if (r.key == "path") long_path = std::move(r.value);
        }
        continue;
      }
      if (e.type == 'L') {
        long_path = c_field(e.data);
        continue;
      }
      e.path = long_path ? std::move(*long_path) : std::move(name);
      return e;
    }
  }

 private:
  std::string_view bytes_;
  std::size_t pos_ = 0;
};

Result<std::string> unpack(std::string_view archive, const ResourceLimits& limits) {
  if (auto r = validate_resource_limits(limits); !r) return std::unexpected(std::move(r.error()));
  if (archive.size() > limits.max_download_bytes) return std::unexpected(SkillError::limit("compressed archive bytes"));
  return gunzip(archive, limits.max_unpacked_bytes);
}

// Matches whole components only: "a/SKILL.md" ends with "SKILL.md", but "mySKILL.md" does not,
// because the byte before the tail is 'y' and not '/'.
bool ends_with_component(std::string_view path, std::string_view tail) {
  return path == tail || (path.size() > tail.size() && path.ends_with(tail) && path[path.size() - tail.size() - 1] == '/');
}

}  // namespace

bool is_package_content_path(std::string_view p) {
  return ends_with_component(p, "SKILL.md") || p == ".claude-plugin/marketplace.json" ||
         ends_with_component(p, ".claude-plugin/plugin.json");
}

// Folder names count at any depth, the two JSON names only as the last component: "x/hooks/run.sh"
// matches, ".mcp.json/x" does not.
bool is_plugin_component_path(std::string_view p) {
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = p.find('/', start);
    const std::string_view c = p.substr(start, slash == std::string_view::npos ? p.npos : slash - start);
    if (c == "hooks" || c == "agents" || c == "commands" || c == "output-styles") return true;
    if (slash == std::string_view::npos) return c == ".mcp.json" || c == ".lsp.json";
    start = slash + 1;
  }
}

// Demands that the very first entry is a global header whose single record is a "comment" holding
// a commit ID. A missing, oversized or empty header gives the "did not identify" error; another
// key or a second comment is refused as unsafe.
Result<std::string> archive_commit_from_header(std::string_view archive, const ResourceLimits& limits) {
  auto tar = unpack(archive, limits);
  if (!tar) return tar;
  const auto unidentified = [] {
    return std::unexpected(SkillError::invalid("GitHub archive did not identify its commit; use a full commit URL"));
  };
  TarReader reader(*tar);
  auto first = reader.next();
  if (!first) return std::unexpected(std::move(first.error()));
  if (!*first || (*first)->type != 'g' || (*first)->size > kGlobalHeaderBytes) return unidentified();
  auto records = pax_records((*first)->data);
  if (!records) return std::unexpected(std::move(records.error()));
  std::optional<std::string> commit;
  for (const PaxRecord& r : *records) {
    if (r.key != "comment" || commit) return unsafe("unexpected GitHub revision metadata");
    if (!os::is_valid_utf8(r.value) || !is_commit_id(r.value)) {
      return std::unexpected(SkillError::invalid("invalid GitHub revision metadata"));
    }
    commit = r.value;
  }
  if (!commit) return unidentified();
  return std::move(*commit);
}

// Selects files in one of two modes. With `discovery`, it searches the whole repository, ignoring
// source.subdirectory, and keeps skill files and manifests. Otherwise it takes all files below the
// subdirectory and makes their paths relative to it.
Result<ArchiveFiles> extract_github_archive(std::string_view archive, const GitHubSource& source,
                                            std::string_view commit, const ResourceLimits& limits, bool discovery) {
  if (auto r = validate_github_source(source); !r) return std::unexpected(std::move(r.error()));
  if (auto r = validate_resource_limits(limits); !r) return std::unexpected(std::move(r.error()));
  // A git_ref that is itself a commit ID must equal `commit`; a branch or tag name cannot be
  // compared here and passes.
  if (!is_commit_id(commit) || (is_commit_id(source.git_ref) && source.git_ref != commit)) {
    return std::unexpected(SkillError::invalid("archive revision does not match requested commit"));
  }
  auto tar = unpack(archive, limits);
  if (!tar) return std::unexpected(std::move(tar.error()));
  TarReader reader(*tar);
  ArchiveFiles result;
  std::optional<std::string> root;
  std::set<std::string> paths;
  std::set<std::string> known_files;
  // Maps a lower-cased folder to the spelling first seen, including parents that have no entry of
  // their own.
  std::map<std::string, std::string> known_folders;
  std::uint64_t entries = 0, pool = 0, skills = 0, manifests = 0;
  const std::uint64_t allowance = discovery ? limits.max_archive_entries : limits.max_package_files;
  const std::uint64_t pool_size = discovery ? limits.max_discovery_bytes : limits.max_package_bytes;
  const std::string root_suffix = "-" + std::string(commit);
  for (;;) {
    if (entries >= limits.max_archive_entries) {
      // One more entry would pass the budget; the end of the archive would not.
      auto more = reader.next();
      if (!more) return std::unexpected(std::move(more.error()));
      if (!*more) break;
      return std::unexpected(SkillError::limit("archive entries"));
    }
    auto next = reader.next();
    if (!next) return std::unexpected(std::move(next.error()));
    if (!*next) break;
    // Global headers and files skipped later count too, so this budget bounds the walk and not
    // just the result.
    ++entries;
    Entry& e = **next;
    if (e.type == 'g') {
      if (e.size > kGlobalHeaderBytes) return std::unexpected(SkillError::limit("global archive metadata"));
      auto records = pax_records(e.data);
      if (!records) return std::unexpected(std::move(records.error()));
      // TarReader does not apply global records to later entries, so any key that might change
      // their meaning is refused instead of being silently dropped.
      for (const PaxRecord& r : *records) {
        if (r.key != "comment") return unsafe("unsupported global archive metadata");
      }
      continue;
    }
    const bool folder = e.type == '5';
    if (!folder && e.type != '0') return unsafe("archive contains a link, special file, or unsupported entry");
    if (e.mode & 06000) return unsafe("privileged archive file mode");
    if (!os::is_valid_utf8(e.path)) return unsafe("non-UTF-8 archive path");
    std::string path = std::move(e.path);
    // Without this, folder "a/" and file "a" would not collide in `paths`.
    if (folder && path.ends_with('/')) path.pop_back();
    if (auto r = validate_relative_path(path, 64); !r) return std::unexpected(std::move(r.error()));
    const std::size_t first_slash = path.find('/');
    const std::string top = path.substr(0, first_slash);
    if (!top.ends_with(root_suffix)) return unsafe("unexpected GitHub archive root");
    if (!root) root = top;
    if (*root != top) return unsafe("multiple archive roots");
    const std::string lower = ascii_lower(path);
    if (!paths.insert(lower).second) return unsafe("duplicate or case-colliding archive path");
    // Visits each prefix of the path: "r-1/a/b" gives "r-1", "r-1/a" and then the whole path. All
    // but the last must be folders; the last is a file unless the entry is a folder. This catches
    // clashes `paths` misses, such as "r-1/a/b" followed by a file "r-1/a" when the folder was
    // never listed.
    for (std::size_t end = 0; end != std::string::npos;) {
      end = path.find('/', end + 1);
      const std::string prefix = path.substr(0, end);
      const std::string prefix_lower = ascii_lower(prefix);
      if (end == std::string::npos && !folder) {
        if (known_folders.contains(prefix_lower)) return unsafe("archive directory replaced by a file");
        known_files.insert(prefix_lower);
      } else {
        if (known_files.contains(prefix_lower)) return unsafe("archive file used as a directory");
        auto [it, fresh] = known_folders.emplace(prefix_lower, prefix);
        if (!fresh && it->second != prefix) return unsafe("case-colliding archive directory");
      }
    }
    const std::string inner = first_slash == std::string::npos ? std::string() : path.substr(first_slash + 1);
    std::string selected;
    if (discovery) {
      if (!is_package_content_path(inner) && !is_plugin_component_path(inner)) continue;
      selected = inner;
    } else if (!source.subdirectory.empty()) {
      // The trailing slash keeps "skills/pdf" from also taking "skills/pdf-tools/x".
      const std::string lead = source.subdirectory + "/";
      if (!inner.starts_with(lead)) continue;
      selected = inner.substr(lead.size());
    } else {
      selected = inner;
    }
    if (folder) continue;
    if (auto r = validate_relative_path(selected, limits.max_depth); !r) return std::unexpected(std::move(r.error()));
    const bool content = is_package_content_path(selected);
    if (discovery) {
      if (!content) {
        // Only the presence of a component path is recorded: its content stays empty and uses none
        // of the byte pool, though it does add to result.size().
        result.insert_or_assign(std::move(selected), std::string());
        continue;
      }
      if (ends_with_component(selected, "SKILL.md")) {
        if (++skills > limits.max_plugin_skills) return std::unexpected(SkillError::limit("discovered skills"));
      } else if (++manifests > limits.max_catalog_entries + 1) {
        return std::unexpected(SkillError::limit("plugin manifests"));
      }
    }
    if (result.size() >= allowance) return std::unexpected(SkillError::limit("selected archive files"));
    // A file may use only what is left of the pool: with a pool of 100, 70 used and a file limit
    // of 50, the cap is 30. Since no accepted file exceeds its cap, `pool` never passes pool_size.
    std::uint64_t cap = std::min(limits.max_file_bytes, pool_size - std::min(pool, pool_size));
    if (selected == "SKILL.md") cap = std::min(cap, limits.max_skill_md_bytes);
    if (discovery) {
      // Anything in discovery mode that gets this far and is not a skill file is a JSON manifest.
      cap = std::min(cap, ends_with_component(selected, "SKILL.md") ? limits.max_skill_md_bytes : limits.max_json_bytes);
    }
    if (e.size > cap) return std::unexpected(SkillError::limit(fmt::format("archive file bytes: {}", selected)));
    pool += e.size;
    result.insert_or_assign(std::move(selected), std::string(e.data));
  }
  return result;
}

// Extracts in package mode, then leaves the judgement of the file set as a skill to
// check_skill_package, recording the source and commit as its origin.
Result<SkillPackage> package_from_archive(std::string_view archive, const GitHubSource& source,
                                          std::string_view commit, const ResourceLimits& limits) {
  auto files = extract_github_archive(archive, source, commit, limits, false);
  if (!files) return std::unexpected(std::move(files.error()));
  return check_skill_package(std::move(*files), SkillOrigin{SkillOrigin::GitHub{source}}, std::string(commit), limits);
}

}  // namespace zintu::skills
