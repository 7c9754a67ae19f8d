/*
 * Turns the platform's consent numbers into state names and serves them through two ops. Both
 * request functions go through one helper that answers at once when the state is already decided,
 * and otherwise prompts and then reads the status anew on the main queue. The reply callback may
 * therefore run before the request function returns.
 */
#include "authorization/authorization.h"

#include "protocol/params.h"

namespace zintu::voice::authorization {
namespace {

using platform::ConsentKind;

void request(ConsentKind kind, platform::ConsentSeam& consent, platform::MainQueue& main_queue, StateFn done) {
  const std::int64_t now = consent.status(kind);
  if (now != platform::kConsentNotDetermined) {
    done(state_name(kind, now));
    return;
  }
  consent.request(kind, [kind, &consent, &main_queue, done = std::move(done)] {
    // The platform's callback is only a signal here: the answer comes from a second status read,
    // made on the main queue. Both consent and main_queue are captured by reference and must
    // outlive the prompt.
    main_queue.post([kind, &consent, done] { done(state_name(kind, consent.status(kind))); });
  });
}

}  // namespace

// State 1 gives restricted for the microphone but denied for speech, and 2 the reverse. A number
// that matches none of the known states falls through to denied, so an unfamiliar value is not
// taken as consent.
std::string state_name(ConsentKind kind, std::int64_t platform_state) {
  // The two platform numberings differ in restricted and denied.
  const std::int64_t restricted = kind == ConsentKind::Microphone ? 1 : 2;
  if (platform_state == platform::kConsentNotDetermined) return "not_determined";
  if (platform_state == restricted) return "restricted";
  if (platform_state == platform::kConsentAuthorized) return "authorized";
  return "denied";
}

std::string microphone_status(platform::ConsentSeam& consent) {
  return state_name(ConsentKind::Microphone, consent.status(ConsentKind::Microphone));
}

std::string speech_status(platform::ConsentSeam& consent) {
  return state_name(ConsentKind::Speech, consent.status(ConsentKind::Speech));
}

void request_microphone(platform::ConsentSeam& consent, platform::MainQueue& main_queue, StateFn done) {
  request(ConsentKind::Microphone, consent, main_queue, std::move(done));
}

void request_speech(platform::ConsentSeam& consent, platform::MainQueue& main_queue, StateFn done) {
  request(ConsentKind::Speech, consent, main_queue, std::move(done));
}

void register_authorization_ops(protocol::Server& server, platform::ConsentSeam& consent) {
  server.register_op("authorization.status", [&consent](nlohmann::json, protocol::Completion complete) {
    complete(nlohmann::json{{"microphone", microphone_status(consent)}, {"speech", speech_status(consent)}});
  });
  server.register_op("authorization.request",
                     [&consent, &main_queue = server.main_queue()](nlohmann::json params, protocol::Completion complete) {
                       const auto kind = protocol::param_string(params, "kind");
                       // The completion is copied, not moved, into reply because the last branch
                       // below still needs it to report an unknown or absent kind.
                       const auto reply = [complete](std::string state) {
                         complete(nlohmann::json{{"status", std::move(state)}});
                       };
                       if (kind == "microphone") {
                         request_microphone(consent, main_queue, reply);
                       } else if (kind == "speech") {
                         request_speech(consent, main_queue, reply);
                       } else {
                         complete(std::unexpected(protocol::HelperError::invalid("kind must be microphone or speech")));
                       }
                     });
}

}  // namespace zintu::voice::authorization
