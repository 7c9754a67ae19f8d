/*
 * Describes the owner requests to the JSON codec and converts them to and from text. Each record
 * gets a json_description overload that lists its fields; the variant tables then tie each tag
 * name to a position in the C++ variant, and the codec reads both when it decodes or encodes. The
 * descriptions are constant data with static storage, because they are handed out by reference.
 * Decoding adds the size limits, which depend on the kind of request and so can be settled only
 * once the request is known.
 */
#include "owner/request.h"

#include <array>
#include <utility>


namespace zintu::owner {

// ----- imported accounts -----

const json::Record& json_description(json::Tag<ImportedAccount>) {
  // None of the three fields carries a default flag, so an imported account must name them all.
  // The quoted names are the JSON member names; changing one changes what clients must send.
  static constexpr json::Field kFields[] = {
      json::field<&ImportedAccount::id>("id"),
      json::field<&ImportedAccount::provider>("provider"),
      json::field<&ImportedAccount::label>("label"),
  };
  static constexpr json::Record kRecord = json::record("ImportedAccount", kFields);
  return kRecord;
}

const json::Record& json_description(json::Tag<ImportedCredential::Document>) {
  static constexpr json::Field kFields[] = {json::field<&ImportedCredential::Document::content>("content")};
  static constexpr json::Record kRecord = json::struct_variant_record("ImportedCredential::Document", kFields);
  return kRecord;
}

const json::Record& json_description(json::Tag<ImportedCredential::ApiKey>) {
  // Only `base_url` may be left out. The order of the fields is also the order in which they are
  // written.
  static constexpr json::Field kFields[] = {
      json::field<&ImportedCredential::ApiKey::env_var>("env_var"),
      json::field<&ImportedCredential::ApiKey::value>("value"),
      json::field<&ImportedCredential::ApiKey::base_url>("base_url", json::kDefault),
  };
  static constexpr json::Record kRecord = json::struct_variant_record("ImportedCredential::ApiKey", kFields);
  return kRecord;
}

const json::Enum& imported_credential_variants() {
  // The numbers are positions in ImportedCredential::v: 0 is Document and 1 is ApiKey. They are
  // written by hand, so reordering that variant means changing them here too; otherwise "document"
  // would be read as an ApiKey. The names are the values of the member `kind`.
  static constexpr json::Variant kVariants[] = {
      json::struct_variant<&ImportedCredential::v, 0>("document"),
      json::struct_variant<&ImportedCredential::v, 1>("api_key"),
  };
  static constexpr json::Enum kEnum = json::data_enum<&ImportedCredential::v>("ImportedCredential", kVariants);
  return kEnum;
}

// ----- the request variants -----

using R = Request;

// A field whose value may be null may also be left out, in either form.
constexpr json::FieldFlags kMayOmit = json::kDefault;

// Defines the description of a variant without fields. `#Type` puts the bare type name into the
// record's name, so Health becomes "Request::Health".
#define ZINTU_OWNER_EMPTY(Type)                                                        \
  const json::Record& json_description(json::Tag<R::Type>) {                           \
    static constexpr json::Record kRecord = json::empty_variant_record("Request::" #Type); \
    return kRecord;                                                                    \
  }
// Defines the description of a variant with fields. The field list is variadic because its entries
// are separated by commas, which the preprocessor would otherwise take as further macro arguments.
#define ZINTU_OWNER_RECORD(Type, ...)                                                              \
  const json::Record& json_description(json::Tag<R::Type>) {                                       \
    static constexpr json::Field kFields[] = {__VA_ARGS__};                                        \
    static constexpr json::Record kRecord = json::struct_variant_record("Request::" #Type, kFields); \
    return kRecord;                                                                                \
  }

// The order of these lines has no effect, since a variant's position comes from Request::v. The
// order of the fields within a line does matter: it is the order of encoding and of the array
// form, where ["browser_control", window, true] sets `human` by position. A field without a flag
// is required; one with kMayOmit or json::kDefault may be missing.
ZINTU_OWNER_EMPTY(Health)
ZINTU_OWNER_EMPTY(ZintuAccountStatus)
ZINTU_OWNER_RECORD(SetIntelligenceAccess, json::field<&R::SetIntelligenceAccess::grant>("grant"))
ZINTU_OWNER_EMPTY(ZintuAccountLogin)
ZINTU_OWNER_EMPTY(ZintuAccountCancelLogin)
ZINTU_OWNER_EMPTY(ZintuAccountLogout)
ZINTU_OWNER_RECORD(ZintuAccountSharing, json::field<&R::ZintuAccountSharing::enabled>("enabled"))
ZINTU_OWNER_RECORD(ImportWallpaper, json::field<&R::ImportWallpaper::desktop>("desktop"),
                   json::field<&R::ImportWallpaper::content>("content"))
ZINTU_OWNER_RECORD(ReadWallpaper, json::field<&R::ReadWallpaper::desktop>("desktop"),
                   json::field<&R::ReadWallpaper::wallpaper>("wallpaper"))
ZINTU_OWNER_RECORD(Bootstrap, json::field<&R::Bootstrap::name>("name", kMayOmit),
                   json::field<&R::Bootstrap::device_name>("device_name"),
                   json::field<&R::Bootstrap::device>("device", kMayOmit))
ZINTU_OWNER_RECORD(Command, json::field<&R::Command::action>("action"))
ZINTU_OWNER_RECORD(BrowserControl, json::field<&R::BrowserControl::window>("window"),
                   json::field<&R::BrowserControl::human>("human"))
ZINTU_OWNER_RECORD(ComputerControl, json::field<&R::ComputerControl::human>("human"))
ZINTU_OWNER_RECORD(ApiAccount, json::field<&R::ApiAccount::account>("account", kMayOmit),
                   json::field<&R::ApiAccount::provider>("provider"), json::field<&R::ApiAccount::label>("label"),
                   json::field<&R::ApiAccount::env_var>("env_var"), json::field<&R::ApiAccount::key>("key"),
                   json::field<&R::ApiAccount::base_url>("base_url", json::kDefault))
ZINTU_OWNER_RECORD(ImportAccount, json::field<&R::ImportAccount::account>("account"),
                   json::field<&R::ImportAccount::credential>("credential"),
                   json::field<&R::ImportAccount::source>("source", kMayOmit))
ZINTU_OWNER_EMPTY(LoginStates)
ZINTU_OWNER_RECORD(StartProviderLogin, json::field<&R::StartProviderLogin::id>("id"),
                   json::field<&R::StartProviderLogin::provider>("provider"),
                   json::field<&R::StartProviderLogin::label>("label"))
ZINTU_OWNER_RECORD(ProviderLogin, json::field<&R::ProviderLogin::id>("id"),
                   json::field<&R::ProviderLogin::input>("input", kMayOmit),
                   json::field<&R::ProviderLogin::cancel>("cancel", json::kDefault))
ZINTU_OWNER_RECORD(Computer, json::field<&R::Computer::request>("request"))
ZINTU_OWNER_RECORD(Skills, json::field<&R::Skills::desktop>("desktop"), json::field<&R::Skills::request>("request"))
ZINTU_OWNER_RECORD(Environment, json::field<&R::Environment::desktop>("desktop"))
ZINTU_OWNER_RECORD(SetEnvironment, json::field<&R::SetEnvironment::desktop>("desktop"),
                   json::field<&R::SetEnvironment::name>("name"), json::field<&R::SetEnvironment::value>("value"))
ZINTU_OWNER_RECORD(RemoveEnvironment, json::field<&R::RemoveEnvironment::desktop>("desktop"),
                   json::field<&R::RemoveEnvironment::name>("name"))
ZINTU_OWNER_RECORD(Invite, json::field<&R::Invite::device>("device"))
ZINTU_OWNER_RECORD(Revoke, json::field<&R::Revoke::device>("device"))
ZINTU_OWNER_EMPTY(Snapshot)
ZINTU_OWNER_EMPTY(SettingsSnapshot)
ZINTU_OWNER_RECORD(SettingsBundle, json::field<&R::SettingsBundle::desktop>("desktop", kMayOmit))
ZINTU_OWNER_EMPTY(AccountStatuses)
ZINTU_OWNER_RECORD(Projects, json::field<&R::Projects::desktop>("desktop"),
                   json::field<&R::Projects::offset>("offset", json::kDefault))
ZINTU_OWNER_RECORD(ProjectReview, json::field<&R::ProjectReview::binding>("binding"),
                   json::field<&R::ProjectReview::refresh>("refresh", json::kDefault),
                   json::field<&R::ProjectReview::offset>("offset", json::kDefault))
ZINTU_OWNER_RECORD(ProjectContents, json::field<&R::ProjectContents::binding>("binding"),
                   json::field<&R::ProjectContents::review>("review"), json::field<&R::ProjectContents::path>("path"))
ZINTU_OWNER_RECORD(ProjectApply, json::field<&R::ProjectApply::binding>("binding"),
                   json::field<&R::ProjectApply::review>("review"), json::field<&R::ProjectApply::paths>("paths"))
ZINTU_OWNER_RECORD(ProjectApplyPaths, json::field<&R::ProjectApplyPaths::binding>("binding"),
                   json::field<&R::ProjectApplyPaths::list>("list"),
                   json::field<&R::ProjectApplyPaths::offset>("offset", json::kDefault))
ZINTU_OWNER_RECORD(ProjectBranch, json::field<&R::ProjectBranch::binding>("binding"),
                   json::field<&R::ProjectBranch::review>("review"))
ZINTU_OWNER_RECORD(ProjectReconnect, json::field<&R::ProjectReconnect::binding>("binding"),
                   json::field<&R::ProjectReconnect::expected>("expected", kMayOmit))
ZINTU_OWNER_RECORD(ProjectDiscard, json::field<&R::ProjectDiscard::binding>("binding"))
ZINTU_OWNER_RECORD(RegisterFolder, json::field<&R::RegisterFolder::desktop>("desktop"),
                   json::field<&R::RegisterFolder::path>("path"))
ZINTU_OWNER_RECORD(RemoveFolder, json::field<&R::RemoveFolder::folder>("folder"))
ZINTU_OWNER_RECORD(PrepareWorkspace, json::field<&R::PrepareWorkspace::agent>("agent"),
                   json::field<&R::PrepareWorkspace::folder>("folder"),
                   json::field<&R::PrepareWorkspace::direct>("direct", json::kDefault))
ZINTU_OWNER_RECORD(BrowseFolders, json::field<&R::BrowseFolders::path>("path"),
                   json::field<&R::BrowseFolders::offset>("offset", json::kDefault))
ZINTU_OWNER_EMPTY(ConnectorConsents)
ZINTU_OWNER_RECORD(DecideConnectorConsent, json::field<&R::DecideConnectorConsent::consent>("consent"),
                   json::field<&R::DecideConnectorConsent::decision>("decision"))

#undef ZINTU_OWNER_EMPTY
#undef ZINTU_OWNER_RECORD

namespace {

// Builds the variant table from positions alone. The unnamed argument serves only to deduce the
// indices I.
template <std::size_t... I>
constexpr auto request_variants(std::index_sequence<I...>) {
  return std::array<json::Variant, sizeof...(I)>{json::struct_variant<&R::v, I>(kOperationNames[I])...};
}

// One index for each operation name, so the table grows with the list. It is constexpr at
// namespace scope so that the constant kEnum below can be built from it.
constexpr auto kVariants = request_variants(std::make_index_sequence<std::size(kOperationNames)>{});

}  // namespace

// This overload without arguments is the one the header passes to the codec; the template above
// only fills the table.
const json::Enum& request_variants() {
  static constexpr json::Enum kEnum = json::data_enum<&R::v>("Request", kVariants);
  return kEnum;
}

// ----- requests as text -----

std::string_view operation_name(const Request& request) { return kOperationNames[request.v.index()]; }

// Only a wallpaper import gets the 3 MiB limit, as it carries a picture in base64. Four characters
// hold three bytes, so 3,145,728 characters hold at most 2,359,296 bytes of picture, less the JSON
// around it.
std::size_t request_limit(const Request& request) {
  return std::holds_alternative<R::ImportWallpaper>(request.v) ? kWallpaperRequestLimit : kRequestLimit;
}

// Checks the size twice, because the limit depends on a type known only after decoding. A
// `command` of 300,000 bytes passes the first check, decodes and is then refused for exceeding
// 262,144; an `import_wallpaper` of the same size is accepted.
[[nodiscard]] std::expected<Request, AppError> decode_owner_request(std::string_view bytes) {
  // Uses the largest limit of any request, so a text of 3,145,729 bytes is refused before any
  // decoding work is spent on it.
  if (bytes.size() > kWallpaperRequestLimit) return fail(kRequestTooLarge);
  auto request = json::from_text<Request>(bytes);
  // Wrapping puts the general message outermost and keeps the decoder's message beneath it as the
  // cause.
  if (!request) return std::unexpected(AppError::wrap(std::move(request.error()), std::string(kInvalidRequest)));
  // Decoding comes first: an oversized text that does not decode is invalid.
  if (bytes.size() > request_limit(*request)) {
    // The paths of an apply are what a caller chooses; say how many fit.
    return fail(std::holds_alternative<R::ProjectApply>(request->v) ? kApplyRequestTooLarge : kRequestTooLarge);
  }
  return std::move(*request);
}

// Applies no size limit: a request over its request_limit is still encoded, and
// decode_owner_request then refuses the text.
std::string encode_owner_request(const Request& request) { return json::to_json(request); }

}  // namespace zintu::owner
