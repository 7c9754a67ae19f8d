#!/usr/bin/env python3
"""Runs the built zintu-host serve and opens terminal windows with
`zintu-host ctl command`. A desktop terminal is a real zsh under bubblewrap
in the main agent's folder, prepared in the desktop's profile; the desktop's
own .zshrc (which the shell runs) records what the shell sees; a restart
reopens it and closing the window ends it. A provider terminal runs a fake
provider tool (tests/fakes) with the agent's private identity, which records
what it was started with."""

import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import time
import unittest
import uuid

import control_test
from control_test import DEADLINE, CommandingTest, Serving, wait_for

PROGRAM = None
HOST_FAKES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fakes")

# Each provider terminal: the provider, its fake tool, the variable naming the
# tool, the agent's permission, and the login its account home holds.
PROVIDER_TERMINALS = [
    ("Codex", "codex", "ZINTU_CODEX_BINARY", "Workspace",
     "auth.json", '{"tokens":{"access_token":"at","refresh_token":"rt","expires_at":4102444800}}'),
    ("Claude", "claude", "ZINTU_CLAUDE_BINARY", "FullAccess",
     ".credentials.json", '{"claudeAiOauth":{"accessToken":"ca","refreshToken":"cr","expiresAt":4102444800000}}'),
    ("Grok", "grok", "ZINTU_GROK_BINARY", "Workspace",
     "auth.json", '{"plain":{"key":"k","refresh_token":"r"}}'),
    ("Antigravity", "agy", "ZINTU_ANTIGRAVITY_BINARY", "Workspace",
     ".gemini/antigravity-cli/antigravity-oauth-token",
     '{"access_token":"a","refresh_token":"r","expiry":"2100-01-15T08:00:00Z"}'),
    ("OpenCode", "opencode", "ZINTU_OPENCODE_BINARY", "Workspace",
     "data/opencode/auth.json", '{"openai":{"type":"api","key":"k1"}}'),
]
TERMINAL_TOOLS = ["zintu_context", "zintu_team", "zintu_shared_memory", "zintu_recall", "zintu_command",
                  "zintu_workflow", "zintu_intelligence"]


def texts_under(*roots):
    """The text of every file under the roots: the configuration a tool was handed."""
    texts = []
    for root in roots:
        for folder, _, names in os.walk(root):
            for name in names:
                try:
                    with open(os.path.join(folder, name), errors="replace") as f:
                        texts.append(f.read())
                except OSError:
                    pass
    return "\n".join(texts)


def write_private(path, text):
    os.makedirs(os.path.dirname(path), mode=0o700, exist_ok=True)
    with open(os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600), "w") as f:
        f.write(text)


def read_text(path):
    try:
        with open(path) as f:
            return f.read()
    except FileNotFoundError:
        return ""


def processes_working_in(folder):
    found = []
    for name in os.listdir("/proc"):
        if name.isdigit():
            try:
                if os.readlink(os.path.join("/proc", name, "cwd")) == folder:
                    found.append(int(name))
            except OSError:
                pass
    return found


# What a confined shell asks of the system's files beyond its commands: a
# manual (its path, its page rendered, its index through whatis and man -k),
# a protocol and a service by name; those that answer on this machine must
# answer inside the sandbox too.
SYSTEM_QUERIES = [q for q in ("man -w ls", "MANPAGER=cat man ls", "whatis ls", "man -k passwd", "getent protocols tcp",
                              "getent services ssh")
                  if subprocess.run(q, shell=True, capture_output=True).returncode == 0]

