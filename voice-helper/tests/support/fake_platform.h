#pragma once
// Stand-ins for the platform seams in unit tests: a clock moved by hand,
// captured standard streams, and a process whose exit and parent watch are
// recorded instead of performed.

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <atomic>
#include <map>

#include "platform/audio_converter.h"
#include "platform/audio_devices.h"
#include "platform/audio_file.h"
#include "platform/audio_input.h"
#include "platform/consent.h"
#include "platform/locale_environment.h"
#include "platform/main_queue.h"
#include "platform/process.h"
#include "platform/sleeper.h"
#include "platform/speech_synthesizer.h"
#include "platform/speech_analyzer.h"
#include "platform/speech_recognizer.h"
#include "platform/streams.h"
#include "platform/tasks.h"
#include "program/program.h"
#include "protocol/server.h"

namespace zintu::voice::testing {

class ManualClock final : public platform::Clock {
 public:
  TimePoint now() const override {
    std::lock_guard lock(mu_);
    return now_;
  }
  void advance(std::chrono::nanoseconds by) {
    std::lock_guard lock(mu_);
    now_ += std::chrono::duration_cast<TimePoint::duration>(by);
  }

 private:
  mutable std::mutex mu_;
  TimePoint now_{};
};

class CapturedOutput final : public platform::OutputSink {
 public:
  void write_output(std::string_view bytes) override;
  void write_error(std::string_view bytes) override;
  std::string output() const;
  std::string error() const;
  //! Standard output split at line feeds; the text after the last is dropped.
  std::vector<std::string> output_lines() const;

 private:
  mutable std::mutex mu_;
  std::string output_;
  std::string error_;
};

class FakeProcess final : public platform::Process {
 public:
  std::int64_t pid() override { return 4242; }
  std::int64_t parent_pid() override { return parent; }
  void exit(int code) override {
    exits.push_back(code);
    if (on_exit) on_exit();
  }
  platform::OsVersion os_version() override { return version; }
  bool macos_26_or_later() override { return macos_26; }
  std::string bundle_identifier() override { return identifier; }
  std::unique_ptr<platform::ExitWatch> watch_exit(std::int64_t pid, std::function<void()> on_exit) override;

  std::int64_t parent = 77;
  platform::OsVersion version{6, 1, 0};
  bool macos_26 = false;
  std::string identifier = "dev.zintu.voice-helper";
  std::vector<int> exits;
  std::function<void()> on_exit;  // called at exit
  std::vector<std::int64_t> watched;
  std::function<void()> parent_exit;  // the watch's callback: call it to make the parent exit
};

//! Consents kept by the test; a request shows a "prompt" that the test
//! answers by calling `answer()`, from any thread.
class FakeConsent final : public platform::ConsentSeam {
 public:
  std::int64_t status(platform::ConsentKind kind) override;
  void request(platform::ConsentKind kind, std::function<void()> decided) override;
  void set(platform::ConsentKind kind, std::int64_t state);
  //! Decides the open prompt of `kind`: sets its state and calls back.
  void answer(platform::ConsentKind kind, std::int64_t state);
  int prompts(platform::ConsentKind kind);

 private:
  std::mutex mu_;
  std::map<platform::ConsentKind, std::int64_t> states_;
  std::map<platform::ConsentKind, std::function<void()>> open_;
  std::map<platform::ConsentKind, int> prompts_;
};

class FakeAudioDevices final : public platform::AudioDeviceSeam {
 public:
  std::optional<std::vector<platform::AudioDeviceRecord>> devices() override { return list; }
  std::optional<std::uint32_t> default_input_device() override { return default_id; }

  std::optional<std::vector<platform::AudioDeviceRecord>> list = std::vector<platform::AudioDeviceRecord>{};
  std::optional<std::uint32_t> default_id;
};

class FakeLocaleEnvironment final : public platform::LocaleEnvironment {
 public:
  std::string current_locale() override { return current; }
  std::vector<std::string> preferred_languages() override { return preferred; }

  std::string current = "en_US";
  std::vector<std::string> preferred{"en-US"};
};

//! A recognition the test drives: it records what the segment does and
//! reports what the test sends with report().
class FakeRecognitionTask final : public platform::RecognitionTask {
 public:
  void append(platform::AudioBufferPtr buffer) override;
  //! Blocks while `hold_delivery` is set (and neither the end nor a cancel came).
  void wait_for_room() override;
  //! Says the audio is taken at once, unless `hold_taken` is set: then take().
  void end_audio(std::function<void()> taken) override;
  void cancel() override;
  //! Reports as the platform would, from the calling thread.
  void report(platform::RecognitionReport report);
  //! Says that the last audio has been taken in.
  void take();
  //! Lets a delivery held in wait_for_room() go on.
  void release_delivery();

