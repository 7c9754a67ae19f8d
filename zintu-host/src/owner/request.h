#pragma once
// The owner request vocabulary: one `owner::Request` per connection to the
// owner socket, tagged by its member `operation`, and the records it carries.
//
// Decoding is strict: the tag may stand anywhere in the object; members a
// variant does not declare and repeated members are refused at every depth; a
// request may also be an array holding the operation's name, then its fields
// by position. Encoding writes `operation` first, then the fields in
// declaration order (optional ones as null).
//
// Plain values; every function here is pure and may be called from any thread.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "account/records.h"
#include "connectors/connectors.h"
#include "control/operation.h"
#include "host_skills/skill_request.h"
#include "zintu/commands/action.h"
#include "zintu/domain/config.h"
#include "zintu/error/app_error.h"
#include "zintu/git/reconnect.h"
#include "zintu/json/tagged.h"
#include "zintu/json/uuid.h"
#include "zintu/wire/accounts.h"

namespace zintu::owner {

//! The provider account that `import_account` hands the host.
struct ImportedAccount {
  Uuid id;
  domain::Provider provider = domain::Provider::Codex;
  std::string label;
  friend bool operator==(const ImportedAccount&, const ImportedAccount&) = default;
};

//! The credential of an imported account, tagged by `kind`.
struct ImportedCredential {
  //! A provider tool's credential document.
  struct Document {
    std::string content;
    friend bool operator==(const Document&, const Document&) = default;
  };
  //! An API key and the variable that carries it.
  struct ApiKey {
    std::string env_var;
    std::string value;
    std::string base_url;
    friend bool operator==(const ApiKey&, const ApiKey&) = default;
  };
  std::variant<Document, ApiKey> v;
  friend bool operator==(const ImportedCredential&, const ImportedCredential&) = default;
};

//! One owner request. The variants stand in the order of their operation
//! names in kOperationNames.
struct Request {
  struct Health {};
  struct ZintuAccountStatus {};
  struct SetIntelligenceAccess {
    account::CloudIntelligence grant;
  };
  struct ZintuAccountLogin {};
  struct ZintuAccountCancelLogin {};
  struct ZintuAccountLogout {};
  struct ZintuAccountSharing {
    bool enabled = false;
  };
  struct ImportWallpaper {
    Uuid desktop;
    //! The picture as base64 text.
    std::string content;
  };
  struct ReadWallpaper {
    Uuid desktop;
    std::string wallpaper;
  };
  struct Bootstrap {
    std::optional<std::string> name;
    std::string device_name;
    std::optional<Uuid> device;
  };
  struct Command {
    commands::Action action;
  };
  struct BrowserControl {
    Uuid window;
    bool human = false;
  };
  struct ComputerControl {
    bool human = false;
  };
  struct ApiAccount {
    std::optional<Uuid> account;
    domain::Provider provider = domain::Provider::Codex;
    std::string label;
    std::string env_var;
    std::string key;
    std::string base_url;
  };
  struct ImportAccount {
    ImportedAccount account;
    ImportedCredential credential;
    std::optional<std::string> source;
  };
  struct LoginStates {};
  struct StartProviderLogin {
    Uuid id;
    domain::Provider provider = domain::Provider::Codex;
    std::string label;
  };
  struct ProviderLogin {
    Uuid id;
    std::optional<wire::LoginKey> input;
    bool cancel = false;
  };
  struct Computer {
    control::ComputerRequest request;
  };
  struct Skills {
    Uuid desktop;
    host_skills::SkillRequest request;
  };
  struct Environment {
    Uuid desktop;
  };
  struct SetEnvironment {
    Uuid desktop;
    std::string name;
    std::string value;
  };
  struct RemoveEnvironment {
    Uuid desktop;
    std::string name;
  };
  struct Invite {
    Uuid device;
  };
  struct Revoke {
    Uuid device;
  };
  struct Snapshot {};
  struct SettingsSnapshot {};
  struct SettingsBundle {
    std::optional<Uuid> desktop;
  };
  struct AccountStatuses {};
  struct Projects {
    Uuid desktop;
    std::uint64_t offset = 0;
  };
  struct ProjectReview {
    std::string binding;
    bool refresh = false;
    std::uint64_t offset = 0;
  };
  struct ProjectContents {
    std::string binding;
    std::string review;
    std::string path;
  };
  struct ProjectApply {
    std::string binding;
    std::string review;
    std::vector<std::string> paths;
  };
  //! A page of a list of the binding's last apply.
  struct ProjectApplyPaths {
    std::string binding;
    std::string list;
    std::uint64_t offset = 0;
  };
  struct ProjectBranch {
    std::string binding;
    std::string review;
  };
  struct ProjectReconnect {
    std::string binding;
    std::optional<projects::WorkspaceReconnection> expected;
  };
  struct ProjectDiscard {
    std::string binding;
  };
  struct RegisterFolder {
    Uuid desktop;
    std::string path;
  };
  struct RemoveFolder {
    Uuid folder;
  };
  struct PrepareWorkspace {
    Uuid agent;
    Uuid folder;
    bool direct = false;
  };
  struct BrowseFolders {
    std::string path;
    std::uint64_t offset = 0;
  };
  //! The connector calls held back for the user's consent.
  struct ConnectorConsents {};
  //! The user's decision on one of them.
  struct DecideConnectorConsent {
    std::string consent;
    connectors::ConsentDecision decision = connectors::ConsentDecision::Deny;
  };

