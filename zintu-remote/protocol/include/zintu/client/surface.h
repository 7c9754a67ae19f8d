#pragma once
// The viewer's two ends of a surface stream: the frames the viewed host
// writes (a SurfaceFrameHeader and the encoded picture, possibly empty), and
// the SurfaceControl messages written back. run_surface_reader decodes each
// picture once and publishes the latest one to the view it was started for;
// a view replaced meanwhile is never touched. Coroutines on the streams'
// executor; one reader per stream.

#include <utility>  // before Boost.Asio 1.74, which uses std::exchange without it

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "zintu/capture/bitmap.h"
#include "zintu/host/limits.h"
#include "zintu/p2p/stream.h"
#include "zintu/wire/frame.h"
#include "zintu/wire/surface.h"

namespace zintu::remote {

inline constexpr std::string_view kInvalidRemoteImage = "Invalid remote image";

//! One frame of a surface stream.
struct SurfaceFrame {
  wire::SurfaceFrameHeader header;
  wire::Payload payload;
};

class SurfaceStream {
 public:
  //! Told why the stream ended early: "surface stream ended" or "malformed
  //! surface frame", with the error's text (the caller logs them).
  using EndNote = std::function<void(std::string_view message, std::string_view error)>;

  SurfaceStream(p2p::ReceiveStream receive, HostLimits limits, EndNote note = {})
      : receive_(std::move(receive)), limits_(limits), note_(std::move(note)) {}

  //! The next frame, its JSON within `max_surface_input_bytes` and its
  //! payload within `max_surface_frame_bytes`, without a time limit; none once
  //! the stream ended, failed or carried a header that does not decode.
  boost::asio::awaitable<std::optional<SurfaceFrame>> next_frame();

 private:
  p2p::ReceiveStream receive_;
  HostLimits limits_;
  EndNote note_;
};

class SurfaceControlSender {
 public:
  SurfaceControlSender(p2p::SendStream send, HostLimits limits) : send_(std::move(send)), limits_(limits) {}

  //! Writes `Close` within `write_timeout`, then finishes the half whatever
  //! the write gave; nothing is reported.
  static boost::asio::awaitable<void> close(SurfaceControlSender sender);

 private:
  p2p::SendStream send_;
  HostLimits limits_;
};

//! The desktop view a surface reader publishes to, known by its view and
//! link generations. Implemented by the viewer's state.
class SurfaceView {
 public:
  virtual ~SurfaceView() = default;
  //! Whether both generations are still the current ones.
  virtual bool is_current(std::uint64_t view, std::uint64_t link) = 0;
  //! Under the frame lock, while both generations match: the latest picture
  //! becomes `image` (none: removed); false when one moved on.
  virtual bool publish_frame(std::uint64_t view, std::uint64_t link,
                             std::shared_ptr<const capture::Bitmap> image) = 0;
  //! One more frame shown.
  virtual void count_frame() = 0;
  virtual void end_desktop_view(std::uint64_t view, std::uint64_t link) = 0;
  virtual void set_view_error(std::string text) = 0;
};

//! Reads frames of `stream` for the view of `view` and `link` until the
//! stream ends (the view is ended), a picture does not decode or is not of
//! the announced size (view error "Invalid remote image", the view ended),
//! or the view is replaced (nothing touched).
boost::asio::awaitable<void> run_surface_reader(SurfaceStream stream, std::shared_ptr<SurfaceView> target,
                                                std::uint64_t view, std::uint64_t link);

}  // namespace zintu::remote
