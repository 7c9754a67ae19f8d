#!/usr/bin/env python3
"""Runs the built zintu-host serve and stops it with SIGTERM while local
clients hold its endpoints: silent and trickling connections on the control
endpoint and on the owner socket, and a client in the middle of a large
snapshot. Each stop must end serve promptly, leave the data directory to the
next serve at once, and commit nothing that arrived after the stop began."""

import json
import os
import pty
import select
import signal
import socket
import subprocess
import struct
import sys
import tempfile
import threading
import time
import unittest
import uuid

import control_test
from control_test import DEADLINE, Serving, call, environment, frame

# How soon after SIGTERM serve must have exited, whatever its clients do: a
# request in hand has 2 seconds of grace, the rest of the stop takes about
# 0.2 s, and a sanitizer build on a loaded machine was seen to need 1.3 s
# more. A host that waited for its clients would take until they go.
STOP_LIMIT = 5.0


def compact(value):
    return json.dumps(value, separators=(",", ":")).encode()


def ignored_signals(pid):
    """The mask of the signals the process ignores."""
    for line in read_file("/proc/%d/status" % pid).splitlines():
        if line.startswith("SigIgn:"):
            return int(line.split()[1], 16)
    return 0


def read_file(path):
    try:
        with open(path) as f:
            return f.read()
    except FileNotFoundError:
        return ""


def host_sockets(pid):
    """How many sockets the process holds open now."""
    count = 0
    for fd in os.listdir("/proc/%d/fd" % pid):
        try:
            count += os.readlink("/proc/%d/fd/%s" % (pid, fd)).startswith("socket:")
        except FileNotFoundError:
            pass
    return count


class Client:
    """One client connection held open on a thread of its own while the host
    stops: it sends `first` at once, then one byte of `trickle` every second
    (cycling), until the host closes the connection. `received` is what the
    host sent; `closed` is set once the host has closed."""

    def __init__(self, connect, first=b"", trickle=b""):
        self.sock = connect()
        self.first, self.trickle = first, trickle
        self.received = b""
        self.closed = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        try:
            self.sock.sendall(self.first)
            at = 0
            while True:
                readable, _, _ = select.select([self.sock], [], [], 1.0)
                if readable:
                    chunk = self.sock.recv(65536)
                    if not chunk:
                        return
                    self.received += chunk
                elif self.trickle:
                    self.sock.send(self.trickle[at % len(self.trickle):][:1])
                    at += 1
        except OSError:
            return  # reset or broken: closed by the host all the same
        finally:
            self.closed.set()

    def close(self):
        self.sock.close()
        self.thread.join(timeout=DEADLINE)


class SnapshotReader:
    """A client in the middle of a snapshot: it reads the reply's length and
    a first piece, then stops reading until told to finish."""

    def __init__(self, address, token):
        host, port = address.rsplit(":", 1)
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        # A small window, so that the host cannot hand the whole reply to the
        # kernel at once and is still writing it when the stop comes.
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        self.sock.settimeout(DEADLINE)
        self.sock.connect((host, int(port)))
        self.sock.sendall(frame(compact({"token": token, "operation": "Snapshot"})))
        self.received = b""
        while len(self.received) < 4 + 4096:
            chunk = self.sock.recv(65536)
            assert chunk, "the snapshot's reply began"
            self.received += chunk
        (self.length,) = struct.unpack(">I", self.received[:4])

    def finish(self):
        """Reads what is left until the host closes; gives the reply document
        when the whole frame arrived, else None."""
        try:
            while True:
                chunk = self.sock.recv(1 << 20)
                if not chunk:
                    break
                self.received += chunk
        except ConnectionResetError:
            pass
        self.sock.close()
        body = self.received[4:]
        assert len(body) <= self.length, "nothing follows the frame"
        if len(body) < self.length:
            return None
        return json.loads(body)


