/*
 * Takes a capture from a request to a running session and routes later ops to it. A start reserves
 * its id on the main thread, resolves locale and device on a background task, returns to the main
 * thread for the consents, then picks an engine, opens the source and registers the session. The
 * steps share one request object and reach the registry's owner through weak references. Failures
 * after the reservation first free the id and then answer, and a start is answered with a result
 * only once its session reports that it has started.
 */
#include "capture/capture_ops.h"

#include <algorithm>

#include "audio/microphone_source.h"
#include "authorization/authorization.h"
#include "protocol/constants.h"
#include "protocol/params.h"
#include "recognition/recognizer_segment.h"
#include "text/graphemes.h"

namespace zintu::voice::capture {
namespace {

using nlohmann::json;
using protocol::Completion;
using protocol::HelperError;
using recognition::EngineKind;

constexpr std::string_view kRecognizerUnavailable =
    "SFSpeechRecognizer reports unavailable (Dictation/Siri may be disabled)";

// The live captures by id. An id is reserved when its start is accepted (a
// start without a session yet) so that a second start of the same id is
// refused while the first runs. Main thread only.
struct CaptureRegistry {
  // The start number tells two uses of the same id apart: a late failure of an earlier start must
  // not remove the entry of a newer one. An empty session means that the start is still under way.
  struct Entry {
    std::uint64_t start = 0;
    std::shared_ptr<CaptureSessionState> session;
  };
  std::map<std::int64_t, Entry> sessions;
  std::uint64_t next_start = 1;

  //! Frees `id` if it still belongs to start `start`.
  void release(std::int64_t id, std::uint64_t start) {
    // With id 7 reserved again under start 5, a release for start 4 finds a mismatch and leaves
    // the entry; a missing id is ignored as well.
    const auto it = sessions.find(id);
    if (it != sessions.end() && it->second.start == start) sessions.erase(it);
  }
};

// Makes the segments of one capture on its engine.
class EngineSegments final : public SegmentFactory {
 public:
  EngineSegments(CaptureServices services, EngineKind engine, text::Locale locale, bool on_device, bool punctuation,
                 std::vector<std::string> contextual, bool has_recognizer, platform::AudioFormat source_format)
      : services_(services),
        engine_(engine),
        locale_(std::move(locale)),
        on_device_(on_device),
        punctuation_(punctuation),
        contextual_(std::move(contextual)),
        has_recognizer_(has_recognizer),
        source_format_(source_format) {}

  std::expected<std::shared_ptr<recognition::SegmentEngine>, HelperError> make(
      std::int64_t index, recognition::SegmentCallbacks callbacks) override {
    const std::string tag = text::bcp47(locale_);
    if (engine_ == EngineKind::Analyzer) {
      if (!services_.process.macos_26_or_later()) {
        return std::unexpected(
            HelperError{.code = "on_device_unavailable", .message = "SpeechAnalyzer needs macOS 26", .locale = tag});
      }
      auto segment = recognition::AnalyzerSegment::make(index, locale_, source_format_, std::move(callbacks),
                                                        services_.analyzer);
      if (auto started = segment->start(); !started) return std::unexpected(started.error());
      return segment;
    }
    // Reached when on-device support was reported but no recognizer came back for the locale,
    // since choose_and_open checks availability only on a recognizer it has.
    if (!has_recognizer_) {
      return std::unexpected(HelperError{.code = "recognizer_unavailable", .message = "no recognizer", .locale = tag});
    }
    return recognition::RecognizerSegment::start(index, services_.recognizer, locale_, on_device_, punctuation_,
                                                  contextual_, std::move(callbacks), services_.main_queue);
  }

