/*
 * Writes the synthesised buffers of one utterance into an audio file and answers the request once.
 * Each buffer is posted to the main queue, where handle() creates the file at the first one with
 * frames, writes it and those that follow, and takes an empty buffer as the end. finish() answers
 * with the file's figures or an error and removes the renderer from the active list; abandon()
 * ends the work without an answer.
 */
#include "speech/file_renderer.h"

#include <sys/stat.h>
#include <unistd.h>

namespace zintu::voice::speech {

using protocol::HelperError;

FileRenderer::FileRenderer(std::string path, bool wav, protocol::Completion reply, std::string voice_id,
                           RendererServices services, Active& active)
    : path_(std::move(path)),
      wav_(wav),
      reply_(std::move(reply)),
      voice_id_(std::move(voice_id)),
      services_(services),
      active_(active) {}

void FileRenderer::start(const SpeechParams& params, std::string path, bool wav, protocol::Completion reply,
                         RendererServices services, Active& active) {
  auto renderer = std::shared_ptr<FileRenderer>(
      new FileRenderer(std::move(path), wav, std::move(reply), params.voice_id(), services, active));
  renderer->synthesizer_ = services.synthesizers.make({});
  // Listed before writing starts: the callback holds only a weak pointer, so without this entry
  // the renderer would be gone when start() returns and its buffers would be dropped.
  active.push_back(renderer);
  std::weak_ptr<FileRenderer> weak = renderer;
  platform::MainQueue& queue = services.main_queue;
  renderer->synthesizer_->write(params.make_utterance(), [weak, &queue](platform::AudioBufferPtr buffer) {
    queue.post([weak, buffer = std::move(buffer)] {
      if (const auto self = weak.lock()) self->handle(buffer);
    });
  });
}

// Shortens the path for error messages: "/tmp/out.wav" gives "out.wav", and a path without a slash
// is returned whole.
std::string FileRenderer::file_name() const {
  const std::size_t slash = path_.rfind('/');
  return slash == std::string::npos ? path_ : path_.substr(slash + 1);
}

void FileRenderer::handle(const platform::AudioBufferPtr& buffer) {
  if (done_) return;
  if (!buffer) {
    return finish(std::unexpected(
        HelperError{.code = "native", .message = "synthesizer produced a non-PCM buffer", .domain = "AVFAudio"}));
  }
  if (buffer->frame_length() > 0) {
    // The format is known only from the first buffer with frames, so the file is created here and
    // not in start(). A text that gives no audio therefore creates no file.
    if (!file_) {
      sample_rate_ = buffer->format().sample_rate;
      channels_ = buffer->format().channels;
      auto created = services_.writers.create(path_, buffer->format(), wav_);
      if (!created) {
        return finish(std::unexpected(HelperError{.code = "io",
                                                  .message = "create " + file_name() + ": " + created.error().description,
                                                  .domain = path_,
                                                  .native_code = created.error().code}));
      }
      file_ = std::move(*created);
    }
    if (auto written = file_->write(*buffer); !written) {
      return finish(std::unexpected(HelperError{.code = "io",
                                                .message = "write " + file_name() + ": " + written.error().description,
                                                .domain = path_,
                                                .native_code = written.error().code}));
    }
    frames_ += buffer->frame_length();
    return;
  }
  if (frames_ == 0) return finish(std::unexpected(HelperError::invalid("synthesizer produced no audio for this text")));
  file_.reset();  // closes and flushes it
  struct stat info {};
  // Measured after the file is closed, so that flushed data is counted. If stat fails, the answer
  // says 0 bytes but the rendering still succeeds.
  const std::int64_t bytes = ::stat(path_.c_str(), &info) == 0 ? static_cast<std::int64_t>(info.st_size) : 0;
  // The duration comes from the frames written: 48000 frames at 24000 Hz give 2.0 seconds. A rate
  // of 0 gives 0.0 and avoids the division.
  finish(nlohmann::json{{"path", path_},
                        {"bytes", bytes},
                        {"frames", frames_},
                        {"sample_rate", sample_rate_},
                        {"channels", channels_},
                        {"duration_seconds", sample_rate_ > 0 ? static_cast<double>(frames_) / sample_rate_ : 0.0},
                        {"voice", voice_id_}});
}

void FileRenderer::abandon() {
  if (done_) return;
  done_ = true;
  // With no open file this rendering has nothing to remove, and whatever else is at the path is
  // left alone.
  if (!file_) return;
  file_.reset();
  ::unlink(path_.c_str());
}

void FileRenderer::finish(protocol::Reply result) {
  if (done_) return;
  // Set first, so buffers still waiting in the main queue are ignored once the answer is given.
  done_ = true;
  file_.reset();
  reply_(std::move(result));
  const auto self = shared_from_this();  // the list may hold the last reference
  active_.remove(self);
}

}  // namespace zintu::voice::speech
