/*
 * Builds small gzip tars in memory and checks what the archive functions take from them or refuse.
 * Items pass through header, archive and gzip to become bytes, and extract turns either the
 * selected files or the error into one string, so a test compares a single text. The memory test
 * reads and resets counters under /proc and so needs Linux. The last test runs the git and gzip
 * commands through a shell to check against a real archive.
 */
#include "zintu/skills/archive.h"

#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <gtest/gtest.h>

#include "skills/test_support.h"

namespace zintu::skills::archive_test {
namespace {

using testing::TempDir;
using testing::text_of;

const std::string kCommit = "0123456789abcdef0123456789abcdef01234567";
// The root folder carries the commit in its name, and the refusal tests vary both halves of it.
const std::string kRoot = "repo-" + kCommit;
const std::string kSkillMd = "---\nname: pdf\ndescription: PDF work.\n---\nBody.\n";

// The type is the tar type flag: 0 for a file, 1 a hard link, 2 a symbolic link, 5 a folder and g
// a global pax header.
struct Item {
  std::string path;
  std::string data;
  char type = '0';
  unsigned mode = 0644;
};

std::string pax_record(std::string_view key, std::string_view value) {
  const std::size_t body = 1 + key.size() + 1 + value.size() + 1;
  // A pax record starts with its own length, digits included, so the length is raised until it
  // agrees with itself. For mtime and 1 the body is 9; 10 does not fit, as two digits plus 9 make
  // 11, so the record is "11 mtime=1" and a newline.
  std::size_t length = body + 1;
  while (std::to_string(length).size() + body != length) ++length;
  return std::to_string(length) + " " + std::string(key) + "=" + std::string(value) + "\n";
}

void header(std::string& out, const Item& item) {
  char h[512] = {};
  // The name field is 100 bytes and snprintf keeps one for the NUL, so a path over 99 bytes would
  // be cut.
  std::snprintf(h, 100, "%s", item.path.c_str());
  std::snprintf(h + 100, 8, "%07o", item.mode);
  std::snprintf(h + 108, 8, "%07o", 0);
  std::snprintf(h + 116, 8, "%07o", 0);
  std::snprintf(h + 124, 12, "%011llo", static_cast<unsigned long long>(item.data.size()));
  std::snprintf(h + 136, 12, "%011o", 0);
  h[156] = item.type;
  // The literal is split so that \0 is not read together with the following 00 as one octal
  // escape.
  std::memcpy(h + 257, "ustar\0" "00", 8);
  // The checksum is taken with its own field full of spaces, so this must come before the sum. The
  // final write puts six digits and a NUL there and leaves the eighth byte a space.
  std::memset(h + 148, ' ', 8);
  unsigned sum = 0;
  for (unsigned char c : h) sum += c;
  std::snprintf(h + 148, 8, "%06o", sum);
  out.append(h, 512);
  out += item.data;
  // Data is padded to whole 512-byte blocks: 1 byte gets 511 more, while 0 or 512 bytes get none,
  // thanks to the outer remainder.
  out.append((512 - item.data.size() % 512) % 512, '\0');
}

std::string gzip(const std::string& in) {
  z_stream z{};
  // Adding 16 to the window bits makes zlib write a gzip wrapper instead of its own.
  deflateInit2(&z, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  // deflate is called once, so the buffer must hold the entire result. The extra bytes leave room
  // for the gzip wrapper, which is larger than the zlib one.
  std::string out(compressBound(in.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// A gzip tar: a global header naming the commit (unless `global` is empty), then the items.
std::string archive(const std::vector<Item>& items, std::string global = pax_record("comment", kCommit)) {
  std::string tar;
  if (!global.empty()) header(tar, Item{"pax_global_header", global, 'g'});
  for (const Item& i : items) header(tar, i);
  // Two zero blocks mark the end of a tar.
  tar.append(1024, '\0');
  return gzip(tar);
}

Item file(std::string inner, std::string data = "x", unsigned mode = 0644) {
  return Item{kRoot + "/" + inner, std::move(data), '0', mode};
}
// An empty name gives the root folder itself, with a single slash at its end.
Item folder(std::string inner) { return Item{kRoot + "/" + (inner.empty() ? "" : inner + "/"), "", '5', 0755}; }

const GitHubSource kPdf{"o", "repo", "main", "skills/pdf"};

// Files come out as path=data; in the order of the result. The commit passed is kCommit
// throughout, so a source naming a branch, such as main, is tried with that commit.
std::string extract(const std::string& bytes, const GitHubSource& source = kPdf, bool discovery = false,
                    const ResourceLimits& limits = {}) {
  auto r = extract_github_archive(bytes, source, kCommit, limits, discovery);
  if (!r) return r.error().display();
  std::string out;
  for (const auto& [path, data] : *r) out += path + "=" + data + ";";
  return out;
}

TEST(Archive, CommitFromHeader) {
  EXPECT_EQ(*archive_commit_from_header(archive({folder("")}), ResourceLimits{}), kCommit);
  // The global header in turn is absent, lacks a commit, names one twice, and holds one that is
  // not a full hash. The last input is not gzip at all.
  const std::pair<std::string, std::string> cases[] = {
      {archive({folder("")}, ""), "invalid skill: GitHub archive did not identify its commit; use a full commit URL"},
      {archive({folder("")}, pax_record("mtime", "1")), "unsafe skill input: unexpected GitHub revision metadata"},
      {archive({folder("")}, pax_record("comment", kCommit) + pax_record("comment", kCommit)),
       "unsafe skill input: unexpected GitHub revision metadata"},
      {archive({folder("")}, pax_record("comment", "ABC")), "invalid skill: invalid GitHub revision metadata"},
      {"not gzip", "filesystem operation failed: corrupt gzip stream"},
  };
  for (const auto& [bytes, want] : cases) EXPECT_EQ(text_of(archive_commit_from_header(bytes, ResourceLimits{})), want);
  ResourceLimits small;
  small.max_download_bytes = 10;
  EXPECT_EQ(text_of(archive_commit_from_header(archive({}), small)),
            "skill resource limit exceeded: compressed archive bytes");
  small = ResourceLimits{};
  // Even an archive without items unpacks to 2048 bytes: the global header block, one block for
  // its record and 1024 closing zeros. That is over the 1000 allowed.
  small.max_unpacked_bytes = 1000;
  EXPECT_EQ(text_of(archive_commit_from_header(archive({}), small)), "skill resource limit exceeded: input bytes");
}

// The process's resident memory in bytes, now and at its peak ("VmRSS",
// "VmHWM"); the peak can be brought down to now.
std::uint64_t status_bytes(std::string_view field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    // The colon has to follow the name directly, so a longer field with the same beginning is not
    // taken. The kernel gives these fields in kB, hence the factor of 1024; a field that is not
    // found gives 0.
    if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':') {
      return std::stoull(line.substr(field.size() + 1)) * 1024;
    }
  }
  return 0;
}
// Writing 5 to clear_refs sets the peak back to the current resident size.
bool reset_peak_memory() { return std::ofstream("/proc/self/clear_refs") << "5" << std::flush ? true : false; }

// `zeros` zero bytes, gzip-compressed a piece at a time.
std::string gzip_zeros(std::uint64_t zeros) {
  z_stream z{};
  deflateInit2(&z, 1, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  const std::string piece(1 << 20, '\0');
  std::string out;
  char buffer[65536];
  // One 1 MiB piece is fed in repeatedly, so the test does not hold all the zeros at once. The
  // last round is the one where left reaches 0, and it passes Z_FINISH.
  for (std::uint64_t left = zeros;;) {
    const std::uint64_t n = std::min<std::uint64_t>(left, piece.size());
    left -= n;
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(piece.data()));
    z.avail_in = static_cast<uInt>(n);
    // A full output buffer means deflate may have more to give, so it is called again until some
    // room is left over.
    do {
      z.next_out = reinterpret_cast<Bytef*>(buffer);
      z.avail_out = sizeof buffer;
      deflate(&z, left == 0 ? Z_FINISH : Z_NO_FLUSH);
      out.append(buffer, sizeof buffer - z.avail_out);
    } while (z.avail_out == 0);
    if (left == 0) break;
  }
  deflateEnd(&z);
  return out;
}

TEST(Archive, TheUnpackedBudgetBoundsMemory) {
  constexpr std::uint64_t kMiB = 1 << 20;
  ResourceLimits limits;
  // The 256 MiB bomb must be refused while adding less than 16 MiB to the peak. The 56 MiB file
  // fits the budget, and its bound is the budget plus 16 MiB, so 80 MiB.
  limits.max_unpacked_bytes = 64 * kMiB;
  // A bomb four times the budget, and an archive just inside it.
  const std::string bomb = gzip_zeros(256 * kMiB);
  const std::string large = archive({folder(""), file("big", std::string(56 * kMiB, '\0'))});
  struct Case {
    const std::string* bytes;
    std::string want;
    std::uint64_t peak_bound;  // what unpacking may add to the peak
  } cases[] = {
      {&bomb, "skill resource limit exceeded: input bytes", 16 * kMiB},
      {&large, kCommit, limits.max_unpacked_bytes + 16 * kMiB},
  };
  for (const Case& c : cases) {
    // Building the inputs has already raised the peak, so it is reset for each case before the
    // starting size is read.
    ASSERT_TRUE(reset_peak_memory());
    const std::uint64_t before = status_bytes("VmRSS");
    auto commit = archive_commit_from_header(*c.bytes, limits);
    EXPECT_EQ(commit ? *commit : commit.error().display(), c.want);
    const std::uint64_t peak = status_bytes("VmHWM");
    // The smaller value is subtracted so that a peak below the starting size counts as 0 instead
    // of wrapping around.
    EXPECT_LT(peak - std::min(peak, before), c.peak_bound) << c.want;
  }
}

// Each archive is refused as a whole. The source selects skills/pdf, yet the offending entries lie
// elsewhere, such as elsewhere/link or docs/run, so the checks have to cover entries that would
// not be selected.
TEST(Archive, Refusals) {
  const std::string other = "fedcba9876543210fedcba9876543210fedcba98";
  // Clashes are tried both ways round where order matters: a file x followed by x/y, and x/y
  // followed by a file x. Names that differ just in case count as clashes for files and folders
  // alike.
  const std::pair<std::vector<Item>, std::string> cases[] = {
      {{folder(""), Item{kRoot + "/elsewhere/link", "", '2'}},
       "unsafe skill input: archive contains a link, special file, or unsupported entry"},
      {{folder(""), Item{kRoot + "/hard", "", '1'}},
       "unsafe skill input: archive contains a link, special file, or unsupported entry"},
      {{folder(""), file("docs/run", "x", 04755)}, "unsafe skill input: privileged archive file mode"},
      {{folder(""), Item{"repo-" + other + "/a", "x"}}, "unsafe skill input: unexpected GitHub archive root"},
      {{file("a"), Item{"other-" + kCommit + "/b", "x"}}, "unsafe skill input: multiple archive roots"},
      {{file("README.md"), file("readme.md")}, "unsafe skill input: duplicate or case-colliding archive path"},
      {{file("docs/a"), file("Docs/b")}, "unsafe skill input: case-colliding archive directory"},
      {{folder("docs"), folder("Docs")}, "unsafe skill input: duplicate or case-colliding archive path"},
      {{file("x"), file("x/y")}, "unsafe skill input: archive file used as a directory"},
      {{file("x/y"), file("x")}, "unsafe skill input: archive directory replaced by a file"},
      {{file("caf\xc3\xa9")}, "unsafe skill input: invalid or reserved path component: caf\xc3\xa9"},
      {{file("a\xff")}, "unsafe skill input: non-UTF-8 archive path"},
      {{file("a+b")}, "unsafe skill input: invalid or reserved path component: a+b"},
  };
  for (const auto& [items, want] : cases) EXPECT_EQ(extract(archive(items)), want) << items.back().path;
  EXPECT_EQ(extract(archive({file("a")}, pax_record("mtime", "1"))),
            "unsafe skill input: unsupported global archive metadata");
  // Here the source itself names a full commit, which must equal the one passed in; the branch
  // name in kPdf raises no such error.
  EXPECT_EQ(text_of(extract_github_archive(archive({}), {"o", "repo", other, ""}, kCommit, ResourceLimits{}, false)),
            "invalid skill: archive revision does not match requested commit");
}

TEST(Archive, SinglePackageSelection) {
  const auto bytes = archive({folder(""), file("skills/pdf/SKILL.md", kSkillMd), file("skills/pdf/ref/a.md", "a"),
                              file("skills/pdf-tools/SKILL.md", "other"), file("README.md", "r")});
  // skills/pdf-tools shares the leading text but is a different folder, so it must stay out.
  // Selected paths are relative to the package folder.
  EXPECT_EQ(extract(bytes), "SKILL.md=" + kSkillMd + ";ref/a.md=a;");
  ResourceLimits two;
  two.max_package_files = 1;
  EXPECT_EQ(extract(bytes, kPdf, false, two), "skill resource limit exceeded: selected archive files");
  ResourceLimits bytes_cap;
  bytes_cap.max_skill_md_bytes = 10;
  EXPECT_EQ(extract(bytes, kPdf, false, bytes_cap), "skill resource limit exceeded: archive file bytes: SKILL.md");
  auto p = package_from_archive(bytes, kPdf, kCommit, ResourceLimits{});
  ASSERT_TRUE(p) << p.error().display();
  EXPECT_EQ(p->metadata.name, "pdf");
  EXPECT_EQ(p->revision, kCommit);
  EXPECT_EQ(p->origin, (SkillOrigin{SkillOrigin::GitHub{kPdf}}));
  ResourceLimits entries;
  // The archive holds five entries and two are selected, so a limit of 3 is exceeded just because
  // unselected entries count too.
  entries.max_archive_entries = 3;
  EXPECT_EQ(extract(bytes, kPdf, false, entries), "skill resource limit exceeded: archive entries");
}

TEST(Archive, DiscoverySelection) {
  ResourceLimits limits;
  limits.max_discovery_bytes = 100;
  limits.max_json_bytes = 5;
  // The hook alone is 500 bytes against a discovery budget of 100, so the case passes only if its
  // data is not counted.
  const auto bytes = archive({file("hooks/run.sh", std::string(500, 'h')), file("scripts/run.sh", "s"),
                              file("a/.claude-plugin/plugin.json", "{}"), file("skills/x/SKILL.md", "m"),
                              file(".mcp.json", "{}")});
  // Discovery lists hooks/run.sh and .mcp.json with their data left empty, keeps the text of
  // plugin.json and SKILL.md, and drops scripts/run.sh. Paths come out sorted, whatever their
  // order in the archive.
  EXPECT_EQ(extract(bytes, {"o", "repo", "main", ""}, true, limits),
            ".mcp.json=;a/.claude-plugin/plugin.json={};hooks/run.sh=;skills/x/SKILL.md=m;");
  // The two bytes of plugin.json now exceed the JSON limit. .mcp.json is just as long, but the
  // error names plugin.json.
  limits.max_json_bytes = 1;
  EXPECT_EQ(extract(bytes, {"o", "repo", "main", ""}, true, limits),
            "skill resource limit exceeded: archive file bytes: a/.claude-plugin/plugin.json");
  // The marketplace file counts at the root and not inside a subfolder, while a commands folder
  // counts below another folder if its name matches in full.
  EXPECT_TRUE(is_package_content_path(".claude-plugin/marketplace.json"));
  EXPECT_FALSE(is_package_content_path("a/.claude-plugin/marketplace.json"));
  EXPECT_TRUE(is_plugin_component_path("x/commands/y.md"));
  EXPECT_FALSE(is_plugin_component_path("x/command/y.md"));
}

TEST(Archive, ReadsWhatGitArchiveWrites) {
  TempDir tmp;
  testing::write_file(tmp / "repo/skills/pdf/SKILL.md", kSkillMd);
  testing::write_file(tmp / "repo/skills/pdf/scripts/run.py", "print(1)\n");
  const std::string repo = tmp / "repo";
  // The identity is given on the command line so that the commit does not depend on the machine's
  // git settings.
  const std::string git = "git -C '" + repo + "' -c user.name=t -c user.email=t@t ";
  ASSERT_EQ(std::system((git + "init -q && " + git + "add -A && " + git + "commit -qm init").c_str()), 0);
  std::string commit(40, '\0');
  FILE* rev = ::popen((git + "rev-parse HEAD").c_str(), "r");
  // rev-parse prints a newline after the hash; reading exactly 40 bytes leaves it out.
  ASSERT_EQ(std::fread(commit.data(), 1, 40, rev), 40u);
  ::pclose(rev);
  const std::string out = tmp / "a.tar.gz";
  // Given a commit, git archive records its hash in a global pax header, which is what the commit
  // check below reads. The prefix recreates the root folder name that the extractor expects.
  ASSERT_EQ(std::system((git + "archive --format=tar --prefix=repo-" + commit + "/ " + commit + " | gzip -n > '" + out +
                         "'")
                            .c_str()),
            0);
  const std::string bytes = testing::read_file(out);
  EXPECT_EQ(*archive_commit_from_header(bytes, ResourceLimits{}), commit);
  auto p = package_from_archive(bytes, {"o", "repo", "main", "skills/pdf"}, commit, ResourceLimits{});
  ASSERT_TRUE(p) << p.error().display();
  EXPECT_EQ(p->files.size(), 2u);
  EXPECT_EQ(p->contents.at("scripts/run.py"), "print(1)\n");
}

}  // namespace
}  // namespace zintu::skills::archive_test
