/*
 * Turns the system's device records into a filtered, sorted list that serves both the lookup by
 * uid and the "devices.list" op. The default device is fetched separately and matched by id, and
 * transport codes become text through ICU.
 */
#include "devices/devices.h"

#include <unicode/uchar.h>
#include <unicode/ucnv.h>
#include <unicode/ustring.h>

#include <algorithm>

#include "text/locale.h"

namespace zintu::voice::devices {

nlohmann::json InputDeviceInfo::json() const {
  nlohmann::json out{{"uid", uid},
                     {"name", name},
                     {"input_channels", input_channels},
                     {"sample_rate", sample_rate},
                     {"is_default", is_default}};
  // Absent values are left out of the object, not written as null.
  if (manufacturer) out["manufacturer"] = *manufacturer;
  if (transport) out["transport"] = *transport;
  return out;
}

std::optional<std::uint32_t> default_input_device_id(platform::AudioDeviceSeam& devices) {
  const auto id = devices.default_input_device();
  // An id of 0 counts as having no default device.
  if (!id || *id == 0) return std::nullopt;
  return id;
}

std::vector<InputDeviceInfo> list_input_devices(DeviceServices services) {
  const auto records = services.devices.devices();
  if (!records) return {};
  const auto default_id = default_input_device_id(services.devices);
  std::vector<InputDeviceInfo> out;
  for (const platform::AudioDeviceRecord& record : *records) {
    if (!record.input_channels || *record.input_channels < 1) continue;  // output-only devices drop out
    // Without a uid a device could not be found again by find_input_device.
    if (!record.uid) continue;
    InputDeviceInfo info;
    info.id = record.id;
    info.uid = *record.uid;
    info.name = record.name.value_or(*record.uid);
    info.manufacturer = record.manufacturer;
    info.input_channels = *record.input_channels;
    // A rate of 0 means the system gave none; a missing name falls back to the uid above.
    info.sample_rate = record.sample_rate.value_or(0);
    if (record.transport) info.transport = four_cc(*record.transport);
    info.is_default = default_id && *default_id == record.id;
    out.push_back(std::move(info));
  }
  const text::CaseInsensitiveCollator collator(text::make_locale(services.locale.current_locale()));
  // The default flag outranks the name, and devices whose names compare equal keep the system's
  // order.
  std::stable_sort(out.begin(), out.end(), [&collator](const InputDeviceInfo& a, const InputDeviceInfo& b) {
    if (a.is_default != b.is_default) return a.is_default;
    return collator.compare(a.name, b.name) < 0;
  });
  return out;
}

std::optional<InputDeviceInfo> find_input_device(DeviceServices services, std::string_view uid) {
  for (InputDeviceInfo& device : list_input_devices(services)) {
    if (device.uid == uid) return std::move(device);
  }
  return std::nullopt;
}

std::string four_cc(std::uint32_t code) {
  // 0x75736220 splits into 75 73 62 20, which reads "usb " and is trimmed to "usb".
  const char bytes[4] = {static_cast<char>(code >> 24), static_cast<char>(code >> 16), static_cast<char>(code >> 8),
                         static_cast<char>(code)};
  UErrorCode status = U_ZERO_ERROR;
  UConverter* roman = ucnv_open("macintosh", &status);
  if (U_FAILURE(status)) return "";
  UChar units[8];
  const int32_t length = ucnv_toUChars(roman, units, 8, bytes, 4, &status);
  // Closed before the status is checked, so a failed conversion does not leak the converter.
  ucnv_close(roman);
  if (U_FAILURE(status) || length < 0) return "";
  // The space separator category also covers the no-break space; line breaks are not trimmed.
  const auto blank = [&units](int32_t i) { return units[i] == u'\t' || u_charType(units[i]) == U_SPACE_SEPARATOR; };
  int32_t begin = 0, end = length;
  while (end > begin && blank(end - 1)) --end;
  while (begin < end && blank(begin)) ++begin;
  // Four characters of at most three UTF-8 bytes each need 12 bytes, so 32 is ample.
  char out[32];
  int32_t written = 0;
  UErrorCode utf8_status = U_ZERO_ERROR;
  u_strToUTF8(out, sizeof out, &written, units + begin, end - begin, &utf8_status);
  if (U_FAILURE(utf8_status)) return "";
  return std::string(out, static_cast<std::size_t>(written));
}

void register_device_ops(protocol::Server& server, DeviceServices services) {
  server.register_op("devices.list", [services](nlohmann::json, protocol::Completion complete) {
    // Starting from an explicit array makes an empty list serialise as [] and not null.
    nlohmann::json list = nlohmann::json::array();
    for (const InputDeviceInfo& device : list_input_devices(services)) list.push_back(device.json());
    complete(nlohmann::json{{"devices", std::move(list)}});
  });
}

}  // namespace zintu::voice::devices
