/*
 * Carries the owner's provider sign-ins from start to removal. Both request functions lock the
 * table, sweep out what has expired, look the sign-in up by id and then meet in step_and_answer,
 * which advances it in place and turns it into a reply. A start with a new id first adds the entry
 * and a timer thread, so that the entry also expires when no further request comes. The clock and
 * the timer's wait come from the table, so a caller can replace either one there.
 */
#include "owner/provider_sign_in.h"

#include <algorithm>
#include <cstring>

#include "zintu/json/codec.h"
#include "zintu/os/text.h"

namespace zintu::owner {
namespace {

using remote_hosting::PrivateSignIn;

std::unexpected<AppError> refuse(std::string_view text) { return std::unexpected(AppError::from_text(std::string(text))); }

// Waiting is the one phase that counts as open, both for the limit of 4 and for what a sweep
// cancels.
bool unfinished(const PrivateSignIn& sign_in) { return sign_in.login.phase == wire::LoginPhase::Waiting; }

// The table's sweep; the caller holds its lock.
void sweep(OwnerSignIns& table) {
  // Read once, so that one sweep judges every entry against the same instant: aged 599 seconds it
  // stays, aged exactly 600 it goes.
  const remote_service::SetupInstant now = table.clock();
  for (auto it = table.entries.begin(); it != table.entries.end();) {
    if (now - it->second.created < remote_service::kSetupLifetime) {
      ++it;
      continue;
    }
    // A finished sign-in skips this step, so its result is not overwritten with Cancelled.
    if (unfinished(it->second)) {
      remote_hosting::finish_sign_in_view(it->second.login, wire::LoginPhase::Cancelled,
                                          remote_hosting::kOwnerSignInExpired);
    }
    // Erasing invalidates `it`, so the loop goes on from the iterator that erase returns.
    it = table.entries.erase(it);
  }
}

[[nodiscard]] std::expected<json::Value, AppError> login_reply(const Uuid& id, const PrivateSignIn& sign_in) {
  auto view = json::to_value(remote_hosting::login_screen_text(id, sign_in.account.id, sign_in.login));
  if (!view) return std::unexpected(std::move(view.error()));
  json::Object reply;
  reply.push_back("login", std::move(*view));
  return json::Value(std::move(reply));
}

// A text key must be 1 to 4096 bytes without a NUL.
[[nodiscard]] std::expected<void, AppError> check_input(const std::optional<wire::LoginKey>& input) {
  // A poll needs no input, and a key that is not text has no length to check; both pass.
  if (!input) return {};
  const auto* text = std::get_if<wire::LoginKey::Text>(&input->v);
  if (text == nullptr) return {};
  if (text->text.empty() || text->text.size() > kMaxSignInText || text->text.find('\0') != std::string::npos) {
    return refuse(kInvalidSignInInput);
  }
  return {};
}

// Starts a timer thread over the table, held by the table.
[[nodiscard]] std::expected<void, AppError> start_expiry_timer(const std::shared_ptr<OwnerSignIns>& table) {
  // The table owns this thread, so capturing a shared_ptr here would form a cycle and keep the
  // table alive until the timer ends.
  return table->timers.start("zintu-owner-sig", os::Overdue::Reap,
                             [weak = std::weak_ptr<OwnerSignIns>(table)](std::stop_token stop) mutable {
                               sign_in_expiry_worker(std::move(weak), std::move(stop));
                             });
}

// Steps the sign-in under `id` and answers its view; the table is locked.
[[nodiscard]] std::expected<json::Value, AppError> step_and_answer(host::Host& host,
                                                     const std::shared_ptr<identities::IdentityBroker>& broker,
                                                     OwnerSignIns& table, const Uuid& id, PrivateSignIn& sign_in,
                                                     const std::optional<wire::LoginKey>& input, bool cancel) {
  // A failed step returns its error but leaves the entry in the table, where it keeps its id and
  // its place in the limits until a sweep removes it.
  if (auto stepped = remote_hosting::advance_private_sign_in(sign_in, host, broker, input, cancel, table.clock());
      !stepped) {
    return std::unexpected(std::move(stepped.error()));
  }
  return login_reply(id, sign_in);
}

}  // namespace

const std::shared_ptr<OwnerSignIns>& owner_sign_ins() {
  static const std::shared_ptr<OwnerSignIns> table = std::make_shared<OwnerSignIns>();
  return table;
}

void expire_owner_sign_ins(OwnerSignIns& table) {
  auto held = table.mu.lock();
  if (!held) return;
  sweep(table);
}

void sign_in_expiry_worker(std::weak_ptr<OwnerSignIns> weak, std::stop_token stop) {
  std::function<bool(std::chrono::seconds, const std::stop_token&)> sleep;
  // Copies the wait function out and drops the strong pointer before the long wait, so that the
  // sleeping thread does not keep the table alive. If the table is already gone, `sleep` stays
  // empty and must not be called.
  if (auto table = weak.lock()) sleep = table->sleep;
  if (!sleep || !sleep(kSignInTimer, stop)) return;
  if (auto table = weak.lock()) expire_owner_sign_ins(*table);
}

[[nodiscard]] std::expected<json::Value, AppError> start_provider_login(host::Host& host,
                                                          const std::shared_ptr<identities::IdentityBroker>& broker,
                                                          const std::shared_ptr<OwnerSignIns>& table, const Uuid& id,
                                                          domain::Provider provider, std::string_view label) {
  auto held = table->mu.lock();
  if (!held) return refuse(kSignInUnavailable);
  // Sweeping before the lookup lets an expired id start afresh and keeps expired entries out of
  // the limits below.
  sweep(*table);
  if (auto found = table->entries.find(id); found != table->entries.end()) {
    const domain::Account& account = found->second.account;
    // Repeating a start is harmless only with the same provider and label; it then steps the
    // existing sign-in. The label is trimmed first, so " Work " matches a stored "Work".
    if (account.provider != provider || account.label != os::trim_white_space(label)) {
      return refuse(kSignInRequestChanged);
    }
    return step_and_answer(host, broker, *table, id, found->second, std::nullopt, false);
  }
  const auto pending = std::ranges::count_if(table->entries, [](const auto& e) { return unfinished(e.second); });
  // Finished sign-ins still fill the table until they expire: 16 finished ones block a start just
  // as 4 unfinished ones do.
  if (table->entries.size() >= kMaxOwnerSignIns || static_cast<std::size_t>(pending) >= kMaxUnfinishedOwnerSignIns) {
    return refuse(kFinishPendingSignIn);
  }
  auto started = remote_hosting::start_private_sign_in(host, provider, label, table->clock());
  if (!started) return std::unexpected(std::move(started.error()));
  auto [entry, _] = table->entries.emplace(id, std::move(*started));
  // Without a timer the entry could outlive its time unswept, so the start is undone.
  if (auto timer = start_expiry_timer(table); !timer) {
    table->entries.erase(entry);
    return std::unexpected(std::move(timer.error()));
  }
  return step_and_answer(host, broker, *table, id, entry->second, std::nullopt, false);
}

[[nodiscard]] std::expected<json::Value, AppError> provider_login(host::Host& host,
                                                    const std::shared_ptr<identities::IdentityBroker>& broker,
                                                    const std::shared_ptr<OwnerSignIns>& table, const Uuid& id,
                                                    const std::optional<wire::LoginKey>& input, bool cancel) {
  // Checked before the lock is taken, so bad input neither waits for another request nor touches a
  // sign-in.
  if (auto checked = check_input(input); !checked) return std::unexpected(std::move(checked.error()));
  auto held = table->mu.lock();
  if (!held) return refuse(kSignInUnavailable);
  sweep(*table);
  auto found = table->entries.find(id);
  if (found == table->entries.end()) return refuse(kSignInGone);
  return step_and_answer(host, broker, *table, id, found->second, input, cancel);
}

}  // namespace zintu::owner
