#!/usr/bin/env python3
"""Runs the built zintu-host serve with ZINTU_ACCOUNT_URL: the origins and
saved account files that stop it, a saved session that the owner's account
status shows, and the owner's account requests against a loopback stand-in
of the account service."""

import json
import os
import http.server
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest

import serve_test
from serve_test import DEADLINE, Serving, environment

USER = "7f1c3b56-1d1e-4c4a-9b2a-0c8f2f6a9d10"


class StandIn(http.server.BaseHTTPRequestHandler):
    """Starts device sign-ins and keeps every token request waiting; notes
    each request's path and body."""

    requests = []

    def do_POST(self):
        body = json.loads(self.rfile.read(int(self.headers.get("content-length", "0"))) or b"null")
        StandIn.requests.append((self.path, body))
        origin = "http://127.0.0.1:%d" % self.server.server_port
        if self.path == "/v1/auth/device/start":
            code, reply = 200, {"device_code": "dc-1", "user_code": "WXYZ-1234",
                                "verification_uri": origin + "/device", "expires_in": 600, "interval": 5}
        else:
            code, reply = 400, {"error": {"code": "slow_down"}}
        data = json.dumps(reply).encode()
        self.send_response(code)
        self.send_header("content-type", "application/json")
        self.send_header("content-length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def log_message(self, *args):
        pass


class AccountTest(unittest.TestCase):
    def setUp(self):
        self._tmp = tempfile.TemporaryDirectory()
        self.tmp = self._tmp.name
        self.data = os.path.join(self.tmp, "data")

    def tearDown(self):
        self._tmp.cleanup()

    def env(self, origin):
        return environment(self.tmp, ZINTU_DATA_DIR=self.data, ZINTU_ACCOUNT_URL=origin)

    def owner(self, env, request):
        p = subprocess.run([serve_test.PROGRAM, "owner"], input=json.dumps(request).encode(),
                           capture_output=True, env=env, timeout=DEADLINE)
        self.assertEqual(p.returncode, 0, p.stderr)
        return json.loads(p.stdout)

    def eventually(self, env, test):
        end = time.monotonic() + DEADLINE
        while True:
            status = self.owner(env, {"operation": "zintu_account_status"})
            if test(status) or time.monotonic() > end:
                return status
            time.sleep(0.05)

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

    def test_the_owner_signs_in_cancels_installs_access_and_signs_out(self):
        server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), StandIn)
        threading.Thread(target=server.serve_forever, daemon=True).start()
        origin = "http://127.0.0.1:%d" % server.server_port
        env = self.env(origin)
        host = Serving(["serve"], env)
        try:
            host.wait_serving()
            status = self.owner(env, {"operation": "zintu_account_login"})
            self.assertIn("revision", status)
            status = self.eventually(env, lambda s: s["login"] is not None)
            self.assertEqual(status["login"], {"user_code": "WXYZ-1234", "verification_uri": origin + "/device",
                                               "expires_in": 600})
            self.assertEqual(StandIn.requests[0], ("/v1/auth/device/start", {"device_name": "My Mac"}))
            self.owner(env, {"operation": "zintu_account_cancel_login"})
            self.assertIsNone(self.eventually(env, lambda s: s["login"] is None)["login"])

            grant = {"service": origin, "desktop_id": "desk-1", "access_token": "zi_" + "b" * 43,
                     "expires_at": int(time.time()) + 3600, "generation": 2}
            for _ in range(2):
                self.assertEqual(self.owner(env, {"operation": "set_intelligence_access", "grant": grant}),
                                 {"configured": True})
            older = dict(grant, generation=1)
            self.assertEqual(self.owner(env, {"operation": "set_intelligence_access", "grant": older}),
                             {"error": "Newer Zintu intelligence access is already installed; reconnect this desktop"})

            self.owner(env, {"operation": "zintu_account_logout"})
            with open(os.path.join(self.data, "account", "logout.json")) as f:
                self.assertEqual(f.read(), "true")
            code, _, _ = host.stop(signal.SIGTERM)
            self.assertEqual(code, 0)
        finally:
            host.kill()
            server.shutdown()
            server.server_close()


if __name__ == "__main__":
    serve_test.PROGRAM = sys.argv.pop(1)
    unittest.main()
