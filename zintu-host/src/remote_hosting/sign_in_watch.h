#pragma once
// The thread that watches one remote provider sign-in. A paired device that
// starts a sign-in for a remote desktop gets its answer at once; the sign-in
// itself is watched on a thread of its own ("zintu-private-s") until it is
// finished, abandoned or stale, and the thread then ends by itself. The
// thread is held by the group the caller names (the remote service's, which
// joins its watches when the service stops).
//
// The thread holds only weak references to the remote service's shared state
// and to the sign-in, so it keeps neither alive; what it does with them is the
// watch routine's. Any thread may start one; the start never waits for it.

#include <expected>
#include <functional>
#include <memory>
#include <utility>

#include "zintu/domain/account.h"
#include "zintu/error/app_error.h"
#include "zintu/json/uuid.h"
#include "zintu/os/worker_thread.h"

namespace zintu::remote_hosting {

//! What one watch carries, handed over by the caller that started the sign-in.
template <class RemoteState, class Login>
struct SignInWatch {
  //! The remote service's shared state (hosting switch, host handle).
  std::weak_ptr<RemoteState> remote;
  //! The device that asked for the sign-in.
  Uuid device;
  //! The desktop the request named.
  Uuid desktop;
  //! The device's account identity for that desktop when the sign-in started.
  domain::ProviderAccountOwner identity;
  //! The sign-in being watched.
  std::weak_ptr<Login> login;
};

//! How a watch's thread is made; replaceable in tests.
using StartThread = std::expected<os::WorkerThread, AppError> (*)(os::WorkerBody body);

//! A new thread named for the sign-in watch, running `body`.
[[nodiscard]] std::expected<os::WorkerThread, AppError> start_watch_thread(os::WorkerBody body);

//! Runs `body` on a new thread, made by `start` and held by `watches`. When
//! the system refuses the thread, `body` (and whatever it holds) is released
//! and the system's error is returned.
[[nodiscard]] std::expected<void, AppError> start_sign_in_thread(std::function<void()> body, os::WorkerGroup& watches,
                                                   StartThread start = start_watch_thread);

//! Starts the thread that runs `watch` with the five values, which it takes
//! over in every case: on success the thread owns them until `watch` returns;
//! on failure they are released before this returns. The caller never waits
//! for the thread.
template <class RemoteState, class Login>
[[nodiscard]] std::expected<void, AppError> spawn_private_sign_in_watch(SignInWatch<RemoteState, Login> values,
                                                          void (*watch)(SignInWatch<RemoteState, Login>),
                                                          os::WorkerGroup& watches,
                                                          StartThread start = start_watch_thread) {
  return start_sign_in_thread([values = std::move(values), watch]() mutable { watch(std::move(values)); }, watches,
                              start);
}

}  // namespace zintu::remote_hosting