 private:
  const CaptureServices services_;
  const EngineKind engine_;
  const text::Locale locale_;
  const bool on_device_;
  const bool punctuation_;
  const std::vector<std::string> contextual_;
  const bool has_recognizer_;
  const platform::AudioFormat source_format_;
};

// One "capture.start" from its checks to its answer.
struct StartRequest {
  std::int64_t id = 0;
  std::uint64_t start = 0;  // its reservation
  std::vector<std::string> contextual;
  double level_interval = 0.05;
  bool punctuation = true;
  bool request_authorization = true;
  bool allow_server = false;
  std::string engine = "auto";
  std::string kind = "microphone";
  std::optional<std::string> device_uid;
  std::optional<std::string> path;
  bool realtime = false;
  std::optional<std::string> locale_param;
  Completion complete;
  // Found along the way.
  std::optional<locales::AnalyzerLocales> analyzer;
  text::Locale locale;
  std::string code;
  // Set only for a microphone source, so later steps test it to tell the microphone from a file.
  std::optional<devices::InputDeviceInfo> device;
};

struct Captures : std::enable_shared_from_this<Captures> {
  Captures(protocol::Server& s, CaptureServices c) : server(s), services(c) {}

  protocol::Server& server;
  const CaptureServices services;
  CaptureRegistry registry;  // main thread only

  // A reserved id whose session does not exist yet is reported as not active, the same as an
  // unknown or finished one, so commit, stop and cancel cannot reach a start in progress.
  std::expected<std::shared_ptr<CaptureSessionState>, HelperError> session(const json& params) {
    const auto id = protocol::param_int(params, "capture");
    if (!id) return std::unexpected(HelperError::invalid("capture id required"));
    const auto it = registry.sessions.find(*id);
    if (it != registry.sessions.end() && it->second.session && !it->second.session->is_terminal()) {
      return it->second.session;
    }
    return std::unexpected(HelperError{.code = "session_not_active",
                                       .message = "capture " + std::to_string(*id) + " is not active",
                                       .native_code = *id});
  }

  // Answers a start that ended before its session was registered. Any thread.
  void refuse(std::shared_ptr<StartRequest> request, HelperError error) {
    std::weak_ptr<Captures> weak = weak_from_this();
    // Posting brings the registry change to the main thread, also from resolve's task. The id is
    // freed before the answer, so a caller that retries on the error finds it available; the
    // answer goes out even if the registry is gone.
    services.main_queue.post([weak, request, error = std::move(error)] {
      if (const auto self = weak.lock()) self->registry.release(request->id, request->start);
      request->complete(std::unexpected(error));
    });
  }

  void start(json params, Completion complete) {
    auto request = std::make_shared<StartRequest>();
    const auto id = protocol::param_int(params, "capture");
    if (!id) {
      complete(std::unexpected(HelperError::invalid("capture id required")));
      return;
    }
    request->id = *id;
    if (registry.sessions.contains(*id)) {
      complete(std::unexpected(HelperError::invalid("capture " + std::to_string(*id) + " already exists")));
      return;
    }
    request->contextual = protocol::param_string_array(params, "contextual_strings").value_or(std::vector<std::string>{});
    // Length is counted in graphemes, not bytes: an accented letter stored as two code points
    // counts as one character. Too much is refused, not cut.
    if (request->contextual.size() > protocol::kMaxContextStrings ||
        std::any_of(request->contextual.begin(), request->contextual.end(), [](const std::string& s) {
          return text::grapheme_count(s) > protocol::kMaxContextStringChars;
        })) {
      complete(std::unexpected(HelperError::invalid("contextual_strings exceed 100 x 100")));
      return;
    }
    const double ms = protocol::param_double(params, "level_interval_ms").value_or(50);
    // The default 50 ms becomes 0.05 s; 1 ms is raised to 0.01 s and 10000 ms is lowered to 5 s.
    request->level_interval = std::clamp(ms / 1000.0, 0.01, 5.0);
    request->punctuation = protocol::param_bool(params, "punctuation").value_or(true);
    request->request_authorization = protocol::param_bool(params, "request_authorization").value_or(true);
    // An absent parameter compares unequal, so server recognition is used only on an explicit
    // request.
    request->allow_server = protocol::param_string(params, "recognition") == "allow_server";
    request->engine = protocol::param_string(params, "engine").value_or("auto");
    json source = json::object();
    // A missing source, or one that is not an object, leaves the empty object, and the defaults
    // below then select the microphone.
    if (const auto it = params.find("source"); it != params.end() && it->is_object()) source = *it;
    request->kind = protocol::param_string(source, "kind").value_or("microphone");
    request->device_uid = protocol::param_string(source, "device_uid");
    // An empty uid counts as none given, which makes resolve pick the default device.
    if (request->device_uid && request->device_uid->empty()) request->device_uid.reset();
    request->path = protocol::param_string(source, "path");
    request->realtime = protocol::param_bool(source, "realtime").value_or(false);
    request->locale_param = protocol::param_string(params, "locale");
    request->complete = std::move(complete);
    // The id is reserved now, so that a second start of it is refused.
    request->start = registry.next_start++;
    registry.sessions[*id] = CaptureRegistry::Entry{request->start, nullptr};
    std::weak_ptr<Captures> weak = weak_from_this();
    services.tasks.run([weak, request] {
      if (const auto self = weak.lock()) self->resolve(request);
    });
  }

