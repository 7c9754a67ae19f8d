// Plays an OpenCode terminal's interface for the inbox plug-in the host
// installed: loads the module that the terminal-interface configuration names,
// with its options, into a fake interface whose selected session works in the
// given folder, and prints the first note the plug-in appends to it as JSON.
//
//   node opencode_terminal.mjs CONFIG FOLDER

import { readFileSync } from "node:fs";

const [config, folder] = process.argv.slice(2);
const [[modulePath, options]] = JSON.parse(readFileSync(config, "utf8")).plugin;
const { default: inbox } = await import(modulePath);

const session = { id: "s1", directory: folder, agent: "build", model: { providerID: "openai", id: "gpt", variant: "low" } };
const disposers = [];
const api = {
  state: {
    ready: true,
    path: { directory: folder },
    session: { get: (id) => (id === "s1" ? session : undefined), permission: () => [], question: () => [], messages: () => [] },
  },
  route: { current: { name: "session", params: { sessionID: "s1" } } },
  client: {
    session: {
      promptAsync: async (body) => {
        process.stdout.write(JSON.stringify(body) + "\n");
        disposers.forEach((fn) => fn());
      },
    },
  },
  lifecycle: { onDispose: (fn) => disposers.push(fn) },
  ui: {
    toast: (toast) => {
      process.stderr.write(JSON.stringify(toast) + "\n");
      process.exit(1);
    },
  },
};
await inbox.tui(api, options);
if (disposers.length === 0) {
  process.stderr.write("the plug-in stayed inactive\n");
  process.exit(1);
}
