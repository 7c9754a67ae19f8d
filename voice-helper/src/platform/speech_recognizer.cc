#include "platform/speech_recognizer.h"

#include <pocketsphinx.h>
#include <sphinxbase/cmn.h>
#include <sphinxbase/feat.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "platform/threads.h"

namespace zintu::voice::platform {

std::vector<PocketsphinxModels::Model> PocketsphinxModels::models() const {
  namespace fs = std::filesystem;
  std::vector<Model> out;
  std::error_code ec;
  for (fs::directory_iterator it(root_, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path folder = it->path();
    const std::string name = folder.filename().string();
    Model model{text::make_locale(name), (folder / name).string(), (folder / (name + ".lm.bin")).string(),
                (folder / ("cmudict-" + name + ".dict")).string()};
    if (fs::is_regular_file(fs::path(model.acoustic_model) / "mdef", ec) &&
        fs::is_regular_file(model.language_model, ec) && fs::is_regular_file(model.dictionary, ec)) {
      out.push_back(std::move(model));
    }
  }
  std::sort(out.begin(), out.end(), [](const Model& a, const Model& b) { return a.locale.id < b.locale.id; });
  return out;
}

std::optional<PocketsphinxModels::Model> PocketsphinxModels::model_for(const text::Locale& locale) const {
  for (Model& model : models()) {
    if (text::same_locale(model.locale, locale)) return std::move(model);
  }
  return std::nullopt;
}

std::vector<std::string> PocketsphinxModels::supported_locales() {
  std::vector<std::string> out;
  for (const Model& model : models()) out.push_back(text::bcp47(model.locale));
  return out;
}

std::optional<RecognizerInfo> PocketsphinxModels::recognizer(const text::Locale& locale) {
  if (!model_for(locale)) return std::nullopt;
  return RecognizerInfo{.on_device = true, .available = true};
}

}  // namespace zintu::voice::platform

// The decoding task.

namespace zintu::voice::platform {

// Loaded decoders not in use, by acoustic model. Any thread.
struct DecoderPool {
  struct Decoder {
    cmd_ln_t* config = nullptr;
    ps_decoder_t* decoder = nullptr;
    // The cepstral mean normalisation as loaded: its mean, its running sum
    // and the frames that sum holds.
    std::vector<mfcc_t> initial_mean;
    std::vector<mfcc_t> initial_sum;
    std::int32_t initial_frames = 0;

    static cmn_t* cmn_of(ps_decoder_t* decoder) {
      feat_t* feat = ps_get_feat(decoder);
      return feat != nullptr ? feat->cmn_struct : nullptr;
    }
    void keep_initial_adaptation() {
      const cmn_t* cmn = cmn_of(decoder);
      if (cmn == nullptr) return;
      initial_mean.assign(cmn->cmn_mean, cmn->cmn_mean + cmn->veclen);
      initial_sum.assign(cmn->sum, cmn->sum + cmn->veclen);
      initial_frames = cmn->nframe;
    }
    //! Forgets what earlier recognitions adapted the decoder to (the
    //! cepstral mean, the noise level of the stream), so that one recording
    //! gives one result whatever was recognised before it.
    void reset_adaptation() const {
      ps_start_stream(decoder);
      cmn_t* cmn = cmn_of(decoder);
      if (cmn == nullptr || initial_mean.size() != static_cast<std::size_t>(cmn->veclen)) return;
      std::copy(initial_mean.begin(), initial_mean.end(), cmn->cmn_mean);
      std::copy(initial_sum.begin(), initial_sum.end(), cmn->sum);
      cmn->nframe = initial_frames;
    }
  };
  static constexpr std::size_t kKeep = 2;  // per model

