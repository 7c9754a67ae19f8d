// The official MCP client calls the nine tools of `zintu-host mcp`: first in
// front of a running `zintu-host serve`, then in front of a fake control
// endpoint that records every request and answers what the host cannot yet,
// then with an address off the local machine. Usage:
//   node tools_test.mjs <zintu-host program>
import assert from "node:assert/strict";
import { spawn, spawnSync } from "node:child_process";
import { randomUUID } from "node:crypto";
import { chmodSync, copyFileSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import net from "node:net";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import zlib from "node:zlib";
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";

const [program] = process.argv.slice(2);
const FAKE_DRIVER = join(dirname(fileURLToPath(import.meta.url)), "..", "..", "fakes", "cua-driver");
const DEADLINE_MS = 60000; // generous for sanitizer builds on a loaded machine

const TOOL_ORDER = [
  "zintu_command",
  "zintu_computer",
  "zintu_context",
  "zintu_intelligence",
  "zintu_present",
  "zintu_recall",
  "zintu_shared_memory",
  "zintu_team",
  "zintu_workflow",
];
const DESCRIPTION_BYTES = {
  zintu_context: 635,
  zintu_computer: 1022,
  zintu_present: 364,
  zintu_recall: 289,
  zintu_shared_memory: 573,
  zintu_team: 901,
  zintu_workflow: 1423,
};
const COMMAND_EXAMPLE =
  '{"DelegateWorkflow":{"parent":"your-agent-id","selection":{"role":"feature","member":null},"goal":"explicit bounded brief"}}.';

async function connect(address, token) {
  const transport = new StdioClientTransport({
    command: program,
    args: ["mcp"],
    env: { ZINTU_CONTROL_ADDR: address, ZINTU_CONTROL_TOKEN: token },
    stderr: "pipe",
  });
  let stderr = "";
  transport.stderr.on("data", (chunk) => (stderr += chunk));
  const client = new Client({ name: "zintu-tools-test", version: "1.0.0" });
  await client.connect(transport);
  const child = transport._process;
  const exited = new Promise((resolve) => child.once("exit", (code, signal) => resolve({ code, signal })));
  return {
    client,
    async close() {
      await client.close();
      assert.deepEqual(await exited, { code: 0, signal: null }, "closing standard input ends the bridge");
      assert.equal(stderr, "");
    },
  };
}

function checkCatalogue(tools) {
  assert.deepEqual(
    tools.map((t) => t.name),
    TOOL_ORDER,
  );
  for (const tool of tools) {
    assert.equal(tool.outputSchema, undefined, tool.name);
    assert.equal(tool.inputSchema.type, "object", tool.name);
    assert.equal(tool.inputSchema.title, undefined, tool.name);
    if (tool.name in DESCRIPTION_BYTES) {
      assert.equal(Buffer.byteLength(tool.description), DESCRIPTION_BYTES[tool.name], tool.name);
    }
  }
  assert.ok(tools[0].description.endsWith(" " + COMMAND_EXAMPLE));
}

function text(result) {
  assert.equal(result.content.length, 1);
  assert.equal(result.content[0].type, "text");
  return result.content[0].text;
}

// ----- in front of a running host -----

function hostEnvironment(home) {
  const env = { ...process.env, HOME: home, ZINTU_DATA_DIR: join(home, "data") };
  delete env.ZINTU_CUA_DRIVER;
  delete env.ZINTU_LOG;
  delete env.NO_COLOR;
  return env;
}

function startHost(env) {
  const serve = spawn(program, ["serve"], { env, stdio: ["ignore", "pipe", "pipe"] });
  let out = "";
  let err = "";
  serve.stderr.on("data", (chunk) => (err += chunk));
  const serving = new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error("host did not start: " + out + err)), DEADLINE_MS);
    serve.stdout.on("data", (chunk) => {
      out += chunk;
      if (out.includes("Zintu host is serving")) {
        clearTimeout(timer);
        resolve();
      }
    });
    serve.once("exit", (code) => reject(new Error(`host ended with ${code}: ${out}${err}`)));
  });
  const exited = new Promise((resolve) => serve.once("exit", (code, signal) => resolve({ code, signal })));
  return { serve, serving, exited };
}

