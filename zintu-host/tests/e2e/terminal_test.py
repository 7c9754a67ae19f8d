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
import sys
import unittest
import uuid

import control_test
from control_test import CommandingTest, Serving, wait_for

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


class TerminalTest(CommandingTest):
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
                    'print done >> "$PWD/seen"\n' % self.data)

        opened = self.command({"OpenWindow": {"desktop": desktop, "kind": "Terminal", "title": "Shell",
                                              "placement": {"x": 0, "y": 0, "width": 640, "height": 480},
                                              "owner": main}})
        window = opened["receipt"]["created"][0]["Window"]

        folder = os.path.join(self.data, "agents", main, "work")
        seen = os.path.join(folder, "seen")
        wait_for(lambda: read_text(seen).endswith("done\n"), "the shell's .zshrc")
        self.assertEqual(read_text(seen), "%s|%s|/bin/zsh\n30 90\ndone\n" % (home, os.path.join(folder, ".tmp")))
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

    def test_provider_terminal_windows_run_their_tools_with_the_agents_identity(self):
        state, desktop, main = self.serve_with_bubblewrap()
        main_config = [a for a in state["agents"] if a["id"] == main][0]["config"]

        # One agent per provider, on an account whose home holds a login.
        agents = {}
        for provider, fake, variable, permission, login, document in PROVIDER_TERMINALS:
            account = str(uuid.uuid4())
            self.command({"UpsertAccount": {"account": {"id": account, "provider": provider,
                                                        "label": provider + " work", "access": "Native"}}})
            write_private(os.path.join(self.data, "accounts", account, login), document)
            config = dict(main_config, provider=provider, account=account, permission=permission, model=None,
                          effort="Default")
            created = self.command({"CreateIndependentAgent": {"desktop": desktop, "name": provider + " agent",
                                                               "config": config}})
            agents[provider] = created["receipt"]["created"][0]["Agent"]

        # A confined tool must lie where its terminal may read: each agent's
        # tool goes into its working folder, named to the host when it starts.
        self.assertEqual(self.host.stop(), 0)
        for provider, fake, variable, permission, login, document in PROVIDER_TERMINALS:
            tools = os.path.join(self.data, "agents", agents[provider], "work", "tools")
            os.makedirs(tools, mode=0o700)
            for name in (fake, "terminal_tool.py"):
                shutil.copy2(os.path.join(HOST_FAKES, name), os.path.join(tools, name))
            self.env[variable] = os.path.join(tools, fake)
        self.host = Serving(self.env, os.path.join(self.tmp, "serve.err"))
        self.host.wait_serving()
        with open(os.path.join(self.data, "control.json")) as f:
            address = json.load(f)["address"]

        windows = {}
        for provider, *_ in PROVIDER_TERMINALS:
            opened = self.command({"OpenWindow": {"desktop": desktop, "kind": "ProviderTerminal", "title": provider,
                                                  "placement": {"x": 0, "y": 0, "width": 640, "height": 480},
                                                  "owner": agents[provider]}})
            windows[provider] = opened["receipt"]["created"][0]["Window"]

        for provider, fake, variable, permission, login, document in PROVIDER_TERMINALS:
            agent = agents[provider]
            work = os.path.join(self.data, "agents", agent, "work")
            record = os.path.join(work, fake + "-terminal.json")
            wait_for(lambda: os.path.exists(record), "the %s terminal" % provider)
            with open(record) as f:
                seen = json.load(f)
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
                for needed in ("ZINTU_TUI_PROVIDER", "ZINTU_CONTROL_TOKEN", address, TERMINAL_TOOLS[-1],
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

        # Closing a window kills its tool and what it ran behind.
        for provider, fake, *_ in PROVIDER_TERMINALS:
            self.command({"CloseWindow": {"window": windows[provider]}})
        for provider, *_ in PROVIDER_TERMINALS:
            work = os.path.join(self.data, "agents", agents[provider], "work")
            wait_for(lambda: processes_working_in(work) == [], "the %s terminal to be killed" % provider)
        self.assertEqual(self.host.stop(), 0)
        self.host = None


if __name__ == "__main__":
    PROGRAM = control_test.PROGRAM = sys.argv.pop(1)
    unittest.main()
