/*
 * Describes the launcher messages for JSON and checks launcher options against limits and against
 * each other. validate_launcher_options covers the desktop id, the accounts and the chosen
 * configuration. validate_desktop_launcher_options runs those same checks on a reduced copy and
 * then adds the provider catalogue. Both return nothing when the options pass and a message for
 * the first failed group otherwise, so a present value means refusal.
 */
#include "zintu/launcher/launcher.h"

#include <algorithm>
#include <set>

#include "wire/checks.h"

namespace zintu::wire {

using checks::omit_false;

// The field table and the record are static, so the returned reference stays valid for the whole
// run. The descriptions below follow the same pattern.
const json::Record& json_description(json::Tag<LauncherRequest>) {
  static constexpr json::Field kFields[] = {json::field<&LauncherRequest::desktop>("desktop")};
  static constexpr json::Record kRecord = json::record("LauncherRequest", kFields);
  return kRecord;
}

const json::Record& json_description(json::Tag<LauncherAccountChoice>) {
  static constexpr json::Field kFields[] = {
      json::field<&LauncherAccountChoice::id>("id"),
      json::field<&LauncherAccountChoice::provider>("provider"),
      json::field<&LauncherAccountChoice::label>("label"),
      json::field<&LauncherAccountChoice::access>("access"),
  };
  static constexpr json::Record kRecord = json::record("LauncherAccountChoice", kFields);
  return kRecord;
}

const json::Record& json_description(json::Tag<LauncherOptions>) {
  using O = LauncherOptions;
  // disallow_default is left out of the output when it is false, and its kDefault mark lets a
  // reader accept a message without the key.
  static constexpr json::Field kFields[] = {
      json::field<&O::disallow_default>("disallow_default", json::kDefault).omit_if(&omit_false),
      json::field<&O::desktop>("desktop"),
      json::field<&O::config>("config"),
      json::field<&O::accounts>("accounts"),
      json::field<&O::can_approve>("can_approve"),
  };
  static constexpr json::Record kRecord = json::record("LauncherOptions", kFields);
  return kRecord;
}

const json::Record& json_description(json::Tag<DesktopLauncherModel>) {
  static constexpr json::Field kFields[] = {
      json::field<&DesktopLauncherModel::id>("id"),
      json::field<&DesktopLauncherModel::label>("label"),
      json::field<&DesktopLauncherModel::efforts>("efforts"),
  };
  static constexpr json::Record kRecord = json::record("DesktopLauncherModel", kFields);
  return kRecord;
}

const json::Record& json_description(json::Tag<DesktopLauncherProvider>) {
  static constexpr json::Field kFields[] = {
      json::field<&DesktopLauncherProvider::id>("id"),
      json::field<&DesktopLauncherProvider::label>("label"),
      json::field<&DesktopLauncherProvider::efforts>("efforts"),
      json::field<&DesktopLauncherProvider::models>("models"),
  };
  static constexpr json::Record kRecord = json::record("DesktopLauncherProvider", kFields);
  return kRecord;
}

const json::Record& json_description(json::Tag<DesktopLauncherOptions>) {
  using O = DesktopLauncherOptions;
  static constexpr json::Field kFields[] = {
      json::field<&O::disallow_default>("disallow_default", json::kDefault).omit_if(&omit_false),
      json::field<&O::desktop>("desktop"),
      json::field<&O::config>("config"),
      json::field<&O::accounts>("accounts"),
      json::field<&O::providers>("providers"),
      json::field<&O::can_approve>("can_approve"),
  };
  static constexpr json::Record kRecord = json::record("DesktopLauncherOptions", kFields);
  return kRecord;
}

namespace {

// The first four limits count list entries. The label limit and the two JSON limits are in bytes.
constexpr std::size_t kMaxLauncherAccounts = 128;
constexpr std::size_t kMaxLauncherProviders = 6;
constexpr std::size_t kMaxLauncherModels = 128;
constexpr std::size_t kMaxLauncherEfforts = 9;
constexpr std::size_t kMaxLauncherLabel = 256;
constexpr std::size_t kMaxLauncherJson = 65536;
constexpr std::size_t kMaxDesktopLauncherJson = 131072;

// Account labels and the configured model: refused for a zero byte only.
bool plain_label(std::string_view text) {
  return !checks::blank(text) && text.size() <= kMaxLauncherLabel && !checks::has_zero_byte(text);
}

// Provider labels, model ids and model labels: no control character at all.
bool printable(std::string_view text) { return checks::printable_label(text, kMaxLauncherLabel); }

// A repeated effort makes the set smaller than the list: three entries with one given twice leave
// two, and the list is refused. An empty list passes.
bool valid_efforts(const std::vector<domain::Effort>& efforts) {
  if (efforts.size() > kMaxLauncherEfforts) return false;
  const std::set<domain::Effort> distinct(efforts.begin(), efforts.end());
  return distinct.size() == efforts.size();
}

// Counts are checked before the options are serialised at the end, so an overlong account list is
// refused without building its JSON.
bool valid_accounts(const LauncherOptions& o) {
  if (o.accounts.size() > kMaxLauncherAccounts) return false;
  std::set<Uuid> ids;
  for (const LauncherAccountChoice& c : o.accounts) {
    // insert reports false for an id already in the set, so two accounts with the same id fail
    // even when their providers differ.
    if (!ids.insert(c.id).second) return false;
  }
  for (const LauncherAccountChoice& c : o.accounts) {
    if (!plain_label(c.label)) return false;
  }
  if (o.config.model && !plain_label(*o.config.model)) return false;
  // A configured account must match an offered one in both id and provider; the right id under
  // another provider is refused. With no configured account, an empty account list is fine.
  if (o.config.account) {
    const bool offered = std::ranges::any_of(o.accounts, [&](const LauncherAccountChoice& c) {
      return c.id == *o.config.account && c.provider == o.config.provider;
    });
    if (!offered) return false;
  }
  return json::to_json(o).size() <= kMaxLauncherJson;
}

// Model ids need to be distinct within one provider only, since the set starts empty on each call.
bool valid_provider(const DesktopLauncherProvider& p) {
  if (!printable(p.label) || !valid_efforts(p.efforts) || p.models.size() > kMaxLauncherModels) return false;
  // The views point into p.models, which outlives this set.
  std::set<std::string_view> ids;
  for (const DesktopLauncherModel& m : p.models) {
    if (!printable(m.id) || !printable(m.label) || !valid_efforts(m.efforts)) return false;
    if (!ids.insert(m.id).second) return false;
  }
  return true;
}

// Requires one to six providers, each listed once, with the configured provider among them.
bool valid_catalogue(const DesktopLauncherOptions& o) {
  if (o.providers.empty() || o.providers.size() > kMaxLauncherProviders) return false;
  // Full access may be configured only where can_approve is set.
  if (!o.can_approve && o.config.permission == domain::Permission::FullAccess) return false;
  if (std::ranges::none_of(o.providers, [&](const auto& p) { return p.id == o.config.provider; })) return false;
  std::set<domain::Provider> ids;
  for (const DesktopLauncherProvider& p : o.providers) {
    if (!ids.insert(p.id).second || !valid_provider(p)) return false;
  }
  // This limit covers the whole message, providers included, and comes on top of the smaller one
  // that valid_accounts puts on the part without them.
  return json::to_json(o).size() <= kMaxDesktopLauncherJson;
}

}  // namespace

std::optional<std::string> validate_launcher_options(const LauncherOptions& options, const Uuid& desktop) {
  // Checked ahead of the contents, so an answer for another desktop gets its own message.
  if (options.desktop != desktop) return "Launcher choices do not match the requested desktop";
  if (!valid_accounts(options)) return "Launcher choices exceed their display limits or contain an invalid account";
  return std::nullopt;
}

std::optional<std::string> validate_desktop_launcher_options(const DesktopLauncherOptions& options,
                                                             const Uuid& desktop) {
  // The members are filled by position, so this list has to follow the declaration order of
  // LauncherOptions. A new member there needs a matching entry here, or the shared checks would
  // see its default value.
  const LauncherOptions part{options.disallow_default, options.desktop, options.config, options.accounts,
                             options.can_approve};
  if (auto failed = validate_launcher_options(part, desktop)) return failed;
  if (!valid_catalogue(options)) return "Desktop launcher choices exceed their limits or permission ceiling";
  return std::nullopt;
}

}  // namespace zintu::wire
