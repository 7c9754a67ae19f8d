/*
 * Wraps a platform audio input as a capture source: open() selects the device and rejects an
 * unusable format, start() passes the buffer callback straight to the input, and a configuration
 * change is posted to the main queue before it is judged. The observing_ flag separates a wanted
 * stop from an unexpected one.
 */
#include "audio/microphone_source.h"

namespace zintu::voice::audio {

MicrophoneSource::MicrophoneSource(std::unique_ptr<platform::AudioInput> input, devices::InputDeviceInfo device,
                                   platform::MainQueue& main_queue)
    : input_(std::move(input)), device_(std::move(device)), main_queue_(main_queue), format_(input_->format()) {}

MicrophoneSource::~MicrophoneSource() { input_->stop(); }

std::expected<std::shared_ptr<MicrophoneSource>, protocol::HelperError> MicrophoneSource::open(
    const devices::InputDeviceInfo& device, platform::AudioInputSeam& inputs, platform::MainQueue& main_queue) {
  auto input = inputs.open(device.id, device.uid);
  if (!input) {
    return std::unexpected(protocol::HelperError{
        .code = "device_not_found", .message = device.uid, .domain = "CoreAudio", .native_code = input.error().status});
  }
  const platform::AudioFormat format = (*input)->format();
  // Written as a negated comparison so that a NaN rate is refused too, along with zero and
  // negative ones.
  if (!(format.sample_rate > 0) || format.channels == 0) {
    return std::unexpected(protocol::HelperError{
        .code = "no_input_device", .message = "input device " + device.name + " reports no usable format"});
  }
  return std::shared_ptr<MicrophoneSource>(new MicrophoneSource(std::move(*input), device, main_queue));
}

std::expected<void, protocol::HelperError> MicrophoneSource::start(BufferFn on_buffer, EndFn, FailureFn on_failure) {
  on_failure_ = std::move(on_failure);
  observing_ = true;
  std::weak_ptr<MicrophoneSource> weak = weak_from_this();
  // The change handler and the call it queues hold only weak references, so neither keeps the
  // source alive; a call that arrives after the source is gone does nothing.
  auto started = input_->start(std::move(on_buffer), [weak, &queue = main_queue_] {
    queue.post([weak] {
      if (const auto source = weak.lock()) source->configuration_changed();
    });
  });
  if (!started) {
    input_->stop();
    return std::unexpected(protocol::HelperError::native(started.error(), "start audio engine"));
  }
  return {};
}

void MicrophoneSource::configuration_changed() {
  // A change that left the input running is ignored, as is one that was queued before stop() but
  // runs after it.
  if (!observing_ || input_->running()) return;
  if (on_failure_) {
    on_failure_(protocol::HelperError{
        .code = "native", .message = "audio input configuration changed; capture stopped", .domain = "AVFAudio"});
  }
}

void MicrophoneSource::stop() {
  observing_ = false;
  input_->stop();
}

}  // namespace zintu::voice::audio
