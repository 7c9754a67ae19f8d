#pragma once
// Thread names. Linux keeps at most 15 bytes of a name, so every name is
// checked at compile time to fit: a cut could make two threads look alike.
// Threads are started through zintu/os/worker_thread.h, which names them.
// Names in use (keep them distinct): "zintu-spawner", "zintu-control",
// "zintu-ctl-conn", "zintu-git-reap", "zintu-term-rd", "zintu-term-rply",
// "zintu-term-reap", "zintu-term-open", "zintu-owner", "zintu-owner-skl",
// "zintu-owner-sig", "zintu-async" (every worker of a runtime),
// "zintu-blocking" (the blocking pool's), "zintu-grok-inbx",
// "zintu-codex-lsn", "zintu-prov-upd", "zintu-prov-wait", "zintu-private-s",
// "zintu-connector" (the connector runtime's workers), "zintu-conn-mgr",
// "zintu-connclose", "zintu-conn-http", "zintu-conn-call", "zintu-checkpnt"
// (the store's log checkpoints), "zintu-store" (the host's commits),
// "zintu-helper" (the store's helpers beside a commit of a large state),
// "zintu-chrome", "zintu-remote", "zintu-relays", "zintu-account",
// "zintu-followups", "zintu-mcp-read", "zintu-apply"
// (an agent's long apply), "zintu-delete" (the removal of a deleted
// agent's files), and, cut from a longer name,
// "zintu-agent-…" and "zintu-tui-…" with the start of an agent identifier.

#include <cstddef>

namespace zintu::os {

class ThreadName {
 public:
  template <std::size_t N>
  consteval ThreadName(const char (&text)[N]) : text_(text) {  // NOLINT: implicit by design
    static_assert(N - 1 <= 15, "a thread name holds at most 15 bytes");
  }
  const char* c_str() const { return text_; }

 private:
  const char* text_;
};

//! Names the calling thread.
void name_thread(ThreadName name);

}  // namespace zintu::os