  ~DecoderPool() {
    for (auto& [model, decoders] : idle) {
      for (const Decoder& d : decoders) release(d);
    }
  }
  static void release(const Decoder& d) {
    ps_free(d.decoder);
    cmd_ln_free_r(d.config);
  }
  //! An idle decoder of `model`, or a newly loaded one; nothing when it cannot be loaded.
  std::optional<Decoder> take(const PocketsphinxModels::Model& model) {
    {
      std::lock_guard lock(mu);
      auto& decoders = idle[model.acoustic_model];
      if (!decoders.empty()) {
        Decoder d = decoders.back();
        decoders.pop_back();
        return d;
      }
    }
    Decoder d;
    d.config = cmd_ln_init(nullptr, ps_args(), TRUE, "-hmm", model.acoustic_model.c_str(), "-lm",
                           model.language_model.c_str(), "-dict", model.dictionary.c_str(), "-logfn", "/dev/null",
                           nullptr);
    if (d.config == nullptr) return std::nullopt;
    d.decoder = ps_init(d.config);
    if (d.decoder == nullptr) {
      cmd_ln_free_r(d.config);
      return std::nullopt;
    }
    d.keep_initial_adaptation();
    return d;
  }
  void give(const PocketsphinxModels::Model& model, const Decoder& d) {
    {
      std::lock_guard lock(mu);
      auto& decoders = idle[model.acoustic_model];
      if (decoders.size() < kKeep) {
        decoders.push_back(d);
        return;
      }
    }
    release(d);
  }

