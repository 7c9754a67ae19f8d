#pragma once
// Where a capture's audio comes from: a microphone or an audio file. A source
// hands over buffers of its fixed format, tells when its audio has run out
// (files only) and reports a failure that happens after a successful start.

#include <chrono>
#include <expected>
#include <functional>

#include "platform/audio_buffer.h"
#include "protocol/helper_error.h"

namespace zintu::voice::audio {

//! How long a recognition segment waits for its last result after its
//! audio has ended.
inline constexpr std::chrono::milliseconds kFinalizeTimeout{8000};

//! Shared by reference. start() once and stop() from the main thread (or the
//! capture's start task); the callbacks run as each source documents.
class AudioSourceDriver {
 public:
  using BufferFn = std::function<void(platform::AudioBufferPtr)>;
  using EndFn = std::function<void()>;
  using FailureFn = std::function<void(protocol::HelperError)>;

  virtual ~AudioSourceDriver() = default;
  //! The format of every buffer; fixed at construction.
  virtual const platform::AudioFormat& format() const = 0;
  [[nodiscard]] virtual std::expected<void, protocol::HelperError> start(BufferFn on_buffer, EndFn on_end, FailureFn on_failure) = 0;
  //! Ends delivery; never fails; harmless twice.
  virtual void stop() = 0;
  //! Whether delivery may wait for the consumer (a file), or must never be
  //! held up (a microphone's tap).
  virtual bool can_wait() const { return false; }
};

}  // namespace zintu::voice::audio
