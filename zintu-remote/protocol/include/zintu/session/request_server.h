#pragma once
// The request server of an admitted session: one task per bidirectional
// stream the viewer opens. It takes a request permit without waiting, reads
// exactly one request frame, checks that the device is still enrolled and
// not revoked, checks the request, has the host serve it through
// run_handler_call, checks the host's answer before the device sees it, and
// answers on the same stream. Subscribe, OpenSurface, OpenNativeInput and
// the terminal watches turn the stream into a long-lived channel once their
// first answer is written; the two uploads read a second frame with the
// files. Every failure becomes an Error answer (or, where nothing can be
// answered, a debug log record); nothing escapes a task.
//
// The native input host loop is here too: one NativeInputRequest per frame,
// each applied and confirmed with NativeInputAccepted in order; the first
// refusal answers an Error and ends the stream.

#include <utility>  // before Boost.Asio 1.74, which uses std::exchange without it

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string_view>

#include "zintu/host_state/host_state.h"
#include "zintu/p2p/stream.h"
#include "zintu/session/session.h"

namespace zintu::remote {

//! How long an upload's second frame may take; fixed.
inline constexpr std::chrono::seconds kUploadFrameTime{60};
//! The longest references text a native upload may answer.
inline constexpr std::size_t kMaxAttachmentReferences = 24576;
inline constexpr std::size_t kMaxClientIdentifier = 256;
inline constexpr std::string_view kInvalidNativePresentation = "Invalid native presentation";

//! Serves one request stream of `session` to its end.
boost::asio::awaitable<void> serve_request_stream(p2p::BiStream stream, std::shared_ptr<RemoteHostState> state,
                                                  std::shared_ptr<RemoteSession> session);

//! Serves an open native input stream until the device finishes it, an
//! input is refused, the device is revoked or the host shuts down.
boost::asio::awaitable<void> serve_native_input(p2p::ReceiveStream receive, p2p::SendStream send,
                                                std::shared_ptr<RemoteHostState> state,
                                                std::shared_ptr<RemoteSession> session);

//! The native desktop call, run on the blocking pool: the frame of
//! `request` (compact or full), checked against the request ("Invalid
//! native presentation"), as the NativeDesktopCompressed answer when
//! `compressed` and compression succeeds, else as NativeDesktop.
HandlerResult<wire::Response> native_desktop_answer(HostHandler& handler, const SessionCaller& caller,
                                                    const wire::NativeDesktopRequest& request, bool compact,
                                                    bool compressed);

}  // namespace zintu::remote