  std::variant<Health, ZintuAccountStatus, SetIntelligenceAccess, ZintuAccountLogin, ZintuAccountCancelLogin,
               ZintuAccountLogout, ZintuAccountSharing, ImportWallpaper, ReadWallpaper, Bootstrap, Command,
               BrowserControl, ComputerControl, ApiAccount, ImportAccount, LoginStates, StartProviderLogin,
               ProviderLogin, Computer, Skills, Environment, SetEnvironment, RemoveEnvironment, Invite, Revoke,
               Snapshot, SettingsSnapshot, SettingsBundle, AccountStatuses, Projects, ProjectReview,
               ProjectContents, ProjectApply, ProjectApplyPaths, ProjectBranch, ProjectReconnect, ProjectDiscard, RegisterFolder,
               RemoveFolder, PrepareWorkspace, BrowseFolders, ConnectorConsents, DecideConnectorConsent>
      v;
};

//! The operation names, in the order of the variants.
inline constexpr std::string_view kOperationNames[] = {
    "health",          "zintu_account_status", "set_intelligence_access", "zintu_account_login",
    "zintu_account_cancel_login", "zintu_account_logout", "zintu_account_sharing", "import_wallpaper",
    "read_wallpaper",  "bootstrap",            "command",                 "browser_control",
    "computer_control", "api_account",         "import_account",          "login_states",
    "start_provider_login", "provider_login",  "computer",                "skills",
    "environment",     "set_environment",      "remove_environment",      "invite",
    "revoke",          "snapshot",             "settings_snapshot",       "settings_bundle",
    "account_statuses", "projects",            "project_review",          "project_contents",
    "project_apply",   "project_apply_paths",  "project_branch",       "project_reconnect",       "project_discard",
    "register_folder", "remove_folder",        "prepare_workspace",       "browse_folders",
    "connector_consents", "decide_connector_consent",
};
static_assert(std::size(kOperationNames) == std::variant_size_v<decltype(Request::v)>);

//! The request's operation name.
std::string_view operation_name(const Request& request);

//! Every request's JSON text is at most this long, except `import_wallpaper`'s.
inline constexpr std::size_t kRequestLimit = 262'144;
//! The bound of an `import_wallpaper` request, and the most any reader takes.
inline constexpr std::size_t kWallpaperRequestLimit = 3'145'728;
//! The size class of the request: its largest allowed JSON text.
std::size_t request_limit(const Request& request);

inline constexpr std::string_view kInvalidRequest = "Invalid owner request";
inline constexpr std::string_view kRequestTooLarge = "Owner request exceeds limits";
inline constexpr std::string_view kApplyRequestTooLarge =
    "Owner request exceeds limits: an apply request is at most 262,144 bytes of JSON; choose fewer paths (at most "
    "1024), such as one page of project_apply_paths";

//! Decodes one request from the bytes of a whole exchange: one JSON value,
//! then only white space. More than 3 MiB, or more than the request's size
//! class once decoded, is "Owner request exceeds limits"; anything that does
//! not decode is "Invalid owner request" over the decoder's own message.
[[nodiscard]] std::expected<Request, AppError> decode_owner_request(std::string_view bytes);

//! The compact JSON of a request: `operation` first, then its fields.
std::string encode_owner_request(const Request& request);

const json::Record& json_description(json::Tag<ImportedAccount>);

// The variants of the two tagged records, and their forms.
const json::Enum& imported_credential_variants();
const json::Enum& request_variants();
inline constexpr json::TaggedForm kCredentialForm{"kind"};
inline constexpr json::TaggedForm kRequestForm{"operation"};

constexpr json::TypeOps json_description(json::Tag<ImportedCredential>) {
  return json::tagged_ops<&imported_credential_variants, &kCredentialForm>();
}
constexpr json::TypeOps json_description(json::Tag<Request>) {
  return json::tagged_ops<&request_variants, &kRequestForm>();
}

}  // namespace zintu::owner
