#!/usr/bin/env python3
"""Runs the built zintu-host serve with `zintu-host owner`, `bootstrap` and
`pair` as separate processes on its owner socket: the general operations,
the socket's bounds and recovery, and, against a fake owner server on a Unix
socket, the exact bytes the clients send and how they read replies."""

import base64
import hashlib
import json
import os
import socket
import stat
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import uuid
import zlib

import control_test
from control_test import DEADLINE, Serving, environment

PROGRAM = None

def not_running(data):
    """The reply of `owner` when no host listens on the directory `data`."""
    data = os.path.realpath(data)
    return '{"error":"Zintu host is not running on the data directory %s; start it with: zintu-host serve --root %s"}\n' % (
        data, data)


def compact(value):
    return json.dumps(value, separators=(",", ":"))


def raw_exchange(path, data, end=True, timeout=DEADLINE):
    """Sends bytes on the owner socket and reads the reply until the host closes."""
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        s.settimeout(timeout)
        s.connect(path)
        s.sendall(data)
        if end:
            s.shutdown(socket.SHUT_WR)
        got = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                return got
            got += chunk


def eventually(done, deadline=DEADLINE):
    end = time.monotonic() + deadline
    while time.monotonic() < end:
        if done():
            return True
        time.sleep(0.02)
    return done()


class FakeOwnerServer:
    """Listens on host-owner.sock, records what each client sends up to the
    end of its request, and answers with the reply it was given."""

    def __init__(self, data_dir, reply):
        self.path = os.path.join(data_dir, "host-owner.sock")
        self.reply = reply
        self.requests = []
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.bind(self.path)
        self.sock.listen(8)
        self.sock.settimeout(0.05)
        self.stopping = False
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        while not self.stopping:
            try:
                conn, _ = self.sock.accept()
            except socket.timeout:
                continue
            with conn:
                conn.settimeout(DEADLINE)
                got = b""
                while True:
                    chunk = conn.recv(65536)
                    if not chunk:
                        break
                    got += chunk
                self.requests.append(got)
                try:
                    conn.sendall(self.reply)
                except (BrokenPipeError, ConnectionResetError):
                    pass  # a client that stops reading an oversized reply

    def close(self):
        self.stopping = True
        self.thread.join(timeout=DEADLINE)
        self.sock.close()
        os.unlink(self.path)