function snapshot(env) {
  const ctl = spawnSync(program, ["ctl"], { env, encoding: "utf8", timeout: DEADLINE_MS });
  assert.equal(ctl.status, 0, ctl.stderr);
  return JSON.parse(ctl.stdout);
}

async function againstRunningHost() {
  const home = mkdtempSync(join(tmpdir(), "zintu-tools-"));
  const env = hostEnvironment(home);
  // The driver is missing until the test puts the fake in its place.
  const driver = join(home, "cua-driver");
  const script = join(home, "driver-script.json");
  env.ZINTU_CUA_DRIVER = driver;
  env.ZINTU_CUA_DRIVER_SCRIPT = script;
  const host = startHost(env);
  try {
    await host.serving;
    const info = JSON.parse(readFileSync(join(env.ZINTU_DATA_DIR, "control.json"), "utf8"));
    const desktop = snapshot(env).desktops[0].id;

    const { client, close } = await connect(info.address, info.token);
    checkCatalogue((await client.listTools()).tools);

    const id = randomUUID();
    const renamed = await client.callTool({
      name: "zintu_command",
      arguments: { id, action: { RenameDesktop: { desktop, name: "Renamed by an agent" } } },
    });
    assert.equal(renamed.isError, false);
    assert.equal(renamed.structuredContent.receipt.id, id);
    assert.equal(text(renamed), JSON.stringify(renamed.structuredContent));
    const names = snapshot(env).desktops.map((d) => d.name);
    assert.ok(names.includes("Renamed by an agent"), names.join(", "));

    // The local user's grant is no agent's.
    const context = await client.callTool({ name: "zintu_context", arguments: {} });
    assert.equal(context.isError, true);
    assert.equal(text(context), "This connection is not an agent");
    for (const [name, args, refusal] of [
      ["zintu_intelligence", { operation: "recall", query: "q" }, "Intelligence tools require an authenticated agent"],
      ["zintu_workflow", { operation: "discover" }, "Workflow tools require an authenticated agent"],
    ]) {
      const result = await client.callTool({ name, arguments: args });
      assert.equal(result.isError, true, name);
      assert.equal(text(result), refusal, name);
    }
    // The computer is served, here without a driver installed.
    const computer = await client.callTool({ name: "zintu_computer", arguments: { tool: "list_windows" } });
    assert.equal(computer.isError, true);
    assert.equal(
      text(computer),
      "Cua Driver unavailable. Install the pinned driver for this host; see docs/local-computer.md",
    );
    // With the driver in place, the host's own server answers through the whole road.
    copyFileSync(FAKE_DRIVER, driver);
    chmodSync(driver, 0o755);
    const listed = await client.callTool({ name: "zintu_computer", arguments: { tool: "list_windows" } });
    assert.equal(listed.isError, false, text(listed));
    assert.deepEqual(JSON.parse(text(listed)), {
      tool: "list_windows",
      arguments: { session: "zintu-owner" },
      session: "zintu-owner",
    });
    const shown = async (block) => {
      writeFileSync(script, JSON.stringify({ call: "reply", reply: { content: [block] } }));
      return client.callTool({ name: "zintu_computer", arguments: { tool: "screenshot" } });
    };
    const largest = { type: "image", data: pngBase64(4096, 4096), mimeType: "image/png" };
    assert.deepEqual((await shown(largest)).content, [largest]);
    const gif = Buffer.from("GIF89a\x01\x00\x01\x00\x00\x00\x00;", "latin1").toString("base64");
    for (const [block, want] of [
      [{ type: "image", data: pngBase64(4097, 10), mimeType: "image/png" }, "Screenshot dimensions exceed limits"],
      [{ type: "image", data: gif, mimeType: "image/png" }, "Screenshot type mismatch"],
      [{ type: "image", data: largest.data, mimeType: "image/jpg" }, "Unsupported screenshot type"],
      [{ type: "image", data: largest.data.slice(0, 8) + "\n" + largest.data.slice(8), mimeType: "image/png" },
        "Invalid screenshot encoding"],
    ]) {
      const refused = await shown(block);
      assert.equal(refused.isError, true, want);
      assert.equal(text(refused), want);
    }
    await assert.rejects(client.callTool({ name: "ZINTU_CONTEXT", arguments: {} }), (e) => {
      assert.equal(e.code, -32602);
      assert.match(e.message, /tool not found/);
      return true;
    });
    await close();
  } finally {
    host.serve.kill("SIGTERM");
    await host.exited;
    rmSync(home, { recursive: true, force: true });
  }
}

