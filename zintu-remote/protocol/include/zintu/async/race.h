#pragma once
// A race of several waits: at every wake-up the branches are polled one
// after another, the first ready one wins and the others are abandoned.
// Fixed order polls them as listed, so an earlier branch wins over a later
// one that is ready at the same time; random order starts at a randomly
// chosen branch at every wake-up and goes round, so that no always-ready
// branch starves the others.

#include <utility>  // before Boost.Asio 1.74, which uses std::exchange without it

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <optional>
#include <random>
#include <tuple>
#include <utility>
#include <variant>

#include "zintu/async/waker.h"

// GCC 12 gives the frame it builds for a coroutine taking or holding a type
// of an anonymous namespace (here, or in the caller's file) linkage of its own,
// and warns of that frame, which nothing ever names, when the coroutine is
// defined in a file included into another (a header, or a unity build).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wsubobject-linkage"

namespace zintu::async {

enum class RaceOrder : std::uint8_t { Fixed, Random };

//! The winning branch's index and output (std::variant index = branch index).
template <class... Branches>
using RaceOutput = std::variant<typename Branches::Output...>;

namespace detail {

template <class Branch>
void abandon(Branch& branch) {
  if constexpr (requires { branch.abandon(); }) branch.abandon();
}

std::size_t random_start(std::size_t count);

template <std::size_t I, class Out, class Tuple>
bool poll_one(Tuple& branches, std::size_t which, const WakerRef& waker, std::optional<Out>& out) {
  if constexpr (I < std::tuple_size_v<Tuple>) {
    if (which == I) {
      if (auto ready = std::get<I>(branches).poll(waker)) {
        out.emplace(std::in_place_index<I>, std::move(*ready));
        return true;
      }
      return false;
    }
    return poll_one<I + 1, Out>(branches, which, waker, out);
  } else {
    return false;
  }
}

}  // namespace detail

//! Waits for the first of `branches` (moved in) to be ready, suspending on
//! `waker` between polls: a task that races again and again on one waker
//! lets others see when it waits with nothing to do (Waker::waiting).
template <class... Branches>
boost::asio::awaitable<RaceOutput<Branches...>> race_on(WakerRef waker, RaceOrder order, Branches... branches) {
  using Out = RaceOutput<Branches...>;
  constexpr std::size_t kCount = sizeof...(Branches);
  std::tuple<Branches...> all(std::move(branches)...);
  for (;;) {
    waker->reset();
    const std::size_t start = order == RaceOrder::Fixed ? 0 : detail::random_start(kCount);
    std::optional<Out> out;
    for (std::size_t k = 0; k < kCount && !out; ++k) {
      detail::poll_one<0, Out>(all, (start + k) % kCount, waker, out);
    }
    if (out) {
      const std::size_t winner = out->index();
      std::size_t i = 0;
      std::apply([&](auto&... b) { ((i++ != winner ? detail::abandon(b) : void()), ...); }, all);
      co_return std::move(*out);
    }
    co_await waker->wait();
  }
}

//! Waits for the first of `branches` (moved in) to be ready.
template <class... Branches>
boost::asio::awaitable<RaceOutput<Branches...>> race(RaceOrder order, Branches... branches) {
  return race_on(std::make_shared<Waker>(), order, std::move(branches)...);
}

}  // namespace zintu::async

#pragma GCC diagnostic pop
