/*
 * Derives the selection record that belongs to a package and checks stored records against it.
 * Creating and checking both go through skill_source_for_origin, so they agree by construction;
 * changing the text it produces would make records already stored stop matching.
 */
#include "host_skills/workflow_records.h"

#include <fmt/format.h>

#include <variant>

#include "zintu/os/utf8.h"
#include "zintu/skills/github.h"
#include "zintu/skills/names.h"

namespace zintu::host_skills {

using skills::ascii_lower;
using skills::github_hosts;
using skills::GitHubSource;
using skills::SkillOrigin;

domain::SkillSource skill_source_for_origin(const skills::SkillOrigin& origin,
                                            const std::optional<std::string>& revision) {
  using skills::SkillOrigin;
  if (const auto* b = std::get_if<SkillOrigin::BuiltIn>(&origin.v)) {
    return domain::SkillSource{domain::SkillSource::Local{std::string(kBuiltinSourcePrefix) + b->name}};
  }
  if (const auto* l = std::get_if<SkillOrigin::Local>(&origin.v)) {
    return domain::SkillSource{domain::SkillSource::Local{os::utf8_lossy(l->directory)}};
  }
  // std::get throws for an alternative not handled above, so a new kind of origin needs its own
  // branch before this line.
  const auto& g = std::get<SkillOrigin::GitHub>(origin.v).source;
  // The subdirectory is not part of the source, so two skills from one repository and revision
  // have equal sources and differ only in the record's other fields.
  return domain::SkillSource{
      domain::SkillSource::Git{fmt::format("https://{}/{}/{}", github_hosts()->web, g.owner, g.repository), revision}};
}

namespace {

// Both overloads of new_skill_record end here, so a package and a manifest with the same values
// give the same record. The version is the content digest; the revision goes into a Git source
// only.
domain::Skill record_of(const skills::SkillOrigin& origin, const std::optional<std::string>& revision,
                        const std::string& content_sha256, std::string_view install_name, std::string_view folder,
                        const Uuid& id, bool enabled) {
  return domain::Skill{.id = id,
                       .name = std::string(install_name),
                       .source = skill_source_for_origin(origin, revision),
                       .version = content_sha256,
                       .install_path = os::utf8_lossy(folder),
                       .enabled = enabled};
}

}  // namespace

domain::Skill new_skill_record(const skills::SkillPackage& package, std::string_view install_name,
                               std::string_view folder, const Uuid& id, bool enabled) {
  return record_of(package.origin, package.revision, package.content_sha256, install_name, folder, id, enabled);
}

domain::Skill new_skill_record(const skills::SkillManifest& manifest, std::string_view folder, const Uuid& id,
                               bool enabled) {
  return record_of(manifest.origin, manifest.revision, manifest.content_sha256, manifest.install_name, folder, id,
                   enabled);
}

[[nodiscard]] std::expected<void, AppError> verify_selected_skill_package(const domain::Skill& record,
                                                            const skills::SkillPackage& package,
                                                            std::string_view folder) {
  const bool path_ok = record.install_path ? os::is_valid_utf8(folder) && *record.install_path == folder
                                           : !os::is_valid_utf8(folder);
  // The record's id, name and enabled flag are not compared.
  if (!path_ok || record.version != package.content_sha256 ||
      record.source != skill_source_for_origin(package.origin, package.revision)) {
    return fail(fmt::format("Selected skill '{}' no longer matches its reviewed package", record.name));
  }
  return {};
}

// "Acme/Tools" and "acme/tools" are the same repository, but the subdirectories "pdf" and "PDF"
// are two skills.
bool same_github_skill(const GitHubSource& a, const GitHubSource& b) {
  return ascii_lower(a.owner) == ascii_lower(b.owner) && ascii_lower(a.repository) == ascii_lower(b.repository) &&
         a.subdirectory == b.subdirectory;
}

bool is_builtin_source(const domain::Skill& record, std::string_view workflow) {
  const auto* local = std::get_if<domain::SkillSource::Local>(&record.source.v);
  // The length test makes prefix and workflow cover the whole path. For "review" it must be 14 + 6
  // = 20 characters; without it, "zintu-builtin:extra-review" would match too.
  return local && local->path.size() == kBuiltinSourcePrefix.size() + workflow.size() &&
         local->path.starts_with(kBuiltinSourcePrefix) && local->path.ends_with(workflow);
}

}  // namespace zintu::host_skills