class TerminalTest(CommandingTest):
    def provider_agent(self, desktop, main_config, name, provider, permission, login, document):
        """An agent of the provider on an account whose home holds a login."""
        account = str(uuid.uuid4())
        self.command({"UpsertAccount": {"account": {"id": account, "provider": provider,
                                                    "label": name + " account", "access": "Native"}}})
        write_private(os.path.join(self.data, "accounts", account, login), document)
        config = dict(main_config, provider=provider, account=account, permission=permission, model=None,
                      effort="Default")
        created = self.command({"CreateIndependentAgent": {"desktop": desktop, "name": name, "config": config}})
        return created["receipt"]["created"][0]["Agent"]

    def install_tool(self, folder, fake):
        """Copies a fake tool and its terminal side into the folder; gives the tool's path."""
        os.makedirs(folder, mode=0o700, exist_ok=True)
        for name in (fake, fake + ".py", "terminal_tool.py"):
            if os.path.exists(os.path.join(HOST_FAKES, name)):
                shutil.copy2(os.path.join(HOST_FAKES, name), os.path.join(folder, name))
        return os.path.join(folder, fake)

    def control_address(self):
        with open(os.path.join(self.data, "control.json")) as f:
            return json.load(f)["address"]

    def open_provider_window(self, desktop, title, agent):
        opened = self.command({"OpenWindow": {"desktop": desktop, "kind": "ProviderTerminal", "title": title,
                                              "placement": {"x": 0, "y": 0, "width": 640, "height": 480},
                                              "owner": agent}})
        return opened["receipt"]["created"][0]["Window"]

    def seen_by_tool(self, agent, fake):
        """What the fake tool in the agent's terminal recorded when it started."""
        record = os.path.join(self.data, "agents", agent, "work", fake + "-terminal.json")
        wait_for(lambda: os.path.exists(record), "the %s terminal" % fake)
        with open(record) as f:
            return json.load(f)

    def assert_peer_notice(self, text, author, body):
        """A teammate's note as a terminal is handed it: who sent it (named
        twice: as the author and as whom to answer), then the body."""
        self.assertTrue(text.startswith("Zintu coordination message "), text)
        self.assertEqual(text.count("agent " + author), 2, text)
        self.assertTrue(text.endswith("\n\n" + body), text)

    def test_a_terminal_window_runs_a_confined_zsh_until_it_is_closed(self):
        state, desktop, main = self.serve_with_bubblewrap()

        # The desktop's profile home with the user's own .zshrc.
        home = os.path.join(self.data, "desktop-profiles", desktop, "home")
        os.makedirs(home, mode=0o700)
        with open(os.open(os.path.join(home, ".zshrc"), os.O_WRONLY | os.O_CREAT, 0o600), "w") as f:
            f.write('print -r -- "$HOME|$TMPDIR|$SHELL" > "$PWD/seen"\n'
                    'print home > "$HOME/written"\n'
                    'for f in control.json zintu.sqlite3 owner-secrets; do\n'
                    '  [ -e "%s/$f" ] && print "visible $f" >> "$PWD/seen"\n'
                    'done\n'
                    'stty size >> "$PWD/seen"\n'
                    'tty >> "$PWD/seen"\n'
                    'print done >> "$PWD/seen"\n' % self.data)

        opened = self.command({"OpenWindow": {"desktop": desktop, "kind": "Terminal", "title": "Shell",
                                              "placement": {"x": 0, "y": 0, "width": 640, "height": 480},
                                              "owner": main}})
        window = opened["receipt"]["created"][0]["Window"]

        folder = os.path.join(self.data, "agents", main, "work")
        seen = os.path.join(folder, "seen")
        wait_for(lambda: read_text(seen).endswith("done\n"), "the shell's .zshrc")
        # The shell's terminal is one of the sandbox's own, as under any terminal emulator.
        self.assertEqual(read_text(seen),
                         "%s|%s|/bin/zsh\n30 90\n/dev/pts/0\ndone\n" % (home, os.path.join(folder, ".tmp")))
        self.assertEqual(read_text(os.path.join(home, "written")), "home\n")
        self.assertNotEqual(processes_working_in(folder), [])

        # A restart reopens the saved terminal; stopping the host killed the first shell.
        self.assertEqual(self.host.stop(), 0)
        wait_for(lambda: processes_working_in(folder) == [], "the shell to end with the host")
        os.unlink(seen)
        self.host = Serving(self.env, os.path.join(self.tmp, "serve.err"))
        self.host.wait_serving()
        wait_for(lambda: read_text(seen).endswith("done\n"), "the reopened shell")

        # The endpoint answers with the receipt; the launch's own result is the host's.
        self.command({"CloseWindow": {"window": window}})
        wait_for(lambda: processes_working_in(folder) == [], "the shell to be killed")
        self.assertEqual(self.host.stop(), 0)
        self.host = None

    def test_desktop_shells_find_the_systems_commands_and_no_stale_history_lock(self):
        """A desktop shell resolves the commands the system installs through
        /etc/alternatives, reads a manual and names protocols and services as
        the machine does, and a history lock file left by a killed shell (it
        names pid 2, which every sandboxed shell is) holds no shell."""
        state, desktop, main = self.serve_with_bubblewrap()
        home = os.path.join(self.data, "desktop-profiles", desktop, "home")
        os.makedirs(home, mode=0o700)
        with open(os.open(os.path.join(home, ".zsh_history"), os.O_WRONLY | os.O_CREAT, 0o600), "w") as f:
            f.writelines("echo line %d\n" % i for i in range(10000))
        os.symlink("/pid-2/" + socket.gethostname(), os.path.join(home, ".zsh_history.LOCK"))
        names = [c for c in ("awk", "vi", "vim", "editor", "pager", "cc", "c++", "which")
                 if os.path.exists(os.path.join("/usr/bin", c))]
        with open(os.open(os.path.join(home, ".zshrc"), os.O_WRONLY | os.O_CREAT, 0o600), "w") as f:
            f.write('HISTSIZE=10000 SAVEHIST=10000\n'
                    'setopt SHARE_HISTORY\n'
                    'zmodload zsh/datetime\n'
                    'start=$EPOCHREALTIME\n'
                    'print -s "echo typed"; fc -AI\n'
                    'print $(( EPOCHREALTIME - start )) > "$PWD/history-wait"\n'
                    'for c in %s; do command -v $c > /dev/null || print "missing $c"; done > "$PWD/tools"\n'
                    "awk 'BEGIN{print 6*7}' >> \"$PWD/tools\"\n"
                    'if command -v cc > /dev/null; then\n'
                    '  print "int main(void) { return 0; }" > "$PWD/t.c" && cc -o "$PWD/t" "$PWD/t.c" && print compiled\n'
                    'fi >> "$PWD/tools"\n'
                    'for q in %s; do eval "$q" > /dev/null 2>&1 || print "failed $q"; done >> "$PWD/tools"\n'
                    'print done >> "$PWD/tools"\n' % (" ".join(names), " ".join("'%s'" % q for q in SYSTEM_QUERIES)))
        self.command({"OpenWindow": {"desktop": desktop, "kind": "Terminal", "title": "Shell",
                                     "placement": {"x": 0, "y": 0, "width": 640, "height": 480}, "owner": main}})
        folder = os.path.join(self.data, "agents", main, "work")
        tools = os.path.join(folder, "tools")
        wait_for(lambda: read_text(tools).endswith("done\n"), "the shell's .zshrc")
        compiled = "compiled\n" if "cc" in names else ""
        self.assertEqual(read_text(tools), "42\n" + compiled + "done\n")
        # zsh would sit out the lock until it is 10 seconds old.
        self.assertLess(float(read_text(os.path.join(folder, "history-wait"))), 5.0)
        self.assertIn("echo typed\n", read_text(os.path.join(home, ".zsh_history")))

    def test_provider_terminal_windows_run_their_tools_with_the_agents_identity(self):
        state, desktop, main = self.serve_with_bubblewrap()
        main_config = [a for a in state["agents"] if a["id"] == main][0]["config"]

        agents = {}
        for provider, fake, variable, permission, login, document in PROVIDER_TERMINALS:
            agents[provider] = self.provider_agent(desktop, main_config, provider + " agent", provider, permission,
                                                   login, document)

        # A confined tool must lie where its terminal may read: each agent's
        # tool goes into its working folder, named to the host when it starts.
        self.assertEqual(self.host.stop(), 0)
        for provider, fake, variable, permission, login, document in PROVIDER_TERMINALS:
            self.env[variable] = self.install_tool(os.path.join(self.data, "agents", agents[provider], "work", "tools"),
                                                   fake)
        self.host = Serving(self.env, os.path.join(self.tmp, "serve.err"))
        self.host.wait_serving()
        address = self.control_address()

        windows = {provider: self.open_provider_window(desktop, provider, agents[provider])
                   for provider, *_ in PROVIDER_TERMINALS}

        for provider, fake, variable, permission, login, document in PROVIDER_TERMINALS:
            agent = agents[provider]
            work = os.path.join(self.data, "agents", agent, "work")
            seen = self.seen_by_tool(agent, fake)
            env = seen["env"]
            # What the tool was handed: its arguments and environment, the
            # files of its run directory and identity home, and for Codex the
            # app-server's arguments.
            text = json.dumps(seen) + texts_under(os.path.dirname(env["SSL_CERT_FILE"]), env["HOME"])
            if provider == "Codex":
                with open(os.path.join(work, "codex-app-server.json")) as f:
                    text += f.read()
            with self.subTest(provider=provider):
                self.assertEqual(seen["cwd"], work)
                self.assertEqual(seen["confined"], permission != "FullAccess")
                # The tool server: the grant of the control endpoint and the team tools.
                # Grok's and OpenCode's configurations name the server, not its tools.
                tools = TERMINAL_TOOLS if provider in ("Codex", "Claude", "Antigravity") else TERMINAL_TOOLS[-1:]
                for needed in ("ZINTU_TUI_PROVIDER", "ZINTU_CONTROL_TOKEN", address, *tools,
                               "You are %s agent in a Zintu provider terminal" % provider):
                    self.assertIn(needed, text)
                self.assertEqual("zintu_computer" in text, permission == "FullAccess")
                home = env["HOME"]
                self.assertTrue(home.startswith(self.data + "/"), home)
                self.assertNotEqual(home, os.path.join(self.data, "desktop-profiles", desktop, "home"))
                run_dir = os.path.join(self.data, "tui", agent, "runs")
                if provider == "Claude":
                    self.assertTrue(env["XDG_RUNTIME_DIR"].startswith("/tmp/zintu-claude-"), env["XDG_RUNTIME_DIR"])
                else:
                    self.assertTrue(env["XDG_RUNTIME_DIR"].startswith(run_dir + "/"), env["XDG_RUNTIME_DIR"])
                certificates = env["SSL_CERT_FILE"]
                self.assertTrue(certificates.startswith(run_dir + "/"), certificates)
                self.assertEqual([env["NODE_EXTRA_CA_CERTS"], env["REQUESTS_CA_BUNDLE"]], [certificates] * 2)
                # Codex and Grok run behind their session servers; Antigravity
                # and OpenCode get their native inboxes.
                if provider == "Codex":
                    self.assertIn("--remote", seen["args"])
                if provider == "Grok":
                    self.assertEqual(seen["args"][0], "--leader")
                    self.assertTrue(env["GROK_LEADER_SOCKET"].startswith("/tmp/zintu-grok-"))
                if provider == "Antigravity":
                    self.assertTrue(os.path.exists(env["ZINTU_ANTIGRAVITY_INBOX"]))
                if provider == "OpenCode":
                    self.assertTrue(os.path.exists(env["OPENCODE_TUI_CONFIG"]))
                # Claude Code opens on its prompt, not on its warning about Full Access.
                if provider == "Claude":
                    with open(os.path.join(env["CLAUDE_CONFIG_DIR"], "settings.json")) as f:
                        self.assertEqual(json.load(f)["skipDangerousModePermissionPrompt"], True)

        # Closing a window kills its tool and what it ran behind; stopping the
        # host kills the terminals still open.
        still_open = PROVIDER_TERMINALS[-1][0]
        for provider, *_ in PROVIDER_TERMINALS:
            if provider != still_open:
                self.command({"CloseWindow": {"window": windows[provider]}})
        for provider, *_ in PROVIDER_TERMINALS:
            work = os.path.join(self.data, "agents", agents[provider], "work")
            if provider != still_open:
                wait_for(lambda: processes_working_in(work) == [], "the %s terminal to be killed" % provider)
        open_work = os.path.join(self.data, "agents", agents[still_open], "work")
        self.assertNotEqual(processes_working_in(open_work), [])
        self.assertEqual(self.host.stop(), 0)
        self.host = None
        wait_for(lambda: processes_working_in(open_work) == [], "the host's shutdown to kill its terminal")

    def test_what_a_full_access_terminal_started_ends_with_its_close_a_stop_and_a_killed_host(self):
        """The stand-in tool of a Full Access agent's terminal starts a task in
        a session of its own holding a loopback port, as `npm run dev &` run
        through a tool's shell does, and waits."""
        state, desktop, main = self.serve_with_bubblewrap()
        main_config = [a for a in state["agents"] if a["id"] == main][0]["config"]
        _, fake, variable, permission, login, document = PROVIDER_TERMINALS[1]
        self.assertEqual(permission, "FullAccess")
        agent = self.provider_agent(desktop, main_config, "Claude agent", "Claude", permission, login, document)
        work = os.path.join(self.data, "agents", agent, "work")
        self.env[variable] = self.install_tool(os.path.join(work, "tools"), fake)
        write_private(os.path.join(work, fake + "-terminal-task"), "")
        task_record = os.path.join(work, fake + "-task.json")
        self.assertEqual(self.host.stop(), 0)

        def serve():
            self.host = Serving(self.env, os.path.join(self.tmp, "serve.err"))
            self.host.wait_serving()

        def started_task(earlier=None):
            def read():
                try:
                    with open(task_record) as f:
                        task = json.load(f)
                except (OSError, ValueError):
                    return None
                return task if task != earlier else None
            task = wait_for(read, "the task the tool started")
            self.assertEqual(os.getsid(task["pid"]), task["pid"])
            socket.create_connection(("127.0.0.1", task["port"]), timeout=DEADLINE).close()
            return task

        def alive(task):
            try:
                with open("/proc/%d/stat" % task["pid"]) as f:
                    return f.read().rsplit(")", 1)[1].split()[0] not in ("Z", "X")
            except OSError:
                return False

        def refuses(port):
            try:
                socket.create_connection(("127.0.0.1", port), timeout=DEADLINE).close()
                return False
            except ConnectionRefusedError:
                return True

        def gone_within(task, seconds, what):
            end = time.monotonic() + seconds
            while alive(task) or not refuses(task["port"]):
                if time.monotonic() > end:
                    self.fail("%s: the task still runs after %s s" % (what, seconds))
                time.sleep(0.05)

        # Closing the window ends it.
        serve()
        window = self.open_provider_window(desktop, "Claude", agent)
        task = started_task()
        self.command({"CloseWindow": {"window": window}})
        gone_within(task, 5, "a closed window")

        # So does a stop of the host.
        os.remove(task_record)
        self.open_provider_window(desktop, "Claude", agent)
        task = started_task()
        self.assertEqual(self.host.stop(), 0)
        gone_within(task, 5, "a stop")

        # So does a killed host (the window reopens with the next start).
        serve()
        task = started_task(task)
        self.host.proc.kill()
        self.host.stop()
        serve()
        gone_within(task, 5, "a killed host")

        # And a host killed with the guard of its terminal: the next start
        # ends what is left before it serves.
        task = started_task(task)
        runs = os.path.join(self.data, "tui", agent, "runs")
        earlier = os.listdir(runs)
        records = [read_text(os.path.join(runs, run, "process-group")) for run in earlier]
        guards = [int(record.split()[1]) for record in records if record]
        self.assertEqual(len(guards), 1, records)
        self.host.proc.send_signal(signal.SIGSTOP)
        os.kill(guards[0], signal.SIGKILL)
        self.host.proc.kill()
        self.host.stop()
        wait_for(lambda: not os.path.exists("/proc/%d" % guards[0]), "the guard to end")
        self.assertTrue(alive(task))
        serve()
        self.assertFalse(alive(task))
        self.assertTrue(refuses(task["port"]))
        self.assertEqual([run for run in os.listdir(runs) if run in earlier], [])
        self.assertEqual(self.host.stop(), 0)
        self.host = None

    def test_teammate_notes_reach_antigravity_and_opencode_terminals_through_the_host(self):
        state, desktop, main = self.serve_with_bubblewrap()
        main_config = [a for a in state["agents"] if a["id"] == main][0]["config"]
        logins = {p[0]: p[4:6] for p in PROVIDER_TERMINALS}
        # Unconfined terminals, so that one copy of each tool serves them all.
        agents = {name: self.provider_agent(desktop, main_config, name, provider, "FullAccess", *logins[provider])
                  for name, provider in (("Sender", "Antigravity"), ("Antigravity receiver", "Antigravity"),
                                         ("OpenCode receiver", "OpenCode"))}
        self.assertEqual(self.host.stop(), 0)
        tools = os.path.join(self.tmp, "tools")
        self.env["ZINTU_ANTIGRAVITY_BINARY"] = self.install_tool(tools, "agy")
        self.env["ZINTU_OPENCODE_BINARY"] = self.install_tool(tools, "opencode")
        self.host = Serving(self.env, os.path.join(self.tmp, "serve.err"))
        self.host.wait_serving()
        address = self.control_address()
        for name, agent in agents.items():
            self.open_provider_window(desktop, name, agent)
        seen = {name: self.seen_by_tool(agent, "opencode" if name.startswith("OpenCode") else "agy")
                for name, agent in agents.items()}

        # The sender's tool server acts as the sender: through its grant it
        # leaves each receiver a note.
        def tool_server(name):
            with open(os.path.join(seen[name]["env"]["HOME"], ".gemini", "config", "mcp_config.json")) as f:
                return json.load(f)["mcpServers"]["zintu"]
        sender = tool_server("Sender")
        for receiver in ("Antigravity receiver", "OpenCode receiver"):
            sent = control_test.call(address, sender["env"]["ZINTU_CONTROL_TOKEN"], {"Command": {
                "id": str(uuid.uuid4()),
                "action": {"MessageAgent": {"agent": agents[receiver], "body": "Please review the parser, " + receiver}}}})
            self.assertTrue(sent["ok"], sent)

        # The Antigravity receiver: its status line reports an idle
        # conversation in its folder, its log names the language server's
        # port, and its tool server (started as the tool would, with the
        # terminal's environment) hands the note to `agy agentapi send-message`.
        env = seen["Antigravity receiver"]["env"]
        work = os.path.join(self.data, "agents", agents["Antigravity receiver"], "work")
        with open(env["ZINTU_ANTIGRAVITY_INBOX"]) as f:
            inbox = json.load(f)
        conversation = str(uuid.uuid4())
        status = json.dumps({"conversation_id": conversation, "cwd": work, "agent_state": "idle"})
        hooked = subprocess.run(["/bin/sh", "-c", inbox["status_wrapper"]], input=status.encode(), env=env,
                                capture_output=True, timeout=DEADLINE)
        self.assertEqual(hooked.returncode, 0, hooked.stderr)
        with open(inbox["log"], "a") as f:
            f.write("starting\nLanguage server listening on random port at 43217 for HTTP\n")
        server = tool_server("Antigravity receiver")
        record = os.path.join(self.tmp, "agy-send")
        bridge_env = dict(env, **server["env"], AGY_RECORD=record)
        bridge = subprocess.Popen([server["command"], *server["args"]], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE, env=bridge_env, cwd=work)
        try:
            for message in ({"jsonrpc": "2.0", "id": 1, "method": "initialize",
                             "params": {"protocolVersion": "2025-11-25", "capabilities": {},
                                        "clientInfo": {"name": "agy", "version": "1.2.13"}}},
                            {"jsonrpc": "2.0", "method": "notifications/initialized"}):
                bridge.stdin.write(json.dumps(message).encode() + b"\n")
                bridge.stdin.flush()
            self.assertEqual(json.loads(bridge.stdout.readline())["id"], 1)
            wait_for(lambda: os.path.exists(record), "the note to reach agy")
        finally:
            bridge.stdin.close()
            bridge.wait(timeout=DEADLINE)
            stderr = bridge.stderr.read().decode()
            bridge.stdout.close()
            bridge.stderr.close()
        self.assertEqual(stderr, "")
        lines = read_text(record).splitlines()
        self.assertEqual(lines[:4], ["argc=4", "arg=agentapi", "arg=send-message", "arg=" + conversation])
        self.assert_peer_notice("\n".join(lines[4:-3])[len("arg="):], agents["Sender"],
                                "Please review the parser, Antigravity receiver")
        self.assertEqual(lines[-3:], ["ANTIGRAVITY_LS_ADDRESS=127.0.0.1:43217",
                                      "ANTIGRAVITY_CSRF_TOKEN=" + inbox["token"], "cwd=" + work])
        self.assertIn(inbox["token"], seen["Antigravity receiver"]["args"])

        # The OpenCode receiver: the plug-in its terminal interface loads
        # pulls the note from the host into the selected session.
        env = seen["OpenCode receiver"]["env"]
        work = os.path.join(self.data, "agents", agents["OpenCode receiver"], "work")
        pulled = subprocess.run(["node", os.path.join(os.path.dirname(os.path.abspath(__file__)), "opencode_terminal.mjs"),
                                 env["OPENCODE_TUI_CONFIG"], work], capture_output=True, timeout=DEADLINE)
        self.assertEqual(pulled.returncode, 0, pulled.stderr)
        prompt = json.loads(pulled.stdout)
        self.assertEqual(prompt["sessionID"], "s1")
        [part] = prompt["parts"]
        self.assert_peer_notice(part["text"], agents["Sender"], "Please review the parser, OpenCode receiver")
        # The host waits for the terminals' monitors to seal before it goes.
        self.assertEqual(self.host.stop(), 0, read_text(os.path.join(self.tmp, "serve.err"))[-2000:])
        self.host = None


if __name__ == "__main__":
    PROGRAM = control_test.PROGRAM = sys.argv.pop(1)
    unittest.main()
