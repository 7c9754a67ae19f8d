#include "host_skills/projection.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <optional>
#include <set>
#include <variant>

#include "host/state.h"
#include "host_skills/prompts.h"
#include "host_skills/selections.h"
#include "host_skills/workflow_records.h"
#include "zintu/json/reader.h"
#include "zintu/json/writer.h"
#include "zintu/os/utf8.h"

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

// The selected skills with the private library they were read from.
struct CollectedSkills {
  SkillLibrary library;
  std::vector<SelectedSkill> selected;
};

[[nodiscard]] std::expected<CollectedSkills, AppError> collect_from_private_library(const SkillsService& service, host::Host& host) {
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
  if (failure) return std::unexpected(std::move(*failure));
  if (custom > kMostCustomSkills) return fail("Too many custom skills are selected for agent prompts");
  return CollectedSkills{std::move(*library), std::move(selected)};
}

}  // namespace

[[nodiscard]] std::expected<std::vector<SelectedSkill>, AppError> collect_selected_skills(const SkillsService& service,
                                                                            host::Host& host) {
  auto collected = collect_from_private_library(service, host);
  if (!collected) return std::unexpected(std::move(collected.error()));
  return std::move(collected->selected);
}

[[nodiscard]] std::expected<std::optional<SkillProjection>, AppError> project_skills_into_run_dir(
    SkillsService& service, host::Host& host, std::string_view context, const std::filesystem::path& directory) {
  auto guard = service.lock();
  if (!guard) return std::unexpected(std::move(guard.error()));
  auto collected = collect_from_private_library(service, host);
  if (!collected) return std::unexpected(std::move(collected.error()));
  const std::vector<SelectedSkill>& selected = collected->selected;
  // Every built-in workflow among them was checked against the host's own
  // just now, under the same lock; the check is pure, so it is not made twice.
  auto rendered = render_skill_instructions(
      selected, context, [](const SelectedSkill&) -> std::expected<void, AppError> { return {}; });
  if (!rendered) return std::unexpected(std::move(rendered.error()));
  if (!*rendered) return std::nullopt;

  // One level only: an existing directory, even an empty one, may hold what
  // someone else put there.
  if (::mkdir(directory.c_str(), 0700) != 0) {
    return std::unexpected(AppError::wrap(os_failure(errno), "A skill projection requires a new private run directory"));
  }
  // The copies live as long as the run: after a crash nothing reads them
  // again, so they are never flushed (a flush per file and folder made every
  // run's start wait on the disk, one run after another under the skills lock).
  auto library = open_skill_library(directory.native(), host_skill_limits(), LibraryWrites::Unsynced);
  if (!library) return std::unexpected(skill_app_error(library.error()));
  std::vector<SkillCopy> copies;
  copies.reserve(selected.size());
  for (const SelectedSkill& skill : selected) copies.push_back(SkillCopy{&skill.package, skill.install_name});
  if (auto copied = install_read_skills(*library, collected->library, copies); !copied) {
    return std::unexpected(skill_app_error(copied.error()));
  }

  auto document = json::parse_value(**rendered);
  if (!document) return std::unexpected(std::move(document.error()));
  json::Object* object = document->if_object();
  if (object == nullptr) return fail("Selected skill instructions are not a JSON object");
  if (!os::is_valid_utf8(library->root())) return fail("path contains invalid UTF-8 characters");
  object->insert_or_assign("skill_root", json::Value(library->root()));
  std::string text = escape_markup(json::to_text(*document));
  if (text.size() > kMostProjectedInstructionBytes) {
    return fail("Projected skill instructions exceed the provider prompt budget");
  }
  return SkillProjection{std::move(text), library->root()};
}

}  // namespace zintu::host_skills