class StopTest(unittest.TestCase):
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

    def connect_control(self):
        host, port = self.address.rsplit(":", 1)
        return socket.create_connection((host, int(port)), timeout=DEADLINE)

    def connect_owner(self):
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.settimeout(DEADLINE)
        s.connect(os.path.join(self.data, "host-owner.sock"))
        return s

    def command(self, action):
        reply = call(self.address, self.token, {"Command": {"id": str(uuid.uuid4()), "action": action}})
        self.assertTrue(reply["ok"], reply)
        return reply["value"]["receipt"]

    def desktop_names(self):
        return [d["name"] for d in call(self.address, self.token, "Snapshot")["value"]["desktops"]]

    def clients(self, case):
        """The clients of one case, connected; and how many of their
        connections the host takes into service at once (the owner socket
        serves one connection at a time)."""
        # A control command trickled in its frame, and an owner command sent
        # whole but held open with white space: neither may run once the
        # stop has begun.
        control_command = frame(compact({"token": self.token, "operation": {"Command": {
            "id": str(uuid.uuid4()), "action": {"CreateDesktop": {"name": "Trickled control"}}}}}))
        owner_command = compact({"operation": "command", "action": {"CreateDesktop": {"name": "Trickled owner"}}})
        make = {
            "silent control": lambda: (Client(self.connect_control), 1),
            "trickling control": lambda: (Client(self.connect_control, control_command[:4], control_command[4:]), 1),
            "silent owner": lambda: (Client(self.connect_owner), 1),
            "trickling owner": lambda: (Client(self.connect_owner, owner_command, b" "), 1),
            "mid-snapshot": lambda: (SnapshotReader(self.address, self.token), 1),
        }
        if case != "all at once":
            client, served = make[case]()
            return [client], served
        made = [make[c]() for c in make]
        return [client for client, _ in made], len(made) - 1

    def test_each_stop_signal_stops_serve_as_asked(self):
        # SIGHUP is what a closed terminal sends to the host started in it,
        # SIGINT and SIGQUIT what Ctrl-C and Ctrl-\ send to it in the foreground.
        for sig in (signal.SIGHUP, signal.SIGINT, signal.SIGQUIT, signal.SIGTERM):
            self.start()
            self.host.proc.send_signal(sig)
            code = self.host.proc.wait(timeout=DEADLINE)
            self.assertEqual(self.host.stop(), 0, sig.name)
            self.assertEqual(code, 0, sig.name)
            self.assertIn("Zintu host stopped", self.host.output(), sig.name)
            self.assertFalse(os.path.exists(os.path.join(self.data, "host-owner.sock")), sig.name)

    def test_a_host_started_with_hangups_ignored_serves_on_after_one(self):
        # nohup ignores SIGHUP before it starts the host: that stays so.
        self.host = Serving(self.env, self.err_path, prefix=("nohup",))
        self.host.wait_serving()
        with open(os.path.join(self.data, "control.json")) as f:
            info = json.load(f)
        self.address, self.token = info["address"], info["token"]
        self.assertTrue(ignored_signals(self.host.proc.pid) & (1 << (signal.SIGHUP - 1)))
        self.host.proc.send_signal(signal.SIGHUP)
        self.command({"CreateDesktop": {"name": "After the hang-up"}})
        self.assertIn("After the hang-up", self.desktop_names())
        self.host.proc.terminate()
        self.assertEqual(self.host.proc.wait(timeout=DEADLINE), 0)
        self.assertEqual(self.host.stop(), 0)
        self.assertIn("Zintu host stopped", self.host.output())

    def assert_serves_on(self, log):
        """The host logging to `log` answers health for the next 3 seconds and does not stop."""
        since = time.monotonic()
        health = json.dumps({"operation": "health"}).encode()
        while time.monotonic() - since < 3:
            p = subprocess.run([control_test.PROGRAM, "owner"], input=health, capture_output=True, env=self.env,
                               timeout=DEADLINE)
            self.assertEqual(p.returncode, 0, (p.stderr, read_file(log)))
            self.assertNotIn("error", json.loads(p.stdout), read_file(log))
        self.assertNotIn("stopped", read_file(log))

    def test_nohup_in_a_terminal_that_closes_keeps_the_host_serving(self):
        # An interactive shell in a pseudo-terminal starts the host with
        # nohup in the background; then the terminal closes, as when an ssh
        # session ends: the shell hangs up its jobs and goes.
        log = os.path.join(self.tmp, "host.log")
        pid_file = os.path.join(self.tmp, "host.pid")
        shell, terminal = pty.fork()
        if shell == 0:
            os.execve("/bin/bash", ["bash", "--norc", "--noprofile", "-i"], self.env)
        line = "nohup %s serve > %s 2>&1 & echo $! > %s\n" % (PROGRAM, log, pid_file)
        os.write(terminal, line.encode())
        control_test.wait_for(lambda: "Zintu host is serving" in read_file(log), "the host to serve")
        control_test.wait_for(lambda: read_file(pid_file).strip(), "the host's pid")
        host = int(read_file(pid_file))
        try:
            os.close(terminal)
            self.assertEqual(os.waitpid(shell, 0)[0], shell)
            self.assert_serves_on(log)
        finally:
            os.kill(host, signal.SIGTERM)
            control_test.wait_for(lambda: not os.path.exists("/proc/%d/status" % host) or
                                  "State:\tZ" in read_file("/proc/%d/status" % host), "the host to end")
        self.assertIn("Zintu host stopped", read_file(log))

    def test_ctrl_c_in_a_start_scripts_tail_leaves_the_host_it_started_serving(self):
        # A script without job control starts its jobs with SIGINT and
        # SIGQUIT ignored; Ctrl-C reaches the whole process group, meant for
        # the tail in the foreground.
        log = os.path.join(self.tmp, "host.log")
        host_pid, sleeper_pid = os.path.join(self.tmp, "host.pid"), os.path.join(self.tmp, "sleeper.pid")
        script = os.path.join(self.tmp, "start.sh")
        with open(script, "w") as f:
            f.write("%s serve > %s 2>&1 &\necho $! > %s\n" % (PROGRAM, log, host_pid))
            f.write("python3 -c 'import time; time.sleep(60)' &\necho $! > %s\n" % sleeper_pid)
            f.write("tail -f %s\n" % log)
        starter = subprocess.Popen(["bash", script], env=self.env, stdout=subprocess.DEVNULL, start_new_session=True)
        control_test.wait_for(lambda: "Zintu host is serving" in read_file(log), "the host to serve")
        control_test.wait_for(lambda: read_file(host_pid).strip() and read_file(sleeper_pid).strip(), "the pids")
        host, sleeper = int(read_file(host_pid)), int(read_file(sleeper_pid))
        self.assertTrue(ignored_signals(host) & (1 << (signal.SIGINT - 1)), "the shell's ignore is kept")

        def alive(pid):
            status = read_file("/proc/%d/status" % pid)
            return bool(status) and "State:\tZ" not in status

        try:
            os.killpg(starter.pid, signal.SIGINT)
            starter.wait(timeout=DEADLINE)  # the tail and the script end
            self.assert_serves_on(log)
            self.assertTrue(alive(sleeper))
        finally:
            os.kill(host, signal.SIGTERM)
            control_test.wait_for(lambda: not alive(host), "the host to end")
            if alive(sleeper):
                os.kill(sleeper, signal.SIGKILL)
        self.assertIn("Zintu host stopped", read_file(log))
        self.assertFalse(os.path.exists(os.path.join(self.data, "host-owner.sock")))

    def test_sigterm_ends_serve_promptly_whatever_its_clients_do(self):
        self.start()
        # A state of about 3 MiB of JSON: eight notes of 64 KiB of a control
        # character that the JSON form writes in six bytes.
        desktop = call(self.address, self.token, "Snapshot")["value"]["active_desktop"]
        for n in range(8):
            opened = self.command({"OpenWindow": {
                "desktop": desktop, "kind": "Note", "title": "Note %d" % n,
                "placement": {"x": 0, "y": 0, "width": 100, "height": 100}, "owner": None, "profile": None}})
            self.command({"UpdateNote": {"window": opened["created"][0]["Window"], "body": "\x01" * 65536}})
        self.assertEqual(self.host.stop(), 0)

        measured = []
        for case in ("silent control", "trickling control", "silent owner", "trickling owner", "mid-snapshot",
                     "all at once"):
            # Each case's serve starts at once on the directory the last one left.
            self.start()
            before = host_sockets(self.host.proc.pid)
            clients, served = self.clients(case)
            control_test.wait_for(lambda: host_sockets(self.host.proc.pid) >= before + served,
                                  "%s: the host serves the connections" % case)
            started = time.monotonic()
            self.host.proc.terminate()
            code = self.host.proc.wait(timeout=DEADLINE)
            took = time.monotonic() - started
            snapshot = ""
            for client in clients:
                if isinstance(client, SnapshotReader):
                    reply = client.finish()
                    self.assertTrue(reply is None or reply["ok"], case)
                    snapshot = " (snapshot %s)" % ("whole" if reply else "closed")
                else:
                    self.assertTrue(client.closed.wait(DEADLINE), "%s: the host closed the connection" % case)
                    self.assertIn(client.received, (b"", b'{"error":"Zintu host is shutting down"}'), case)
                    client.close()
            measured.append("%s %.2f s%s" % (case, took, snapshot))
            self.assertEqual(self.host.stop(), 0, case)
            self.assertEqual(code, 0, case)
            self.assertLess(took, STOP_LIMIT, case)
            self.assertIn("Zintu host stopped", self.host.output(), case)
            with open(self.err_path) as f:
                log = f.read()
            for report in ("Sanitizer", "runtime error"):
                self.assertNotIn(report, log, case)

        self.start()
        names = self.desktop_names()
        self.assertNotIn("Trickled control", names)
        self.assertNotIn("Trickled owner", names)
        sys.stderr.write("stop times: %s\n" % ", ".join(measured))


if __name__ == "__main__":
    PROGRAM = sys.argv.pop(1)
    control_test.PROGRAM = PROGRAM
    unittest.main()
