#pragma once
// The user's consents to the microphone and to speech recognition, as the
// platform keeps them: each as the platform's own state number.

#include <cstdint>
#include <functional>

namespace zintu::voice::platform {

enum class ConsentKind : std::uint8_t { Microphone = 1, Speech = 2 };

//! The platform's numbering of consent states. The microphone and speech
//! numberings differ: restricted is 1 for the microphone and 2 for speech,
//! denied the other way round.
inline constexpr std::int64_t kConsentNotDetermined = 0;
inline constexpr std::int64_t kConsentAuthorized = 3;

class ConsentSeam {
 public:
  virtual ~ConsentSeam() = default;
  //! The current state of `kind`. Any thread.
  virtual std::int64_t status(ConsentKind kind) = 0;
  //! Asks the user about `kind`; `decided` runs once, on a thread of the
  //! platform's choosing, when the user has answered.
  virtual void request(ConsentKind kind, std::function<void()> decided) = 0;
};

//! Linux keeps no consent for either: both read as the platform's authorized
//! state, so a request is never needed and answers at once.
class LinuxConsent final : public ConsentSeam {
 public:
  std::int64_t status(ConsentKind) override { return kConsentAuthorized; }
  void request(ConsentKind, std::function<void()> decided) override { decided(); }
};

}  // namespace zintu::voice::platform
