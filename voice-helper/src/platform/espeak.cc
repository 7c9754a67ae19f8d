/*
 * Renders text to speech with espeak-ng and plays it through PulseAudio. All library calls run on
 * one engine thread, which initialises the library and then works through posted jobs in order.
 * Each synthesizer adds a player thread: speaking posts a rendering job, which queues samples and
 * word marks in shared state, and the player takes them up if that utterance is still the current
 * one. Stops and pauses are only noted under a mutex, and the player acts on them between chunks.
 * Writing to buffers bypasses the player and calls back from the engine thread.
 */
#include "platform/espeak.h"

#include <espeak-ng/speak_lib.h>
#include <pulse/error.h>
#include <pulse/simple.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <future>

#include "platform/threads.h"
#include "text/graphemes.h"
#include "text/locale.h"

namespace zintu::voice::platform {
namespace {

constexpr int kDefaultRate = 175;  // words per minute
// Samples per write at most. The player looks for stops and pauses once per chunk, about every 46
// ms of audio at 22050 Hz.
constexpr std::size_t kPlayChunk = 1024;

// Copies the strings, because espeak-ng owns the record. Null fields become empty, except that a
// missing name falls back to the identifier.
VoiceInfo voice_info(const espeak_VOICE& v) {
  VoiceInfo info;
  info.identifier = v.identifier != nullptr ? v.identifier : "";
  info.name = v.name != nullptr ? v.name : info.identifier;
  // languages: a priority byte, then a language, repeated; the first one.
  if (v.languages != nullptr && v.languages[0] != '\0') info.language = v.languages + 1;
  info.quality = 1;
  info.gender = v.gender;
  return info;
}

// A word as the player meets it: where its audio starts and its place in the
// text in UTF-16 code units.
struct WordMark {
  // An index into the utterance's samples, compared with the playback position.
  std::size_t sample;
  std::int64_t location;
  std::int64_t length;
};

// What one espeak_Synth call is rendering into.
struct RenderTarget {
  std::function<void(const short*, int)> audio;
  std::function<void(int text_position, int length, int sample)> word;
};

// The rendering in progress; only the espeak thread touches it.
RenderTarget* rendering = nullptr;

// Called by espeak_Synth for each block of audio, with an event list closed by a terminator entry.
// Words are passed on before the samples of their block. A null wav marks the end of synthesis and
// carries no audio; returning 0 lets synthesis go on.
int on_synth(short* wav, int samples, espeak_EVENT* events) {
  RenderTarget* target = rendering;
  for (espeak_EVENT* e = events; e != nullptr && e->type != espeakEVENT_LIST_TERMINATED; ++e) {
    if (target != nullptr && e->type == espeakEVENT_WORD && target->word) {
      target->word(e->text_position, e->length, e->sample);
    }
  }
  if (target != nullptr && wav != nullptr && samples > 0 && target->audio) target->audio(wav, samples);
  return 0;
}

// Where the code points of a text start, in UTF-16 code units and in bytes:
// entry i is where code point i starts; the last entry is the whole length.
struct Offsets {
  std::vector<std::int64_t> utf16{0};
  std::vector<std::size_t> bytes{0};
};

// For "a" followed by a four-byte emoji, the UTF-16 offsets are 0, 1, 3 and the byte offsets 0, 1,
// 5. An empty text gives just the single 0 in each list.
Offsets code_point_offsets(std::string_view text) {
  Offsets out;
  std::int64_t units = 0;
  for (std::size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    const std::size_t n = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    // Four-byte sequences encode code points above U+FFFF, which take a surrogate pair in UTF-16.
    units += n == 4 ? 2 : 1;
    // A sequence cut off at the end of the text is clamped, so that no byte offset points past it.
    i = std::min(i + n, text.size());
    out.utf16.push_back(units);
    out.bytes.push_back(i);
  }
  return out;
}

int scaled_rate(float rate) {
  rate = std::clamp(rate, 0.0f, 1.0f);
  if (rate <= 0.5f) return static_cast<int>(80 + rate / 0.5f * (kDefaultRate - 80));
  return static_cast<int>(kDefaultRate + (rate - 0.5f) / 0.5f * (450 - kDefaultRate));
}

// Sets the voice and prosody and renders `text` (espeak thread).
void render(const Utterance& u, RenderTarget& target) {
  if (u.voice) espeak_SetVoiceByName(u.voice->identifier.c_str());
  // Rate, pitch and volume are set every time, defaults included, because the engine keeps them
  // between calls and the previous utterance's values would carry over.
  espeak_SetParameter(espeakRATE, u.rate ? scaled_rate(*u.rate) : kDefaultRate, 0);
  // A pitch of 1.0 maps to espeak's normal 50 and 1.5 to 75; from 2.0 upwards it stays at 100.
  espeak_SetParameter(espeakPITCH, u.pitch ? std::clamp(static_cast<int>(*u.pitch * 50), 0, 100) : 50, 0);
  espeak_SetParameter(espeakVOLUME, u.volume ? std::clamp(static_cast<int>(*u.volume * 100), 0, 100) : 100, 0);
  rendering = &target;
  // The size includes the terminating null. In the synchronous mode chosen at initialisation, this
  // returns only after the last on_synth call, so `target` may live on the caller's stack.
  espeak_Synth(u.text.c_str(), u.text.size() + 1, 0, POS_CHARACTER, 0, espeakCHARS_UTF8, nullptr, nullptr);
  rendering = nullptr;
}

// Plays rendered utterances one at a time on its own thread.
class EspeakSynthesizer final : public Synthesizer {
 public:
  // The thread starts in the constructor's body, when the shared state and the reports it uses are
  // already built.
  EspeakSynthesizer(EspeakSpeech& engine, SynthesizerReports reports) : engine_(engine), reports_(std::move(reports)) {
    thread_ = std::jthread([this](std::stop_token stop) {
      name_thread("speech-out");
      play_loop(stop);
    });
  }
  // Waits for the player to leave its loop. Renderings still queued on the engine hold their own
  // reference to the shared state, so they can finish later.
  ~EspeakSynthesizer() override {
    {
      std::lock_guard lock(s_->mu);
      s_->closing = true;
    }
    thread_.request_stop();
    s_->cv.notify_all();
    thread_.join();
  }

