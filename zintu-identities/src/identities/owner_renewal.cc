#include "zintu/identities/owner_renewal.h"

#include "zintu/identities/files.h"
#include "zintu/identities/login_queries.h"
#include "zintu/identities/staged_sign_in.h"
#include "zintu/json/value.h"
#include "zintu/json/writer.h"
#include "zintu/os/paths.h"

namespace zintu::identities {

namespace {

constexpr std::int64_t kRefreshLeadSecs = 900;

// Whether `expires_at` is at most 15 minutes away (a past one counts as now).
bool expires_soon(const std::optional<Time>& expires_at, const Time& now) {
  if (!expires_at) return false;
  if (*expires_at <= now) return true;
  const auto lead = add_seconds(now, kRefreshLeadSecs);
  return !lead || *expires_at <= *lead;
}

// The current revision's generation matches the journal's, both absent counting.
bool same_generation(const Revision& a, const Revision& b) { return a.generation == b.generation; }

// The journal knows the exchange's result; the renewal is done.
IdentityResult<SecretBytes> complete(IdentityBroker& broker, Provider provider, const CredentialLocation& location,
                                     const JournalPaths& paths, Renewal journal, SecretBytes document) {
  auto expiry = credential_expiry(provider, document.view());
  if (!expiry) return std::unexpected(std::move(expiry.error()));
  record_refresh_success(journal, current_revision(location.home, document.view()), *expiry, broker.clock().now());
  if (auto r = write_journal(paths, journal); !r) return std::unexpected(std::move(r.error()));
  if (auto r = remove_private_file(paths.next); !r) return std::unexpected(std::move(r.error()));
  if (auto r = broker.drop_pending_rotation(location.path); !r) return std::unexpected(std::move(r.error()));
  return document;
}

// The owner file holds a login the journal does not describe: it starts a
// lineage of its own.
IdentityResult<SecretBytes> restart_lineage(const JournalPaths& paths, const Revision& revision,
                                            SecretBytes document) {
  if (auto r = write_journal(paths, fresh_renewal(revision)); !r) return std::unexpected(std::move(r.error()));
  if (auto r = remove_private_file(paths.next); !r) return std::unexpected(std::move(r.error()));
  return document;
}

// `.zintu-oauth-invalid`: the refused document's digest, for the status queries.
void write_invalid_marker(const CredentialLocation& location, const Time& at, std::string_view reason,
                          std::string_view document) {
  std::string text = "{\"failed_at\":";
  json::write_string(text, format_utc_millis(at));
  text += ",\"reason\":";
  json::write_string(text, reason);
  text += ",\"owner_sha256\":";
  json::write_string(text, sha256_hex(document));
  text += '}';
  (void)replace_private_file(os::join_path(location.home, ".zintu-oauth-invalid"), text);
}

}  // namespace

IdentityResult<Renewal> renewal_state(const IdentityBroker& broker, const CredentialLocation& location,
                                      std::string_view document) {
  const Revision revision = current_revision(location.home, document);
  auto journal = read_journal(journal_paths(broker.identities_dir(), location.path));
  if (!journal) return std::unexpected(std::move(journal.error()));
  if (*journal && (*journal)->revision == revision) return std::move(**journal);
  return fresh_renewal(revision);
}

IdentityResult<bool> needs_refresh(const IdentityBroker& broker, const CredentialLocation& location,
                                   std::string_view document, const std::optional<Time>& expires_at,
                                   const Time& now) {
  if (!location.native) {
    auto state = renewal_state(broker, location, document);
    if (!state) return std::unexpected(std::move(state.error()));
    if (state->next_refresh) return !(now < *state->next_refresh);
  }
  return expires_soon(expires_at, now);
}

IdentityResult<std::optional<Time>> credential_expiry(Provider provider, std::string_view document) {
  auto inspection = inspect_login(provider, document);
  if (!inspection) return std::unexpected(std::move(inspection.error()));
  if (inspection->kind == LoginInspection::Kind::AccessToken) return inspection->expires_at;
  return std::nullopt;
}

IdentityResult<SecretBytes> current_owner_credential(IdentityBroker& broker, Provider provider,
                                                     const CredentialLocation& location) {
  const JournalPaths paths = journal_paths(broker.identities_dir(), location.path);
  if (!location.native) {
    if (auto r = install_staged_sign_in(paths, location.path, location.home); !r) {
      return std::unexpected(std::move(r.error()));
    }
  }
  auto read = read_owner_credential(provider, location.path);
  if (!read) return std::unexpected(std::move(read.error()));
  if (!*read) return std::unexpected(IdentityError::owner_not_logged_in(provider));
  SecretBytes document = std::move(**read);
  if (location.native) return document;

  const Revision revision = current_revision(location.home, document.view());
  auto stored = read_journal(paths);
  if (!stored) return std::unexpected(std::move(stored.error()));
  if (!*stored) return document;
  Renewal journal = std::move(**stored);

  // A reply this process received but could not yet make durable.
  auto pending = broker.pending_rotation(location.path);
  if (!pending) return std::unexpected(std::move(pending.error()));
  if (*pending) {
    if ((*pending)->revision == revision) {
      journal.phase = Phase{Phase::Exchanging{sha256_hex((*pending)->document.view())}};
      if (auto r = write_journal(paths, journal); !r) return std::unexpected(std::move(r.error()));
      if (auto r = write_rotated_credential(paths, (*pending)->document.view()); !r) {
        return std::unexpected(std::move(r.error()));
      }
    } else if (auto r = broker.drop_pending_rotation(location.path); !r) {
      return std::unexpected(std::move(r.error()));
    }
  }

  if (std::holds_alternative<Phase::Ready>(journal.phase.v)) {
    if (journal.revision != revision) return restart_lineage(paths, revision, std::move(document));
    if (journal.terminal) return std::unexpected(IdentityError::owner_needs_relogin(provider));
    if (auto r = remove_private_file(paths.next); !r) return std::unexpected(std::move(r.error()));
    return document;
  }

  const std::optional<std::string> successor = std::get<Phase::Exchanging>(journal.phase.v).successor;
  if (successor && *successor == revision.digest && same_generation(journal.revision, revision)) {
    return complete(broker, provider, location, paths, std::move(journal), std::move(document));
  }
  if (journal.revision != revision) return restart_lineage(paths, revision, std::move(document));

  // The exchange began but the owner file still holds the old login.
  auto staged = read_private_file(paths.next, "rotated credential");
  if (!staged) return std::unexpected(std::move(staged.error()));
  if (!*staged) return std::unexpected(IdentityError::owner_needs_relogin(provider));
  SecretBytes rotated = std::move(**staged);
  if (!successor || sha256_hex(rotated.view()) != *successor) {
    return std::unexpected(IdentityError::invalid_path("rotated credential does not match its journal"));
  }
  if (auto r = replace_private_file(location.path, rotated.view()); !r) return std::unexpected(std::move(r.error()));
  return complete(broker, provider, location, paths, std::move(journal), std::move(rotated));
}

IdentityResult<SecretBytes> refresh_owner_credential(IdentityBroker& broker, Provider provider,
                                                     const CredentialLocation& location, std::string_view document,
                                                     const Time& now) {
  const JournalPaths paths = journal_paths(broker.identities_dir(), location.path);
  auto state = renewal_state(broker, location, document);
  if (!state) return std::unexpected(std::move(state.error()));
  Renewal journal = std::move(*state);
  if (journal.terminal) return std::unexpected(IdentityError::owner_needs_relogin(provider));
  if (journal.retry_at && now < *journal.retry_at) {
    return std::unexpected(IdentityError::refresh_failed(provider, true, "refresh retry is scheduled"));
  }
  auto request = refresh_request(provider, document, std::nullopt);
  if (!request) return std::unexpected(std::move(request.error()));

  // Durable before anything is sent: a lost reply then reads as a spent token.
  if (auto r = remove_private_file(paths.next); !r) return std::unexpected(std::move(r.error()));
  journal.phase = Phase{Phase::Exchanging{}};
  if (auto r = write_journal(paths, journal); !r) return std::unexpected(std::move(r.error()));

  RefreshResult reply = broker.transport().refresh_token_request(*request);
  const Time t = broker.clock().now();
  if (!reply) {
    const RefreshFailure& failure = reply.error();
    if (failure.kind == RefreshFailureKind::OutcomeUnknown) {
      return std::unexpected(IdentityError::refresh_failed(provider, false, failure.message));
    }
    const bool terminal = failure.kind == RefreshFailureKind::Terminal;
    record_refresh_failure(journal, t, terminal);
    if (auto r = write_journal(paths, journal); !r) return std::unexpected(std::move(r.error()));
    if (terminal) write_invalid_marker(location, t, failure.message, document);
    return std::unexpected(IdentityError::refresh_failed(provider, !terminal, failure.message));
  }

  auto renewed = apply_refresh(provider, document, *reply, t);
  if (!renewed) return std::unexpected(std::move(renewed.error()));
  SecretBytes next = std::move(*renewed);
  if (auto r = broker.put_pending_rotation(location.path, PendingRotation{journal.revision, next.copy()}); !r) {
    return std::unexpected(std::move(r.error()));
  }
  journal.phase = Phase{Phase::Exchanging{sha256_hex(next.view())}};
  if (auto r = write_journal(paths, journal); !r) return std::unexpected(std::move(r.error()));
  if (auto r = write_rotated_credential(paths, next.view()); !r) return std::unexpected(std::move(r.error()));
  if (auto r = replace_private_file(location.path, next.view()); !r) return std::unexpected(std::move(r.error()));
  auto expiry = credential_expiry(provider, next.view());
  if (!expiry) return std::unexpected(std::move(expiry.error()));
  record_refresh_success(journal, current_revision(location.home, next.view()), *expiry, t);
  const bool already_expired = *expiry && !(t < **expiry);
  if (already_expired) record_refresh_failure(journal, t, false);
  if (auto r = write_journal(paths, journal); !r) return std::unexpected(std::move(r.error()));
  if (auto r = remove_private_file(paths.next); !r) return std::unexpected(std::move(r.error()));
  if (auto r = broker.drop_pending_rotation(location.path); !r) return std::unexpected(std::move(r.error()));
  if (already_expired) {
    return std::unexpected(
        IdentityError::refresh_failed(provider, true, "token endpoint returned an expired access token"));
  }
  return next;
}

}  // namespace zintu::identities