// ----- in front of a fake control endpoint -----

// Speaks the control wire: a 4-byte big-endian length, then the JSON.
// Records each request and answers with the reply queued for it.
function fakeEndpoint() {
  const requests = [];
  let reply = { ok: true, value: null };
  const server = net.createServer((socket) => {
    let pending = Buffer.alloc(0);
    socket.on("data", (chunk) => {
      pending = Buffer.concat([pending, chunk]);
      if (pending.length < 4 || pending.length < 4 + pending.readUInt32BE(0)) return;
      requests.push(JSON.parse(pending.subarray(4, 4 + pending.readUInt32BE(0)).toString("utf8")));
      const body = Buffer.from(JSON.stringify(reply));
      const length = Buffer.alloc(4);
      length.writeUInt32BE(body.length);
      socket.end(Buffer.concat([length, body]));
    });
    socket.on("error", () => {});
  });
  return {
    requests,
    answer(next) {
      reply = next;
    },
    listen: () => new Promise((resolve) => server.listen(0, "127.0.0.1", () => resolve(server.address().port))),
    close: () => new Promise((resolve) => server.close(resolve)),
  };
}

function pngBase64(width, height) {
  const chunk = (type, data) => {
    const body = Buffer.concat([Buffer.from(type, "latin1"), data]);
    const length = Buffer.alloc(4);
    length.writeUInt32BE(data.length);
    const crc = Buffer.alloc(4);
    crc.writeUInt32BE(zlib.crc32(body));
    return Buffer.concat([length, body, crc]);
  };
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(width, 0);
  ihdr.writeUInt32BE(height, 4);
  ihdr[8] = 8;
  const signature = Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);
  return Buffer.concat([signature, chunk("IHDR", ihdr), chunk("IDAT", Buffer.alloc(0)), chunk("IEND", Buffer.alloc(0))]).toString("base64");
}

