#pragma once
// The two process-wide counters of computer use. Every event that can change
// who may use the computer (an access-changing commit, a browser hold flag
// published, shutdown) advances both; a computer operation advances the state
// generation alone just before it calls the driver. An operation compares
// what it saw when it began with the present values, so a change made on
// another thread while it waited fails it at its next check.
//
// Plain atomics: any thread may read or advance them; nothing else guards
// them. They start at 0 and only grow. They stand below the kernel: command
// execution advances them as it commits, under the store lock, as the
// computer and browser features do.

#include <cstdint>

#include "zintu/commands/action.h"

namespace zintu::computer_generations {

std::uint64_t access_generation();
std::uint64_t state_generation();

//! Advances the access generation, then the state generation, by one each.
void advance_generations();

//! Advances the state generation alone; returns its new value.
std::uint64_t advance_state_generation();

//! The number observations of the computer take theirs from: advanced with
//! the generations whenever a browser hold flag is published.
std::uint64_t observation_sequence();
//! Advances the observation sequence; returns its new value.
std::uint64_t advance_observation_sequence();

//! Whether committing `action` can change who may use the computer.
bool changes_access(const commands::Action& action);

}  // namespace zintu::computer_generations
