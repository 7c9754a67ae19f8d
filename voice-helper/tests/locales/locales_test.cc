// Locale matching, support and the locale ops, over fake platform data.

#include <set>

#include <gtest/gtest.h>

#include "locales/locale_ops.h"
#include "locales/locale_support.h"
#include "support/fake_platform.h"

namespace zintu::voice::locales::locales_test {
namespace {

using testing::ServerFixture;
using text::make_locale;

// Checks how a locale is chosen for recognition, how recognizer and analyzer support are merged,
// and what the locale ops reply. Selection and merging are also called directly with small inputs;
// the ops run through the fixture, whose fakes feed both sources. Tests change those fakes after
// the ops are registered, so each request must read the platform state afresh. Get and install
// share the resolution step, and its refusal comes before any attempt to install.
TEST(VoiceLocalesTest, Selection) {
  struct Case {
    std::string_view name;
    // Both nullopt and an empty string mean that nothing was requested, so the system locale and
    // then the preferred ones are tried. A non-empty request is matched alone, with no fallback.
    std::optional<std::string> requested;
    std::string system;
    std::vector<std::string> preferred;
    std::vector<std::string> offered;
    // Holds BCP 47 spellings, since the predicate passed to the selection looks up text::bcp47 of
    // each locale it is asked about.
    std::set<std::string> installed;
    std::optional<std::string> want;
  };
  // For de-LI there is no exact match, so the language decides: de-AT wins over de-DE although it
  // is offered last, because candidates are taken in identifier order, unless an installed one
  // such as de-DE exists. Each preference is tried in full before the next: fr-CA reaches fr-FR by
  // language before it-IT gets its exact match. A script must agree too, and zh-CN, which names
  // none, does not match zh-Hans-CN.
  const Case cases[] = {
      {"underscore and case", "en_us", "fr-FR", {}, {"en-GB", "en-US"}, {}, "en-US"},
      {"empty request is none", "", "en-GB", {}, {"en-GB", "en-US"}, {}, "en-GB"},
      {"no widening of a request", "en", "en-US", {}, {"en-GB", "en-US"}, {}, std::nullopt},
      {"exact match ignores installation", std::nullopt, "en-US", {}, {"en-GB", "en-US"}, {"en-GB"}, "en-US"},
      {"first language match", std::nullopt, "de-LI", {}, {"de-DE", "de-CH", "de-AT"}, {}, "de-AT"},
      {"installed language match", std::nullopt, "de-LI", {}, {"de-DE", "de-CH", "de-AT"}, {"de-DE"}, "de-DE"},
      {"keywords and variants dropped", std::nullopt, "en-US-u-ca-japanese", {}, {"en-US"}, {}, "en-US"},
      {"preferred in order", std::nullopt, "ja-JP", {"ko-KR", "fr-CA", "it-IT"}, {"it-IT", "fr-FR"}, {}, "fr-FR"},
      {"script differs", std::nullopt, "zh-CN", {}, {"zh-Hans-CN", "zh-Hant-TW"}, {}, std::nullopt},
      {"two scripts differ", std::nullopt, "zh-Hant-HK", {}, {"zh-Hans-CN"}, {}, std::nullopt},
      {"same script matches", std::nullopt, "zh-Hans-SG", {}, {"zh-Hant-TW", "zh-Hans-CN"}, {}, "zh-Hans-CN"},
      {"nothing offered", std::nullopt, "en-US", {"en-GB"}, {}, {}, std::nullopt},
  };
  for (const Case& c : cases) {
    std::vector<text::Locale> offered;
    for (const auto& id : c.offered) offered.push_back(make_locale(id));
    const auto got = select_recognition_locale(
        c.requested, make_locale(c.system), c.preferred, offered,
        [&](const text::Locale& l) { return c.installed.contains(text::bcp47(l)); });
    EXPECT_EQ(got ? std::optional(text::bcp47(*got)) : std::nullopt, c.want) << c.name;
  }
}

// Platform state shared by the op tests. The pairs in made are on-device support, then
// availability. en-GB is listed as supported but has no entry in made, which the list reports as
// not supported by the recognizer.
struct Fixture : ServerFixture {
  Fixture() {
    recognizer.supported = {"en-US", "zh-Hans-CN", "zh-HK", "en-GB"};
    recognizer.made = {{"en-US", {true, true}}, {"zh-Hans-CN", {false, true}}, {"zh-HK", {false, false}}};
    // Supported locales first, then installed ones. The spelling "en-us" differs from the
    // recognizer's "en-US" on purpose: both must end up in one entry.
    analyzer_assets.lists = {{"fr-FR", "en-us", "de-DE"}, {"de-DE"}};
    process.macos_26 = true;
    locales::register_locale_ops(*server, services(), tasks);
  }
  LocaleServices services() { return {process, locale_environment, recognizer, analyzer_assets}; }
  // Returns the last line written, so the request must have been answered by the time handle
  // returns; back() needs at least one line.
  std::string reply(std::string_view line) {
    handle(line);
    return output.output_lines().back();
  }
};

// The four recognizer locales and three analyzer locales share en-US, which gives six entries.
// They are sorted by bytes, so zh-HK precedes zh-Hans-CN because "K" is below "a". For en-US the
// analyzer is only downloadable, yet on_device is "installed" because the recognizer already works
// on the device. The unknown parameter "x" is ignored.
TEST(VoiceLocalesTest, SupportAndTheList) {
  Fixture f;
  EXPECT_EQ(f.reply(R"({"id":1,"op":"locales.list","params":{"x":1}})"),
            R"({"id":1,"ok":true,"result":{"locales":[)"
            R"({"analyzer":"installed","identifier":"de-DE","on_device":"installed","recognizer_available":false,"recognizer_on_device":false,"recognizer_supported":false},)"
            R"({"identifier":"en-GB","on_device":"unsupported","recognizer_available":false,"recognizer_on_device":false,"recognizer_supported":false},)"
            R"({"analyzer":"downloadable","identifier":"en-US","on_device":"installed","recognizer_available":true,"recognizer_on_device":true,"recognizer_supported":true},)"
            R"({"analyzer":"downloadable","identifier":"fr-FR","on_device":"downloadable","recognizer_available":false,"recognizer_on_device":false,"recognizer_supported":false},)"
            R"({"identifier":"zh-HK","on_device":"unsupported","recognizer_available":false,"recognizer_on_device":false,"recognizer_supported":true},)"
            R"({"identifier":"zh-Hans-CN","on_device":"unsupported","recognizer_available":true,"recognizer_on_device":false,"recognizer_supported":true}]}})");
  // Below macOS 26 no analyzer: its locales and the key go.
  f.process.macos_26 = false;
  const std::string list = f.reply(R"({"id":2,"op":"locales.list"})");
  EXPECT_EQ(list.find("analyzer"), std::string::npos) << list;
  EXPECT_EQ(list.find("fr-FR"), std::string::npos) << list;
  // A locale known to the recognizer must remain; otherwise the two absence checks would also pass
  // on an empty list or an error.
  EXPECT_NE(list.find("zh-HK"), std::string::npos) << list;
}

TEST(VoiceLocalesTest, GetResolvesOrRefuses) {
  struct Case {
    std::string_view params;
    std::string current;
    std::vector<std::string> preferred;
    // A fragment to be found in the reply, so the other support fields are not compared here.
    std::string_view want;
  };
  // A locale of the wrong type, such as 7, counts as no request, so de_LI leads to de-DE. A
  // refused request is echoed as spelt ("xx_YY"), while a failed system locale is reported in BCP
  // 47 form without its keywords: ja_JP@calendar=japanese becomes ja-JP.
  const Case cases[] = {
      {R"({"locale":"EN_us"})", "fr_FR", {}, R"("identifier":"en-US")"},
      {R"({"locale":""})", "en_GB", {}, R"("identifier":"en-GB")"},
      {R"({"locale":7})", "de_LI", {}, R"("identifier":"de-DE")"},
      {R"({})", "ja_JP", {"ko", "fr-CA"}, R"("identifier":"fr-FR")"},
      {R"({"locale":"en"})", "en_US", {}, R"({"code":"locale_unsupported","locale":"en","message":"en"})"},
      {R"({"locale":"xx_YY"})", "en_US", {}, R"({"code":"locale_unsupported","locale":"xx_YY","message":"xx_YY"})"},
      {R"({})", "ja_JP@calendar=japanese", {"ko-KR"},
       R"({"code":"locale_unsupported","locale":"ja-JP","message":"ja-JP"})"},
  };
  for (const Case& c : cases) {
    Fixture f;
    f.locale_environment.current = c.current;
    f.locale_environment.preferred = c.preferred;
    const std::string reply = f.reply(std::string(R"({"id":1,"op":"locales.get","params":)") + std::string(c.params) + "}");
    EXPECT_NE(reply.find(c.want), std::string::npos) << c.params << " " << reply;
  }
}

TEST(VoiceLocalesTest, Install) {
  Fixture f;
  // Needs no installation: succeeds without a download.
  EXPECT_EQ(f.reply(R"({"id":1,"op":"locales.install","params":{"locale":"de-de"}})"),
            R"({"id":1,"ok":true,"result":{"analyzer":"installed","identifier":"de-DE","on_device":"installed","recognizer_available":false,"recognizer_on_device":false,"recognizer_supported":false}})");
  // The reply alone could not show this: an unneeded download would give the same text.
  EXPECT_TRUE(f.analyzer_assets.installs.empty());
  // Downloadable: the reply reads the lists afresh.
  EXPECT_EQ(f.reply(R"({"id":2,"op":"locales.install","params":{"locale":"fr_FR"}})"),
            R"({"id":2,"ok":true,"result":{"analyzer":"installed","identifier":"fr-FR","on_device":"installed","recognizer_available":false,"recognizer_on_device":false,"recognizer_supported":false}})");
  EXPECT_EQ(f.analyzer_assets.installs, std::vector<std::string>{"fr-FR"});
  // A platform failure: its description, domain and code, and the locale as spelt.
  f.analyzer_assets.failure = platform::PlatformError{"The network is down", "AssetErrorDomain", -7};
  // With nothing installed, the next two requests cannot succeed early and must meet the failure.
  // en-US has an on-device recognizer, but the analyzer's own state decides whether a download is
  // attempted.
  f.analyzer_assets.lists.installed.clear();
  EXPECT_EQ(f.reply(R"({"id":3,"op":"locales.install","params":{"locale":"en_us"}})"),
            R"({"error":{"code":"asset_install_failed","domain":"AssetErrorDomain","locale":"en_us","message":"The network is down","native_code":-7},"id":3,"ok":false})");
  // No locale was requested, so the error has no locale key, although one was resolved.
  EXPECT_EQ(f.reply(R"({"id":4,"op":"locales.install"})"),
            R"({"error":{"code":"asset_install_failed","domain":"AssetErrorDomain","message":"The network is down","native_code":-7},"id":4,"ok":false})");
  // Below macOS 26: refused with the resolved identifier, after resolution.
  f.process.macos_26 = false;
  EXPECT_EQ(f.reply(R"({"id":5,"op":"locales.install","params":{"locale":"en_us"}})"),
            R"({"error":{"code":"asset_install_failed","locale":"en-US","message":"SpeechAnalyzer needs macOS 26; SFSpeechRecognizer on-device models are installed from System Settings > Keyboard > Dictation"},"id":5,"ok":false})");
  // fr-FR was offered by the analyzer alone, so without it resolution fails first and the reply is
  // locale_unsupported, not the message about macOS 26.
  EXPECT_EQ(f.reply(R"({"id":6,"op":"locales.install","params":{"locale":"fr-FR"}})"),
            R"({"error":{"code":"locale_unsupported","locale":"fr-FR","message":"fr-FR"},"id":6,"ok":false})");
}

// The duplicate en-US and the analyzer's "EN-us" collapse into one entry, and the result is
// sorted: de-DE moves ahead of en-US.
TEST(VoiceLocalesTest, RecognitionLocalesAddAnalyzerLocalesOnce) {
  testing::FakeRecognizer recognizer;
  recognizer.supported = {"en-US", "en-US", "de-DE"};
  const AnalyzerLocales analyzer{{make_locale("EN-us"), make_locale("it-IT")}, {}};
  std::vector<std::string> got;
  for (const auto& l : recognition_locales(recognizer, analyzer)) got.push_back(text::bcp47(l));
  EXPECT_EQ(got, (std::vector<std::string>{"de-DE", "en-US", "it-IT"}));
  // The recognizer lists de-DE, but none was set up for it in made, so all three flags stay false.
  // With no analyzer either, on_device falls to "unsupported".
  const auto none = locale_support(recognizer, make_locale("de-DE"), std::nullopt);
  EXPECT_FALSE(none.recognizer_supported || none.recognizer_on_device || none.recognizer_available);
  EXPECT_EQ(none.on_device(), "unsupported");
}

}  // namespace
}  // namespace zintu::voice::locales::locales_test