  // Makes this the current utterance and clears requests meant for an earlier one. The rendering
  // itself happens later on the espeak thread, so this returns without waiting for it.
  void speak(UtterancePtr utterance) override {
    {
      std::lock_guard lock(s_->mu);
      s_->current = utterance;
      s_->state = State::Rendering;
      s_->stop = std::nullopt;
      s_->pause = std::nullopt;
      s_->paused = false;
    }
    // Captures the shared state and not `this`, since the job may run after the synthesizer is
    // gone.
    engine_.post([engine = &engine_, shared = s_, utterance] {
      auto item = std::make_shared<Rendered>();
      item->utterance = utterance;
      item->rate = engine->sample_rate();
      const auto offsets = code_point_offsets(utterance->text);
      const std::size_t points = offsets.utf16.size() - 1;
      RenderTarget target;
      target.audio = [&](const short* wav, int n) { item->samples.insert(item->samples.end(), wav, wav + n); };
      target.word = [&](int position, int length, int sample) {
        // espeak-ng counts characters from 1. In "hi you", position 4 with length 3 gives first 3
        // and last 6, so the word's location is 3 and its length 3. Clamping to the number of code
        // points keeps the lookups inside the offset lists.
        const auto first = static_cast<std::size_t>(std::max(position - 1, 0));
        const auto last = std::min(first + static_cast<std::size_t>(std::max(length, 0)), points);
        if (first >= points) return;
        // espeak-ng also reports a word of nothing after the last one, and
        // over the space after some symbols: no range names no word.
        const std::string_view text(utterance->text);
        if (text::is_blank(text.substr(offsets.bytes[first], offsets.bytes[last] - offsets.bytes[first]))) return;
        item->words.push_back({static_cast<std::size_t>(std::max(sample, 0)), offsets.utf16[first],
                               offsets.utf16[last] - offsets.utf16[first]});
      };
      // Rendered without the mutex, so that stop() and pause() can be called meanwhile; the player
      // sees their requests when it takes the item up.
      render(*utterance, target);
      {
        std::lock_guard lock(shared->mu);
        shared->ready.push_back(std::move(item));
      }
      shared->cv.notify_all();
    });
  }

  // Only records the request; the player carries it out and reports the cancellation. When idle it
  // is ignored, so it cannot hit the next utterance.
  void stop(SpeechBoundary boundary) override {
    {
      std::lock_guard lock(s_->mu);
      if (s_->state == State::Idle) return;
      s_->stop = boundary;
    }
    s_->cv.notify_all();
  }

  // Returns false when nothing is under way, or when a pause is already in force or pending. True
  // means that the request was noted, not that the sound has stopped.
  bool pause(SpeechBoundary boundary) override {
    {
      std::lock_guard lock(s_->mu);
      if (s_->state == State::Idle || s_->paused || s_->pause) return false;
      s_->pause = boundary;
    }
    s_->cv.notify_all();
    return true;
  }

