#!/usr/bin/env python3
"""Runs the built zintu-host serve and talks to its loopback control endpoint,
through `zintu-host ctl` and through raw frames: snapshots, commands that
survive a restart, event history, refusals of bad tokens and frames, the
connection bound, the idle time-out, and many clients committing at once."""

import json
import os
import selectors
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import uuid

PROGRAM = None
PROVIDER_FAKES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "zintu-providers", "tests",
                              "fakes")
DEADLINE = 60  # seconds; generous for sanitizer builds on a loaded machine
# A stop gives the requests in hand two seconds; generous for sanitizer builds
# on a loaded machine.
STOP_BOUND = 10
REQUEST_LIMIT = 1048576


def depth(value):
    """How many arrays and objects nest at the deepest point of `value`."""
    deepest, pending = 0, [(value, 1)]
    while pending:
        v, d = pending.pop()
        if isinstance(v, (list, dict)):
            deepest = max(deepest, d)
            pending.extend((c, d + 1) for c in (v.values() if isinstance(v, dict) else v))
    return deepest


def environment(home, data_dir):
    env = {k: v for k, v in os.environ.items() if k not in ("ZINTU_LOG", "NO_COLOR")}
    env["HOME"] = home
    env["ZINTU_DATA_DIR"] = data_dir
    return env


class Serving:
    """One `zintu-host serve` process on a data directory, its standard error in a file."""

    def __init__(self, env, err_path, prefix=()):
        """`prefix`: a command that runs the host (as its last arguments)."""
        self.err = open(err_path, "ab")
        self.proc = subprocess.Popen([*prefix, PROGRAM, "serve"], stdout=subprocess.PIPE, stderr=self.err, env=env)
        self.out = b""
        self.drain = None

    def wait_serving(self):
        sel = selectors.DefaultSelector()
        sel.register(self.proc.stdout, selectors.EVENT_READ)
        end = time.monotonic() + DEADLINE
        while b"Zintu host is serving" not in self.out:
            left = end - time.monotonic()
            if left <= 0 or self.proc.poll() is not None and not sel.select(0):
                raise AssertionError("host did not start: %r" % self.out)
            if sel.select(left):
                chunk = os.read(self.proc.stdout.fileno(), 65536)
                if not chunk and self.proc.poll() is not None:
                    continue
                self.out += chunk
        sel.close()
        # Keep draining standard output so that logging never blocks the host.
        self.drain = threading.Thread(target=self._drain, daemon=True)
        self.drain.start()

    def _drain(self):
        while True:
            chunk = os.read(self.proc.stdout.fileno(), 65536)
            if not chunk:
                return
            self.out += chunk

    def output(self):
        """What the host has logged to standard output so far."""
        return self.out.decode(errors="replace")

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(timeout=DEADLINE)
        if self.drain:
            self.drain.join(timeout=DEADLINE)
        self.proc.stdout.close()
        self.err.close()
        return self.proc.returncode


def frame(body):
    return struct.pack(">I", len(body)) + body


def round_trip(address, data, timeout=DEADLINE):
    """Sends raw bytes and reads until the host closes; gives what came back.
    A host that closes without reading everything resets the connection:
    that, too, is a close without a reply."""
    host, port = address.rsplit(":", 1)
    got = b""
    with socket.create_connection((host, int(port)), timeout=timeout) as s:
        try:
            s.sendall(data)
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    return got
                got += chunk
        except (ConnectionResetError, BrokenPipeError):
            return got


def call(address, token, operation):
    """One request; gives the decoded reply document."""
    body = json.dumps({"token": token, "operation": operation}, separators=(",", ":")).encode()
    raw = round_trip(address, frame(body))
    (length,) = struct.unpack(">I", raw[:4])
    assert length == len(raw) - 4, raw[:100]
    return json.loads(raw[4:])


def create_desktop(name, command=None):
    return {"id": command or str(uuid.uuid4()), "action": {"CreateDesktop": {"name": name}}}


