#pragma once
// The microphone: one input device captured through the platform's audio
// input. Buffers come on the input's own thread; a configuration change that
// stopped the input is reported on the main queue.

#include <memory>

#include "audio/audio_source.h"
#include "devices/devices.h"
#include "platform/audio_input.h"
#include "platform/main_queue.h"

namespace zintu::voice::audio {

class MicrophoneSource final : public AudioSourceDriver, public std::enable_shared_from_this<MicrophoneSource> {
 public:
  //! Selects `device`: "device_not_found" (its uid, domain "CoreAudio", the
  //! status) when it cannot be selected, "no_input_device" when it reports no
  //! usable format. `inputs` and `main_queue` must outlive the source.
  [[nodiscard]] static std::expected<std::shared_ptr<MicrophoneSource>, protocol::HelperError> open(
      const devices::InputDeviceInfo& device, platform::AudioInputSeam& inputs, platform::MainQueue& main_queue);
  ~MicrophoneSource() override;

  const platform::AudioFormat& format() const override { return format_; }
  //! `on_buffer` runs on the input's thread, `on_failure` on the main queue;
  //! there is no end.
  [[nodiscard]] std::expected<void, protocol::HelperError> start(BufferFn on_buffer, EndFn on_end, FailureFn on_failure) override;
  void stop() override;

 private:
  MicrophoneSource(std::unique_ptr<platform::AudioInput> input, devices::InputDeviceInfo device,
                   platform::MainQueue& main_queue);
  void configuration_changed();

  const std::unique_ptr<platform::AudioInput> input_;
  const devices::InputDeviceInfo device_;
  platform::MainQueue& main_queue_;
  const platform::AudioFormat format_;
  // Main thread only.
  bool observing_ = false;
  FailureFn on_failure_;
};

}  // namespace zintu::voice::audio
