#include "account/records.h"

#include <algorithm>

#include "zintu/json/codec.h"
#include "zintu/os/text.h"
#include "zintu/os/utf8.h"

namespace zintu::account {

namespace {

constexpr json::UnknownKeys kIgnore = json::UnknownKeys::Skip;

}  // namespace

const json::Record& json_description(json::Tag<AccountUser>) {
  static constexpr json::Field kFields[] = {
      json::field<&AccountUser::id>("id"),
      json::field<&AccountUser::email>("email"),
      json::field<&AccountUser::name>("name"),
      json::field<&AccountUser::is_admin>("is_admin", json::kDefault),
  };
  static constexpr json::Record kRecord = json::record("AccountUser", kFields, kIgnore);
  return kRecord;
}

const json::Record& json_description(json::Tag<ViewerLink>) {
  static constexpr json::Field kFields[] = {
      json::field<&ViewerLink::host_id>("host_id"),
      json::field<&ViewerLink::host_key>("host_key"),
  };
  static constexpr json::Record kRecord = json::record("ViewerLink", kFields);
  return kRecord;
}

const json::Record& json_description(json::Tag<Saved>) {
  static constexpr json::Field kFields[] = {
      json::field<&Saved::service>("service"),
      json::field<&Saved::user>("user"),
      json::field<&Saved::access_token>("access_token"),
      json::field<&Saved::expires_at>("expires_at"),
      json::field<&Saved::published>("published"),
      json::field<&Saved::host_id>("host_id"),
      json::field<&Saved::host_key>("host_key"),
      json::field<&Saved::links>("links", json::kDefault),
  };
  static constexpr json::Record kRecord = json::record("Saved", kFields);
  return kRecord;
}

const json::Record& json_description(json::Tag<CloudIntelligence>) {
  static constexpr json::Field kFields[] = {
      json::field<&CloudIntelligence::service>("service"),
      json::field<&CloudIntelligence::desktop_id>("desktop_id"),
      json::field<&CloudIntelligence::generation>("generation"),
      json::field<&CloudIntelligence::access_token>("access_token"),
      json::field<&CloudIntelligence::expires_at>("expires_at"),
  };
  static constexpr json::Record kRecord = json::record("CloudIntelligence", kFields);
  return kRecord;
}

const json::Record& json_description(json::Tag<LoginResponse>) {
  static constexpr json::Field kFields[] = {
      json::field<&LoginResponse::device_code>("device_code"),
      json::field<&LoginResponse::user_code>("user_code"),
      json::field<&LoginResponse::verification_uri>("verification_uri"),
      json::field<&LoginResponse::expires_in>("expires_in"),
      json::field<&LoginResponse::interval>("interval"),
  };
  static constexpr json::Record kRecord = json::record("LoginResponse", kFields, kIgnore);
  return kRecord;
}

const json::Record& json_description(json::Tag<Token>) {
  static constexpr json::Field kFields[] = {
      json::field<&Token::access_token>("access_token"),
      json::field<&Token::expires_in>("expires_in"),
      json::field<&Token::user>("user"),
  };
  static constexpr json::Record kRecord = json::record("Token", kFields, kIgnore);
  return kRecord;
}

const json::Record& json_description(json::Tag<DeviceLogin>) {
  static constexpr json::Field kFields[] = {
      json::field<&DeviceLogin::user_code>("user_code"),
      json::field<&DeviceLogin::verification_uri>("verification_uri"),
      json::field<&DeviceLogin::expires_in>("expires_in"),
  };
  static constexpr json::Record kRecord = json::record("DeviceLogin", kFields, kIgnore);
  return kRecord;
}

const json::Enum& json_description(json::Tag<AgentConfiguration>) {
  static constexpr json::Variant kNames[] = {{"owner"}, {"controllers"}, {"disabled"}};
  static constexpr json::Enum kEnum = json::unit_enum<AgentConfiguration>("AgentConfiguration", kNames);
  return kEnum;
}

const json::Enum& json_description(json::Tag<ProviderAccountPolicy>) {
  static constexpr json::Variant kNames[] = {{"shared"}, {"own"}, {"either"}};
  static constexpr json::Enum kEnum = json::unit_enum<ProviderAccountPolicy>("ProviderAccountPolicy", kNames);
  return kEnum;
}

const json::Record& json_description(json::Tag<DirectoryDesktop>) {
  using D = DirectoryDesktop;
  static constexpr json::Field kFields[] = {
      json::field<&D::id>("id"),
      json::field<&D::host_id>("host_id"),
      json::field<&D::desktop_id>("desktop_id"),
      json::field<&D::name>("name"),
      json::field<&D::host_name>("host_name"),
      json::field<&D::kind>("kind"),
      json::field<&D::owner_id>("owner_id"),
      json::field<&D::online>("online"),
      json::field<&D::access>("access"),
      json::field<&D::org_id>("org_id"),
      json::field<&D::published>("published", json::kDefault),
      json::field<&D::publication_allowed>("publication_allowed", json::kDefault),
      json::field<&D::agent_configuration>("agent_configuration", json::kDefault),
      json::field<&D::owner_provider_accounts>("owner_provider_accounts", json::kDefault),
      json::field<&D::provider_account_policy>("provider_account_policy"),
      json::field<&D::can_manage>("can_manage", json::kDefault),
      json::field<&D::provider_accounts>("provider_accounts", json::kDefault),
      json::field<&D::space_sharing>("space_sharing", json::kDefault),
      json::field<&D::host_key>("host_key"),
  };
  static constexpr json::Record kRecord = json::record("DirectoryDesktop", kFields, kIgnore);
  return kRecord;
}

const json::Record& json_description(json::Tag<HostPublication>) {
  static constexpr json::Field kFields[] = {
      json::field<&HostPublication::id>("id"),
      json::field<&HostPublication::desktop_id>("desktop_id"),
      json::field<&HostPublication::published>("published"),
      json::field<&HostPublication::publication_allowed>("publication_allowed"),
  };
  static constexpr json::Record kRecord = json::record("HostPublication", kFields, kIgnore);
  return kRecord;
}

const json::Record& json_description(json::Tag<WireGrant>) {
  static constexpr json::Field kFields[] = {
      json::field<&WireGrant::desktop_id>("desktop_id"),
      json::field<&WireGrant::access>("access"),
      json::field<&WireGrant::configure_agents>("configure_agents", json::kDefault),
      json::field<&WireGrant::owner_accounts>("owner_accounts", json::kDefault),
      // Absent: true, as the member's initial value holds.
      json::field<&WireGrant::own_accounts>("own_accounts", json::kDefault),
      json::field<&WireGrant::legacy_access>("legacy_access", json::kDefault),
      json::field<&WireGrant::legacy_role>("legacy_role"),
  };
  static constexpr json::Record kRecord = json::record("WireGrant", kFields, kIgnore);
  return kRecord;
}

const json::Record& json_description(json::Tag<PendingConnection>) {
  using P = PendingConnection;
  static constexpr json::Field kFields[] = {
      json::field<&P::id>("id"),
      json::field<&P::user_id>("user_id"),
      json::field<&P::user_name>("user_name"),
      json::field<&P::user_email>("user_email"),
      json::field<&P::browser>("browser", json::kDefault),
      json::field<&P::device_key>("device_key"),
      json::field<&P::device_name>("device_name"),
      json::field<&P::requested_desktop_id>("requested_desktop_id"),
      json::field<&P::expires_at>("expires_at"),
      json::field<&P::grants>("grants"),
  };
  static constexpr json::Record kRecord = json::record("PendingConnection", kFields, kIgnore);
  return kRecord;
}

const json::Record& json_description(json::Tag<Authorization>) {
  using A = Authorization;
  static constexpr json::Field kFields[] = {
      json::field<&A::device_id>("device_id"),
      json::field<&A::user_id>("user_id"),
      json::field<&A::user_name>("user_name"),
      json::field<&A::user_email>("user_email"),
      json::field<&A::browser>("browser", json::kDefault),
      json::field<&A::device_key>("device_key"),
      json::field<&A::device_name>("device_name"),
      json::field<&A::grants>("grants"),
  };
  static constexpr json::Record kRecord = json::record("Authorization", kFields, kIgnore);
  return kRecord;
}

const json::Record& json_description(json::Tag<WireSpaceMember>) {
  using M = WireSpaceMember;
  static constexpr json::Field kFields[] = {
      json::field<&M::user_id>("user_id"),
      json::field<&M::user_name>("user_name"),
      json::field<&M::user_email>("user_email"),
      json::field<&M::space_id>("space_id"),
      json::field<&M::role>("role"),
  };
  static constexpr json::Record kRecord = json::record("WireSpaceMember", kFields, kIgnore);
  return kRecord;
}

const json::Record& json_description(json::Tag<HostSync>) {
  static constexpr json::Field kFields[] = {
      json::field<&HostSync::space_memberships>("space_memberships"),
      json::field<&HostSync::publications>("publications", json::kDefault),
      json::field<&HostSync::lease_seconds>("lease_seconds"),
      json::field<&HostSync::revision>("revision"),
      json::field<&HostSync::pending>("pending"),
      json::field<&HostSync::authorizations>("authorizations"),
  };
  static constexpr json::Record kRecord = json::record("HostSync", kFields, kIgnore);
  return kRecord;
}

const json::Record& json_description(json::Tag<AccountStatus>) {
  static constexpr json::Field kFields[] = {
      json::field<&AccountStatus::user>("user"),
      json::field<&AccountStatus::login>("login"),
      json::field<&AccountStatus::desktops>("desktops"),
      json::field<&AccountStatus::published>("published"),
      json::field<&AccountStatus::publications>("publications"),
      json::field<&AccountStatus::busy>("busy"),
      json::field<&AccountStatus::error>("error"),
      json::field<&AccountStatus::connection_error>("connection_error"),
      json::field<&AccountStatus::revision>("revision"),
  };
  static constexpr json::Record kRecord = json::record("AccountStatus", kFields);
  return kRecord;
}

std::string sanitize_display_name(std::string_view text, std::size_t limit) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    const os::Utf8Sequence seq = os::utf8_sequence_at(text, i);
    const std::string_view ch = text.substr(i, seq.length);
    i += seq.length;
    if (!seq.valid) continue;
    const auto lead = static_cast<unsigned char>(ch[0]);
    const bool control = lead < 0x20 || lead == 0x7f ||
                         (lead == 0xc2 && static_cast<unsigned char>(ch[1]) <= 0x9f);
    if (control) continue;
    if (out.size() + ch.size() > limit) break;
    out.append(ch);
  }
  if (os::trim_white_space(out).empty()) return std::string(kFallbackDisplayName);
  return out;
}

bool valid_header_value(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return (u < 0x20 && u != '\t') || u == 0x7f;
  });
}

std::vector<LabelledEntry> labelled_entries(std::vector<LabelledEntry> entries) {
  constexpr std::size_t kLabelBytes = 256;
  for (LabelledEntry& entry : entries) {
    const std::string& source = os::trim_white_space(entry.display_name).empty() ? entry.fallback : entry.display_name;
    entry.display_name = sanitize_display_name(source, kLabelBytes);
  }
  return entries;
}

}  // namespace zintu::account
