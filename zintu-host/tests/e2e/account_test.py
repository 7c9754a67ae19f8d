#!/usr/bin/env python3
"""Runs the built zintu-host serve with ZINTU_ACCOUNT_URL: the origins and
saved account files that stop it, and a saved session that the owner's
account status shows."""

import json
import os
import signal
import subprocess
import sys
import tempfile
import time
import unittest

import serve_test
from serve_test import DEADLINE, Serving, environment

USER = "7f1c3b56-1d1e-4c4a-9b2a-0c8f2f6a9d10"


class AccountTest(unittest.TestCase):
    def setUp(self):
        self._tmp = tempfile.TemporaryDirectory()
        self.tmp = self._tmp.name
        self.data = os.path.join(self.tmp, "data")

    def tearDown(self):
        self._tmp.cleanup()

    def env(self, origin):
        return environment(self.tmp, ZINTU_DATA_DIR=self.data, ZINTU_ACCOUNT_URL=origin)

    def serve_fails(self, origin):
        p = subprocess.run([serve_test.PROGRAM, "serve"], capture_output=True, env=self.env(origin), timeout=DEADLINE)
        return p.returncode, p.stderr.decode()

    def test_bad_origins_and_an_unreadable_sign_out_stop_the_host(self):
        cases = [
            ("https://accounts.example.com/v1", "Account service must be an origin"),
            ("http://127.0.0.2:8080", "Account service requires HTTPS (explicit loopback is allowed for development)"),
        ]
        for origin, message in cases:
            code, err = self.serve_fails(origin)
            self.assertNotEqual(code, 0, origin)
            self.assertIn(message, err, origin)
        os.makedirs(self.data, mode=0o700, exist_ok=True)
        with open(os.path.join(self.data, "account"), "w") as f:
            f.write("not a folder")
        code, err = self.serve_fails("http://127.0.0.1:9")
        self.assertNotEqual(code, 0)
        self.assertIn("Could not check saved sign-out", err)

    def test_a_saved_session_shows_in_the_account_status(self):
        origin = "http://127.0.0.1:9"
        account = os.path.join(self.data, "account")
        os.makedirs(account, mode=0o700)
        session = {"service": origin, "user": {"id": USER, "email": "ada@example.com", "name": "Ada"},
                   "access_token": "tok", "expires_at": int(time.time()) + 3600, "published": False}
        path = os.path.join(account, "session.json")
        with open(os.open(path, os.O_WRONLY | os.O_CREAT, 0o600), "w") as f:
            json.dump(session, f)
        env = self.env(origin)
        host = Serving(["serve"], env)
        try:
            host.wait_serving()
            p = subprocess.run([serve_test.PROGRAM, "owner"], input=b'{"operation":"zintu_account_status"}',
                               capture_output=True, env=env, timeout=DEADLINE)
            self.assertEqual(p.returncode, 0, p.stderr)
            status = json.loads(p.stdout)
            self.assertEqual(list(status), ["user", "login", "desktops", "published", "publications", "busy",
                                            "error", "connection_error", "revision"])
            self.assertEqual(status["user"], {"id": USER, "email": "ada@example.com", "name": "Ada",
                                              "is_admin": False})
            self.assertIsNone(status["login"])
            self.assertEqual(status["desktops"], [])
            code, _, _ = host.stop(signal.SIGTERM)
            self.assertEqual(code, 0)
        finally:
            host.kill()


if __name__ == "__main__":
    serve_test.PROGRAM = sys.argv.pop(1)
    unittest.main()
