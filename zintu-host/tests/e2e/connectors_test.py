#!/usr/bin/env python3
"""Runs the built zintu-host serve with connectors created by `zintu-host
owner`: the reference MCP server over standard I/O (from the MCP client's
pinned packages) and the connector library's scripted server. The host
connects them, takes out a session whose server dies and connects it again by
itself once the server is back (over standard I/O, streamable HTTP and
server-sent events alike), connects every enabled connector again at its next
start, stops within its bound even when a server ignores its stop signal, and
never logs the value an `env:` reference names."""

import json
import os
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import uuid

import control_test
from control_test import DEADLINE, depth, environment

PROGRAM = None
HERE = os.path.dirname(os.path.abspath(__file__))
EVERYTHING = os.path.join(HERE, "mcp_client", "node_modules", ".bin", "mcp-server-everything")
FIXTURES = os.path.join(HERE, "..", "..", "..", "zintu-connectors", "tests", "fixtures")
SCRIPTED = os.path.join(FIXTURES, "scripted_server.py")
HTTP_SERVER = os.path.join(FIXTURES, "http_server.py")
TOKEN = "e2e-token-value-7f3a"


class LoggedHost:
    """`zintu-host serve` whose log (standard output and error) is kept."""

    def __init__(self, env):
        self.proc = subprocess.Popen([PROGRAM, "serve"], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=env)
        self.log = b""
        self.lock = threading.Lock()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        while True:
            chunk = os.read(self.proc.stdout.fileno(), 65536)
            if not chunk:
                return
            with self.lock:
                self.log += chunk

    def text(self):
        with self.lock:
            return self.log.decode(errors="replace")

    def wait_for(self, needle, deadline=DEADLINE):
        end = time.monotonic() + deadline
        while time.monotonic() < end:
            if needle in self.text():
                return True
            if self.proc.poll() is not None:
                break
            time.sleep(0.05)
        return needle in self.text()

    def stop(self):
        """SIGTERM; the seconds until the host ended."""
        start = time.monotonic()
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            self.proc.wait(timeout=DEADLINE)
        took = time.monotonic() - start
        self.reader.join(timeout=DEADLINE)
        self.proc.stdout.close()
        return took