def thread_names(pid):
    """The names of the process's threads now; a thread that ends while they
    are read is left out."""
    names = []
    for task in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/comm" % (pid, task)) as comm:
                names.append(comm.read().strip())
        except (FileNotFoundError, ProcessLookupError):
            pass
    return names


def processes_working_below(folder):
    """The processes whose working folder lies below `folder`."""
    found = []
    for name in os.listdir("/proc"):
        try:
            if name.isdigit() and os.readlink(os.path.join("/proc", name, "cwd")).startswith(folder + "/"):
                found.append(int(name))
        except OSError:
            pass
    return found


def wait_for(condition, what):
    """Waits for a true value of `condition` and gives it."""
    end = time.monotonic() + DEADLINE
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > end:
            raise AssertionError("timed out waiting for " + what)
        time.sleep(0.02)


class CommandingTest(unittest.TestCase):
    """A temporary home with its data directory, the host served there
    (`self.host`, stopped at the end), and `zintu-host ctl` calls that must
    succeed."""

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

    def state(self):
        """The state `ctl` prints, asked of the control endpoint directly: a
        test that looks again and again while it waits starts no sanitized
        `ctl` process for each look."""
        with open(os.path.join(self.data, "control.json")) as f:
            info = json.load(f)
        reply = call(info["address"], info["token"], "Snapshot")
        self.assertTrue(reply["ok"], reply)
        return reply["value"]

    def serve_with_bubblewrap(self, prefix=()):
        """Starts the host (skipping the test without bubblewrap), run by
        `prefix` if given; gives its state, desktop and main agent."""
        probe = subprocess.run(["/usr/bin/bwrap", "--ro-bind", "/", "/", "/usr/bin/true"], capture_output=True)
        if probe.returncode != 0:
            self.skipTest("bubblewrap cannot run here")
        self.host = Serving(self.env, os.path.join(self.tmp, "serve.err"), prefix)
        self.host.wait_serving()
        state = self.ctl()
        desktop = state["active_desktop"]
        return state, desktop, [d for d in state["desktops"] if d["id"] == desktop][0]["main_agent"]


