/*
 * Holds three process-wide counters as separate atomics, and names the actions whose commit can
 * alter computer access.
 */
#include "computer_generations/computer_generations.h"

#include <atomic>
#include <variant>

namespace zintu::computer_generations {
namespace {

std::atomic<std::uint64_t> g_access_generation{0};
std::atomic<std::uint64_t> g_state_generation{0};
std::atomic<std::uint64_t> g_observation_sequence{0};

}  // namespace

std::uint64_t access_generation() { return g_access_generation.load(); }
std::uint64_t state_generation() { return g_state_generation.load(); }

// Two separate steps: another thread may briefly see the access generation advanced and the state
// generation not yet.
void advance_generations() {
  g_access_generation.fetch_add(1);
  g_state_generation.fetch_add(1);
}

// fetch_add gives the old value, so one is added: from 7 this returns 8, even if another thread
// advances it meanwhile.
std::uint64_t advance_state_generation() { return g_state_generation.fetch_add(1) + 1; }

std::uint64_t observation_sequence() { return g_observation_sequence.load(); }
std::uint64_t advance_observation_sequence() { return g_observation_sequence.fetch_add(1) + 1; }

// Any action kind not listed here answers false.
bool changes_access(const commands::Action& action) {
  using A = commands::Action;
  return std::holds_alternative<A::SetLocalComputerAccess>(action.v) ||
         std::holds_alternative<A::ShareSpace>(action.v) || std::holds_alternative<A::UnshareSpace>(action.v) ||
         std::holds_alternative<A::SetDesktopRole>(action.v);
}

}  // namespace zintu::computer_generations
