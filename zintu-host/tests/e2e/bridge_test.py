#!/usr/bin/env python3
"""End-to-end checks of `zintu-host mcp`: start-up failures, the protocol
session spoken as raw JSON lines, and the status-line hook mode. They run
the bridge-only program (`zintu-host-mcp mcp`, the one the host has provider
tools start); the host program's own `mcp` is checked against it."""
import json
import os
import signal
import socket
import stat
import struct
import subprocess
import sys
import tempfile
import threading
import unittest

from control_test import depth

PROGRAM = None
META_FAILURE = "request _meta is missing or has malformed required fields: "
VERSION_KEY = "io.modelcontextprotocol/protocolVersion"
CAPS_KEY = "io.modelcontextprotocol/clientCapabilities"
SUPPORTED = ["2024-11-05", "2025-03-26", "2025-06-18", "2025-11-25", "2026-07-28"]
FULL_META = {VERSION_KEY: "2026-07-28", CAPS_KEY: {}}
# The tool list, by name, in the order it is listed.
TOOL_NAMES = ["zintu_command", "zintu_computer", "zintu_context", "zintu_intelligence", "zintu_present",
              "zintu_recall", "zintu_shared_memory", "zintu_team", "zintu_workflow"]
TOOLS = object()  # stands for the tool list in the expected answers below


def base_env(**extra):
    env = {k: v for k, v in os.environ.items() if not k.startswith("ZINTU_")}
    env.update(extra)
    return env


def run(args, env, data=b""):
    return subprocess.run([PROGRAM] + args, input=data, env=env, capture_output=True, timeout=60)


class Listener:
    """A loopback socket that counts connections, standing in for the host."""

    def __enter__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(4)
        self.sock.setblocking(False)
        return self

    def address(self):
        return "127.0.0.1:%d" % self.sock.getsockname()[1]

    def connections(self):
        count = 0
        while True:
            try:
                conn, _ = self.sock.accept()
                conn.close()
                count += 1
            except BlockingIOError:
                return count

    def __exit__(self, *exc):
        self.sock.close()


class StartUpTest(unittest.TestCase):
    def test_refusals_at_start_up(self):
        cases = [
            ({}, "Error: Zintu control address is missing\n"),
            ({"ZINTU_CONTROL_TOKEN": "t"}, "Error: Zintu control address is missing\n"),
            ({"ZINTU_CONTROL_ADDR": "127.0.0.1:4000"}, "Error: Zintu control credential is missing\n"),
            ({"ZINTU_CONTROL_ADDR": "localhost:4000", "ZINTU_CONTROL_TOKEN": "t"},
             "Error: invalid socket address syntax\n"),
        ]
        for extra, message in cases:
            with self.subTest(extra=extra):
                done = run(["mcp"], base_env(**extra), b'{"jsonrpc":"2.0","id":1,"method":"ping"}\n')
                self.assertEqual(done.returncode, 1)
                self.assertEqual(done.stderr.decode(), message)
                self.assertEqual(done.stdout, b"")

    def test_input_ending_before_the_session_opens_fails_without_reaching_the_host(self):
        with Listener() as host:
            env = base_env(ZINTU_CONTROL_ADDR=host.address(), ZINTU_CONTROL_TOKEN="a" * 64)
            for data in [b"", b'{"jsonrpc":"2.0","id":1,"method":"ping"}\n']:
                done = run(["mcp"], env, data)
                self.assertEqual(done.returncode, 1)
                self.assertEqual(done.stderr.decode(),
                                 "Error: The tool session's input ended before the session was opened\n")
            self.assertEqual(host.connections(), 0)


