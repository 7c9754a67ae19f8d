/*
 * Receives a remote desktop as a stream of JPEG frames and hands the pictures to a shared view.
 * The reader loops: it reads a frame, checks that its view and link are still current, decodes,
 * publishes and counts. The first missing, undecodable or unwanted frame ends the loop. Control
 * messages travel the other way, through a sender of their own.
 */
#include "zintu/client/surface.h"

#include "zintu/capture/jpeg.h"
#include "zintu/wire/message.h"

namespace zintu::remote {

namespace {

// Built outside the coroutine: g++ 12 may misplace an aggregate temporary
// made inside one.
std::optional<SurfaceFrame> surface_frame(wire::SurfaceFrameHeader header, wire::Payload payload) {
  return SurfaceFrame{std::move(header), std::move(payload)};
}

// The picture of a frame: none when it carries none; an error when it does
// not decode or is not of the announced size.
[[nodiscard]] std::expected<std::shared_ptr<const capture::Bitmap>, std::monostate> frame_image(const SurfaceFrame& frame) {
  if (!frame.payload || frame.payload->empty()) return std::shared_ptr<const capture::Bitmap>();
  auto decoded = capture::decode_jpeg(*frame.payload);
  // The decoded size must match the header: 800x600 announced and 800x599 decoded is an error, not
  // a picture to scale.
  if (!decoded || decoded->width != frame.header.width || decoded->height != frame.header.height) {
    return std::unexpected(std::monostate());
  }
  return std::make_shared<const capture::Bitmap>(std::move(*decoded));
}

wire::SurfaceControl close_message() { return wire::SurfaceControl{wire::SurfaceControl::Close{}}; }

}  // namespace

boost::asio::awaitable<std::optional<SurfaceFrame>> SurfaceStream::next_frame() {
  // The JSON header and the JPEG payload have separate size limits, and there is no deadline,
  // since frames may be far apart.
  auto frame = co_await wire::read_frame(receive_, limits_.max_surface_input_bytes, limits_.max_surface_frame_bytes,
                                         std::nullopt);
  if (!frame) {
    if (note_) note_("surface stream ended", frame.error().text());
    co_return std::nullopt;
  }
  if (!frame->has_value()) co_return std::nullopt;
  auto header = wire::decode_message<wire::SurfaceFrameHeader>((*frame)->json);
  if (!header) {
    if (note_) note_("malformed surface frame", header.error().text());
    co_return std::nullopt;
  }
  co_return surface_frame(std::move(*header), std::move((*frame)->payload));
}

// The sender is taken by value, so it lives in the coroutine until both steps are done. The stream
// is finished even if the write failed.
boost::asio::awaitable<void> SurfaceControlSender::close(SurfaceControlSender sender) {
  const wire::SurfaceControl message = close_message();
  (void)co_await wire::write_message(sender.send_, message, sender.limits_.max_surface_input_bytes,
                                     sender.limits_.write_timeout);
  (void)sender.send_.finish();
}

boost::asio::awaitable<void> run_surface_reader(SurfaceStream stream, std::shared_ptr<SurfaceView> target,
                                                std::uint64_t view, std::uint64_t link) {
  for (;;) {
    auto frame = co_await stream.next_frame();
    if (!frame) {
      target->end_desktop_view(view, link);
      co_return;
    }
    // Tested before the costly decode. The view is not ended here, since it no longer belongs to
    // this reader.
    if (!target->is_current(view, link)) co_return;
    auto image = frame_image(*frame);
    // Tests the expected, not the pointer: a frame without a payload gives a null image, which
    // goes on to publish_frame().
    if (!image) {
      target->set_view_error(std::string(kInvalidRemoteImage));
      target->end_desktop_view(view, link);
      co_return;
    }
    if (!target->publish_frame(view, link, std::move(*image))) co_return;
    target->count_frame();
  }
}

}  // namespace zintu::remote
