#pragma once
// The system's audio devices, as the audio object system reports them: one
// record per device with each property that could be read.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zintu::voice::platform {

struct AudioDeviceRecord {
  std::uint32_t id = 0;
  //! Input channels of its input stream configuration; nothing when that
  //! configuration cannot be read.
  std::optional<std::int64_t> input_channels;
  std::optional<std::string> uid;
  std::optional<std::string> name;
  std::optional<std::string> manufacturer;
  std::optional<double> sample_rate;
  std::optional<std::uint32_t> transport;  // a four-character code
};

class AudioDeviceSeam {
 public:
  virtual ~AudioDeviceSeam() = default;
  //! Every device in the system's order; nothing when the list cannot be read.
  //! Any thread.
  virtual std::optional<std::vector<AudioDeviceRecord>> devices() = 0;
  //! The default input device's id; nothing (or 0) when there is none. Any thread.
  virtual std::optional<std::uint32_t> default_input_device() = 0;
};

//! PulseAudio's sources, through the server that PULSE_SERVER (or the usual
//! places) names, asked afresh on every call. A device is a source: its name
//! is the uid, its description the name, its "device.vendor.name" the
//! manufacturer, its sample format's channels and rate; its
//! "device.bus" packed into a four-character code, padded with spaces, is the
//! transport. Ids are the source indexes plus one, since 0 means no device.
//! Monitors of outputs are not input devices: they report no input channel.
//! No reachable server reads as no device list.
class PulseAudioDevices final : public AudioDeviceSeam {
 public:
  std::optional<std::vector<AudioDeviceRecord>> devices() override;
  std::optional<std::uint32_t> default_input_device() override;
};

//! The first four bytes of `text`, padded with spaces, as a code whose most
//! significant byte is the first.
std::uint32_t pack_four_char_code(std::string_view text);

}  // namespace zintu::voice::platform
