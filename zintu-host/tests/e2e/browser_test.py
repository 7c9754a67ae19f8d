#!/usr/bin/env python3
"""Runs the built zintu-host serve with Debian's Chromium (headless, through a
wrapper) and the loopback test site: a browser window committed with `ctl`
opens its page, operations sent with `ctl` reach Chrome, the state keeps the
address a page went to, closing the window closes the page, the saved windows
(at their addresses) and their hand-over to the user survive a restart, the owner hands a window or the computer to the user and back and
runs computer requests of its own (on the fake driver), and SIGTERM ends the
host with its "zintu-chrome" thread running."""

import json
import os
import signal
import subprocess
import sys
import tempfile
import time
import unittest
import uuid

import control_test
from control_test import thread_names, DEADLINE, Serving, environment, wait_for

PROGRAM = None
HERE = os.path.dirname(os.path.abspath(__file__))
SITE = os.path.join(HERE, "..", "fakes", "browser_site.py")
DRIVER = os.path.join(HERE, "..", "fakes", "cua-driver")


class BrowserHostTest(unittest.TestCase):
    def setUp(self):
        if not os.path.exists("/usr/bin/chromium"):
            self.skipTest("chromium is not installed (scripts/install-deps --test)")
        self._tmp = tempfile.TemporaryDirectory()
        self.tmp = os.path.realpath(self._tmp.name)
        self.data = os.path.join(self.tmp, "data")
        self.env = environment(self.tmp, self.data)
        wrapper = os.path.join(self.tmp, "chrome")
        sandbox = " --no-sandbox" if os.geteuid() == 0 else ""
        with open(wrapper, "w") as f:
            f.write("#!/bin/sh\necho started >> '%s'\nexec chromium --headless --disable-gpu --no-first-run "
                    "--disable-background-networking --disable-component-update --disable-sync%s \"$@\"\n"
                    % (os.path.join(self.tmp, "chrome-starts"), sandbox))
        os.chmod(wrapper, 0o700)
        self.env["ZINTU_CHROME"] = wrapper
        self.env["ZINTU_CUA_DRIVER"] = DRIVER
        self.env["ZINTU_CUA_DRIVER_RECORD"] = self.tmp
        # Chrome's temporary folders, where the test sees what is left of them.
        self.temporary = os.path.join(self.tmp, "temporary")
        os.mkdir(self.temporary)
        self.env["TMPDIR"] = self.temporary
        self.site = subprocess.Popen([sys.executable, SITE, os.path.join(self.tmp, "site.log")],
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.port = int(self.site.stdout.readline())
        self.host = None

    def tearDown(self):
        if self.host:
            self.host.stop()
        self.site.kill()
        self.site.wait()
        self.site.stdout.close()
        self._tmp.cleanup()

    def serve(self):
        self.host = Serving(self.env, os.path.join(self.tmp, "serve.err"))
        self.host.wait_serving()

    def ctl(self, *args, stdin=b""):
        p = subprocess.run([PROGRAM, "ctl", *args], input=stdin, capture_output=True, env=self.env, timeout=DEADLINE)
        self.assertEqual(p.returncode, 0, p.stderr.decode())
        return json.loads(p.stdout)

    def command(self, action):
        return self.ctl("command", stdin=json.dumps({"id": str(uuid.uuid4()), "action": action}).encode())

    def owner(self, request):
        """`zintu-host owner` with one request; gives the printed value."""
        p = subprocess.run([PROGRAM, "owner"], input=json.dumps(request).encode(), capture_output=True, env=self.env,
                           timeout=DEADLINE)
        self.assertEqual(p.returncode, 0, p.stderr.decode())
        return json.loads(p.stdout)

    def operate(self, window, operation):
        """The result `ctl` prints for a browser operation on the window."""
        return self.command({"BrowserOperation": {"window": window, "operation": operation}})["result"]

    def chrome_starts(self):
        try:
            with open(os.path.join(self.tmp, "chrome-starts")) as f:
                return f.read().count("started")
        except FileNotFoundError:
            return 0

    def window_url(self, window):
        return [w.get("url") for w in self.ctl()["windows"] if w["id"] == window][0]

    def human_control(self):
        with open(os.path.join(self.data, "human-control.json")) as f:
            return json.load(f)

    def page_text(self, window):
        """The page's text once the page has one, or the last answer."""
        answers = []

        def text():
            answers.append(self.operate(window, "Snapshot"))
            return "Second page" in json.dumps(answers[-1])

        wait_for(text, "the page's text")
        return answers[-1]

    def wait_temporary_folder_empty(self):
        """Waits until nothing is left in Chrome's temporary folder: a Chrome
        that has been asked to quit may still be at it once the host is gone."""
        wait_for(lambda: os.listdir(self.temporary) == [], "Chrome's temporary files to go: %r" % (
            os.listdir(self.temporary),))

    def open_window(self):
        """A browser window of a new profile, its page opened; gives the window."""
        desktop = self.ctl()["active_desktop"]
        profile = self.command({"CreateProfile": {"desktop": desktop, "name": "Work"}})["receipt"]["created"][0]
        profile = profile["Profile"]
        opened = self.command({"OpenWindow": {
            "desktop": desktop, "kind": "Browser", "title": "Web",
            "placement": {"x": 0, "y": 0, "width": 640, "height": 480}, "owner": None, "profile": profile}})
        self.assertIsNone(opened["result"])
        window = opened["receipt"]["created"][0]["Window"]
        wait_for(lambda: self.operate(window, {"Navigate": {"url": "http://127.0.0.1:%d/b.html" % self.port}}),
                 "the page to be open")
        return window

    def test_a_killed_hosts_chrome_quits_and_leaves_nothing_behind(self):
        self.serve()
        self.open_window()
        self.assertNotEqual(os.listdir(self.temporary), [], "Chrome keeps nothing there: this test shows nothing")
        self.host.proc.kill()
        self.host.stop()
        self.host = None
        # Its pipe ends with the host: Chrome quits and cleans up after itself.
        self.wait_temporary_folder_empty()

    def test_browser_windows_through_ctl_and_a_restart(self):
        self.serve()
        # The thread names itself once it runs.
        wait_for(lambda: "zintu-chrome" in thread_names(self.host.proc.pid), "the browser worker thread")
        state = self.ctl()
        desktop = state["active_desktop"]
        profile = self.command({"CreateProfile": {"desktop": desktop, "name": "Work"}})["receipt"]["created"][0]
        profile = profile["Profile"]
        opened = self.command({"OpenWindow": {
            "desktop": desktop, "kind": "Browser", "title": "Web",
            "placement": {"x": 0, "y": 0, "width": 640, "height": 480}, "owner": None, "profile": profile}})
        self.assertIsNone(opened["result"])
        window = opened["receipt"]["created"][0]["Window"]
        wait_for(lambda: self.chrome_starts() == 1, "Chrome to start")

        navigated = wait_for(lambda: self.operate(window, {"Navigate": {"url": "http://127.0.0.1:%d/b.html" % self.port}}),
                             "the page to be open")
        self.assertIn("frameId", navigated[0], "Chrome's own answer")
        self.assertIn("Second page", json.dumps(self.page_text(window)))
        page = "http://127.0.0.1:%d/b.html" % self.port
        wait_for(lambda: self.window_url(window) == page, "the state to keep the page's address")

        # A window the user holds, saved while the host is down, stays held.
        self.assertEqual(self.host.stop(), 0)
        self.host = None
        self.wait_temporary_folder_empty()
        held = {"desktop": False, "windows": [window]}
        with open(os.path.join(self.data, "human-control.json"), "w") as f:
            json.dump(held, f)
        self.serve()
        # Reopened without a command, in a new Chrome.
        wait_for(lambda: self.chrome_starts() == 2, "Chrome to start again")
        # It opens again where it was, without being told.
        self.assertIn("Second page", json.dumps(self.page_text(window)))
        self.assertEqual(self.window_url(window), page)
        self.assertEqual(self.human_control(), held, "still a browser window: the file stays as it was")

        # The owner gives the window back and takes it again, holds the
        # computer, and uses it meanwhile under its own session.
        self.assertEqual(self.owner({"operation": "browser_control", "window": window, "human": False}),
                         {"human_control": False})
        self.assertEqual(self.human_control(), {"desktop": False, "windows": []})
        self.assertEqual(self.owner({"operation": "computer_control", "human": True}), {"human_control": True})
        self.assertEqual(self.human_control(), {"desktop": True, "windows": []})
        answer = self.owner({"operation": "computer", "request": {"tool": "list_apps", "arguments": {"session": "x"}}})
        self.assertEqual((answer["tool"], answer["session"]), ("list_apps", "zintu-owner"))
        self.assertEqual(self.owner({"operation": "computer_control", "human": False}), {"human_control": False})
        self.assertEqual(self.owner({"operation": "browser_control", "window": window, "human": True}),
                         {"human_control": True})
        self.assertEqual(self.human_control(), held)

        # Closing the window closes its page and gives it back.
        self.assertFalse(self.command({"CloseWindow": {"window": window}})["receipt"]["replayed"])
        wait_for(lambda: self.human_control() == {"desktop": False, "windows": []}, "the closed window to be let go")
        self.assertNotIn(window, [w["id"] for w in self.ctl()["windows"]])

        # SIGTERM ends the host while its browser thread still runs.
        pid = self.host.proc.pid
        wait_for(lambda: "zintu-chrome" in thread_names(pid), "the browser worker thread")
        self.host.proc.send_signal(signal.SIGTERM)
        self.assertEqual(self.host.proc.wait(timeout=DEADLINE), 0)
        self.host.stop()
        self.host = None
        self.wait_temporary_folder_empty()


if __name__ == "__main__":
    PROGRAM = control_test.PROGRAM = sys.argv.pop(1)
    unittest.main()
