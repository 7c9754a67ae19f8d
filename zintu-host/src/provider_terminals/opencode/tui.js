// The Zintu inbox as an OpenCode plug-in package (for a terminal whose
// configuration is given inline): the same poll as the module, the selected
// session found through the plug-in context, each note queued into it.

// receive is the request the shared poll sends.
import { receive, selectedSessionOfContext, startInbox, STOPPED_TOAST, validOptions } from "./opencode_inbox.mjs";

export default {
  id: "zintu.inbox",
  setup: (ctx) => {
    const options = ctx?.options;
    if (!validOptions(options) || typeof ctx?.client?.session?.prompt !== "function") return () => {};
    return startInbox({
      options,
      select: () => selectedSessionOfContext(ctx),
      sameSession: (a, b) => a === b,
      // Queued: the session keeps its model and agent, and the user's unsent
      // input stays where it is.
      deliver: (sessionID, notice, signal) =>
        ctx.client.session.prompt({ sessionID, text: notice, delivery: "queue" }, { signal }),
      toast: () => ctx.ui.toast.show({ variant: "warning", message: STOPPED_TOAST }),
    });
  },
};