class OwnerTest(unittest.TestCase):
    def setUp(self):
        self._tmp = tempfile.TemporaryDirectory()
        self.tmp = self._tmp.name
        self.data = os.path.join(self.tmp, "data")
        self.env = environment(self.tmp, self.data)
        self.err_path = os.path.join(self.tmp, "serve.err")
        self.host = None

    def tearDown(self):
        if self.host:
            self.host.stop()
        self._tmp.cleanup()

    def start(self):
        self.host = Serving(self.env, self.err_path)
        self.host.wait_serving()

    def socket_path(self):
        return os.path.join(self.data, "host-owner.sock")

    def run_program(self, *args, stdin=b""):
        p = subprocess.run([PROGRAM, *args], input=stdin, capture_output=True, env=self.env, timeout=DEADLINE)
        return p.returncode, p.stdout.decode(), p.stderr.decode()

    def owner(self, request):
        """`zintu-host owner` with one request; gives the printed value."""
        data = request if isinstance(request, bytes) else compact(request).encode()
        code, out, err = self.run_program("owner", stdin=data)
        self.assertEqual(code, 0, err)
        self.assertTrue(out.endswith("\n") and out.count("\n") == 1, out)
        return json.loads(out, object_pairs_hook=lambda pairs: [list(p) for p in pairs])

    def test_pairing_operations_on_a_running_host(self):
        self.start()
        device = str(uuid.uuid4())
        self.assertEqual(self.owner({"operation": "invite", "device": device}), [["error", "Device is unavailable"]])
        self.owner({"operation": "command", "action": {"UpsertDevice": {"device": {
            "id": device, "name": "Phone", "revoked": False, "grants": [],
            "access": {"all_desktops": True, "control": True, "approve_permissions": True, "settings": "manage"}}}}})
        # Without transport.json the only relay is the placeholder: the
        # connection will not come up, and the refusal says what is missing.
        self.assertIn(self.owner({"operation": "invite", "device": device}),
                      ([["error", "Remote connection is still starting: no relay is configured (the relay URL is a "
                                  "placeholder under .invalid); remote access needs a reachable relay or relay_mode "
                                  "\"direct\" in remote/transport.json"]], [["error", "Host is starting"]]))
        self.assertEqual(self.owner({"operation": "revoke", "device": device}), [["revoked", True]])
        self.assertEqual(self.owner({"operation": "invite", "device": device}), [["error", "Device is unavailable"]])
        # The subcommands print the reply on one line; this one is refused before the state is read.
        code, out, err = self.run_program("bootstrap", "--device-name", "d" * 257)
        self.assertIn("Invalid device name", out + err)
        self.assertEqual((out + err).count("\n"), 1, out + err)

    def test_general_operations(self):
        # A leftover socket file of an earlier run is replaced.
        os.makedirs(self.data, mode=0o700)
        with open(self.socket_path(), "w") as f:
            f.write("left behind")
        self.start()
        st = os.lstat(self.socket_path())
        self.assertTrue(stat.S_ISSOCK(st.st_mode))
        self.assertEqual(stat.S_IMODE(st.st_mode), 0o600)

        snapshot = json.loads(self.run_program("owner", stdin=b'{"operation":"snapshot"}')[1])
        revision = snapshot["revision"]
        health = '{"version":1,"runtime_revision":40,"data_revision":%d}\n' % revision
        for request in (b'{"operation":"health"}', b'["health"]', b'{"operation":"health"}\n'):
            self.assertEqual(self.run_program("owner", stdin=request), (0, health, ""))

        # The same command twice: two new commands, neither a replay.
        desktop = snapshot["active_desktop"]
        rename = {"operation": "command", "action": {"RenameDesktop": {"desktop": desktop, "name": "Studio"}}}
        first, second = dict(self.owner(rename)), dict(self.owner(rename))
        self.assertEqual(list(first), ["id", "revision", "created", "effects", "replayed"])
        self.assertNotEqual(first["id"], second["id"])
        self.assertEqual((first["replayed"], second["replayed"]), (False, False))
        self.assertEqual(second["revision"], first["revision"] + 1)

        settings = self.owner({"operation": "settings_snapshot"})
        self.assertEqual([k for k, _ in settings], ["account_statuses", "provider_updates", "active_desktop",
                                                    "desktops", "settings", "accounts", "devices", "people",
                                                    "agents", "windows"])

        # Saved variables appear by name only.
        env_dir = os.path.join(self.data, "desktop-environments")
        os.mkdir(env_dir, 0o700)
        env_file = os.path.join(env_dir, desktop + ".json")
        with open(os.open(env_file, os.O_WRONLY | os.O_CREAT, 0o600), "w") as f:
            f.write('{"GH_TOKEN":"s3cret","EDITOR":"vi"}')
        code, out, err = self.run_program("owner", stdin=b'{"operation":"settings_bundle"}')
        self.assertEqual(code, 0, err)
        self.assertNotIn("s3cret", out)
        bundle = json.loads(out, object_pairs_hook=lambda pairs: [list(p) for p in pairs])
        self.assertEqual([k for k, _ in bundle], ["snapshot", "variables", "folders"])
        self.assertEqual(dict(bundle)["variables"], ["EDITOR", "GH_TOKEN"])
        self.assertEqual(dict(bundle)["folders"], [])

        # A desktop the state never held, and one deleted since.
        create = compact({"operation": "command", "action": {"CreateDesktop": {"name": "Scratch"}}}).encode()
        deleted = list(json.loads(self.run_program("owner", stdin=create)[1])["created"][0].values())[0]
        self.owner({"operation": "command", "action": {"DeleteDesktop": {"desktop": deleted}}})
        for gone in (str(uuid.uuid4()), deleted):
            self.assertEqual(self.owner({"operation": "settings_bundle", "desktop": gone}),
                             [["error", "Desktop no longer exists"]], gone)

        # Malformed and unknown requests.
        for request in (b"", b'{"operation":"shutdown"}', b'{"operation":"Health"}', b'"health"',
                        b'{"operation":"health"}{"operation":"health"}'):
            self.assertEqual(self.owner(request), [["error", "Invalid owner request"]], request)

    def test_provider_sign_in_through_the_owner(self):
        # The owner signs a provider tool in on this host: the fake tool runs
        # in the host's sign-in terminal and writes a credential once approved.
        fakes = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fakes")
        self.env["ZINTU_GROK_BINARY"] = os.path.realpath(os.path.join(fakes, "sign_in", "grok"))
        self.start()
        sign_in = str(uuid.uuid4())

        def login(**fields):
            reply = dict(self.owner({"operation": "provider_login", "id": sign_in, **fields}))
            return dict(reply["login"])

        start = {"operation": "start_provider_login", "id": sign_in, "provider": "Grok", "label": " Desk "}
        started = dict(dict(self.owner(start))["login"])
        self.assertEqual(started["phase"], "Waiting")
        self.assertEqual(dict(dict(self.owner(start))["login"])["phase"], "Waiting")
        self.assertTrue(eventually(lambda: "WXYZ-1234" in login()["text"]), login()["text"])
        login(input={"Text": "approve"})
        login(input="Enter")
        self.assertTrue(eventually(lambda: login()["phase"] != "Waiting"), login()["text"])
        done = login()
        self.assertEqual(done["phase"], "Connected", done["text"])
        accounts = [dict(a) for a in dict(self.owner({"operation": "settings_snapshot"}))["accounts"]]
        mine = [a for a in accounts if a["id"] == done["account"]]
        self.assertEqual(len(mine), 1, accounts)
        self.assertEqual((dict(mine[0])["label"], dict(mine[0])["access"]), ("Desk", "Native"))
        self.assertEqual(self.owner({"operation": "provider_login", "id": str(uuid.uuid4())}),
                         [["error", "Sign-in expired. Start again"]])

    def test_folders_through_the_owner(self):
        self.start()
        desktop = json.loads(self.run_program("owner", stdin=b'{"operation":"snapshot"}')[1])["active_desktop"]
        src = os.path.join(self.tmp, "src")
        os.makedirs(os.path.join(src, "lib"))
        folder = self.owner({"operation": "register_folder", "desktop": desktop, "path": src + "/"})
        self.assertEqual([k for k, _ in folder], ["id", "desktop", "name", "path"])
        self.assertEqual(dict(folder)["path"], src)
        listing = dict(self.owner({"operation": "browse_folders", "path": src, "offset": 0}))
        self.assertEqual([dict(e)["name"] for e in listing["entries"]], ["lib"])
        code, out, err = self.run_program("owner", stdin=b'{"operation":"settings_bundle"}')
        self.assertEqual(json.loads(out)["folders"], [json.loads(json.dumps(dict(folder)))])
        self.assertEqual(self.owner({"operation": "browse_folders", "path": "relative", "offset": 0}),
                         [["error", "Choose an absolute VM folder"]])

    def test_credential_store_and_api_accounts(self):
        # A regular file in place of the credential directory stops the host.
        os.makedirs(self.data, mode=0o700)
        secrets = os.path.join(self.data, "owner-secrets")
        with open(secrets, "w") as f:
            f.write("not a folder")
        p = subprocess.run([PROGRAM, "serve"], capture_output=True, env=self.env, timeout=DEADLINE)
        self.assertNotEqual(p.returncode, 0)
        self.assertIn(b"Invalid credential directory", p.stderr)

        # A looser directory is tightened.
        os.unlink(secrets)
        os.mkdir(secrets, 0o755)
        self.start()
        self.assertEqual(stat.S_IMODE(os.lstat(secrets).st_mode), 0o700)

        def secret_file(ref):
            return os.path.join(secrets, hashlib.sha256(ref.encode()).hexdigest())

        request = {"operation": "api_account", "account": None, "provider": "Codex", "label": " Work ",
                   "env_var": "OPENAI_API_KEY", "key": "sk-e2e-secret", "base_url": ""}
        account = dict(dict(self.owner(request))["account"])
        self.assertEqual((account["label"], account["access"]), ("Work", "Api"))
        ref = account["secret_ref"]
        self.assertTrue(ref.startswith("keychain:account-"), ref)
        self.assertEqual(stat.S_IMODE(os.lstat(secret_file(ref)).st_mode), 0o600)
        with open(secret_file(ref)) as f:
            self.assertEqual(f.read(), '{"env_var":"OPENAI_API_KEY","key":"sk-e2e-secret"}')

        # Saving again with an empty key keeps the key under a new name.
        request.update(account=account["id"], key="", label="Work")
        again = dict(dict(self.owner(request))["account"])
        self.assertNotEqual(again["secret_ref"], ref)
        self.assertFalse(os.path.lexists(secret_file(ref)))
        self.assertTrue(os.path.exists(secret_file(again["secret_ref"])))
        self.assertEqual(dict(self.owner({"operation": "account_statuses"}))[account["id"]], "Configured")

        request.update(label="  ")
        self.assertEqual(self.owner(request), [["error", "Enter an account name"]])
        self.assertEqual(self.host.stop(), 0)
        with open(self.err_path, "rb") as f:
            self.assertNotIn(b"sk-e2e-secret", self.host.out + f.read())

    def test_wallpaper_through_the_owner(self):
        self.start()
        desktop = json.loads(self.run_program("owner", stdin=b'{"operation":"snapshot"}')[1])["active_desktop"]
        width, height = 3, 2
        rows = b"".join(b"\x00" + bytes([10, 20, 30, 255]) * width for _ in range(height))

        def chunk(kind, data):
            return (struct.pack(">I", len(data)) + kind + data
                    + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF))

        png = (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0))
               + chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))
        imported = dict(self.owner({"operation": "import_wallpaper", "desktop": desktop,
                                    "content": base64.b64encode(png).decode()}))
        identity = imported["wallpaper"]
        self.assertTrue(identity.startswith("custom-"), identity)
        stored = os.path.join(self.data, "wallpapers", identity[len("custom-"):] + ".png")
        with open(stored, "rb") as f:
            saved = f.read()
        read = dict(self.owner({"operation": "read_wallpaper", "desktop": desktop, "wallpaper": identity}))
        self.assertEqual(base64.b64decode(read["content"]), saved)
        self.assertEqual(self.owner({"operation": "read_wallpaper", "desktop": desktop, "wallpaper": "custom-x"}),
                         [["error", "Invalid wallpaper identity"]])

    def test_cloud_skill_requests_are_checked(self):
        self.start()
        snapshot = json.loads(self.run_program("owner", stdin=b'{"operation":"snapshot"}')[1])
        desktop = snapshot["active_desktop"]

        def skills(request, on=desktop):
            return self.owner({"operation": "skills", "desktop": on, "request": request})

        search = {"action": "search", "query": "q" * 257}
        self.assertEqual(skills(search, str(uuid.uuid4())), [["error", "This cloud desktop no longer exists"]])
        self.assertEqual(skills(search), [["error", "Keep the cloud skill search within 256 bytes"]])
        local = {"action": "select_marketplace", "source": {"kind": "local_file", "value": "/srv/m.json"}}
        self.assertEqual(skills(local), [["error", "Cloud marketplaces require a GitHub repository or HTTPS URL"]])
        typed = {"action": "add_marketplace", "source": "/srv/m.json"}
        self.assertEqual(skills(typed), [["error", "Cloud marketplaces require a GitHub repository or HTTPS URL"]])
        loose = {"action": "remove_marketplace", "source": {"kind": "https", "value": " https://example.org/m.json"}}
        self.assertEqual(skills(loose), [["error", "Invalid cloud marketplace source"]])
        unnamed = {"action": "remove", "selection": {"kind": "skill", "name": ""}}
        self.assertEqual(skills(unnamed), [["error", "Invalid installed skill name"]])
        self.assertEqual(skills({"action": "search", "query": "x", "extra": 1}), [["error", "Invalid owner request"]])

    def test_socket_bounds_recovery_and_restart(self):
        self.start()
        path = self.socket_path()
        exact = b'{"operation":"health"}'.ljust(262144, b" ")
        self.assertTrue(raw_exchange(path, exact).startswith(b'{"version":1,'))
        self.assertEqual(raw_exchange(path, exact + b" "), b'{"error":"Owner request exceeds limits"}')
        # The same size passes the client too: `owner` reads it from standard input.
        self.assertEqual(self.owner(exact + b" "), [["error", "Owner request exceeds limits"]])

        # A client that never ends its request gets the timed-out read.
        self.assertEqual(raw_exchange(path, b'{"operation":"health"}', end=False),
                         b'{"error":"Resource temporarily unavailable (os error 11)"}')

        # A deleted socket is bound again at the next check.
        os.unlink(path)
        self.assertTrue(eventually(lambda: os.path.exists(path)))
        self.assertEqual(self.owner({"operation": "health"})[0], ["version", 1])

        # After a stop the next start serves again.
        self.assertEqual(self.host.stop(), 0)
        self.assertFalse(os.path.lexists(path))
        self.start()
        self.assertEqual(self.owner({"operation": "health"})[0], ["version", 1])

    def owner_fails(self, text):
        """What `owner` prints for a failure: the reply, and the text as it is on standard error."""
        return 0, '{"error":%s}\n' % json.dumps(text), "Error: %s\n" % text

    def test_clients_without_a_host(self):
        # No data directory yet: the answer names the directory, not the system error.
        health = b'{"operation":"health"}'
        self.assertEqual(self.run_program("owner", stdin=health), self.owner_fails(
            "Zintu host is not running: no host runs on the data directory %s, which does not exist" % self.data))
        # One that cannot be reached is named, with the system's reason.
        loop = os.path.join(self.tmp, "loop")
        os.symlink(loop, loop)
        a_file = os.path.join(self.tmp, "a-file")
        open(a_file, "w").close()
        for root, cause in ((loop, "Too many levels of symbolic links"), (a_file + "/sub", "Not a directory")):
            code, out, err = self.run_program("owner", "--root", root, stdin=health)
            self.assertEqual(code, 0, root)
            self.assertTrue(err.startswith("Error: Zintu host is not running: the data directory %s cannot be reached"
                                           "\n\nCaused by:\n    %s" % (root, cause)), err)
        # A file in its place is named as one, with what to do.
        self.assertEqual(self.run_program("owner", "--root", a_file, stdin=health), self.owner_fails(
            "Zintu host is not running: the data directory %s is a file, not a directory; move it out of the way, or "
            "choose another data directory" % a_file))
        os.makedirs(self.data, mode=0o700)
        data = os.path.realpath(self.data)
        self.assertEqual(self.run_program("owner", stdin=health)[:2], (0, not_running(self.data)))
        self.assertTrue(self.run_program("owner", stdin=health)[2].startswith(
            "Error: Zintu host is not running on the data directory %s; start it with: zintu-host serve --root %s\n"
            "\nCaused by:\n    " % (data, data)))
        code, out, err = self.run_program("owner", stdin=b"")
        self.assertEqual((code, out), (0, '{"error":"Invalid owner request"}\n'))
        self.assertTrue(err.startswith("Error: Invalid owner request\n\nCaused by:\n    "), err)
        code, out, err = self.run_program("bootstrap")
        self.assertNotEqual(code, 0)
        self.assertEqual(out, "")
        self.assertTrue(err.startswith("Error: Zintu host is not running"), err)
        os.chmod(self.data, 0o750)
        self.assertEqual(self.run_program("owner", stdin=health), self.owner_fails(
            "Host directory must be private and owned by this user: %s is open to other users (mode 0750); make it "
            "private with: chmod 700 %s" % (data, data)))

    def test_a_printed_remedy_pastes_into_a_shell(self):
        # Quotes and a line break in the path: the reply escapes them, the
        # text on standard error is the command as a shell takes it.
        data = os.path.join(os.path.realpath(self.tmp), "it's \"odd\"\nhere")
        os.mkdir(data, 0o750)
        env = dict(self.env, ZINTU_DATA_DIR=data)
        p = subprocess.run([PROGRAM, "owner"], input=b'{"operation":"health"}', capture_output=True, env=env,
                           timeout=DEADLINE)
        self.assertEqual(p.returncode, 0)
        self.assertIn("make it private with: chmod 700 ", json.loads(p.stdout)["error"])
        err = p.stderr.decode()
        self.assertTrue(err.endswith("\n"), err)
        command = err[:-1].split("make it private with: ", 1)[1]
        subprocess.run(["sh", "-c", command], check=True, timeout=DEADLINE)
        self.assertEqual(stat.S_IMODE(os.stat(data).st_mode), 0o700)

    def test_client_bytes_and_replies_against_a_fake_server(self):
        os.makedirs(self.data, mode=0o700)
        fake = FakeOwnerServer(self.data, b'{"ok":true}')
        try:
            device = str(uuid.uuid4())
            cases = [
                (["bootstrap"], {"operation": "bootstrap", "name": "Cloud desktop", "device_name": "Zintu",
                                 "device": None}),
                (["bootstrap", "--name", "Lab", "--device-name", "Box", "--device-id", device, "--name", "x"],
                 {"operation": "bootstrap", "name": "Lab", "device_name": "Box", "device": device}),
                (["pair"], {"operation": "bootstrap", "name": None, "device_name": "Cloud desktop", "device": None}),
                (["pair", "--name", "X", "--device-id", device],
                 {"operation": "bootstrap", "name": None, "device_name": "X", "device": device}),
            ]
            for args, sent in cases:
                self.assertEqual(self.run_program(*args), (0, '{"ok":true}\n', ""), args)
                self.assertEqual(fake.requests.pop(), compact(sent).encode(), args)

            # Words a subcommand does not take are refused before anything is sent.
            for args in (["pair", "--device-name", "ignored"], ["pair", "--device-id"], ["bootstrap", "--nme", "x"],
                         ["bootstrap", "Lab"]):
                code, out, err = self.run_program(*args)
                self.assertEqual((code, out), (2, ""), args)
                self.assertIn("\n\nUsage: zintu-host %s " % args[0], err)
            self.assertEqual(fake.requests, [], "nothing was sent")

            code, out, err = self.run_program("bootstrap", "--device-id", "not-a-uuid")
            self.assertNotEqual(code, 0)
            self.assertTrue(err.startswith("Error: Invalid device identity"), err)
            self.assertEqual(fake.requests, [], "nothing was sent")

            # `owner` sends the request afresh, in member order.
            self.owner(b' {"desktop":null,"operation":"settings_bundle"} ')
            self.assertEqual(fake.requests.pop(), b'{"operation":"settings_bundle","desktop":null}')

            long_text = ("ab\n\t" * 150) + "x" * 8000
            replies = [
                (b'{"error":"  "}', [["error", "The VM could not complete this operation"]]),
                (b'{"ok":true}', [["ok", True]]),
                (b"[]", [["error", "The VM returned an invalid owner response"]]),
                (compact({"error": long_text}).encode(), [["error", "ab" * 150 + "x" * 7892]]),
                (b" " * (4 * 1024 * 1024 + 1), [["error", "Host response exceeds limits"]]),
            ]
            for reply, printed in replies:
                fake.reply = reply
                self.assertEqual(self.owner({"operation": "health"}), printed, reply[:40])
            fake.reply = b'{"error":"  "}'
            code, out, err = self.run_program("pair")
            self.assertNotEqual(code, 0)
            self.assertTrue(err.startswith("Error: The VM could not complete this operation"), err)
        finally:
            fake.close()


if __name__ == "__main__":
    PROGRAM = control_test.PROGRAM = sys.argv.pop(1)
    unittest.main()