  bool resume() override {
    {
      std::lock_guard lock(s_->mu);
      if (!s_->paused && !s_->pause) return false;
      s_->pause = std::nullopt;
      s_->resume = true;
    }
    s_->cv.notify_all();
    return true;
  }

  // `on_buffer` runs on the espeak thread, so a slow callback holds up every other job there. It
  // is copied into the job, as this returns before the rendering starts.
  void write(UtterancePtr utterance, std::function<void(AudioBufferPtr)> on_buffer) override {
    engine_.post([engine = &engine_, utterance, on_buffer] {
      const AudioFormat format{static_cast<double>(engine->sample_rate()), 1, SampleFormat::Int16};
      RenderTarget target;
      target.audio = [&](const short* wav, int n) {
        auto buffer = AudioBuffer::make(format, static_cast<std::uint32_t>(n));
        if (!buffer) return;
        std::memcpy(buffer->int16_channel(0), wav, sizeof(short) * static_cast<std::size_t>(n));
        buffer->set_frame_length(static_cast<std::uint32_t>(n));
        on_buffer(std::move(buffer));
      };
      if (engine->sample_rate() > 0) render(*utterance, target);
      // An empty buffer marks the end. It is sent even if the engine failed to initialise; the
      // format then uses 22050 Hz in place of the zero rate.
      on_buffer(AudioBuffer::make(format.sample_rate > 0 ? format : AudioFormat{22050, 1, SampleFormat::Int16}, 0));
    });
  }

 private:
  // Rendering lasts from speak() until the player takes the item up; an utterance without samples
  // goes straight to Idle.
  enum class State { Idle, Rendering, Playing };
  struct Rendered {
    UtterancePtr utterance;
    int rate = 0;
    std::vector<short> samples;
    std::vector<WordMark> words;
  };

  void play_loop(std::stop_token stop) {
    for (;;) {
      std::shared_ptr<Rendered> item;
      {
        std::unique_lock lock(s_->mu);
        s_->cv.wait(lock, stop, [this] { return !s_->ready.empty(); });
        // The wait also ends on a stop request with the queue empty, so this check must come
        // before front().
        if (stop.stop_requested() || s_->closing) return;
        item = std::move(s_->ready.front());
        s_->ready.pop_front();
        // Compares pointers, not texts: the same words spoken again as a new utterance are a
        // different item.
        if (item->utterance != s_->current) continue;  // superseded
      }
      play(*item, stop);
    }
  }

