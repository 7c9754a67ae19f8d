#include "zintu/host_state/session_handles.h"

namespace zintu::remote {

std::vector<HostSession> copy_session_handles(const SessionTable& sessions) {
  std::vector<HostSession> copies;
  copies.reserve(sessions.size());
  for (const auto& [id, session] : sessions) copies.push_back(session);
  return copies;
}

std::vector<HostSession> copy_session_handles_of(const SessionTable& sessions, std::span<const Uuid> devices) {
  std::vector<HostSession> copies;
  for (const Uuid& device : devices) {
    for (const auto& [id, session] : sessions) {
      if (session.device == device) copies.push_back(session);
    }
  }
  return copies;
}

}  // namespace zintu::remote
