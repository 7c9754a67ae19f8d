#include "host_skills/projection.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <span>
#include <set>
#include <variant>

#include "host/state.h"
#include "host_skills/prompts.h"
#include "host_skills/selections.h"
#include "host_skills/workflow_records.h"
#include "zintu/json/writer.h"
#include "zintu/os/digest.h"
#include "zintu/json/uuid.h"
#include "zintu/os/unique_fd.h"
#include "zintu/os/utf8.h"
#include "zintu/skills/files.h"
#include "zintu/skills/records.h"

namespace zintu::host_skills {

using skills::install_read_skills;
using skills::LibraryWrites;
using skills::open_skill_library;
using skills::read_installed_skills;
using skills::Result;
using skills::SkillCopy;
using skills::SkillLibrary;
using skills::SkillOrigin;
using skills::SkillPackage;

namespace {

// A view holds at most the library's entries, each with its files.
constexpr std::uint64_t kMostViewNames = 1u << 20;

// The selected skills with the private library they were read from, and
// the name of their prepared view when a kept reading gave them (its
// packages then come without their contents).
struct CollectedSkills {
  SkillLibrary library;
  std::shared_ptr<const std::vector<SelectedSkill>> selected;
  std::string view_name;
};

// The views' folder beside the private library.
std::filesystem::path views_folder(const SkillLibrary& library) {
  return std::filesystem::path(library.root()).parent_path() / kSkillViewsFolder;
}

// What a reading of the enabled packages is read from.
struct ReadingKey {
  std::uint64_t root_device = 0;
  std::uint64_t root_inode = 0;
  //! Set before the packages are read; without one, their stamps.
  std::shared_ptr<os::ChangeWatch> watch;
  std::vector<skills::SkillStamp> stamps;
  bool settled = true;
};

// None when a stamp cannot be taken: the whole reading then says why.
std::optional<ReadingKey> reading_key(const SkillLibrary& library, std::span<const std::string> names,
                                     std::chrono::nanoseconds settling) {
  struct stat st {};
  if (::fstat(library.dir(), &st) != 0) return std::nullopt;
  // A watch tells of a change whenever it came; stamps only of one made
  // before the file system's last tick, and a walk each time.
  if (auto watch = skills::watch_installed_skills(library, names)) {
    return ReadingKey{st.st_dev, st.st_ino, std::make_shared<os::ChangeWatch>(std::move(*watch)), {}, true};
  }
  auto stamps = skills::stamp_installed_skills(library, names, settling);
  if (!stamps) return std::nullopt;
  ReadingKey key{st.st_dev, st.st_ino, nullptr, std::move(*stamps), true};
  for (const skills::SkillStamp& stamp : key.stamps) key.settled = key.settled && stamp.settled;
  return key;
}

// Whether `kept` was read from the library and `chosen` as they are now,
// its packages unchanged (its watch quiet, or `stamps` equal to its own),
// and its prepared view is still there.
bool reading_still_holds(const SelectionReading& kept, const SkillLibrary& library,
                         const std::vector<const domain::Skill*>& chosen,
                         const std::vector<skills::SkillStamp>* stamps) {
  struct stat st {};
  if (kept.view_name.empty() || kept.library_root != library.root() || ::fstat(library.dir(), &st) != 0 ||
      kept.root_device != st.st_dev || kept.root_inode != st.st_ino || kept.records.size() != chosen.size()) {
    return false;
  }
  if (kept.watch ? !kept.watch->quiet() : (stamps == nullptr || kept.stamps != *stamps)) return false;
  for (std::size_t i = 0; i < chosen.size(); ++i) {
    if (!(kept.records[i] == *chosen[i])) return false;
  }
  const std::filesystem::path view = views_folder(library) / kept.view_name;
  return ::lstat(view.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The packages as a kept reading holds them: without their contents.
std::shared_ptr<const std::vector<SelectedSkill>> without_contents(const std::vector<SelectedSkill>& selected) {
  auto kept = std::make_shared<std::vector<SelectedSkill>>();
  kept->reserve(selected.size());
  for (const SelectedSkill& skill : selected) {
    SelectedSkill copy{skill.install_name, {}};
    skills::SkillPackage& p = copy.package;
    const skills::SkillPackage& from = skill.package;
    p.plugin = from.plugin;
    p.metadata = from.metadata;
    p.body = from.body;
    p.content_sha256 = from.content_sha256;
    p.files = from.files;
    p.revision = from.revision;
    p.origin = from.origin;
    p.total_bytes = from.total_bytes;
    kept->push_back(std::move(copy));
  }
  return kept;
}

// With `kept`, the kept reading is taken when nothing it was read from has
// changed, and a new whole reading is kept in its place.
[[nodiscard]] std::expected<CollectedSkills, AppError> collect_from_private_library(
    const SkillsService& service, host::Host& host, std::optional<SelectionReading>* kept = nullptr) {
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

  // The enabled records in state order, each read, checked against its
  // record and, when built in, against the host's own, before the next.
  std::vector<const domain::Skill*> chosen;
  chosen.reserve(enabled->size());
  for (const domain::Skill& record : records) {
    if (record.enabled) chosen.push_back(&record);
  }
  // Every package read again is every file read and hashed again: taken
  // from the last reading when the records and every entry's status are as
  // they were then. The stamps are taken before the packages are read, so
  // that what changes while they are read shows in the next stamps.
  std::optional<ReadingKey> key;
  if (kept != nullptr && !chosen.empty()) {
    // A kept watch that stayed quiet needs no walk at all.
    if (*kept && (*kept)->watch && reading_still_holds(**kept, *library, chosen, nullptr)) {
      return CollectedSkills{std::move(*library), (*kept)->selected, (*kept)->view_name};
    }
    key = reading_key(*library, *enabled, service.clock().stamp_settling());
    if (key && !key->watch && *kept && !(*kept)->watch && reading_still_holds(**kept, *library, chosen, &key->stamps)) {
      return CollectedSkills{std::move(*library), (*kept)->selected, (*kept)->view_name};
    }
  }
  std::vector<SelectedSkill> selected;
  selected.reserve(chosen.size());
  std::size_t custom = 0;
  std::optional<AppError> failure;
  std::size_t at = 0;
  read_installed_skills(*library, *enabled, [&](const std::string&, Result<SkillPackage> installed) {
    const domain::Skill& record = *chosen[at++];
    if (!installed) {
      failure = skill_app_error(installed.error(), fmt::format("Selected skill '{}' is unavailable", record.name));
      return false;
    }
    if (auto ok = verify_selected_skill_package(record, *installed, installed_skill_folder(*library, record.name));
        !ok) {
      failure = std::move(ok.error());
      return false;
    }
    SelectedSkill skill{record.name, std::move(*installed)};
    if (std::holds_alternative<SkillOrigin::BuiltIn>(skill.package.origin.v)) {
      if (auto ok = service.workflows().load_builtin_workflow(skill); !ok) {
        failure = std::move(ok.error());
        return false;
      }
    } else {
      ++custom;
    }
    selected.push_back(std::move(skill));
    return true;
  });
  if (kept != nullptr) kept->reset();
  if (failure) return std::unexpected(std::move(*failure));
  if (custom > kMostCustomSkills) return fail("Too many custom skills are selected for agent prompts");
  // A change in the tick of the stamps could leave them as they are: such a
  // reading is not kept.
  if (kept != nullptr && key && key->settled) {
    std::vector<domain::Skill> kept_records;
    kept_records.reserve(chosen.size());
    for (const domain::Skill* record : chosen) kept_records.push_back(*record);
    *kept = SelectionReading{library->root(),         key->root_device,     key->root_inode,
                             std::move(kept_records), std::move(key->watch), std::move(key->stamps),
                             without_contents(selected), {}};
  }
  return CollectedSkills{std::move(*library), std::make_shared<const std::vector<SelectedSkill>>(std::move(selected)),
                         {}};
}

// The selection with its rendered instructions.
struct RenderedSelection {
  CollectedSkills collected;
  std::string text;
};

// None when nothing is selected. The caller holds the skills lock.
[[nodiscard]] std::expected<std::optional<RenderedSelection>, AppError> render_selection(
    const SkillsService& service, host::Host& host, std::string_view context,
    std::optional<SelectionReading>* kept = nullptr) {
  auto collected = collect_from_private_library(service, host, kept);
  if (!collected) return std::unexpected(std::move(collected.error()));
  // Every built-in workflow among them was checked against the host's own
  // when they were read, under the skills lock; the check is pure, so it is
  // not made twice.
  auto rendered = render_skill_instructions(
      *collected->selected, context, [](const SelectedSkill&) -> std::expected<void, AppError> { return {}; });
  if (!rendered) return std::unexpected(std::move(rendered.error()));
  if (!*rendered) return std::nullopt;
  return RenderedSelection{std::move(*collected), std::move(**rendered)};
}

// One level only: an existing directory, even an empty one, may hold what
// someone else put there.
[[nodiscard]] std::expected<void, AppError> make_projection_directory(const std::filesystem::path& directory) {
  if (::mkdir(directory.c_str(), 0700) != 0) {
    return std::unexpected(AppError::wrap(os_failure(errno), "A skill projection requires a new private run directory"));
  }
  return {};
}

// Copies the selection into a new library at `directory`: its root.
[[nodiscard]] std::expected<std::string, AppError> copy_selection(const CollectedSkills& collected,
                                                                  const std::filesystem::path& directory) {
  // The copies live as long as the run: after a crash nothing reads them
  // again, so they are never flushed (a flush per file and folder made every
  // run's start wait on the disk, one run after another under the skills lock).
  auto library = open_skill_library(directory.native(), host_skill_limits(), LibraryWrites::Unsynced);
  if (!library) return std::unexpected(skill_app_error(library.error()));
  std::vector<SkillCopy> copies;
  copies.reserve(collected.selected->size());
  for (const SelectedSkill& skill : *collected.selected) copies.push_back(SkillCopy{&skill.package, skill.install_name});
  if (auto copied = install_read_skills(*library, collected.library, copies); !copied) {
    return std::unexpected(skill_app_error(copied.error()));
  }
  return library->root();
}

// The rendered instructions with `skill_root`, escaped and within the budget.
// The rendered text is the renderer's compact object, escaped: the root is
// written after its last member, as the object's own writer would add it,
// instead of reading the whole text back and writing it again.
[[nodiscard]] std::expected<std::string, AppError> instructions_at(std::string_view rendered, const std::string& root) {
  if (rendered.size() < 2 || rendered.front() != '{' || rendered.back() != '}') {
    return fail("Selected skill instructions are not a JSON object");
  }
  if (!os::is_valid_utf8(root)) return fail("path contains invalid UTF-8 characters");
  const std::string member = escape_markup(json::to_text(json::Value(root)));
  std::string text;
  text.reserve(rendered.size() + member.size() + 16);
  text.append(rendered.substr(0, rendered.size() - 1));
  if (rendered.size() > 2) text.push_back(',');
  text.append("\"skill_root\":");
  text.append(member);
  text.push_back('}');
  if (text.size() > kMostProjectedInstructionBytes) {
    return fail("Projected skill instructions exceed the provider prompt budget");
  }
  return text;
}

// A prepared view's name: the digest of what a copy of the selection
// writes (each skill's name and management manifest, whose digest covers
// its files), in order.
[[nodiscard]] std::expected<std::string, AppError> view_name(const std::vector<SelectedSkill>& selected) {
  os::Sha256 digest;
  for (const SelectedSkill& skill : selected) {
    auto text = skills::write_skill_manifest(skills::manifest_of(skill.package, skill.install_name, skill.package.plugin));
    if (!text) return std::unexpected(skill_app_error(text.error()));
    digest.update(skill.install_name);
    digest.update(std::string_view("\0", 1));
    digest.update(*text);
    digest.update(std::string_view("\0", 1));
  }
  return digest.hex_digest();
}

[[nodiscard]] std::expected<void, AppError> view_failure(int error) {
  return std::unexpected(AppError::wrap(os_failure(error), "The selected skills could not be prepared for a run"));
}

// The prepared view of the selection, made now when there is none: made
// under a name of its own and renamed, so that a view is whole or absent.
// Its name goes to `named`. The caller holds the skills lock.
[[nodiscard]] std::expected<std::filesystem::path, AppError> prepared_view(const CollectedSkills& collected,
                                                                         std::string& named) {
  const std::filesystem::path views = views_folder(collected.library);
  // A kept reading found its view there.
  if (!collected.view_name.empty()) {
    named = collected.view_name;
    return views / named;
  }
  if (::mkdir(views.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(view_failure(errno).error());
  auto name = view_name(*collected.selected);
  if (!name) return std::unexpected(std::move(name.error()));
  named = *name;
  const std::filesystem::path source = views / *name;
  struct stat st {};
  if (::lstat(source.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return source;
  const std::string staging = ".new-" + new_id().to_string();
  const std::filesystem::path stage = views / staging;
  if (::mkdir(stage.c_str(), 0700) != 0) return std::unexpected(view_failure(errno).error());
  auto copied = copy_selection(collected, stage);
  const int renamed = copied ? ::rename(stage.c_str(), source.c_str()) : 0;
  const int rename_error = errno;
  if (!copied || renamed != 0) {
    const UniqueFd parent(::open(views.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (parent.valid()) (void)skills::remove_tree(parent.get(), staging, kMostViewNames);
    if (!copied) return std::unexpected(std::move(copied.error()));
    return std::unexpected(view_failure(rename_error).error());
  }
  return source;
}

}  // namespace

[[nodiscard]] std::expected<std::vector<SelectedSkill>, AppError> collect_selected_skills(const SkillsService& service,
                                                                            host::Host& host) {
  auto collected = collect_from_private_library(service, host);
  if (!collected) return std::unexpected(std::move(collected.error()));
  return std::move(*collected->selected);
}

namespace {

// Under the skills lock: renders the selection and makes the run's
// projection folder `directory`, then `place` puts the skills where the run
// will see them. None when nothing is selected. With `keep`, the packages
// may come from the service's kept reading, without their contents.
template <typename Result, typename Place>
[[nodiscard]] std::expected<std::optional<Result>, AppError> project_selection(SkillsService& service, host::Host& host,
                                                                              std::string_view context,
                                                                              const std::filesystem::path& directory,
                                                                              bool keep, Place place) {
  auto guard = service.lock();
  if (!guard) return std::unexpected(std::move(guard.error()));
  auto rendered = render_selection(service, host, context, keep ? &service.selection_reading() : nullptr);
  if (!rendered) return std::unexpected(std::move(rendered.error()));
  if (!*rendered) return std::nullopt;
  if (auto made = make_projection_directory(directory); !made) return std::unexpected(std::move(made.error()));
  std::expected<Result, AppError> placed = place(**rendered);
  if (!placed) return std::unexpected(std::move(placed.error()));
  return std::optional<Result>(std::move(*placed));
}

}  // namespace

[[nodiscard]] std::expected<std::optional<SkillProjection>, AppError> project_skills_into_run_dir(
    SkillsService& service, host::Host& host, std::string_view context, const std::filesystem::path& directory) {
  return project_selection<SkillProjection>(
      service, host, context, directory, false,
      [&](const RenderedSelection& rendered) -> std::expected<SkillProjection, AppError> {
        auto root = copy_selection(rendered.collected, directory);
        if (!root) return std::unexpected(std::move(root.error()));
        auto text = instructions_at(rendered.text, *root);
        if (!text) return std::unexpected(std::move(text.error()));
        return SkillProjection{std::move(*text), std::move(*root)};
      });
}

[[nodiscard]] std::expected<std::optional<SkillView>, AppError> project_skill_view(
    SkillsService& service, host::Host& host, std::string_view context, const std::filesystem::path& directory) {
  return project_selection<SkillView>(
      service, host, context, directory, true,
      [&](const RenderedSelection& rendered) -> std::expected<SkillView, AppError> {
        std::string named;
        auto source = prepared_view(rendered.collected, named);
        if (!source) return std::unexpected(std::move(source.error()));
        // The reading kept just now is taken next time only with its view.
        if (std::optional<SelectionReading>& kept = service.selection_reading(); kept) kept->view_name = named;
        auto root = skills::absolute_path(directory.native());
        if (!root) return std::unexpected(skill_app_error(root.error()));
        auto text = instructions_at(rendered.text, *root);
        if (!text) return std::unexpected(std::move(text.error()));
        return SkillView{SkillProjection{std::move(*text), std::move(*root)}, source->native()};
      });
}

[[nodiscard]] std::expected<void, AppError> remove_skill_views(const std::filesystem::path& data_dir) {
  const UniqueFd parent(::open(data_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!parent.valid()) return view_failure(errno);
  struct stat st {};
  if (::fstatat(parent.get(), kSkillViewsFolder.data(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return {};
    return view_failure(errno);
  }
  if (auto removed = skills::remove_tree(parent.get(), kSkillViewsFolder, kMostViewNames); !removed) {
    return std::unexpected(skill_app_error(removed.error()));
  }
  return {};
}

}  // namespace zintu::host_skills