class Session:
    def __init__(self, args=("mcp",), address="127.0.0.1:9", program=None):
        env = base_env(ZINTU_CONTROL_ADDR=address, ZINTU_CONTROL_TOKEN="a" * 64)
        self.proc = subprocess.Popen([program or PROGRAM] + list(args), stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, env=env)
        self.next_id = 0

    def ask(self, method, params=None):
        self.next_id += 1
        message = {"jsonrpc": "2.0", "id": self.next_id, "method": method}
        if params is not None:
            message["params"] = params
        self.proc.stdin.write(json.dumps(message).encode() + b"\n")
        self.proc.stdin.flush()
        answer = json.loads(self.proc.stdout.readline())
        assert answer["id"] == self.next_id, answer
        return answer

    def notify(self, method):
        self.proc.stdin.write(json.dumps({"jsonrpc": "2.0", "method": method}).encode() + b"\n")

    def close(self):
        self.proc.stdin.close()
        rest = self.proc.stdout.read()
        status = self.proc.wait(timeout=60)
        err = self.proc.stderr.read()
        self.proc.stdout.close()
        self.proc.stderr.close()
        return status, rest, err


def error(code, message, data=None):
    body = {"code": code, "message": message}
    if data is not None:
        body["data"] = data
    return {"error": body}


class SessionTest(unittest.TestCase):
    def check(self, session, rows):
        for method, params, expected in rows:
            with self.subTest(method=method, params=params):
                answer = session.ask(method, params)
                answer.pop("jsonrpc")
                answer.pop("id")
                if expected == {"result": {"tools": TOOLS}}:
                    self.assertEqual([t["name"] for t in answer["result"]["tools"]], TOOL_NAMES)
                    continue
                self.assertEqual(answer, expected)

    def test_negotiation(self):
        rows = [("2024-11-05", "2024-11-05"), ("2025-03-26", "2025-03-26"), ("2025-06-18", "2025-06-18"),
                ("2025-11-25", "2025-11-25"), ("2026-07-28", "2025-11-25"), ("2025-11-25 ", "2025-11-25")]
        for asked, answered in rows:
            with self.subTest(asked=asked):
                s = Session()
                result = s.ask("initialize", {"protocolVersion": asked, "capabilities": {},
                                              "clientInfo": {"name": "t", "version": "1"}})["result"]
                self.assertEqual(list(result), ["protocolVersion", "capabilities", "serverInfo", "instructions"])
                self.assertEqual(result["protocolVersion"], answered)
                self.assertEqual(result["capabilities"], {"tools": {}})
                self.assertEqual(len(result["instructions"].encode()), 2153)
                status, _, err = s.close()
                self.assertEqual(status, 0, err)

    def test_requests_of_an_initialized_session(self):
        s = Session(("mcp", "foo", "bar"))
        s.ask("initialize", {"protocolVersion": "2025-11-25", "capabilities": {},
                             "clientInfo": {"name": "t", "version": "1"}})
        s.notify("notifications/initialized")
        s.notify("notifications/no_such_thing")
        both = META_FAILURE + VERSION_KEY + ", " + CAPS_KEY
        self.check(s, [
            ("ping", None, {"result": {}}),
            ("ping", {"_meta": FULL_META}, error(-32601, "ping")),
            ("ping", {"_meta": {VERSION_KEY: "2026-07-28"}}, error(-32602, META_FAILURE + CAPS_KEY)),
            ("server/discover", None, error(-32602, both)),
            ("server/discover", {"_meta": {VERSION_KEY: 20260728, CAPS_KEY: {}}},
             error(-32602, META_FAILURE + VERSION_KEY)),
            ("tools/list", {"_meta": {VERSION_KEY: "2024-11-05"}}, {"result": {"tools": TOOLS}}),
            ("tools/list", {"_meta": {VERSION_KEY: "2099-01-01"}},
             error(-32022, "Unsupported protocol version", {"requested": "2099-01-01", "supported": SUPPORTED})),
            ("prompts/list", {"cursor": "c"}, {"result": {"prompts": []}}),
            ("resources/list", {"cursor": "c"}, {"result": {"resources": []}}),
            ("resources/templates/list", None, {"result": {"resourceTemplates": []}}),
            ("completion/complete", {"ref": {"type": "ref/prompt", "name": "p"},
                                     "argument": {"name": "a", "value": ""}}, {"result": {"completion": {"values": []}}}),
            ("tools/call", {"name": "ZINTU_CONTEXT", "arguments": {}}, error(-32602, "tool not found")),
        ] + [(m, p, error(-32601, m)) for m, p in [
            ("logging/setLevel", {"level": "info"}), ("prompts/get", {"name": "p"}), ("resources/read", {"uri": "a:b"}),
            ("subscriptions/listen", None), ("resources/subscribe", {"uri": "a:b"}),
            ("resources/subscribe", {"uri": "a:b", "_meta": FULL_META}), ("resources/unsubscribe", {"uri": "a:b"}),
            ("tasks/get", {"taskId": "t"}), ("tasks/update", {"taskId": "t"}), ("tasks/cancel", {"taskId": "t"}),
            ("sampling/createMessage", None), ("x/unknown", None)]])
        discover = s.ask("server/discover", {"_meta": FULL_META})["result"]
        self.assertEqual(list(discover), ["supportedVersions", "capabilities", "instructions", "_meta"])
        self.assertEqual(discover["supportedVersions"], SUPPORTED)
        self.assertEqual(discover["capabilities"], {"tools": {}})
        self.assertEqual(len(discover["instructions"].encode()), 2153)
        info = discover["_meta"]["io.modelcontextprotocol/serverInfo"]
        self.assertEqual(sorted(info), ["name", "version"])
        status, rest, err = s.close()
        self.assertEqual((status, rest, err), (0, b"", b""))

    def test_a_session_opened_by_request_metadata(self):
        s = Session()
        self.check(s, [
            ("ping", None, {"result": {}}),
            ("tools/list", None, error(-32602, META_FAILURE + VERSION_KEY + ", " + CAPS_KEY)),
            ("tools/list", {"_meta": FULL_META}, {"result": {"tools": TOOLS}}),
            ("ping", {"_meta": FULL_META}, error(-32601, "ping")),
        ])
        self.assertEqual(s.close()[0], 0)


