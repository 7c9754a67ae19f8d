// Speaking and rendering to files on the fake synthesiser: the queue and its
// events, the checks of the requests, and the file renderer's ends.

#include <gtest/gtest.h>

#include "speech/speech_ops.h"
#include "support/fake_platform.h"
#include <filesystem>
#include <thread>

#include "support/pulse_daemon.h"

namespace zintu::voice::speech::speech_test {
namespace {

using nlohmann::json;

// Sets up a server with one voice and the speech operations. The helpers send a request or a
// synthesiser report, run the main queue and return just the lines that this produced.
struct Fixture : testing::ServerFixture {
  Fixture() {
    voices.list = {platform::VoiceInfo{"en", "English", "en-US"}};
    register_speech_ops(*server, {voices, synthesizers, audio_writers});
    // Registration itself has to make the live synthesiser, since at(0) throws when none was made.
    // The pointer is borrowed from its owner.
    synth = synthesizers.made.at(0);
  }
  std::vector<json> send(const json& request) {
    // The captured output grows for the whole test, so the line count taken beforehand marks where
    // this request's lines begin.
    const std::size_t before = output.output_lines().size();
    handle(request.dump());
    return since(before);
  }
  std::vector<json> since(std::size_t before) {
    run();
    std::vector<json> out;
    const auto lines = output.output_lines();
    for (std::size_t i = before; i < lines.size(); ++i) out.push_back(json::parse(lines[i]));
    return out;
  }
  // The reply is taken as the last line, after events the request may have caused. The utterance
  // id doubles as the request id.
  json speak(std::int64_t id, json extra = json::object()) {
    extra["utterance"] = id;
    if (!extra.contains("text")) extra["text"] = "hello there";
    return send({{"id", id}, {"op", "speech.speak"}, {"params", extra}}).back();
  }
  // The synthesiser reports on its own thread; the events follow on the main queue.
  std::vector<json> report(const std::function<void()>& fn) {
    const std::size_t before = output.output_lines().size();
    // Joining first means that all the reports are in before since() runs the main queue on the
    // test thread, so the order of events is fixed.
    std::thread(fn).join();
    return since(before);
  }
  testing::FakeSynthesizer* synth;
};

json event(std::string name, std::int64_t id) { return {{"event", std::move(name)}, {"utterance", id}}; }

TEST(VoiceSpeechTest, TheQueue) {
  Fixture f;
  EXPECT_EQ(f.speak(1)["result"], (json{{"voice", "en"}}));
  f.speak(2);
  f.speak(3);
  f.speak(2);  // a twin
  // One utterance at a time goes to the synthesiser: 1 is there, while 2, 3 and the second 2 wait
  // in the queue.
  ASSERT_EQ(f.synth->spoken.size(), 1u);
  // Reports name an utterance by this pointer, not by its id, so the test keeps it to report on
  // later.
  const auto first = f.synth->spoken[0];
  EXPECT_EQ(f.report([&] { f.synth->reports.started(first); f.synth->reports.range(first, 0, 5); }),
            (std::vector<json>{event("speech.started", 1), {{"event", "speech.range"}, {"utterance", 1}, {"location", 0}, {"length", 5}}}));
  // Stopping a queued id: cancelled before the reply; its twin stays.
  auto lines = f.send({{"id", 9}, {"op", "speech.stop"}, {"params", {{"utterance", 2}}}});
  EXPECT_EQ(lines, (std::vector<json>{event("speech.cancelled", 2), {{"id", 9}, {"ok", true}, {"result", json::object()}}}));
  // Stopped at a word boundary but reported finished: still cancelled; a late report is ignored.
  f.send({{"id", 10}, {"op", "speech.stop"}, {"params", {{"utterance", 1}, {"boundary", "word"}}}});
  EXPECT_EQ(f.synth->stops, std::vector<platform::SpeechBoundary>{platform::SpeechBoundary::Word});
  // The stop alone gave no event; that waits for the synthesiser. The first report ends the
  // utterance, so the second one finds nothing left to cancel.
  EXPECT_EQ(f.report([&] { f.synth->reports.finished(first); f.synth->reports.cancelled(first); }),
            std::vector<json>{event("speech.cancelled", 1)});
  // The queue was 2, 3, 2 before the stop. That 3 comes next shows that the stop took the earlier
  // 2; otherwise 2 would be speaking now.
  ASSERT_EQ(f.synth->spoken.size(), 2u);  // 3 is next
  const auto third = f.synth->spoken[1];
  // Interrupting: the queued one (the twin 2) cancelled before the reply, then
  // the speaking one when the synthesiser reports it, then the new one starts.
  f.report([&] { f.synth->reports.started(third); });
  lines = f.send({{"id", 11}, {"op", "speech.speak"}, {"params", {{"utterance", 4}, {"text", "now"}, {"interrupt", true}}}});
  EXPECT_EQ(lines.front(), event("speech.cancelled", 2));
  EXPECT_EQ(lines.back()["id"], 11);
  // No started event for 4 appears, because the fake reports nothing by itself.
  EXPECT_EQ(f.report([&] { f.synth->reports.cancelled(third); }), std::vector<json>{event("speech.cancelled", 3)});
  ASSERT_EQ(f.synth->spoken.size(), 3u);
  EXPECT_EQ(f.synth->spoken[2]->text, "now");
  // The shutdown drops the queue silently and stops the current utterance.
  f.speak(5);
  f.server->shutdown(0);
  EXPECT_EQ(f.synth->stops.back(), platform::SpeechBoundary::Immediate);
  // The reply to 5 is the last line written at exit, so neither 4 nor 5 got a cancelled event.
  // This compares raw text, so the order of keys counts too.
  EXPECT_EQ(f.output_at_exit->back(), R"({"id":5,"ok":true,"result":{"voice":"en"}})");
}

TEST(VoiceSpeechTest, PauseAndContinue) {
  Fixture f;
  // The native code carries the utterance id named in the request, or 0 when it named none.
  const auto error = [](std::string message, std::int64_t code) {
    return json{{"code", "session_not_active"}, {"message", std::move(message)}, {"native_code", code}};
  };
  EXPECT_EQ(f.send({{"id", 1}, {"op", "speech.pause"}})[0]["error"], error("utterance is not speaking", 0));
  // With nothing speaking, a stop without an id succeeds, while a stop that names an unknown id is
  // an error.
  EXPECT_EQ(f.send({{"id", 2}, {"op", "speech.stop"}})[0], (json{{"id", 2}, {"ok", true}, {"result", json::object()}}));
  EXPECT_EQ(f.send({{"id", 3}, {"op", "speech.stop"}, {"params", {{"utterance", 4}}}})[0]["error"],
            error("utterance 4 is not queued or speaking", 4));
  f.speak(5);
  EXPECT_EQ(f.send({{"id", 6}, {"op", "speech.pause"}, {"params", {{"utterance", 7}}}})[0]["error"],
            error("utterance is not speaking", 7));
  EXPECT_TRUE(f.send({{"id", 7}, {"op", "speech.pause"}, {"params", {{"boundary", "Word"}}}})[0]["ok"]);
  // The boundary "Word" with a capital is not taken as a word boundary: the pause is accepted and
  // falls back to immediate.
  EXPECT_EQ(f.synth->pauses, std::vector<platform::SpeechBoundary>{platform::SpeechBoundary::Immediate});
  f.synth->will_resume = false;
  EXPECT_EQ(f.send({{"id", 8}, {"op", "speech.continue"}})[0]["error"], error("utterance is not paused", 0));
  const auto u = f.synth->spoken[0];
  // These events follow the synthesiser's reports and not the requests: resumed is sent although
  // the continue request was refused.
  EXPECT_EQ(f.report([&] { f.synth->reports.paused(u); f.synth->reports.continued(u); }),
            (std::vector<json>{event("speech.paused", 5), event("speech.resumed", 5)}));
}

TEST(VoiceSpeechTest, RequestChecks) {
  std::string long_text;
  // Each round adds three bytes and two code points that show as one character. The text has 98304
  // bytes and 65536 code points, yet it is exactly at the limit of 32768.
  for (int i = 0; i < 32768; ++i) long_text += "e\xCC\x81";  // one character each
  struct Case {
    json params;
    std::optional<std::string> error;
  };
  // A case without an error must be accepted. The bounds are inclusive: pitch 0.5 and 2.0 pass,
  // 0.49 does not. A rate of the wrong type is no error, unlike a number out of range.
  const Case cases[] = {
      {{{"text", "hi"}}, "utterance id required"},
      {{{"utterance", "1"}, {"text", "hi"}}, "utterance id required"},
      {{{"utterance", 1}, {"text", " \n\t\u2028 "}}, "text is empty"},
      {{{"utterance", 1}}, "text is empty"},
      {{{"utterance", 1}, {"text", long_text}}, std::nullopt},
      {{{"utterance", 1}, {"text", long_text + "x"}}, "text exceeds 32768 chars"},
      {{{"utterance", 1}, {"text", "hi"}, {"rate", 0.0}, {"pitch", 0.5}, {"volume", 0.0}}, std::nullopt},
      {{{"utterance", 1}, {"text", "hi"}, {"rate", 1.0}, {"pitch", 2.0}, {"volume", 1.0}}, std::nullopt},
      {{{"utterance", 1}, {"text", "hi"}, {"pitch", 0.49}}, "pitch must be within 0.5...2.0"},
      {{{"utterance", 1}, {"text", "hi"}, {"rate", 1.01}}, "rate must be within 0.0...1.0"},
      {{{"utterance", 1}, {"text", "hi"}, {"volume", -0.1}}, "volume must be within 0.0...1.0"},
      {{{"utterance", 1}, {"text", "hi"}, {"rate", "0.5"}}, std::nullopt},
      {{{"utterance", 1}, {"text", "hi"}, {"voice", "nope"}}, "nope"},
  };
  for (const Case& c : cases) {
    // A new fixture for each case keeps an accepted utterance from holding up the next one, and
    // makes the empty list below speak for this request alone.
    Fixture f;
    const json reply = f.send({{"id", 1}, {"op", "speech.speak"}, {"params", c.params}}).back();
    if (c.error) {
      EXPECT_EQ(reply["error"]["message"], *c.error) << c.params.dump().substr(0, 80);
      EXPECT_TRUE(f.synth->spoken.empty());
    } else {
      EXPECT_TRUE(reply["ok"]) << reply.dump().substr(0, 200);
    }
  }
  Fixture f;
  f.speak(1, {{"rate", "0.5"}, {"pitch", 2.0}});
  // The rate given as a string was dropped and left unset, while the valid pitch beside it went
  // through.
  EXPECT_FALSE(f.synth->spoken[0]->rate);
  EXPECT_EQ(f.synth->spoken[0]->pitch, 2.0f);
}

TEST(VoiceSpeechTest, RenderingToFiles) {
  testing::TempFolder folder;
  Fixture f;
  // Returns what was answered at once. A rendering that was accepted gives an empty list, as its
  // answer waits for the audio.
  const auto render = [&](json params) {
    return f.send({{"id", 1}, {"op", "speech.synthesize_file"}, {"params", std::move(params)}});
  };
  // This request has a bad path, a bad format and no text, and the path is reported. The next
  // checks show the format coming before the text.
  EXPECT_EQ(render({{"path", "out.wav"}, {"format", "mp3"}})[0]["error"]["message"], "path must be absolute");
  EXPECT_EQ(render({{"format", "mp3"}})[0]["error"]["message"], "path must be absolute");
  EXPECT_EQ(render({{"path", "/x.wav"}, {"format", "WAV"}})[0]["error"]["message"], "format must be wav or caf");
  EXPECT_EQ(render({{"path", "/x.wav"}, {"format", "wav"}})[0]["error"]["message"], "text is empty");
  // No audio at all.
  EXPECT_TRUE(render({{"path", folder.path() + "/none.wav"}, {"text", "hi"}}).empty());
  // A rendering gets a synthesiser of its own, so it is looked up again after each request instead
  // of using the fixture's.
  auto* synth = f.synthesizers.made.back();
  // A buffer of no frames marks the end of the audio. Coming first, it means that nothing was
  // spoken.
  synth->writers[0](platform::AudioBuffer::make({22050, 1, platform::SampleFormat::Int16}, 0));
  EXPECT_EQ(f.since(0).back()["error"], (json{{"code", "invalid_request"}, {"message", "synthesizer produced no audio for this text"}}));
  // A failure, then more buffers: one answer. A folder at the path stays whole.
  const std::string dir = folder.path() + "/dir";
  // The folder is not empty, so the check at the end would notice if the renderer had cleared the
  // path before creating its file.
  std::filesystem::create_directories(dir + "/inside");
  render({{"path", dir}, {"text", "hi"}});
  synth = f.synthesizers.made.back();
  auto audio = platform::AudioBuffer::make({22050, 1, platform::SampleFormat::Int16}, 100);
  // The length is set so that the buffer carries audio and is not read as the end mark.
  audio->set_frame_length(100);
  const std::size_t before = f.output.output_lines().size();
  synth->writers[0](audio);
  synth->writers[0](audio);
  synth->writers[0](platform::AudioBuffer::make({22050, 1, platform::SampleFormat::Int16}, 0));
  // The first buffer already fails, so the second one and the end mark must add no further answer.
  const auto answers = f.since(before);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0]["error"], (json{{"code", "io"}, {"message", "create dir: Is a directory"}, {"domain", dir}, {"native_code", 21}}));
  EXPECT_TRUE(std::filesystem::is_directory(dir + "/inside"));

  // A rendering still going when the helper exits leaves no file behind,
  // and one not begun yet none either.
  const std::string cut = folder.path() + "/cut.wav";
  const std::string unbegun = folder.path() + "/unbegun.wav";
  render({{"path", cut}, {"text", "hi"}});
  f.synthesizers.made.back()->writers[0](audio);
  render({{"path", unbegun}, {"text", "hi"}});
  f.since(0);
  // Without this check the test would also pass if the rendering had never created its file.
  ASSERT_TRUE(std::filesystem::exists(cut));
  // The fake process only records the exit, so the test goes on and can look at the disk
  // afterwards.
  f.server->shutdown(0);
  EXPECT_FALSE(std::filesystem::exists(cut));
  EXPECT_FALSE(std::filesystem::exists(unbegun));
}

}  // namespace
}  // namespace zintu::voice::speech::speech_test
