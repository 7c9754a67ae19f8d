/*
 * Lets a test decide what a connector runtime finds when it resolves secret references: the test
 * fills the store or sets a failure, and the runtime reads it through the SecretStore interface
 * under the same mutex.
 */
#pragma once
// An in-memory SecretStore of the tests: a map from reference text to secret,
// and optionally a failure for every operation.

#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "zintu/connection/secret.h"

namespace zintu::connection::test {

class MemoryStore final : public SecretStore {
 public:
  // Not subject to the failure, so a test can fill the store before or after setting one.
  void put(std::string reference, std::string secret) {
    std::lock_guard lock(mu_);
    secrets_[std::move(reference)] = std::move(secret);
  }
  // Stays in force from here on, since nothing clears it.
  void fail_with(SecretStoreError error) {
    std::lock_guard lock(mu_);
    failure_ = std::move(error);
  }

  // An unknown reference is a success without a value, not an error. The secret is returned as a
  // copy, so it stays valid after the lock is released.
  [[nodiscard]] std::expected<std::optional<std::string>, SecretStoreError> resolve(const SecretRef& reference) override {
    std::lock_guard lock(mu_);
    if (failure_) return std::unexpected(*failure_);
    auto it = secrets_.find(reference.text());
    if (it == secrets_.end()) return std::nullopt;
    return it->second;
  }
  [[nodiscard]] std::expected<void, SecretStoreError> store(const SecretRef& reference, std::string_view secret) override {
    std::lock_guard lock(mu_);
    if (failure_) return std::unexpected(*failure_);
    secrets_[reference.text()] = std::string(secret);
    return {};
  }
  // Removing a reference that is not stored succeeds too.
  [[nodiscard]] std::expected<void, SecretStoreError> remove(const SecretRef& reference) override {
    std::lock_guard lock(mu_);
    if (failure_) return std::unexpected(*failure_);
    secrets_.erase(reference.text());
    return {};
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::string> secrets_;  // guarded by mu_
  std::optional<SecretStoreError> failure_;     // guarded by mu_
};

}  // namespace zintu::connection::test