  // Plays one rendering to its end or its cancellation. Every report is made with the mutex
  // released, because a handler may call speak(), stop() or pause(), which take it.
  void play(const Rendered& item, const std::stop_token& stop) {
    const UtterancePtr& u = item.utterance;
    {
      std::unique_lock lock(s_->mu);
      if (s_->stop) {
        // Stopped before a sound was made.
        s_->state = State::Idle;
        s_->stop = std::nullopt;
        lock.unlock();
        if (reports_.cancelled) reports_.cancelled(u);
        return;
      }
      s_->state = item.samples.empty() ? State::Idle : State::Playing;
    }
    if (reports_.started) reports_.started(u);
    if (item.samples.empty()) {
      if (reports_.finished) reports_.finished(u);
      return;
    }
    // May be null when no server can be reached. Playback then runs silently against the clock,
    // with the same word ranges and the same final report.
    pa_simple* out = open_stream(item.rate);
    const auto chunk_time = std::chrono::duration<double>(static_cast<double>(kPlayChunk) / item.rate);
    auto next_write = std::chrono::steady_clock::now();
    std::size_t word = 0;
    std::size_t position = 0;
    bool cancelled = false;
    while (position < item.samples.size()) {
      // A word starting here: its range, and the word boundary for stops and pauses.
      const bool at_word = word < item.words.size() && item.words[word].sample <= position;
      {
        std::unique_lock lock(s_->mu);
        // An empty optional never equals Immediate. Any other boundary takes effect only where a
        // word starts.
        if (stop.stop_requested() || s_->stop == SpeechBoundary::Immediate || (s_->stop && at_word)) {
          cancelled = true;
          break;
        }
        if (s_->pause == SpeechBoundary::Immediate || (s_->pause && at_word)) {
          s_->pause = std::nullopt;
          s_->paused = true;
          lock.unlock();
          if (reports_.paused) reports_.paused(u);
          lock.lock();
          s_->cv.wait(lock, stop, [this] { return s_->resume || s_->stop.has_value(); });
          s_->paused = false;
          // Read before the flag is cleared. If a resume and a stop both arrived during the pause,
          // the resume is honoured first and the stop, still set, is examined on the next turn.
          const bool resumed = s_->resume;
          s_->resume = false;
          if (stop.stop_requested() || (s_->stop && !resumed)) {
            cancelled = true;
            break;
          }
          lock.unlock();
          if (reports_.continued) reports_.continued(u);
          // Restarts the silent clock; otherwise the time spent paused would count as played and
          // the next chunks would rush by.
          next_write = std::chrono::steady_clock::now();
          // Back to the top without writing, so that a stop or pause made in the meantime is seen
          // before more sound goes out.
          continue;
        }
      }
      // A loop, since several words can start at or before the same position. Advancing `word`
      // also ends the word boundary for the checks above.
      while (word < item.words.size() && item.words[word].sample <= position) {
        if (reports_.range) reports_.range(u, item.words[word].location, item.words[word].length);
        ++word;
      }
      // Up to the next word's start, so that boundaries are met where they are.
      std::size_t end = std::min(position + kPlayChunk, item.samples.size());
      // With position 2048 and the next word at 2500, the chunk ends at 2500 instead of 3072 and
      // holds 452 samples.
      if (word < item.words.size() && item.words[word].sample > position) end = std::min(end, item.words[word].sample);
      const std::size_t n = end - position;
      if (out != nullptr) {
        int error = 0;
        // If the server fails midway, the stream is given up and the rest, this chunk included, is
        // timed silently.
        if (pa_simple_write(out, item.samples.data() + position, n * sizeof(short), &error) < 0) {
          pa_simple_free(out);
          out = nullptr;
        }
      }
      if (out == nullptr) {
        // Deadlines are added to the previous deadline, not to the current time, so small delays
        // do not build up. A chunk of 512 samples adds half of chunk_time.
        next_write += std::chrono::duration_cast<std::chrono::steady_clock::duration>(chunk_time * (static_cast<double>(n) / kPlayChunk));
        std::unique_lock lock(s_->mu);
        // Only an immediate stop or the thread's shutdown cuts this short; other requests are
        // handled at the next chunk.
        s_->cv.wait_until(lock, stop, next_write, [this] { return s_->stop == SpeechBoundary::Immediate; });
      }
      position = end;
    }
    if (out != nullptr) {
      int error = 0;
      // Flushing throws away what the server has buffered, so a cancelled utterance falls silent
      // at once. Draining waits until it has been heard, so that the finish is reported after the
      // sound.
      if (cancelled) {
        pa_simple_flush(out, &error);
      } else {
        pa_simple_drain(out, &error);
      }
      pa_simple_free(out);
    }
    {
      std::lock_guard lock(s_->mu);
      // Reset before the final report, so that a handler which calls speak() sets its new state
      // after this and not before.
      s_->state = State::Idle;
      s_->stop = std::nullopt;
      s_->pause = std::nullopt;
    }
    if (cancelled) {
      if (reports_.cancelled) reports_.cancelled(u);
    } else if (reports_.finished) {
      reports_.finished(u);
    }
  }

  static pa_simple* open_stream(int rate) {
    const pa_sample_spec spec{PA_SAMPLE_S16LE, static_cast<std::uint32_t>(rate), 1};
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<std::uint32_t>(-1);
    // In bytes, with two per mono sample: at 22050 Hz this is 4410 bytes, or 2205 samples.
    attr.tlength = static_cast<std::uint32_t>(rate / 10 * 2);  // about 100 ms
    attr.prebuf = static_cast<std::uint32_t>(-1);
    attr.minreq = static_cast<std::uint32_t>(-1);
    attr.fragsize = static_cast<std::uint32_t>(-1);
    int error = 0;
    return pa_simple_new(nullptr, "zintu-voice-helper", PA_STREAM_PLAYBACK, nullptr, "speech", &spec, nullptr, &attr,
                         &error);
  }

  // What the player, the synthesiser and its renderings on the espeak thread
  // share; renderings still queued there keep it alive.
  struct Shared {
    std::mutex mu;
    std::condition_variable_any cv;
    UtterancePtr current;                          // guarded by mu
    State state = State::Idle;                     // guarded by mu
    std::optional<SpeechBoundary> stop;            // guarded by mu
    std::optional<SpeechBoundary> pause;           // guarded by mu
    bool paused = false;                           // guarded by mu
    bool resume = false;                           // guarded by mu
    bool closing = false;                          // guarded by mu
    std::deque<std::shared_ptr<Rendered>> ready;   // guarded by mu
  };

