/*
 * Exercises listing and collecting files from shared folders against real directories under a
 * temporary root. The Shared fixture makes one folder, records its device and inode through
 * share(), and passes that record with its id to list_shared_folder or collect_host_files. Because
 * the identity is taken when the fixture is built, tests can later change what lies at the path
 * and see whether the record still matches. Failures are compared as exact texts through
 * message(), so wording and the order in which checks run are both part of what is pinned down.
 */
#include "host_attachments/shared_folders.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "zintu/test_support/temp_dir.h"

namespace zintu::host_attachments::shared_folders_test {
namespace {

namespace fs = std::filesystem;

template <class T>
std::string message(const std::expected<T, AppError>& r) {
  // A success becomes a marker text, so comparing it with an expected error fails readably;
  // calling error() on a result that holds a value would be undefined.
  return r ? std::string("(success)") : r.error().message();
}

// The number fills the last twelve hex digits, so 9 gives 5f000000-0000-4000-8000-000000000009.
// Fixed ids let whole entries be compared.
Uuid numbered_id(int n) { return Uuid::parse(fmt::format("5f000000-0000-4000-8000-{:012x}", n)).value(); }

// A shared folder as it is when shared.
SharedAttachmentFolder share(const std::string& path, int n = 1) {
  struct stat st {};
  // EXPECT rather than ASSERT, since a fatal assertion cannot return from a function that yields a
  // value.
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return SharedAttachmentFolder{numbered_id(n), path, static_cast<std::uint64_t>(st.st_dev),
                                static_cast<std::uint64_t>(st.st_ino)};
}

std::vector<std::string> names(const SharedFolderListing& l) {
  std::vector<std::string> out;
  for (const SharedFolderEntry& e : l.entries) out.push_back(e.name);
  return out;
}

// With the default name, tmp paths need the "docs/" prefix while at() takes paths relative to the
// folder; both reach the same files.
struct Shared {
  test_support::TempDir tmp;
  std::vector<SharedAttachmentFolder> folders;

  explicit Shared(std::string name = "docs") { folders.push_back(share(tmp.dir(name))); }
  const SharedAttachmentFolder& folder() const { return folders[0]; }
  std::string at(std::string_view relative) const { return folder().path + "/" + std::string(relative); }

