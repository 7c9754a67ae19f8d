/*
 * Reads audio sources from a PulseAudio server by running its asynchronous API to completion on
 * the calling thread. Each public query opens its own connection, starts an operation, and turns
 * the loop until that operation ends; the callbacks fill a struct on the caller's stack through
 * the `data` pointer. No connection outlives its query, so there is no state shared between calls.
 * Both the list and the default lookup add one to the source index, which keeps their ids
 * comparable.
 */
#include "platform/audio_devices.h"

#include <pulse/pulseaudio.h>

#include <memory>

namespace zintu::voice::platform {
namespace {

// One blocking connection to the server, on the calling thread.
class PulseConnection {
 public:
  PulseConnection() : loop_(pa_mainloop_new()) {
    if (loop_ == nullptr) return;
    context_ = pa_context_new(pa_mainloop_get_api(loop_), "zintu-voice-helper");
    if (context_ == nullptr) return;
    // NOAUTOSPAWN makes a missing server a failure here, where the library could otherwise start
    // one.
    if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return;
    // Connecting proceeds just while the loop is turned. Each pass looks at the state first, then
    // blocks for the next event; a failed or terminated context ends the wait with `ready_` still
    // false.
    for (;;) {
      const pa_context_state_t state = pa_context_get_state(context_);
      if (state == PA_CONTEXT_READY) {
        ready_ = true;
        return;
      }
      if (!PA_CONTEXT_IS_GOOD(state)) return;
      if (pa_mainloop_iterate(loop_, 1, nullptr) < 0) return;
    }
  }
  ~PulseConnection() {
    if (context_ != nullptr) {
      // The context uses the loop's API, so it is disconnected and released before the loop is
      // freed.
      pa_context_disconnect(context_);
      pa_context_unref(context_);
    }
    if (loop_ != nullptr) pa_mainloop_free(loop_);
  }
  PulseConnection(const PulseConnection&) = delete;
  PulseConnection& operator=(const PulseConnection&) = delete;

  bool ready() const { return ready_; }
  pa_context* context() { return context_; }

  //! Runs the loop until `operation` is done; false when it failed to start
  //! or the connection broke.
  bool wait(pa_operation* operation) {
    if (operation == nullptr) return false;
    bool ok = true;
    while (pa_operation_get_state(operation) == PA_OPERATION_RUNNING) {
      if (pa_mainloop_iterate(loop_, 1, nullptr) < 0 || !PA_CONTEXT_IS_GOOD(pa_context_get_state(context_))) {
        ok = false;
        // Cancelling keeps the callback from running later with a pointer to a struct that the
        // caller has already left.
        pa_operation_cancel(operation);
        break;
      }
    }
    if (pa_operation_get_state(operation) != PA_OPERATION_DONE) ok = false;
    pa_operation_unref(operation);
    return ok;
  }

 private:
  pa_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  bool ready_ = false;
};

struct SourceList {
  std::vector<AudioDeviceRecord> records;
  bool failed = false;
};

void on_source(pa_context*, const pa_source_info* info, int eol, void* data) {
  auto* list = static_cast<SourceList*>(data);
  // `eol` is negative on an error, positive after the last entry, and zero when `info` holds a
  // source.
  if (eol < 0) list->failed = true;
  if (eol != 0 || info == nullptr) return;
  AudioDeviceRecord record;
  record.id = info->index + 1;
  // PA_INVALID_INDEX means that the source monitors no output, so it is a real input; a monitor
  // stays in the list with 0 channels.
  record.input_channels = info->monitor_of_sink == PA_INVALID_INDEX ? info->sample_spec.channels : 0;
  if (info->name != nullptr) record.uid = info->name;
  if (info->description != nullptr) record.name = info->description;
  if (const char* vendor = pa_proplist_gets(info->proplist, "device.vendor.name")) record.manufacturer = vendor;
  record.sample_rate = static_cast<double>(info->sample_spec.rate);
  if (const char* bus = pa_proplist_gets(info->proplist, PA_PROP_DEVICE_BUS)) record.transport = pack_four_char_code(bus);
  list->records.push_back(std::move(record));
}

struct DefaultSource {
  std::string name;
  std::optional<std::uint32_t> index;
};

void on_server(pa_context*, const pa_server_info* info, void* data) {
  if (info != nullptr && info->default_source_name != nullptr) {
    static_cast<DefaultSource*>(data)->name = info->default_source_name;
  }
}

void on_default_source(pa_context*, const pa_source_info* info, int eol, void* data) {
  if (eol == 0 && info != nullptr) static_cast<DefaultSource*>(data)->index = info->index + 1;
}

}  // namespace

std::uint32_t pack_four_char_code(std::string_view text) {
  std::uint32_t code = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    const unsigned char c = i < text.size() ? static_cast<unsigned char>(text[i]) : ' ';
    // Shifting puts the first byte on top: "pci" is padded to "pci " and gives 0x70636920.
    code = (code << 8) | c;
  }
  return code;
}

std::optional<std::vector<AudioDeviceRecord>> PulseAudioDevices::devices() {
  PulseConnection connection;
  if (!connection.ready()) return std::nullopt;
  SourceList list;
  // An operation can finish as done although the server reported an error through the callback, so
  // both are checked.
  if (!connection.wait(pa_context_get_source_info_list(connection.context(), on_source, &list)) || list.failed) {
    return std::nullopt;
  }
  return std::move(list.records);
}

std::optional<std::uint32_t> PulseAudioDevices::default_input_device() {
  PulseConnection connection;
  if (!connection.ready()) return std::nullopt;
  DefaultSource source;
  if (!connection.wait(pa_context_get_server_info(connection.context(), on_server, &source)) ||
      source.name.empty()) {
    return std::nullopt;
  }
  // The server information gives just a name, so a second request on the same connection finds the
  // index. If no source has that name, `index` stays empty and the result is nothing.
  if (!connection.wait(
          pa_context_get_source_info_by_name(connection.context(), source.name.c_str(), on_default_source, &source))) {
    return std::nullopt;
  }
  return source.index;
}

}  // namespace zintu::voice::platform
