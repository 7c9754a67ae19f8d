// Input devices from the fake device seam: what is listed, in which order,
// and how each is written.

#include <gtest/gtest.h>

#include "devices/devices.h"
#include "platform/audio_devices.h"
#include "support/fake_platform.h"

namespace zintu::voice::devices::devices_test {
namespace {

using platform::AudioDeviceRecord;
using testing::ServerFixture;

// Checks which device records are listed as inputs, in what order, and how the devices.list op
// writes them. Records built by device() are placed in the fixture's fake audio_devices, which
// services() passes to the code under test together with the fake locale environment. Listing and
// lookup are called directly, while the op is driven through a request line and its output.
// Registration comes before the fake is filled, so the op has to read the devices when a request
// arrives.
AudioDeviceRecord device(std::uint32_t id, std::string uid, std::optional<std::string> name,
                         std::optional<std::int64_t> channels = 1) {
  AudioDeviceRecord r;
  r.id = id;
  r.uid = std::move(uid);
  r.name = std::move(name);
  r.input_channels = channels;
  return r;
}

std::vector<std::string> uids(const std::vector<InputDeviceInfo>& list) {
  std::vector<std::string> out;
  for (const auto& d : list) out.push_back(d.uid);
  return out;
}

struct Fixture : ServerFixture {
  DeviceServices services() { return {audio_devices, locale_environment}; }
};

TEST(VoiceDevicesTest, DefaultFirstThenByNameIgnoringCase) {
  Fixture f;
  auto no_uid = device(9, "", "nameless uid");
  // The helper takes a plain string, so an absent uid, as distinct from an empty one, has to be
  // set afterwards. Such a record is left out of the list.
  no_uid.uid.reset();
  f.audio_devices.list = std::vector<AudioDeviceRecord>{
      device(1, "c", "c mic"),
      device(2, "zz", "Zed"),
      device(3, "b", "B Mic"),
      device(4, "out", "a speaker", 0),               // output only
      device(5, "broken", "a broken", std::nullopt),  // configuration unreadable
      device(6, "a", "a mic"),
      device(7, "upper", "SAME name"),
      device(8, "lower", "same name"),
      no_uid,
      device(10, "unnamed-uid", std::nullopt, 2),
  };
  f.audio_devices.default_id = 2;
  // Zed would sort last by name but leads as the default. "SAME name" and "same name" tie without
  // case, and "upper" still precedes "lower", so ties are not broken by uid. The unnamed device
  // sorts under its uid, between "same name" and "Zed".
  EXPECT_EQ(uids(list_input_devices(f.services())),
            (std::vector<std::string>{"zz", "a", "b", "c", "upper", "lower", "unnamed-uid"}));
  // Without a default (none, or 0) all are sorted by name.
  for (const std::optional<std::uint32_t> none : {std::optional<std::uint32_t>(), std::optional<std::uint32_t>(0)}) {
    f.audio_devices.default_id = none;
    const auto list = list_input_devices(f.services());
    EXPECT_EQ(uids(list), (std::vector<std::string>{"a", "b", "c", "upper", "lower", "unnamed-uid", "zz"}));
    EXPECT_TRUE(std::none_of(list.begin(), list.end(), [](const auto& d) { return d.is_default; }));
  }
  // Lookup compares the uid exactly; ignoring case applies to sorting by name only.
  EXPECT_EQ(find_input_device(f.services(), "upper")->id, 7u);
  EXPECT_FALSE(find_input_device(f.services(), "UPPER"));
  // An absent list of records, as opposed to an empty one, also yields an empty result.
  f.audio_devices.list.reset();
  EXPECT_TRUE(list_input_devices(f.services()).empty());
}

TEST(VoiceDevicesTest, FourCharacterCodes) {
  struct Case {
    std::uint32_t code;
    std::string_view want;
  };
  // Blanks are trimmed at both ends, but NUL bytes are not blanks: code 0 stays four NULs, and the
  // explicit length 4 keeps the expected view from ending at the first one.
  const Case cases[] = {
      {platform::pack_four_char_code("bltn"), "bltn"},
      {platform::pack_four_char_code("usb"), "usb"},
      {platform::pack_four_char_code(" \tx "), "x"},
      {0, std::string_view("\0\0\0\0", 4)},
      {0xCA41CA20u, "A"},           // Mac OS Roman 0xCA is a no-break space: trimmed
      {0x8A8E2020u, "\xC3\xA4\xC3\xA9"},  // ä é
  };
  for (const Case& c : cases) EXPECT_EQ(four_cc(c.code), c.want) << c.code;
}

TEST(VoiceDevicesTest, DevicesListWritesEachDevice) {
  Fixture f;
  register_device_ops(*f.server, f.services());
  auto full = device(3, "usb-1", "USB Mic", 2);
  full.manufacturer = "Maker";
  full.sample_rate = 48000;
  full.transport = platform::pack_four_char_code("usb ");
  // With no name the uid is written as the name, a missing sample rate becomes 0, and the
  // manufacturer and transport keys are omitted.
  auto bare = device(4, "builtin", std::nullopt);
  f.audio_devices.list = std::vector<AudioDeviceRecord>{bare, full};
  f.audio_devices.default_id = 4;
  f.handle(R"({"id":1,"op":"devices.list"})");
  EXPECT_EQ(f.output.output(),
            "{\"id\":1,\"ok\":true,\"result\":{\"devices\":["
            "{\"input_channels\":1,\"is_default\":true,\"name\":\"builtin\",\"sample_rate\":0,\"uid\":\"builtin\"},"
            "{\"input_channels\":2,\"is_default\":false,\"manufacturer\":\"Maker\",\"name\":\"USB Mic\","
            "\"sample_rate\":48000,\"transport\":\"usb\",\"uid\":\"usb-1\"}]}}\n");
  Fixture none;
  register_device_ops(*none.server, none.services());
  // An absent list is answered as a success with an empty array, not as an error.
  none.audio_devices.list.reset();
  none.handle(R"({"id":2,"op":"devices.list"})");
  EXPECT_EQ(none.output.output(), "{\"id\":2,\"ok\":true,\"result\":{\"devices\":[]}}\n");
}

}  // namespace
}  // namespace zintu::voice::devices::devices_test
