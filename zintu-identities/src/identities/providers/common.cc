#include <sys/stat.h>

#include <array>
#include <openssl/crypto.h>
#include <mutex>

#include "identities/providers/members.h"
#include "identities/providers/provider_row.h"
#include "zintu/identities/login_settings.h"
#include "zintu/json/writer.h"

namespace zintu::identities {

namespace {

std::mutex settings_mu;
LoginSettings settings;  // guarded by settings_mu

}  // namespace

void install_login_settings(LoginSettings s) {
  std::lock_guard<std::mutex> guard(settings_mu);
  settings = std::move(s);
}

LoginSettings login_settings() {
  std::lock_guard<std::mutex> guard(settings_mu);
  return settings;
}

namespace members {

namespace {

constexpr std::array<const ProviderIdentity*, 6> kProviderIdentities{
    &kCodexIdentity, &kClaudeIdentity, &kGrokIdentity, &kAntigravityIdentity, &kOpenCodeIdentity, &kCursorIdentity,
};
static_assert(kProviderIdentities.size() == static_cast<std::size_t>(Provider::Cursor) + 1);

}  // namespace

const ProviderIdentity& provider_identity(Provider provider) {
  for (const ProviderIdentity* row : kProviderIdentities) {
    if (row->provider == provider) return *row;
  }
  return kCodexIdentity;
}

bool is_regular_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

json::Object* object_member(json::Object& o, std::string_view key) {
  json::Value* v = o.find(key);
  return v ? v->if_object() : nullptr;
}

void set_member(json::Object& o, std::string_view key, json::Value value) {
  o.insert_or_assign(std::string(key), std::move(value));
}

void swap_remove(json::Object& o, std::string_view key) {
  auto& m = o.members();
  for (std::size_t i = 0; i < m.size(); ++i) {
    if (m[i].key != key) continue;
    if (i + 1 != m.size()) m[i] = std::move(m.back());
    m.pop_back();
    return;
  }
}

std::optional<Time> earlier(const std::optional<Time>& a, const std::optional<Time>& b) {
  if (a && b) return *b < *a ? b : a;
  return a ? a : b;
}

json::Value secret_value(const SecretBytes& s) { return json::Value(std::string(s.view())); }

SecretBytes compact(const json::Value& v) { return SecretBytes::take(json::to_text(v)); }

void wipe_value(json::Value& v) {
  if (auto* s = v.if_string()) {
    // The bytes are the value's own (in its document or on the heap).
    OPENSSL_cleanse(const_cast<char*>(s->data()), s->size());
    s->clear();
  } else if (json::Array* a = v.if_array()) {
    for (json::Value& e : *a) wipe_value(e);
  } else if (json::Object* o = v.if_object()) {
    for (json::Member& m : *o) wipe_value(m.value);
  }
}

}  // namespace members
}  // namespace zintu::identities