  std::mutex mu;
  std::map<std::string, std::vector<Decoder>> idle;  // guarded by mu
};

PocketsphinxModels::PocketsphinxModels(AudioConverterSeam& converters, std::string root)
    : converters_(converters), root_(std::move(root)), pool_(std::make_shared<DecoderPool>()) {}

namespace {

constexpr std::string_view kPocketsphinxDomain = "pocketsphinx";
const AudioFormat kDecoderFormat{16000, 1, SampleFormat::Int16};
constexpr std::size_t kDecodeChunk = 2048;  // samples
// Speech without a pause is cut into utterances of a bounded length, as if
// it had paused: ending an utterance costs more the longer it is, and so
// does every partial result of it. Past kLongUtterance of speech the
// utterance ends at the quietest 10 ms of the first chunk that is as quiet
// as the quietest fifth of its chunks so far (a gap between words, most
// often); at kLongestUtterance it ends at that chunk's quietest 10 ms
// whatever its level.
constexpr std::size_t kLongUtterance = 60 * 16000;     // samples
constexpr std::size_t kLongestUtterance = 90 * 16000;  // samples
constexpr std::size_t kLevelFrame = 160;               // samples: 10 ms
// The last kOverlap samples of an utterance cut short are decoded again at
// the start of the next one. A word near the cut lacks what follows it in
// the first decoding and what precedes it in the second, so the two texts
// are joined in the middle of the overlap, where each had half of it.
constexpr std::size_t kOverlap = 3 * 16000;  // samples
// The shortest time between two partial results.
constexpr std::chrono::milliseconds kPartialEvery{200};

// The quietest 10 ms frame of the samples: where it starts and its energy.
std::pair<std::size_t, double> quietest_frame(const std::int16_t* samples, std::size_t n, std::size_t first) {
  std::pair<std::size_t, double> best{0, -1};
  for (std::size_t at = first; at + kLevelFrame <= n; at += kLevelFrame) {
    double energy = 0;
    for (std::size_t i = at; i < at + kLevelFrame; ++i) energy += static_cast<double>(samples[i]) * samples[i];
    if (best.second < 0 || energy < best.second) best = {at, energy};
  }
  if (best.second < 0) best.second = 0;
  return best;
}

bool is_word(std::string_view word) {
  return !word.empty() && word.front() != '<' && word.front() != '[' && word.front() != '+';
}

// One decoded word or filler, placed in frames of 10 ms from the start of
// the recognition's audio, with its posterior probability.
struct TimedWord {
  std::string text;
  long first = 0;
  long last = 0;
  float p = 0;
  long middle() const { return (first + last) / 2; }
};

// The words the decoder has just ended an utterance with; `offset` is the
// frame of the recognition at which the utterance began.
std::vector<TimedWord> ended_words(ps_decoder_t* decoder, long offset) {
  std::vector<TimedWord> words;
  logmath_t* logmath = ps_get_logmath(decoder);
  // The decoder numbers the frames of a stream, not of an utterance: its
  // first segment starts the utterance.
  std::optional<int> base;
  for (ps_seg_t* seg = ps_seg_iter(decoder); seg != nullptr; seg = ps_seg_next(seg)) {
    int first = 0, last = 0;
    ps_seg_frames(seg, &first, &last);
    if (!base) base = first;
    first -= *base;
    last -= *base;
    std::int32_t acoustic = 0, language = 0, backoff = 0;
    const double p = logmath_exp(logmath, ps_seg_prob(seg, &acoustic, &language, &backoff));
    std::string_view text = ps_seg_word(seg);
    // An alternative pronunciation is marked "word(2)"; the text is the word.
    if (is_word(text)) text = text.substr(0, text.find('('));
    words.push_back({std::string(text), offset + first, offset + last, static_cast<float>(std::clamp(p, 0.0, 1.0))});
  }
  return words;
}

// The text of a recognition: the utterances decoded so far, in order, and
// their words' posterior probabilities. The words at the end of an
// utterance cut short are held back until the next one, which decodes
// their audio again, has ended.
class Transcript {
 public:
  //! Adds the utterance the decoder has just ended; `offset` is its first frame.
  void add_utterance(ps_decoder_t* decoder, long offset) {
    if (held_.empty()) {
      std::int32_t score = 0;
      if (const char* hyp = ps_get_hyp(decoder, &score)) append(text_, hyp);
      for (const TimedWord& w : ended_words(decoder, offset)) {
        if (is_word(w.text)) confidences_.push_back(w.p);
      }
      return;
    }
    for (const TimedWord& w : joined(ended_words(decoder, offset))) add(w);
  }
  //! Adds the utterance the decoder has just ended at a cut in its speech,
  //! but for the words from frame `again` on: the next utterance decodes
  //! them again.
  void add_cut_utterance(ps_decoder_t* decoder, long offset, long again) {
    std::vector<TimedWord> words = joined(ended_words(decoder, offset));
    held_.clear();
    for (TimedWord& w : words) {
      if (w.last < again) {
        add(w);
      } else {
        held_.push_back(std::move(w));
      }
    }
    const long end = words.empty() ? again : std::max(again, words.back().last + 1);
    join_at_ = again + (end - again) / 2;
  }
  //! Adds what is held back, at the end of the recognition.
  void flush() {
    for (const TimedWord& w : held_) add(w);
    held_.clear();
  }
  //! The text so far with the hypothesis of the utterance in progress
  //! (which decodes again what is held back).
  std::string with_hypothesis(ps_decoder_t* decoder) const {
    std::string out = text_;
    std::int32_t score = 0;
    if (const char* hyp = ps_get_hyp(decoder, &score)) append(out, hyp);
    return out;
  }
  const std::string& text() const { return text_; }
  const std::vector<float>& confidences() const { return confidences_; }

