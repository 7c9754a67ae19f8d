#pragma once
// Audio input from one device: its format, a running capture that hands
// buffers to a callback, and a report when the input stops by itself (its
// device went away or changed).

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <variant>

#include "platform/audio_buffer.h"
#include "platform/platform_error.h"

namespace zintu::voice::platform {

//! An input bound to one device. start() and stop() from one thread at a time.
class AudioInput {
 public:
  using BufferFn = std::function<void(AudioBufferPtr)>;
  virtual ~AudioInput() = default;
  //! The format of every buffer it delivers.
  virtual AudioFormat format() const = 0;
  //! Starts delivery: `on_buffer` runs on the input's own thread, once per
  //! buffer; `on_change` runs on that thread when the input's configuration
  //! changed (the input may then have stopped: see running()).
  [[nodiscard]] virtual std::expected<void, PlatformError> start(BufferFn on_buffer, std::function<void()> on_change) = 0;
  virtual bool running() const = 0;
  //! Ends delivery; no callback runs once it has returned. Harmless twice.
  virtual void stop() = 0;
};

//! Why an input could not be bound to a device: the status of selecting it.
struct DeviceSelectionFailed {
  std::int64_t status = 0;
};

class AudioInputSeam {
 public:
  virtual ~AudioInputSeam() = default;
  //! An input on the device with `uid` (its system id is `id`).
  [[nodiscard]] virtual std::expected<std::unique_ptr<AudioInput>, DeviceSelectionFailed> open(std::uint32_t id,
                                                                                 const std::string& uid) = 0;
};

//! A PulseAudio record stream of 32-bit float samples at the source's own
//! rate and channels, on the source named `uid`, in fragments of about 2048
//! frames, delivered on the stream's own thread. The stream is not moved to
//! another source: when its source goes away it stops, which is its
//! configuration change. A source that does not exist is a selection failure
//! with PulseAudio's "no such entity" status.
class PulseAudioInput final : public AudioInputSeam {
 public:
  [[nodiscard]] std::expected<std::unique_ptr<AudioInput>, DeviceSelectionFailed> open(std::uint32_t id,
                                                                         const std::string& uid) override;
};

}  // namespace zintu::voice::platform