class ControlTest(unittest.TestCase):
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
        with open(os.path.join(self.data, "control.json")) as f:
            info = json.load(f)
        self.address, self.token = info["address"], info["token"]

    def ctl(self, *args, stdin=b""):
        p = subprocess.run([PROGRAM, "ctl", *args], input=stdin, capture_output=True, env=self.env, timeout=DEADLINE)
        return p.returncode, p.stdout.decode(), p.stderr.decode()

    def log(self):
        with open(self.err_path) as f:
            return f.read()

    def test_ctl_reads_sends_and_the_command_survives_a_restart(self):
        self.start()
        code, out, err = self.ctl()
        self.assertEqual((code, err), (0, ""))
        before = json.loads(out)
        self.assertEqual(next(iter(before)), "revision")
        self.assertTrue(out.startswith('{\n  "revision": '))

        envelope = create_desktop("Control e2e")
        code, out, err = self.ctl("command", stdin=json.dumps(envelope).encode())
        self.assertEqual((code, err), (0, ""))
        reply = json.loads(out)
        self.assertEqual(list(reply), ["receipt", "result"])
        self.assertEqual(reply["receipt"]["id"], envelope["id"])
        self.assertFalse(reply["receipt"]["replayed"])
        self.assertIsNone(reply["result"])

        agent = str(uuid.uuid4())
        code, out, err = self.ctl("events", agent)
        self.assertEqual((code, out), (1, ""))
        self.assertEqual(err, "Error: No live event history for this agent\n")

        self.assertEqual(self.host.stop(), 0)
        code, out, err = self.ctl()
        self.assertEqual(code, 1)
        # The failure names the directory tried and where ctl takes it from.
        self.assertTrue(err.startswith("Error: Zintu is not running in this data directory "), err)
        self.assertIn(": its host does not answer (ctl uses ZINTU_DATA_DIR", err)
        self.assertIn("Connection refused", err)

        self.start()
        code, out, err = self.ctl()
        self.assertEqual(code, 0, err)
        after = json.loads(out)
        self.assertIn("Control e2e", [d["name"] for d in after["desktops"]])
        # Sent again, the command is answered from the store.
        code, out, err = self.ctl("command", stdin=json.dumps(envelope).encode())
        self.assertEqual(code, 0, err)
        self.assertTrue(json.loads(out)["receipt"]["replayed"])

    def test_a_copy_of_a_running_hosts_directory_reaches_no_host(self):
        self.start()
        copy = os.path.join(self.tmp, "copy")
        subprocess.run(["cp", "-a", self.data, copy], check=True)
        link = os.path.join(self.tmp, "link")
        os.symlink(self.data, link)
        names = [d["name"] for d in json.loads(self.ctl()[1])["desktops"]]
        for_copy = dict(self.env, ZINTU_DATA_DIR=copy)
        envelope = create_desktop("Sent to the copy")
        for args, stdin in ((["snapshot"], b""), (["command"], json.dumps(envelope).encode()),
                            (["events", str(uuid.uuid4())], b"")):
            p = subprocess.run([PROGRAM, "ctl", *args], input=stdin, capture_output=True, env=for_copy,
                               timeout=DEADLINE)
            self.assertEqual((p.returncode, p.stdout), (1, b""), args)
            self.assertTrue(p.stderr.decode().startswith(
                "Error: Zintu is not running in this data directory %s: its control file names the host of another "
                "data directory (ctl uses ZINTU_DATA_DIR" % copy), p.stderr)
        # The host's own directory, reached through a link, is the host's.
        self.env["ZINTU_DATA_DIR"] = link
        code, out, err = self.ctl()
        self.assertEqual((code, err), (0, ""))
        self.assertEqual([d["name"] for d in json.loads(out)["desktops"]], names)

    def test_a_run_the_host_cannot_start_ends_and_the_agent_takes_the_next_message(self):
        self.start()
        agent = call(self.address, self.token, "Snapshot")["value"]["agents"][0]["id"]

        def agent_state():
            found = [a for a in call(self.address, self.token, "Snapshot")["value"]["agents"] if a["id"] == agent]
            return found[0]["status"], found[0].get("run")

        for body in ("first", "second"):
            sent = call(self.address, self.token, {"Command": {"id": str(uuid.uuid4()), "action": {
                "SendMessage": {"agent": agent, "body": body}}}})
            self.assertTrue(sent["ok"], (body, sent))
            end = time.monotonic() + DEADLINE
            while agent_state()[0] == "Running":
                self.assertLess(time.monotonic(), end, "the run never ended")
                time.sleep(0.01)
            self.assertEqual(agent_state(), ("Failed", None), body)

        # The agent is idle: its configuration may change again.
        code, out, err = self.ctl()
        config = [a for a in json.loads(out)["agents"] if a["id"] == agent][0]["config"]
        changed = call(self.address, self.token, {"Command": {"id": str(uuid.uuid4()), "action": {
            "SetAgentConfig": {"agent": agent, "config": config}}}})
        self.assertTrue(changed["ok"], changed)

    def install_fake(self, fake, path, mode=0o755):
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(os.path.join(PROVIDER_FAKES, fake), "rb") as src, open(path, "wb") as dst:
            dst.write(src.read())
        os.chmod(path, mode)

    def write(self, path, text):
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(text)

    def test_provider_updates_run_through_ctl(self):
        # Codex installed by npm in a global prefix, its npm beside it, the
        # registry's answer the version already installed.
        prefix = os.path.join(self.tmp, "npm-prefix")
        package = os.path.join(prefix, "lib", "node_modules", "@openai", "codex")
        self.write(os.path.join(package, "package.json"),
                   '{"name":"@openai/codex","version":"0.30.0","bin":{"codex":"bin/codex.js"}}')
        self.install_fake("version-launcher", os.path.join(package, "bin", "codex.js"))
        self.write(os.path.join(package, "bin", "version.txt"), "codex-cli 0.30.0\n")
        os.makedirs(os.path.join(prefix, "bin"))
        os.symlink("../lib/node_modules/@openai/codex/bin/codex.js", os.path.join(prefix, "bin", "codex"))
        self.install_fake("npm", os.path.join(prefix, "bin", "npm"))
        self.write(os.path.join(prefix, "bin", "npm-state", "view-answer"), '"0.30.0"\n')
        # An OpenCode launcher that already reports version 2.
        opencode = os.path.join(self.tmp, "opencode", "bin", "opencode")
        self.install_fake("version-launcher", opencode)
        self.write(os.path.join(self.tmp, "opencode", "bin", "version.txt"), "2.0.1\n")
        self.env["ZINTU_CODEX_BINARY"] = os.path.join(prefix, "bin", "codex")
        self.env["ZINTU_OPENCODE_BINARY"] = opencode
        self.env["PATH"] = "/usr/bin:/bin"
        self.start()

        def finished(request):
            end = time.monotonic() + DEADLINE
            while True:
                code, out, err = self.ctl()
                self.assertEqual(code, 0, err)
                found = [u for u in json.loads(out).get("provider_updates", []) if u["request"] == request]
                if found and found[0]["status"] != "Updating":
                    return found[0]
                self.assertLess(time.monotonic(), end, "the update never finished")
                time.sleep(0.05)

        update = str(uuid.uuid4())
        code, out, err = self.ctl("command", stdin=json.dumps(
            {"id": update, "action": {"UpdateProvider": {"provider": "Codex"}}}).encode())
        self.assertEqual((code, err), (0, ""))
        record = finished(update)
        self.assertEqual((record["provider"], record["status"], record["message"]),
                         ("Codex", "Succeeded", "Up to date · codex-cli 0.30.0"))
        with open(os.path.join(prefix, "bin", "npm-state", "log")) as f:
            # npm is first asked which configuration it reads; the registry's view follows.
            view = "view @openai/codex@latest version --json --global --prefix " + prefix
            calls = f.read().splitlines()
            self.assertTrue(any(line.startswith(view) for line in calls), calls)

        upgrade = str(uuid.uuid4())
        code, out, err = self.ctl("command", stdin=json.dumps(
            {"id": upgrade, "action": {"UpgradeProviderMajor": {"provider": "OpenCode"}}}).encode())
        self.assertEqual((code, err), (0, ""))
        record = finished(upgrade)
        self.assertEqual((record["status"], record["message"], record.get("installed_major")),
                         ("Succeeded", "OpenCode 2 is already installed · 2.0.1. Use Check & update for updates.", 2))

    def test_an_npm_update_cut_short_leaves_the_tool_and_the_next_update_installs(self):
        # Claude Code 2.0.1 installed by the real npm from the registry
        # stand-in, which also serves 2.0.2.
        registry_root = os.path.join(self.tmp, "registry")
        for version in ("2.0.1", "2.0.2"):
            self.write(os.path.join(registry_root, "packages", version, "package.json"), json.dumps(
                {"name": "@anthropic-ai/claude-code", "version": version, "bin": {"claude": "cli.js"}}))
            self.write(os.path.join(registry_root, "packages", version, "cli.js"),
                       "#!/bin/sh\necho '%s (Claude Code)'\n" % version)
        registry = subprocess.Popen([sys.executable, "-B", os.path.join(PROVIDER_FAKES, "npm_registry.py"), "--root",
                                     registry_root], stdout=subprocess.PIPE)
        self.addCleanup(registry.wait)
        self.addCleanup(registry.kill)
        self.addCleanup(registry.stdout.close)
        port = registry.stdout.readline().decode().split()[1].split("=")[1]
        url = lambda mode: "http://127.0.0.1:%s/%s/" % (port, mode)
        prefix = os.path.join(self.tmp, "npm-prefix")
        installed = subprocess.run(
            ["npm", "install", "--global", "--prefix", prefix, "--registry=" + url("ok"), "--no-audit", "--no-fund",
             "@anthropic-ai/claude-code@2.0.1"], capture_output=True, env=dict(self.env, PATH="/usr/bin:/bin"),
            timeout=120)
        self.assertEqual(installed.returncode, 0, installed.stderr)
        claude = os.path.join(prefix, "bin", "claude")
        self.env["PATH"] = os.path.join(prefix, "bin") + ":/usr/bin:/bin"
        tmp = os.path.join(self.tmp, "host-tmp")
        os.makedirs(tmp)
        self.env["TMPDIR"] = tmp

        def update():
            request = str(uuid.uuid4())
            code, out, err = self.ctl("command", stdin=json.dumps(
                {"id": request, "action": {"UpdateProvider": {"provider": "Claude"}}}).encode())
            self.assertEqual((code, err), (0, ""))
            return request

        def record(request):
            code, out, err = self.ctl()
            self.assertEqual(code, 0, err)
            return [u for u in json.loads(out).get("provider_updates", []) if u["request"] == request][0]

        def tarballs():
            try:
                with open(os.path.join(registry_root, "requests.log")) as f:
                    return f.read().count(".tgz")
            except FileNotFoundError:
                return 0

        # The registry stalls the new tarball; the host is stopped, then
        # killed, while npm waits for it.
        self.env["npm_config_registry"] = url("stall")
        for end in ("stop", "kill"):
            self.start()
            asked = tarballs()
            cut = update()
            wait_for(lambda: tarballs() > asked, "npm to ask for the tarball")
            if end == "kill":
                self.host.proc.kill()
            self.host.stop()
            wait_for(lambda: not processes_working_below(tmp), "npm to end")
            ran = subprocess.run([claude], capture_output=True, timeout=30)
            self.assertEqual(ran.stdout, b"2.0.1 (Claude Code)\n", end)
            self.start()
            # The start ran the tool's version check: the record names the release that runs.
            self.assertEqual((record(cut)["status"], record(cut)["message"]),
                             ("Interrupted", "Zintu stopped before the update result was confirmed. The installed "
                              "provider reports 2.0.1 (Claude Code); use Check & update to confirm it is the latest "
                              "release."), end)
            self.host.stop()

        self.env["npm_config_registry"] = url("ok")
        self.start()
        request = update()
        wait_for(lambda: record(request)["status"] != "Updating", "the update to finish")
        self.assertEqual((record(request)["status"], record(request)["message"]),
                         ("Succeeded", "Updated · 2.0.2 (Claude Code)"))
        self.assertEqual(subprocess.run([claude], capture_output=True, timeout=30).stdout, b"2.0.2 (Claude Code)\n")

    def test_deletions_go_through_the_folder_service(self):
        self.start()
        code, out, err = self.ctl("command", stdin=json.dumps(create_desktop("Doomed")).encode())
        self.assertEqual((code, err), (0, ""))
        code, out, err = self.ctl()
        desktop = next(d["id"] for d in json.loads(out)["desktops"] if d["name"] == "Doomed")
        deletions = [{"DeleteDesktop": {"desktop": desktop}}, {"DeleteAgent": {"agent": str(uuid.uuid4())}},
                     {"RemoveSpace": {"space": str(uuid.uuid4())}}]
        answers = []
        for action in deletions:
            envelope = {"id": str(uuid.uuid4()), "action": action}
            code, out, err = self.ctl("command", stdin=json.dumps(envelope).encode())
            answers.append(code)
            self.assertNotIn("Folder service is unavailable", err + out)
        self.assertEqual(answers[0], 0)
        code, out, err = self.ctl()
        self.assertNotIn(desktop, [d["id"] for d in json.loads(out)["desktops"]])

    def connection_threads(self):
        """How many of the host's threads serve a control connection now."""
        return thread_names(self.host.proc.pid).count("zintu-ctl-conn")

    def test_refusals_leave_the_endpoint_serving(self):
        self.start()
        wrong = call(self.address, "0" * 64, "Snapshot")
        self.assertEqual(wrong, {"ok": False, "error": "App control authentication failed"})
        missing = round_trip(self.address, frame(b'{"operation":"Snapshot"}'))
        self.assertEqual(json.loads(missing[4:]), {"ok": False, "error": "Invalid app control request"})
        agent_only = call(self.address, self.token, "Context")
        self.assertEqual(agent_only, {"ok": False, "error": "This connection is not an agent"})

        self.assertEqual(round_trip(self.address, b"\0\0\0\0"), b"")
        body = json.dumps({"token": self.token, "operation": "Snapshot"}).encode()
        at_limit = round_trip(self.address, frame(body.ljust(REQUEST_LIMIT)))
        self.assertTrue(json.loads(at_limit[4:])["ok"])
        self.assertEqual(round_trip(self.address, frame(body.ljust(REQUEST_LIMIT + 1))), b"")

        # 32 idle connections are in service; the 33rd is closed at once without a reply.
        host, port = self.address.rsplit(":", 1)
        held = [socket.create_connection((host, int(port))) for _ in range(32)]
        end = time.monotonic() + DEADLINE
        while self.connection_threads() < 32:
            self.assertLess(time.monotonic(), end, "the 32 connections were never taken into service")
            time.sleep(0.01)
        extra = socket.create_connection((host, int(port)), timeout=5)
        start = time.monotonic()
        self.assertEqual(extra.recv(1), b"")
        self.assertLess(time.monotonic() - start, 5)
        extra.close()
        # The held ones are dropped by the host's 10-second read time-out.
        for s in held:
            s.settimeout(20)
            self.assertEqual(s.recv(1), b"")
            s.close()
        self.assertTrue(call(self.address, self.token, "Snapshot")["ok"])

        log = self.log()
        self.assertIn("Zintu control connection closed: App control message exceeds the size limit\n", log)
        self.assertIn("Zintu control connection closed: Resource temporarily unavailable (os error 11)\n", log)

    def test_replies_up_to_four_mebibytes(self):
        self.start()
        desktop = call(self.address, self.token, "Snapshot")["value"]["desktops"][0]["id"]
        # Each note is 64 KiB of a control character that the JSON form writes
        # in six bytes, so ten notes keep the snapshot under 4 MiB and eleven
        # take it over.
        body = "\x01" * 65536
        for n in range(11):
            opened = call(self.address, self.token, {"Command": {"id": str(uuid.uuid4()), "action": {"OpenWindow": {
                "desktop": desktop, "kind": "Note", "title": "Note %d" % n,
                "placement": {"x": 0, "y": 0, "width": 100, "height": 100}, "owner": None, "profile": None}}}})
            self.assertTrue(opened["ok"], opened)
            window = opened["value"]["receipt"]["created"][0]["Window"]
            noted = call(self.address, self.token, {"Command": {"id": str(uuid.uuid4()), "action": {"UpdateNote": {
                "window": window, "body": body}}}})
            self.assertTrue(noted["ok"], noted)
            if n == 9:
                code, out, err = self.ctl()
                self.assertEqual((code, err), (0, ""))
                notes = [w for w in json.loads(out)["windows"] if w["kind"] == "Note"]
                self.assertEqual(len(notes), 10)

        body = json.dumps({"token": self.token, "operation": "Snapshot"}).encode()
        header = round_trip(self.address, frame(body))
        self.assertEqual(len(header), 4, "an oversized reply is not sent, only its length")
        (size,) = struct.unpack(">I", header)
        self.assertGreater(size, 4 * 1024 * 1024)
        code, out, err = self.ctl()
        self.assertEqual((code, out), (1, ""))
        self.assertEqual(err, "Error: the state is larger than a control reply may be: %d bytes\n" % size)
        wait_for(lambda: "Zintu control connection closed: App control response exceeds the size limit\n" in self.log(),
                 "the closed connection's line")
        self.assertTrue(call(self.address, self.token, {"Command": create_desktop("After")})["ok"])

    def test_many_clients_commit_at_once(self):
        self.start()
        clients, per_client = 24, 5
        replies = {}
        lock = threading.Lock()

        def client(n):
            for k in range(per_client):
                envelope = create_desktop("Load %d-%d" % (n, k))
                reply = call(self.address, self.token, {"Command": envelope})
                with lock:
                    replies.setdefault(envelope["id"], []).append(reply)

        threads = [threading.Thread(target=client, args=(n,)) for n in range(clients)]
        start = time.monotonic()
        for t in threads:
            t.start()
        for t in threads:
            t.join(timeout=DEADLINE * 2)
        self.assertLess(time.monotonic() - start, DEADLINE * 2)

        self.assertEqual(len(replies), clients * per_client)
        committed = set()
        for command, answers in replies.items():
            self.assertEqual(len(answers), 1)
            answer = answers[0]
            self.assertTrue(answer["ok"], answer)
            self.assertEqual(answer["value"]["receipt"]["id"], command)
            committed.add(answer["value"]["receipt"]["revision"])
        self.assertEqual(len(committed), clients * per_client, "each commit has its own revision")

        self.assertEqual(self.host.stop(), 0)
        self.start()
        snapshot = call(self.address, self.token, "Snapshot")["value"]
        names = [d["name"] for d in snapshot["desktops"] if d["name"].startswith("Load ")]
        self.assertEqual(sorted(names), sorted("Load %d-%d" % (n, k) for n in range(clients) for k in range(per_client)))

    def test_a_stop_under_load_serves_what_it_has_and_exits_cleanly(self):
        """SIGTERM while clients commit: each stop exits 0 within the bound, with
        no sanitizer report; every reply is a commit or "Zintu is shutting down",
        and every commit that was answered is kept."""
        answered = 0  # the latest revision a commit was answered with
        for clients in (8, 24):
            for attempt in range(10):
                self.start()
                desktop = call(self.address, self.token, "Snapshot")["value"]["active_desktop"]
                stopping = threading.Event()
                lock = threading.Lock()
                replies = []

                def client(n):
                    k = 0
                    while not stopping.is_set():
                        name = "Stop %d-%d-%d-%d" % (clients, attempt, n, k)
                        k += 1
                        rename = {"id": str(uuid.uuid4()), "action": {"RenameDesktop": {"desktop": desktop, "name": name}}}
                        try:
                            reply = call(self.address, self.token, {"Command": rename})
                        except ConnectionRefusedError:
                            return  # the host listens no more: every later try is refused too
                        except (OSError, struct.error):
                            continue  # reset or closed unanswered: not accepted before the stop
                        with lock:
                            replies.append(reply)

                threads = [threading.Thread(target=client, args=(n,)) for n in range(clients)]
                for t in threads:
                    t.start()
                wait_for(lambda: len(replies) >= clients, "commits before the stop")
                self.host.proc.terminate()
                try:
                    code = self.host.proc.wait(timeout=STOP_BOUND)
                finally:
                    stopping.set()
                    for t in threads:
                        t.join(timeout=DEADLINE)
                self.assertEqual(self.host.stop(), 0)
                self.assertEqual(code, 0)
                log = self.log()
                for report in ("Sanitizer", "runtime error"):
                    self.assertNotIn(report, log, "%d clients, stop %d" % (clients, attempt))
                for reply in replies:
                    if reply["ok"]:
                        answered = max(answered, reply["value"]["receipt"]["revision"])
                    else:
                        self.assertEqual(reply, {"ok": False, "error": "Zintu is shutting down"})
        self.start()
        self.assertGreaterEqual(call(self.address, self.token, "Snapshot")["value"]["revision"], answered)


if __name__ == "__main__":
    PROGRAM = sys.argv.pop(1)
    unittest.main()
