#pragma once
// The host's sign-in component: the one client of the OAuth sign-in's network
// steps, and the table of sign-ins still in progress, keyed by the account
// being signed in. Start-up owns it: a committed RemoveAccount cancels that
// account's sign-in through the command hook start-up installs, and the
// host's shutdown closes the table and cancels every sign-in in it.
//
// The table may be used from any thread. An entry is shared by the thread that
// runs its sign-in and the threads that observe or cancel it.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "zintu/identities/sign_in.h"
#include "zintu/json/uuid.h"

namespace zintu::sign_ins {

inline constexpr std::string_view kSignInCancelled = "Sign-in cancelled.";

//! One sign-in in progress.
struct PendingSignIn {
  static constexpr std::uint8_t kInProgress = 0;
  static constexpr std::uint8_t kCancelled = 3;

  std::mutex mu;
  //! The text shown for the sign-in; guarded by mu.
  std::string message;
  //! kInProgress, kCancelled or an outcome the sign-in records; guarded by mu.
  std::uint8_t status = kInProgress;
  //! Set (after the entry changed, under mu) to tell observers to read it again.
  std::atomic<bool> changed{false};
};

//! Marks an entry still in progress cancelled with "Sign-in cancelled."; an
//! ended sign-in keeps its outcome.
void cancel_pending_sign_in(PendingSignIn& entry);

class SignIns {
 public:
  SignIns();
  SignIns(const SignIns&) = delete;
  SignIns& operator=(const SignIns&) = delete;

  //! The network steps of a sign-in, shared by every sign-in of the host.
  const std::shared_ptr<const identities::LoginTransport>& transport() const { return transport_; }

  //! Enters a sign-in for `account`, replacing an earlier entry of it (which
  //! is cancelled). Once the table is closed the entry is cancelled at once.
  std::shared_ptr<PendingSignIn> begin(const Uuid& account, std::string message);
  //! The account's entry, if any.
  std::shared_ptr<PendingSignIn> find(const Uuid& account);
  //! Cancels the account's sign-in, if one is in the table.
  void cancel(const Uuid& account);
  //! Closes the table and cancels every entry.
  void close();

 private:
  std::shared_ptr<const identities::LoginTransport> transport_;
  std::mutex mu_;
  bool closed_ = false;                                         // guarded by mu_
  std::map<Uuid, std::shared_ptr<PendingSignIn>> entries_;      // guarded by mu_
};

}  // namespace zintu::sign_ins
