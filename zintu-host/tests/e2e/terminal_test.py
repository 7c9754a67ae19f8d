#!/usr/bin/env python3
"""Runs the built zintu-host serve and opens a desktop terminal window with
`zintu-host ctl command`: a real zsh under bubblewrap in the main agent's
folder, prepared in the desktop's profile. The desktop's own .zshrc (which
the shell runs) records what the shell sees; a restart reopens it and
closing the window ends it."""

import json
import os
import subprocess
import sys
import tempfile
import time
import unittest
import uuid

import control_test
from control_test import DEADLINE, Serving, environment

PROGRAM = None


def wait_for(condition, what):
    end = time.monotonic() + DEADLINE
    while not condition():
        if time.monotonic() > end:
            raise AssertionError("timed out waiting for " + what)
        time.sleep(0.02)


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


class TerminalTest(unittest.TestCase):
    def setUp(self):
        self._tmp = tempfile.TemporaryDirectory()
        self.tmp = os.path.realpath(self._tmp.name)
        self.data = os.path.join(self.tmp, "data")
        self.env = environment(self.tmp, self.data)
        self.host = None

    def tearDown(self):
        if self.host:
            self.host.stop()
        self._tmp.cleanup()

    def ctl(self, *args, stdin=b""):
        p = subprocess.run([PROGRAM, "ctl", *args], input=stdin, capture_output=True, env=self.env, timeout=DEADLINE)
        self.assertEqual(p.returncode, 0, p.stderr.decode())
        return json.loads(p.stdout)

    def command(self, action):
        return self.ctl("command", stdin=json.dumps({"id": str(uuid.uuid4()), "action": action}).encode())

    def test_a_terminal_window_runs_a_confined_zsh_until_it_is_closed(self):
        probe = subprocess.run(["/usr/bin/bwrap", "--ro-bind", "/", "/", "/usr/bin/true"], capture_output=True)
        if probe.returncode != 0:
            self.skipTest("bubblewrap cannot run here")
        self.host = Serving(self.env, os.path.join(self.tmp, "serve.err"))
        self.host.wait_serving()
        state = self.ctl()
        desktop = state["active_desktop"]
        main = [d for d in state["desktops"] if d["id"] == desktop][0]["main_agent"]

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


if __name__ == "__main__":
    PROGRAM = control_test.PROGRAM = sys.argv.pop(1)
    unittest.main()
