// The microphone source: on a fake input for its errors and configuration
// changes, and on a private PulseAudio daemon's pipe source.

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <iterator>

#include <gtest/gtest.h>

#include "audio/microphone_source.h"
#include "platform/audio_input.h"
#include "support/fake_platform.h"
#include "support/pulse_daemon.h"

namespace zintu::voice::audio::microphone_source_test {
namespace {

using platform::AudioFormat;
using platform::SampleFormat;

using FakeInput = testing::FakeAudioInput;
using FakeInputs = testing::FakeAudioInputs;

// The device that the tests open or adapt. Its uid and name differ on purpose: device_not_found
// carries the uid as its message, while the unusable format error names the device by its name.
devices::InputDeviceInfo device() {
  devices::InputDeviceInfo d;
  d.id = 7;
  d.uid = "usb-mic";
  d.name = "USB Mic";
  return d;
}

TEST(VoiceMicrophoneSourceTest, ConstructionErrors) {
  testing::ServerFixture f;
  FakeInputs inputs;
  // A status other than 0 makes open fail before any format counts, and the same number has to
  // come back as native_code.
  inputs.status = -10851;
  EXPECT_EQ(MicrophoneSource::open(device(), inputs, f.queue).error(),
            (protocol::HelperError{.code = "device_not_found", .message = "usb-mic", .domain = "CoreAudio",
                                   .native_code = -10851}));
  inputs.status = 0;
  // With the status back at 0, only the format can refuse the open. A rate of 0 and a channel
  // count of 0 are tried apart, so a check of just one of them would be caught.
  for (const AudioFormat format : {AudioFormat{0, 1}, AudioFormat{48000, 0}}) {
    inputs.format = format;
    EXPECT_EQ(MicrophoneSource::open(device(), inputs, f.queue).error(),
              (protocol::HelperError{.code = "no_input_device", .message = "input device USB Mic reports no usable format"}));
  }
}

TEST(VoiceMicrophoneSourceTest, StartFailureAndConfigurationChanges) {
  testing::ServerFixture f;
  FakeInputs inputs;
  auto source = *MicrophoneSource::open(device(), inputs, f.queue);
  // The failure is planted after open because open is what creates the fake input; back() is the
  // input made for this source. The expected error keeps the platform's domain and code and puts
  // "start audio engine: " before its message.
  inputs.opened.back()->start_failure = platform::PlatformError{"busy", "PulseAudio", 12};
  EXPECT_EQ(source->start(nullptr, nullptr, nullptr).error(),
            (protocol::HelperError{.code = "native", .message = "start audio engine: busy", .domain = "PulseAudio",
                                   .native_code = 12}));
  source->stop();  // harmless after a failed start
  source->stop();

  auto running = *MicrophoneSource::open(device(), inputs, f.queue);
  FakeInput* input = inputs.opened.back();
  std::vector<protocol::HelperError> failures;
  // Buffers are ignored and there is no end callback, so failures is the only thing this source
  // can change here.
  ASSERT_TRUE(running->start([](platform::AudioBufferPtr) {}, nullptr,
                             [&](protocol::HelperError e) { failures.push_back(std::move(e)); }));
  input->change_fn();  // still running: nothing
  f.queue.run_ready();
  EXPECT_TRUE(failures.empty());
  input->is_running = false;
  // The join guarantees that the notification has been delivered in full before the next check. A
  // list that is still empty then shows that the report was queued and not made on the calling
  // thread.
  std::thread(input->change_fn).join();  // from the input's thread; reported on the main queue
  EXPECT_TRUE(failures.empty());
  f.queue.run_ready();
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0], (protocol::HelperError{.code = "native",
                                                .message = "audio input configuration changed; capture stopped",
                                                .domain = "AVFAudio"}));
  // After stop a further change has to stay silent. The input still counts as not running, so it
  // is the stop alone that keeps the count at 1.
  running->stop();
  input->change_fn();
  f.queue.run_ready();
  EXPECT_EQ(failures.size(), 1u);
}

