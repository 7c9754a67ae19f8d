/*
 * Runs the attachment store against real temporary directories, following a copy from upload
 * through verification to removal. store_uploads returns records that the later tests hand to
 * verify_attachment, remove_attachments or remove_attachment_files, usually after tampering with
 * the record or the files on disk. Expected results cover the error text and what remains in the
 * storage folder, since a failed call must not leave partial copies or delete too much. Write
 * failures are injected through FileSeams.
 */
#include "zintu/attachments/store.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "outcome.h"
#include "zintu/test_support/files.h"
#include "zintu/test_support/temp_dir.h"

namespace zintu::attachments::store_test {
namespace {

namespace fs = std::filesystem;
using test_support::mode_of;
using test_support::read_file;
using test_support::TempDir;

const UploadOwner kOwner{*Uuid::parse("aaaaaaaa-0000-4000-8000-000000000001"),
                         *Uuid::parse("bbbbbbbb-0000-4000-8000-000000000002")};

// The entries below a folder, its own name left out.
std::vector<std::string> entries(const std::string& dir) {
  // Directory iteration has no fixed order, so the paths are sorted before comparison; a folder
  // then comes ahead of its own contents. A missing folder gives the same empty list as an empty
  // one.
  std::vector<std::string> out;
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) out.push_back(fs::relative(e.path(), dir).string());
  std::sort(out.begin(), out.end());
  return out;
}

// Gives each test its own destination. The members are initialized in declaration order and each
// path is built from the one before, so they must not be reordered.
struct Store {
  TempDir tmp;
  std::string dest = tmp.dir("work");
  std::string storage = dest + "/.zintu-attachments";

