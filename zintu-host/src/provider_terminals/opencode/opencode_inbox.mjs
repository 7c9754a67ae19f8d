// The Zintu inbox of an OpenCode terminal. Every second, while the user has a
// session of this project selected that waits on nothing, it asks the host's
// loopback control endpoint (TerminalInbox, with the terminal's control token)
// whether a note is waiting, and appends a note it is handed to that session.
// The first failure stops it for good with a toast: a claimed note is never
// sent twice after an uncertain delivery. Polls never overlap.

import net from "node:net";

const POLL_MS = 1000;
const IDLE_MS = 2000;
const DELIVERY_MS = 5000;
const MOST_ANSWER_BYTES = 65536;
const MOST_NOTICE_CHARS = 8192;
export const STOPPED_TOAST = "Zintu live delivery stopped. Notes remain available through zintu_team.";

// The options the host wrote: the endpoint's port and the 64-digit token.
export function validOptions(options) {
  return (
    options !== null &&
    typeof options === "object" &&
    Number.isInteger(options.port) &&
    options.port >= 1 &&
    options.port <= 65535 &&
    typeof options.token === "string" &&
    /^[0-9a-f]{64}$/.test(options.token)
  );
}

// One TerminalInbox request; resolves with the answer's value.
export function receive(options, signal) {
  return new Promise((resolve, reject) => {
    let settled = false;
    let held = Buffer.alloc(0);
    const socket = net.connect({ host: "127.0.0.1", port: options.port });
    const onAbort = () => settle(new Error("Terminal closed"));
    function settle(error, value) {
      if (settled) return;
      settled = true;
      signal?.removeEventListener("abort", onAbort);
      socket.destroy();
      if (error) reject(error);
      else resolve(value);
    }
    if (signal?.aborted) {
      settle(new Error("Terminal closed"));
      return;
    }
    signal?.addEventListener("abort", onAbort, { once: true });
    socket.setTimeout(IDLE_MS, () => settle(new Error("Inbox unavailable")));
    socket.on("error", () => settle(new Error("Inbox unavailable")));
    socket.on("end", () => settle(new Error("Incomplete inbox response")));
    socket.on("close", () => settle(new Error("Incomplete inbox response")));
    socket.on("connect", () => {
      const body = Buffer.from(JSON.stringify({ token: options.token, operation: "TerminalInbox" }), "utf8");
      const length = Buffer.alloc(4);
      length.writeUInt32BE(body.length);
      socket.write(Buffer.concat([length, body]));
    });
    socket.on("data", (chunk) => {
      if (held.length + chunk.length > MOST_ANSWER_BYTES + 4) return settle(new Error("Invalid inbox response"));
      held = Buffer.concat([held, chunk]);
      if (held.length < 4) return;
      const length = held.readUInt32BE(0);
      if (length > MOST_ANSWER_BYTES) return settle(new Error("Invalid inbox response"));
      if (held.length < length + 4) return;
      let answer;
      try {
        answer = JSON.parse(held.subarray(4, 4 + length).toString("utf8"));
      } catch {
        return settle(new Error("Invalid inbox response"));
      }
      if (!answer || !answer.ok) return settle(new Error("Invalid inbox response"));
      settle(null, answer.value);
    });
  });
}

// A signal that aborts with `lifetime` or after `ms`.
function boundedSignal(lifetime, ms) {
  const bounded = new AbortController();
  const timer = setTimeout(() => bounded.abort(new Error("Delivery timed out")), ms);
  const follow = () => bounded.abort(lifetime.reason);
  if (lifetime.aborted) follow();
  else lifetime.addEventListener("abort", follow, { once: true });
  bounded.signal.addEventListener("abort", () => {
    clearTimeout(timer);
    lifetime.removeEventListener("abort", follow);
  });
  return { signal: bounded.signal, done: () => bounded.abort() };
}

// The poll loop both forms share. `select` gives the selected session or
// null, `sameSession` compares two selections, `deliver` appends a notice,
// `toast` tells the user that delivery stopped. Returns the stop action.
export function startInbox({ options, select, sameSession, deliver, toast }) {
  const lifetime = new AbortController();
  let timer = null;
  const stop = () => {
    lifetime.abort();
    if (timer !== null) clearTimeout(timer);
    timer = null;
  };
  const poll = async () => {
    timer = null;
    try {
      const polled = select();
      if (polled) {
        const answer = await receive(options, lifetime.signal);
        if (answer && answer.message) {
          const again = select();
          if (
            lifetime.signal.aborted ||
            !again ||
            !sameSession(polled, again) ||
            typeof answer.notice !== "string" ||
            answer.notice.length > MOST_NOTICE_CHARS
          ) {
            throw new Error("Terminal session changed");
          }
          const bounded = boundedSignal(lifetime.signal, DELIVERY_MS);
          try {
            await deliver(again, answer.notice, bounded.signal);
          } finally {
            bounded.done();
          }
        }
      }
      if (!lifetime.signal.aborted) timer = setTimeout(poll, POLL_MS);
    } catch {
      const wasAborted = lifetime.signal.aborted;
      stop();
      if (!wasAborted) {
        try {
          toast();
        } catch {
          // The toast is a courtesy; delivery has stopped either way.
        }
      }
    }
  };
  timer = setTimeout(poll, POLL_MS);
  return stop;
}