  EspeakSpeech& engine_;
  const SynthesizerReports reports_;
  const std::shared_ptr<Shared> s_ = std::make_shared<Shared>();
  std::jthread thread_;
};

}  // namespace

// Initialisation runs on the espeak thread ahead of any job, so every job sees the final sample
// rate. On failure the rate is 0, which jobs test before they use the library.
EspeakSpeech::EspeakSpeech(LocaleEnvironment& environment) : environment_(environment) {
  thread_ = std::jthread([this](std::stop_token stop) {
    name_thread("espeak");
    // DONT_EXIT makes missing voice data a returned error instead of ending the process.
    const int rate = espeak_Initialize(AUDIO_OUTPUT_SYNCHRONOUS, 100, nullptr, espeakINITIALIZE_DONT_EXIT);
    sample_rate_ = rate > 0 ? rate : 0;
    if (rate > 0) espeak_SetSynthCallback(on_synth);
    run(stop);
  });
}

EspeakSpeech::~EspeakSpeech() {
  thread_.request_stop();
  cv_.notify_all();
}

void EspeakSpeech::post(std::function<void()> job) {
  {
    std::lock_guard lock(mu_);
    jobs_.push_back(std::move(job));
  }
  cv_.notify_all();
}

// Runs a job on the espeak thread and waits for it, which is why capturing locals by reference
// works. It must not be used from a job on that thread, which would wait for itself forever.
void EspeakSpeech::call(const std::function<void()>& job) {
  std::promise<void> done;
  post([&] {
    job();
    done.set_value();
  });
  done.get_future().wait();
}

void EspeakSpeech::run(std::stop_token stop) {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, stop, [this] { return !jobs_.empty(); });
      // Reached with an empty queue only when a stop was requested. Jobs already queued are run
      // first, so a caller blocked in call() is still released.
      if (jobs_.empty()) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    job();
  }
}

std::vector<VoiceInfo> EspeakSpeech::voices() {
  // The installed voices do not change while the helper runs: read once, so
  // that a listing never waits behind a rendering on the espeak thread.
  std::lock_guard lock(voices_mu_);
  // The lock is held during the first listing, so callers arriving meanwhile wait and then share
  // its result.
  if (!voices_) {
    std::vector<VoiceInfo> out;
    call([&] {
      if (sample_rate_ <= 0) return;
      const espeak_VOICE** list = espeak_ListVoices(nullptr);
      // The list ends with a null pointer and belongs to espeak-ng, so its entries are copied
      // while still on its thread.
      for (std::size_t i = 0; list != nullptr && list[i] != nullptr; ++i) out.push_back(voice_info(*list[i]));
    });
    voices_ = std::move(out);
  }
  return *voices_;
}

std::optional<VoiceInfo> EspeakSpeech::voice_with_identifier(const std::string& identifier) {
  for (VoiceInfo& v : voices()) {
    // Moving is harmless here: voices() returns a copy, so the cached list is untouched.
    if (v.identifier == identifier) return std::move(v);
  }
  return std::nullopt;
}

std::optional<VoiceInfo> EspeakSpeech::voice_with_language(const std::optional<std::string>& language) {
  const std::string wanted = language ? *language : current_language_code();
  std::optional<VoiceInfo> out;
  call([&] {
    if (sample_rate_ <= 0) return;
    espeak_VOICE spec{};
    std::string lower = wanted;
    // Brings a locale name into espeak's form, for example "en_US" to "en-us".
    for (char& c : lower) c = c == '_' ? '-' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    spec.languages = lower.c_str();
    const espeak_VOICE** list = espeak_ListVoices(&spec);
    // espeak-ng sorts the matches with the best first. Without a match, or without a working
    // engine, the result stays empty.
    if (list != nullptr && list[0] != nullptr) out = voice_info(*list[0]);
  });
  return out;
}

std::string EspeakSpeech::current_language_code() {
  return text::bcp47(text::base_language_locale(text::make_locale(environment_.current_locale())));
}

// The synthesizer keeps a reference to this engine and posts jobs to it, so it must be destroyed
// first.
std::unique_ptr<Synthesizer> EspeakSpeech::make(SynthesizerReports reports) {
  return std::make_unique<EspeakSynthesizer>(*this, std::move(reports));
}

}  // namespace zintu::voice::platform