  std::vector<Attachment> put(std::vector<UploadedFile> files) {
    auto stored = store_uploads(dest, files, kOwner);
    // EXPECT is used because ASSERT returns from the function without a value, which a function
    // returning a vector cannot do. After a failure the caller gets an empty vector, so check the
    // size before indexing where a failed upload is plausible.
    EXPECT_TRUE(stored) << stored.error().message();
    return stored ? *stored : std::vector<Attachment>{};
  }
};

TEST(StoreUploads, StoresPrivateCopiesWithTheirManifests) {
  Store s;
  auto stored = s.put({{"report.pdf", "%PDF-1.7 body"}, {"", ""}});
  ASSERT_EQ(stored.size(), 2u);
  const Attachment& pdf = stored[0];
  EXPECT_FALSE(pdf.id.is_nil());
  EXPECT_EQ(pdf.name, "report.pdf");
  EXPECT_EQ(pdf.mime, "application/pdf");
  EXPECT_EQ(pdf.bytes, 13u);
  EXPECT_EQ(pdf.sha256, sha256_hex("%PDF-1.7 body"));
  const std::string copy_dir = s.storage + "/" + pdf.id.to_string();
  EXPECT_EQ(pdf.path, copy_dir + "/report.pdf");
  EXPECT_EQ(pdf.uploaded_by, kOwner);
  EXPECT_TRUE(attachment_is_valid(pdf));

  EXPECT_EQ(read_file(pdf.path), "%PDF-1.7 body");
  std::string manifest;
  ASSERT_TRUE(serialize_attachment(pdf, manifest));
  // The manifest is exactly the serialized record, byte for byte. It shares a folder with the
  // copy, which is why safe_attachment_name never hands out its name.
  EXPECT_EQ(read_file(copy_dir + "/.manifest.json"), manifest);
  EXPECT_EQ(mode_of(s.storage), 0700u);
  EXPECT_EQ(mode_of(copy_dir), 0700u);
  EXPECT_EQ(mode_of(pdf.path), 0600u);
  EXPECT_EQ(mode_of(copy_dir + "/.manifest.json"), 0600u);
  EXPECT_EQ(entries(copy_dir), (std::vector<std::string>{".manifest.json", "report.pdf"}));

  // An empty file with an empty name.
  const Attachment& empty = stored[1];
  EXPECT_EQ(empty.name, "attachment");
  EXPECT_EQ(empty.mime, "text/plain");
  EXPECT_EQ(empty.bytes, 0u);
  EXPECT_EQ(empty.sha256, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");

  // The same name twice goes into two directories.
  auto twins = s.put({{"same.txt", "one"}, {"same.txt", "two"}});
  ASSERT_EQ(twins.size(), 2u);
  EXPECT_NE(twins[0].id, twins[1].id);
  EXPECT_EQ(read_file(twins[0].path), "one");
  EXPECT_EQ(read_file(twins[1].path), "two");
}

TEST(StoreUploads, RecordsTheCanonicalDestination) {
  Store s;
  fs::create_directory_symlink(s.dest, s.tmp / "alias");
  // The trailing slash makes the system resolve the link to its target, so this destination is
  // accepted. The same kind of link without a slash is refused in a later test.
  auto stored = store_uploads(s.tmp / "alias/", std::vector<UploadedFile>{{"a.txt", "a"}}, kOwner);
  ASSERT_TRUE(stored) << stored.error().message();
  // A search limited to position 0 is a prefix test. It shows that the record holds the resolved
  // folder, not the alias, and relies on the temporary directory's own path being free of links.
  EXPECT_EQ((*stored)[0].path.rfind(s.storage + "/", 0), 0u) << (*stored)[0].path;
}

TEST(StoreUploads, RefusesTooManyOrTooLargeFilesBeforeWritingAnything) {
  Store s;
  // Four of these add up to exactly 40 MiB, the largest total accepted, and each stays below the
  // 20 MiB limit for one file.
  const std::string ten_mib(10 * 1024 * 1024, 'x');
  std::vector<UploadedFile> four(4, UploadedFile{"big.bin", ten_mib});
  auto five = four;
  // The fifth file also takes the total over 40 MiB, yet the expected message is about the count,
  // so the count is checked first.
  five.push_back({"small", "x"});
  auto heavier = four;
  // One extra byte breaks only the total, as this file is still far below 20 MiB. The single huge
  // file below does the opposite, breaking only the limit for one file.
  heavier[2].content.push_back('x');
  std::vector<UploadedFile> one_over{{"huge", std::string(kMaxFileBytes + 1, 'x')}};
  struct Case {
    std::string what;
    // A reference avoids copying tens of megabytes into the table; the vectors it points to are
    // locals that outlive it.
    const std::vector<UploadedFile>& files;
    std::string want;
  };
  const std::vector<UploadedFile> none;
  const Case refused[] = {
      {"no file", none, "Attach one to four files"},
      {"five files", five, "Attach one to four files"},
      {"one byte over 40 MiB", heavier, "Attachments exceed the size limit"},
      {"one file over 20 MiB", one_over, "Attachments exceed the size limit"},
  };
  for (const Case& c : refused) {
    EXPECT_EQ(message(store_uploads(s.dest, c.files, kOwner)), c.want) << c.what;
    // Not even the storage folder may exist, so the limits have to be checked before anything is
    // created.
    EXPECT_FALSE(fs::exists(s.storage)) << c.what;
  }
  auto stored = store_uploads(s.dest, four, kOwner);
  ASSERT_TRUE(stored) << stored.error().message();
  ASSERT_EQ(stored->size(), 4u);
  for (const Attachment& a : *stored) EXPECT_EQ(fs::file_size(a.path), ten_mib.size());
}

TEST(StoreUploads, RefusesADestinationOrStorageThatIsNotPrivateAndReal) {
  Store s;
  s.tmp.dir("shared/.zintu-attachments");
  ::chmod((s.tmp / "shared/.zintu-attachments").c_str(), 0755);
  s.tmp.dir("linked");
  // The link leads to a real directory, but the expected ENOTDIR shows that the storage folder is
  // opened without following links.
  fs::create_directory_symlink(s.tmp / "shared", s.tmp / "linked/.zintu-attachments");
  fs::create_directory_symlink(s.dest, s.tmp / "dest-link");
  const std::vector<UploadedFile> one{{"a.txt", "a"}};
  EXPECT_EQ(message(store_uploads(s.tmp / "shared", one, kOwner)), "Attachment directory must be private");
  EXPECT_EQ(message(store_uploads(s.tmp / "linked", one, kOwner)),
            "Cannot open selected file: " + system_description(ENOTDIR));
  EXPECT_EQ(message(store_uploads(s.tmp / "dest-link", one, kOwner)),
            "Attachment destination is not a regular directory");
  // The linked storage points at this folder as well, so a copy written through the link would
  // appear in this list.
  EXPECT_EQ(entries(s.tmp / "shared"), std::vector<std::string>{".zintu-attachments"});
}

TEST(StoreUploads, AWriteThatFailsPartWayLeavesNoCopyOfTheCallBehind) {
  Store s;
  auto kept = s.put({{"earlier.txt", "stays"}});
  // The third write of the call (the second file's copy) stops half-way.
  int writes = 0;
  FileSeams seams;
  seams.write = [&](int fd, std::string_view bytes) -> std::expected<void, int> {
    if (++writes != 3) return ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size())
                                  ? std::expected<void, int>()
                                  : std::unexpected(errno);
    // Puts 7 of the 14 bytes on disk before reporting a full disk, so cleanup has a partly written
    // file to remove as well as the finished first copy.
    EXPECT_GT(::write(fd, bytes.data(), bytes.size() / 2), 0);
    return std::unexpected(ENOSPC);
  };
  const std::vector<UploadedFile> files{{"first.txt", "first"}, {"second.txt", "second content"}, {"third", "3"}};
  EXPECT_EQ(message(store_uploads(s.dest, files, kOwner, seams)), system_description(ENOSPC));
  // The count stops at 3: the third file is never started and cleanup does not write through the
  // seam.
  EXPECT_EQ(writes, 3);
  // Only the copy of the earlier call is left.
  EXPECT_EQ(entries(s.storage), (std::vector<std::string>{kept[0].id.to_string(),
                                                          kept[0].id.to_string() + "/.manifest.json",
                                                          kept[0].id.to_string() + "/earlier.txt"}));
}

TEST(StoreUploads, ACopyThatCannotBeCleanedUpIsReported) {
  Store s;
  // The write fails after something else put a file into the copy's directory.
  FileSeams seams;
  seams.write = [](int fd, std::string_view) -> std::expected<void, int> {
    // The seam receives only a descriptor, so the link under /proc, which is specific to Linux, is
    // read to find the copy's folder.
    const fs::path copy = fs::read_symlink("/proc/self/fd/" + std::to_string(fd));
    test_support::write_file(copy.parent_path() / "stray", "x");
    return std::unexpected(EIO);
  };
  // The cleanup failure replaces the EIO that set it off, because the caller has to learn that
  // something was left on disk.
  EXPECT_EQ(message(store_uploads(s.dest, std::vector<UploadedFile>{{"a.txt", "a"}}, kOwner, seams)),
            "Could not clean up partially imported file");
  const std::vector<std::string> left = entries(s.storage);
  // Two entries are the folder and the stray file. The copy itself was deleted, and only the
  // foreign file kept the folder from being removed.
  ASSERT_EQ(left.size(), 2u);
  EXPECT_EQ(left[1], left[0] + "/stray");
}

TEST(VerifyAttachment, ProvesACopyIntactAndWhereItsRecordSays) {
  Store s;
  auto stored = s.put({{"a.txt", "alpha"}, {"b.txt", "beta"}});
  auto verified = verify_attachment(s.dest, stored[0]);
  ASSERT_TRUE(verified) << verified.error().message();
  EXPECT_EQ(verified->stored, stored[0]);
  struct stat st {};
  ASSERT_EQ(::fstat(verified->copy_dir.get(), &st), 0);
  struct stat by_path {};
  ASSERT_EQ(::stat((s.storage + "/" + stored[0].id.to_string()).c_str(), &by_path), 0);
  // Equal inode numbers show that the returned descriptor is open on this very copy's folder,
  // which lets later steps work on it without looking the path up again.
  EXPECT_EQ(st.st_ino, by_path.st_ino);

  struct Case {
    std::string what;
    // The second argument is the full list of stored records, needed by the case that borrows the
    // other copy's id.
    void (*change)(Attachment&, const std::vector<Attachment>&);
    std::string want;
  };
  // A malformed record is refused before the disk matters, hence its separate message. The folder
  // is found by id and not by the recorded path: with an unknown id the result is ENOENT, although
  // the path still names an existing copy. The other cases reach a manifest and differ from it in
  // one field.
  const Case refused[] = {
      {"digest in upper case", [](Attachment& a, const auto&) {
         // The cast to unsigned char is required because toupper is undefined for negative values
         // other than EOF.
         for (char& c : a.sha256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
       }, "Attachment manifest does not match this message"},
      {"another size", [](Attachment& a, const auto&) { a.bytes += 1; }, "Attachment manifest does not match this message"},
      {"no owner", [](Attachment& a, const auto&) { a.uploaded_by.reset(); }, "Attachment manifest does not match this message"},
      {"another mime", [](Attachment& a, const auto&) { a.mime = "text/html"; }, "Attachment manifest does not match this message"},
      {"the other copy's id", [](Attachment& a, const auto& all) { a.id = all[1].id; },
       "Attachment manifest does not match this message"},
      {"invalid shape", [](Attachment& a, const auto&) { a.name = "../a.txt"; }, "Invalid attachment reference"},
      {"unknown id", [](Attachment& a, const auto&) { a.id = *Uuid::parse("cccccccc-0000-4000-8000-000000000003"); },
       "Cannot open selected file: " + system_description(ENOENT)},
  };
  for (const Case& c : refused) {
    Attachment a = stored[0];
    c.change(a, stored);
    EXPECT_EQ(message(verify_attachment(s.dest, a)), c.want) << c.what;
  }
  // A path written another way but naming the same place still matches.
  Attachment slashes = stored[0];
  slashes.path = s.dest + "//.zintu-attachments/./" + stored[0].id.to_string() + "/a.txt";
  EXPECT_TRUE(verify_attachment(s.dest, slashes));
  // The same record checked against another destination is not where it says.
  s.tmp.dir("other/.zintu-attachments/" + stored[0].id.to_string());
  fs::copy(s.storage + "/" + stored[0].id.to_string(), s.tmp / "other/.zintu-attachments/" + stored[0].id.to_string(),
           fs::copy_options::recursive | fs::copy_options::overwrite_existing);
  // Copy and manifest are duplicated faithfully, so the only thing wrong is that the recorded path
  // lies under the first destination.
  EXPECT_EQ(message(verify_attachment(s.tmp / "other", stored[0])), "Attachment manifest does not match this message");
}

TEST(VerifyAttachment, ACopyChangedAfterStoringIsRefused) {
  Store s;
  auto stored = s.put({{"a.txt", "alpha"}, {"b.txt", "beta"}, {"c.txt", "gamma"}});
  test_support::write_file(stored[0].path, "alphA", 0600);  // same length, other bytes
  test_support::write_file(stored[1].path, "beta and more", 0600);
  // A second name outside the storage folder raises the link count to 2. The content is unchanged,
  // so only the link check can refuse this copy.
  ASSERT_EQ(::link(stored[2].path.c_str(), (s.tmp / "hard").c_str()), 0);
  EXPECT_EQ(message(verify_attachment(s.dest, stored[0])), "Attachment copy changed");
  EXPECT_EQ(message(verify_attachment(s.dest, stored[1])), "Attachment copy changed");
  EXPECT_EQ(message(verify_attachment(s.dest, stored[2])), "Only regular files with one link can be attached");
}

TEST(RemoveAttachments, RemovesEveryCopyItCanAndReportsTheFirstFailure) {
  Store s;
  auto stored = s.put({{"a.txt", "alpha"}, {"b.txt", "beta"}, {"c.txt", "gamma"}});
  test_support::write_file(stored[0].path, "changed", 0600);
  // The third copy's directory is already gone.
  fs::remove_all(s.storage + "/" + stored[2].id.to_string());
  // The first record fails, yet the second is still processed, as the listing below shows. A
  // changed copy is kept, together with its manifest.
  EXPECT_EQ(message(remove_attachments(stored)), "Attachment copy changed");
  EXPECT_EQ(entries(s.storage), (std::vector<std::string>{stored[0].id.to_string(),
                                                          stored[0].id.to_string() + "/.manifest.json",
                                                          stored[0].id.to_string() + "/a.txt"}));
  // A record whose directory is gone, or whose whole destination is, is done.
  EXPECT_TRUE(remove_attachments(std::vector<Attachment>{stored[1], stored[2]}));
  Attachment elsewhere = stored[1];
  // No destination is passed to remove_attachments; it is derived from the record's path. Pointing
  // the path at a folder that was never created tests the case where everything is gone.
  elsewhere.path = s.tmp / "gone/.zintu-attachments/" + stored[1].id.to_string() + "/b.txt";
  EXPECT_TRUE(remove_attachments(std::vector<Attachment>{elsewhere}));
}

TEST(RemoveAttachments, RefusesARecordPathNotLaidOutAsTheStoreLaysItOut) {
  Store s;
  auto stored = s.put({{"a.txt", "alpha"}});
  const std::string id = stored[0].id.to_string();
  struct Case {
    std::string path;
    std::string want;
  };
  // The path is taken apart from its end: file name, a folder named after the id, then the storage
  // folder. "/" has no file name at all. In the second case the id folder sits directly under the
  // root, so the storage folder is missing, and the last two cases each get one of the two folders
  // wrong.
  const Case refused[] = {
      {"/", "Invalid attachment path"},
      {"/" + id + "/a.txt", "Invalid attachment storage"},
      {s.dest + "/.zintu-attachments/not-the-id/a.txt", "Invalid attachment directory"},
      {s.dest + "/storage/" + id + "/a.txt", "Invalid attachment storage"},
  };
  for (const Case& c : refused) {
    Attachment a = stored[0];
    a.path = c.path;
    EXPECT_EQ(message(remove_attachments(std::vector<Attachment>{a})), c.want) << c.path;
  }
  // The altered records kept the real id, so this shows that a refused path does not fall back to
  // finding the copy by id.
  EXPECT_TRUE(fs::exists(stored[0].path));
  EXPECT_TRUE(remove_attachments(stored));
  EXPECT_EQ(entries(s.storage), std::vector<std::string>{});
}

TEST(RemoveAttachmentFiles, ToleratesMissingFilesButNotAForeignEntry) {
  Store s;
  auto stored = s.put({{"a.txt", "alpha"}, {"b.txt", "beta"}});
  // Verification comes before the file is deleted, since it would fail afterwards. The result owns
  // the two descriptors that get() lends out, so it must stay alive through the removal call.
  auto first = verify_attachment(s.dest, stored[0]);
  ASSERT_TRUE(first);
  fs::remove(stored[0].path);
  EXPECT_TRUE(remove_attachment_files(first->storage.get(), first->copy_dir.get(), stored[0]));
  EXPECT_FALSE(fs::exists(s.storage + "/" + stored[0].id.to_string()));

  auto second = verify_attachment(s.dest, stored[1]);
  ASSERT_TRUE(second);
  s.tmp.file("work/.zintu-attachments/" + stored[1].id.to_string() + "/extra", "x");
  // The known files are deleted first and only then the folder, so this failed call has already
  // removed b.txt. The next step depends on that, as it creates a directory under the same name.
  EXPECT_EQ(message(remove_attachment_files(second->storage.get(), second->copy_dir.get(), stored[1])),
            "Cannot remove nonempty attachment directory");
  // A directory where the copy should be cannot be deleted as a file.
  s.tmp.dir("work/.zintu-attachments/" + stored[1].id.to_string() + "/b.txt");
  // EISDIR is what Linux reports when a directory is unlinked as a file. The extra file is still
  // there too, but deleting the copy comes first, so its error is the one returned.
  EXPECT_EQ(message(remove_attachment_files(second->storage.get(), second->copy_dir.get(), stored[1])),
            "Cannot remove imported file: " + system_description(EISDIR));
}

}  // namespace
}  // namespace zintu::attachments::store_test
