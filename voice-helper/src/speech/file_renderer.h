#pragma once
// Rendering text into a WAV or CAF file: each rendering on a synthesiser of
// its own, its buffers written as they come, the answer given once it ends.
// Main thread only; buffers come to it through the main queue.

#include <list>
#include <memory>
#include <string>

#include "platform/audio_file.h"
#include "platform/main_queue.h"
#include "platform/speech_synthesizer.h"
#include "protocol/server.h"
#include "speech/speech_params.h"

namespace zintu::voice::speech {

struct RendererServices {
  platform::SynthesizerSeam& synthesizers;
  platform::AudioFileWriterSeam& writers;
  platform::MainQueue& main_queue;
};

class FileRenderer : public std::enable_shared_from_this<FileRenderer> {
 public:
  using Active = std::list<std::shared_ptr<FileRenderer>>;

  //! Starts rendering into `path`; `active` keeps the renderer until it has
  //! answered `reply`. The services and `active` must outlive the rendering.
  static void start(const SpeechParams& params, std::string path, bool wav, protocol::Completion reply,
                    RendererServices services, Active& active);

  //! Gives the rendering up unanswered (the helper is exiting): the file it
  //! has begun is removed, so that no half-written file, whose header would
  //! not count what was written, is left as if it were done.
  void abandon();

 private:
  FileRenderer(std::string path, bool wav, protocol::Completion reply, std::string voice_id,
               RendererServices services, Active& active);
  void handle(const platform::AudioBufferPtr& buffer);
  void finish(protocol::Reply result);
  std::string file_name() const;

  const std::string path_;
  const bool wav_;
  const protocol::Completion reply_;
  const std::string voice_id_;
  const RendererServices services_;
  Active& active_;
  std::unique_ptr<platform::Synthesizer> synthesizer_;
  std::unique_ptr<platform::AudioFileWriter> file_;
  std::int64_t frames_ = 0;
  double sample_rate_ = 0;
  std::int64_t channels_ = 0;
  bool done_ = false;
};

}  // namespace zintu::voice::speech