  std::mutex mu;
  platform::RecognitionOptions options;
  platform::RecognizerSeam::ReportFn on_report;
  std::condition_variable cv;
  std::vector<platform::AudioBufferPtr> appended;
  int ends = 0;
  int cancels = 0;
  bool hold_taken = false;
  std::function<void()> taken;
  bool hold_delivery = false;
  int waits = 0;  // wait_for_room() calls
};

//! Recognizers for the listed locales, each with the flags given.
class FakeRecognizer final : public platform::RecognizerSeam {
 public:
  std::vector<std::string> supported_locales() override { return supported; }
  std::optional<platform::RecognizerInfo> recognizer(const text::Locale& locale) override;
  std::shared_ptr<platform::RecognitionTask> start_task(const text::Locale& locale,
                                                        const platform::RecognitionOptions& options,
                                                        ReportFn on_report) override;

  std::vector<std::string> supported;
  std::map<std::string, platform::RecognizerInfo> made;  // by BCP-47 identifier
  std::vector<std::shared_ptr<FakeRecognitionTask>> tasks;  // every task started, in order
};

//! An analyzer session the test drives: results and the end of the sequence
//! go out through send() and end(); what it was given is recorded.
class FakeAnalyzerSession final : public platform::AnalyzerSession {
 public:
  std::optional<platform::AudioFormat> best_available_format() override { return format; }
  [[nodiscard]] std::expected<void, platform::PlatformError> start(std::shared_ptr<platform::AnalyzerInputStream> input) override;
  void read_results(std::function<void(platform::AnalyzerResult)> on_result,
                    std::function<void(std::optional<platform::PlatformError>)> on_end) override;
  [[nodiscard]] std::expected<void, platform::PlatformError> finalize_through_end_of_input() override;
  void cancel_and_finish_now() override;

  void send(std::string text, bool is_final) { on_result({std::move(text), is_final}); }
  void end(std::optional<platform::PlatformError> error = std::nullopt) { on_end(std::move(error)); }

  std::optional<platform::AudioFormat> format = platform::AudioFormat{16000, 1, platform::SampleFormat::Float32};
  std::optional<platform::PlatformError> start_failure;
  std::optional<platform::PlatformError> finalize_failure;
  std::shared_ptr<platform::AnalyzerInputStream> input;
  std::function<void(platform::AnalyzerResult)> on_result;
  std::function<void(std::optional<platform::PlatformError>)> on_end;
  std::atomic<int> finalizes{0};
  std::atomic<int> cancels{0};
};

class FakeSpeechAnalyzers final : public platform::SpeechAnalyzerSeam {
 public:
  std::shared_ptr<platform::AnalyzerSession> make(const text::Locale&) override { return sessions.emplace_back(std::make_shared<FakeAnalyzerSession>()); }
  //! The session the next make() hands out is prepared here.
  std::vector<std::shared_ptr<FakeAnalyzerSession>> sessions;
};

//! A clock that sleeping moves on: time passes only in sleep_for().
class VirtualSleeper final : public platform::Sleeper {
 public:
  platform::Clock::TimePoint now() override {
    std::lock_guard lock(mu_);
    return now_;
  }
  void sleep_for(std::chrono::nanoseconds duration) override {
    std::lock_guard lock(mu_);
    now_ += duration;
  }
  double seconds() {
    return std::chrono::duration<double>(now().time_since_epoch()).count();
  }

 private:
  std::mutex mu_;
  platform::Clock::TimePoint now_{};
};

//! Analyzer lists kept by the test; an installation moves the locale to the
//! installed list unless `failure` is set.
class FakeAnalyzerAssets final : public platform::AnalyzerAssetSeam {
 public:
  platform::AnalyzerLocaleLists locales() override;
  [[nodiscard]] std::expected<void, platform::PlatformError> install(const text::Locale& locale) override;

  std::mutex mu;
  platform::AnalyzerLocaleLists lists;
  std::optional<platform::PlatformError> failure;
  std::vector<std::string> installs;  // BCP-47 identifiers downloaded
};

//! Keeps each task until the test runs it with run_all() or run_next().
class DeferredTasks final : public platform::TaskRunner {
 public:
  void run(std::function<void()> task) override {
    std::lock_guard lock(mu_);
    tasks_.push_back(std::move(task));
  }
  //! Runs the oldest task kept; false when there is none.
  bool run_next() {
    std::function<void()> task;
    {
      std::lock_guard lock(mu_);
      if (tasks_.empty()) return false;
      task = std::move(tasks_.front());
      tasks_.erase(tasks_.begin());
    }
    task();
    return true;
  }
  void run_all() {
    while (run_next()) {
    }
  }

 private:
  std::mutex mu_;
  std::vector<std::function<void()>> tasks_;
};

//! Runs each task at once on the calling thread.
class InlineTasks final : public platform::TaskRunner {
 public:
  void run(std::function<void()> task) override { task(); }
};

//! An audio input the test drives: buffers and configuration changes go out
//! through the functions it was started with.
class FakeAudioInput final : public platform::AudioInput {
 public:
  platform::AudioFormat format() const override { return format_; }
  [[nodiscard]] std::expected<void, platform::PlatformError> start(BufferFn on_buffer, std::function<void()> on_change) override;
  bool running() const override { return is_running; }
  void stop() override;