  // Off the main thread: the locale and the device.
  void resolve(const std::shared_ptr<StartRequest>& request) {
    request->analyzer = locales::analyzer_locales(services.locales);
    auto locale = locales::resolve_locale(services.locales, request->locale_param, request->analyzer);
    if (!locale) return refuse(request, locale.error());
    request->locale = *locale;
    request->code = text::bcp47(*locale);
    if (request->kind == "microphone") {
      const auto list = devices::list_input_devices(services.devices);
      if (list.empty()) {
        return refuse(request, HelperError{.code = "no_input_device", .message = "no audio input device"});
      }
      if (request->device_uid) {
        const auto it = std::find_if(list.begin(), list.end(),
                                     [&](const devices::InputDeviceInfo& d) { return d.uid == *request->device_uid; });
        if (it == list.end()) return refuse(request, HelperError{.code = "device_not_found", .message = *request->device_uid});
        request->device = *it;
      } else {
        const auto it = std::find_if(list.begin(), list.end(), [](const devices::InputDeviceInfo& d) { return d.is_default; });
        // With no device marked as default the first one listed is used; the list is known to be
        // non-empty here.
        request->device = it != list.end() ? *it : list.front();
      }
    } else if (request->kind != "file") {
      return refuse(request, HelperError::invalid("source.kind must be microphone or file"));
    }
    std::weak_ptr<Captures> weak = weak_from_this();
    // The remaining steps change the registry, which belongs to the main thread, so the task hands
    // the request back there.
    services.main_queue.post([weak, request] {
      if (const auto self = weak.lock()) self->consent(request);
    });
  }

  // Main thread: waits for the consents, asking when allowed.
  void wait_authorization(platform::ConsentKind kind, bool ask, authorization::StateFn done) {
    const bool microphone = kind == platform::ConsentKind::Microphone;
    if (ask) {
      if (microphone) {
        authorization::request_microphone(services.consent, services.main_queue, std::move(done));
      } else {
        authorization::request_speech(services.consent, services.main_queue, std::move(done));
      }
      return;
    }
    // Without permission to ask, an undecided consent is passed on as not_determined, which
    // require_consent refuses like a denial.
    done(microphone ? authorization::microphone_status(services.consent) : authorization::speech_status(services.consent));
  }

  // Waits for one consent; refuses the start unless it is authorized, else runs `next`.
  void require_consent(const std::shared_ptr<StartRequest>& request, platform::ConsentKind kind, std::string code,
                       std::string prefix, std::function<void()> next) {
    std::weak_ptr<Captures> weak = weak_from_this();
    // The callback may be called before this returns when the consent is already decided, so next
    // can run within this very call.
    wait_authorization(kind, request->request_authorization,
                       [weak, request, code = std::move(code), prefix = std::move(prefix), next = std::move(next)](
                           std::string state) {
                         const auto self = weak.lock();
                         if (!self) return;
                         // Only this exact name passes. For a denied microphone the message reads
                         // "microphone denied" and the status field holds "denied".
                         if (state != "authorized") {
                           return self->refuse(request, HelperError{.code = code, .message = prefix + state, .status = state});
                         }
                         next();
                       });
  }

