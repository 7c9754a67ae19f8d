/*
 * Draws a uniform index from 0 to count - 1 with a per-thread engine; count must be positive.
 */
#include "zintu/async/race.h"

namespace zintu::async::detail {

std::size_t random_start(std::size_t count) {
  thread_local std::minstd_rand engine{std::random_device{}()};
  return std::uniform_int_distribution<std::size_t>(0, count - 1)(engine);
}

}  // namespace zintu::async::detail