  platform::AudioFormat format_{48000, 1, platform::SampleFormat::Float32};
  std::optional<platform::PlatformError> start_failure;
  BufferFn buffer_fn;
  std::function<void()> change_fn;
  std::atomic<bool> is_running{false};
  std::atomic<int> stops{0};
};

class FakeAudioInputs final : public platform::AudioInputSeam {
 public:
  [[nodiscard]] std::expected<std::unique_ptr<platform::AudioInput>, platform::DeviceSelectionFailed> open(
      std::uint32_t id, const std::string& uid) override;
  std::int64_t status = 0;
  platform::AudioFormat format{48000, 1, platform::SampleFormat::Float32};
  std::vector<FakeAudioInput*> opened;  // owned by their sources
};

//! Files of `frames` frames of `format`, every sample `value`, at any path
//! but those in `missing`.
class FakeAudioFiles final : public platform::AudioFileSeam {
 public:
  [[nodiscard]] std::expected<std::unique_ptr<platform::AudioFileReader>, platform::PlatformError> open(const std::string& path) override;
  platform::AudioFormat format{16000, 1, platform::SampleFormat::Float32};
  std::int64_t frames = 16000;
  float value = 0.25f;
  std::vector<std::string> opened;
};

//! Voices kept by the test.
class FakeVoices final : public platform::VoiceSeam {
 public:
  std::vector<platform::VoiceInfo> voices() override { return list; }
  std::optional<platform::VoiceInfo> voice_with_identifier(const std::string& identifier) override;
  std::optional<platform::VoiceInfo> voice_with_language(const std::optional<std::string>& language) override;
  std::string current_language_code() override { return current; }

  std::vector<platform::VoiceInfo> list;
  std::map<std::string, platform::VoiceInfo> by_language;  // the platform's own choices; "" for its default
  std::string current = "en-US";
};

//! A synthesiser the test drives: it records what it is asked and reports
//! what the test tells it to.
class FakeSynthesizer final : public platform::Synthesizer {
 public:
  void speak(platform::UtterancePtr utterance) override { spoken.push_back(std::move(utterance)); }
  void stop(platform::SpeechBoundary boundary) override { stops.push_back(boundary); }
  bool pause(platform::SpeechBoundary boundary) override {
    pauses.push_back(boundary);
    return will_pause;
  }
  bool resume() override { return will_resume; }
  void write(platform::UtterancePtr utterance, std::function<void(platform::AudioBufferPtr)> on_buffer) override {
    written.push_back(std::move(utterance));
    writers.push_back(std::move(on_buffer));
  }

  platform::SynthesizerReports reports;
  std::vector<platform::UtterancePtr> spoken;
  std::vector<platform::SpeechBoundary> stops;
  std::vector<platform::SpeechBoundary> pauses;
  bool will_pause = true;
  bool will_resume = true;
  std::vector<platform::UtterancePtr> written;
  std::vector<std::function<void(platform::AudioBufferPtr)>> writers;
};

class FakeSynthesizers final : public platform::SynthesizerSeam {
 public:
  std::unique_ptr<platform::Synthesizer> make(platform::SynthesizerReports reports) override {
    auto synthesizer = std::make_unique<FakeSynthesizer>();
    synthesizer->reports = std::move(reports);
    made.push_back(synthesizer.get());
    return synthesizer;
  }
  std::vector<FakeSynthesizer*> made;  // owned by their users
};

//! A server on the fakes. The test thread is the main thread: run() drives
//! the main queue by hand.
struct ServerFixture {
  ServerFixture();
  //! Runs the main queue until nothing is ready, then waits for the writes.
  void run();
  //! Handles `line` as read from standard input, then run().
  void handle(std::string_view line);
  //! The fakes as the program's platform.
  program::Platform platform();

  ManualClock clock;
  platform::MainQueue queue{clock};
  CapturedOutput output;
  FakeProcess process;
  FakeConsent consent;
  FakeAudioDevices audio_devices;
  FakeLocaleEnvironment locale_environment;
  FakeRecognizer recognizer;
  FakeAnalyzerAssets analyzer_assets;
  InlineTasks tasks;
  FakeSpeechAnalyzers analyzers;
  platform::SamplerateConverters converters;
  FakeAudioInputs audio_inputs;
  FakeAudioFiles audio_files;
  VirtualSleeper sleeper;
  FakeVoices voices;
  FakeSynthesizers synthesizers;
  platform::SndfileAudio audio_writers;
  //! The task runner platform() hands out: `tasks` unless a test sets another.
  platform::TaskRunner* task_runner = &tasks;
  std::shared_ptr<protocol::Server> server;
  //! Standard output when the process exited for the first time: what a
  //! real exit would have left written.
  std::optional<std::vector<std::string>> output_at_exit;
};

}  // namespace zintu::voice::testing
