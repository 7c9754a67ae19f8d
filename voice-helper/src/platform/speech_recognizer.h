#pragma once
// The platform's speech recognizer: which locales it supports and, per
// locale, whether a recognizer can be made and what it reports of itself.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/audio_buffer.h"
#include "platform/audio_converter.h"
#include "platform/platform_error.h"
#include "text/locale.h"

namespace zintu::voice::platform {

struct RecognizerInfo {
  bool on_device = false;  // recognises without a server
  bool available = false;  // usable now
};

struct RecognitionOptions {
  bool on_device = false;  // recognition must stay on the device
  bool punctuation = false;
  std::vector<std::string> contextual;
};

//! One interim or final result: the best transcription's text and the
//! confidences of its segments.
struct RecognitionResult {
  std::string text;
  std::vector<float> segment_confidences;
  bool is_final = false;
};

//! What a running recognition reports, any number of times: a result, an
//! error, both or neither.
struct RecognitionReport {
  std::optional<RecognitionResult> result;
  std::optional<PlatformError> error;
};

//! One running recognition fed with buffers. append() and wait_for_room()
//! from any thread; end_audio() and cancel() from one thread.
class RecognitionTask {
 public:
  virtual ~RecognitionTask() = default;
  virtual void append(AudioBufferPtr buffer) = 0;
  //! Blocks while the recognition holds as much audio as it keeps waiting;
  //! returns at once after end_audio() or cancel().
  virtual void wait_for_room() {}
  //! No more audio: the recognition is to give its final result. `taken`
  //! runs once, on a thread of the recognizer's, when every buffer appended
  //! before has been taken in (not when a cancel came first).
  virtual void end_audio(std::function<void()> taken) = 0;
  //! Stops recognising; reports may still be on their way.
  virtual void cancel() = 0;
};

class RecognizerSeam {
 public:
  using ReportFn = std::function<void(RecognitionReport)>;
  virtual ~RecognizerSeam() = default;
  //! The supported locales' identifiers, as the platform lists them.
  virtual std::vector<std::string> supported_locales() = 0;
  //! A recognizer for `locale`, or nothing when the platform makes none.
  virtual std::optional<RecognizerInfo> recognizer(const text::Locale& locale) = 0;
  //! Starts recognising `locale` (which has a recognizer); `on_report` runs
  //! on a thread of the recognizer's.
  virtual std::shared_ptr<RecognitionTask> start_task(const text::Locale& locale, const RecognitionOptions& options,
                                                      ReportFn on_report) = 0;
};

struct DecoderPool;

//! The pocketsphinx models installed under one folder: a model "en-us" is the
//! folder "en-us" holding its acoustic model "en-us/" (with "mdef"), its
//! language model "en-us.lm.bin" and its dictionary "cmudict-en-us.dict".
//! Each model recognises its locale on the device and is always available.
//! A task decodes on a "recognizer" thread of its own, from audio converted to
//! 16 kHz mono 16-bit, as pocketsphinx's own tool does: the audio is cut into
//! utterances where the decoder's voice activity detection hears speech end,
//! so that a recording of any length is decoded in bounded memory. After each
//! buffer the text so far (the utterances' texts and the current hypothesis,
//! joined by spaces) is a partial result; at the end of audio the whole text
//! is the final one, whose segment confidences are the words' posterior
//! probabilities. A task keeps at most kMaxPendingBuffers buffers waiting
//! (wait_for_room() holds a file back). Contextual strings and punctuation
//! are not used. Its errors have the domain "pocketsphinx". Loaded decoders
//! are kept for the next task (loading the model takes a good part of a
//! second); each task starts from the model's own cepstral mean, so that one
//! recording gives one text whatever was recognised before it.
class PocketsphinxModels final : public RecognizerSeam {
 public:
  static constexpr std::string_view kDefaultRoot = "/usr/share/pocketsphinx/model";
  //! Buffers a task holds before wait_for_room() blocks (a file's are 100 ms).
  static constexpr std::size_t kMaxPendingBuffers = 16;

  struct Model {
    text::Locale locale;
    std::string acoustic_model;  // folder
    std::string language_model;  // file
    std::string dictionary;      // file
  };

  //! `converters` must outlive every task.
  explicit PocketsphinxModels(AudioConverterSeam& converters, std::string root = std::string(kDefaultRoot));

  std::vector<std::string> supported_locales() override;
  std::optional<RecognizerInfo> recognizer(const text::Locale& locale) override;
  std::shared_ptr<RecognitionTask> start_task(const text::Locale& locale, const RecognitionOptions& options,
                                              ReportFn on_report) override;

  //! The installed models, read afresh.
  std::vector<Model> models() const;
  //! The model of `locale`, if one is installed.
  std::optional<Model> model_for(const text::Locale& locale) const;

 private:
  AudioConverterSeam& converters_;
  const std::string root_;
  const std::shared_ptr<DecoderPool> pool_;  // shared with the tasks
};

}  // namespace zintu::voice::platform