def process_gone(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return True
    return False


def eventually(done, deadline=DEADLINE):
    end = time.monotonic() + deadline
    while time.monotonic() < end:
        if done():
            return True
        time.sleep(0.05)
    return done()


class HeldPort:
    """A loopback port kept for the test: bound, never listening, so that no
    other socket asking for a free port gets it and a connection to it is
    refused until a server (which sets SO_REUSEADDR) listens on it."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", 0))
        self.port = self.sock.getsockname()[1]


class Unavailable:
    """What a client meets while a server is down behind an address that
    still answers: every request read whole, answered 503 and counted."""

    def __init__(self, port):
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", port))
        self.sock.listen(16)
        self.count = 0
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            with conn:
                request = b""
                while b"\r\n\r\n" not in request:
                    chunk = conn.recv(65536)
                    if not chunk:
                        break
                    request += chunk
                head, _, body = request.partition(b"\r\n\r\n")
                length = 0
                for line in head.split(b"\r\n"):
                    if line.lower().startswith(b"content-length:"):
                        length = int(line.split(b":", 1)[1])
                while len(body) < length:
                    chunk = conn.recv(65536)
                    if not chunk:
                        break
                    body += chunk
                conn.sendall(b"HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
                self.count += 1

    def close(self):
        self.sock.shutdown(socket.SHUT_RDWR)
        self.sock.close()
        self.thread.join(timeout=DEADLINE)


MIB = 1024 * 1024


def memory(pid, field):
    """A size of /proc/PID/status (VmRSS, VmHWM) in bytes."""
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) * 1024
    raise AssertionError("no %s for %d" % (field, pid))


def reset_peak(pid):
    """VmHWM starts again from VmRSS."""
    with open("/proc/%d/clear_refs" % pid, "w") as f:
        f.write("5")


# A Codex stand-in for supervised runs that only keeps its run's grant: it
# writes the control address and token the host gave it to grant.json in its
# working folder, starts its thread and waits there until it is stopped.
GRANT_HOLDER = """#!/usr/bin/env python3
import json, os, sys, time
if sys.argv[1:] == ["--version"]:
    print("codex-cli 0.159.0")
    sys.exit(0)
sys.stdin.read()
with open("grant.json.part", "w") as f:
    json.dump({"address": os.environ.get("ZINTU_CONTROL_ADDR"), "token": os.environ.get("ZINTU_CONTROL_TOKEN")}, f)
os.rename("grant.json.part", "grant.json")
print(json.dumps({"type": "thread.started", "thread_id": "th-grant"}), flush=True)
time.sleep(600)
"""


def nested_arrays(levels):
    value = []
    for _ in range(levels - 1):
        value = [value]
    return value


class Bridge:
    """`zintu-host mcp` on one agent's grant, as its provider starts it, initialized."""

    def __init__(self, grant, env):
        env = dict(env, ZINTU_CONTROL_ADDR=grant["address"], ZINTU_CONTROL_TOKEN=grant["token"])
        self.proc = subprocess.Popen([PROGRAM, "mcp"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, env=env)
        self.next_id = 0
        self.ask("initialize", {"protocolVersion": "2025-11-25", "capabilities": {},
                                "clientInfo": {"name": "e2e", "version": "1"}})
        self.proc.stdin.write(b'{"jsonrpc":"2.0","method":"notifications/initialized"}\n')
        self.proc.stdin.flush()

    def send(self, method, params):
        self.next_id += 1
        message = {"jsonrpc": "2.0", "id": self.next_id, "method": method, "params": params}
        self.proc.stdin.write(json.dumps(message).encode() + b"\n")
        self.proc.stdin.flush()

    def receive(self):
        """The next message, and its size as written."""
        line = self.proc.stdout.readline()
        return json.loads(line), len(line)

    def ask(self, method, params):
        self.send(method, params)
        return self.receive()[0]

    def tool(self, name, arguments):
        """A tool's answer: the message and its size."""
        self.send("tools/call", {"name": name, "arguments": arguments})
        return self.receive()

    def close(self):
        self.proc.stdin.close()
        self.proc.stdout.read()
        self.proc.wait(timeout=DEADLINE)
        self.proc.stdout.close()


class ConnectorsTest(unittest.TestCase):
    def setUp(self):
        if not os.access(EVERYTHING, os.X_OK):
            self.skipTest(EVERYTHING + " is missing: scripts/install-deps --test installs it")
        self._tmp = tempfile.TemporaryDirectory()
        self.tmp = self._tmp.name
        self.env = environment(self.tmp, os.path.join(self.tmp, "data"))
        self.env["ZINTU_CONNECTOR_E2E_TOKEN"] = TOKEN
        self.hosts = []

    def tearDown(self):
        for host in self.hosts:
            if host.proc.poll() is None:
                host.proc.kill()
                host.proc.wait()
        self._tmp.cleanup()

    def start(self):
        host = LoggedHost(self.env)
        self.hosts.append(host)
        self.assertTrue(host.wait_for("Zintu host is serving"), host.text())
        return host

    def owner(self, request):
        p = subprocess.run([PROGRAM, "owner"], input=json.dumps(request).encode(), capture_output=True,
                           env=self.env, timeout=DEADLINE)
        self.assertEqual(p.returncode, 0, p.stderr)
        return json.loads(p.stdout)

    def scripted_pid(self, log):
        with open(log) as f:
            pids = [int(line.split()[1]) for line in f if line.startswith("pid ")]
        return pids[-1] if pids else 0

    def http_server(self, log):
        """The loopback HTTP server of the connector tests; its origin."""
        server = subprocess.Popen([sys.executable, HTTP_SERVER, "--log", log], stdout=subprocess.PIPE)
        self.addCleanup(server.wait)
        self.addCleanup(server.kill)
        port = int(server.stdout.readline())
        server.stdout.close()
        return "http://127.0.0.1:%d" % port

    def command(self, action):
        """One command through ctl: its operation result, or the error ctl reports."""
        p = subprocess.run([PROGRAM, "ctl", "command"],
                           input=json.dumps({"id": str(uuid.uuid4()), "action": action}).encode(),
                           capture_output=True, env=self.env, timeout=DEADLINE)
        if p.returncode != 0:
            return p.stderr.decode().strip()
        return json.loads(p.stdout)["result"]

    def everything_server(self, mode, port, output):
        """The reference server over HTTP on `port`, once it listens."""
        ready = {"streamableHttp": "MCP Streamable HTTP Server listening on port %d",
                 "sse": "Server is running on port %d"}[mode] % port
        out = open(output, "ab")
        server = subprocess.Popen([EVERYTHING, mode], stdout=out, stderr=subprocess.STDOUT,
                                  env=dict(os.environ, PORT=str(port)), start_new_session=True)
        out.close()
        self.addCleanup(server.wait)
        self.addCleanup(lambda: server.poll() is None and os.killpg(server.pid, signal.SIGKILL))

        def listening():
            with open(output) as f:
                return ready in f.read()
        self.assertTrue(eventually(lambda: listening() or server.poll() is not None) and listening())
        return server

    def test_a_server_that_goes_away_is_connected_again_when_it_is_back(self):
        host = self.start()
        snapshot = self.owner({"operation": "snapshot"})
        desktop = snapshot["active_desktop"]
        agent = [d for d in snapshot["desktops"] if d["id"] == desktop][0]["main_agent"]

        for mode in ("stdio", "streamableHttp", "sse"):
            with self.subTest(mode):
                cid = str(uuid.uuid4())
                output = os.path.join(self.tmp, mode + ".out")
                if mode == "stdio":
                    # Each start writes its pid; while `down` exists a start fails at once.
                    pids = os.path.join(self.tmp, "stdio.pids")
                    down = os.path.join(self.tmp, "stdio.down")
                    transport = {"Stdio": {"program": "/bin/sh", "args": [
                        "-c", 'echo $$ >> "$1"; [ -e "$2" ] && exit 3; exec "$3" stdio', "sh", pids, down,
                        EVERYTHING], "env_refs": {}}}
                else:
                    held = HeldPort()
                    self.addCleanup(held.sock.close)
                    server = self.everything_server(mode, held.port, output)
                    path = "/mcp" if mode == "streamableHttp" else "/sse"
                    url = "http://127.0.0.1:%d%s" % (held.port, path)
                    transport = {"Http": {"url": url}} if mode == "streamableHttp" else {"Sse": {"url": url}}
                self.owner({"operation": "command", "action": {"UpsertConnector": {"connector": {
                    "id": cid, "desktop": desktop, "name": mode, "transport": transport, "oauth": None,
                    "enabled": True}}}})
                connected = "Connector %s is connected" % cid
                self.assertTrue(host.wait_for(connected), host.text())
                echo = {"CallConnector": {"agent": agent, "connector": cid, "tool": "echo",
                                          "arguments": {"message": mode}}}
                self.assertIn("Echo: " + mode, json.dumps(self.command(echo)))

                # Down: killed, and every later start fails (twice at least).
                if mode == "stdio":
                    open(down, "w").close()
                    with open(pids) as f:
                        os.kill(int(f.read().split()[-1]), signal.SIGKILL)
                    def starts():
                        with open(pids) as f:
                            return len(f.read().split())
                    self.assertTrue(eventually(lambda: starts() >= 3), starts())
                else:
                    os.killpg(server.pid, signal.SIGKILL)
                    server.wait()
                    hangup = Unavailable(held.port)
                    # Its own stream opened again perhaps, then two attempts at least.
                    self.assertTrue(eventually(lambda: hangup.count >= 3), "%d %s" % (hangup.count, host.text()))
                ended = "Connector %s is not connected: the server's session ended" % cid
                self.assertTrue(host.wait_for(ended), host.text())
                failed = "Connector %s is not connected: " % cid

                def reasons():
                    return [line for line in host.text().splitlines() if failed in line and ended not in line]
                self.assertTrue(eventually(lambda: reasons()), host.text())
                lines = reasons()
                self.assertEqual(len(lines), 1, "one line per reason, however many attempts failed: %s" % lines)
                reason = lines[0].split(failed, 1)[1]
                self.assertEqual(self.command(echo), "Error: connector is not connected: " + reason)

                # Back on the same address: connected again without a new upsert.
                if mode == "stdio":
                    os.unlink(down)
                else:
                    hangup.close()
                    server = self.everything_server(mode, held.port, output)
                self.assertTrue(eventually(lambda: host.text().count(connected) == 2), host.text())
                self.assertIn("Echo: " + mode, json.dumps(self.command(echo)))
                mine = [line.split("Connector %s is " % cid, 1)[1] for line in host.text().splitlines()
                        if "Connector %s is " % cid in line]
                # Between the stand-in's close and the server's start the port is shut,
                # and an attempt in that moment fails for a reason of its own.
                expected = ["connecting", "connected", "not connected: the server's session ended",
                            "not connected: " + reason]
                self.assertEqual(mine[:4], expected, mine)
                self.assertEqual(mine[-1], "connected", mine)
                for between in mine[4:-1]:
                    self.assertIn("not connected: connect failed: ", between, mine)
                    self.assertIn("Couldn't connect to server", between, mine)
        host.stop()

    def test_a_deeply_nested_message_costs_the_host_what_its_bytes_cost(self):
        """Values nested millions of levels deep, as a tool's result and as a
        notification before an answer, over standard I/O and streamable HTTP
        (a JSON body and an event stream), each on a fresh host: the call
        fails at once, saying why, or answers; the host's memory barely
        moves; the session goes on."""
        for transport in ("stdio", "http"):
            with self.subTest(transport):
                self.env = environment(self.tmp, os.path.join(self.tmp, "data-" + transport))
                host = self.start()
                pid = host.proc.pid
                snapshot = self.owner({"operation": "snapshot"})
                desktop = snapshot["active_desktop"]
                agent = [d for d in snapshot["desktops"] if d["id"] == desktop][0]["main_agent"]
                if transport == "stdio":
                    log = os.path.join(self.tmp, "deep.log")
                    routes = {"stdio": {"Stdio": {"program": "python3", "args": [SCRIPTED, "--log", log],
                                                  "env_refs": {}}}}
                else:
                    origin = self.http_server(os.path.join(self.tmp, "deep-http.log"))
                    routes = {"json": {"Http": {"url": origin + "/mcp"}},
                              "events": {"Http": {"url": origin + "/mcp-events"}}}
                ids = {}
                for name, route in routes.items():
                    ids[name] = str(uuid.uuid4())
                    self.owner({"operation": "command", "action": {"UpsertConnector": {"connector": {
                        "id": ids[name], "desktop": desktop, "name": name, "transport": route, "oauth": None,
                        "enabled": True}}}})
                    self.assertTrue(host.wait_for("Connector %s is connected" % ids[name]), host.text())

                def call(name, arguments):
                    return self.command({"CallConnector": {"agent": agent, "connector": ids[name], "tool": "odd",
                                                           "arguments": arguments}})

                for name in routes:
                    # A result of 2,000,000 nested arrays (4 MB, within the message bound).
                    before = memory(pid, "VmRSS")
                    reset_peak(pid)
                    self.assertEqual(call(name, {"shape": "deep", "levels": 2000000}),
                                     "Error: The tool ran, but its result could not be read: "
                                     "nested deeper than 127 levels", name)
                    rise = memory(pid, "VmHWM") - before
                    self.assertLess(rise, 16 * MIB, "%s: the peak rose by %.1f MiB" % (name, rise / MIB))
                    answered = call(name, {"shape": "surrogate"})
                    self.assertEqual(answered[0]["content"], [{"Text": {"text": "a\ufffdb"}}], name)
                    if name == "json":
                        continue  # a JSON body holds its answer alone
                    # A notification of 5,000,000 nested arrays (10 MB) before an answer.
                    before = memory(pid, "VmRSS")
                    reset_peak(pid)
                    for _ in range(2):
                        answered = call(name, {"shape": "deep_notice", "levels": 5000000})
                        self.assertEqual(answered[0]["content"], [{"Text": {"text": "answered"}}], name)
                    rise = memory(pid, "VmHWM") - before
                    self.assertLess(rise, 32 * MIB, "%s: the peak rose by %.1f MiB" % (name, rise / MIB))
                    self.assertTrue(eventually(lambda: memory(pid, "VmRSS") < before + 8 * MIB, 5),
                                    "%s: %.1f MiB above where it was" % (name, (memory(pid, "VmRSS") - before) / MIB))
                # No new handshake: each session is the one connected first.
                for name, cid in ids.items():
                    self.assertEqual(host.text().count("Connector %s is" % cid), 2, host.text())
                if transport == "stdio":
                    with open(log) as f:
                        self.assertEqual(f.read().count('"initialize"'), 1)
                host.stop()

    def test_tools_whose_names_cannot_be_passed_back_are_left_out_and_named_once(self):
        host = self.start()
        snapshot = self.owner({"operation": "snapshot"})
        desktop = snapshot["active_desktop"]
        agent = [d for d in snapshot["desktops"] if d["id"] == desktop][0]["main_agent"]
        cid = str(uuid.uuid4())
        upsert = {"UpsertConnector": {"connector": {
            "id": cid, "desktop": desktop, "name": "names", "oauth": None, "enabled": True,
            "transport": {"Stdio": {"program": "python3", "args": [SCRIPTED, "--odd-tools", "names"],
                                    "env_refs": {}}}}}}
        self.owner({"operation": "command", "action": upsert})
        connected = "Connector %s is connected" % cid
        self.assertTrue(host.wait_for(connected), host.text())
        left_out = ("Connector %s leaves out tools whose names it cannot pass back to the server unchanged "
                    "(U+FFFD stands in them for half a character): \"n\ufffd\", \"n\ufffd\"" % cid)

        def call(tool):
            return self.command({"CallConnector": {"agent": agent, "connector": cid, "tool": tool,
                                                   "arguments": {}}})
        for tool in ("n\u00e9", "answer"):
            self.assertEqual(call(tool)[0]["content"], [{"Text": {"text": "called " + tool}}])
        self.assertEqual(call("n\ufffd"), "Error: Unknown tool `n\ufffd`")
        # The owner's own command holding a cut emoji, as json.dumps writes it, is refused saying why.
        text = json.dumps({"id": str(uuid.uuid4()), "action": {"CallConnector": {
            "agent": agent, "connector": cid, "tool": "answer", "arguments": {"message": "a\ud83db"}}}})
        p = subprocess.run([PROGRAM, "ctl", "command"], input=text.encode(), capture_output=True, env=self.env,
                           timeout=DEADLINE)
        self.assertEqual(p.returncode, 1)
        self.assertEqual(p.stderr.decode().splitlines()[0],
                         "Error: The command could not be read: it holds a lone UTF-16 surrogate (\\ud83d) at column %d"
                         % (text.index("\\ud83db") + 7))
        self.assertEqual(p.stdout, b"")
        # Connected again, with the same list: not named again.
        self.owner({"operation": "command", "action": upsert})
        self.assertTrue(eventually(lambda: host.text().count(connected) == 2), host.text())
        self.assertEqual(host.text().count("Connector %s leaves out" % cid), 1, host.text())
        self.assertIn(left_out, host.text())
        host.stop()

    def test_a_result_nested_too_deep_for_a_reply_is_refused_once_saying_how_deep(self):
        """Structured content {"d": [[...]]} of 121 to 125 nested arrays: a
        result that every reply can carry comes back whole; a deeper one is
        refused with its depth before it is kept, and the same command sent
        again answers the same without calling the tool again."""
        host = self.start()
        snapshot = self.owner({"operation": "snapshot"})
        desktop = snapshot["active_desktop"]
        agent = [d for d in snapshot["desktops"] if d["id"] == desktop][0]["main_agent"]
        log = os.path.join(self.tmp, "depth.log")
        cid = str(uuid.uuid4())
        self.owner({"operation": "command", "action": {"UpsertConnector": {"connector": {
            "id": cid, "desktop": desktop, "name": "depth", "oauth": None, "enabled": True,
            "transport": {"Stdio": {"program": "python3", "args": [SCRIPTED, "--log", log], "env_refs": {}}}}}}})
        self.assertTrue(host.wait_for("Connector %s is connected" % cid), host.text())

        def calls():
            with open(log) as f:
                return sum('"tools/call"' in line for line in f)

        def deep(levels):
            value = []
            for _ in range(levels - 1):
                value = [value]
            return {"d": value}

        refused = ("Error: The tool ran, but its result cannot be passed on: its structured content nests %d "
                   "levels, more than the 122 a result may hold")
        unread = "Error: The tool ran, but its result could not be read: nested deeper than 127 levels"
        for levels, want in ((121, None), (122, refused % 123), (124, refused % 125), (125, unread)):
            with self.subTest(levels=levels):
                text = json.dumps({"id": str(uuid.uuid4()), "action": {"CallConnector": {
                    "agent": agent, "connector": cid, "tool": "odd",
                    "arguments": {"shape": "deep", "levels": levels}}}})
                before = calls()
                for _ in range(2):  # the same id again
                    p = subprocess.run([PROGRAM, "ctl", "command"], input=text.encode(), capture_output=True,
                                       env=self.env, timeout=DEADLINE)
                    if want is None:
                        self.assertEqual(p.returncode, 0, p.stderr)
                        self.assertEqual(json.loads(p.stdout)["result"][0]["structured"], deep(levels))
                    else:
                        self.assertEqual((p.returncode, p.stderr.decode().strip()), (1, want))
                self.assertEqual(calls(), before + 1, "the same id again does not call the tool again")
        host.stop()

    def test_a_tool_listed_twice_is_named_once_in_the_log(self):
        host = self.start()
        desktop = self.owner({"operation": "snapshot"})["active_desktop"]
        cid = str(uuid.uuid4())
        upsert = {"UpsertConnector": {"connector": {
            "id": cid, "desktop": desktop, "name": "twice", "oauth": None, "enabled": True,
            "transport": {"Stdio": {"program": "python3", "args": [SCRIPTED, "--odd-tools", "twice"],
                                    "env_refs": {}}}}}}
        connected = "Connector %s is connected" % cid
        for times in (1, 2):  # connected again with the same list: not named again
            self.owner({"operation": "command", "action": upsert})
            self.assertTrue(eventually(lambda: host.text().count(connected) == times), host.text())
        self.assertEqual(host.text().count("Connector %s lists" % cid), 1, host.text())
        self.assertIn("Connector %s lists tools under one name more than once; only the first of each is kept: "
                      "\"twice_named\"" % cid, host.text())
        host.stop()

    # ----- agents reading their connectors -----

    def desktop_and_main(self):
        snapshot = self.owner({"operation": "snapshot"})
        desktop = snapshot["active_desktop"]
        return desktop, [d for d in snapshot["desktops"] if d["id"] == desktop][0]["main_agent"]

    def connect(self, desktop, name, args):
        """A connector of the scripted server with `args`, connected; its id."""
        cid = str(uuid.uuid4())
        self.owner({"operation": "command", "action": {"UpsertConnector": {"connector": {
            "id": cid, "desktop": desktop, "name": name, "oauth": None, "enabled": True,
            "transport": {"Stdio": {"program": "python3", "args": [SCRIPTED] + args, "env_refs": {}}}}}}})
        return cid

    def agents_with_grants(self, host, desktop, main, count):
        """`count` agents of the desktop (its main one first), each in a run
        of the grant holder; their ids and grants."""
        holder = os.path.join(self.tmp, "grant-holder")
        with open(holder, "w") as f:
            f.write(GRANT_HOLDER)
        os.chmod(holder, 0o755)
        self.env["ZINTU_CODEX_BINARY"] = holder
        os.makedirs(os.path.join(self.tmp, ".codex"), exist_ok=True)
        with open(os.path.join(self.tmp, ".codex", "auth.json"), "w") as f:
            f.write('{"tokens":{"access_token":"at","refresh_token":"rt","expires_at":4102444800}}')
        host.stop()
        host = self.start()  # with the grant holder for Codex
        main_config = [a for a in self.owner({"operation": "snapshot"})["agents"] if a["id"] == main][0]["config"]
        config = dict(main_config, provider="Codex", account=None, permission="FullAccess", model=None,
                      effort="Default")
        self.assertNotIn("Error", json.dumps(self.command({"SetAgentConfig": {"agent": main, "config": config}})))
        for n in range(1, count):
            self.command({"CreateDesktopAgent": {"desktop": desktop, "name": "Agent %d" % n, "config": config}})
        agents = [main] + [a["id"] for a in self.owner({"operation": "snapshot"})["agents"]
                           if a["name"].startswith("Agent ") and a["desktop"] == desktop]
        self.assertEqual(len(agents), count)
        for agent in agents:
            self.command({"SendMessage": {"agent": agent, "body": "Please read your context"}})
        grants = {}
        for agent in agents:
            path = os.path.join(self.env["ZINTU_DATA_DIR"], "agents", agent, "work", "grant.json")
            self.assertTrue(eventually(lambda: os.path.exists(path), 120), "no run of %s started" % agent)
            with open(path) as f:
                grants[agent] = json.load(f)
        return host, grants

    def test_sixteen_agents_read_forty_large_connectors_at_once_within_the_bound(self):
        """40 connectors of 200 tools described in 1,500 characters (some
        18 MB of lists) and 16 agents asking for their context at the same
        moment: every answer names all 40 within the reply's bound, and the
        host's peak rises by what the answers cost, not by the lists."""
        host = self.start()
        desktop, main = self.desktop_and_main()
        ids = [self.connect(desktop, "wordy %02d" % n, ["--wordy-tools", "200"]) for n in range(40)]
        for cid in ids:
            self.assertTrue(host.wait_for("Connector %s is connected" % cid, 120), host.text())
        host, grants = self.agents_with_grants(host, desktop, main, 16)
        for cid in ids:
            self.assertTrue(host.wait_for("Connector %s is connected" % cid, 120), host.text())
        bridges = {agent: Bridge(grant, self.env) for agent, grant in grants.items()}
        pid = host.proc.pid
        for _ in range(2):  # the first round lets the host's threads and buffers come into being
            before = memory(pid, "VmRSS")
            reset_peak(pid)
            answers = {}

            def ask(agent, bridge):
                answers[agent] = bridge.tool("zintu_context", {})
            threads = [threading.Thread(target=ask, args=item) for item in bridges.items()]
            for t in threads:
                t.start()
            for t in threads:
                t.join(timeout=DEADLINE)
            rise = memory(pid, "VmHWM") - before
        self.assertLess(rise, 250 * MIB, "the peak rose by %.1f MiB" % (rise / MIB))
        for agent, (message, size) in answers.items():
            result = message["result"]
            self.assertFalse(result["isError"], result)
            context = result["structuredContent"]
            self.assertLessEqual(len(result["content"][0]["text"].encode()), 4 * MIB - 20)
            self.assertEqual(context["context"]["agent"]["id"], agent)
            self.assertEqual(sorted(c["connector"] for c in context["connectors"]), sorted(ids))
            cut = context["connector_tools_cut"]["connectors"]
            self.assertEqual(sorted(cut), sorted(c["connector"] for c in context["connectors"] if c.get("tools_cut")))
            self.assertTrue(0 < len(cut) < 40, len(cut))
            self.assertLessEqual(depth(message), 127)
        # A cut list reads whole on its own page.
        agent = main
        page, _ = bridges[agent].tool("zintu_context", {"connector": cut[0]})
        self.assertEqual(len(page["result"]["structuredContent"]["tools"]), 210)
        for bridge in bridges.values():
            bridge.close()
        host.stop()

    def test_a_tool_nested_too_deep_for_a_context_leaves_the_rest_whole(self):
        """A tool schema of 120 and of 121 nested arrays beside another
        connector: the agent's context answers with its own agent and the
        other connector's tools, in a message of at most 127 levels, and
        names the deep one, whose page carries its tool."""
        host = self.start()
        desktop, main = self.desktop_and_main()
        plain = self.connect(desktop, "plain", [])
        self.assertTrue(host.wait_for("Connector %s is connected" % plain), host.text())
        host, grants = self.agents_with_grants(host, desktop, main, 1)
        self.assertTrue(host.wait_for("Connector %s is connected" % plain), host.text())
        bridge = Bridge(grants[main], self.env)
        for levels in (120, 121):
            with self.subTest(levels=levels):
                deep = self.connect(desktop, "deep %d" % levels, ["--deep-schema", str(levels)])
                self.assertTrue(host.wait_for("Connector %s is connected" % deep), host.text())
                message, _ = bridge.tool("zintu_context", {})
                self.assertLessEqual(depth(message), 127)
                context = message["result"]["structuredContent"]
                self.assertFalse(message["result"]["isError"], message)
                self.assertEqual(context["context"]["agent"]["id"], main)
                listed = {c["connector"]: c for c in context["connectors"]}
                self.assertEqual(len(listed[plain]["tools"]), 10)
                self.assertEqual(listed[deep]["tools"], [])
                self.assertIn(deep, context["connector_tools_cut"]["connectors"])
                page, _ = bridge.tool("zintu_context", {"connector": deep})
                self.assertLessEqual(depth(page), 127)
                tools = page["result"]["structuredContent"]["tools"]
                self.assertEqual(tools[-1]["name"], "echo")
                self.assertEqual(tools[-1]["input_schema"]["x"], nested_arrays(levels))
                self.owner({"operation": "command", "action": {"RemoveConnector": {"connector": deep}}})
        bridge.close()
        host.stop()

    def test_connector_arguments_too_deep_for_a_reply_are_refused_before_the_call(self):
        """Arguments {"message":"x","v":[[…]]} of 121 and 122 levels, by `ctl
        command`, the same id again and an agent's zintu_command: refused,
        naming the depth, with nothing called; 120 levels answer with one
        call, in a reply an agent's message carries within 127 levels."""
        host = self.start()
        desktop, main = self.desktop_and_main()
        log = os.path.join(self.tmp, "args.log")
        cid = self.connect(desktop, "args", ["--log", log])
        self.assertTrue(host.wait_for("Connector %s is connected" % cid), host.text())

        def calls():
            with open(log) as f:
                return sum('"tools/call"' in line for line in f)

        def arguments(levels):
            return {"message": "x", "v": nested_arrays(levels - 1)}

        def ctl(text):
            p = subprocess.run([PROGRAM, "ctl", "command"], input=text.encode(), capture_output=True,
                               env=self.env, timeout=DEADLINE)
            return p.returncode, (p.stdout if p.returncode == 0 else p.stderr).decode().strip()

        refused = ("Error: connector arguments nest %d levels, more than the 120 a call may carry; the tool was not "
                   "called")
        for levels in (121, 122):
            with self.subTest(levels=levels):
                text = json.dumps({"id": str(uuid.uuid4()), "action": {"CallConnector": {
                    "agent": main, "connector": cid, "tool": "echo_params", "arguments": arguments(levels)}}})
                for _ in range(2):  # the same id again
                    self.assertEqual(ctl(text), (1, refused % levels))
                self.assertEqual(calls(), 0)
        text = json.dumps({"id": str(uuid.uuid4()), "action": {"CallConnector": {
            "agent": main, "connector": cid, "tool": "echo_params", "arguments": arguments(120)}}})
        status, out = ctl(text)
        self.assertEqual(status, 0, out)
        reply = json.loads(out)
        self.assertLessEqual(depth(reply) + 2, 127, "an agent's message carries it")
        self.assertEqual(calls(), 1)
        self.assertEqual(ctl(text)[0], 0)
        self.assertEqual(calls(), 1, "the same id again does not call again")

        # An agent's zintu_command is refused alike, before its consent is asked.
        host, grants = self.agents_with_grants(host, desktop, main, 1)
        self.assertTrue(host.wait_for("Connector %s is connected" % cid), host.text())
        bridge = Bridge(grants[main], self.env)
        for levels in (121, 122):
            command = {"id": str(uuid.uuid4()), "action": {"CallConnector": {
                "agent": main, "connector": cid, "tool": "echo_params", "arguments": arguments(levels)}}}
            for _ in range(2):
                message, _ = bridge.tool("zintu_command", command)
                self.assertTrue(message["result"]["isError"], message)
                self.assertEqual(message["result"]["content"][0]["text"], (refused % levels)[len("Error: "):])
        self.assertEqual(self.owner({"operation": "connector_consents"}), {"consents": []})
        self.assertEqual(calls(), 1)
        bridge.close()
        host.stop()

    def test_the_host_keeps_its_connectors_connected(self):
        host = self.start()
        desktop = self.owner({"operation": "snapshot"})["active_desktop"]
        # Over HTTP, with the token an env: reference names as the bearer credential.
        received = os.path.join(self.tmp, "http.log")
        web = str(uuid.uuid4())
        self.owner({"operation": "command", "action": {"UpsertConnector": {"connector": {
            "id": web, "desktop": desktop, "name": "web",
            "transport": {"Http": {"url": self.http_server(received) + "/mcp"}},
            "oauth": {"client_id": None, "token_ref": "env:ZINTU_CONNECTOR_E2E_TOKEN", "scopes": []},
            "enabled": True}}}})
        self.assertTrue(host.wait_for("Connector %s is connected" % web), host.text())
        with open(received) as f:
            self.assertIn("Authorization: Bearer " + TOKEN, f.read())

        everything = str(uuid.uuid4())
        scripted = str(uuid.uuid4())
        log = os.path.join(self.tmp, "scripted.log")
        stdio = {"program": EVERYTHING, "args": ["stdio"], "env_refs": {"API_TOKEN": "env:ZINTU_CONNECTOR_E2E_TOKEN"}}
        for cid, transport in ((everything, stdio),
                               (scripted, {"program": "python3", "args": [SCRIPTED, "--log", log, "--ignore-term"],
                                           "env_refs": {}})):
            upsert = {"UpsertConnector": {"connector": {"id": cid, "desktop": desktop, "name": "e2e",
                                                        "transport": {"Stdio": transport}, "oauth": None,
                                                        "enabled": True}}}
            self.assertIn("id", self.owner({"operation": "command", "action": upsert}))
        for cid in (everything, scripted):
            self.assertTrue(host.wait_for("Connector %s is connected" % cid), host.text())

        # A tool call sent with ctl waits for the tool's own result.
        agent = [d for d in self.owner({"operation": "snapshot"})["desktops"] if d["id"] == desktop][0]["main_agent"]
        call = {"id": str(uuid.uuid4()), "action": {"CallConnector": {
            "agent": agent, "connector": everything, "tool": "echo", "arguments": {"message": "through ctl"}}}}
        p = subprocess.run([PROGRAM, "ctl", "command"], input=json.dumps(call).encode(), capture_output=True,
                           env=self.env, timeout=DEADLINE)
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertIn("through ctl", json.dumps(json.loads(p.stdout)["result"]))

        self.assertEqual(self.owner({"operation": "connector_consents"}), {"consents": []})
        self.assertEqual(self.owner({"operation": "decide_connector_consent", "consent": "nothing",
                                     "decision": "AllowOnce"}),
                         {"error": "No connector consent request has this id"})

        # A server that dies is taken out, with its reason, and started again.
        first = self.scripted_pid(log)
        os.kill(first, signal.SIGKILL)
        self.assertTrue(host.wait_for("Connector %s is not connected: the server's session ended" % scripted),
                        host.text())
        # Its last lines of standard error are in the log, to tell why.
        self.assertTrue(host.wait_for("Connector %s standard error: scripted server started" % scripted),
                        host.text())
        self.assertTrue(eventually(lambda: self.scripted_pid(log) not in (0, first)))
        second = self.scripted_pid(log)
        # The first connection's line is already in the log: wait for the second one.
        connected = "Connector %s is connected" % scripted
        self.assertTrue(eventually(lambda: host.text().count(connected) >= 2), host.text())
        self.assertEqual(host.text().count(connected), 2, host.text())

        # The stop: the stubborn server is killed after its grace, within the bound.
        took = host.stop()
        self.assertLess(took, 12, "shutdown waits about 6 seconds at most for connector sessions")
        self.assertTrue(eventually(lambda: process_gone(second)), "no server outlives the host")

        again = self.start()
        for cid in (everything, scripted):
            self.assertTrue(again.wait_for("Connector %s is connected" % cid), again.text())
        again.stop()
        for h in self.hosts:
            self.assertNotIn(TOKEN, h.text(), "a referenced value is never logged")


if __name__ == "__main__":
    PROGRAM = control_test.PROGRAM = sys.argv.pop(1)
    unittest.main()
