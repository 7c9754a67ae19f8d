#pragma once
// What the host itself does differently per provider, one row per provider,
// and the lookup every per-provider table of the host shares: a table holds
// one row per provider in the order of the Provider enum, so a provider's
// row is found by its value. What the provider tools are (names, commands,
// install hints) is the providers library's; this is the host's side.
// Constant data; any thread.

#include <array>
#include <cstddef>

#include "zintu/domain/config.h"

namespace zintu::host {

//! Whether `rows` holds one row per provider, each at its provider's value.
template <typename Row, std::size_t N>
constexpr bool rows_in_provider_order(const std::array<Row, N>& rows) {
  for (std::size_t i = 0; i < N; ++i) {
    if (static_cast<std::size_t>(rows[i].provider) != i) return false;
  }
  return N == static_cast<std::size_t>(domain::Provider::Cursor) + 1;
}

//! The provider's row of `rows`; a value outside the enum gets Codex's.
template <typename Row, std::size_t N>
constexpr const Row& provider_row(const std::array<Row, N>& rows, domain::Provider provider) {
  const auto index = static_cast<std::size_t>(provider);
  return rows[index < N ? index : 0];
}

struct HostProviderFacts {
  domain::Provider provider;
  //! The host renews the owner's own sign-in in its home, so a run or
  //! terminal on that home waits out an expired owner login rather than
  //! failing, and an imported document replaces the credential in place.
  bool renews_owner_login = false;
  //! The provider's terminal takes the host's messages through an inbox.
  bool native_inbox = false;
};

inline constexpr std::array<HostProviderFacts, 6> kHostProviderFacts{{
    {.provider = domain::Provider::Codex, .renews_owner_login = true, .native_inbox = true},
    {.provider = domain::Provider::Claude, .renews_owner_login = true, .native_inbox = true},
    {.provider = domain::Provider::Grok, .renews_owner_login = true, .native_inbox = true},
    {.provider = domain::Provider::Antigravity, .renews_owner_login = false, .native_inbox = true},
    {.provider = domain::Provider::OpenCode, .renews_owner_login = false, .native_inbox = true},
    {.provider = domain::Provider::Cursor, .renews_owner_login = false, .native_inbox = false},
}};
static_assert(rows_in_provider_order(kHostProviderFacts));

constexpr const HostProviderFacts& host_provider_facts(domain::Provider provider) {
  return provider_row(kHostProviderFacts, provider);
}

}  // namespace zintu::host
