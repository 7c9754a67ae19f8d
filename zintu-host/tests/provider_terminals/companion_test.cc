/*
 * Exercises the storage of a TUI companion record on real files in a temporary directory:
 * creation, exact bytes, reading back, and refusal of bad files, content and directories. The file
 * tests share a fixture whose directory is prepared by validate_tui_directory before the record
 * functions use it. Several tests start from one good record, spoil a single part and compare the
 * exact error text, so a changed message or key order fails here. The JSON tests decode text
 * directly, without the file checks or the identity and binding checks that loading adds. Checks
 * that change a file's owner run only as root and stand last in their tests, because skipping
 * leaves the test body.
 */
#include "provider_terminals/companion.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "test_support.h"
#include "zintu/json/codec.h"

namespace zintu::provider_terminals::companion_test {
namespace {

namespace fs = std::filesystem;
using host::testing::mode_of;
using host::testing::read_file;
using host::testing::TempDir;
using host::testing::write_file;

// chown takes a plain number, so no account with this id has to exist on the machine. It only has
// to differ from root, the one user for whom these checks run.
constexpr uid_t kNobody = 65534;

// The two ids must differ, since a record whose identity equals its agent is refused. Tests load
// with kAgent, so a record naming another agent is refused too.
const Uuid kAgent = Uuid::parse("11111111-1111-4111-8111-111111111111").value();
const Uuid kIdentity = Uuid::parse("22222222-2222-4222-8222-222222222222").value();

// A record that passes the write checks: version 1, distinct ids, a scope that is not empty and an
// absolute folder. It has no checkpoint, so a test that needs one adds it with cache_for.
Companion resumable() {
  return Companion{1, kAgent, kIdentity, ResumeBinding{"scope-1", "/work/a"}, std::nullopt};
}

// Copies the identity and binding out of the record, which is what makes the cache valid for it.
// The record must have a resume binding, because it is dereferenced unchecked.
CachedCheckpoint cache_for(const Companion& c) {
  return CachedCheckpoint{c.identity, *c.resume, domain::AgentConfig{}, "fp-1", "checkpoint text"};
}

constexpr std::string_view kNotPrivate = "The TUI companion record must be a private regular file";

class CompanionFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The directory does not exist yet; validation creates it. If that fails, the fatal assertion
    // in SetUp keeps the test body from running.
    dir_ = tmp_.path() / "tui";
    ASSERT_TRUE(validate_tui_directory(dir_));
  }
  fs::path file() const { return dir_ / "companion.json"; }
  // Folds success and failure into one string so a table can compare both. Loading is not a pure
  // read: with no file in place it creates a fresh record and this returns "loaded".
  std::string load_error() {
    auto r = load_companion_record(dir_, kAgent);
    return r ? std::string("loaded") : r.error().message();
  }

  TempDir tmp_;
  fs::path dir_;
};

TEST_F(CompanionFilesTest, MissingRecordIsCreated) {
  auto r = load_companion_record(dir_, kAgent);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->version, 1);
  EXPECT_EQ(r->agent, kAgent);
  EXPECT_FALSE(r->identity.is_nil());
  // A generated identity equal to the agent would be refused by the next load, as ContentRefusals
  // shows.
  EXPECT_NE(r->identity, kAgent);
  EXPECT_EQ(mode_of(file()), 0600u);
  // An absent resume binding and checkpoint are left out of the text, not written as null.
  EXPECT_EQ(read_file(file()), R"({"version":1,"agent":")" + kAgent.to_string() + R"(","identity":")" +
                                   r->identity.to_string() + R"("})");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1) << "no temporary file is left";

  auto again = load_companion_record(dir_, kAgent);
  ASSERT_TRUE(again);
  // The second load must find the stored identity. Were a new one generated on each load, the ids
  // would differ here.
  EXPECT_EQ(again->identity, r->identity);
}