class FakeHost:
    """A control endpoint on loopback that answers each request with the next
    reply given to it and records what it was sent."""

    def __init__(self, replies):
        self.replies = list(replies)
        self.requests = []
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(4)
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def address(self):
        return "127.0.0.1:%d" % self.sock.getsockname()[1]

    def serve(self):
        for reply in self.replies:
            conn, _ = self.sock.accept()
            with conn:
                size = struct.unpack(">I", conn.recv(4, socket.MSG_WAITALL))[0]
                self.requests.append(json.loads(conn.recv(size, socket.MSG_WAITALL)))
                body = json.dumps(reply).encode()
                conn.sendall(struct.pack(">I", len(body)) + body)


class ToolCallTest(unittest.TestCase):
    def test_the_context_tool_forwards_one_request_per_call(self):
        value = {"agent": "a", "note": "caf\u00e9"}
        host = FakeHost([{"ok": True, "value": value}, {"ok": True, "value": [1, 2]},
                         {"ok": False, "error": "Agent is not authorized"}, {"ok": True}])
        s = Session(address=host.address())
        s.ask("initialize", {"protocolVersion": "2025-11-25", "capabilities": {},
                             "clientInfo": {"name": "t", "version": "1"}})
        tools = {t["name"]: t for t in s.ask("tools/list")["result"]["tools"]}
        self.assertEqual(sorted(tools["zintu_context"]["inputSchema"]["properties"]), ["connector", "from"])
        self.assertEqual(len(tools["zintu_context"]["description"].encode()), 635)
        call = lambda: s.ask("tools/call", {"name": "zintu_context", "arguments": {"ignored": 1}})["result"]
        self.assertEqual(call(), {"content": [{"type": "text", "text": '{"agent":"a","note":"caf\u00e9"}'}],
                                  "structuredContent": value, "isError": False})
        self.assertEqual(call(), {"content": [{"type": "text", "text": "[1,2]"}], "isError": False},
                         "only an object is structured content")
        self.assertEqual(call(), {"content": [{"type": "text", "text": "Agent is not authorized"}], "isError": True})
        self.assertEqual(call(), {"content": [{"type": "text", "text": "null"}], "isError": False})
        self.assertEqual(host.requests, [{"token": "a" * 64, "operation": "Context"}] * 4)
        self.assertEqual(s.close()[0], 0)
        host.sock.close()

    def test_the_deepest_result_a_call_may_hold_reaches_the_agent_within_127_levels(self):
        # A command's reply whose result holds structured content 122 levels
        # deep, the deepest the host keeps; and a connector's tools read alone.
        structured = {"d": []}
        inner = structured["d"]
        for _ in range(120):
            inner.append([])
            inner = inner[0]
        command = {"receipt": {"revision": 1}, "result": [{"content": [], "structured": structured,
                                                          "is_error": False, "truncated": False}]}
        host = FakeHost([{"ok": True, "value": command}, {"ok": True, "value": {"tools": []}}])
        s = Session(address=host.address())
        s.ask("initialize", {"protocolVersion": "2025-11-25", "capabilities": {},
                             "clientInfo": {"name": "t", "version": "1"}})
        message = s.ask("tools/call", {"name": "zintu_command", "arguments": {"id": UUID, "action": {
            "CallConnector": {"agent": UUID, "connector": UUID, "tool": "t", "arguments": {}}}}})
        self.assertEqual(message["result"]["structuredContent"], command)
        self.assertEqual(depth(message), 127)
        answer = s.ask("tools/call", {"name": "zintu_context", "arguments": {"connector": UUID, "from": 3}})
        self.assertEqual(answer["result"]["structuredContent"], {"tools": []})
        self.assertEqual(host.requests[1], {"token": "a" * 64, "operation": {"ConnectorTools": {
            "connector": UUID, "from": 3}}})
        self.assertEqual(s.close()[0], 0)
        host.sock.close()

    def test_a_stopped_bridge_answers_the_call_the_host_holds(self):
        # The host has the apply in hand and has not answered when the bridge
        # is signalled to stop (as a stopping host signals its agents' tools):
        # the call is answered as one the host stopped before answering.
        for sig in (signal.SIGTERM, signal.SIGINT):
            with self.subTest(signal=sig), socket.socket() as host:
                host.bind(("127.0.0.1", 0))
                host.listen(1)
                s = Session(address="127.0.0.1:%d" % host.getsockname()[1])
                s.ask("initialize", {"protocolVersion": "2025-11-25", "capabilities": {},
                                     "clientInfo": {"name": "t", "version": "1"}})
                s.proc.stdin.write(json.dumps({"jsonrpc": "2.0", "id": 99, "method": "tools/call", "params": {
                    "name": "zintu_workflow", "arguments": {"operation": "apply", "task": UUID, "review": UUID}}})
                    .encode() + b"\n")
                s.proc.stdin.flush()
                conn, _ = host.accept()
                with conn:
                    size = struct.unpack(">I", conn.recv(4, socket.MSG_WAITALL))[0]
                    request = json.loads(conn.recv(size, socket.MSG_WAITALL))
                    self.assertEqual(request["operation"]["Workflow"]["operation"], "apply")
                    s.proc.send_signal(sig)
                    answer = json.loads(s.proc.stdout.readline())
                    self.assertEqual(answer, {"jsonrpc": "2.0", "id": 99, "result": {"content": [{
                        "type": "text", "text": (
                            "Zintu stopped before it answered; the request may have been carried out in part: once "
                            "Zintu runs again, check its result before sending it again (a workflow apply sent again "
                            "goes on with what it had not applied yet)")}], "isError": True}})
                    status, rest, _ = s.close()
                    self.assertEqual((status, rest), (-sig, b""))

    def test_a_host_off_the_local_machine_is_refused_per_call(self):
        s = Session(address="192.0.2.1:4000")
        s.ask("initialize", {"protocolVersion": "2025-11-25", "capabilities": {},
                             "clientInfo": {"name": "t", "version": "1"}})
        answer = s.ask("tools/call", {"name": "zintu_context"})["result"]
        self.assertEqual(answer, {"content": [{"type": "text", "text": "App control must use the local machine"}],
                                  "isError": True})
        self.assertEqual(s.close()[0], 0)


