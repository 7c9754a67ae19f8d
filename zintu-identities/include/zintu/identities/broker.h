#pragma once
// The identity broker: the owner of every identity home of one data
// directory (`identities/<agent>/<account key>`), with the manifest of each
// home (`identity.json`), the delay before a running identity's next renewal
// check, and the resume scope a provider terminal reads back.
//
// The broker is shared by reference among the host's threads; its read-only
// operations take no lock.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "zintu/identities/accounts.h"
#include "zintu/identities/files.h"
#include "zintu/identities/journal.h"
#include "zintu/identities/login_documents.h"
#include "zintu/identities/owner_lock.h"
#include "zintu/identities/token_endpoint.h"
#include "zintu/json/fwd.h"
#include "zintu/json/uuid.h"
#include "zintu/os/poison_mutex.h"

namespace zintu::identities {

//! What the host passes when it prepares, re-checks or queries an identity.
struct IdentityRequest {
  AccountSource source;
  std::optional<providers::ApiEndpoint> endpoint;
  Uuid agent;
  AccountRef account;
  Provider provider = Provider::Codex;
};

//! Milliseconds since the Unix epoch (negative before it).
struct UnixMillis {
  std::int64_t value = 0;
  friend bool operator==(const UnixMillis&, const UnixMillis&) = default;
};
bool read_unix_millis_text(json::TextReader& r, void* out);
bool read_unix_millis_value(json::ValueReader& r, json::Value& in, void* out);
void write_unix_millis(std::string& out, const void* in);
constexpr json::TypeOps json_description(json::Tag<UnixMillis>) {
  return json::TypeOps{json::Shape::Custom, &read_unix_millis_text, &read_unix_millis_value, &write_unix_millis};
}

//! The content of an identity home's `identity.json`.
struct Manifest {
  std::uint64_t version = 1;  // a 32-bit number
  Uuid agent;
  AccountRef account;
  Provider provider = Provider::Codex;
  //! The login label of the run that last sealed the home.
  std::string resume_scope;
  UnixMillis created_at_ms;
  std::optional<UnixMillis> sealed_at_ms;
  //! SHA-256 of the credential document the last seal wrote; none for API keys.
  std::optional<std::string> sealed_sha256;
  CredentialState credential;
};

//! A token exchange whose new owner document is not installed yet: the
//! revision that was exchanged and the document the server's reply made.
struct PendingRotation {
  Revision revision;
  SecretBytes document;
};

class IdentityBroker {
 public:
  //! Opens (creating, mode 0700) `<data_dir>/identities`; "Zintu root must be
  //! absolute: {}" for a relative data directory.
  static IdentityResult<std::shared_ptr<IdentityBroker>> open(std::string_view data_dir,
                                                              std::unique_ptr<RefreshTransport> transport,
                                                              std::unique_ptr<Clock> clock = nullptr);
  //! The same with the host's refresh transport (30-second time limit).
  static IdentityResult<std::shared_ptr<IdentityBroker>> open_for_host(std::string_view data_dir);

  const std::string& identities_dir() const { return identities_dir_; }
  OwnerLocks& owner_locks() { return locks_; }
  const RefreshTransport& transport() const { return *transport_; }
  const Clock& clock() const { return *clock_; }

  //! `<identities>/<agent>/<account key>` (no file access).
  std::string identity_home_path(const AccountRef& account, const Uuid& agent) const;

  //! How long until the next renewal check of the request's running identity.
  IdentityResult<std::chrono::nanoseconds> identity_renewal_status(const IdentityRequest& request) const;

  //! The same for an identity sealed with `credential` (what its manifest
  //! holds): a fifth of the time its access token has left, within the
  //! shortest and longest delays; the longest for any other credential.
  std::chrono::nanoseconds renewal_delay(const CredentialState& credential) const;

  //! The resume scope the request's home was last sealed with; "saved
  //! identity manifest is invalid or mismatched" when it belongs elsewhere.
  IdentityResult<std::optional<std::string>> saved_resume_scope(const IdentityRequest& request) const;

  // ----- the pending table: one rotation per owner credential file -----
  // Each call holds the table's lock for its one lookup or change only;
  // "pending table poisoned" once a holder failed.

  //! A copy of the path's pending rotation, or none.
  IdentityResult<std::optional<PendingRotation>> pending_rotation(std::string_view owner_path);
  //! Records the path's rotation, replacing an older one.
  IdentityResult<void> put_pending_rotation(std::string_view owner_path, PendingRotation rotation);
  //! Forgets the path's rotation, if any.
  IdentityResult<void> drop_pending_rotation(std::string_view owner_path);
  //! Marks the table's lock failed, as a holder that ended abnormally would.
  void poison_pending_for_test();

 private:
  IdentityBroker(std::string identities_dir, std::unique_ptr<RefreshTransport> transport,
                 std::unique_ptr<Clock> clock);

  std::string identities_dir_;
  OwnerLocks locks_;
  std::unique_ptr<RefreshTransport> transport_;
  std::unique_ptr<Clock> clock_;
  os::PoisonMutex pending_mu_;
  std::map<std::string, PendingRotation, std::less<>> pending_;  // guarded by pending_mu_
};

//! An unsealed manifest: version 1, created now, credential None, resume
//! scope "{provider id}:{account key}".
Manifest new_manifest(const AccountRef& account, const Uuid& agent, Provider provider, const Time& now);

//! The home's manifest, or none; a malformed one is Json.
IdentityResult<std::optional<Manifest>> read_manifest(std::string_view home);

//! Pretty JSON with one new line at the end, replaced atomically (`how`: see
//! replace_private_file).
IdentityResult<void> write_manifest(std::string_view home, const Manifest& manifest,
                                    Replacement how = Replacement::Durable);

const json::Record& json_description(json::Tag<Manifest>);

}  // namespace zintu::identities
