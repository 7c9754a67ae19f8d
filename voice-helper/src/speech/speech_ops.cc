/*
 * Binds speech requests to the code that carries them out: one controller is shared by the speak,
 * stop, pause and continue ops, and one set of running file renderings by the file op and a
 * shutdown hook. The handlers answer their requests themselves, except that a file request which
 * passes its checks hands its completion to the renderer. Handlers and hooks hold shared pointers,
 * so controller and set live as long as any of them does.
 */
#include "speech/speech_ops.h"

#include <sys/stat.h>
#include <unistd.h>

#include "protocol/params.h"
#include "speech/file_renderer.h"
#include "speech/speech_controller.h"
#include "speech/speech_params.h"

namespace zintu::voice::speech {
namespace {

using nlohmann::json;
using protocol::Completion;
using protocol::HelperError;

HelperError not_active(std::string message, std::int64_t id) {
  return HelperError{.code = "session_not_active", .message = std::move(message), .native_code = id};
}

// Clears the way for a new file at `path`: a regular file or a symbolic link
// there goes (the link itself, never its target). Anything else stays (a
// folder, a FIFO, a socket, a device node), and the creation of the file
// refuses it. Failures are left to the creation of the file.
void remove_file_at(const std::string& path) {
  struct stat info {};
  // lstat judges the link itself, so a link to a folder is removed as a link; stat would see the
  // folder and leave the link in place.
  if (::lstat(path.c_str(), &info) != 0 || !(S_ISREG(info.st_mode) || S_ISLNK(info.st_mode))) return;
  ::unlink(path.c_str());
}

}  // namespace

void register_speech_ops(protocol::Server& server, SpeechServices services) {
  auto controller = SpeechController::make(server, services.synthesizers, server.main_queue());
  auto active = std::make_shared<FileRenderer::Active>();
  server.on_shutdown().push_back([controller] { controller->shutdown(); });
  server.on_shutdown().push_back([active] {
    // The set is moved out before the loop, so a renderer that leaves the active set while being
    // abandoned cannot invalidate the iteration. clear() then gives the moved-from set a definite,
    // empty state.
    const FileRenderer::Active cut = std::move(*active);
    active->clear();
    for (const auto& renderer : cut) renderer->abandon();
  });
  platform::VoiceSeam& voices = services.voices;
  server.register_op("speech.speak", [controller, &voices](json params, Completion complete) {
    const auto id = protocol::param_int(params, "utterance");
    if (!id) return complete(std::unexpected(HelperError::invalid("utterance id required")));
    auto speech = make_speech_params(params, voices);
    if (!speech) return complete(std::unexpected(speech.error()));
    controller->speak(*id, *speech, protocol::param_bool(params, "interrupt") == true);
    // The reply follows the hand-over to the controller and does not wait for the speech to end.
    complete(json{{"voice", speech->voice_id()}});
  });
  server.register_op("speech.stop", [controller](json params, Completion complete) {
    const auto id = protocol::param_int(params, "utterance");
    // Without an id the stop covers everything and succeeds even when nothing was queued; with an
    // id, an utterance that is not found is an error.
    if (!id) {
      controller->stop_all(boundary(params));
      return complete(json::object());
    }
    if (controller->stop(*id, boundary(params))) return complete(json::object());
    complete(std::unexpected(not_active("utterance " + std::to_string(*id) + " is not queued or speaking", *id)));
  });
  server.register_op("speech.pause", [controller](json params, Completion complete) {
    const auto id = protocol::param_int(params, "utterance");
    if (controller->pause(id, boundary(params))) return complete(json::object());
    // The error carries 0 when the request named no utterance.
    complete(std::unexpected(not_active("utterance is not speaking", id.value_or(0))));
  });
  server.register_op("speech.continue", [controller](json params, Completion complete) {
    const auto id = protocol::param_int(params, "utterance");
    if (controller->resume(id)) return complete(json::object());
    complete(std::unexpected(not_active("utterance is not paused", id.value_or(0))));
  });
  server.register_op("speech.synthesize_file", [services, active, &queue = server.main_queue()](
                                                   json params, Completion complete) {
    const auto path = protocol::param_string(params, "path");
    if (!path || !path->starts_with("/")) return complete(std::unexpected(HelperError::invalid("path must be absolute")));
    if (protocol::holds_nul(*path)) return complete(std::unexpected(HelperError::invalid("path must not hold a NUL")));
    const std::string format = protocol::param_string(params, "format").value_or("wav");
    if (format != "wav" && format != "caf") {
      return complete(std::unexpected(HelperError::invalid("format must be wav or caf")));
    }
    auto speech = make_speech_params(params, services.voices);
    if (!speech) return complete(std::unexpected(speech.error()));
    // The old file goes only after every check above has passed, so a rejected request leaves it
    // untouched.
    remove_file_at(*path);
    FileRenderer::start(*speech, *path, format == "wav", std::move(complete),
                        {services.synthesizers, services.writers, queue}, *active);
  });
}

}  // namespace zintu::voice::speech
