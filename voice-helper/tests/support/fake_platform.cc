/*
 * Gives unit tests a platform they script by hand: calls are recorded or answered from values the
 * test has set, and many callbacks are kept until the test fires them. Where a fake guards its
 * state with a mutex, it calls back only after letting go of it, so that the callback may use the
 * fake again. ServerFixture joins the fakes to a real server: handle() passes a line in, then
 * run() drains the main queue and flushes the output, after which the captured lines can be read.
 */
#include "support/fake_platform.h"

namespace zintu::voice::testing {

void CapturedOutput::write_output(std::string_view bytes) {
  std::lock_guard lock(mu_);
  output_ += bytes;
}

void CapturedOutput::write_error(std::string_view bytes) {
  std::lock_guard lock(mu_);
  error_ += bytes;
}

std::string CapturedOutput::output() const {
  std::lock_guard lock(mu_);
  return output_;
}

std::string CapturedOutput::error() const {
  std::lock_guard lock(mu_);
  return error_;
}

// Works on a copy, so writers are not held up. An unfinished line is left out until its line feed
// arrives: "a\n\nb" gives "a" and an empty line, but not "b".
std::vector<std::string> CapturedOutput::output_lines() const {
  std::vector<std::string> lines;
  const std::string text = output();
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(text.substr(start, end - start));
  }
  return lines;
}

// All watched ids are kept, but only the latest callback. Dropping the returned watch does not
// clear it, so a test can still fire it.
std::unique_ptr<platform::ExitWatch> FakeProcess::watch_exit(std::int64_t pid, std::function<void()> on_exit) {
  watched.push_back(pid);
  parent_exit = std::move(on_exit);
  return std::make_unique<platform::ExitWatch>();
}

std::int64_t FakeConsent::status(platform::ConsentKind kind) {
  std::lock_guard lock(mu_);
  // A kind that was never set gets an entry here and reads as 0.
  return states_[kind];
}

void FakeConsent::request(platform::ConsentKind kind, std::function<void()> decided) {
  std::lock_guard lock(mu_);
  ++prompts_[kind];
  // A second request for the same kind counts as another prompt and replaces the callback of the
  // first.
  open_[kind] = std::move(decided);
}

// Changes the state without calling back, so an open prompt stays open.
void FakeConsent::set(platform::ConsentKind kind, std::int64_t state) {
  std::lock_guard lock(mu_);
  states_[kind] = state;
}

void FakeConsent::answer(platform::ConsentKind kind, std::int64_t state) {
  std::function<void()> decided;
  {
    std::lock_guard lock(mu_);
    states_[kind] = state;
    // The callback is taken out under the lock but called after it, since it may well ask for
    // status() and the mutex cannot be locked twice by one thread. With no prompt open it is
    // empty, and only the state changes.
    decided = std::move(open_[kind]);
    open_.erase(kind);
  }
  if (decided) decided();
}

int FakeConsent::prompts(platform::ConsentKind kind) {
  std::lock_guard lock(mu_);
  return prompts_[kind];
}

std::optional<platform::RecognizerInfo> FakeRecognizer::recognizer(const text::Locale& locale) {
  // The keys are text and the request is a locale, so each key is parsed and compared instead of
  // looked up.
  for (const auto& [identifier, info] : made) {
    if (text::same_locale(text::make_locale(identifier), locale)) return info;
  }
  return std::nullopt;
}

void FakeRecognitionTask::append(platform::AudioBufferPtr buffer) {
  std::lock_guard lock(mu);
  appended.push_back(std::move(buffer));
}

void FakeRecognitionTask::wait_for_room() {
  std::unique_lock lock(mu);
  // Counted before blocking, so a test can see that a delivery has arrived while it is still held.
  ++waits;
  // The end of the audio or a cancel also lets the delivery go, so a held thread is not stuck when
  // the recognition is over.
  cv.wait(lock, [this] { return !hold_delivery || ends > 0 || cancels > 0; });
}

void FakeRecognitionTask::end_audio(std::function<void()> taken_fn) {
  {
    std::lock_guard lock(mu);
    ++ends;
    taken = std::move(taken_fn);
  }
  cv.notify_all();
  // Called outside the lock because take() locks the same mutex. A test that wants to hold the
  // callback sets the flag before the audio ends.
  if (!hold_taken) take();
}

void FakeRecognitionTask::take() {
  std::function<void()> fn;
  {
    std::lock_guard lock(mu);
    // Emptying the stored function makes it run at most once for each end of audio; a further
    // take() does nothing.
    fn = std::exchange(taken, nullptr);
  }
  if (fn) fn();
}

void FakeRecognitionTask::release_delivery() {
  {
    std::lock_guard lock(mu);
    hold_delivery = false;
  }
  cv.notify_all();
}

// Only counts and wakes a held delivery. No report follows unless the test sends one.
void FakeRecognitionTask::cancel() {
  {
    std::lock_guard lock(mu);
    ++cancels;
  }
  cv.notify_all();
}

void FakeRecognitionTask::report(platform::RecognitionReport report) { on_report(std::move(report)); }

std::shared_ptr<platform::RecognitionTask> FakeRecognizer::start_task(const text::Locale&,
                                                                      const platform::RecognitionOptions& options,
                                                                      ReportFn on_report) {
  auto task = std::make_shared<FakeRecognitionTask>();
  task->options = options;
  task->on_report = std::move(on_report);
  // The list shares ownership, so a test can still inspect a task or report on it after the
  // program has dropped it.
  tasks.push_back(task);
  return task;
}