TEST_F(CompanionFilesTest, AFolderThatIsNotUtf8IsNotWritten) {
  ASSERT_TRUE(write_companion_record(dir_, resumable()));
  const std::string before = read_file(file());
  Companion c = resumable();
  // The byte 0xFF occurs in no valid UTF-8 text, so this path cannot be put into JSON. The refusal
  // must come before the stored file is touched, which the comparison with the earlier bytes
  // checks.
  c.resume->cwd = "/work/\xFF";
  auto written = write_companion_record(dir_, c);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message(), "path contains invalid UTF-8 characters");
  EXPECT_EQ(read_file(file()), before);
}

TEST_F(CompanionFilesTest, FileRules) {
  Companion c = resumable();
  c.checkpoint = cache_for(c);
  ASSERT_TRUE(write_companion_record(dir_, c));
  // Fixes the key order and the treatment of absent values: the config writes its empty model and
  // account as null, unlike the record's own optional parts, which are omitted.
  EXPECT_EQ(read_file(file()),
            R"({"version":1,"agent":"11111111-1111-4111-8111-111111111111","identity":)"
            R"("22222222-2222-4222-8222-222222222222","resume":{"scope":"scope-1","cwd":"/work/a"},"checkpoint":)"
            R"({"identity":"22222222-2222-4222-8222-222222222222","binding":{"scope":"scope-1","cwd":"/work/a"},)"
            R"("config":{"provider":"Codex","model":null,"effort":"Default","permission":"ReadOnly","account":null},)"
            R"("fingerprint":"fp-1","text":"checkpoint text"}})");
  auto back = load_companion_record(dir_, kAgent);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(json::to_json(*back), read_file(file()));

  ::chmod(file().c_str(), 0640);
  // Mode 0640 adds just the group's read bit to 0600, and that is enough for refusal. The mode is
  // put back afterwards so that the next case can fail only for its own reason.
  EXPECT_EQ(load_error(), kNotPrivate) << "group-readable";
  ::chmod(file().c_str(), 0600);

  // A second name raises the link count to 2, so the same bytes could be reached by a path outside
  // the private directory. Removing that name brings the count back to 1 and the record loads
  // again.
  ASSERT_EQ(::link(file().c_str(), (tmp_.path() / "second").c_str()), 0);
  EXPECT_EQ(load_error(), kNotPrivate) << "second hard link";
  fs::remove(tmp_.path() / "second");
  EXPECT_EQ(load_error(), "loaded");

  fs::rename(file(), dir_ / "real.json");
  fs::create_symlink(dir_ / "real.json", file());
  // The link's target is the good private file, so the link itself is the reason for refusal. One
  // link is far from a loop; this error is what Linux gives when a file is opened without
  // following links.
  EXPECT_EQ(load_error(), "Too many levels of symbolic links (os error 40)");
  fs::remove(file());
  fs::create_directory(file());
  EXPECT_EQ(load_error(), kNotPrivate) << "a directory";
  // The empty directory goes and the real record returns before the next load. A load in between
  // would find nothing and create a record with a new identity.
  fs::remove(file());
  fs::rename(dir_ / "real.json", file());

  if (::geteuid() != 0) GTEST_SKIP() << "changing owners needs root";
  ASSERT_EQ(::chown(file().c_str(), kNobody, kNobody), 0);
  EXPECT_EQ(load_error(), kNotPrivate) << "another owner";
}

TEST_F(CompanionFilesTest, SizeLimit) {
  const std::string head = R"({"agent":")" + kAgent.to_string() + R"(","identity":")" + kIdentity.to_string() + R"("})";
  // Spaces after the closing brace are valid JSON, so the file can be padded to exactly
  // kMostCompanionBytes without changing its content. This size still loads; one more space below
  // is refused before the content matters.
  write_file(file(), head + std::string(kMostCompanionBytes - head.size(), ' '));
  auto r = load_companion_record(dir_, kAgent);
  ASSERT_TRUE(r) << r.error().message();
  // The text has no version key, and a missing version reads as 0, which loading accepts.
  EXPECT_EQ(r->version, 0);
  EXPECT_FALSE(r->resume);

  write_file(file(), head + std::string(kMostCompanionBytes + 1 - head.size(), ' '));
  EXPECT_EQ(load_error(), kNotPrivate);

  Companion big = resumable();
  // The scope alone uses up the whole byte limit, so the record around it must exceed it. The
  // write reports the binding as too large instead of storing a file that a later load would
  // refuse.
  big.resume->scope.assign(kMostCompanionBytes, 's');
  EXPECT_EQ(write_companion_record(dir_, big).error().message(), "The TUI resume binding is too large");
}