TEST(VoiceMicrophoneSourceTest, PulseAudioPipeSource) {
  testing::PulseDaemon daemon;
  ASSERT_TRUE(daemon.running());
  platform::SteadyClock clock;
  platform::MainQueue queue(clock);
  platform::PulseAudioInput inputs;
  devices::InputDeviceInfo mic = device();
  mic.uid = "mic";
  mic.name = "mic";
  auto missing = device();
  missing.uid = "no-such-source";
  EXPECT_EQ(MicrophoneSource::open(missing, inputs, queue).error().code, "device_not_found");

  auto source = MicrophoneSource::open(mic, inputs, queue);
  ASSERT_TRUE(source) << source.error().message;
  EXPECT_EQ((*source)->format(), (AudioFormat{16000, 1, SampleFormat::Float32}));
  // Guards frames, peak and told, which the buffer callback changes. The test thread reads none of
  // them and learns of the result through the future of heard.
  std::mutex mu;
  std::size_t frames = 0;
  float peak = 0;
  std::promise<void> heard;
  bool told = false;
  std::vector<protocol::HelperError> failures;
  std::optional<bool> failed_on_main;
  ASSERT_TRUE((*source)->start(
      [&](platform::AudioBufferPtr buffer) {
        std::lock_guard lock(mu);
        EXPECT_EQ(buffer->format(), (AudioFormat{16000, 1, SampleFormat::Float32}));
        frames += buffer->frame_length();
        for (std::uint32_t i = 0; i < buffer->frame_length(); ++i) peak = std::max(peak, std::abs(buffer->float_channel(0)[i]));
        // 16000 frames are one second at 16000 Hz, and the peak shows that sound arrived and not
        // mere silence. told is needed because set_value throws when a promise is set a second
        // time.
        if (frames >= 16000 && peak > 0.01f && !told) {
          told = true;
          heard.set_value();
        }
      },
      nullptr,
      [&](protocol::HelperError e) {
        // Stopping the queue from the callback is what lets queue.run() below return as soon as
        // the failure is reported.
        failed_on_main = queue.on_main_thread();
        failures.push_back(std::move(e));
        queue.stop();
      }));
  // The recording into the pipe source's FIFO, in the background.
  std::ifstream raw("/usr/share/pocketsphinx/test/data/goforward.raw", std::ios::binary);
  const std::string audio((std::istreambuf_iterator<char>(raw)), std::istreambuf_iterator<char>());
  // At two bytes a sample, 32000 bytes are the 16000 frames the buffer callback waits for. A
  // recording that cannot be read gives an empty string and ends the test here, before a thread
  // exists that would need joining.
  ASSERT_GT(audio.size(), 32000u);
  // Opening a FIFO for writing blocks until it has a reader, and writing blocks while it is full,
  // so this cannot run on the test's own thread.
  std::thread writer([&] {
    const int fd = ::open(daemon.fifo().c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return;
    std::size_t done = 0;
    // write may take only part of what it is given, so each round goes on from done. An error ends
    // the loop quietly.
    while (done < audio.size()) {
      const ssize_t n = ::write(fd, audio.data() + done, audio.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    ::close(fd);
  });
  ASSERT_EQ(heard.get_future().wait_for(std::chrono::minutes(1)), std::future_status::ready);
  // Joined before the module is unloaded, as a write to a FIFO that has lost its reader raises
  // SIGPIPE.
  writer.join();
  // The source goes away under the running stream: one failure, on the main thread.
  ASSERT_TRUE(daemon.pactl("unload-module module-pipe-source"));
  // A limit for the run below: without a failure report the queue stops after a minute and the
  // count of failures fails the test, which would otherwise hang.
  queue.post_after(std::chrono::minutes(1), [&] { queue.stop(); });
  queue.run();
  ASSERT_EQ(failures.size(), 1u);
  // The optional tells three outcomes apart: on the main thread, on another thread, and never
  // called, which is also unequal to true.
  EXPECT_EQ(failed_on_main, true);
  EXPECT_EQ(failures[0], (protocol::HelperError{.code = "native",
                                                .message = "audio input configuration changed; capture stopped",
                                                .domain = "AVFAudio"}));
  (*source)->stop();
  (*source)->stop();
}

}  // namespace
}  // namespace zintu::voice::audio::microphone_source_test