// What the interface keeps per session: a function of the session id, or a
// table keyed by it.
function forSession(source, sessionID) {
  if (typeof source === "function") return source(sessionID);
  if (source !== null && typeof source === "object") return source[sessionID];
  return undefined;
}

function pending(list) {
  return Array.isArray(list) && list.length > 0;
}

// The session the user has selected, with the agent and model to prompt as.
export function selectedSession(api) {
  const state = api.state;
  if (!state?.ready) return null;
  const route = api.route?.current;
  if (!route || route.name !== "session") return null;
  const sessionID = route.params?.sessionID;
  if (!sessionID) return null;
  const session = state.session?.get?.(sessionID);
  if (!session) return null;
  if (session.parentID || session.workspaceID || session.directory !== state.path?.directory) return null;
  if (pending(forSession(state.session.permission, sessionID))) return null;
  if (pending(forSession(state.session.question, sessionID))) return null;
  const messages = forSession(state.session.messages, sessionID);
  const previous = Array.isArray(messages) ? messages.findLast((m) => m?.role === "user") : undefined;
  const agent = session.agent ?? previous?.agent;
  const model = session.model ? { providerID: session.model.providerID, modelID: session.model.id } : previous?.model;
  if (!agent || !model?.providerID || !model?.modelID) return null;
  const variant = session.model ? session.model.variant : previous?.model?.variant;
  return { sessionID, agent, model, variant };
}

// OpenCode's start screen (a new terminal, or after /new) has no session to
// take a note: the selection is a session still to be opened there, with the
// agent and model the host started the interface with.
export function startScreen(api, options) {
  if (!api.state?.ready || api.route?.current?.name !== "home") return null;
  const { agent, model, variant } = options;
  if (typeof agent !== "string" || typeof model?.providerID !== "string" || typeof model?.modelID !== "string") {
    return null;
  }
  return { sessionID: null, agent, model, variant: typeof variant === "string" ? variant : undefined };
}

// The package form's selection, through the plug-in context: the session's id.
export function selectedSessionOfContext(ctx) {
  const route = ctx.ui?.router?.current;
  if (!route || route.type !== "session" || !route.sessionID) return null;
  const data = ctx.data;
  const session = data?.session?.get?.(route.sessionID);
  if (!session) return null;
  const location = ctx.location ?? data.location?.default;
  const permissions = forSession(data.session.permission?.list, route.sessionID);
  const forms = forSession(data.session.form?.list, route.sessionID);
  if (!Array.isArray(permissions) || !Array.isArray(forms) || permissions.length > 0 || forms.length > 0) return null;
  if (session.parentID || session.location?.workspaceID || !location?.directory) return null;
  if (session.location?.directory !== location.directory) return null;
  return session.id ?? route.sessionID;
}

export default {
  id: "zintu-terminal-inbox",
  tui: async (api, options) => {
    if (!validOptions(options)) return;
    if (typeof api?.client?.session?.promptAsync !== "function") return;
    if (typeof api?.lifecycle?.onDispose !== "function") return;
    let stopInbox = () => {};
    api.lifecycle.onDispose(() => stopInbox());
    stopInbox = startInbox({
      options,
      select: () => selectedSession(api) ?? startScreen(api, options),
      sameSession: (a, b) => a.sessionID === b.sessionID,
      // Appends to the session and leaves the composer, and what the user is
      // typing there, alone; on the start screen the session is opened first
      // and shown.
      deliver: async (selected, notice, signal) => {
        let session = selected;
        if (session.sessionID === null) {
          const made = await api.client.session.create({}, { throwOnError: true, signal });
          if (typeof made?.data?.id !== "string") throw new Error("Terminal session changed");
          session = { ...selected, sessionID: made.data.id };
          api.route.navigate("session", { sessionID: session.sessionID });
        }
        return api.client.session.promptAsync(
          {
            sessionID: session.sessionID,
            agent: session.agent,
            model: session.model,
            variant: session.variant,
            parts: [{ type: "text", text: notice }],
          },
          { throwOnError: true, signal },
        );
      },
      toast: () => api.ui.toast({ variant: "warning", message: STOPPED_TOAST }),
    });
  },
};