TEST_F(CompanionFilesTest, ContentRefusals) {
  const std::string agent = kAgent.to_string();
  const std::string identity = kIdentity.to_string();
  struct Case {
    std::string text;
    std::string want;
  };
  // The first six cases are well-formed JSON that breaks a rule: version 2, identity equal to the
  // agent, nil identity, another agent, empty scope, relative folder. The rest fail while decoding
  // and carry a position. In the version 256 case the key and colon end at column 11, so the three
  // digits end at column 14. An empty array reports length 1 because a missing version at index 0
  // is allowed and agent at index 1 is the first required element.
  const Case cases[] = {
      {R"({"version":2,"agent":")" + agent + R"(","identity":")" + identity + R"("})",
       "The TUI companion identity is invalid"},
      {R"({"agent":")" + agent + R"(","identity":")" + agent + R"("})", "The TUI companion identity is invalid"},
      {R"({"agent":")" + agent + R"(","identity":"00000000-0000-0000-0000-000000000000"})",
       "The TUI companion identity is invalid"},
      {R"({"agent":")" + identity + R"(","identity":")" + new_id().to_string() + R"("})",
       "The TUI companion identity is invalid"},
      {R"({"agent":")" + agent + R"(","identity":")" + identity + R"(","resume":{"scope":"","cwd":"/a"}})",
       "The TUI resume binding is invalid"},
      {R"({"agent":")" + agent + R"(","identity":")" + identity + R"(","resume":{"scope":"s","cwd":"a"}})",
       "The TUI resume binding is invalid"},
      {R"({"version":256,"agent":")" + agent + R"(","identity":")" + identity + R"("})",
       "invalid value: integer `256`, expected u8 at line 1 column 14"},
      {R"({"agent":")" + agent + R"("})", "missing field `identity` at line 1 column 48"},
      {"[]", "invalid length 1, expected struct Companion with 5 elements at line 1 column 2"},
      {R"({"agent":")" + agent + R"(","identity":")" + identity + R"(","resume":{"scope":"s","cwd":5}})",
       "invalid type: integer `5`, expected path string at line 1 column 127"},
  };
  for (const Case& c : cases) {
    write_file(file(), c.text);
    EXPECT_EQ(load_error(), c.want) << c.text;
  }
}

TEST_F(CompanionFilesTest, InvalidCheckpointCacheDroppedOnReadRefusedOnWrite) {
  struct Case {
    std::string_view name;
    std::function<void(Companion&)> spoil;
  };
  // Each entry breaks one condition of an otherwise valid cache. The last one leaves the cache
  // alone and removes the record's binding, since a cache has nothing to match without it.
  const Case cases[] = {
      {"another identity", [](Companion& c) { c.checkpoint->identity = new_id(); }},
      {"another scope", [](Companion& c) { c.checkpoint->binding.scope = "other"; }},
      {"another folder", [](Companion& c) { c.checkpoint->binding.cwd = "/work/b"; }},
      {"empty text", [](Companion& c) { c.checkpoint->text.clear(); }},
      {"text too long", [](Companion& c) { c.checkpoint->text.assign(kMostCheckpointText + 1, 't'); }},
      {"NUL in text", [](Companion& c) { c.checkpoint->text.push_back('\0'); }},
      {"empty fingerprint", [](Companion& c) { c.checkpoint->fingerprint.clear(); }},
      {"fingerprint too long", [](Companion& c) { c.checkpoint->fingerprint.assign(257, 'f'); }},
      {"no resume binding", [](Companion& c) { c.resume.reset(); }},
  };
  for (const Case& c : cases) {
    Companion record = resumable();
    record.checkpoint = cache_for(record);
    c.spoil(record);
    EXPECT_EQ(write_companion_record(dir_, record).error().message(), "The TUI checkpoint cache is invalid") << c.name;
    // Writing the JSON directly bypasses the check that has just refused this record, so the load
    // can be shown a bad cache on disk.
    write_file(file(), json::to_json(record));
    auto r = load_companion_record(dir_, kAgent);
    ASSERT_TRUE(r) << c.name << ": " << r.error().message();
    // A bad cache costs only the cache: the load succeeds and the rest of the record survives. The
    // same fault on write is an error.
    EXPECT_FALSE(r->checkpoint) << c.name;
    EXPECT_EQ(read_file(file()), json::to_json(record)) << c.name << ": nothing is written back";
  }

  // Within the bounds, and under an equal binding written another way, the cache is kept.
  Companion record = resumable();
  record.checkpoint = cache_for(record);
  // Repeated and trailing slashes do not count in the comparison, so this equals the record's
  // "/work/a". A byte comparison of the two paths would drop the cache.
  record.checkpoint->binding.cwd = "/work//a/";
  record.checkpoint->text.assign(kMostCheckpointText, 't');
  record.checkpoint->fingerprint.assign(kMostCheckpointFingerprint, 'f');
  ASSERT_TRUE(write_companion_record(dir_, record));
  // This also shows that the longest text and fingerprint together still fit into
  // kMostCompanionBytes; otherwise the write or the load would fail.
  EXPECT_TRUE(load_companion_record(dir_, kAgent)->checkpoint);
}

