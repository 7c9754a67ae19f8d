// The official MCP client connects to `zintu-host mcp` over standard I/O and
// sees the server description and its tools. Usage:
//   node client_test.mjs <zintu-host program> expected_instructions.txt
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";

// Remembers the version the client settled on with the server.
class RecordingTransport extends StdioClientTransport {
  setProtocolVersion(version) {
    this.negotiated = version;
  }
}

const [program, instructionsFile] = process.argv.slice(2);
const transport = new RecordingTransport({
  command: program,
  args: ["mcp"],
  // The transport passes only a few variables of its own unless told.
  env: { ZINTU_CONTROL_ADDR: "127.0.0.1:9", ZINTU_CONTROL_TOKEN: "a".repeat(64) },
  stderr: "pipe",
});
let stderr = "";
transport.stderr.on("data", (chunk) => (stderr += chunk));

const client = new Client({ name: "zintu-bridge-test", version: "1.0.0" });
await client.connect(transport);
const child = transport._process;

assert.equal(transport.negotiated, "2025-11-25");
assert.deepEqual(client.getServerCapabilities(), { tools: {} });
const info = client.getServerVersion();
assert.equal(typeof info.name, "string");
assert.equal(typeof info.version, "string");
const instructions = client.getInstructions();
assert.equal(Buffer.byteLength(instructions), 2153);
assert.equal(instructions, readFileSync(instructionsFile, "utf8").trimEnd());
const tools = (await client.listTools()).tools;
assert.equal(tools.length, 9);
assert.deepEqual(Object.keys(tools.find((tool) => tool.name === "zintu_context").inputSchema.properties), ["connector", "from"]);
// No host listens here: the call fails as a tool result, and the session goes on.
const failed = await client.callTool({ name: "zintu_context", arguments: {} });
assert.equal(failed.isError, true);
assert.equal(failed.content.length, 1);
assert.equal(failed.content[0].type, "text");
await client.ping();

const exited = new Promise((resolve) => child.once("exit", (code, signal) => resolve({ code, signal })));
await client.close();
assert.deepEqual(await exited, { code: 0, signal: null }, "closing standard input ends the bridge");
assert.equal(stderr, "");
console.log("ok");
