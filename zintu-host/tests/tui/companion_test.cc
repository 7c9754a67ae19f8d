/*
 * Checks how a companion record and its cached checkpoint are guarded on disk, in JSON and in
 * memory. The directory tests work on real folders and compare modes and exact messages. The JSON
 * tests show that reading settles only the form of a record, so an empty fingerprint still reads.
 * Whether a checkpoint may be used is decided separately, by comparing it with the record that
 * holds it and by bounding its texts. The two builders supply a matching pair for that last test,
 * which then spoils one thing at a time.
 */
#include "tui/companion.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "test_support.h"
#include "zintu/json/codec.h"

namespace zintu::tui {
namespace {

namespace fs = std::filesystem;
using host::testing::mode_of;
using host::testing::read_file;
using host::testing::TempDir;
using host::testing::write_file;

// Differs from root's id 0, so a folder given to it has a foreign owner when the test runs as
// root.
constexpr uid_t kNobody = 65534;

const Uuid kAgent = Uuid::parse("11111111-1111-4111-8111-111111111111").value();
const Uuid kIdentity = Uuid::parse("22222222-2222-4222-8222-222222222222").value();

Companion resumable() {
  return Companion{1, kAgent, kIdentity, ResumeBinding{"scope-1", "/work/a"}, std::nullopt};
}

// Copies the identity and the binding from the record, so the two agree until a test changes one.
// The record must have a resume binding, since it is dereferenced unchecked.
CachedCheckpoint cache_for(const Companion& c) {
  return CachedCheckpoint{c.identity, *c.resume, domain::AgentConfig{}, "fp-1", "checkpoint text"};
}

TEST(ValidateTuiDirectoryTest, CreatesAndNarrows) {
  TempDir tmp;
  const fs::path dir = tmp.path() / "tui";
  ::umask(022);
  // Under the umask set above, a plain mkdir would leave the folder readable to others, so 0700
  // has to come from the function itself. The umask belongs to the whole process and is not put
  // back here.
  auto r = validate_tui_directory(dir);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, dir);
  EXPECT_EQ(mode_of(dir), 0700u);

  ::chmod(dir.c_str(), 0755);
  // An existing folder that was widened is narrowed again, and the next call shows that one
  // already at 0700 is left so.
  ASSERT_TRUE(validate_tui_directory(dir));
  EXPECT_EQ(mode_of(dir), 0700u);
  ASSERT_TRUE(validate_tui_directory(dir));
  EXPECT_EQ(mode_of(dir), 0700u);

  // Only the last folder of the path is created; a missing parent is an error.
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
  // A wrong last component, be it a link or a plain file, counts as replaced. A link higher up
  // counts as redirected, whether the folder behind it exists ("inner") or not ("new").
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

  // GTEST_SKIP returns from the test, so the owner checks must stay last; the cases above have run
  // for every user by then.
  if (::geteuid() != 0) GTEST_SKIP() << "changing owners needs root";
  const fs::path foreign = tmp.path() / "foreign";
  fs::create_directory(foreign);
  ASSERT_EQ(::chown(foreign.c_str(), kNobody, kNobody), 0);
  // Only the child was given away, so its owner no longer matches that of its parent.
  EXPECT_EQ(validate_tui_directory(foreign).error().message(), "The TUI directory has a different owner");
  // A directory owned like its parent passes, whoever owns both.
  ASSERT_EQ(::mkdir((foreign / "inner").c_str(), 0700), 0);
  ASSERT_EQ(::chown((foreign / "inner").c_str(), kNobody, kNobody), 0);
  EXPECT_TRUE(validate_tui_directory(foreign / "inner"));
}

TEST(CompanionJsonTest, ReadForms) {
  const std::string agent = kAgent.to_string();
  const std::string identity = kIdentity.to_string();
  // The keys stand in another order than in the array form, and the config leaves out the two
  // fields that the arrays below give as null.
  const std::string cache = R"({"text":"t","identity":")" + identity +
                            R"(","fingerprint":"f","binding":{"scope":"s","cwd":"/a"},"config":{"provider":"Grok",)"
                            R"("effort":"High","permission":"Workspace"}})";
  // Unlisted keys are skipped in the record and its binding; null means none.
  auto c = json::from_text<Companion>(R"({"agent":")" + agent + R"(","identity":")" + identity +
                                      R"(","note":[1],"resume":{"scope":"s","cwd":"/a","x":1},"checkpoint":)" + cache +
                                      "}");
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->checkpoint->config.provider, domain::Provider::Grok);
  EXPECT_EQ(c->checkpoint->text, "t");
  auto nulls = json::from_text<Companion>(R"({"agent":")" + agent + R"(","identity":")" + identity +
                                          R"(","resume":null,"checkpoint":null})");
  ASSERT_TRUE(nulls);
  EXPECT_FALSE(nulls->resume || nulls->checkpoint);
  // The array form goes by position, and the two optional fields at its end may be absent. The
  // objects above leave out the version as well.
  auto array = json::from_text<Companion>(R"([1,")" + agent + R"(",")" + identity + R"("])");
  ASSERT_TRUE(array) << array.error().message();
  EXPECT_EQ(array->version, 1);

  struct Case {
    std::string text;
    std::string want;
  };
  // The checkpoint is stricter than the record: an unlisted key is an error, and so is a missing
  // field. Columns count from 1 and name the last byte read: 194 is the closing quote of "extra",
  // 188 the end of null. A field that is missing shows only at the closing bracket, hence 170 and
  // 96.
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
  // Folders are not compared as raw text: "/work//a/" equals "/work/a", while "/work/b" does not.
  const Case cases[] = {
      {"as made", [](Companion&) {}, true},
      {"equal folder written another way", [](Companion& c) { c.checkpoint->binding.cwd = "/work//a/"; }, true},
      {"longest fingerprint and text",
       [](Companion& c) {
         // Both limits are inclusive: texts of exactly these lengths pass, and one byte more of
         // text is refused below.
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
    // Each case starts from a fresh valid pair, so a refusal has a single cause. The cache has to
    // be made before the change, because the last case removes the binding that cache_for reads.
    Companion record = resumable();
    record.checkpoint = cache_for(record);
    c.change(record);
    EXPECT_EQ(checkpoint_cache_valid(*record.checkpoint, record), c.valid) << c.name;
  }
}

}  // namespace
}  // namespace zintu::tui