  // The microphone's consent (for a microphone source), then speech recognition's.
  void consent(const std::shared_ptr<StartRequest>& request) {
    std::weak_ptr<Captures> weak = weak_from_this();
    // Kept as a callable so that both paths can use it: run at once for a file, or after the
    // microphone is authorized. The two prompts therefore come one after the other, and a refused
    // microphone never leads to a speech prompt.
    auto speech = [weak, request] {
      if (const auto self = weak.lock()) {
        self->require_consent(request, platform::ConsentKind::Speech, "not_authorized_speech", "speech recognition ",
                              [weak, request] {
                                if (const auto again = weak.lock()) again->choose_and_open(request);
                              });
      }
    };
    if (!request->device) return speech();
    require_consent(request, platform::ConsentKind::Microphone, "not_authorized_microphone", "microphone ", speech);
  }

  // Main thread: the engine, the source, the session.
  void choose_and_open(const std::shared_ptr<StartRequest>& request) {
    const auto support = locales::locale_support(services.recognizer, request->locale, request->analyzer);
    const auto recognizer = services.recognizer.recognizer(request->locale);
    const bool analyzer_available = services.process.macos_26_or_later();
    // The model must be installed and the system recent enough; an analyzer that can be downloaded
    // is not chosen and only shapes the error text.
    const bool analyzer_ready = support.analyzer == "installed" && analyzer_available;
    std::optional<EngineKind> engine;
    bool on_device = true;
    // A request for "speech_analyzer" has no fallback, "speech_recognizer" never takes the
    // analyzer, and other values, unknown ones included, behave as "auto": analyzer first, then
    // recognizer.
    if (request->engine == "speech_analyzer") {
      if (analyzer_ready) engine = EngineKind::Analyzer;
    } else if (analyzer_ready && request->engine != "speech_recognizer") {
      engine = EngineKind::Analyzer;
    }
    if (!engine && request->engine != "speech_analyzer") {
      // On-device recognition wins even when a server is allowed. With allow_server, a recognizer
      // but no on-device model, the engine is the recognizer and on_device turns false, which the
      // answer reports.
      if (support.recognizer_on_device) {
        engine = EngineKind::Recognizer;
      } else if (request->allow_server && recognizer) {
        engine = EngineKind::Recognizer;
        on_device = false;
      }
    }
    if (!engine) return refuse(request, no_engine(*request, support, recognizer.has_value(), analyzer_available));
    // Availability is tested only once the recognizer has been chosen, so an unavailable
    // recognizer does not block a capture on the analyzer.
    if (*engine == EngineKind::Recognizer && recognizer && !recognizer->available) {
      return refuse(request, HelperError{.code = "recognizer_unavailable",
                                         .message = std::string(kRecognizerUnavailable),
                                         .locale = request->code});
    }
    std::shared_ptr<audio::AudioSourceDriver> source;
    if (request->device) {
      auto mic = audio::MicrophoneSource::open(*request->device, services.inputs, services.main_queue);
      if (!mic) return refuse(request, mic.error());
      source = *mic;
    } else {
      if (!request->path || !request->path->starts_with("/")) {
        return refuse(request, HelperError::invalid("file source needs an absolute path"));
      }
      // A NUL would end the path early wherever it is handled as a C string, so a file other than
      // the one named could be meant.
      if (protocol::holds_nul(*request->path)) return refuse(request, HelperError::invalid("path must not hold a NUL"));
      auto file = audio::FileSource::open(*request->path, request->realtime, services.files);
      if (!file) return refuse(request, file.error());
      source = *file;
    }
    auto segments = std::make_shared<EngineSegments>(services, *engine, request->locale, on_device,
                                                     request->punctuation, request->contextual,
                                                     recognizer.has_value(), source->format());
    auto session = CaptureSessionState::make(
        SessionConfig{request->id, *engine, request->level_interval, source, request->device, std::move(segments)},
        SessionServices{server, services.main_queue, services.tasks});
    // Replaces the bare reservation under the same start number, so release() still finds the
    // entry if the session fails to start.
    registry.sessions[request->id] = CaptureRegistry::Entry{request->start, session};
    std::weak_ptr<Captures> weak = weak_from_this();
    // Weak, because the session stores this callback: a shared pointer in it would make the
    // session keep itself alive.
    std::weak_ptr<CaptureSessionState> weak_session = session;
    session->set_on_terminal([weak, weak_session, id = request->id] {
      const auto self = weak.lock();
      if (!self) return;
      const auto it = self->registry.sessions.find(id);
      // The entry goes only if it still holds this session, which protects a later capture that
      // took the same id.
      if (it != self->registry.sessions.end() && it->second.session == weak_session.lock()) {
        self->registry.sessions.erase(it);
      }
    });
    const json result{{"engine", recognition::engine_name(*engine)},
                      {"device", request->device ? request->device->json() : json(nullptr)},
                      {"locale", request->code},
                      {"on_device", on_device}};
    session->start([weak, request, result](std::expected<void, HelperError> started) {
      if (!started) {
        if (const auto self = weak.lock()) self->registry.release(request->id, request->start);
        request->complete(std::unexpected(started.error()));
        return;
      }
      request->complete(result);
    });
  }