  std::expected<SharedFolderListing, AppError> list(std::string_view path = "") const {
    return list_shared_folder(folders, folder().id, path);
  }
  std::expected<std::vector<attachments::UploadedFile>, AppError> collect(std::vector<std::string> paths) const {
    return collect_host_files(folders, folder().id, paths);
  }
};

TEST(SharedFolders, WithoutAFolderListsTheSharedFoldersInTheirOrder) {
  test_support::TempDir tmp;
  const std::vector<SharedAttachmentFolder> folders{share(tmp.dir("zeta"), 1), share(tmp.dir("Alpha"), 2),
                                                    share("/", 3)};
  auto l = list_shared_folder(folders, std::nullopt, "");
  ASSERT_TRUE(l) << l.error().message();
  // The order given is kept, so "zeta" stays before "Alpha". The root directory has no last path
  // component to show and gets the fallback name.
  EXPECT_EQ(l->entries, (std::vector<SharedFolderEntry>{{"zeta", "", 0, numbered_id(1), true},
                                                        {"Alpha", "", 0, numbered_id(2), true},
                                                        {"Shared folder", "", 0, numbered_id(3), true}}));
  EXPECT_FALSE(l->truncated);

  EXPECT_EQ(message(list_shared_folder(folders, std::nullopt, "zeta")), "Choose a shared folder first");
  // Repeating one valid folder leaves the count as the only thing that can be refused.
  const std::vector<SharedAttachmentFolder> nine(9, folders[0]);
  EXPECT_EQ(message(list_shared_folder(nine, std::nullopt, "")), "Too many shared folders");
  EXPECT_EQ(message(list_shared_folder(folders, numbered_id(9), "")), "Shared folder is no longer available");
}

TEST(SharedFolders, ListsDirectoriesFirstThenFilesByLowerCaseName) {
  Shared s;
  s.tmp.file("docs/b", "bb");
  fs::create_directory(s.at("A"));
  s.tmp.file("docs/a", "a");
  s.tmp.file("docs/.x", "hidden");
  // Written before the stat below, because adding an entry can change a directory's own size.
  s.tmp.file("docs/A/inner.txt", "1234");
  auto l = s.list();
  ASSERT_TRUE(l) << l.error().message();
  const struct stat dir_status = [&] {
    // A directory's st_size depends on the file system, so the expected value is read from disk
    // instead of being written as a constant.
    struct stat st {};
    ::stat(s.at("A").c_str(), &st);
    return st;
  }();
  EXPECT_EQ(l->entries, (std::vector<SharedFolderEntry>{
                            {"A", "A", static_cast<std::uint64_t>(dir_status.st_size), s.folder().id, true},
                            {"a", "a", 1, s.folder().id, false},
                            {"b", "b", 2, s.folder().id, false}}));
  EXPECT_FALSE(l->truncated);

  auto inner = s.list("A");
  ASSERT_TRUE(inner) << inner.error().message();
  // Entry paths are relative to the shared folder, not to the listed directory, so they can be
  // handed back to list() or collect() unchanged.
  EXPECT_EQ(inner->entries, (std::vector<SharedFolderEntry>{{"inner.txt", "A/inner.txt", 4, s.folder().id, false}}));

  // Full Unicode lower-casing: "É" sorts as "é", after "éa".
  Shared u;
  // Byte order would put "Éb" (C3 89) before "éa" (C3 A9). Lower-cased they compare as "éb" and
  // "éa", which reverses them.
  u.tmp.file("docs/\u00c9b");
  u.tmp.file("docs/\u00e9a");
  auto accented = u.list();
  ASSERT_TRUE(accented) << accented.error().message();
  EXPECT_EQ(names(*accented), (std::vector<std::string>{"\u00e9a", "\u00c9b"}));
}

TEST(SharedFolders, OrderPutsDirectoriesFirstAndKeepsEqualNamesInReadOrder) {
  struct Row {
    std::vector<std::pair<std::string, bool>> read;  // name, is directory
    std::vector<std::string> listed;
  };
  const Row rows[] = {
      {{{"Apple", false}, {"zoo", true}}, {"zoo", "Apple"}},
      {{{"Banana", false}, {"apple", false}}, {"apple", "Banana"}},
      {{{"ab", false}, {"a", false}, {"B", true}, {"b", true}}, {"B", "b", "a", "ab"}},
      {{{"readme", false}, {"README", false}, {"Readme", false}}, {"readme", "README", "Readme"}},
  };
  for (const Row& row : rows) {
    std::vector<SharedFolderEntry> entries;
    for (const auto& [name, dir] : row.read) entries.push_back({name, name, 0, numbered_id(1), dir});
    // Sorts in place and must be stable: "B" and "b" are equal once lower-cased, so the one read
    // first stays first.
    order_shared_folder_entries(entries);
    std::vector<std::string> listed;
    for (const SharedFolderEntry& e : entries) listed.push_back(e.name);
    EXPECT_EQ(listed, row.listed) << row.read.front().first;
  }
}

TEST(SharedFolders, ListsOnlyDirectoriesAndSingleLinkRegularFiles) {
  Shared s;
  s.tmp.file("docs/plain.txt", "x");
  s.tmp.file("docs/linked.txt", "x");
  // The second name lies outside the shared folder, yet it raises the link count of linked.txt to
  // two, which is enough to leave that file out.
  fs::create_hard_link(s.at("linked.txt"), s.tmp / "elsewhere.txt");
  fs::create_symlink(s.at("plain.txt"), s.at("link.txt"));
  fs::create_directory_symlink(s.tmp.root(), s.at("link-dir"));
  // A plain blocking open of a FIFO for reading waits for a writer, so a lister that opened each
  // entry that way would hang here.
  ASSERT_EQ(::mkfifo(s.at("pipe").c_str(), 0600), 0);
  auto l = s.list();
  ASSERT_TRUE(l) << l.error().message();
  EXPECT_EQ(names(*l), std::vector<std::string>{"plain.txt"});
}

TEST(SharedFolders, KeepsAtMost256Entries) {
  Shared exact;
  // Files are created from f255 down to f000, so creation order cannot pass for sorted order. The
  // zero padding makes text order equal numeric order.
  for (int i = 0; i < 256; ++i) exact.tmp.file(fmt::format("docs/f{:03}", 255 - i));
  auto all = exact.list();
  ASSERT_TRUE(all) << all.error().message();
  EXPECT_EQ(all->entries.size(), 256u);
  EXPECT_FALSE(all->truncated);
  EXPECT_TRUE(std::ranges::is_sorted(names(*all)));

  Shared many;
  for (int i = 0; i < 300; ++i) many.tmp.file(fmt::format("docs/f{:03}", i));
  auto some = many.list();
  ASSERT_TRUE(some) << some.error().message();
  EXPECT_EQ(some->entries.size(), 256u);
  // Exactly 256 entries are complete; the flag is set only when something had to be left out.
  EXPECT_TRUE(some->truncated);
  EXPECT_TRUE(std::ranges::is_sorted(names(*some)));
}

TEST(SharedFolders, RefusesInvalidSharedPaths) {
  std::vector<std::string> deep(33, "d");
  std::string too_deep;
  for (const std::string& d : deep) too_deep += (too_deep.empty() ? "" : "/") + d;
  // Dropping the leading "d/" turns 33 components into 32, the deepest path accepted.
  const std::string deepest_allowed = too_deep.substr(2);
  // The bytes C2 85 are U+0085, a control character beyond ASCII, so the control check has to look
  // at code points as well as at newlines.
  for (const std::string& bad :
       {std::string("a//b"), std::string("/a"), std::string("a/"), std::string("a/./b"), std::string(".."),
        std::string("a\\b"), std::string("a\nb"), std::string("a\xc2\x85"), too_deep}) {
    EXPECT_EQ(message(shared_path_components(bad)), "Invalid shared path") << bad;
  }
  auto ok = shared_path_components(deepest_allowed);
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->size(), 32u);
  // An empty path is valid and has no components; it stands for the shared folder itself.
  EXPECT_EQ(shared_path_components("").value(), std::vector<std::string>{});

