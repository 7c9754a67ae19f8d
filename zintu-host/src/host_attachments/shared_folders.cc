/*
 * Turns a shared path into components, opens the shared folder, compares its identity with the
 * recorded one and steps down from handle to handle to the directory wanted. Listing and file
 * collection both go through this descent, then open the entries relative to the directory handle
 * they got. Checks are made on open handles, so what was examined is also what is read, even if a
 * name is given to something else meanwhile. No state is kept between calls, and the identity is
 * compared anew on each descent.
 */
#include "host_attachments/shared_folders.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include <fmt/format.h>

#include "zintu/attachments/confined.h"
#include "zintu/attachments/records.h"
#include "zintu/domain/names.h"
#include "zintu/os/utf8.h"

namespace zintu::host_attachments {

namespace {

constexpr std::string_view kInvalidSharedPath = "Invalid shared path";
constexpr std::string_view kFolderGone = "Shared folder is no longer available";

AppError system_failure(int err) { return AppError::from_failure(os_failure(err)); }

// The pointer leads into the caller's span and is valid as long as the span's elements are; an
// unknown id gives null.
const SharedAttachmentFolder* find_folder(std::span<const SharedAttachmentFolder> folders, const Uuid& id) {
  const auto found = std::ranges::find(folders, id, &SharedAttachmentFolder::id);
  return found == folders.end() ? nullptr : &*found;
}

// The directory below `folder` that `components` name, the folder's identity
// checked first.
[[nodiscard]] std::expected<UniqueFd, AppError> open_below(const SharedAttachmentFolder& folder,
                                             std::span<const std::string> components) {
  auto dir = attachments::open_directory_path(folder.path);
  if (!dir) return std::unexpected(std::move(dir.error()));
  struct stat st {};
  if (::fstat(dir->get(), &st) != 0) return std::unexpected(system_failure(errno));
  // Both numbers are needed, since inode numbers are unique only within one device.
  if (static_cast<std::uint64_t>(st.st_dev) != folder.device || static_cast<std::uint64_t>(st.st_ino) != folder.inode) {
    return fail("Shared folder changed; select it again on the host");
  }
  // Each handle replaces its parent's, so one stays open at a time. With no components the loop is
  // skipped and the folder's own handle is returned.
  for (const std::string& c : components) {
    auto next = attachments::open_child(dir->get(), c, true);
    if (!next) return std::unexpected(std::move(next.error()));
    *dir = std::move(*next);
  }
  return std::move(*dir);
}

// A shared folder's own name in a listing: the last component of its path.
std::string display_name(std::string_view path) {
  while (path.size() > 1 && path.ends_with('/')) path.remove_suffix(1);
  // "/home/docs/" has lost its last slash by now and gives "docs"; "/" keeps its single slash,
  // leaves an empty last part and gets the fallback name.
  const std::size_t slash = path.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (last.empty() || !os::is_valid_utf8(last)) return "Shared folder";
  return std::string(last);
}

// Whether a directory entry's name may be listed at all.
bool listable_name(std::string_view name) {
  return os::is_valid_utf8(name) && name.size() <= kMaxEntryNameBytes && !name.starts_with('.') &&
         !attachments::has_control_character(name);
}

// closedir also closes the descriptor the stream was made from, so that descriptor must not be
// closed separately once a stream owns it.
struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

}  // namespace

[[nodiscard]] std::expected<std::vector<std::string>, AppError> shared_path_components(std::string_view path) {
  if (path.size() > kMaxSharedPathBytes || !os::is_valid_utf8(path) || attachments::has_control_character(path)) {
    return fail(kInvalidSharedPath);
  }
  std::vector<std::string> out;
  // The empty path means the folder itself and has to leave here: the loop would see one empty
  // component and refuse it.
  if (path.empty()) return out;
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = path.find('/', start);
    const std::string_view part = path.substr(start, slash == std::string_view::npos ? path.npos : slash - start);
    // Empty parts come from a leading, trailing or doubled slash, so "/a", "a/" and "a//b" all
    // fail. The size is tested before the part is added: 32 components pass, the 33rd does not.
    if (part.empty() || part == "." || part == ".." || part.find('\\') != std::string_view::npos ||
        out.size() == kMaxSharedPathComponents) {
      return fail(kInvalidSharedPath);
    }
    out.emplace_back(part);
    if (slash == std::string_view::npos) return out;
    start = slash + 1;
  }
}

[[nodiscard]] std::expected<UniqueFd, AppError> open_shared_directory(const SharedAttachmentFolder& folder, std::string_view path) {
  auto components = shared_path_components(path);
  if (!components) return std::unexpected(std::move(components.error()));
  return open_below(folder, *components);
}

void order_shared_folder_entries(std::vector<SharedFolderEntry>& entries) {
  struct Keyed {
    std::string key;
    SharedFolderEntry entry;
  };
  std::vector<Keyed> keyed;
  keyed.reserve(entries.size());
  // The braces initialise `key` before `entry`, so the name is read before the entry is moved
  // from; swapping the two members of Keyed would compute the key from a moved-from name. Keeping
  // the key also lowers each name once instead of at every comparison.
  for (SharedFolderEntry& e : entries) keyed.push_back({domain::unicode_lower(e.name), std::move(e)});
  // std::string compares as unsigned bytes, a prefix first.
  std::ranges::stable_sort(keyed, [](const Keyed& a, const Keyed& b) {
    // A directory "z" and files "b" and "A" come out as "z", "A", "b".
    if (a.entry.is_directory != b.entry.is_directory) return a.entry.is_directory;
    return a.key < b.key;
  });
  for (std::size_t i = 0; i < entries.size(); ++i) entries[i] = std::move(keyed[i].entry);
}