// Sets the process's umask for a test's lifetime.
class ScopedUmask {
 public:
  // umask sets the new mask and returns the previous one in one call, so the old value is taken
  // here and put back by the destructor. The mask belongs to the whole process, other threads
  // included.
  explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(old_); }
  // A copy would restore the old mask a second time, possibly while another scope still relies on
  // its own.
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;

 private:
  mode_t old_;
};

TEST(ValidateTuiDirectoryTest, CreatesAndNarrows) {
  TempDir tmp;
  const fs::path dir = tmp.path() / "tui";
  // With this mask a directory made with mode 0777 would come out as 0755. The 0700 expected below
  // must therefore come from the validation, not from a strict mask inherited from the shell.
  const ScopedUmask umask(022);
  auto r = validate_tui_directory(dir);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, dir);
  EXPECT_EQ(mode_of(dir), 0700u);

  ::chmod(dir.c_str(), 0755);
  // An existing directory that is too open is narrowed, not refused. The call after it shows that
  // a directory already at 0700 passes unchanged.
  ASSERT_TRUE(validate_tui_directory(dir));
  EXPECT_EQ(mode_of(dir), 0700u);
  ASSERT_TRUE(validate_tui_directory(dir));
  EXPECT_EQ(mode_of(dir), 0700u);

  // Only the last component is created. A missing parent is reported as the system's own error.
  EXPECT_EQ(validate_tui_directory(tmp.path() / "missing" / "tui").error().message(),
            "No such file or directory (os error 2)");
}

TEST(ValidateTuiDirectoryTest, Refusals) {
  TempDir tmp;
  const fs::path real = tmp.path() / "real";
  fs::create_directories(real / "inner");
  fs::create_directory_symlink(real, tmp.path() / "link");
  write_file(tmp.path() / "file", "x");

  struct Case {
    fs::path path;
    std::string_view want;
  };
  // The message depends on where the fault lies. A link or a plain file as the last component
  // counts as replaced, while a link earlier in the path counts as redirected, whether or not the
  // last component exists.
  const Case cases[] = {
      {tmp.path() / "link", "The TUI directory was replaced"},
      {tmp.path() / "file", "The TUI directory was replaced"},
      {tmp.path() / "link" / "inner", "The TUI directory path was redirected"},
      {tmp.path() / "link" / "new", "The TUI directory path was redirected"},
  };
  for (const Case& c : cases) {
    auto r = validate_tui_directory(c.path);
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error().message(), c.want) << c.path;
  }

  if (::geteuid() != 0) GTEST_SKIP() << "changing owners needs root";
  const fs::path foreign = tmp.path() / "foreign";
  fs::create_directory(foreign);
  // The parent still belongs to root while this directory now does not, and that mismatch is what
  // gets refused. The pair checked below share one foreign owner and pass.
  ASSERT_EQ(::chown(foreign.c_str(), kNobody, kNobody), 0);
  EXPECT_EQ(validate_tui_directory(foreign).error().message(), "The TUI directory has a different owner");
  // A directory owned like its parent passes, whoever owns both.
  ASSERT_EQ(::mkdir((foreign / "inner").c_str(), 0700), 0);
  ASSERT_EQ(::chown((foreign / "inner").c_str(), kNobody, kNobody), 0);
  EXPECT_TRUE(validate_tui_directory(foreign / "inner"));
}