std::expected<void, platform::PlatformError> FakeAnalyzerSession::start(
    std::shared_ptr<platform::AnalyzerInputStream> stream) {
  if (start_failure) return std::unexpected(*start_failure);
  input = std::move(stream);
  return {};
}

void FakeAnalyzerSession::read_results(std::function<void(platform::AnalyzerResult)> results,
                                       std::function<void(std::optional<platform::PlatformError>)> ended) {
  // send() and end() call these functions directly, so a test may use them only after the results
  // are being read.
  on_result = std::move(results);
  on_end = std::move(ended);
}

std::expected<void, platform::PlatformError> FakeAnalyzerSession::finalize_through_end_of_input() {
  // Failed attempts count too. Success does not end the results; the test does that with end().
  ++finalizes;
  if (finalize_failure) return std::unexpected(*finalize_failure);
  return {};
}

void FakeAnalyzerSession::cancel_and_finish_now() { ++cancels; }

platform::AnalyzerLocaleLists FakeAnalyzerAssets::locales() {
  std::lock_guard lock(mu);
  return lists;
}

std::expected<void, platform::PlatformError> FakeAnalyzerAssets::install(const text::Locale& locale) {
  std::lock_guard lock(mu);
  // Checked first, so a set failure also applies to a locale that is already installed.
  if (failure) return std::unexpected(*failure);
  const std::string identifier = text::bcp47(locale);
  for (const auto& id : lists.installed) {
    if (text::same_locale(text::make_locale(id), locale)) return {};  // nothing to install
  }
  installs.push_back(identifier);
  lists.installed.push_back(identifier);
  return {};
}

std::expected<void, platform::PlatformError> FakeAudioInput::start(BufferFn on_buffer, std::function<void()> on_change) {
  // A failed start keeps neither function and leaves the input not running.
  if (start_failure) return std::unexpected(*start_failure);
  buffer_fn = std::move(on_buffer);
  change_fn = std::move(on_change);
  is_running = true;
  return {};
}

void FakeAudioInput::stop() {
  // The functions stay in place, so a test can still send a buffer that arrives after the stop.
  is_running = false;
  ++stops;
}

std::expected<std::unique_ptr<platform::AudioInput>, platform::DeviceSelectionFailed> FakeAudioInputs::open(
    std::uint32_t, const std::string&) {
  // Any status other than 0 refuses every device with that number; the id and uid play no part.
  if (status != 0) return std::unexpected(platform::DeviceSelectionFailed{status});
  auto input = std::make_unique<FakeAudioInput>();
  input->format_ = format;
  opened.push_back(input.get());
  return input;
}

namespace {

class FakeReader final : public platform::AudioFileReader {
 public:
  FakeReader(platform::AudioFormat format, std::int64_t frames, float value)
      : format_(format), frames_(frames), value_(value) {}
  platform::AudioFormat processing_format() const override { return format_; }
  std::int64_t frame_position() const override { return position_; }
  std::int64_t length() const override { return frames_; }
  std::expected<void, platform::PlatformError> read(platform::AudioBuffer& buffer, std::uint32_t frames) override {
    // The smaller number is found in 64 bits before narrowing. With 16000 frames and reads of
    // 4096, three are full, the fourth gives 3712, and later ones succeed with a length of 0.
    const auto n = static_cast<std::uint32_t>(std::min<std::int64_t>(frames, frames_ - position_));
    for (std::uint32_t c = 0; c < format_.channels; ++c) {
      for (std::uint32_t f = 0; f < n; ++f) buffer.float_channel(c)[f] = value_;
    }
    buffer.set_frame_length(n);
    position_ += n;
    return {};
  }

 private:
  const platform::AudioFormat format_;
  const std::int64_t frames_;
  const float value_;
  std::int64_t position_ = 0;
};

}  // namespace

std::expected<std::unique_ptr<platform::AudioFileReader>, platform::PlatformError> FakeAudioFiles::open(
    const std::string& path) {
  opened.push_back(path);
  // No disk is touched. The reader copies the settings, so changing them later affects only files
  // opened afterwards.
  return std::make_unique<FakeReader>(format, frames, value);
}

std::optional<platform::VoiceInfo> FakeVoices::voice_with_identifier(const std::string& identifier) {
  for (const auto& v : list) {
    if (v.identifier == identifier) return v;
  }
  return std::nullopt;
}

std::optional<platform::VoiceInfo> FakeVoices::voice_with_language(const std::optional<std::string>& language) {
  // No language and an empty one share the key "", which holds the platform's default voice.
  const auto it = by_language.find(language.value_or(""));
  if (it == by_language.end()) return std::nullopt;
  return it->second;
}

// The queue, output and process are declared before the server, so they exist when it is created
// and outlive the fixture's hold on it.
ServerFixture::ServerFixture() : server(protocol::Server::create({queue, output, process})) {
  process.on_exit = [this] {
    // Only the first exit is captured; lines written later do not change it.
    if (!output_at_exit) output_at_exit = output.output_lines();
  };
}

void ServerFixture::run() {
  // The queue runs first because its tasks may write output; flushing before them would miss those
  // lines.
  queue.run_ready();
  server->flush();
}

program::Platform ServerFixture::platform() {
  // The task runner is read at this moment, so a test that wants another sets it before calling
  // this.
  return {process,   consent,    audio_devices, locale_environment, recognizer, analyzer_assets, *task_runner,
          analyzers, converters, audio_inputs,  audio_files,        sleeper,    voices,          synthesizers,
          audio_writers};
}

void ServerFixture::handle(std::string_view line) {
  server->handle(line);
  run();
}

}  // namespace zintu::voice::testing
