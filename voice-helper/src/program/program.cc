/*
 * Wires the ops to the server at start: two small handlers defined here, then the op families,
 * each given just the platform services it needs. The handlers are stored in the server and run
 * later on its main queue, so what they capture has to stay valid until then.
 */
#include "program/program.h"

#include "authorization/authorization.h"
#include "capture/capture_ops.h"
#include "devices/devices.h"
#include "locales/locale_ops.h"
#include "protocol/constants.h"
#include "speech/speech_ops.h"
#include "speech/voices.h"

namespace zintu::voice::program {

std::string os_version_string(const platform::OsVersion& version) {
  return std::to_string(version.major) + "." + std::to_string(version.minor) + "." + std::to_string(version.patch);
}

nlohmann::json hello_result(platform::Process& process) {
  return {
      {"protocol", protocol::kProtocolVersion},
      {"version", protocol::kHelperVersion},
      {"pid", process.pid()},
      {"os_version", os_version_string(process.os_version())},
      {"speech_analyzer", process.macos_26_or_later()},
      {"bundle_id", process.bundle_identifier()},
  };
}

void register_ops(protocol::Server& server, Platform platform) {
  // Captures the process service itself, not the `platform` parameter, which is gone when this
  // function returns.
  server.register_op("hello", [&process = platform.process](nlohmann::json, protocol::Completion complete) {
    complete(hello_result(process));
  });
  // The handler is stored inside the server, so a shared pointer captured here would be a cycle
  // that keeps the server alive. The server must already be owned by a shared_ptr, as
  // Server::create() arranges; otherwise this pointer is empty and "shutdown" would reply without
  // stopping anything.
  std::weak_ptr<protocol::Server> weak = server.weak_from_this();
  server.register_op("shutdown", [weak](nlohmann::json, protocol::Completion complete) {
    // The completion just posts the reply; calling shutdown() directly after it would end the
    // process with that reply still waiting.
    complete(nlohmann::json::object());
    // Behind the reply's task on the main queue, so the reply is written first.
    if (const auto server = weak.lock()) {
      server->main_queue().post([weak] {
        if (const auto alive = weak.lock()) alive->shutdown(0);
      });
    }
  });
  authorization::register_authorization_ops(server, platform.consent);
  devices::register_device_ops(server, {platform.audio_devices, platform.locale_environment});
  const locales::LocaleServices locale_services{platform.process, platform.locale_environment, platform.recognizer,
                                                platform.analyzer_assets};
  locales::register_locale_ops(server, locale_services, platform.tasks);
  speech::register_voice_ops(server, platform.voices);
  capture::register_capture_ops(
      server, {server.main_queue(),
               platform.tasks,
               platform.process,
               platform.consent,
               {platform.audio_devices, platform.locale_environment},
               locale_services,
               platform.recognizer,
               {platform.speech_analyzers, platform.converters, server.main_queue(), platform.tasks},
               platform.audio_inputs,
               {platform.audio_files, server.main_queue(), platform.tasks, platform.sleeper}});
  speech::register_speech_ops(server, {platform.voices, platform.synthesizers, platform.audio_writers});
}

}  // namespace zintu::voice::program