HOOK_CONFIG_TOKEN = "0123456789abcdef" * 4
UUID = "0f8fad5b-d9cb-469f-a165-70867728950e"


class HookTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.root = self.dir.name
        os.chmod(self.root, 0o700)
        self.state = os.path.join(self.root, "antigravity-visible.json")
        self.inbox = os.path.join(self.root, "antigravity-inbox.json")

    def tearDown(self):
        self.dir.cleanup()

    def configure(self, command):
        config = {"program": "/usr/bin/true", "token": HOOK_CONFIG_TOKEN,
                  "log": os.path.join(self.root, "antigravity-native.log"), "visible": self.state,
                  "cwd": self.root, "settings": os.path.join(self.root, "settings.json"),
                  "status_wrapper": "zintu-host mcp antigravity-state", "status_command": command}
        fd = os.open(self.inbox, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        with os.fdopen(fd, "w") as f:
            json.dump(config, f)

    def hook(self, data, provider="antigravity"):
        env = base_env(ZINTU_TUI_PROVIDER=provider, ZINTU_ANTIGRAVITY_INBOX=self.inbox)
        return run(["mcp", "antigravity-state", "extra"], env, data)

    def recorded(self):
        info = os.lstat(self.state)
        self.assertTrue(stat.S_ISREG(info.st_mode))
        self.assertEqual(stat.S_IMODE(info.st_mode) & 0o077, 0, "the host's reader takes private files only")
        self.assertEqual(info.st_nlink, 1)
        with open(self.state, "rb") as f:
            return f.read()

    def test_statuses_are_recorded_and_handed_to_the_formatter(self):
        status = {"conversation_id": UUID, "cwd": "/work/a", "agent_state": "idle"}
        upper = dict(status, conversation_id=UUID.upper(), tool_confirmation_pending=True)
        padded = json.dumps(status).encode()
        padded = padded + b" " * (65536 - len(padded))
        rows = [
            (json.dumps(status).encode(),
             b'{"conversation":"%s","cwd":"/work/a","state":"idle","approval":false}' % UUID.encode()),
            (json.dumps(upper).encode(),
             b'{"conversation":"%s","cwd":"/work/a","state":"idle","approval":true}' % UUID.upper().encode()),
            (json.dumps(dict(status, conversation_id="not-a-uuid")).encode(), b"null"),
            (json.dumps(dict(status, cwd=5)).encode(), b"null"),
            (json.dumps(dict(status, tool_confirmation_pending="yes")).encode(), b"null"),
            (json.dumps({k: v for k, v in status.items() if k != "agent_state"}).encode(), b"null"),
            (b"not json", b"null"),
            (b"", b"null"),
            (padded, b'{"conversation":"%s","cwd":"/work/a","state":"idle","approval":false}' % UUID.encode()),
        ]
        self.configure("cat; echo end")
        for data, state in rows:
            with self.subTest(data=data[:80]):
                done = self.hook(data)
                self.assertEqual((done.returncode, done.stderr), (0, b""))
                self.assertEqual(done.stdout, data + b"end\n", "the formatter gets the input unchanged")
                self.assertEqual(self.recorded(), state)
        self.assertEqual(sorted(os.listdir(self.root)), ["antigravity-inbox.json", "antigravity-visible.json"],
                         "no temporary file is left behind")

    def test_an_oversized_status_is_refused(self):
        self.configure("echo ran")
        done = self.hook(b" " * 65537)
        self.assertEqual(done.returncode, 1)
        self.assertEqual(done.stderr, b"Error: Native status is too large\n")
        self.assertEqual(done.stdout, b"", "no formatter runs")
        self.assertEqual(self.recorded(), b"null")

    def test_without_a_status_command_nothing_is_printed(self):
        self.configure(None)
        done = self.hook(json.dumps({"conversation_id": UUID, "cwd": "/", "agent_state": "working"}).encode())
        self.assertEqual((done.returncode, done.stdout, done.stderr), (0, b"", b""))
        self.assertEqual(self.recorded(), b'{"conversation":"%s","cwd":"/","state":"working","approval":false}'
                         % UUID.encode())

    def test_a_formatter_that_hangs_is_killed(self):
        pid_file = os.path.join(self.root, "formatter.pid")
        for command in ["echo $$ > %s; echo before; exec sleep 10" % pid_file,
                        "echo $$ > %s; exec sleep 10 < /dev/null" % pid_file]:
            with self.subTest(command=command):
                self.configure(command)
                done = self.hook(b"x" * 65536)
                self.assertEqual((done.returncode, done.stderr), (0, b""))
                self.assertEqual(done.stdout, b"before\n" if "before" in command else b"")
                with open(pid_file) as f:
                    pid = int(f.read())
                with self.assertRaises(ProcessLookupError, msg="the formatter was killed and reaped"):
                    os.kill(pid, 0)

    def test_configuration_errors_end_the_run_before_recording(self):
        self.configure("echo ran")
        done = self.hook(b"{}", provider="claude")
        self.assertEqual((done.returncode, done.stdout, done.stderr), (1, b"", b"Error: Not an Antigravity terminal\n"))
        os.chmod(self.inbox, 0o644)
        done = self.hook(b"{}")
        self.assertEqual((done.returncode, done.stdout, done.stderr),
                         (1, b"", b"Error: Private terminal state is unavailable\n"))
        self.assertFalse(os.path.exists(self.state))


class HostProgramTest(unittest.TestCase):
    """`zintu-host mcp` serves what the bridge-only program does, which
    serves nothing else."""

    def session(self, program):
        s = Session(program=program)
        answers = [s.ask("initialize", {"protocolVersion": "2025-11-25", "capabilities": {},
                                        "clientInfo": {"name": "t", "version": "1"}})]
        s.notify("notifications/initialized")
        answers.append(s.ask("tools/list"))
        answers.append(s.ask("tools/call", {"name": "zintu_context", "arguments": {}}))
        return answers, s.close()

    def test_the_host_program_serves_the_same_session(self):
        self.assertEqual(self.session(HOST_PROGRAM), self.session(PROGRAM))
        for args in (["mcp", "--help"], ["mcp"]):
            with self.subTest(args=args):
                host = subprocess.run([HOST_PROGRAM] + args, env=base_env(), capture_output=True, timeout=60)
                bridge_only = run(args, base_env())
                self.assertEqual((bridge_only.returncode, bridge_only.stdout, bridge_only.stderr),
                                 (host.returncode, host.stdout, host.stderr))
        for args in (["serve"], []):
            with self.subTest(args=args):
                done = run(args, base_env())
                self.assertEqual((done.returncode, done.stdout, done.stderr),
                                 (1, b"", b"Error: zintu-host-mcp serves only the tool bridge: "
                                          b"zintu-host-mcp mcp [antigravity-state]\n"))


if __name__ == "__main__":
    PROGRAM = sys.argv.pop(1)
    HOST_PROGRAM = sys.argv.pop(1)
    unittest.main()