 private:
  // The words held back followed by `next`, the words of the utterance that
  // decoded their audio again: joined at a word both decoded at about the
  // same time, the one nearest the middle of the overlap, else at that
  // middle.
  std::vector<TimedWord> joined(std::vector<TimedWord> next) {
    if (held_.empty()) return next;
    constexpr long kSameTime = 30;  // frames
    std::optional<std::pair<std::size_t, std::size_t>> best;
    long best_distance = 0;
    for (std::size_t i = 0; i < held_.size(); ++i) {
      if (!is_word(held_[i].text)) continue;
      for (std::size_t j = 0; j < next.size(); ++j) {
        if (next[j].text != held_[i].text || std::abs(next[j].first - held_[i].first) > kSameTime) continue;
        const long distance = std::abs(held_[i].first - join_at_);
        if (!best || distance < best_distance) {
          best = {i, j};
          best_distance = distance;
        }
      }
    }
    std::vector<TimedWord> out;
    if (best) {
      out.assign(held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(best->first));
      out.insert(out.end(), next.begin() + static_cast<std::ptrdiff_t>(best->second), next.end());
    } else {
      for (const TimedWord& w : held_) {
        if (w.middle() < join_at_) out.push_back(w);
      }
      for (const TimedWord& w : next) {
        if (w.middle() >= join_at_) out.push_back(w);
      }
    }
    held_.clear();
    return out;
  }
  void add(const TimedWord& w) {
    if (!is_word(w.text)) return;
    append(text_, w.text);
    confidences_.push_back(w.p);
  }
  static void append(std::string& to, std::string_view words) {
    if (words.empty()) return;
    if (!to.empty()) to.push_back(' ');
    to.append(words);
  }
  std::string text_;
  std::vector<float> confidences_;
  std::vector<TimedWord> held_;  // decoded again by the utterance in progress
  long join_at_ = 0;             // the middle of their audio
};

class PocketsphinxTask final : public RecognitionTask, public std::enable_shared_from_this<PocketsphinxTask> {
 public:
  PocketsphinxTask(PocketsphinxModels::Model model, std::shared_ptr<DecoderPool> pool, AudioConverterSeam& converters,
                   RecognizerSeam::ReportFn on_report)
      : model_(std::move(model)), pool_(std::move(pool)), converters_(converters), on_report_(std::move(on_report)) {}

  ~PocketsphinxTask() override {
    {
      std::lock_guard lock(mu_);
      cancelled_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

  void start() {
    thread_ = std::jthread([this] {
      name_thread("recognizer");
      run();
    });
  }

  void append(AudioBufferPtr buffer) override {
    {
      std::lock_guard lock(mu_);
      if (ended_ || cancelled_ || !buffer) return;
      pending_.push_back(std::move(buffer));
    }
    cv_.notify_all();
  }

  void wait_for_room() override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return ended_ || cancelled_ || pending_.size() < PocketsphinxModels::kMaxPendingBuffers; });
  }

  void end_audio(std::function<void()> taken) override {
    {
      std::lock_guard lock(mu_);
      if (ended_) return;
      ended_ = true;
      taken_ = std::move(taken);
    }
    cv_.notify_all();
  }

  void cancel() override {
    {
      std::lock_guard lock(mu_);
      cancelled_ = true;
    }
    cv_.notify_all();
  }

 private:
  void report(RecognitionReport r) {
    {
      std::lock_guard lock(mu_);
      if (cancelled_) return;
    }
    on_report_(std::move(r));
  }

  void fail(std::string description) {
    report({.error = PlatformError{std::move(description), std::string(kPocketsphinxDomain), 1}});
  }

  // Takes the next buffer; nothing once the audio has ended and every buffer
  // is taken, or on a cancel. Calls `taken` on the way out of the audio.
  std::optional<AudioBufferPtr> next_buffer() {
    std::function<void()> taken;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [this] { return cancelled_ || ended_ || !pending_.empty(); });
      if (cancelled_) return std::nullopt;
      if (!pending_.empty()) {
        AudioBufferPtr buffer = std::move(pending_.front());
        pending_.pop_front();
        lock.unlock();
        cv_.notify_all();  // room for a waiting file
        return buffer;
      }
      taken = std::exchange(taken_, nullptr);
    }
    if (taken) taken();
    return std::nullopt;
  }