TEST(CompanionJsonTest, ReadForms) {
  const std::string agent = kAgent.to_string();
  const std::string identity = kIdentity.to_string();
  // The keys stand in a different order from the written one, and model and account are missing
  // from the config, so this shows that key order is free and those two are optional.
  const std::string cache = R"({"text":"t","identity":")" + identity +
                            R"(","fingerprint":"f","binding":{"scope":"s","cwd":"/a"},"config":{"provider":"Grok",)"
                            R"("effort":"High","permission":"Workspace"}})";
  auto c = json::from_text<Companion>(R"({"agent":")" + agent + R"(","identity":")" + identity +
                                      R"(","resume":{"scope":"s","cwd":"/a"},"checkpoint":)" + cache + "}");
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->checkpoint->config.provider, domain::Provider::Grok);
  EXPECT_EQ(c->checkpoint->text, "t");
  auto nulls = json::from_text<Companion>(R"({"agent":")" + agent + R"(","identity":")" + identity +
                                          R"(","resume":null,"checkpoint":null})");
  ASSERT_TRUE(nulls);
  // An explicit null reads the same as a missing key for both optional parts.
  EXPECT_FALSE(nulls->resume || nulls->checkpoint);
  // The array form goes by position: version, agent, identity, resume, checkpoint. The last two
  // may be left off.
  auto array = json::from_text<Companion>(R"([1,")" + agent + R"(",")" + identity + R"("])");
  ASSERT_TRUE(array) << array.error().message();
  EXPECT_EQ(array->version, 1);
  // Only agent and identity: version 0, and written back with exactly those.
  auto least = json::from_text<Companion>(R"({"identity":")" + identity + R"(","agent":")" + agent + R"("})");
  ASSERT_TRUE(least) << least.error().message();
  EXPECT_EQ(json::to_json(*least), R"({"version":0,"agent":")" + agent + R"(","identity":")" + identity + R"("})");

  // Every key it does not list is refused, in the record and in its binding.
  const std::string prefix = R"({"agent":")" + agent + R"(","identity":")" + identity + R"(")";
  // Columns count from 1 and point at the last character read. The prefix is 97 characters long,
  // so after a comma the key "note" with its quotes ends at column 104, and the repeated "agent"
  // at column 105.
  const std::pair<std::string, std::string> companion_cases[] = {
      {prefix + R"(,"note":[1]})",
       "unknown field `note`, expected one of `version`, `agent`, `identity`, `resume`, `checkpoint` at line 1 "
       "column 104"},
      {prefix + R"(,"resume":{"scope":"s","cwd":"/a","x":1}})",
       "unknown field `x`, expected `scope` or `cwd` at line 1 column 134"},
      {prefix + R"(,"agent":")" + agent + R"("})", "duplicate field `agent` at line 1 column 105"},
      {R"({"agent":")" + agent + R"("})", "missing field `identity` at line 1 column 48"},
      {R"([0,")" + agent + R"(",")" + identity + R"(",null,null,1])", "trailing characters at line 1 column 92"},
      {R"([0,")" + agent + R"("])", "invalid length 2, expected struct Companion with 5 elements at line 1 column 42"},
  };
  for (const auto& [text, want] : companion_cases) {
    auto r = json::from_text<Companion>(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().message(), want) << text;
  }

  struct Case {
    std::string text;
    std::string want;
  };
  // The first case has an empty fingerprint and an extra key, and only the key is reported. In the
  // last case four elements are given, so the missing one is at index 4, which is the length the
  // message names.
  const Case cases[] = {
      {R"({"identity":")" + identity + R"(","binding":{"scope":"s","cwd":"/a"},"config":{"provider":"Codex",)"
       R"("effort":"Default","permission":"ReadOnly"},"fingerprint":"","text":"t","extra":1})",
       "unknown field `extra`, expected one of `identity`, `binding`, `config`, `fingerprint`, `text` at line 1 "
       "column 194"},
      {R"({"identity":")" + identity + R"(","binding":{"scope":"s","cwd":"/a"},"config":{"provider":"Codex",)"
       R"("effort":"Default","permission":"ReadOnly"},"fingerprint":"f","text":null})",
       "invalid type: null, expected a string at line 1 column 188"},
      {R"({"identity":")" + identity + R"(","binding":{"scope":"s","cwd":"/a"},"config":{"provider":"Codex",)"
       R"("effort":"Default","permission":"ReadOnly"},"text":"t"})",
       "missing field `fingerprint` at line 1 column 170"},
      {R"([")" + identity + R"(",["s","/a"],["Codex",null,"Default","ReadOnly",null],"f"])",
       "invalid length 4, expected struct CachedCheckpoint with 5 elements at line 1 column 96"},
  };
  for (const Case& k : cases) {
    auto r = json::from_text<CachedCheckpoint>(k.text);
    ASSERT_FALSE(r) << k.text;
    EXPECT_EQ(r.error().message(), k.want) << k.text;
  }
  // The reader checks no lengths: an empty fingerprint reads.
  EXPECT_TRUE(json::from_text<CachedCheckpoint>(R"({"identity":")" + identity +
                                                R"(","binding":["s","/a"],"config":["Codex",null,"Default",)"
                                                R"("ReadOnly",null],"fingerprint":"","text":"t"})"));
}

