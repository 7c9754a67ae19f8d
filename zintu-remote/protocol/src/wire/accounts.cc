#include "zintu/wire/accounts.h"

#include <algorithm>
#include <set>

#include "wire/checks.h"

namespace zintu::wire {
using checks::omit_false;

const json::Record& json_description(json::Tag<AgentAccountRequest>) {
  static constexpr json::Field kFields[] = {
      json::field<&AgentAccountRequest::desktop>("desktop"),
      json::field<&AgentAccountRequest::agent>("agent"),
  };
  static constexpr json::Record kRecord = json::record("AgentAccountRequest", kFields);
  return kRecord;
}

const json::Record& json_description(json::Tag<AgentAccountChoice>) {
  static constexpr json::Field kFields[] = {
      json::field<&AgentAccountChoice::id>("id"),
      json::field<&AgentAccountChoice::label>("label"),
      json::field<&AgentAccountChoice::access>("access"),
  };
  static constexpr json::Record kRecord = json::record("AgentAccountChoice", kFields);
  return kRecord;
}

const json::Record& json_description(json::Tag<AgentAccountOptions>) {
  using O = AgentAccountOptions;
  static constexpr json::Field kFields[] = {
      json::field<&O::disallow_default>("disallow_default", json::kDefault).omit_if(&omit_false),
      json::field<&O::desktop>("desktop"),
      json::field<&O::agent>("agent"),
      json::field<&O::provider>("provider"),
      json::field<&O::current_account>("current_account"),
      json::field<&O::busy>("busy"),
      json::field<&O::accounts>("accounts"),
  };
  static constexpr json::Record kRecord = json::record("AgentAccountOptions", kFields);
  return kRecord;
}

const json::Enum& json_description(json::Tag<LoginKey>) {
  static constexpr json::Variant kVariants[] = {
      json::newtype_variant<&LoginKey::v, 0, &LoginKey::Text::text>("Text"),
      json::unit_variant<&LoginKey::v, 1>("Enter"),
      json::unit_variant<&LoginKey::v, 2>("Up"),
      json::unit_variant<&LoginKey::v, 3>("Down"),
      json::unit_variant<&LoginKey::v, 4>("Escape"),
      json::unit_variant<&LoginKey::v, 5>("Tab"),
      json::unit_variant<&LoginKey::v, 6>("Backspace"),
  };
  static constexpr json::Enum kEnum = json::data_enum<&LoginKey::v>("LoginKey", kVariants);
  return kEnum;
}

const json::Enum& json_description(json::Tag<LoginPhase>) {
  static constexpr json::Variant kNames[] = {{"Waiting"}, {"Connected"}, {"Cancelled"}, {"Failed"}};
  static constexpr json::Enum kEnum = json::unit_enum<LoginPhase>("LoginPhase", kNames);
  return kEnum;
}

const json::Record& json_description(json::Tag<ProviderLoginView>) {
  static constexpr json::Field kFields[] = {
      json::field<&ProviderLoginView::id>("id"),
      json::field<&ProviderLoginView::phase>("phase"),
      json::field<&ProviderLoginView::text>("text"),
      json::field<&ProviderLoginView::account>("account"),
  };
  static constexpr json::Record kRecord = json::record("ProviderLoginView", kFields);
  return kRecord;
}

const json::Record& json_description(json::Tag<SharedProviderAccount>) {
  using A = SharedProviderAccount;
  static constexpr json::Field kFields[] = {
      json::field<&A::id>("id"),         json::field<&A::provider>("provider"), json::field<&A::label>("label"),
      json::field<&A::access>("access"), json::field<&A::yours>("yours"),       json::field<&A::connected>("connected"),
  };
  static constexpr json::Record kRecord = json::record("SharedProviderAccount", kFields);
  return kRecord;
}

const json::Record& json_description(json::Tag<ProviderAccountOperation::StartLogin>) {
  using V = ProviderAccountOperation::StartLogin;
  static constexpr json::Field kFields[] = {
      json::field<&V::id>("id"),
      json::field<&V::provider>("provider"),
      json::field<&V::label>("label"),
  };
  static constexpr json::Record kRecord = json::struct_variant_record("ProviderAccountOperation::StartLogin", kFields);
  return kRecord;
}

const json::Record& json_description(json::Tag<ProviderAccountOperation::ReadLogin>) {
  static constexpr json::Field kFields[] = {json::field<&ProviderAccountOperation::ReadLogin::id>("id")};
  static constexpr json::Record kRecord = json::struct_variant_record("ProviderAccountOperation::ReadLogin", kFields);
  return kRecord;
}

const json::Record& json_description(json::Tag<ProviderAccountOperation::LoginInput>) {
  static constexpr json::Field kFields[] = {
      json::field<&ProviderAccountOperation::LoginInput::id>("id"),
      json::field<&ProviderAccountOperation::LoginInput::input>("input"),
  };
  static constexpr json::Record kRecord = json::struct_variant_record("ProviderAccountOperation::LoginInput", kFields);
  return kRecord;
}

const json::Record& json_description(json::Tag<ProviderAccountOperation::CancelLogin>) {
  static constexpr json::Field kFields[] = {json::field<&ProviderAccountOperation::CancelLogin::id>("id")};
  static constexpr json::Record kRecord = json::struct_variant_record("ProviderAccountOperation::CancelLogin", kFields);
  return kRecord;
}

const json::Record& json_description(json::Tag<ProviderAccountOperation::AddApiKey>) {
  using V = ProviderAccountOperation::AddApiKey;
  static constexpr json::Field kFields[] = {
      json::field<&V::id>("id"),           json::field<&V::provider>("provider"), json::field<&V::label>("label"),
      json::field<&V::env_var>("env_var"), json::field<&V::key>("key"),
  };
  static constexpr json::Record kRecord = json::struct_variant_record("ProviderAccountOperation::AddApiKey", kFields);
  return kRecord;
}

const json::Record& json_description(json::Tag<ProviderAccountOperation::Import>) {
  using V = ProviderAccountOperation::Import;
  static constexpr json::Field kFields[] = {
      json::field<&V::id>("id"),
      json::field<&V::provider>("provider"),
      json::field<&V::label>("label"),
      json::field<&V::document>("document"),
  };
  static constexpr json::Record kRecord = json::struct_variant_record("ProviderAccountOperation::Import", kFields);
  return kRecord;
}

const json::Record& json_description(json::Tag<ProviderAccountOperation::Disconnect>) {
  static constexpr json::Field kFields[] = {json::field<&ProviderAccountOperation::Disconnect::account>("account")};
  static constexpr json::Record kRecord = json::struct_variant_record("ProviderAccountOperation::Disconnect", kFields);
  return kRecord;
}

const json::Enum& json_description(json::Tag<ProviderAccountOperation>) {
  using O = ProviderAccountOperation;
  static constexpr json::Variant kVariants[] = {
      json::unit_variant<&O::v, 0>("List"),          json::struct_variant<&O::v, 1>("StartLogin"),
      json::struct_variant<&O::v, 2>("ReadLogin"),   json::struct_variant<&O::v, 3>("LoginInput"),
      json::struct_variant<&O::v, 4>("CancelLogin"), json::struct_variant<&O::v, 5>("AddApiKey"),
      json::struct_variant<&O::v, 6>("Import"),      json::struct_variant<&O::v, 7>("Disconnect"),
  };
  static constexpr json::Enum kEnum = json::data_enum<&O::v>("ProviderAccountOperation", kVariants);
  return kEnum;
}

const json::Record& json_description(json::Tag<ProviderAccountRequest>) {
  static constexpr json::Field kFields[] = {
      json::field<&ProviderAccountRequest::desktop>("desktop"),
      json::field<&ProviderAccountRequest::operation>("operation"),
  };
  static constexpr json::Record kRecord = json::record("ProviderAccountRequest", kFields);
  return kRecord;
}

const json::Record& json_description(json::Tag<ProviderAccountResponse>) {
  using R = ProviderAccountResponse;
  static constexpr json::Field kFields[] = {
      json::field<&R::desktop>("desktop"), json::field<&R::owner_accounts>("owner_accounts"),
      json::field<&R::accounts>("accounts"), json::field<&R::login>("login"),
      json::field<&R::added>("added"),
  };
  static constexpr json::Record kRecord = json::record("ProviderAccountResponse", kFields);
  return kRecord;
}

// ----- checks -----

namespace {

constexpr std::size_t kMaxChoices = 128;
constexpr std::size_t kMaxLabelBytes = 256;
constexpr std::size_t kMaxOptionsJson = 65536;
constexpr std::size_t kMaxLoginText = 8192;
constexpr std::size_t kMaxApiKey = 65536;
constexpr std::size_t kMaxEnvVar = 64;
constexpr std::size_t kMaxDocument = 131072;
constexpr std::size_t kMaxLoginViewText = 32768;

bool valid_label(std::string_view label) { return checks::printable_label(label, kMaxLabelBytes); }

bool valid_env_var(std::string_view name) {
  if (name.empty() || name.size() > kMaxEnvVar) return false;
  return std::ranges::all_of(name, [](char c) { return (c >= 'A' && c <= 'Z') || c == '_'; });
}

bool within(std::string_view text, std::size_t max_bytes) { return !text.empty() && text.size() <= max_bytes; }

template <class Range, class Id>
bool distinct(const Range& items, Id id) {
  std::set<Uuid> seen;
  for (const auto& item : items) {
    if (!seen.insert(id(item)).second) return false;
  }
  return true;
}

struct OperationRule {
  bool operator()(const ProviderAccountOperation::List&) const { return true; }
  bool operator()(const ProviderAccountOperation::StartLogin& o) const { return !o.id.is_nil() && valid_label(o.label); }
  bool operator()(const ProviderAccountOperation::ReadLogin& o) const { return !o.id.is_nil(); }
  bool operator()(const ProviderAccountOperation::CancelLogin& o) const { return !o.id.is_nil(); }
  bool operator()(const ProviderAccountOperation::Disconnect& o) const { return !o.account.is_nil(); }
  bool operator()(const ProviderAccountOperation::LoginInput& o) const {
    if (o.id.is_nil()) return false;
    if (const auto* typed = std::get_if<LoginKey::Text>(&o.input.v))
      return within(typed->text, kMaxLoginText) && !checks::has_control_character(typed->text);
    return true;
  }
  bool operator()(const ProviderAccountOperation::AddApiKey& o) const {
    return !o.id.is_nil() && valid_label(o.label) && within(o.key, kMaxApiKey) &&
           !checks::has_control_character(o.key) && valid_env_var(o.env_var);
  }
  bool operator()(const ProviderAccountOperation::Import& o) const {
    return !o.id.is_nil() && valid_label(o.label) && within(o.document, kMaxDocument);
  }
};

// The sign-in an operation concerns, when it concerns one.
std::optional<Uuid> login_of(const ProviderAccountOperation& operation) {
  using O = ProviderAccountOperation;
  if (const auto* o = std::get_if<O::StartLogin>(&operation.v)) return o->id;
  if (const auto* o = std::get_if<O::ReadLogin>(&operation.v)) return o->id;
  if (const auto* o = std::get_if<O::LoginInput>(&operation.v)) return o->id;
  if (const auto* o = std::get_if<O::CancelLogin>(&operation.v)) return o->id;
  return std::nullopt;
}

bool listed_as_yours(const std::vector<SharedProviderAccount>& accounts, const Uuid& id) {
  return std::ranges::any_of(accounts, [&](const SharedProviderAccount& a) { return a.id == id && a.yours; });
}

bool valid_response(const ProviderAccountResponse& response, const ProviderAccountRequest& request) {
  if (response.desktop != request.desktop) return false;
  if (response.accounts.size() > kMaxChoices) return false;
  for (const SharedProviderAccount& a : response.accounts) {
    if (a.id.is_nil() || !valid_label(a.label)) return false;
  }
  if (!distinct(response.accounts, [](const SharedProviderAccount& a) { return a.id; })) return false;
  if (const auto& login = response.login) {
    const auto asked = login_of(request.operation);
    if (!asked || login->id != *asked || login->id.is_nil()) return false;
    if (login->text.size() > kMaxLoginViewText) return false;
    if (login->account && !listed_as_yours(response.accounts, *login->account)) return false;
    if (login->account.has_value() != (login->phase == LoginPhase::Connected)) return false;
  }
  if (response.added && !listed_as_yours(response.accounts, *response.added)) return false;
  return true;
}

}  // namespace

std::optional<std::string> validate_agent_account_options(const AgentAccountOptions& options,
                                                          const AgentAccountRequest& request) {
  if (options.desktop != request.desktop || options.agent != request.agent)
    return "Account choices do not match the requested agent";
  const std::string too_much = "Account choices exceed their display limits";
  if (options.accounts.size() > kMaxChoices) return too_much;
  if (!distinct(options.accounts, [](const AgentAccountChoice& c) { return c.id; })) return too_much;
  for (const AgentAccountChoice& c : options.accounts) {
    if (checks::blank(c.label) || c.label.size() > kMaxLabelBytes || checks::has_zero_byte(c.label))
      return too_much;
  }
  if (json::to_json(options).size() > kMaxOptionsJson) return too_much;
  return std::nullopt;
}

std::optional<std::string> validate_provider_account_operation(const ProviderAccountRequest& request) {
  if (request.desktop.is_nil() || !std::visit(OperationRule{}, request.operation.v))
    return "Invalid private provider account request";
  return std::nullopt;
}

std::optional<std::string> validate_provider_account_response(const ProviderAccountResponse& response,
                                                              const ProviderAccountRequest& request) {
  if (!valid_response(response, request)) return "Invalid private provider account response";
  return std::nullopt;
}

}  // namespace zintu::wire
