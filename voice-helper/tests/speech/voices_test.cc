// Voice records, the choice of a voice and "voices.list", on the fake voice
// seam.

#include <gtest/gtest.h>

#include "speech/voices.h"
#include "support/fake_platform.h"

namespace zintu::voice::speech::voices_test {
namespace {

using platform::VoiceInfo;

VoiceInfo voice(std::string id, std::string name, std::string language, std::int64_t quality = 1,
                std::uint64_t traits = 0, std::int64_t gender = 0) {
  return VoiceInfo{std::move(id), std::move(name), std::move(language), quality, gender, traits};
}

std::string chosen(testing::FakeVoices& voices, std::optional<std::string> id, std::optional<std::string> language) {
  const auto r = resolve_voice(voices, id, language);
  if (!r) return "error " + r.error().code + " " + r.error().message;
  return *r ? (*r)->identifier : "none";
}

TEST(VoiceVoicesTest, Choosing) {
  testing::FakeVoices v;
  v.list = {
      voice("gb-premium", "Kate", "en-GB", 3),
      voice("us-default", "Zed", "en-US", 1),
      voice("us-novelty", "Bells", "en-US", 3, 1),
      voice("us-personal", "Aaron", "en-US", 1, 2),
      voice("de", "Anna", "de-DE", 2),
      voice("fr-alex", "alex", "fr-FR"),
      voice("fr-ava", "Ava", "fr-FR"),
  };
  // Spellings of one tag; a premium en-GB voice loses to any en-US one; the
  // personal voice loses to a non-personal one of its rank; novelty never wins.
  for (const char* tag : {"en_US", "EN-us", "en-US"}) EXPECT_EQ(chosen(v, std::nullopt, tag), "us-default") << tag;
  EXPECT_EQ(chosen(v, std::nullopt, "en"), "gb-premium");  // no voice of exactly en: quality first
  EXPECT_EQ(chosen(v, std::nullopt, "fr"), "fr-ava");      // Ava before alex
  EXPECT_EQ(chosen(v, "us-novelty", "de"), "us-novelty");  // an identifier can still choose it
  EXPECT_EQ(chosen(v, "nope", "en-US"), "error voice_not_found nope");
  EXPECT_EQ(chosen(v, "", "de_DE"), "de");
  EXPECT_EQ(chosen(v, "", ""), "us-default");  // both absent: the current language
  EXPECT_EQ(chosen(v, std::nullopt, "ja-JP"), "error voice_not_found no voice for language ja-JP");
  v.by_language["ja-JP"] = voice("platform-ja", "Kyoko", "ja-JP");
  EXPECT_EQ(chosen(v, std::nullopt, "ja-JP"), "platform-ja");
  v.current = "xx";
  EXPECT_EQ(chosen(v, std::nullopt, std::nullopt), "none");
  v.by_language[""] = voice("default", "Default", "en-US");
  EXPECT_EQ(chosen(v, std::nullopt, std::nullopt), "default");
  // A personal voice alone in its rank is still taken.
  testing::FakeVoices personal;
  personal.list = {voice("p", "Me", "en-US", 1, 2)};
  EXPECT_EQ(chosen(personal, std::nullopt, "en-US"), "p");
}

TEST(VoiceVoicesTest, TheList) {
  testing::ServerFixture f;
  f.voices.list = {
      voice("u1", "Zoe", "en-US", 1, 0, 2), voice("u2", "alex", "en-US", 1),  voice("u3", "Ava", "en-US", 2),
      voice("u4", "Nicky", "en-US", 3, 2),  voice("d1", "Anna", "de-DE", 1, 0, 1), voice("n1", "Bells", "en-US", 1, 1),
  };
  register_voice_ops(*f.server, f.voices);
  f.handle(R"({"id":1,"op":"voices.list","params":{"x":1}})");
  const auto reply = nlohmann::json::parse(f.output.output_lines().at(0));
  std::vector<std::string> ids;
  for (const auto& v : reply["result"]["voices"]) ids.push_back(v["id"]);
  EXPECT_EQ(ids, (std::vector<std::string>{"d1", "u4", "u3", "n1", "u1", "u2"}));
  EXPECT_EQ(reply["result"]["voices"][0],
            nlohmann::json::parse(R"({"id":"d1","name":"Anna","language":"de-DE","quality":"default","gender":"male","is_personal":false,"is_novelty":false})"));
  EXPECT_EQ(reply["result"]["voices"][1]["is_personal"], true);
  EXPECT_EQ(reply["result"]["voices"][3]["is_novelty"], true);
  EXPECT_EQ(reply["result"]["voices"][4]["gender"], "female");
  EXPECT_EQ(quality_string(7), "default");
  EXPECT_EQ(gender_string(9), "unspecified");
}

}  // namespace
}  // namespace zintu::voice::speech::voices_test
