/*
 * Chooses and describes synthesis voices. A request's voice is resolved by identifier first, then
 * by language, then by the platform's current language; the language steps filter the installed
 * voices by normalised tag and rank what is left. The listing op uses the same quality ranking but
 * sorts all voices and filters none out.
 */
#include "speech/voices.h"

#include <algorithm>
#include <cctype>

#include "text/normalize.h"

namespace zintu::voice::speech {
namespace {

std::string normalise_tag(std::string_view tag) {
  std::string out(tag);
  // Makes tags comparable: "en_US" and "en-us" both become "en-us". The cast to unsigned char is
  // needed because tolower is undefined for negative values other than EOF.
  for (char& c : out) c = c == '_' ? '-' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The first non-empty piece of a normalised tag.
std::optional<std::string> base_language(std::string_view normalised) {
  std::size_t start = 0;
  // Empty pieces are skipped: "en-us" gives "en", and "-en" gives "en" on the second round. A tag
  // without any non-empty piece ends the loop with start past the size and yields nothing.
  while (start <= normalised.size()) {
    const std::size_t end = std::min(normalised.find('-', start), normalised.size());
    if (end > start) return std::string(normalised.substr(start, end - start));
    start = end + 1;
  }
  return std::nullopt;
}

// Higher quality wins; at equal quality a voice that is not personal beats a personal one; then
// the lower name in NFC order wins. A full tie keeps the earlier voice. A premium personal voice
// therefore still beats an enhanced ordinary one.
std::optional<VoiceInfo> pick(const std::vector<VoiceInfo>& list) {
  if (list.empty()) return std::nullopt;
  const VoiceInfo* best = &list.front();
  for (const VoiceInfo& v : list) {
    const int rank = quality_rank(v.quality), best_rank = quality_rank(best->quality);
    if (rank != best_rank) {
      if (rank > best_rank) best = &v;
      continue;
    }
    if (is_personal(v) != is_personal(*best)) {
      if (is_personal(*best)) best = &v;
      continue;
    }
    if (text::compare_nfc(v.name, best->name) < 0) best = &v;
  }
  return *best;
}

}  // namespace

std::string quality_string(std::int64_t quality) {
  if (quality == 2) return "enhanced";
  if (quality == 3) return "premium";
  return "default";
}

// Ranks are 2 for premium, 1 for enhanced and 0 for any other value, so an unknown quality sorts
// with the default ones.
int quality_rank(std::int64_t quality) { return quality == 2 ? 1 : quality == 3 ? 2 : 0; }

std::string gender_string(std::int64_t gender) {
  if (gender == 1) return "male";
  if (gender == 2) return "female";
  return "unspecified";
}

// Traits are bit flags, so a voice with traits 3 is both novelty and personal.
bool is_novelty(const VoiceInfo& voice) { return (voice.traits & 1) != 0; }

bool is_personal(const VoiceInfo& voice) { return (voice.traits & 2) != 0; }

nlohmann::json voice_json(const VoiceInfo& voice) {
  return {{"id", voice.identifier},
          {"name", voice.name},
          {"language", voice.language},
          {"quality", quality_string(voice.quality)},
          {"gender", gender_string(voice.gender)},
          {"is_personal", is_personal(voice)},
          {"is_novelty", is_novelty(voice)}};
}

std::optional<VoiceInfo> best_voice(platform::VoiceSeam& voices, std::string_view tag) {
  const std::string wanted = normalise_tag(tag);
  // For "en_GB" the wanted tag is "en-gb" and the base "en", so an "en-US" voice enters only the
  // family list.
  const std::string base = base_language(wanted).value_or(wanted);
  std::vector<VoiceInfo> candidates = voices.voices();
  std::erase_if(candidates, [](const VoiceInfo& v) { return is_novelty(v); });
  std::vector<VoiceInfo> exact, family;
  for (const VoiceInfo& v : candidates) {
    const std::string language = normalise_tag(v.language);
    if (language == wanted) exact.push_back(v);
    if (base_language(language) == base) family.push_back(v);
  }
  // An exact match wins over the family whatever its quality: a default "en-GB" voice is taken
  // before a premium "en-US" one.
  if (auto voice = pick(exact)) return voice;
  return pick(family);
}

[[nodiscard]] std::expected<std::optional<VoiceInfo>, protocol::HelperError> resolve_voice(platform::VoiceSeam& voices,
                                                                             const std::optional<std::string>& id,
                                                                             const std::optional<std::string>& language) {
  // An identifier settles the matter alone: when it is unknown the request fails, and the language
  // is not tried.
  if (id && !id->empty()) {
    if (auto voice = voices.voice_with_identifier(*id)) return voice;
    return std::unexpected(protocol::HelperError{.code = "voice_not_found", .message = *id});
  }
  if (language && !language->empty()) {
    if (auto voice = best_voice(voices, *language)) return voice;
    // Second chance with the tag as sent, when the installed list gave no match.
    if (auto voice = voices.voice_with_language(*language)) return voice;
    return std::unexpected(protocol::HelperError{.code = "voice_not_found", .message = "no voice for language " + *language});
  }
  if (auto voice = best_voice(voices, voices.current_language_code())) return voice;
  // This result may be empty and is still returned as a success.
  return voices.voice_with_language(std::nullopt);
}

void register_voice_ops(protocol::Server& server, platform::VoiceSeam& voices) {
  server.register_op("voices.list", [&voices](nlohmann::json, protocol::Completion complete) {
    std::vector<VoiceInfo> list = voices.voices();
    std::stable_sort(list.begin(), list.end(), [](const VoiceInfo& a, const VoiceInfo& b) {
      if (const int c = text::compare_nfc(a.language, b.language); c != 0) return c < 0;
      // The operands are in descending order on purpose: within a language the better quality
      // comes first.
      if (quality_rank(a.quality) != quality_rank(b.quality)) return quality_rank(a.quality) > quality_rank(b.quality);
      return text::compare_nfc(a.name, b.name) < 0;
    });
    nlohmann::json out = nlohmann::json::array();
    for (const VoiceInfo& v : list) out.push_back(voice_json(v));
    complete(nlohmann::json{{"voices", std::move(out)}});
  });
}

}  // namespace zintu::voice::speech