  // Joins one reason for the analyzer and at most one for the recognizer with "; ". For a locale
  // with a downloadable analyzer and a recognizer that lacks an on-device model, the text names
  // both and the code stays on_device_unavailable.
  static HelperError no_engine(const StartRequest& request, const locales::LocaleSupport& support, bool has_recognizer,
                               bool analyzer_available) {
    std::vector<std::string> reasons;
    if (support.analyzer == "installed") {
      reasons.push_back("SpeechAnalyzer installed but not selectable");
    } else if (support.analyzer == "downloadable") {
      reasons.push_back("SpeechAnalyzer model not installed (install_locale_assets can download it)");
    } else if (analyzer_available) {
      reasons.push_back("SpeechAnalyzer does not support " + request.code);
    } else {
      reasons.push_back("SpeechAnalyzer needs macOS 26");
    }
    std::string code = "on_device_unavailable";
    if (!has_recognizer) {
      reasons.push_back("SFSpeechRecognizer does not support " + request.code);
      // The code locale_unsupported needs both engines to lack the locale: no recognizer and no
      // analyzer state at all.
      if (!support.analyzer) code = "locale_unsupported";
    } else if (!support.recognizer_on_device) {
      reasons.push_back("SFSpeechRecognizer has no on-device model for " + request.code);
    }
    std::string message;
    for (const auto& reason : reasons) message += (message.empty() ? "" : "; ") + reason;
    return HelperError{.code = code, .message = message, .locale = request.code};
  }
};

}  // namespace

void register_capture_ops(protocol::Server& server, CaptureServices services) {
  // The handlers below share ownership of this object, so it lives as long as the server keeps one
  // of them; queued work holds it only weakly.
  auto captures = std::make_shared<Captures>(server, services);
  server.on_shutdown().push_back([captures] {
    // The map is emptied before the sessions are cancelled: the terminal callback erases from the
    // registry, and an erase during a cancel must not disturb this loop. Reservations without a
    // session are skipped.
    auto sessions = std::exchange(captures->registry.sessions, {});
    for (auto& [id, entry] : sessions) {
      if (entry.session) entry.session->cancel();
    }
  });
  server.register_op("capture.start", [captures](json params, Completion complete) {
    captures->start(std::move(params), std::move(complete));
  });
  server.register_op("capture.commit", [captures](json params, Completion complete) {
    auto session = captures->session(params);
    // A commit passes the completion on, so the session decides when to answer; stop and cancel
    // are answered here, with an empty object, as soon as the session's method returns.
    if (!session) return complete(std::unexpected(session.error()));
    (*session)->commit(std::move(complete));
  });
  server.register_op("capture.stop", [captures](json params, Completion complete) {
    auto session = captures->session(params);
    if (!session) return complete(std::unexpected(session.error()));
    (*session)->stop();
    complete(json::object());
  });
  server.register_op("capture.cancel", [captures](json params, Completion complete) {
    auto session = captures->session(params);
    if (!session) return complete(std::unexpected(session.error()));
    (*session)->cancel();
    complete(json::object());
  });
}

}  // namespace zintu::voice::capture
