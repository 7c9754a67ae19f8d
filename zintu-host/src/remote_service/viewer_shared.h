#pragma once
// What the remote state keeps of the viewer side for the tasks that reach
// the linked machine: the published link session, the native remote session
// slot with its connection and desktop watches, the invitation the linked
// machine handed on, the access of the surface shown, and the counter of
// handled link events. Each group has its own mutex or is atomic; members
// marked "status" are guarded by the remote state's status mutex.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "remote/native_terminal_stream.h"
#include "remote_service/transport.h"
#include "zintu/capture/bitmap.h"
#include "zintu/client/exchange.h"
#include "zintu/json/uuid.h"

namespace zintu::remote_service {

//! The link session other tasks of the service use, with the generation it
//! was made under and the identity of its connection.
struct PublishedSession {
  std::uint64_t generation = 0;
  std::uint64_t connection = 0;
  std::shared_ptr<remote::ViewerSession> session;
};

struct ViewerShared {
  std::mutex session_mu;
  std::optional<PublishedSession> published;  // guarded by session_mu
  //! Numbers the link's connections; every new one gets the next.
  std::atomic<std::uint64_t> connections{0};

  //! The native remote session slot and its watches; made on the service's
  //! runtime by the first link.
  std::mutex native_mu;
  std::shared_ptr<remote::ViewerNativeState> native;  // guarded by native_mu

  std::mutex invitation_mu;
  std::optional<std::string> invitation;  // guarded by invitation_mu
  bool invitation_updated = false;        // status
  std::optional<SurfaceAccess> surface_access;  // status

  std::mutex surface_mu;
  //! The surface shown on the linked machine; never set by this system,
  //! which opens no desktop view there.
  std::optional<Uuid> current_surface;  // guarded by surface_mu

  //! Bumped once per handled link event.
  std::atomic<std::uint64_t> events{0};

  //! The desktop view of the linked machine: its number (bumped when it is
  //! ended or replaced), its latest picture, frames shown and error.
  std::atomic<std::uint64_t> view_generation{0};
  std::mutex frame_mu;
  std::shared_ptr<const capture::Bitmap> latest_frame;  // guarded by frame_mu
  std::uint64_t frames = 0;                             // status
  std::optional<std::string> view_error;                // status

  //! The upload in progress on the linked machine, if any.
  std::mutex uploads_mu;
  std::optional<Uuid> current_upload;  // guarded by uploads_mu

  //! Counted up once per answered native input (a batch counts once).
  std::atomic<std::uint64_t> answered_inputs{0};
};

}  // namespace zintu::remote_service