async function againstFakeEndpoint() {
  const fake = fakeEndpoint();
  const port = await fake.listen();
  const token = "f".repeat(64);
  const { client, close } = await connect(`127.0.0.1:${port}`, token);
  checkCatalogue((await client.listTools()).tools);

  const message = randomUUID();
  const form = {
    type: "ACTIVITY_SNAPSHOT",
    messageId: message,
    activityType: "zintu.form.v1",
    content: { title: "Pick", fields: [] },
  };
  const calls = [
    ["zintu_context", { anything: 1 }, "Context"],
    ["zintu_context", undefined, "Context"],
    ["zintu_context", { connector: message, from: 2 }, { ConnectorTools: { connector: message, from: 2 } }],
    ["zintu_team", {}, { Team: { after: null } }],
    ["zintu_team", { after: 12 }, { Team: { after: 12 } }],
    ["zintu_shared_memory", {}, { SharedMemory: { before: null } }],
    ["zintu_recall", { message }, { Recall: { message, offset: 0 } }],
    ["zintu_recall", { message, offset: 8192 }, { Recall: { message, offset: 8192 } }],
    [
      "zintu_command",
      { id: message, action: { ReportActivity: { agent: message, summary: "s" } } },
      { Command: { id: message, action: { ReportActivity: { agent: message, summary: "s" } } } },
    ],
    [
      "zintu_intelligence",
      { operation: "computer", goal: "g", pid: 7, window_id: 9 },
      { Intelligence: { operation: "computer", goal: "g", pid: 7, window_id: 9 } },
    ],
    ["zintu_workflow", { operation: "discover" }, { Workflow: { operation: "discover" } }],
    ["zintu_present", { event: form }, { Present: { event: { ...form, replace: true } } }],
    [
      "zintu_computer",
      { tool: "list_windows" },
      { Computer: { tool: "list_windows", arguments: {} } },
    ],
  ];
  fake.answer({ ok: true, value: { seen: true } });
  for (const [name, args, operation] of calls) {
    const before = fake.requests.length;
    const result = await client.callTool(args === undefined ? { name } : { name, arguments: args });
    assert.deepEqual(fake.requests.slice(before), [{ token, operation }], name);
    assert.equal(result.isError, false, name);
  }

  // Values of every kind; only an object is structured content as well.
  for (const value of [null, [1, "é"], "text", 42, { b: 1, a: [] }]) {
    fake.answer({ ok: true, value });
    const result = await client.callTool({ name: "zintu_team", arguments: {} });
    assert.equal(result.isError, false);
    assert.equal(text(result), JSON.stringify(value));
    if (value !== null && typeof value === "object" && !Array.isArray(value)) {
      assert.deepEqual(result.structuredContent, value);
    } else {
      assert.equal(result.structuredContent, undefined, JSON.stringify(value));
    }
  }
  fake.answer({ ok: true });
  assert.equal(text(await client.callTool({ name: "zintu_team", arguments: {} })), "null");
  fake.answer({ ok: false, error: "Agent no longer exists" });
  const refused = await client.callTool({ name: "zintu_shared_memory", arguments: {} });
  assert.equal(refused.isError, true);
  assert.equal(text(refused), "Agent no longer exists");
  assert.equal(refused.structuredContent, undefined);

  // Arguments that do not decode reach no host.
  const sent = fake.requests.length;
  for (const [name, args, want] of [
    ["zintu_team", { before: 1 }, "failed to deserialize parameters: unknown field `before`, expected `after`"],
    ["zintu_recall", undefined, "failed to deserialize parameters: missing field `message`"],
  ]) {
    const result = await client.callTool(args === undefined ? { name } : { name, arguments: args });
    assert.equal(result.isError, true, name);
    assert.equal(text(result), want);
  }
  assert.equal(fake.requests.length, sent);

  // Computer results.
  const png = pngBase64(2, 3);
  const image = { type: "image", data: png, mimeType: "image/png" };
  const line = { type: "text", text: "t" };
  const computer = async (value) => {
    fake.answer({ ok: true, value });
    const result = await client.callTool({ name: "zintu_computer", arguments: { tool: "get_window_state" } });
    assert.equal(result.structuredContent, undefined);
    return result;
  };
  const failure = async (value, want) => {
    const result = await computer(value);
    assert.equal(result.isError, true, want);
    assert.equal(text(result), want);
  };
  assert.deepEqual((await computer({ content: Array(8).fill(line) })).content, Array(8).fill(line));
  await failure({ content: Array(9).fill(line) }, "Computer response has too many content blocks");
  assert.deepEqual((await computer({ content: [] })).content, []);
  const longest = "x".repeat(131072);
  assert.deepEqual((await computer({ content: [{ type: "text", text: longest }] })).content, [
    { type: "text", text: longest },
  ]);
  await failure({ content: [{ type: "text", text: longest + "x" }] }, "Computer text exceeds limits");
  assert.deepEqual((await computer({ pid: 1, screenshot_png_b64: png })).content, [
    { type: "text", text: '{"pid":1}' },
    image,
  ]);
  await failure({ pid: 1, screenshot_png_b64: 5 }, "Invalid screenshot");
  await failure({ screenshot_png_b64: png, screenshot_mime_type: "image/jpeg" }, "Screenshot type mismatch");
  await failure({ screenshot_png_b64: png, screenshot_mime_type: "image/gif" }, "Unsupported screenshot type");
  await failure({ screenshot_png_b64: pngBase64(4097, 10) }, "Screenshot dimensions exceed limits");
  assert.deepEqual((await computer([1, { screenshot_png_b64: 2 }])).content, [
    { type: "text", text: '[1,{"screenshot_png_b64":2}]' },
  ]);
  assert.deepEqual((await computer("bare")).content, [{ type: "text", text: '"bare"' }]);
  await failure({ content: [image, { type: "audio" }] }, "Unsupported computer response content");
  assert.deepEqual((await computer({ content: [image, line] })).content, [image, line]);

  await close();
  await fake.close();
}

// ----- an address off the local machine -----

async function offTheLocalMachine() {
  const { client, close } = await connect("192.0.2.1:4000", "t");
  checkCatalogue((await client.listTools()).tools);
  const result = await client.callTool({ name: "zintu_context", arguments: {} });
  assert.equal(result.isError, true);
  assert.equal(text(result), "App control must use the local machine");
  await close();
}

await againstRunningHost();
await againstFakeEndpoint();
await offTheLocalMachine();
console.log("ok");
