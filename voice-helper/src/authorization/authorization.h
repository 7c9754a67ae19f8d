#pragma once
// The microphone and speech-recognition consents under their four state
// names ("not_determined", "restricted", "denied", "authorized"), the
// requests that ask the user, and the ops "authorization.status" and
// "authorization.request".

#include <functional>
#include <string>

#include "platform/consent.h"
#include "platform/main_queue.h"
#include "protocol/server.h"

namespace zintu::voice::authorization {

using StateFn = std::function<void(std::string state)>;

//! The state name of a platform state number of `kind`.
std::string state_name(platform::ConsentKind kind, std::int64_t platform_state);

std::string microphone_status(platform::ConsentSeam& consent);
std::string speech_status(platform::ConsentSeam& consent);

//! Calls `done` with the microphone's state: at once, on the calling thread,
//! when it is decided; otherwise after the user has answered the prompt, on
//! the main queue, with the state read then.
void request_microphone(platform::ConsentSeam& consent, platform::MainQueue& main_queue, StateFn done);
//! The same for speech recognition.
void request_speech(platform::ConsentSeam& consent, platform::MainQueue& main_queue, StateFn done);

//! Registers "authorization.status", then "authorization.request". `consent`
//! must outlive the server.
void register_authorization_ops(protocol::Server& server, platform::ConsentSeam& consent);

}  // namespace zintu::voice::authorization
