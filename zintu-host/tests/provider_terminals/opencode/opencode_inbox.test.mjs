// The OpenCode inbox plug-in against a fake control endpoint on loopback and
// fake OpenCode interface objects.

import assert from "node:assert/strict";
import net from "node:net";
import { after, test } from "node:test";

import inboxModule, { receive, STOPPED_TOAST } from "../../../src/provider_terminals/opencode/opencode_inbox.mjs";
import inboxPackage from "../../../src/provider_terminals/opencode/tui.js";

const TOKEN = "0123456789abcdef".repeat(4);

// A control endpoint: each connection's request is recorded, then answered by
// the next entry of `answers` (an object sent as an ok reply's value, raw
// bytes, a function of the socket, or the last entry once they run out).
async function fakeEndpoint(answers) {
  const requests = [];
  let open = 0;
  let mostOpen = 0;
  const server = net.createServer((socket) => {
    open += 1;
    mostOpen = Math.max(mostOpen, open);
    socket.on("close", () => (open -= 1));
    socket.on("error", () => {});
    let held = Buffer.alloc(0);
    socket.on("data", (chunk) => {
      held = Buffer.concat([held, chunk]);
      if (held.length < 4 || held.length < 4 + held.readUInt32BE(0)) return;
      requests.push(held.subarray(4).toString("utf8"));
      const answer = answers.length > 1 ? answers.shift() : answers[0];
      if (typeof answer === "function") return answer(socket);
      if (Buffer.isBuffer(answer)) return socket.end(answer);
      socket.end(frame({ ok: true, value: answer }));
    });
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  after(() => server.close());
  return { port: server.address().port, requests, mostOpen: () => mostOpen };
}

function frame(document) {
  const body = Buffer.from(JSON.stringify(document));
  const length = Buffer.alloc(4);
  length.writeUInt32BE(body.length);
  return Buffer.concat([length, body]);
}

async function until(condition, ms = 10000) {
  const deadline = Date.now() + ms;
  while (!condition()) {
    if (Date.now() > deadline) throw new Error("condition not met in time");
    await new Promise((resolve) => setTimeout(resolve, 10));
  }
}

// Resolves once an inbox started now has asked its endpoint twice: by then a
// loop that was still going when this was called would have polled again.
async function aPollLater() {
  const witness = await fakeEndpoint([{ message: null, notice: null }]);
  const api = fakeApi();
  await inboxModule.tui(api, { port: witness.port, token: TOKEN });
  await until(() => witness.requests.length === 2);
  api.dispose();
}

// OpenCode's terminal interface with session s1 selected in /p.
function fakeApi() {
  const sessions = {
    s1: { id: "s1", directory: "/p", agent: "build", model: { providerID: "anthropic", id: "sonnet", variant: "high" } },
    s2: { id: "s2", directory: "/p", agent: "plan", model: { providerID: "openai", id: "gpt", variant: "low" } },
  };
  const api = {
    prompts: [],
    toasts: [],
    disposers: [],
    state: {
      ready: true,
      path: { directory: "/p" },
      session: {
        get: (id) => sessions[id],
        permission: () => [],
        question: () => [],
        messages: () => [{ role: "user", agent: "build", model: { providerID: "x", modelID: "y" } }],
      },
    },
    route: { current: { name: "session", params: { sessionID: "s1" } } },
    client: {
      session: {
        promptAsync: async (body, options) => {
          api.prompts.push({ body, options });
        },
      },
    },
    lifecycle: { onDispose: (fn) => api.disposers.push(fn) },
    ui: { toast: (toast) => api.toasts.push(toast) },
    dispose: () => api.disposers.forEach((fn) => fn()),
  };
  return api;
}

const quiet = { message: null, notice: null };
const note = (notice) => ({ message: { id: "m1" }, notice });

test("receive sends the framed request and refuses bad answers", async () => {
  const endpoint = await fakeEndpoint([
    note("hi"),
    { ...note("x") },
    frame({ ok: false, error: "no" }),
    Buffer.from([0, 1, 0, 1]),
    (socket) => socket.write(Buffer.from([0, 0, 0, 9, 123])) && socket.end(),
    Buffer.from([0, 0, 0, 3, 110, 111, 33]),
  ]);
  const options = { port: endpoint.port, token: TOKEN };
  assert.deepEqual(await receive(options), note("hi"));
  assert.equal(endpoint.requests[0], `{"token":"${TOKEN}","operation":"TerminalInbox"}`);
  const aborted = new AbortController();
  aborted.abort();
  await assert.rejects(receive(options, aborted.signal), { message: "Terminal closed" });
  await receive(options);
  await assert.rejects(receive(options), { message: "Invalid inbox response" }, "not ok");
  await assert.rejects(receive(options), { message: "Invalid inbox response" }, "a length of 65,537");
  await assert.rejects(receive(options), { message: "Incomplete inbox response" });
  await assert.rejects(receive(options), { message: "Invalid inbox response" }, "not JSON");
  const closed = net.createServer();
  await new Promise((resolve) => closed.listen(0, "127.0.0.1", resolve));
  const port = closed.address().port;
  closed.close();
  await assert.rejects(receive({ port, token: TOKEN }), { message: "Inbox unavailable" });
});

test("an announced length above 65,536 fails without waiting for the body", async () => {
  // The connection stays open: waiting for the body would end in "Inbox unavailable".
  const endpoint = await fakeEndpoint([(socket) => socket.write(Buffer.from([0, 1, 0, 1]))]);
  await assert.rejects(receive({ port: endpoint.port, token: TOKEN }), { message: "Invalid inbox response" });
});

test("the module stays inactive with malformed options or interface", async () => {
  const cases = [
    { port: 4100, token: TOKEN.toUpperCase() },
    { port: 0, token: TOKEN },
    { port: 65536, token: TOKEN },
    { port: 4100.5, token: TOKEN },
    { port: 4100, token: TOKEN.slice(1) },
  ];
  for (const options of cases) {
    const api = fakeApi();
    await inboxModule.tui(api, options);
    assert.equal(api.disposers.length, 0, JSON.stringify(options));
  }
  const api = fakeApi();
  delete api.client.session.promptAsync;
  await inboxModule.tui(api, { port: 4100, token: TOKEN });
  assert.equal(api.disposers.length, 0);
  assert.equal(inboxModule.id, "zintu-terminal-inbox");
});

test("a note is appended to the selected session, then polling goes on", async () => {
  const endpoint = await fakeEndpoint([quiet, note("Peer note"), quiet]);
  const api = fakeApi();
  await inboxModule.tui(api, { port: endpoint.port, token: TOKEN });
  await until(() => api.prompts.length === 1);
  const { body, options } = api.prompts[0];
  assert.deepEqual(body, {
    sessionID: "s1",
    agent: "build",
    model: { providerID: "anthropic", modelID: "sonnet" },
    variant: "high",
    parts: [{ type: "text", text: "Peer note" }],
  });
  assert.equal(options.throwOnError, true);
  assert.ok(options.signal instanceof AbortSignal);
  await until(() => endpoint.requests.length === 3);
  api.dispose();
  assert.deepEqual(api.toasts, []);
});

test("on the start screen a note opens a session of the host's agent and model, and shows it", async () => {
  const endpoint = await fakeEndpoint([note("Early note"), quiet]);
  const api = fakeApi();
  api.route.current = { name: "home" };
  const created = [];
  api.client.session.create = async (body, options) => {
    created.push({ body, options });
    return { data: { id: "s9" } };
  };
  api.route.navigate = (name, params) => (api.route.current = { name, params });
  const start = { agent: "build", model: { providerID: "loopback", modelID: "loopback-1" }, variant: "low" };
  await inboxModule.tui(api, { port: endpoint.port, token: TOKEN, ...start });
  await until(() => api.prompts.length === 1);
  assert.equal(created.length, 1);
  assert.equal(created[0].options.throwOnError, true);
  assert.deepEqual(api.route.current, { name: "session", params: { sessionID: "s9" } });
  assert.deepEqual(api.prompts[0].body, { sessionID: "s9", ...start, parts: [{ type: "text", text: "Early note" }] });
  api.dispose();
  assert.deepEqual(api.toasts, []);

  // Without the host's agent and model the start screen is not polled for.
  const silent = await fakeEndpoint([note("never")]);
  const bare = fakeApi();
  bare.route.current = { name: "home" };
  await inboxModule.tui(bare, { port: silent.port, token: TOKEN });
  await aPollLater();
  bare.dispose();
  assert.equal(silent.requests.length, 0);
});

test("a session waiting on a permission is not polled for until it is answered", async () => {
  const endpoint = await fakeEndpoint([quiet]);
  const api = fakeApi();
  let permissions = [{ id: "p1" }];
  let looked = 0;
  api.state.session.permission = () => {
    looked += 1;
    return permissions;
  };
  await inboxModule.tui(api, { port: endpoint.port, token: TOKEN });
  // Two polls have looked at the session, and the first has ended.
  await until(() => looked >= 2);
  assert.equal(endpoint.requests.length, 0);
  permissions = [];
  await until(() => endpoint.requests.length === 1);
  api.dispose();
});

test("a note claimed while the user switches sessions stops delivery with the toast", async () => {
  const api = fakeApi();
  const endpoint = await fakeEndpoint([
    (socket) => {
      api.route.current = { name: "session", params: { sessionID: "s2" } };
      socket.end(frame({ ok: true, value: note("late") }));
    },
  ]);
  await inboxModule.tui(api, { port: endpoint.port, token: TOKEN });
  await until(() => api.toasts.length === 1);
  assert.deepEqual(api.toasts, [{ variant: "warning", message: STOPPED_TOAST }]);
  assert.deepEqual(api.prompts, []);
  await aPollLater();
  assert.equal(endpoint.requests.length, 1, "no poll after a failure");
});

test("a notice of 8,193 characters stops delivery", async () => {
  const endpoint = await fakeEndpoint([note("n".repeat(8193))]);
  const api = fakeApi();
  await inboxModule.tui(api, { port: endpoint.port, token: TOKEN });
  await until(() => api.toasts.length === 1);
  assert.deepEqual(api.prompts, []);
});

test("polls never overlap and disposing stops without a toast", async () => {
  const endpoint = await fakeEndpoint([(socket) => setTimeout(() => socket.end(frame({ ok: true, value: quiet })), 1200)]);
  const api = fakeApi();
  await inboxModule.tui(api, { port: endpoint.port, token: TOKEN });
  await until(() => endpoint.requests.length === 2);
  assert.equal(endpoint.mostOpen(), 1);
  api.dispose();
  await aPollLater();
  assert.equal(endpoint.requests.length, 2);
  assert.deepEqual(api.toasts, []);
});

test("the package queues a note into the selected session", async () => {
  const endpoint = await fakeEndpoint([note("Queued note"), quiet]);
  const prompts = [];
  const toasts = [];
  const ctx = {
    options: { port: endpoint.port, token: TOKEN },
    location: { directory: "/p" },
    ui: { router: { current: { type: "session", sessionID: "s1" } }, toast: { show: (t) => toasts.push(t) } },
    data: {
      session: {
        get: (id) => ({ id, location: { directory: "/p" } }),
        permission: { list: () => [] },
        form: { list: () => [] },
      },
      location: { default: { directory: "/elsewhere" } },
    },
    client: { session: { prompt: async (body, options) => prompts.push({ body, options }) } },
  };
  assert.equal(inboxPackage.id, "zintu.inbox");
  const stop = inboxPackage.setup(ctx);
  await until(() => prompts.length === 1);
  assert.deepEqual(prompts[0].body, { sessionID: "s1", text: "Queued note", delivery: "queue" });
  assert.ok(prompts[0].options.signal instanceof AbortSignal);
  stop();
  assert.deepEqual(toasts, []);

  // A session of another folder is never polled for, however often the
  // selection is looked at.
  const other = await fakeEndpoint([quiet]);
  let looked = 0;
  const data = { ...ctx.data, session: { ...ctx.data.session, get: (id) => (looked++, ctx.data.session.get(id)) } };
  const stopOther = inboxPackage.setup({
    ...ctx,
    data,
    options: { port: other.port, token: TOKEN },
    location: { directory: "/q" },
  });
  await until(() => looked >= 2);
  assert.equal(other.requests.length, 0);
  stopOther();
});
