#pragma once
// The refresh journal of one owner credential file: a small durable record of
// which exact login document is current, whether a token exchange is in
// flight, where its rotated document waits until it is installed, when the
// next refresh is due and how failed refreshes are backed off. It lives in
// `<identities>/.owners`, named after the credential file's path, beside the
// hand-over files of a staged sign-in.
//
// The caller holds the owner lock of the credential file for any sequence of
// these operations; they hold no lock of their own. Any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "zintu/identities/error.h"
#include "zintu/identities/time.h"
#include "zintu/json/fwd.h"

namespace zintu::identities {

//! One exact owner credential document.
struct Revision {
  //! sha256_hex of the document's bytes.
  std::string digest;
  //! The owner home's login generation when the revision was taken.
  std::optional<std::string> generation;
  friend bool operator==(const Revision&, const Revision&) = default;
};

//! Whether an exchange is in flight.
struct Phase {
  struct Ready {};
  //! Begun; `successor` is the digest of the staged rotated document once the
  //! exchange succeeded, none while its result is not durable.
  struct Exchanging {
    std::optional<std::string> successor;
  };
  std::variant<Ready, Exchanging> v;
  friend bool operator==(const Phase& a, const Phase& b) {
    if (a.v.index() != b.v.index()) return false;
    return a.v.index() == 0 || std::get<1>(a.v).successor == std::get<1>(b.v).successor;
  }
};

//! The journal record.
struct Renewal {
  Revision revision;
  //! The digest of the document that began this lineage.
  std::string login_digest;
  Phase phase;
  //! From when a refresh is due; none when the document's expiry is unknown.
  std::optional<Time> next_refresh;
  //! After a failed refresh, the earliest next attempt.
  std::optional<Time> retry_at;
  //! Consecutive failed refreshes (a 32-bit count that saturates).
  std::uint64_t failures = 0;
  //! The last failure was terminal: no refresh until a new sign-in.
  bool terminal = false;
  friend bool operator==(const Renewal&, const Renewal&) = default;
};

//! The intent record of a staged sign-in (written by the sign-in, read here).
struct InstallIntent {
  std::optional<Revision> predecessor;
  std::string generation;
  std::string replacement_digest;
};

//! The four files of one owner credential.
struct JournalPaths {
  std::string journal;  // <key>.json
  std::string next;     // <key>.next: the rotated credential
  std::string install;  // <key>.install: the sign-in installation intent
  std::string login;    // <key>.login: the staged sign-in
};

inline constexpr std::uint64_t kMostFailures = 4294967295;

//! `<identities_dir>/.owners/<sha256_hex(owner_path)>.{json,next,install,login}`;
//! the path's bytes are hashed as given.
JournalPaths journal_paths(std::string_view identities_dir, std::string_view owner_path);

//! None when neither the journal nor a rotated credential exists. Fails with
//! "refresh journal is missing its state" (a rotated credential alone) or
//! "refresh journal is malformed", or the file layer's errors.
IdentityResult<std::optional<Renewal>> read_journal(const JournalPaths& paths);

//! Makes `.owners` private (0700, created when missing), then replaces the journal.
IdentityResult<void> write_journal(const JournalPaths& paths, const Renewal& renewal);

//! Stages a rotated document; over 262144 bytes: "rotated credential is too large".
IdentityResult<void> write_rotated_credential(const JournalPaths& paths, std::string_view document);

//! The document's digest with the login generation of `owner_home`.
Revision current_revision(std::string_view owner_home, std::string_view document);

//! A record for `revision` that begins its lineage (in memory only).
Renewal fresh_renewal(const Revision& revision);

//! Back to Ready after a failed refresh, with the next wait: 30 s doubling
//! per consecutive failure up to 900 s.
void record_refresh_failure(Renewal& renewal, const Time& now, bool terminal);

//! Back to Ready on `revision` after a refresh; the next refresh is due a
//! fifth of the remaining lifetime (at most 900 s) before `expiry`.
void record_refresh_success(Renewal& renewal, const Revision& revision, const std::optional<Time>& expiry,
                            const Time& now);

//! The login generation of the home: its `.zintu-login-generation` marker, a
//! token of 1 to 64 letters, digits, "_" or "-" with white space around it;
//! none when the marker is missing, unreadable or not such a token.
std::optional<std::string> read_login_generation(std::string_view home);

const json::Record& json_description(json::Tag<Revision>);
const json::Record& json_description(json::Tag<Phase::Exchanging>);
const json::Enum& json_description(json::Tag<Phase>);
const json::Record& json_description(json::Tag<Renewal>);
const json::Record& json_description(json::Tag<InstallIntent>);

}  // namespace zintu::identities
