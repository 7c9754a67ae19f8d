#include "skills/projection.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <set>
#include <variant>

#include "host/state.h"
#include "skills/prompts.h"
#include "skills/selections.h"
#include "skills/workflow_records.h"
#include "zintu/json/reader.h"
#include "zintu/json/writer.h"
#include "zintu/os/utf8.h"

namespace zintu::skills {

std::expected<std::vector<SelectedSkill>, AppError> collect_selected_skills(const SkillsService& service,
                                                                            host::Host& host) {
  auto library = open_private_library(service);
  if (!library) return std::unexpected(std::move(library.error()));
  auto state = host::shared_app_state(host);
  if (!state) return std::unexpected(std::move(state.error()));
  const std::vector<domain::Skill>& records = (*state)->skills;
  std::vector<SkillSelection> selections;
  selections.reserve(records.size());
  for (const domain::Skill& s : records) selections.push_back(SkillSelection{s.name, s.enabled});
  auto enabled = validate_skill_selections(selections);
  if (!enabled) return std::unexpected(std::move(enabled.error()));
  const std::set<std::string> names(enabled->begin(), enabled->end());
  if (!names.empty()) {
    if (auto ok = refuse_interrupted_updates(service, names); !ok) return std::unexpected(std::move(ok.error()));
  }

  std::vector<SelectedSkill> selected;
  std::size_t custom = 0;
  for (const domain::Skill& record : records) {
    if (!record.enabled) continue;
    auto installed = read_installed_skill(*library, record.name);
    if (!installed) {
      return std::unexpected(
          skill_app_error(installed.error(), fmt::format("Selected skill '{}' is unavailable", record.name)));
    }
    if (auto ok = verify_selected_skill_package(record, *installed,
                                                           installed_skill_folder(*library, record.name));
        !ok) {
      return std::unexpected(std::move(ok.error()));
    }
    SelectedSkill skill{record.name, std::move(*installed)};
    if (std::holds_alternative<SkillOrigin::BuiltIn>(skill.package.origin.v)) {
      if (auto ok = service.workflows().load_builtin_workflow(skill); !ok) return std::unexpected(std::move(ok.error()));
    } else {
      ++custom;
    }
    selected.push_back(std::move(skill));
  }
  if (custom > kMostCustomSkills) return fail("Too many custom skills are selected for agent prompts");
  return selected;
}

namespace {

// Steps 2-3 of a projection: the selected skills and their rendered
// instructions; none when nothing is selected. The caller holds the lock.
struct RenderedSelection {
  std::vector<SelectedSkill> selected;
  std::string text;
};

std::expected<std::optional<RenderedSelection>, AppError> render_selection(SkillsService& service, host::Host& host,
                                                                           std::string_view context) {
  auto selected = collect_selected_skills(service, host);
  if (!selected) return std::unexpected(std::move(selected.error()));
  const WorkflowServices& workflows = service.workflows();
  auto rendered = render_skill_instructions(
      *selected, context, [&](const SelectedSkill& s) { return workflows.load_builtin_workflow(s); });
  if (!rendered) return std::unexpected(std::move(rendered.error()));
  if (!*rendered) return std::nullopt;
  return RenderedSelection{std::move(*selected), std::move(**rendered)};
}

// Steps 4-6: the copies in the new directory; its library root.
std::expected<std::string, AppError> copy_selection(const std::vector<SelectedSkill>& selected,
                                                    const std::filesystem::path& directory) {
  // One level only: an existing directory, even an empty one, may hold what
  // someone else put there.
  if (::mkdir(directory.c_str(), 0700) != 0) {
    return std::unexpected(AppError::wrap(os_failure(errno), "A skill projection requires a new private run directory"));
  }
  // The copies live as long as the runs reading them: after a crash nothing
  // reads them again, so they are never flushed (a flush per file and folder
  // made every run's start wait on the disk, one run after another under the
  // skills lock).
  auto library = open_skill_library(directory.native(), host_skill_limits(), LibraryWrites::Unsynced);
  if (!library) return std::unexpected(skill_app_error(library.error()));
  for (const SelectedSkill& skill : selected) {
    if (auto copied = install_skill(*library, skill.package, skill.install_name); !copied) {
      return std::unexpected(skill_app_error(copied.error()));
    }
  }
  return library->root();
}

// Steps 7-10: the instruction text naming `root`.
std::expected<std::string, AppError> projected_text(std::string_view rendered, const std::string& root) {
  auto document = json::parse_value(rendered);
  if (!document) return std::unexpected(std::move(document.error()));
  json::Object* object = document->if_object();
  if (object == nullptr) return fail("Selected skill instructions are not a JSON object");
  if (!os::is_valid_utf8(root)) return fail("path contains invalid UTF-8 characters");
  object->insert_or_assign("skill_root", json::Value(root));
  std::string text = escape_markup(json::to_text(*document));
  if (text.size() > kMostProjectedInstructionBytes) {
    return fail("Projected skill instructions exceed the provider prompt budget");
  }
  return text;
}

}  // namespace

// The parts of the shared projection's record (named: the record is not
// local to this file).
namespace shared_projection {

// What a copy is made of: a package copied again under the same name with
// these is the same copy.
struct ProjectedPackage {
  std::string install_name;
  std::string content_sha256;
  std::optional<std::string> revision;
  SkillOrigin origin;
  std::optional<PluginIdentity> plugin;
  std::uint64_t total_bytes = 0;
  friend bool operator==(const ProjectedPackage&, const ProjectedPackage&) = default;
};

std::vector<ProjectedPackage> projected_packages(const std::vector<SelectedSkill>& selected) {
  std::vector<ProjectedPackage> out;
  out.reserve(selected.size());
  for (const SelectedSkill& s : selected) {
    out.push_back(ProjectedPackage{s.install_name, s.package.content_sha256, s.package.revision, s.package.origin,
                                   s.package.plugin, s.package.total_bytes});
  }
  return out;
}

// One file or folder of a shared projection as it was made. A write, a
// change of mode, a rename or a replacement changes its change time or its
// inode; an entry added or removed changes its folder's.
struct ProjectedEntry {
  std::string path;
  std::uint64_t inode = 0;
  std::uint32_t mode = 0;
  std::int64_t size = 0;
  std::int64_t modified_s = 0, modified_ns = 0, changed_s = 0, changed_ns = 0;
  friend bool operator==(const ProjectedEntry&, const ProjectedEntry&) = default;
};

// More entries than a projection of the largest allowed selection holds.
constexpr std::size_t kMostProjectedEntries = 16384;

ProjectedEntry projected_entry(std::string path, const struct stat& st) {
  return ProjectedEntry{std::move(path),
                        static_cast<std::uint64_t>(st.st_ino),
                        static_cast<std::uint32_t>(st.st_mode),
                        static_cast<std::int64_t>(st.st_size),
                        st.st_mtim.tv_sec,
                        st.st_mtim.tv_nsec,
                        st.st_ctim.tv_sec,
                        st.st_ctim.tv_nsec};
}

// Appends the entries below the open folder `dir` (closed here), links not
// followed; false when the folder cannot be read or holds too much.
bool list_entries(int dir, const std::string& prefix, std::vector<ProjectedEntry>& out) {
  std::unique_ptr<DIR, decltype(&::closedir)> listing(::fdopendir(dir), ::closedir);
  if (!listing) {
    ::close(dir);
    return false;
  }
  while (const dirent* entry = ::readdir(listing.get())) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    if (::fstatat(::dirfd(listing.get()), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
    if (out.size() >= kMostProjectedEntries) return false;
    std::string path = prefix + std::string(name);
    out.push_back(projected_entry(path, st));
    if (S_ISDIR(st.st_mode)) {
      const int child = ::openat(::dirfd(listing.get()), entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (child < 0 || !list_entries(child, path + "/", out)) return false;
    }
  }
  return true;
}

// Every file and folder of the projection at `root`, the root first, then
// in path order; none when it cannot be read whole.
std::optional<std::vector<ProjectedEntry>> projection_entries(const std::string& root) {
  const int dir = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(dir, &st) != 0) {
    ::close(dir);
    return std::nullopt;
  }
  std::vector<ProjectedEntry> entries{projected_entry("", st)};
  if (!list_entries(dir, "", entries)) return std::nullopt;
  std::sort(entries.begin() + 1, entries.end(),
            [](const ProjectedEntry& a, const ProjectedEntry& b) { return a.path < b.path; });
  return entries;
}

// A shared projection's directory, removed with its last holder.
struct SharedProjectionFolder {
  explicit SharedProjectionFolder(std::filesystem::path path) : folder(std::move(path)) {}
  SharedProjectionFolder(const SharedProjectionFolder&) = delete;
  SharedProjectionFolder& operator=(const SharedProjectionFolder&) = delete;
  ~SharedProjectionFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
  }
  std::filesystem::path folder;
};

}  // namespace shared_projection

//! The agent runs' current shared projection, guarded by the skills lock.
struct SharedRunProjection {
  //! Whether what an earlier process left below the shared root is gone.
  bool cleared = false;
  std::vector<shared_projection::ProjectedPackage> packages;
  std::string root;
  std::vector<shared_projection::ProjectedEntry> entries;
  std::shared_ptr<const shared_projection::SharedProjectionFolder> folder;
};

std::expected<std::optional<SkillProjection>, AppError> project_skills_into_run_dir(
    SkillsService& service, host::Host& host, std::string_view context, const std::filesystem::path& directory) {
  auto guard = service.lock();
  if (!guard) return std::unexpected(std::move(guard.error()));
  auto rendered = render_selection(service, host, context);
  if (!rendered) return std::unexpected(std::move(rendered.error()));
  if (!*rendered) return std::nullopt;
  auto root = copy_selection((*rendered)->selected, directory);
  if (!root) return std::unexpected(std::move(root.error()));
  auto text = projected_text((*rendered)->text, *root);
  if (!text) return std::unexpected(std::move(text.error()));
  return SkillProjection{std::move(*text), std::move(*root), nullptr};
}

std::expected<std::optional<SkillProjection>, AppError> project_skills_for_runs(
    SkillsService& service, host::Host& host, std::string_view context, const std::filesystem::path& shared_root) {
  auto guard = service.lock();
  if (!guard) return std::unexpected(std::move(guard.error()));
  auto rendered = render_selection(service, host, context);
  if (!rendered) return std::unexpected(std::move(rendered.error()));
  if (!*rendered) return std::nullopt;

  std::shared_ptr<SharedRunProjection>& shared = service.shared_run_projection();
  if (!shared) shared = std::make_shared<SharedRunProjection>();
  if (!shared->cleared) {
    std::error_code ignored;
    std::filesystem::remove_all(shared_root, ignored);
    shared->cleared = true;
  }
  using namespace shared_projection;
  std::vector<ProjectedPackage> packages = projected_packages((*rendered)->selected);
  bool current = shared->folder && shared->packages == packages;
  if (current) {
    const auto now = projection_entries(shared->root);
    current = now && *now == shared->entries;
  }
  if (!current) {
    shared->folder.reset();
    shared->entries.clear();
    if (::mkdir(shared_root.c_str(), 0700) != 0 && errno != EEXIST) {
      return std::unexpected(AppError::wrap(os_failure(errno), "A skill projection requires a new private run directory"));
    }
    auto folder = std::make_shared<const SharedProjectionFolder>(shared_root / new_id().to_string());
    if (::mkdir(folder->folder.c_str(), 0700) != 0) {
      return std::unexpected(AppError::wrap(os_failure(errno), "A skill projection requires a new private run directory"));
    }
    auto root = copy_selection((*rendered)->selected, folder->folder / "skills");
    if (!root) return std::unexpected(std::move(root.error()));
    auto entries = projection_entries(*root);
    if (!entries) return fail("The verified skill projection was changed");
    shared->packages = std::move(packages);
    shared->root = std::move(*root);
    shared->entries = std::move(*entries);
    shared->folder = std::move(folder);
  }
  auto text = projected_text((*rendered)->text, shared->root);
  if (!text) return std::unexpected(std::move(text.error()));
  return SkillProjection{std::move(*text), shared->root, shared->folder};
}

}  // namespace zintu::skills
