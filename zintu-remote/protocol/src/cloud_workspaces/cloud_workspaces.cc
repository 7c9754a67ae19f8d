/*
 * Describes the cloud workspace messages to the JSON layer and checks a response against the
 * request it answers. Each json_description overload is chosen by its tag type and returns a
 * static table that ties members to their JSON names. The validator needs the request as well as
 * the response, because what a response may contain depends on the operation asked for.
 */
#include "zintu/cloud_workspaces/cloud_workspaces.h"

#include <set>

#include "wire/checks.h"

namespace zintu::wire {

const json::Record& json_description(json::Tag<CloudWorkspaceOperation::Prepare>) {
  static constexpr json::Field kFields[] = {
      json::field<&CloudWorkspaceOperation::Prepare::agent>("agent"),
      json::field<&CloudWorkspaceOperation::Prepare::folder>("folder"),
      json::field<&CloudWorkspaceOperation::Prepare::direct>("direct"),
  };
  // Returned by reference, so it needs static storage; a local record would be gone when the
  // caller reads it.
  static constexpr json::Record kRecord = json::struct_variant_record("CloudWorkspaceOperation::Prepare", kFields);
  return kRecord;
}

const json::Enum& json_description(json::Tag<CloudWorkspaceOperation>) {
  // The numbers are positions in the variant `v`: List is alternative 0 and Prepare is 1.
  // Reordering the alternatives without changing this table would attach the names to the wrong
  // ones.
  static constexpr json::Variant kVariants[] = {
      json::unit_variant<&CloudWorkspaceOperation::v, 0>("List"),
      json::struct_variant<&CloudWorkspaceOperation::v, 1>("Prepare"),
  };
  static constexpr json::Enum kEnum = json::data_enum<&CloudWorkspaceOperation::v>("CloudWorkspaceOperation", kVariants);
  return kEnum;
}

const json::Record& json_description(json::Tag<CloudWorkspaceRequest>) {
  static constexpr json::Field kFields[] = {
      json::field<&CloudWorkspaceRequest::desktop>("desktop"),
      json::field<&CloudWorkspaceRequest::operation>("operation"),
  };
  static constexpr json::Record kRecord = json::record("CloudWorkspaceRequest", kFields);
  return kRecord;
}

const json::Record& json_description(json::Tag<CloudFolderChoice>) {
  static constexpr json::Field kFields[] = {
      json::field<&CloudFolderChoice::id>("id"),
      json::field<&CloudFolderChoice::name>("name"),
      json::field<&CloudFolderChoice::path>("path"),
  };
  static constexpr json::Record kRecord = json::record("CloudFolderChoice", kFields);
  return kRecord;
}

const json::Record& json_description(json::Tag<CloudWorkspaceResponse>) {
  static constexpr json::Field kFields[] = {
      json::field<&CloudWorkspaceResponse::desktop>("desktop"),
      json::field<&CloudWorkspaceResponse::folders>("folders"),
      json::field<&CloudWorkspaceResponse::prepared>("prepared"),
  };
  static constexpr json::Record kRecord = json::record("CloudWorkspaceResponse", kFields);
  return kRecord;
}

namespace {

// The bounds are inclusive: 256 folders pass, 257 do not.
constexpr std::size_t kMaxCloudFolders = 256;
constexpr std::size_t kMaxCloudFolderName = 1024;
constexpr std::size_t kMaxCloudFolderPath = 4096;

bool valid_folder(const CloudFolderChoice& f) {
  if (checks::blank(f.name) || f.name.size() > kMaxCloudFolderName) return false;
  // empty() has to come before front(), which is undefined on an empty string. The path must be
  // absolute: "/srv/a" passes, "srv/a" does not.
  if (f.path.empty() || f.path.size() > kMaxCloudFolderPath || f.path.front() != '/') return false;
  return !checks::has_zero_byte(f.name) && !checks::has_zero_byte(f.path);
}

}  // namespace

bool validate_cloud_workspace_response(const CloudWorkspaceResponse& response, const CloudWorkspaceRequest& request) {
  if (response.desktop != request.desktop) return false;
  if (response.folders.size() > kMaxCloudFolders) return false;
  std::set<Uuid> ids;
  for (const CloudFolderChoice& f : response.folders) {
    // insert() reports false for an id already seen, so one repeated id fails the whole response.
    // Repeated names or paths are not checked.
    if (!valid_folder(f) || !ids.insert(f.id).second) return false;
  }
  // The answer to Prepare names the agent whose workspace it prepared.
  if (const auto* prepare = std::get_if<CloudWorkspaceOperation::Prepare>(&request.operation.v))
    return response.prepared == prepare->agent && response.folders.empty();
  // An answer to List must not name a prepared agent; an empty folder list is accepted.
  return !response.prepared.has_value();
}

}  // namespace zintu::wire