TEST(CheckpointCacheValidTest, BoundsIdentityAndBinding) {
  struct Case {
    std::string_view name;
    std::function<void(Companion&)> change;
    bool valid;
  };
  const Case cases[] = {
      {"as made", [](Companion&) {}, true},
      {"equal folder written another way", [](Companion& c) { c.checkpoint->binding.cwd = "/work//a/"; }, true},
      {"longest fingerprint and text",
       [](Companion& c) {
         c.checkpoint->fingerprint.assign(kMostCheckpointFingerprint, 'f');
         c.checkpoint->text.assign(kMostCheckpointText, 't');
       },
       true},
      {"another identity", [](Companion& c) { c.checkpoint->identity = new_id(); }, false},
      {"another scope", [](Companion& c) { c.checkpoint->binding.scope = "other"; }, false},
      {"another folder", [](Companion& c) { c.checkpoint->binding.cwd = "/work/b"; }, false},
      {"empty text", [](Companion& c) { c.checkpoint->text.clear(); }, false},
      {"text too long", [](Companion& c) { c.checkpoint->text.assign(kMostCheckpointText + 1, 't'); }, false},
      {"NUL in text", [](Companion& c) { c.checkpoint->text.push_back('\0'); }, false},
      {"empty fingerprint", [](Companion& c) { c.checkpoint->fingerprint.clear(); }, false},
      {"fingerprint too long", [](Companion& c) { c.checkpoint->fingerprint.assign(257, 'f'); }, false},
      {"NUL in fingerprint", [](Companion& c) { c.checkpoint->fingerprint.push_back('\0'); }, false},
      {"no resume binding", [](Companion& c) { c.resume.reset(); }, false},
  };
  for (const Case& c : cases) {
    Companion record = resumable();
    // The cache is built while the record is still good, and the change follows. That order lets
    // each entry differ from a valid pair in one respect.
    record.checkpoint = cache_for(record);
    c.change(record);
    // The cache is passed together with its record because its identity and binding are judged
    // against the record's; only the lengths and NUL bytes can be judged from the cache alone.
    EXPECT_EQ(checkpoint_cache_valid(*record.checkpoint, record), c.valid) << c.name;
  }
}

}  // namespace
}  // namespace zintu::provider_terminals::companion_test