[[nodiscard]] std::expected<SharedFolderListing, AppError> list_shared_folder(std::span<const SharedAttachmentFolder> folders,
                                                               const std::optional<Uuid>& folder,
                                                               std::string_view path) {
  if (folders.size() > kMaxSharedFolders) return fail("Too many shared folders");
  SharedFolderListing out;
  if (!folder) {
    if (!path.empty()) return fail("Choose a shared folder first");
    for (const SharedAttachmentFolder& f : folders) {
      // A viewer opens one of these by sending back its id with the empty path. They are not
      // sorted, unlike the entries of a directory.
      out.entries.push_back(SharedFolderEntry{display_name(f.path), "", 0, f.id, true});
    }
    return out;
  }
  const SharedAttachmentFolder* shared = find_folder(folders, *folder);
  if (shared == nullptr) return fail(kFolderGone);
  auto dir = open_shared_directory(*shared, path);
  if (!dir) return std::unexpected(std::move(dir.error()));

  // The directory stream takes a handle of its own, so `dir` stays usable for
  // opening the entries.
  const int reading = ::fcntl(dir->get(), F_DUPFD_CLOEXEC, 0);
  if (reading < 0) return fail("Could not open shared folder");
  std::unique_ptr<DIR, DirCloser> stream(::fdopendir(reading));
  // A failed fdopendir does not take over the descriptor, so it is closed by hand here and by the
  // stream in every other case.
  if (!stream) {
    ::close(reading);
    return fail("Could not list shared folder");
  }
  std::size_t read = 0;
  while (true) {
    // readdir returns null both at the end and on failure, and errno alone tells them apart. It is
    // cleared in each round because the calls made for the previous entry may have set it.
    errno = 0;
    const dirent* entry = ::readdir(stream.get());
    // A read that fails part way is no complete listing.
    if (entry == nullptr && errno != 0) return fail("Could not list shared folder");
    if (entry == nullptr) break;
    // Tested with an entry in hand, so a directory that ends exactly at a limit is not marked
    // truncated. The entry left over may be one the filters would have dropped, and the mark is
    // set all the same.
    if (read >= kMaxEntriesRead || out.entries.size() >= kMaxEntriesKept) {
      out.truncated = true;
      break;
    }
    // Entries passed over count as well, "." and ".." among them, which bounds the work in a
    // directory full of hidden names.
    ++read;
    const std::string_view name = entry->d_name;
    if (name == "." || name == ".." || !listable_name(name)) continue;
    // A link fails to open and is passed over; a named pipe opens without
    // blocking and is passed over by its status.
    auto opened = attachments::open_child(dir->get(), name, false);
    if (!opened) continue;
    struct stat st {};
    if (::fstat(opened->get(), &st) != 0) return std::unexpected(system_failure(errno));
    const bool is_directory = S_ISDIR(st.st_mode);
    // A regular file with a second hard link is left out, as it also has a name elsewhere.
    // Directories are exempt from the count, because theirs commonly exceeds one.
    if (!is_directory && !(S_ISREG(st.st_mode) && st.st_nlink == 1)) continue;
    // Entry "a.txt" under "docs" gets "docs/a.txt", at the top plain "a.txt"; a leading slash
    // would make shared_path_components refuse the path when it is sent back.
    out.entries.push_back(SharedFolderEntry{std::string(name), path.empty() ? std::string(name) : fmt::format("{}/{}", path, name),
                                            static_cast<std::uint64_t>(st.st_size), shared->id, is_directory});
  }
  // Sorting follows the cut: a truncated listing holds the first entries the system returned, not
  // the first by name.
  if (out.entries.size() > 1) order_shared_folder_entries(out.entries);
  return out;
}

[[nodiscard]] std::expected<std::vector<attachments::UploadedFile>, AppError> collect_host_files(
    std::span<const SharedAttachmentFolder> folders, const Uuid& folder, std::span<const std::string> paths) {
  if (paths.empty() || paths.size() > attachments::kMaxFiles) return fail("Select one to four files");
  const SharedAttachmentFolder* shared = find_folder(folders, folder);
  if (shared == nullptr) return fail(kFolderGone);
  std::vector<attachments::UploadedFile> out;
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    // Looks just at the paths before this one. Comparing texts is enough for other spellings,
    // since "a//b" and "./a" are refused below.
    if (std::find(paths.begin(), paths.begin() + static_cast<std::ptrdiff_t>(i), paths[i]) != paths.begin() + static_cast<std::ptrdiff_t>(i)) {
      return fail("Select each file once");
    }
    auto components = shared_path_components(paths[i]);
    if (!components) return std::unexpected(std::move(components.error()));
    // The empty path is a valid shared path but names the folder, not a file.
    if (components->empty()) return fail("Select a file");
    // Copied before pop_back destroys the component; what remains names the parent directory.
    const std::string last = components->back();
    components->pop_back();
    // The folder's identity is checked again for every file.
    auto dir = open_below(*shared, *components);
    if (!dir) return std::unexpected(std::move(dir.error()));
    auto file = attachments::open_child(dir->get(), last, false);
    if (!file) return std::unexpected(std::move(file.error()));
    auto content = attachments::read_whole_file(std::move(*file), attachments::kMaxFileBytes);
    if (!content) return std::unexpected(std::move(content.error()));
    total += content->size();
    // The sum is known once the file has been read, so the file that crosses the limit is in
    // memory when the call fails, and the files gathered before it are dropped.
    if (total > attachments::kMaxTotalBytes) return fail("Attachments exceed 40 MiB total");
    // The name comes from the last component alone: "a/x" and "b/x" arrive under the same name.
    out.push_back(attachments::UploadedFile{attachments::safe_attachment_name(last), std::move(*content)});
  }
  return out;
}

}  // namespace zintu::host_attachments