  Shared s;
  // Nothing named "a" exists here, so the path rule is applied before any lookup could report a
  // missing file.
  EXPECT_EQ(message(s.list("a//b")), "Invalid shared path");
  EXPECT_EQ(message(s.collect({"a/../b"})), "Invalid shared path");
}

TEST(SharedFolders, AReplacedFolderIsRefused) {
  Shared s;
  s.tmp.file("docs/report.txt", "old");
  // Renaming keeps the old directory alive, so its inode number cannot be reused for the new
  // "docs" made by the next line.
  fs::rename(s.folder().path, s.tmp / "moved");
  s.tmp.file("docs/report.txt", "new");
  EXPECT_EQ(message(s.list()), "Shared folder changed; select it again on the host");
  EXPECT_EQ(message(s.collect({"report.txt"})), "Shared folder changed; select it again on the host");
}

TEST(SharedFolders, CollectsFilesInOrderWithSafeNames) {
  Shared s;
  s.tmp.file("docs/sub/.manifest.json", "m");
  s.tmp.file("docs/notes.txt", "notes");
  auto files = s.collect({"notes.txt", "sub/.manifest.json"});
  ASSERT_TRUE(files) << files.error().message();
  ASSERT_EQ(files->size(), 2u);
  EXPECT_EQ((*files)[0].name, "notes.txt");
  EXPECT_EQ((*files)[0].content, "notes");
  // Only the last path component is kept, and a name that starts with a dot gets "file" in front.
  EXPECT_EQ((*files)[1].name, "file.manifest.json");

  EXPECT_EQ(message(s.collect({"notes.txt", "notes.txt"})), "Select each file once");
  EXPECT_EQ(message(s.collect({""})), "Select a file");
  EXPECT_EQ(message(s.collect({})), "Select one to four files");
  // None of these five files exists, so the count is checked before any is opened.
  EXPECT_EQ(message(s.collect({"a", "b", "c", "d", "e"})), "Select one to four files");
  EXPECT_EQ(message(collect_host_files(s.folders, numbered_id(9), std::vector<std::string>{"notes.txt"})),
            "Shared folder is no longer available");
  // With position 0, rfind can match only at the start, so this compares a prefix and leaves the
  // rest of the message open.
  EXPECT_EQ(message(s.collect({"sub"})).rfind("Only regular files with one link can be attached", 0), 0u);
}

TEST(SharedFolders, CollectsAtMost40MiBInAll) {
  Shared s;
  const std::string twenty(attachments::kMaxFileBytes, 'x');
  s.tmp.file("docs/one", twenty);
  s.tmp.file("docs/two", twenty);
  s.tmp.file("docs/empty", "");
  s.tmp.file("docs/byte", "b");
  // Two files of the largest size reach the total exactly and the empty one adds nothing; a single
  // further byte goes over.
  auto two = s.collect({"one", "two", "empty"});
  ASSERT_TRUE(two) << two.error().message();
  EXPECT_EQ(two->size(), 3u);
  EXPECT_EQ(message(s.collect({"one", "two", "byte"})), "Attachments exceed 40 MiB total");
}

}  // namespace
}  // namespace zintu::host_attachments::shared_folders_test
