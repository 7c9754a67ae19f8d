/*
 * Exercises the on-disk skill library: opening its folder and lock, installing, copying, reading,
 * stamping, upgrading and removing skills, and keeping marketplace settings and cached catalogs
 * beside them. Packages are built in memory, installed under a temporary root, then checked
 * through the library's own functions and directly through the file system. Many tests alter files
 * behind the library's back to see that a later read notices. Some steps leave the library damaged
 * on purpose, so the order of steps within a test matters. Two tests fork, to check locking
 * between processes.
 */
#include "zintu/skills/library.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>

#include "skills/test_support.h"
#include "zintu/test_support/eventually.h"
#include "zintu/skills/catalog.h"
#include "zintu/skills/names.h"

namespace zintu::skills::library_test {
namespace {

using testing::mode_of;
using testing::TempDir;
using testing::text_of;
using testing::write_file;
namespace fs = std::filesystem;

// The front matter carries the name, so a package's metadata name comes from here, while the name
// it is installed under can differ.
std::string skill_md(std::string_view name, std::string_view description = "Does things.") {
  return "---\nname: " + std::string(name) + "\ndescription: " + std::string(description) + "\n---\nBody.\n";
}

// Builds a checked package of two files. The extra text becomes ref/notes.md, so two packages with
// the same name can be given different content and therefore different hashes.
SkillPackage package(std::string_view name, SkillOrigin origin = SkillOrigin{SkillOrigin::Local{"/src"}},
                     std::optional<std::string> revision = std::nullopt, std::string extra = "x") {
  auto p = check_skill_package({{"SKILL.md", skill_md(name)}, {"ref/notes.md", extra}}, std::move(origin),
                               std::move(revision), ResourceLimits{});
  EXPECT_TRUE(p) << p.error().display();
  return std::move(*p);
}

// The origin repeats the skill's name and a revision is always given. Upgrades compare both.
SkillPackage builtin(std::string_view name, std::string revision, std::string extra = "x") {
  return package(name, SkillOrigin{SkillOrigin::BuiltIn{std::string(name)}}, std::move(revision), std::move(extra));
}

std::string text_of_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Dot files are included, so leftover staging folders or temporary files would show. Sorting is
// needed because directory iteration has no fixed order.
std::vector<std::string> root_names(const std::string& root) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(root)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

class Library : public ::testing::Test {
 protected:
  void SetUp() override { reopen(); }
  // Opens the same root again under other limits and replaces the handle, while the files stay. A
  // failed ASSERT returns from this helper only, leaving the previous handle in place.
  void reopen(const ResourceLimits& limits = {}) {
    auto lib = open_skill_library(root_, limits);
    ASSERT_TRUE(lib) << lib.error().display();
    lib_.emplace(std::move(*lib));
  }
  TempDir tmp_;
  // Depends on tmp_ and so must be declared after it, because members are initialised in
  // declaration order. The parent folder data does not exist yet, and opening the library creates
  // it.
  std::string root_ = tmp_ / "data/skills";
  std::optional<SkillLibrary> lib_;
};

TEST_F(Library, InstallListReadRemove) {
  auto installed = install_skill(*lib_, package("pdf"));
  ASSERT_TRUE(installed) << installed.error().display();
  EXPECT_EQ(installed->path, root_ + "/pdf");
  // Folders are private to the owner at 0700 and files at 0600, the manifest included.
  EXPECT_EQ(mode_of(root_ + "/pdf"), 0700u);
  EXPECT_EQ(mode_of(root_ + "/pdf/ref/notes.md"), 0600u);
  EXPECT_EQ(mode_of(root_ + "/pdf/.zintu-skill.json"), 0600u);
  auto listing = list_installed_skills(*lib_);
  ASSERT_TRUE(listing);
  ASSERT_EQ(listing->installed.size(), 1u);
  EXPECT_EQ(listing->installed[0].manifest.install_name, "pdf");
  EXPECT_TRUE(listing->issues.empty());
  auto read = read_installed_skill(*lib_, "pdf");
  ASSERT_TRUE(read) << read.error().display();
  EXPECT_EQ(read->contents.at("ref/notes.md"), "x");
  EXPECT_EQ(read->content_sha256, installed->manifest.content_sha256);
  // Reading the manifest alone gives the file list without the bytes. It counts two files because
  // the manifest does not list itself.
  auto manifest_only = read_skill_manifest(*lib_, "pdf");
  ASSERT_TRUE(manifest_only);
  EXPECT_TRUE(manifest_only->contents.empty());
  EXPECT_EQ(manifest_only->files.size(), 2u);
  EXPECT_EQ(text_of(install_skill(*lib_, package("pdf"))), "skill name already exists: pdf");
  // The same package installs again under another name: uniqueness is about the installed name,
  // not the content.
  EXPECT_EQ(text_of(install_skill(*lib_, package("pdf"), "other")), "ok");
  ASSERT_TRUE(remove_skill(*lib_, "pdf"));
  EXPECT_EQ(root_names(root_), (std::vector<std::string>{".zintu-lock", "other"}));
  // After removal the lock file stays, and the name reads as never managed.
  EXPECT_EQ(text_of(read_installed_skill(*lib_, "pdf")), "not a managed skill: pdf");
}

TEST_F(Library, AnUnsyncedLibraryWritesTheSameCopies) {
  // Only the flushes are left out: the folders, files, modes and manifest
  // are those of a library whose writes are synced.
  const std::string throwaway = tmp_ / "run/skills";
  auto unsynced = open_skill_library(throwaway, {}, LibraryWrites::Unsynced);
  ASSERT_TRUE(unsynced) << unsynced.error().display();
  EXPECT_EQ(unsynced->writes(), LibraryWrites::Unsynced);
  EXPECT_EQ(lib_->writes(), LibraryWrites::Synced);
  // Both libraries receive equal packages, so any difference in the files below could come only
  // from the write mode.
  ASSERT_TRUE(install_skill(*lib_, builtin("pdf", "1")));
  ASSERT_TRUE(install_skill(*unsynced, builtin("pdf", "1")));
  EXPECT_EQ(root_names(throwaway), root_names(root_));
  for (const char* file : {"SKILL.md", "ref/notes.md", ".zintu-skill.json"}) {
    EXPECT_EQ(testing::read_file(throwaway + "/pdf/" + file), testing::read_file(root_ + "/pdf/" + file)) << file;
    EXPECT_EQ(mode_of(throwaway + "/pdf/" + file), 0600u) << file;
  }
  EXPECT_EQ(mode_of(throwaway + "/pdf/ref"), 0700u);
  auto read = read_installed_skill(*unsynced, "pdf");
  ASSERT_TRUE(read) << read.error().display();
  EXPECT_EQ(read->content_sha256, builtin("pdf", "1").content_sha256);
}

// A copy of what was read writes what installing it writes; under other
// limits it is checked afresh.
TEST_F(Library, ACopyOfAReadSkillIsTheInstalledOne) {
  ASSERT_TRUE(install_skill(*lib_, builtin("pdf", "1")));
  auto read = read_installed_skill(*lib_, "pdf");
  ASSERT_TRUE(read) << read.error().display();
  const std::string copies = tmp_ / "run/skills";
  auto run = open_skill_library(copies, {}, LibraryWrites::Unsynced);
  ASSERT_TRUE(run) << run.error().display();
  // Takes the target library first, then the library the package was read from. Comparing the
  // manifests byte for byte shows that the copy keeps the origin and revision of the source.
  auto copied = install_read_skill(*run, *lib_, *read, "pdf");
  ASSERT_TRUE(copied) << copied.error().display();
  EXPECT_EQ(root_names(copies), root_names(root_));
  for (const char* file : {"SKILL.md", "ref/notes.md", ".zintu-skill.json"}) {
    EXPECT_EQ(testing::read_file(copies + "/pdf/" + file), testing::read_file(root_ + "/pdf/" + file)) << file;
  }
  EXPECT_TRUE(read_installed_skill(*run, "pdf"));
  EXPECT_EQ(text_of(install_read_skill(*run, *lib_, *read, "pdf")), "skill name already exists: pdf");
  // The expected text comes from the name validator itself, so this row keeps matching if the
  // wording changes.
  EXPECT_EQ(text_of(install_read_skill(*run, *lib_, *read, "../pdf")), text_of(validate_skill_name("../pdf")));

  ResourceLimits small;
  // The package has two files, so a target that allows one must refuse it even though the source
  // library accepted it. The error has to be the one a plain install gives.
  small.max_package_files = 1;
  auto narrow = open_skill_library(tmp_ / "narrow/skills", small, LibraryWrites::Unsynced);
  ASSERT_TRUE(narrow) << narrow.error().display();
  EXPECT_EQ(text_of(install_read_skill(*narrow, *lib_, *read, "pdf")),
            text_of(install_skill(*narrow, *read, "pdf")));
  EXPECT_FALSE(read_installed_skill(*narrow, "pdf"));
}

// Copies made together are those made one by one, and see each other: a
// later copy under an earlier one's name is refused, the earlier stays.
TEST_F(Library, CopiesMadeTogetherAreThoseMadeOneByOne) {
  ASSERT_TRUE(install_skill(*lib_, builtin("pdf", "1")));
  ASSERT_TRUE(install_skill(*lib_, builtin("docx", "1")));
  auto pdf = read_installed_skill(*lib_, "pdf");
  auto docx = read_installed_skill(*lib_, "docx");
  ASSERT_TRUE(pdf && docx);
  auto together = open_skill_library(tmp_ / "together/skills", {}, LibraryWrites::Unsynced);
  auto apart = open_skill_library(tmp_ / "apart/skills", {}, LibraryWrites::Unsynced);
  ASSERT_TRUE(together && apart);
  // Each copy holds a pointer to a package, so the packages read above must outlive this array.
  const SkillCopy both[] = {{&*pdf, "pdf"}, {&*docx, "docx"}};
  ASSERT_TRUE(install_read_skills(*together, *lib_, both));
  ASSERT_TRUE(install_read_skill(*apart, *lib_, *pdf, "pdf"));
  ASSERT_TRUE(install_read_skill(*apart, *lib_, *docx, "docx"));
  EXPECT_EQ(root_names(tmp_ / "together/skills"), root_names(tmp_ / "apart/skills"));
  for (const char* file : {"pdf/SKILL.md", "pdf/ref/notes.md", "pdf/.zintu-skill.json", "docx/.zintu-skill.json"}) {
    EXPECT_EQ(testing::read_file(tmp_ / ("together/skills/" + std::string(file))),
              testing::read_file(tmp_ / ("apart/skills/" + std::string(file))))
        << file;
  }
  EXPECT_TRUE(read_installed_skill(*together, "docx"));

  auto clash = open_skill_library(tmp_ / "clash/skills", {}, LibraryWrites::Unsynced);
  ASSERT_TRUE(clash);
  // The second item repeats the first one's name. The call stops there: pdf from the first item
  // remains and docx, the third, is never written.
  const SkillCopy colliding[] = {{&*pdf, "pdf"}, {&*pdf, "pdf"}, {&*docx, "docx"}};
  EXPECT_EQ(text_of(install_read_skills(*clash, *lib_, colliding)), "skill name already exists: pdf");
  EXPECT_TRUE(read_installed_skill(*clash, "pdf"));
  EXPECT_FALSE(read_installed_skill(*clash, "docx"));
  const SkillCopy invalid[] = {{&*docx, "../docx"}};
  EXPECT_EQ(text_of(install_read_skills(*clash, *lib_, invalid)), text_of(validate_skill_name("../docx")));
}

// A copy that fails half way leaves nothing under its name, written in
// place or staged: the library holds the copies made before it.
TEST_F(Library, ACopyThatFailsLeavesNoFolderBehind) {
  ASSERT_TRUE(install_skill(*lib_, builtin("pdf", "1")));
  auto read = read_installed_skill(*lib_, "pdf");
  ASSERT_TRUE(read) << read.error().display();
  SkillPackage broken = *read;
  broken.contents["SKILL.md/beneath"] = "x";  // a folder where a file was just written
  // Unsynced and synced libraries are both tried, each in its own folder, since they may lay down
  // a copy in different ways.
  for (const LibraryWrites writes : {LibraryWrites::Unsynced, LibraryWrites::Synced}) {
    const std::string copies = tmp_ / (writes == LibraryWrites::Synced ? "synced/skills" : "run/skills");
    auto run = open_skill_library(copies, {}, writes);
    ASSERT_TRUE(run) << run.error().display();
    ASSERT_TRUE(install_read_skill(*run, *lib_, *read, "first"));
    // The text is the system's own for a path that uses a file as a folder, so the failure comes
    // from the disk write and not from an earlier check.
    EXPECT_EQ(text_of(install_read_skill(*run, *lib_, broken, "second")),
              "filesystem operation failed: Not a directory (os error 20)")
        << copies;
    // Neither the failed name nor a staging folder may remain beside the lock and the first copy.
    EXPECT_EQ(root_names(copies), (std::vector<std::string>{".zintu-lock", "first"})) << copies;
    EXPECT_TRUE(read_installed_skill(*run, "first")) << copies;
  }
}

TEST_F(Library, SkillsReadTogetherAreThoseReadOneByOne) {
  ASSERT_TRUE(install_skill(*lib_, builtin("pdf", "1")));
  ASSERT_TRUE(install_skill(*lib_, builtin("docx", "1")));
  ASSERT_TRUE(install_skill(*lib_, package("notes")));
  write_file(root_ + "/docx/ref/notes.md", "y", 0600);
  // One name for each outcome: intact, changed on disk, absent, a local package, and a name that
  // is not valid. A bad one in the middle must not stop the ones after it.
  const std::vector<std::string> names = {"pdf", "docx", "gone", "notes", "../up"};
  // Flattens a result to the error text, or to hash, name and file contents, so that both ways of
  // reading can be compared as plain strings.
  const auto outcome = [](const Result<SkillPackage>& r) {
    if (!r) return r.error().display();
    std::string files;
    for (const auto& [path, bytes] : r->contents) files += path + "=" + bytes + ";";
    return r->content_sha256 + " " + r->metadata.name + " " + files;
  };
  std::vector<std::string> apart;
  for (const std::string& name : names) apart.push_back(outcome(read_installed_skill(*lib_, name)));
  std::vector<std::string> together;
  read_installed_skills(*lib_, names, [&](const std::string& name, Result<SkillPackage> r) {
    // The size of the list so far is the index of the current call, which checks that results
    // arrive in the order asked for.
    EXPECT_EQ(name, names[together.size()]);
    together.push_back(outcome(r));
    return true;
  });
  EXPECT_EQ(together, apart);
  EXPECT_EQ(apart[1], "managed skill integrity check failed: docx");

  std::size_t calls = 0;
  // Returning false ends the reading. The first call yields 1 < 2, which is true; the second
  // yields 2 < 2, which is false, so exactly two of the five names are delivered.
  read_installed_skills(*lib_, names, [&](const std::string&, Result<SkillPackage>) { return ++calls < 2; });
  EXPECT_EQ(calls, 2u);

  // A lock that cannot be taken is the error of every read.
  ASSERT_EQ(::link((root_ + "/.zintu-lock").c_str(), (tmp_ / "second-lock").c_str()), 0);
  std::vector<std::string> locked;
  read_installed_skills(*lib_, names, [&](const std::string&, Result<SkillPackage> r) {
    locked.push_back(outcome(r));
    return true;
  });
  // The callback still runs once for each name, so a caller that counts answers gets as many as it
  // asked for.
  EXPECT_EQ(locked, std::vector<std::string>(names.size(), outcome(read_installed_skill(*lib_, "pdf"))));
  EXPECT_EQ(locked.at(0), "unsafe skill input: invalid library lock file");
}

TEST_F(Library, ChangedByteFailsIntegrity) {
  ASSERT_TRUE(install_skill(*lib_, builtin("pdf", "1")));
  // One byte is swapped for another, so the file keeps its length and only its content gives the
  // change away.
  write_file(root_ + "/pdf/ref/notes.md", "y", 0600);
  EXPECT_EQ(text_of(read_installed_skill(*lib_, "pdf")), "managed skill integrity check failed: pdf");
  EXPECT_EQ(text_of(remove_skill(*lib_, "pdf")), "managed skill integrity check failed: pdf");
  EXPECT_EQ(text_of(upgrade_builtin_skill(*lib_, "pdf", "1", builtin("pdf", "2"))),
            "managed skill integrity check failed: pdf");
  // Listing does not fail because of one damaged skill. It leaves the skill out of the installed
  // ones and reports it as an issue with its path.
  auto listing = list_installed_skills(*lib_);
  ASSERT_TRUE(listing);
  EXPECT_TRUE(listing->installed.empty());
  ASSERT_EQ(listing->issues.size(), 1u);
  EXPECT_EQ(listing->issues[0].path, root_ + "/pdf");
  EXPECT_EQ(listing->issues[0].message, "managed skill integrity check failed: pdf");
  // Neither the refused removal nor the refused upgrade may have deleted the changed folder, which
  // could hold the user's edits.
  EXPECT_TRUE(fs::exists(root_ + "/pdf"));
}

// A settled stamp is taken again unchanged only while nothing a reading of
// the skill could see has changed; each row changes one thing.
TEST_F(Library, ASettledStampChangesWithEverythingAReadWouldSee) {
  using namespace std::chrono_literals;
  struct Case {
    const char* change;
    std::function<void(const std::string& folder)> make;
  };
  // Runs a change and then restores the access and modification times. The inode's change time
  // cannot be set this way, so it is the trace left when size and times match.
  const auto put_back_times = [](const std::string& path, const std::function<void()>& change) {
    struct stat before {};
    ASSERT_EQ(::stat(path.c_str(), &before), 0);
    change();
    const struct timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  };
  const std::vector<Case> cases = {
      {"a file rewritten with as many other bytes", [](const std::string& d) { write_file(d + "/ref/notes.md", "y", 0600); }},
      {"a file rewritten with the same bytes", [](const std::string& d) { write_file(d + "/ref/notes.md", "x", 0600); }},
      {"a file rewritten in place, its times put back",
       [&](const std::string& d) {
         put_back_times(d + "/ref/notes.md", [&] {
           // Opening for both input and output does not truncate, so the same inode is overwritten
           // in place and keeps its size.
           std::fstream out(d + "/ref/notes.md", std::ios::in | std::ios::out | std::ios::binary);
           out.write("y", 1);
         });
       }},
      {"a file added", [](const std::string& d) { write_file(d + "/ref/more.md", "x", 0600); }},
      {"a file removed", [](const std::string& d) { fs::remove(d + "/ref/notes.md"); }},
      {"a file renamed over another",
       [](const std::string& d) {
         // The replacement has the same name, bytes and mode as the old file, but it is a
         // different inode.
         write_file(d + "/ref/new.md", "x", 0600);
         fs::rename(d + "/ref/new.md", d + "/ref/notes.md");
       }},
      {"a folder added", [](const std::string& d) { fs::create_directory(d + "/more"); }},
      {"a file's mode changed", [](const std::string& d) { ::chmod((d + "/ref/notes.md").c_str(), 0644); }},
      {"the folder's mode changed", [](const std::string& d) { ::chmod(d.c_str(), 0750); }},
      {"the manifest written again", [](const std::string& d) {
         // The bytes are identical, but writing them moves the manifest's times. A stamp reacts to
         // a write, not only to changed content.
         write_file(d + "/.zintu-skill.json", text_of_file(d + "/.zintu-skill.json"), 0600);
       }},
  };
  int n = 0;
  for (const Case& c : cases) {
    // Each case gets a new skill, so an earlier change cannot account for a later difference.
    const std::string name = "skill-" + std::to_string(n++);
    ASSERT_TRUE(install_skill(*lib_, package(name))) << c.change;
    const std::vector<std::string> names{name};
    std::vector<SkillStamp> before;
    // Settled once the clock is past what the install wrote.
    ASSERT_TRUE(test_support::eventually([&] {
      auto stamp = stamp_installed_skills(*lib_, names, 0ns);
      if (!stamp) return false;
      before = std::move(*stamp);
      return before.at(0).settled;
    })) << c.change;
    // Taken before the change, to show that an untouched skill gives an equal stamp. Without this,
    // the difference found below would prove nothing.
    auto again = stamp_installed_skills(*lib_, names, 0ns);
    ASSERT_TRUE(again) << c.change;
    EXPECT_EQ(*again, before) << c.change;
    c.make(root_ + "/" + name);
    auto after = stamp_installed_skills(*lib_, names, 0ns);
    ASSERT_TRUE(after) << c.change;
    EXPECT_NE(after->at(0).status, before.at(0).status) << c.change;
    // Changed just now: not settled within any margin of a few seconds.
    auto now = stamp_installed_skills(*lib_, names, 60s);
    ASSERT_TRUE(now) << c.change;
    EXPECT_FALSE(now->at(0).settled) << c.change;
  }
  EXPECT_EQ(text_of(stamp_installed_skills(*lib_, std::vector<std::string>{"missing"}, 0ns)),
            "not a managed skill: missing");
}

// Puts entries into the root that the library did not make: a folder that differs from pdf only in
// case, a plain folder and a symbolic link.
TEST_F(Library, ForeignEntries) {
  ::mkdir((root_ + "/PDF").c_str(), 0700);
  ::mkdir((root_ + "/notes").c_str(), 0700);
  ASSERT_EQ(::symlink("notes", (root_ + "/linked").c_str()), 0);
  // Names clash without regard to case, so the folder PDF blocks pdf. The upgrade finds no managed
  // skill there, because a clash does not make the folder one of the library's own.
  EXPECT_EQ(text_of(install_skill(*lib_, package("pdf"))), "skill name already exists: pdf");
  EXPECT_EQ(text_of(upgrade_builtin_skill(*lib_, "pdf", "1", builtin("pdf", "2"))), "not a managed skill: pdf");
  EXPECT_EQ(text_of(remove_skill(*lib_, "notes")), "not a managed skill: notes");
  EXPECT_TRUE(fs::exists(root_ + "/notes"));
  // A link is not followed, so this is a file system error rather than the "not a managed skill"
  // answer a plain folder gets.
  EXPECT_EQ(read_installed_skill(*lib_, "linked").error().kind(), SkillErrorKind::Io);
  auto listing = list_installed_skills(*lib_);
  ASSERT_TRUE(listing);
  EXPECT_TRUE(listing->installed.empty());
  // Plain folders without a manifest are passed over in silence. Only the link is reported.
  ASSERT_EQ(listing->issues.size(), 1u);
  EXPECT_EQ(listing->issues[0].path, root_ + "/linked");
}

TEST_F(Library, EntryBudgets) {
  ResourceLimits limits;
  limits.max_entries = 3;
  reopen(limits);
  ASSERT_TRUE(install_skill(*lib_, builtin("pdf", "1")));
  // The root now holds four names: the lock, pdf, this staging folder and notes. A new install
  // would add to them and is refused, while the upgrade replaces an entry and still goes through.
  fs::create_directory(root_ + "/.zintu-stage-leftover");
  fs::create_directory(root_ + "/notes");
  EXPECT_EQ(text_of(install_skill(*lib_, package("docs"))),
            "skill resource limit exceeded: installed library entries");
  EXPECT_TRUE(upgrade_builtin_skill(*lib_, "pdf", "1", builtin("pdf", "2")));
  // With three more folders there are seven names, and reading the directory itself is refused.
  // Install now reports that error instead, so the scan comes before its own count.
  for (const char* n : {"a", "b", "c"}) fs::create_directory(root_ + "/" + n);
  EXPECT_EQ(text_of(list_installed_skills(*lib_)), "skill resource limit exceeded: directory entries");
  EXPECT_EQ(text_of(install_skill(*lib_, package("docs"))), "skill resource limit exceeded: directory entries");
}

TEST_F(Library, ManifestByteBound) {
  ASSERT_TRUE(install_skill(*lib_, package("pdf")));
  const std::string path = root_ + "/pdf/.zintu-skill.json";
  std::string text = testing::read_file(path);
  // Padding with spaces leaves the JSON value as it was, so only the size matters. The manifest
  // may be exactly 4194304 bytes, and one more is refused.
  text.resize(4194304, ' ');
  write_file(path, text, 0600);
  EXPECT_TRUE(read_installed_skill(*lib_, "pdf"));
  write_file(path, text + " ", 0600);
  EXPECT_EQ(text_of(read_installed_skill(*lib_, "pdf")),
            "skill resource limit exceeded: file bytes: .zintu-skill.json");
}

TEST_F(Library, UpgradeBuiltin) {
  ASSERT_TRUE(install_skill(*lib_, builtin("pdf", "1")));
  // The caller names the revision it believes is installed. Here it says 0 while 1 is on disk, so
  // nothing is replaced, as the following read confirms.
  EXPECT_EQ(text_of(upgrade_builtin_skill(*lib_, "pdf", "0", builtin("pdf", "2", "new"))),
            "managed skill integrity check failed: built-in upgrade ownership or revision");
  EXPECT_EQ(read_installed_skill(*lib_, "pdf")->revision, "1");
  // The right revision is not enough: the replacement must itself be a built-in, and this package
  // has a local origin.
  EXPECT_EQ(text_of(upgrade_builtin_skill(*lib_, "pdf", "1", package("pdf"))),
            "managed skill integrity check failed: built-in upgrade ownership or revision");
  auto up = upgrade_builtin_skill(*lib_, "pdf", "1", builtin("pdf", "2", "new"));
  ASSERT_TRUE(up) << up.error().display();
  EXPECT_EQ(up->manifest.revision, "2");
  // The old copy and any staging folder are gone once the upgrade returns.
  EXPECT_EQ(root_names(root_), (std::vector<std::string>{".zintu-lock", "pdf"}));
  auto read = read_installed_skill(*lib_, "pdf");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->revision, "2");
  EXPECT_EQ(read->contents.at("ref/notes.md"), "new");
}

TEST_F(Library, ManifestOriginChecks) {
  const std::string commit(40, 'a');
  // Varies the ref that was asked for and the commit it resolved to. The manifest keeps both, and
  // reading compares them.
  const auto github = [&](std::string ref, std::string revision) {
    return package("pdf", SkillOrigin{SkillOrigin::GitHub{{"o", "r", std::move(ref), ""}}}, std::move(revision));
  };
  ASSERT_TRUE(install_skill(*lib_, github("main", commit)));
  EXPECT_TRUE(read_installed_skill(*lib_, "pdf"));
  // A branch may resolve to any commit, but a ref that is itself a commit must equal the revision.
  // Here 40 b's are paired with 40 a's. The install goes through, and the read is what refuses.
  ASSERT_TRUE(install_skill(*lib_, github(std::string(40, 'b'), commit), "other"));
  EXPECT_EQ(text_of(read_installed_skill(*lib_, "other")),
            "managed skill integrity check failed: manifest GitHub revision");
  ASSERT_TRUE(install_skill(*lib_, github("main", std::string(40, 'A')), "upper"));
  EXPECT_EQ(text_of(read_installed_skill(*lib_, "upper")),
            "managed skill integrity check failed: manifest GitHub revision");
  // A local origin has no revision to record, so a manifest that carries one is refused on
  // reading.
  ASSERT_TRUE(install_skill(*lib_, package("pdf", SkillOrigin{SkillOrigin::Local{"/src"}}, "r1"), "local"));
  EXPECT_EQ(text_of(read_installed_skill(*lib_, "local")), "managed skill integrity check failed: manifest local origin");
  SkillPackage with_plugin = builtin("pdf", "1");
  // Unlike the origin mismatches above, a plugin identity on a built-in is refused at install,
  // before anything can be read back.
  with_plugin.plugin = PluginIdentity{"m", "p", MarketplaceSource{}};
  EXPECT_EQ(text_of(install_skill(*lib_, with_plugin, "plugged")),
            "managed skill integrity check failed: built-in workflows cannot carry external plugin provenance");
}

// The two children install different names into one root, so both must succeed whichever takes the
// lock first. A lost or half-written entry would show in the listing.
TEST_F(Library, TwoProcessesInstallAtOnce) {
  pid_t children[2];
  for (int i = 0; i < 2; ++i) {
    children[i] = ::fork();
    if (children[i] == 0) {
      // The child opens its own library instead of using the parent's handle. It leaves through
      // _exit, which skips destructors, so the parent's temporary folder is not deleted under it.
      auto lib = open_skill_library(root_, ResourceLimits{});
      const bool ok = lib && install_skill(*lib, package(i == 0 ? "first" : "second")).has_value();
      ::_exit(ok ? 0 : 1);
    }
  }
  for (pid_t child : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  auto listing = list_installed_skills(*lib_);
  ASSERT_TRUE(listing);
  EXPECT_EQ(listing->installed.size(), 2u);
  EXPECT_TRUE(listing->issues.empty());
}

// Whether /proc/locks shows the process waiting for a lock.
bool waiting_for_lock(pid_t pid) {
  std::ifstream locks("/proc/locks");
  std::string line;
  // Blocked waiters are the lines marked with "->". The spaces around the number keep process 12
  // from matching 123.
  const std::string needle = " " + std::to_string(pid) + " ";
  while (std::getline(locks, line)) {
    if (line.find("->") != std::string::npos && line.find(needle) != std::string::npos) return true;
  }
  return false;
}

TEST_F(Library, OpenWaitsForTheLockOfAnotherProcess) {
  // The child starts before the lock is taken, so that it holds no copy of the
  // locked descriptor; it opens the library when told to.
  int go[2], done[2];
  // One pipe tells the child to start and the other carries its answer back.
  ASSERT_EQ(::pipe(go), 0);
  ASSERT_EQ(::pipe(done), 0);
  // The fork comes before the lock is taken. An inherited descriptor of the locked file could keep
  // the lock held after the parent lets go.
  const pid_t child = ::fork();
  if (child == 0) {
    char byte;
    (void)::read(go[0], &byte, 1);
    // Blocks here until the parent releases the lock. The answer byte is y if the open then
    // succeeds and n if it fails.
    const bool ok = open_skill_library(root_, ResourceLimits{}).has_value();
    byte = ok ? 'y' : 'n';
    (void)::write(done[1], &byte, 1);
    ::_exit(0);
  }
  ::close(go[0]);
  ::close(done[1]);
  {
    // Held only for this block. The parent waits inside it until the kernel lists the child as
    // blocked, so the release is known to come after the child began to wait.
    auto held = lock_library(*lib_);
    ASSERT_TRUE(held);
    const char byte = 'g';
    ASSERT_EQ(::write(go[1], &byte, 1), 1);
    while (!waiting_for_lock(child)) ::sched_yield();
  }
  char byte = 0;
  // Blocks until the child answers. If the library never got the lock, the test would hang here
  // instead of failing.
  ASSERT_EQ(::read(done[0], &byte, 1), 1);
  EXPECT_EQ(byte, 'y');
  ::close(go[1]);
  ::close(done[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
}

TEST(OpenSkillLibrary, Opening) {
  TempDir tmp;
  const std::string root = tmp / "a/b/skills";
  ASSERT_TRUE(open_skill_library(root, ResourceLimits{}));
  EXPECT_EQ(mode_of(tmp / "a"), 0700u);
  EXPECT_EQ(mode_of(root), 0700u);
  EXPECT_EQ(mode_of(root + "/.zintu-lock"), 0600u);
  struct stat before;
  ::stat((root + "/.zintu-lock").c_str(), &before);
  // Opening again keeps the existing lock file: an equal inode shows that it was not replaced,
  // which would let two processes lock different files. The handle reports the path as it was
  // given, not a cleaned form.
  auto again = open_skill_library(root + "/./", ResourceLimits{});
  ASSERT_TRUE(again);
  struct stat after;
  ::stat((root + "/.zintu-lock").c_str(), &after);
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(root_names(root), std::vector<std::string>{".zintu-lock"});
  EXPECT_EQ(again->root(), root + "/./");

  ResourceLimits zero;
  // Limits are checked before the disk is touched, so the folder must not appear.
  zero.max_entries = 0;
  EXPECT_EQ(text_of(open_skill_library(tmp / "never", zero)), "invalid skill: invalid resource limits");
  EXPECT_FALSE(fs::exists(tmp / "never"));
  // A parent step is refused even where the path would resolve to a place inside the temporary
  // folder.
  EXPECT_EQ(text_of(open_skill_library(tmp / "a/../b", ResourceLimits{})),
            "unsafe skill input: parent or prefixed filesystem path");
  // A symbolic link is refused in the middle of the path too, not only as its last part.
  ASSERT_EQ(::symlink("a", (tmp / "link").c_str()), 0);
  EXPECT_EQ(open_skill_library(tmp / "link/b/skills", ResourceLimits{}).error().kind(), SkillErrorKind::Io);

  const std::string unsafe_text =
      "unsafe skill input: app skill storage must be owned by the current user with no group or other permissions";
  fs::create_directory(tmp / "shared");
  ::chmod((tmp / "shared").c_str(), 0750);
  EXPECT_EQ(text_of(open_skill_library(tmp / "shared", ResourceLimits{})), unsafe_text);
  fs::create_directory(tmp / "foreign");
  ::chmod((tmp / "foreign").c_str(), 0700);
  // Only root can give a folder to another user, so this part is skipped for other accounts. The
  // mode is already 0700, which leaves ownership as the reason for refusal.
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown((tmp / "foreign").c_str(), 65534, 65534), 0);
    EXPECT_EQ(text_of(open_skill_library(tmp / "foreign", ResourceLimits{})), unsafe_text);
  }

  // A FIFO or a second link in place of the lock file.
  ::unlink((root + "/.zintu-lock").c_str());
  // The lock must be a regular file with a single link. The FIFO breaks the first condition and
  // the hard link below breaks the second.
  ASSERT_EQ(::mkfifo((root + "/.zintu-lock").c_str(), 0600), 0);
  EXPECT_EQ(text_of(open_skill_library(root, ResourceLimits{})), "unsafe skill input: invalid library lock file");
  ::unlink((root + "/.zintu-lock").c_str());
  write_file(root + "/.zintu-lock", "", 0600);
  ASSERT_EQ(::link((root + "/.zintu-lock").c_str(), (tmp / "second").c_str()), 0);
  EXPECT_EQ(text_of(open_skill_library(root, ResourceLimits{})), "unsafe skill input: invalid library lock file");
}

TEST(OpenSkillLibrary, EmptyRootIsTheWorkingFolder) {
  TempDir tmp;
  ::chmod(tmp.root().c_str(), 0700);
  const std::string before = fs::current_path().string();
  // The working folder belongs to the whole process. It is put back before the assertion, so a
  // failure cannot leave later tests running inside a deleted folder.
  fs::current_path(tmp.root());
  auto lib = open_skill_library("", ResourceLimits{});
  fs::current_path(before);
  ASSERT_TRUE(lib) << lib.error().display();
  // The path was resolved when the library was opened. It still names the temporary folder after
  // the working folder has changed back.
  EXPECT_EQ(lib->root(), tmp.root());
  EXPECT_TRUE(fs::exists(tmp / ".zintu-lock"));
}

// Sources are compared by meaning: local paths match after extra slashes are dropped, while the
// path of a URL keeps its case, so c.json and C.json are different sources. A notice is dropped
// when the source differs.
TEST(KeepNoticeForSource, Table) {
  const MarketplaceSource built_in{};
  const MarketplaceSource team{MarketplaceSource::LocalFile{"/skills/team"}};
  const MarketplaceSource team_spelled{MarketplaceSource::LocalFile{"/skills//team/"}};
  const MarketplaceSource web{MarketplaceSource::Https{"https://x.org/c.json"}};
  const MarketplaceSource web_upper{MarketplaceSource::Https{"https://x.org/C.json"}};
  EXPECT_EQ(keep_notice_for_source("n", built_in, built_in), "n");
  EXPECT_EQ(keep_notice_for_source("n", team, team_spelled), "n");
  EXPECT_EQ(keep_notice_for_source("n", web, web_upper), std::nullopt);
  EXPECT_EQ(keep_notice_for_source("n", built_in, team), std::nullopt);
  EXPECT_EQ(keep_notice_for_source(std::nullopt, built_in, built_in), std::nullopt);
}

// ----- settings and cache -----

const MarketplaceSource kTeam{MarketplaceSource::LocalFile{"/skills/team"}};
const MarketplaceSource kWeb{MarketplaceSource::Https{"https://x.org/c.json"}};

// Turns sources into JSON text so that a failed comparison prints something readable.
std::vector<std::string> kinds(const std::vector<MarketplaceSource>& sources) {
  std::vector<std::string> out;
  for (const auto& s : sources) out.push_back(json::to_json(s));
  return out;
}

TEST_F(Library, SettingsDefaultsAndChanges) {
  auto sources = read_marketplace_settings(*lib_);
  ASSERT_TRUE(sources);
  EXPECT_EQ(kinds(*sources), (std::vector<std::string>{R"({"kind":"built_in"})"}));
  EXPECT_EQ(*selected_marketplace(*lib_), MarketplaceSource{});
  EXPECT_TRUE(*marketplace_auto_update(*lib_));
  // Reading the defaults must not create the settings file.
  EXPECT_FALSE(fs::exists(root_ + "/.zintu-marketplace.json"));

  ASSERT_TRUE(update_marketplace_settings(*lib_, kTeam));
  ASSERT_TRUE(update_marketplace_settings(*lib_, kWeb));
  // Choosing a source that is already saved selects it without adding it twice or moving it: the
  // list stays built-in, team, web.
  ASSERT_TRUE(update_marketplace_settings(*lib_, kTeam));
  EXPECT_EQ(*selected_marketplace(*lib_), kTeam);
  EXPECT_EQ(testing::read_file(root_ + "/.zintu-marketplace.json"),
            R"({"schema_version":2,"source":{"kind":"local_file","value":"/skills/team"},"sources":[{"kind":"built_in"},)"
            R"({"kind":"local_file","value":"/skills/team"},{"kind":"https","value":"https://x.org/c.json"}],"auto_update":true})");
  EXPECT_EQ(mode_of(root_ + "/.zintu-marketplace.json"), 0600u);

  // Removal accepts another spelling of the same path. The removed source was the selected one, so
  // the selection falls back to the built-in.
  ASSERT_TRUE(remove_marketplace(*lib_, MarketplaceSource{MarketplaceSource::LocalFile{"/skills//team/"}}));
  EXPECT_EQ(*selected_marketplace(*lib_), MarketplaceSource{});
  EXPECT_EQ(read_marketplace_settings(*lib_)->size(), 2u);
  // Removing a source that is no longer saved succeeds and changes nothing, while the built-in can
  // never be removed.
  EXPECT_TRUE(remove_marketplace(*lib_, kTeam));
  EXPECT_EQ(text_of(remove_marketplace(*lib_, MarketplaceSource{})),
            "invalid skill: the built-in marketplace cannot be removed");

  // The built-in counts toward the maximum. Two sources are left at this point, so the loop adds
  // 14.
  for (int i = 0; read_marketplace_settings(*lib_)->size() < 16; ++i) {
    ASSERT_TRUE(update_marketplace_settings(
        *lib_, MarketplaceSource{MarketplaceSource::Https{"https://x.org/" + std::to_string(i) + ".json"}}));
  }
  // The bytes are kept to show that the refused update did not touch the file. The root listing
  // below then shows that no temporary file was left.
  const std::string full = testing::read_file(root_ + "/.zintu-marketplace.json");
  EXPECT_EQ(text_of(update_marketplace_settings(*lib_, kTeam)),
            "skill resource limit exceeded: saved marketplaces (maximum 16)");
  EXPECT_EQ(testing::read_file(root_ + "/.zintu-marketplace.json"), full);
  EXPECT_EQ(root_names(root_), (std::vector<std::string>{".zintu-lock", ".zintu-marketplace.json"}));
}

TEST_F(Library, SettingsFileRules) {
  const std::string file = root_ + "/.zintu-marketplace.json";
  const std::string web = R"({"kind":"https","value":"https://x.org/c.json"})";
  const std::string built_in = R"({"kind":"built_in"})";
  // Version 1 is read leniently: the repeated built-in is merged and the selected source, missing
  // from the list, is added to it.
  write_file(file, R"({"schema_version":1,"source":)" + web + R"(,"sources":[)" + built_in + "," + built_in + "]}", 0600);
  auto sources = read_marketplace_settings(*lib_);
  ASSERT_TRUE(sources) << sources.error().display();
  EXPECT_EQ(kinds(*sources), (std::vector<std::string>{built_in, web}));
  // Version 2 is strict. The list must be present, start with the built-in, contain the selection
  // and have no duplicates. Column 84 in the unknown field row is where the key "x" ends.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"schema_version":2,"source":)" + built_in + "}", "invalid skill: saved marketplace list or selection"},
      {R"({"schema_version":2,"source":)" + web + R"(,"sources":[)" + web + "," + built_in + "]}",
       "invalid skill: saved marketplace list or selection"},
      {R"({"schema_version":2,"source":)" + web + R"(,"sources":[)" + built_in + "]}",
       "invalid skill: saved marketplace list or selection"},
      {R"({"schema_version":2,"source":)" + built_in + R"(,"sources":[)" + built_in + "," + web + "," + web + "]}",
       "invalid skill: duplicate saved marketplace"},
      {R"({"schema_version":3,"source":)" + built_in + R"(,"sources":[)" + built_in + "]}",
       "invalid skill: catalog settings version"},
      {R"({"schema_version":2,"source":)" + built_in + R"(,"sources":[)" + built_in + R"(],"x":1})",
       "invalid JSON: unknown field `x`, expected one of `schema_version`, `source`, `sources`, `auto_update` at line 1 "
       "column 84"},
      {R"({"schema_version":2,"source":)" + built_in + R"(,"sources":[)" + built_in + R"(],"auto_update":false})", "ok"},
  };
  for (const auto& [text, want] : cases) {
    write_file(file, text, 0600);
    EXPECT_EQ(text_of(marketplace_auto_update(*lib_)), want == "ok" ? "ok" : want) << text;
  }
  // Relies on the last row of the table, whose file is still on disk and turns automatic updates
  // off.
  EXPECT_FALSE(*marketplace_auto_update(*lib_));
}

// Parses the built-in catalog text as if it had come from the given source, so listings for
// different sources differ in where they claim to be from and not in their entries.
Marketplace listing_of(const MarketplaceSource& source) {
  auto m = parse_catalog(builtin_catalog_text(), source, ResourceLimits{});
  EXPECT_TRUE(m);
  return *m;
}

TEST_F(Library, CatalogueCache) {
  const std::string cache = root_ + "/.zintu-marketplace-cache";
  // Nothing cached is a success with an empty value, not an error.
  EXPECT_EQ(*read_marketplace_cache(*lib_, kWeb), std::nullopt);
  EXPECT_EQ(text_of(write_marketplace_cache(*lib_, listing_of(kWeb), 5)),
            "invalid skill: cannot cache an unsaved marketplace");
  ASSERT_TRUE(update_marketplace_settings(*lib_, kWeb));
  ASSERT_TRUE(write_marketplace_cache(*lib_, listing_of(kWeb), 5));
  // The second write replaces the first: one file remains, and the later check time of 7 is read
  // back.
  ASSERT_TRUE(write_marketplace_cache(*lib_, listing_of(kWeb), 7));
  const std::string file = cache + "/" + *marketplace_cache_file_name(kWeb);
  EXPECT_EQ(root_names(cache).size(), 1u);
  EXPECT_EQ(mode_of(cache), 0700u);
  EXPECT_EQ(mode_of(file), 0600u);
  auto read = read_marketplace_cache(*lib_, kWeb);
  ASSERT_TRUE(read && *read);
  EXPECT_EQ((*read)->checked_at, 7u);
  EXPECT_EQ((*read)->marketplace, listing_of(kWeb));

  // White space and key order do not matter; a changed value does.
  const std::string text = testing::read_file(file);
  auto value = json::parse_value(text);
  std::string spaced = text;
  // The white space goes between JSON tokens, so the value stays the same and the integrity check
  // must still pass.
  const std::size_t at = spaced.find("\"checked_at\"");
  spaced.insert(at, "\n  ");
  write_file(file, spaced, 0600);
  EXPECT_TRUE(read_marketplace_cache(*lib_, kWeb));
  std::string changed = text;
  // Five letters replace five inside a string, so the file stays valid JSON of the same length and
  // only the integrity check can object.
  changed.replace(changed.find("Zintu selected"), 5, "Other");
  write_file(file, changed, 0600);
  EXPECT_EQ(text_of(read_marketplace_cache(*lib_, kWeb)), "managed skill integrity check failed: cached marketplace");
  // Another source's entry under this source's name.
  ASSERT_TRUE(write_marketplace_cache(*lib_, listing_of(MarketplaceSource{}), 1));
  // The copied entry is intact in itself, but it records the built-in as its source. An entry is
  // therefore also checked against the source it is read for.
  fs::copy_file(cache + "/" + *marketplace_cache_file_name(MarketplaceSource{}), file,
                fs::copy_options::overwrite_existing);
  EXPECT_EQ(text_of(read_marketplace_cache(*lib_, kWeb)), "managed skill integrity check failed: cached marketplace");

  // Writing again replaces the refused entry. Removing the marketplace then deletes its cache file
  // too, leaving only the one for the built-in.
  ASSERT_TRUE(write_marketplace_cache(*lib_, listing_of(kWeb), 9));
  ASSERT_TRUE(remove_marketplace(*lib_, kWeb));
  EXPECT_EQ(*read_marketplace_cache(*lib_, kWeb), std::nullopt);
  EXPECT_EQ(root_names(cache).size(), 1u);
}

TEST_F(Library, CacheHoldsSixteenNames) {
  ASSERT_TRUE(update_marketplace_settings(*lib_, kWeb));
  ASSERT_TRUE(update_marketplace_settings(*lib_, kTeam));
  ASSERT_TRUE(write_marketplace_cache(*lib_, listing_of(kWeb), 1));
  const std::string cache = root_ + "/.zintu-marketplace-cache";
  // Fifteen fillers and the one real entry make sixteen names. A new source would be the
  // seventeenth and is refused, while rewriting the existing entry adds no name.
  for (int i = 0; i < 15; ++i) write_file(cache + "/.zintu-cache-" + std::to_string(i), "", 0600);
  EXPECT_EQ(text_of(write_marketplace_cache(*lib_, listing_of(kTeam), 1)),
            "skill resource limit exceeded: cached marketplaces");
  EXPECT_TRUE(write_marketplace_cache(*lib_, listing_of(kWeb), 2));
  // With seventeen names on disk the directory scan itself is refused, so even rewriting an
  // existing entry fails.
  write_file(cache + "/.zintu-cache-16", "", 0600);
  EXPECT_EQ(text_of(write_marketplace_cache(*lib_, listing_of(kWeb), 3)),
            "skill resource limit exceeded: directory entries");
}

}  // namespace
}  // namespace zintu::skills::library_test
