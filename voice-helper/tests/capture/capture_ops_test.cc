// The capture ops on the fake platform: the checks of "capture.start" in
// their order, the engine choice, consent, the registry of ids and the
// shutdown hook.

#include <gtest/gtest.h>

#include "platform/consent.h"
#include "program/program.h"
#include "support/fake_platform.h"

namespace zintu::voice::capture::capture_ops_test {
namespace {

using nlohmann::json;
using platform::ConsentKind;

// A platform on which a plain capture succeeds: both consents given and one microphone, which is
// the default. Each test then spoils or changes just what it is about.
struct Fixture : testing::ServerFixture {
  Fixture() {
    consent.set(ConsentKind::Microphone, platform::kConsentAuthorized);
    consent.set(ConsentKind::Speech, platform::kConsentAuthorized);
    recognizer.supported = {"en-US", "en-GB", "zh-CN", "de-DE", "it-IT"};
    // The first flag stands for an on-device model, the second for being available: zh-CN works
    // only through the server, and en-GB is refused as unavailable. de-DE is listed as supported
    // above but has no entry here, so the engine choice reports it as not supported.
    recognizer.made = {{"en-US", {true, true}}, {"en-GB", {true, false}}, {"zh-CN", {false, true}}, {"it-IT", {true, true}}};
    // fr-FR is only in the first list, which makes its analyzer model downloadable but not
    // installed. it-IT is in both and can be used at once.
    analyzer_assets.lists = {{"fr-FR", "it-IT"}, {"it-IT"}};
    process.macos_26 = true;
    platform::AudioDeviceRecord mic;
    mic.id = 1;
    mic.uid = "mic";
    mic.name = "Mic";
    mic.input_channels = 1;
    mic.sample_rate = 48000;
    audio_devices.list = std::vector<platform::AudioDeviceRecord>{mic};
    audio_devices.default_id = 1;
    audio_files.frames = 0;  // files end at once unless a test says otherwise
  }
  // Registration waits for the first request, so a test can still change the fakes or set
  // task_runner after constructing the fixture. The flag keeps later requests from registering the
  // operations again.
  void registered() {
    if (!done_registering) program::register_ops(*server, platform());
    done_registering = true;
  }
  // Sends one request and gives every line written since.
  std::vector<json> send(const json& request) {
    registered();
    // Counting the lines first lets the result leave out everything written before this request.
    const std::size_t before = output.output_lines().size();
    handle(request.dump());
    settle();
    std::vector<json> out;
    const auto lines = output.output_lines();
    for (std::size_t i = before; i < lines.size(); ++i) out.push_back(json::parse(lines[i]));
    return out;
  }
  // Gives the first line with an "ok" field, skipping events, and does not compare ids. When an
  // earlier request is still open, its reply could be taken for this one unless this one is
  // answered first. Null means that no reply came.
  json reply(const json& request) {
    for (const auto& line : send(request)) {
      if (line.contains("ok")) return line;
    }
    return nullptr;
  }
  // Deferred tasks can post to the main queue and queued work can defer more tasks, so both are
  // drained in turn until neither has anything left. The queue is run only when no deferred task
  // is waiting. The flush comes last so that the output holds all that was sent.
  void settle() {
    while (deferred.run_next() || queue.run_ready() > 0) {
    }
    server->flush();
  }
  // One number serves as request id and capture id, and it overwrites a capture already in params.
  // Tests of a bad capture id therefore call reply directly.
  json start(std::int64_t id, json params) {
    params["capture"] = id;
    return reply({{"id", id}, {"op", "capture.start"}, {"params", params}});
  }
  // Has an effect only in a test that points task_runner at it; otherwise settle finds it empty.
  testing::DeferredTasks deferred;
  bool done_registering = false;
};

json file_source() { return {{"kind", "file"}, {"path", "/audio.wav"}}; }

TEST(VoiceCaptureOpsTest, ChecksInTheirOrder) {
  struct Case {
    std::string_view name;
    json params;
    json error;
  };
  const std::string hundred(100, 'x');
  std::string composed;
  // 100 rounds give 300 bytes and 200 code points, but 100 characters as a reader counts them. A
  // limit on bytes or code points would refuse this string.
  for (int i = 0; i < 100; ++i) composed += "e\xCC\x81";  // e and a combining accent: one character
  // Some rows hold two faults to pin the order of the checks. An unsupported locale with the kind
  // "tape" must report the locale, and de-DE with a relative path must report the engine choice.
  // The "uid" row gives no kind and still gets as far as the device lookup, so a missing kind
  // means the microphone.
  const Case cases[] = {
      {"string id", {{"capture", "4"}}, {{"code", "invalid_request"}, {"message", "capture id required"}}},
      {"101 strings", {{"capture", 1}, {"contextual_strings", std::vector<std::string>(101, "a")}},
       {{"code", "invalid_request"}, {"message", "contextual_strings exceed 100 x 100"}}},
      {"101 characters", {{"capture", 1}, {"contextual_strings", {hundred + "y"}}},
       {{"code", "invalid_request"}, {"message", "contextual_strings exceed 100 x 100"}}},
      {"locale before kind", {{"capture", 1}, {"locale", "fr-CA"}, {"source", {{"kind", "tape"}}}},
       {{"code", "locale_unsupported"}, {"message", "fr-CA"}, {"locale", "fr-CA"}}},
      {"kind", {{"capture", 1}, {"source", {{"kind", "tape"}}}},
       {{"code", "invalid_request"}, {"message", "source.kind must be microphone or file"}}},
      {"uid", {{"capture", 1}, {"source", {{"device_uid", "nope"}}}},
       {{"code", "device_not_found"}, {"message", "nope"}}},
      {"path after the engine", {{"capture", 1}, {"locale", "de-DE"}, {"source", {{"kind", "file"}, {"path", "rel.wav"}}}},
       {{"code", "locale_unsupported"},
        {"message", "SpeechAnalyzer does not support de-DE; SFSpeechRecognizer does not support de-DE"},
        {"locale", "de-DE"}}},
      {"relative path", {{"capture", 1}, {"source", {{"kind", "file"}, {"path", "rel.wav"}}}},
       {{"code", "invalid_request"}, {"message", "file source needs an absolute path"}}},
      {"missing path", {{"capture", 1}, {"source", {{"kind", "file"}}}},
       {{"code", "invalid_request"}, {"message", "file source needs an absolute path"}}},
  };
  // A new fixture for each row keeps one row's capture id from being taken when the next row uses
  // it.
  for (const Case& c : cases) {
    Fixture f;
    const json r = f.reply({{"id", 1}, {"op", "capture.start"}, {"params", c.params}});
    EXPECT_EQ(r["error"], c.error) << c.name;
  }
  Fixture ok;  // 100 strings of 100 characters, composed characters counted once; a number is no list
  // 99 strings and the composed one make exactly 100, so both limits are met and not passed, and
  // the start must succeed.
  std::vector<std::string> strings(99, hundred);
  strings.push_back(composed);
  EXPECT_TRUE(ok.start(1, {{"contextual_strings", strings}, {"source", file_source()}})["ok"]);
  EXPECT_TRUE(ok.start(2, {{"contextual_strings", 5}, {"source", file_source()}})["ok"]);
  // The recognizer must receive all 100 strings, with none dropped on the way.
  EXPECT_EQ(ok.recognizer.tasks[0]->options.contextual.size(), 100u);
}

TEST(VoiceCaptureOpsTest, EngineChoice) {
  struct Case {
    std::string_view name;
    json params;
    json want;  // the start's result, or its error
  };
  // it-IT can be served by both engines, so its rows show the preference: auto picks the analyzer,
  // and an engine name in the wrong case counts as auto. zh-CN has no on-device model, so its two
  // rows differ only in the spelling of allow_server. When neither engine will do, the message
  // gives a reason for each.
  const Case cases[] = {
      {"auto takes an installed analyzer", {{"locale", "it-IT"}}, {{"engine", "speech_analyzer"}, {"on_device", true}}},
      {"an unknown engine is auto", {{"locale", "it-IT"}, {"engine", "Speech_Recognizer"}}, {{"engine", "speech_analyzer"}, {"on_device", true}}},
      {"forced recognizer", {{"locale", "it-IT"}, {"engine", "speech_recognizer"}}, {{"engine", "speech_recognizer"}, {"on_device", true}}},
      {"forced analyzer, model only downloadable", {{"locale", "fr-FR"}, {"engine", "speech_analyzer"}},
       {{"code", "on_device_unavailable"},
        {"message", "SpeechAnalyzer model not installed (install_locale_assets can download it); SFSpeechRecognizer does not support fr-FR"},
        {"locale", "fr-FR"}}},
      {"server recognition", {{"locale", "zh-CN"}, {"recognition", "allow_server"}}, {{"engine", "speech_recognizer"}, {"on_device", false}}},
      {"server only in exact case", {{"locale", "zh-CN"}, {"recognition", "Allow_Server"}},
       {{"code", "on_device_unavailable"},
        {"message", "SpeechAnalyzer does not support zh-CN; SFSpeechRecognizer has no on-device model for zh-CN"},
        {"locale", "zh-CN"}}},
      {"unavailable recognizer", {{"locale", "en-GB"}},
       {{"code", "recognizer_unavailable"},
        {"message", "SFSpeechRecognizer reports unavailable (Dictation/Siri may be disabled)"},
        {"locale", "en-GB"}}},
  };
  for (const Case& c : cases) {
    Fixture f;
    json params = c.params;
    // A file source keeps the microphone and its device out of these cases, which is also why
    // device is expected to be null.
    params["source"] = file_source();
    const json r = f.start(1, params);
    // A wanted value with a code is an error and is compared whole. Otherwise only the engine,
    // on_device and device fields of the result are compared.
    if (c.want.contains("code")) {
      EXPECT_EQ(r["error"], c.want) << c.name;
    } else {
      ASSERT_TRUE(r["ok"]) << c.name << " " << r.dump();
      EXPECT_EQ(r["result"]["engine"], c.want["engine"]) << c.name;
      EXPECT_EQ(r["result"]["on_device"], c.want["on_device"]) << c.name;
      EXPECT_EQ(r["result"]["device"], nullptr) << c.name;
    }
  }
  // A forced analyzer with a downloadable model, when an on-device recognizer exists too.
  Fixture f;
  // The recognizer could now do the work on the device, yet the start is still refused: a forced
  // engine does not fall back to the other one.
  f.recognizer.made["fr-FR"] = {true, true};
  const json r = f.start(1, {{"locale", "fr-FR"}, {"engine", "speech_analyzer"}, {"source", file_source()}});
  EXPECT_EQ(r["error"]["code"], "on_device_unavailable");
  EXPECT_TRUE(r["error"]["message"].get<std::string>().starts_with("SpeechAnalyzer model not installed")) << r.dump();
}

TEST(VoiceCaptureOpsTest, ConsentAndLevels) {
  Fixture f;
  f.consent.set(ConsentKind::Microphone, platform::kConsentNotDetermined);
  // With request_authorization false, an undecided microphone is an error that carries its state.
  // The count below confirms that the user was not asked.
  EXPECT_EQ(f.start(1, {{"request_authorization", false}})["error"],
            json::parse(R"({"code":"not_authorized_microphone","message":"microphone not_determined","status":"not_determined"})"));
  EXPECT_EQ(f.consent.prompts(ConsentKind::Microphone), 0);
  // A file capture never asks for the microphone.
  EXPECT_TRUE(f.start(2, {{"source", file_source()}})["ok"]);
  EXPECT_EQ(f.consent.prompts(ConsentKind::Microphone), 0);
  // For speech the number 1 means denied. It stays set for the next check too.
  f.consent.set(ConsentKind::Speech, 1);
  EXPECT_EQ(f.start(3, {{"source", file_source()}})["error"],
            json::parse(R"({"code":"not_authorized_speech","message":"speech recognition denied","status":"denied"})"));
  // No input device: refused before any consent is asked.
  f.audio_devices.list = std::vector<platform::AudioDeviceRecord>{};
  // Speech is still denied here, yet the error is about the device, which shows that the device is
  // looked up before consent. Empty params mean the microphone.
  EXPECT_EQ(f.start(4, json::object())["error"], json::parse(R"({"code":"no_input_device","message":"no audio input device"})"));

  // Each pair is the level_interval_ms that is sent and the number of 1 ms buffers until the first
  // level. Left out, the interval is 50. Values below 10 are raised to 10, and 10000 is cut to
  // 5000.
  const std::vector<std::pair<json, int>> intervals = {
      {nullptr, 50}, {0, 10}, {-5, 10}, {5, 10}, {20, 20}, {10000, 5000}};
  for (const auto& [ms, buffers] : intervals) {
    Fixture m;
    json params = {{"source", "not an object: the microphone"}};
    if (!ms.is_null()) params["level_interval_ms"] = ms;
    const json r = m.start(7, params);
    ASSERT_TRUE(r["ok"]) << r.dump();
    EXPECT_EQ(r["result"]["device"]["uid"], "mic");
    auto* input = m.audio_inputs.opened.back();
    const platform::AudioFormat format{48000, 1};
    int sent = 0;
    // Flushing before the count puts the lines of the start itself into before, so that the next
    // new line is the level.
    m.server->flush();
    const std::size_t before = m.output.output_lines().size();
    // The bound of 6000 lies above the longest interval of 5000 ms, so the loop ends even if no
    // level comes, and the count then fails the check.
    while (sent < 6000 && m.output.output_lines().size() == before) {
      // 48 frames at 48000 Hz last 1 ms, which makes the number of buffers sent equal to the
      // interval in milliseconds.
      auto b = platform::AudioBuffer::make(format, 48);  // 1 ms
      b->set_frame_length(48);
      input->buffer_fn(b);
      ++sent;
      m.server->flush();
    }
    EXPECT_EQ(sent, buffers) << ms;
  }
}

TEST(VoiceCaptureOpsTest, TheRegistryOfIds) {
  Fixture f;
  f.audio_files.frames = 100000;
  // Set before registered(), which hands the platform to the operations. From here on the work of
  // a start stays waiting until the test runs it, so requests can be placed between its steps.
  f.task_runner = &f.deferred;
  f.registered();
  // All three operations refuse an unknown id in the same way, with the capture id repeated in
  // native_code.
  for (const auto* op : {"capture.commit", "capture.stop", "capture.cancel"}) {
    EXPECT_EQ(f.reply({{"id", 1}, {"op", op}, {"params", {{"capture", 9}}}})["error"],
              json::parse(R"({"code":"session_not_active","message":"capture 9 is not active","native_code":9})"))
        << op;
  }
  // Two starts of one id: the second is refused while the first runs.
  f.handle(json{{"id", 1}, {"op", "capture.start"}, {"params", {{"capture", 4}, {"source", file_source()}}}}.dump());
  // handle has not settled the first start, so capture 4 exists only as a start under way. The
  // refusal is written at once, ahead of the reply to id 1, and so it is the one that reply
  // returns.
  EXPECT_EQ(f.reply({{"id", 2}, {"op", "capture.start"}, {"params", {{"capture", 4}}}})["error"],
            json::parse(R"({"code":"invalid_request","message":"capture 4 already exists"})"));
  // A start that fails before its session exists frees its id.
  EXPECT_EQ(f.reply({{"id", 3}, {"op", "capture.start"}, {"params", {{"capture", 5}, {"locale", "xx"}}}})["error"]["code"],
            "locale_unsupported");
  // The same id 5 again, now with the default locale and a file. It could not succeed had the
  // failed start kept its id.
  EXPECT_EQ(f.reply({{"id", 4}, {"op", "capture.start"}, {"params", {{"capture", 5}, {"source", file_source()}}}})["ok"], true);
  // Cancel while a start is making its first segment; the id is then taken by
  // a new start, which the old one's failure leaves alone.
  f.handle(json{{"id", 5}, {"op", "capture.start"}, {"params", {{"capture", 6}, {"source", file_source()}}}}.dump());
  // Just one deferred task is run, not settle, which would carry the start through to its end and
  // leave nothing to cancel midway.
  f.deferred.run_next();  // the locale and the device; the session is registered and its segment asked for
  f.run();
  EXPECT_EQ(f.reply({{"id", 6}, {"op", "capture.cancel"}, {"params", {{"capture", 6}}}})["result"], json::object());
  f.handle(json{{"id", 7}, {"op", "capture.start"}, {"params", {{"capture", 6}, {"source", file_source()}}}}.dump());
  f.settle();
  json cancelled_start, new_start;
  // Searches the whole output, since either reply may have been written during an earlier request.
  // Events have no id and count as 0, which matches neither.
  for (const auto& line : f.output.output_lines()) {
    const json j = json::parse(line);
    if (j.value("id", 0) == 5) cancelled_start = j;
    if (j.value("id", 0) == 7) new_start = j;
  }
  // A cancelled start is still answered, with the state that ended it and its capture id as
  // native_code.
  EXPECT_EQ(cancelled_start["error"], json::parse(R"({"code":"session_not_active","message":"capture 6 is cancelled","native_code":6})"));
  EXPECT_EQ(new_start["ok"], true);
  // Its file has ended: stopping, it waits for a final text that never comes.
  EXPECT_EQ(f.reply({{"id", 9}, {"op", "capture.stop"}, {"params", {{"capture", 6}}}})["result"], json::object());
  // The shutdown cancels what is live.
  f.server->shutdown(0);
  f.run();
  int cancelled = 0;
  // Each comparison adds 0 or 1. Replies have no event field and add 0, and a cancel made before
  // the shutdown is counted as well.
  for (const auto& line : *f.output_at_exit) cancelled += json::parse(line).value("event", "") == "capture.cancelled";
  EXPECT_EQ(cancelled, 4);  // the first 6 by its cancel; 4, 5 and the second 6 by the shutdown
}

}  // namespace
}  // namespace zintu::voice::capture::capture_ops_test
