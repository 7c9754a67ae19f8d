/*
 * Keeps one sign-in entry per account and cancels entries that are replaced, cancelled by account
 * or still in the table when it closes. Each method picks its entries under the table's mutex and
 * releases it before taking an entry's own, so the two are not held together here.
 */
#include "sign_ins/sign_ins.h"

#include <chrono>

namespace zintu::sign_ins {

namespace {

constexpr std::chrono::seconds kSignInTimeout{20};

}  // namespace

void cancel_pending_sign_in(PendingSignIn& entry) {
  // A holder that failed releases the mutex as it unwinds; the entry stays usable.
  std::lock_guard<std::mutex> held(entry.mu);
  if (entry.status != PendingSignIn::kInProgress) return;
  entry.status = PendingSignIn::kCancelled;
  entry.message = std::string(kSignInCancelled);
  entry.changed.exchange(true);
}

SignIns::SignIns() : transport_(std::make_shared<identities::TokenEndpointClient>(kSignInTimeout)) {}

std::shared_ptr<PendingSignIn> SignIns::begin(const Uuid& account, std::string message) {
  auto entry = std::make_shared<PendingSignIn>();
  entry->message = std::move(message);
  std::shared_ptr<PendingSignIn> replaced;
  {
    std::lock_guard<std::mutex> held(mu_);
    if (!closed_) {
      auto& slot = entries_[account];
      replaced = std::exchange(slot, entry);
    } else {
      // After closing, the new entry takes the place of the replaced one: it is cancelled below
      // and not stored, and the caller still gets a usable pointer.
      replaced = entry;
    }
  }
  if (replaced) cancel_pending_sign_in(*replaced);
  return entry;
}

std::shared_ptr<PendingSignIn> SignIns::find(const Uuid& account) {
  std::lock_guard<std::mutex> held(mu_);
  const auto it = entries_.find(account);
  return it == entries_.end() ? nullptr : it->second;
}

void SignIns::cancel(const Uuid& account) {
  if (auto entry = find(account)) cancel_pending_sign_in(*entry);
}

void SignIns::close() {
  std::map<Uuid, std::shared_ptr<PendingSignIn>> entries;
  {
    std::lock_guard<std::mutex> held(mu_);
    // Set under the same lock as the copy, so a concurrent begin either lands in the copy or sees
    // the table closed.
    closed_ = true;
    entries = entries_;
  }
  for (auto& [account, entry] : entries) cancel_pending_sign_in(*entry);
}

}  // namespace zintu::sign_ins