  void run() {
    const auto loaded = pool_->take(model_);
    if (loaded) loaded->reset_adaptation();
    if (!loaded || ps_start_utt(loaded->decoder) < 0) {
      if (loaded) DecoderPool::release(*loaded);
      fail("cannot load the speech model " + model_.acoustic_model);
      return;
    }
    ps_decoder_t* decoder = loaded->decoder;
    bool in_utterance = true;
    bool heard_speech = false;  // in the utterance in progress
    Transcript transcript;
    std::unique_ptr<AudioConverter> converter;
    AudioFormat converter_from{};
    std::string last;
    std::chrono::steady_clock::time_point next_partial{};
    // Audio is decoded in the chunks pocketsphinx's own tool reads, so that
    // its voice activity detection cuts the utterances where the tool does.
    std::vector<std::int16_t> carry;
    // The speech of the utterance in progress: its length and the level of
    // the quietest frame of each of its chunks; and the last samples it was
    // given, for the words an utterance cut short leaves to the next.
    std::size_t speech_samples = 0;
    std::vector<double> quiet_levels;
    std::vector<std::int16_t> recent;
    // Samples decoded since the recognition began (those decoded again not
    // counted twice); where the utterance the tool would hear began (the
    // decoder frames an utterance from its first sample, and the tool does
    // not cut speech); and the first frame of the utterance in progress when
    // it began with audio decoded again.
    std::size_t position = 0;
    std::size_t speech_began = 0;
    std::optional<long> utterance_offset;
    const auto feed = [&](const std::int16_t* samples, std::size_t n) {
      ps_process_raw(decoder, samples, n, FALSE, FALSE);
      recent.insert(recent.end(), samples, samples + n);
      if (recent.size() > 2 * kOverlap) recent.erase(recent.begin(), recent.end() - kOverlap);
    };
    const auto feed_new = [&](const std::int16_t* samples, std::size_t n) {
      feed(samples, n);
      position += n;
    };
    const auto start_next = [&] {
      heard_speech = false;
      speech_samples = 0;
      quiet_levels.clear();
      recent.clear();
      utterance_offset.reset();
      if (ps_start_utt(decoder) >= 0) return true;
      in_utterance = false;
      fail("cannot start an utterance");
      return false;
    };
    const auto frames = [](std::size_t samples) { return static_cast<long>(samples / kLevelFrame); };
    // The utterance is decoded whole, and the next starts afresh, so that
    // neither time nor memory grows with the recording.
    const auto next_utterance = [&] {
      ps_end_utt(decoder);
      transcript.add_utterance(decoder, utterance_offset.value_or(0));
      speech_began = position;
      return start_next();
    };
    // An utterance cut in its speech: its last kOverlap samples are decoded
    // again at the start of the next, with what follows them. Its speech has
    // gone on without a pause, so its last frame is the cut's.
    const auto cut_utterance = [&] {
      ps_end_utt(decoder);
      std::vector<std::int16_t> again = std::move(recent);
      again.erase(again.begin(), again.end() - static_cast<std::ptrdiff_t>(std::min(kOverlap, again.size())));
      const long offset = frames(position) - ps_get_n_frames(decoder);
      transcript.add_cut_utterance(decoder, offset, frames(position - again.size()));
      if (!start_next()) return false;
      utterance_offset = frames(position - again.size());
      for (std::size_t at = 0; at < again.size(); at += kDecodeChunk) {
        feed(again.data() + at, std::min(kDecodeChunk, again.size() - at));
      }
      heard_speech = !again.empty();
      speech_samples = again.size();
      return true;
    };
    const auto decode = [&](const std::int16_t* samples, std::size_t n) {
      // An utterance after a cut is framed as the tool frames the speech it
      // does not cut, every 10 ms from where that began: framed otherwise,
      // the same speech is decoded in other words.
      const std::size_t framed = (position - speech_began) % kLevelFrame;
      const auto [quiet_at, quiet_level] = quietest_frame(samples, n, (kLevelFrame - framed) % kLevelFrame);
      if (heard_speech && speech_samples + n > kLongUtterance) {
        bool cut = speech_samples + n > kLongestUtterance;
        if (!cut && !quiet_levels.empty()) {
          std::vector<double> levels = quiet_levels;
          const auto fifth = levels.begin() + static_cast<std::ptrdiff_t>(levels.size() / 5);
          std::nth_element(levels.begin(), fifth, levels.end());
          cut = quiet_level <= *fifth;
        }
        if (cut) {
          // The samples before the quiet frame end this utterance.
          if (quiet_at > 0) feed_new(samples, quiet_at);
          if (!cut_utterance()) return false;
          samples += quiet_at;
          n -= quiet_at;
        }
      }
      feed_new(samples, n);
      if (ps_get_in_speech(decoder) != 0) {
        heard_speech = true;
        speech_samples += n;
        quiet_levels.push_back(quiet_level);
        return true;
      }
      if (!heard_speech) return true;
      // The speech has ended.
      return next_utterance();
    };
    for (;;) {
      auto next = next_buffer();
      if (!next) {
        bool cancelled = false;
        {
          std::lock_guard lock(mu_);
          cancelled = cancelled_;
        }
        if (cancelled) break;
        if (!carry.empty() && !decode(carry.data(), carry.size())) break;
        ps_end_utt(decoder);
        in_utterance = false;
        // As pocketsphinx's tool does: a last stretch without speech adds nothing.
        if (heard_speech) transcript.add_utterance(decoder, utterance_offset.value_or(0));
        transcript.flush();
        report({.result = RecognitionResult{.text = transcript.text(),
                                            .segment_confidences = transcript.confidences(),
                                            .is_final = true}});
        break;
      }
      const AudioBufferPtr buffer = std::move(*next);
      if (buffer->frame_length() == 0) continue;
      if (!converter || !(converter_from == buffer->format())) {
        converter = converters_.make(buffer->format(), kDecoderFormat);
        converter_from = buffer->format();
        if (!converter) {
          fail("cannot convert " + buffer->format().description() + " to " + kDecoderFormat.description());
          break;
        }
      }
      const double ratio = kDecoderFormat.sample_rate / buffer->format().sample_rate;
      auto pcm = AudioBuffer::make(kDecoderFormat, static_cast<std::uint32_t>(ratio * buffer->frame_length()) + 64);
      if (!pcm || !converter->convert(*buffer, *pcm) || pcm->frame_length() == 0) continue;
      carry.insert(carry.end(), pcm->int16_channel(0), pcm->int16_channel(0) + pcm->frame_length());
      std::size_t used = 0;
      for (; carry.size() - used >= kDecodeChunk; used += kDecodeChunk) {
        if (!decode(carry.data() + used, kDecodeChunk)) break;
      }
      carry.erase(carry.begin(), carry.begin() + static_cast<std::ptrdiff_t>(used));
      if (!in_utterance) break;
      // A partial result costs more the longer its utterance: at most one
      // each kPartialEvery, so that decoding keeps up with long speech.
      const auto now = std::chrono::steady_clock::now();
      if (now < next_partial) continue;
      next_partial = now + kPartialEvery;
      const std::string text = transcript.with_hypothesis(decoder);
      if (!text.empty() && text != last) {
        last = text;
        report({.result = RecognitionResult{.text = text}});
      }
    }
    if (in_utterance) ps_end_utt(decoder);
    pool_->give(model_, *loaded);
  }

  const PocketsphinxModels::Model model_;
  const std::shared_ptr<DecoderPool> pool_;
  AudioConverterSeam& converters_;
  const RecognizerSeam::ReportFn on_report_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<AudioBufferPtr> pending_;  // guarded by mu_
  bool ended_ = false;                  // guarded by mu_
  bool cancelled_ = false;              // guarded by mu_
  std::function<void()> taken_;         // guarded by mu_
  std::jthread thread_;
};

}  // namespace

std::shared_ptr<RecognitionTask> PocketsphinxModels::start_task(const text::Locale& locale, const RecognitionOptions&,
                                                                ReportFn on_report) {
  auto model = model_for(locale);
  if (!model) return nullptr;
  auto task = std::make_shared<PocketsphinxTask>(std::move(*model), pool_, converters_, std::move(on_report));
  task->start();
  return task;
}

}  // namespace zintu::voice::platform
