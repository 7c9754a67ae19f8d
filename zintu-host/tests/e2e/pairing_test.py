#!/usr/bin/env python3
"""Pairs the project's test device with fresh `zintu-host serve` processes as
a user would: `bootstrap --name` on a fresh data directory, reached directly
(a port the system chooses, a fixed port) and through zintu-p2p-relay on
loopback; then `pair`, a command of the device's, revoke and a stop. And a
bind that fails: its cause is logged and `pair` answers with it."""

import base64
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

import serve_test
from serve_test import Device, Serving, environment, run

RELAY = None  # zintu-p2p-relay
DOC = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "docs", "remote-access.md")
HOSTS_PER_MODE = 10


def free_udp_port():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def write_private(path, text):
    with open(os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600), "w") as f:
        f.write(text)


class Relay:
    """zintu-p2p-relay on 127.0.0.1 with a certificate of a throw-away
    authority, whose certificate SSL_CERT_FILE then names."""

    def __init__(self, folder):
        def openssl(*args):
            subprocess.run(["openssl", *args], cwd=folder, check=True, capture_output=True)

        curve = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
        openssl("req", "-x509", *curve, "-keyout", "ca.key", "-out", "ca.pem", "-days", "2", "-subj", "/CN=test-ca")
        openssl("req", *curve, "-keyout", "relay.key", "-out", "relay.csr", "-subj", "/CN=127.0.0.1")
        with open(os.path.join(folder, "ext"), "w") as f:
            f.write("subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n")
        openssl("x509", "-req", "-in", "relay.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
                "-out", "relay.pem", "-days", "2", "-extfile", "ext")
        self.authority = os.path.join(folder, "ca.pem")
        self.folder = folder
        self.start("0")

    def start(self, port):
        """Serves on `port` (the same one again after a stop)."""
        self.proc = subprocess.Popen([RELAY, "serve", "relay.pem", "relay.key", port], cwd=self.folder,
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        ready = self.proc.stdout.readline().decode().split()
        if ready[:1] != ["ready"]:
            raise AssertionError("relay did not start: %r %r" % (ready, self.proc.stderr.read()))
        self.port = ready[1]
        self.url = "https://127.0.0.1:%s/" % self.port

    def stop(self):
        if self.proc.poll() is None:
            self.thaw()
            self.proc.communicate(b"", timeout=serve_test.DEADLINE)

    def freeze(self):
        """Stops the relay without closing anything, as a hung relay."""
        os.kill(self.proc.pid, signal.SIGSTOP)

    def thaw(self):
        os.kill(self.proc.pid, signal.SIGCONT)


def black_hole():
    """A TCP port on 127.0.0.1 whose backlog is full: connections to it are
    never answered, not even refused. The socket and its fillers, to close."""
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))
    listener.listen(0)
    fillers = []
    while True:
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setblocking(False)
        fillers.append(s)
        s.connect_ex(listener.getsockname())
        time.sleep(0.05)
        probe = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        probe.settimeout(0.3)
        try:
            probe.connect(listener.getsockname())
            fillers.append(probe)
        except socket.timeout:
            probe.close()
            break
    return "https://127.0.0.1:%d/" % listener.getsockname()[1], [listener] + fillers


class Gate:
    """A TCP gate on 127.0.0.1 in front of a relay's port: each connection is
    carried through once `hold` seconds have passed since it came (at once
    while `hold` is None). `came` counts the connections."""

    def __init__(self, port):
        self.target = int(port)
        self.hold = None
        self.came = 0
        self.threads = []
        self.carried = []  # the connections carried through, ended by stop()
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(16)
        self.url = "https://127.0.0.1:%d/" % self.listener.getsockname()[1]
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            self.came += 1
            thread = threading.Thread(target=self._carry, args=(conn, time.monotonic(), self.hold), daemon=True)
            self.threads.append(thread)
            thread.start()

    def _carry(self, conn, came, hold):
        while hold is not None and time.monotonic() - came < hold:
            time.sleep(0.01)
        try:
            up = socket.create_connection(("127.0.0.1", self.target))
        except OSError:
            conn.close()
            return
        self.carried.append((conn, up))

        def pump(a, b):
            try:
                while True:
                    data = a.recv(65536)
                    if not data:
                        break
                    b.sendall(data)
            except OSError:
                pass
            for end in (a, b):
                try:
                    end.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass

        back = threading.Thread(target=pump, args=(up, conn), daemon=True)
        back.start()
        pump(conn, up)
        back.join()
        conn.close()
        up.close()

    def stop(self):
        self.listener.close()
        for pair in self.carried:
            for end in pair:
                try:
                    end.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
        for thread in self.threads:
            thread.join(timeout=serve_test.DEADLINE)


def invitation_relays(text):
    """The relay URLs an invitation names."""
    payload = text.split(".", 1)[1]
    host = json.loads(base64.urlsafe_b64decode(payload + "=" * (-len(payload) % 4)))["host"]
    return [a["Relay"]["url"] if isinstance(a.get("Relay"), dict) else a["Relay"]
            for a in host["addrs"] if "Relay" in a]


class HostsAndRelays(unittest.TestCase):
    """A temporary folder, and the hosts, devices and relays a test starts
    in it, ended after the test."""

    def setUp(self):
        self._tmp = tempfile.TemporaryDirectory()
        self.tmp = self._tmp.name
        self.env = environment(self.tmp)
        self.hosts = []
        self.devices = []
        self.relays = []
        self.count = 0

    def tearDown(self):
        for p in self.hosts + self.devices:
            p.kill()
        for r in self.relays:
            r.stop()
        self._tmp.cleanup()


class PairingTest(HostsAndRelays):

    def fresh_host(self, transport, env):
        """A host on a fresh data directory with `transport` as its
        transport.json, serving; and the environment its owner commands use."""
        self.count += 1
        data = os.path.join(self.tmp, "host-%d" % self.count)
        os.makedirs(os.path.join(data, "remote"), 0o700)
        write_private(os.path.join(data, "remote", "transport.json"), json.dumps(transport))
        host = Serving(["serve", "--root", data], env)
        self.hosts.append(host)
        host.wait_serving()
        return host, dict(env, ZINTU_DATA_DIR=data)

    def owner(self, args, env):
        status, out, err = run(args, env)
        self.assertEqual((status, err), (0, ""), out)
        reply = json.loads(out)
        self.assertIsInstance(reply.get("invitation"), str, reply)
        return reply

    def desktop_names(self, env):
        """The host's desktops, name by id, as `ctl` reads them."""
        p = subprocess.run([serve_test.PROGRAM, "ctl"], capture_output=True, env=env, timeout=serve_test.DEADLINE)
        self.assertEqual((p.returncode, p.stderr), (0, b""))
        return {d["id"]: d["name"] for d in json.loads(p.stdout)["desktops"]}

    def enrolled(self, reply, name, host_name, options, env):
        """The test device enrolled with the reply's invitation and holding a
        session that saw the host's desktops."""
        device = Device(reply["invitation"], name, *options, env=env)
        self.devices.append(device)
        self.assertEqual(device.line(), "enrolled " + reply["device_id"])
        self.assertEqual(device.line(), "welcome %s %s" % (reply["device_id"], host_name))
        word, revision, desktops = device.line().split(" ")
        self.assertEqual(word, "snapshot")
        self.assertGreaterEqual(int(desktops), 1, "the device sees the host's desktops")
        return device

    def test_fresh_hosts_bootstrap_and_pair_directly_and_through_a_relay(self):
        relay_folder = os.path.join(self.tmp, "relay")
        os.mkdir(relay_folder)
        relay = Relay(relay_folder)
        self.relays.append(relay)
        through_relay = dict(self.env, SSL_CERT_FILE=relay.authority)
        modes = [
            ("direct, port chosen by the system", {"relay_mode": "direct", "bind_addresses": ["127.0.0.1:0"]},
             [], self.env),
            ("direct, fixed port", {"relay_mode": "direct", "bind_addresses": ["127.0.0.1:%d" % free_udp_port()]},
             [], self.env),
            ("private relay", {"relay_mode": "private", "relay_urls": [relay.url]}, ["--relay"], through_relay),
        ]
        for mode, transport, options, env in modes:
            for n in range(HOSTS_PER_MODE):
                with self.subTest(mode=mode, host=n):
                    host, owner_env = self.fresh_host(transport, env)
                    # The name is applied by binding the host again: the
                    # invitation comes from the binding that follows it.
                    name = "Lab-%d" % n
                    reply = self.owner(["bootstrap", "--name", name, "--device-name", "Phone"], owner_env)
                    phone = self.enrolled(reply, "Phone", name, options, env)
                    if n == HOSTS_PER_MODE - 1:
                        tablet = self.owner(["pair", "--name", "Tablet"], owner_env)
                        held = self.enrolled(tablet, "Tablet", name, options + ["--rename-desktop", "Tablet's"], env)
                        word, desktop = held.line().split(" ")
                        self.assertEqual(word, "renamed")
                        self.assertEqual(self.desktop_names(owner_env).get(desktop), "Tablet's",
                                         "the device's command is applied to the host's state")
                        revoke = json.dumps({"operation": "revoke", "device": tablet["device_id"]}).encode()
                        p = subprocess.run([serve_test.PROGRAM, "owner"], input=revoke, capture_output=True,
                                           env=owner_env, timeout=serve_test.DEADLINE)
                        self.assertEqual((p.returncode, p.stderr, json.loads(p.stdout)), (0, b"", {"revoked": True}))
                        self.assertEqual(held.line(), "closed peer 2 device revoked")
                        self.assertEqual(held.wait(), (0, "", ""))
                    status, out, err = host.stop(signal.SIGTERM)
                    self.assertEqual((status, err), (0, ""))
                    self.assertEqual(phone.line(), "closed peer 4 host shutdown")
                    self.assertEqual(phone.wait(), (0, "", ""))

    def test_a_failed_bind_is_logged_and_answers_pair(self):
        taken = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.addCleanup(taken.close)
        taken.bind(("127.0.0.1", 0))
        address = "127.0.0.1:%d" % taken.getsockname()[1]
        host, owner_env = self.fresh_host({"relay_mode": "direct", "bind_addresses": [address]}, self.env)
        cause = "binding UDP %s: Address already in use" % address
        host.wait_output(cause.encode())
        line = [l for l in host.out.decode().splitlines() if cause in l][0]
        self.assertIn("remote host bind failed", line)

        # Answered at once with the cause, not after the start-up wait.
        for args in (["pair", "--name", "Tablet"], ["bootstrap", "--name", "Lab"]):
            status, out, err = run(args, owner_env)
            self.assertEqual(status, 1, out)
            self.assertIn("Remote connection is still starting: bind: %s" % cause, out + err, args)
        # The failed bootstrap changed nothing: no device, no new name.
        self.assertNotIn("Lab", self.desktop_names(owner_env).values())
        self.assertEqual(self.snapshot(owner_env)["devices"], [])
        host.stop(signal.SIGTERM)
        self.assertEqual(host.out.decode().count("remote host bind failed"), 1,
                         "logged once while its cause stays the same")

    def snapshot(self, env):
        p = subprocess.run([serve_test.PROGRAM, "ctl"], capture_output=True, env=env, timeout=serve_test.DEADLINE)
        self.assertEqual((p.returncode, p.stderr), (0, b""))
        return json.loads(p.stdout)

    def test_a_relay_that_cannot_be_reached_is_logged_and_answers_at_once(self):
        """A relay port nothing listens on, and a live relay whose authority
        the host does not trust: the log names the relay and the cause once,
        and pair and bootstrap answer with it without the start-up wait;
        nothing of the failed bootstrap stays."""
        relay_folder = os.path.join(self.tmp, "relay")
        os.mkdir(relay_folder)
        relay = Relay(relay_folder)
        self.relays.append(relay)
        closed = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        closed.bind(("127.0.0.1", 0))
        nothing = "https://127.0.0.1:%d/" % closed.getsockname()[1]
        closed.close()
        cases = [("nothing listens", nothing, "connecting: Connection refused"),
                 ("authority not trusted", relay.url, "")]
        for case, url, cause in cases:
            with self.subTest(case=case):
                host, owner_env = self.fresh_host({"relay_mode": "private", "relay_urls": [url]}, self.env)
                prefix = "relay %s: %s" % (url, cause)
                host.wait_output(b"remote relay unreachable")
                for args in (["pair", "--name", "Tablet"], ["bootstrap", "--name", "Lab"]):
                    status, out, err = run(args, owner_env)
                    self.assertEqual(status, 1, out)
                    self.assertIn("Remote connection is still starting: " + prefix, out + err, args)
                snapshot = self.snapshot(owner_env)
                self.assertEqual(snapshot["devices"], [], "pair and bootstrap left no device")
                self.assertNotIn("Lab", [d["name"] for d in snapshot["desktops"]])
                _, out, _ = host.stop(signal.SIGTERM)
                lines = [l for l in out.splitlines() if "remote relay unreachable" in l]
                self.assertEqual(len(lines), 1, "logged once while its cause stays the same")
                self.assertIn(prefix, lines[0].replace('\\"', ""))

    def relay_host(self, url, relay):
        """A fresh host whose private relay is `url`, trusting `relay`'s
        authority, once the relay has taken it in."""
        env = dict(self.env, SSL_CERT_FILE=relay.authority)
        host, owner_env = self.fresh_host({"relay_mode": "private", "relay_urls": [url]}, env)
        return host, owner_env

    def gated_relay_host(self):
        """A fresh host taken in by a relay of its own behind a gate the test
        holds: the relay, the gate, the host and its owner environment."""
        folder = os.path.join(self.tmp, "relay")
        os.mkdir(folder)
        relay = Relay(folder)
        self.relays.append(relay)
        gate = Gate(relay.port)
        self.addCleanup(gate.stop)
        host, owner_env = self.relay_host(gate.url, relay)
        host.wait_output(b"remote relay reached")
        return relay, gate, host, owner_env

    def host_as_before(self, owner_env, before, marker):
        snapshot = self.snapshot(owner_env)
        self.assertEqual([d["name"] for d in snapshot["desktops"]], [d["name"] for d in before["desktops"]])
        self.assertEqual(snapshot["devices"], before["devices"])
        self.assertFalse(os.path.exists(marker))

    def test_a_bootstrap_or_pair_stopped_during_its_wait_changes_nothing(self):
        """The client stopped with SIGINT while the host waits for a relay
        that answers late: nothing of its request stays, also once the relay
        answers; the retry finishes under its own name with one device. A
        mistyped option changes nothing either."""
        relay, gate, host, owner_env = self.gated_relay_host()
        marker = os.path.join(owner_env["ZINTU_DATA_DIR"], "host-initialized")
        before = self.snapshot(owner_env)

        status, out, err = run(["bootstrap", "--nme", "Typo"], owner_env)
        self.assertEqual((status, out), (2, ""))
        self.assertTrue(err.startswith("Error: unknown option --nme\n\nUsage: zintu-host bootstrap "), err)
        self.host_as_before(owner_env, before, marker)

        # The new name binds the host again; the relay answers that binding
        # 3 s late, 2 s after the client is stopped.
        gate.hold = 3
        came = gate.came
        p = subprocess.Popen([serve_test.PROGRAM, "bootstrap", "--name", "First", "--device-name", "Phone"],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=owner_env)
        serve_test.wait_for(lambda: gate.came > came)
        self.assertIsNone(p.poll(), "the bootstrap waits for the relay")
        # The wait holds no other owner request up.
        health = subprocess.run([serve_test.PROGRAM, "owner"], input=b'{"operation":"health"}', capture_output=True,
                                env=owner_env, timeout=serve_test.DEADLINE)
        self.assertIn(b'"version":1', health.stdout)
        self.assertIsNone(p.poll(), "answered while the bootstrap still waits")
        p.send_signal(signal.SIGINT)
        p.communicate(timeout=serve_test.DEADLINE)
        reached = host.out.count(b"remote relay reached")
        host.wait_output(b"remote relay reached", reached + 1)
        self.host_as_before(owner_env, before, marker)

        gate.hold = None
        reply = self.owner(["bootstrap", "--name", "Second", "--device-name", "Phone"], owner_env)
        snapshot = self.snapshot(owner_env)
        self.assertIn("Second", [d["name"] for d in snapshot["desktops"]])
        self.assertEqual([d["name"] for d in snapshot["devices"]], ["Phone"])
        self.assertEqual(snapshot["devices"][0]["id"], reply["device_id"])
        self.assertTrue(os.path.exists(marker))
        host.stop(signal.SIGTERM)

        # A pair while a fresh host's relay has not answered yet.
        gate.hold = 3
        came = gate.came
        host, owner_env = self.relay_host(gate.url, relay)
        before = self.snapshot(owner_env)
        serve_test.wait_for(lambda: gate.came > came)
        p = subprocess.Popen([serve_test.PROGRAM, "pair", "--name", "P"], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, env=owner_env)
        with self.assertRaises(subprocess.TimeoutExpired, msg="the pair waits for the relay"):
            p.wait(timeout=0.5)
        p.send_signal(signal.SIGINT)
        p.communicate(timeout=serve_test.DEADLINE)
        host.wait_output(b"remote relay reached")
        marker = os.path.join(owner_env["ZINTU_DATA_DIR"], "host-initialized")
        self.host_as_before(owner_env, before, marker)
        reply = self.owner(["pair", "--name", "P"], owner_env)
        self.assertEqual([(d["id"], d["name"]) for d in self.snapshot(owner_env)["devices"]],
                         [(reply["device_id"], "P")])
        host.stop(signal.SIGTERM)

    def test_a_relay_lost_after_the_host_was_in_is_noticed(self):
        """The relay stops after it took the host in: the loss is logged
        once, pair names the relay and why rather than inviting without it,
        and once the relay is back the return is logged and pair's
        invitation names the relay."""
        folder = os.path.join(self.tmp, "relay")
        os.mkdir(folder)
        relay = Relay(folder)
        self.relays.append(relay)
        host, owner_env = self.relay_host(relay.url, relay)
        host.wait_output(b"remote relay reached")
        relay.stop()
        stopped = time.monotonic()
        host.wait_output(b"remote relay lost")
        self.assertLess(time.monotonic() - stopped, 5)
        line = [l for l in host.out.decode().splitlines() if "remote relay lost" in l][0]
        self.assertIn(relay.url, line)

        status, out, err = run(["pair", "--name", "B"], owner_env)
        if status == 0:
            self.assertIn(relay.url, invitation_relays(json.loads(out)["invitation"]))
        else:
            self.assertIn("Remote connection lost: the relay stopped answering: relay %s: " % relay.url, out + err)

        relay.start(relay.port)
        back = time.monotonic()
        host.wait_output(b"remote relay reached", 2)
        self.assertLess(time.monotonic() - back, 20)
        reply = self.owner(["pair", "--name", "C"], owner_env)
        self.assertEqual(invitation_relays(reply["invitation"]), [relay.url])
        _, out, _ = host.stop(signal.SIGTERM)
        self.assertEqual(out.count("remote relay lost"), 1, "the loss is logged once")
        self.assertEqual(out.count("remote relay reached"), 2, "so is the return")

    def test_a_relay_that_stops_answering_is_noticed_and_the_next_one_used(self):
        """A relay frozen once it took two hosts in: one with that relay alone,
        one with a working relay after it. Within 20 s each host logs the relay
        as lost; the first then refuses pair and invite naming it, the second
        pairs through the working relay, and a device enrolls."""
        folder = os.path.join(self.tmp, "relay")
        os.mkdir(folder)
        hung = Relay(folder)
        self.relays.append(hung)
        other_folder = os.path.join(self.tmp, "other")
        os.mkdir(other_folder)
        other = Relay(other_folder)
        self.relays.append(other)
        env = dict(self.env, SSL_CERT_FILE=hung.authority)
        # The two relays' authorities differ: the second host trusts both.
        both = os.path.join(self.tmp, "both.pem")
        with open(both, "w") as f:
            for authority in (hung.authority, other.authority):
                with open(authority) as one:
                    f.write(one.read())
        both_env = dict(self.env, SSL_CERT_FILE=both)
        alone, alone_env = self.fresh_host({"relay_mode": "private", "relay_urls": [hung.url]}, env)
        backed, backed_env = self.fresh_host({"relay_mode": "private", "relay_urls": [hung.url, other.url]}, both_env)
        for host in (alone, backed):
            host.wait_output(b"remote relay reached")
            self.assertIn(hung.url, [l for l in host.out.decode().splitlines() if "remote relay reached" in l][0])
        first = self.owner(["pair", "--name", "Before"], alone_env)
        self.assertEqual(invitation_relays(first["invitation"]), [hung.url])

        hung.freeze()
        frozen = time.monotonic()
        for host in (alone, backed):
            host.wait_output(b"remote relay lost")
            self.assertLess(time.monotonic() - frozen, 20)
            line = [l for l in host.out.decode().splitlines() if "remote relay lost" in l][0]
            self.assertIn("relay %s: no answer within 15 s" % hung.url, line)

        # The host was in: the relay stopped answering, nothing is starting.
        refusal = "Remote connection lost: the relay stopped answering: relay %s: no answer within 15 s" % hung.url
        status, out, err = run(["pair", "--name", "After"], alone_env)
        self.assertEqual(status, 1, out)
        self.assertIn(refusal, out + err)
        self.assertNotIn("still starting", out + err)
        invite = json.dumps({"operation": "invite", "device": first["device_id"]}).encode()
        p = subprocess.run([serve_test.PROGRAM, "owner"], input=invite, capture_output=True, env=alone_env,
                           timeout=serve_test.DEADLINE)
        self.assertIn(refusal, p.stdout.decode())

        reply = self.owner(["pair", "--name", "Tablet"], backed_env)
        self.assertLess(time.monotonic() - frozen, 30)
        # The relay that holds the host first, then the rest of the set.
        self.assertEqual(invitation_relays(reply["invitation"]), [other.url, hung.url])
        tablet = self.enrolled(reply, "Tablet", "My Mac", ["--relay"], both_env)
        tablet.kill()
        hung.thaw()
        for host in (alone, backed):
            _, out, _ = host.stop(signal.SIGTERM)
            self.assertEqual(out.count("remote relay lost"), 1, "the loss is logged once")

    def test_a_dead_first_relay_holds_no_working_one_up(self):
        """Fresh hosts whose first relay never answers (a full backlog, or a
        relay that accepts and stays silent) and whose second works: pair and
        bootstrap name the working relay at once, and the log names the dead
        one once."""
        folder = os.path.join(self.tmp, "relay")
        os.mkdir(folder)
        relay = Relay(folder)
        self.relays.append(relay)
        env = dict(self.env, SSL_CERT_FILE=relay.authority)
        hole, sockets = black_hole()
        for s in sockets:
            self.addCleanup(s.close)
        silent = subprocess.Popen([RELAY, "silent"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE)
        self.addCleanup(lambda: silent.communicate(b"", timeout=serve_test.DEADLINE))
        quiet = "https://127.0.0.1:%s/" % silent.stdout.readline().decode().split()[1]
        for case, dead in (("black hole", hole), ("silent relay", quiet)):
            with self.subTest(case=case):
                began = time.monotonic()
                host, owner_env = self.fresh_host({"relay_mode": "private", "relay_urls": [dead, relay.url]}, env)
                reply = self.owner(["pair", "--name", "Tablet"], owner_env)
                self.assertLess(time.monotonic() - began, 3)
                self.assertEqual(invitation_relays(reply["invitation"]), [relay.url, dead])
                reply = self.owner(["bootstrap", "--name", "First", "--device-name", "Phone"], owner_env)
                self.assertLess(time.monotonic() - began, 4)
                self.assertEqual(invitation_relays(reply["invitation"]), [relay.url, dead])
                phone = self.enrolled(reply, "Phone", "First", ["--relay"], env)
                host.wait_output(b"remote relay unreachable")
                phone.kill()
                _, out, _ = host.stop(signal.SIGTERM)
                lines = [l for l in out.splitlines() if "remote relay unreachable" in l]
                self.assertEqual(len(lines), 1, lines)
                self.assertIn(dead, lines[0])
                self.assertNotIn("remote relay lost", out)

    def test_pairs_started_together_each_get_their_turn(self):
        host, owner_env = self.fresh_host({"relay_mode": "direct", "bind_addresses": ["127.0.0.1:0"]}, self.env)
        pairs = [subprocess.Popen([serve_test.PROGRAM, "pair", "--name", "d%d" % n], stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE, env=owner_env) for n in range(5)]
        replies = []
        for p in pairs:
            out, err = p.communicate(timeout=serve_test.DEADLINE)
            self.assertEqual((p.returncode, err), (0, b""), out)
            replies.append(json.loads(out))
        self.assertEqual(len({r["invitation"] for r in replies}), 5)
        for n, reply in enumerate(replies):
            device = self.enrolled(reply, "d%d" % n, "My Mac", [], self.env)
            device.kill()
        self.assertEqual(sorted(d["name"] for d in self.snapshot(owner_env)["devices"]), ["d%d" % n for n in range(5)])
        host.stop(signal.SIGTERM)

    def test_a_host_stopped_during_a_bootstrap_keeps_its_machine_name(self):
        """SIGTERM while a fresh host's bootstrap waits for the binding its
        new name brings (the relay answers it late): the withdrawal is logged,
        and after the restart the machine is named as before."""
        relay, gate, host, owner_env = self.gated_relay_host()
        data = owner_env["ZINTU_DATA_DIR"]
        gate.hold = 5
        came = gate.came
        p = subprocess.Popen([serve_test.PROGRAM, "bootstrap", "--name", "First", "--device-name", "Phone"],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=owner_env)
        self.addCleanup(p.kill)
        serve_test.wait_for(lambda: gate.came > came)
        self.assertIsNone(p.poll(), "the bootstrap waits for the relay")
        _, out, _ = host.stop(signal.SIGTERM)
        self.assertIn("A bootstrap was withdrawn", out)
        p.communicate(timeout=serve_test.DEADLINE)

        gate.hold = None
        again = Serving(["serve", "--root", data], dict(self.env, SSL_CERT_FILE=relay.authority))
        self.hosts.append(again)
        again.wait_output(b"remote relay reached")
        with open(os.path.join(data, "remote", "config.json")) as f:
            self.assertEqual(json.load(f).get("host_name", "My Mac"), "My Mac")
        self.assertNotIn("First", self.desktop_names(owner_env).values())
        reply = self.owner(["pair", "--name", "Tablet"], owner_env)
        self.enrolled(reply, "Tablet", "My Mac", ["--relay"], dict(self.env, SSL_CERT_FILE=relay.authority)).kill()
        again.stop(signal.SIGTERM)

    def test_a_host_killed_during_a_bootstrap_is_said_to_have_ended(self):
        """SIGKILL while a bootstrap waits for its relay: the client says the
        host ended before it answered."""
        relay, gate, host, owner_env = self.gated_relay_host()
        gate.hold = 5
        came = gate.came
        p = subprocess.Popen([serve_test.PROGRAM, "bootstrap", "--name", "First"], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, env=owner_env)
        self.addCleanup(p.kill)
        serve_test.wait_for(lambda: gate.came > came)
        self.assertIsNone(p.poll(), "the bootstrap waits for the relay")
        host.kill()
        out, err = p.communicate(timeout=serve_test.DEADLINE)
        self.assertEqual((p.returncode, out, err), (1, b"", b"Error: Zintu host ended before it answered\n"))

    def test_a_silent_relay_is_named_within_two_seconds(self):
        silent = subprocess.Popen([RELAY, "silent"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE)
        self.addCleanup(lambda: silent.communicate(b"", timeout=serve_test.DEADLINE))
        url = "https://127.0.0.1:%s/" % silent.stdout.readline().decode().split()[1]
        host, owner_env = self.fresh_host({"relay_mode": "private", "relay_urls": [url]}, self.env)
        began = time.monotonic()
        status, out, err = run(["pair", "--name", "Tablet"], owner_env)
        self.assertLess(time.monotonic() - began, 3)
        self.assertEqual(status, 1, out)
        self.assertIn("Remote connection is still starting: relay %s: " % url, out + err)
        self.assertIn("no answer within 2 s so far", out + err)
        host.stop(signal.SIGTERM)

    def test_a_host_without_transport_settings_says_what_remote_access_needs(self):
        self.count += 1
        data = os.path.join(self.tmp, "host-%d" % self.count)
        host = Serving(["serve", "--root", data], self.env)
        self.hosts.append(host)
        host.wait_serving()
        status, out, err = run(["pair", "--name", "Tablet"], dict(self.env, ZINTU_DATA_DIR=data))
        self.assertEqual(status, 1, out)
        self.assertIn("Remote connection is still starting: no relay is configured (the relay URL is a placeholder "
                      "under .invalid); remote access needs a reachable relay or relay_mode \"direct\" in "
                      "remote/transport.json", out + err)

    def test_the_documented_road_pairs_devices(self):
        """The command blocks of docs/remote-access.md's "The whole road on one
        machine", run as they stand in one shell, with the built programs on
        PATH in place of the first block's folders."""
        with open(DOC) as f:
            text = f.read()
        section = text.split("\n## The whole road on one machine\n", 1)[1].split("\n## ", 1)[0]
        blocks = [b.split("\n", 1)[1] for b in section.split("```")[1::2] if b.startswith("sh\n")]
        path, rest = blocks[0], blocks[1:]
        for program, folder in ((serve_test.PROGRAM, "$PWD/build/zintu-host:"), (RELAY, "$PWD/build/zintu-remote/p2p:"),
                                (serve_test.DEVICE, "$PWD/build-test/zintu-remote/protocol:")):
            self.assertIn(folder, path)
            self.assertTrue(os.path.dirname(os.path.abspath(program)).endswith("/" + folder.split("/", 2)[2][:-1]),
                            (program, folder))
        env = dict(self.env, TMPDIR=self.tmp, PATH=":".join(os.path.dirname(os.path.abspath(p)) for p in
                                           (serve_test.PROGRAM, RELAY, serve_test.DEVICE)) + ":" + self.env["PATH"])
        # What the blocks start ends with the shell, whether they all ran or not.
        script = "trap 'kill $lab $studio $phone $tablet 2>/dev/null || true; exec 3>&-; wait' EXIT\n" + "\n".join(rest)
        p = subprocess.run(["bash", "-e", "-c", script], capture_output=True, env=env, timeout=300, cwd=self.tmp)
        self.assertEqual(p.returncode, 0, p.stderr.decode())
        lines = p.stdout.decode().splitlines()
        self.assertEqual(len(lines), 9, lines)
        self.assertEqual(lines[0], '{"revoked":true}')
        for seen, name, end in ((lines[1:5], "Lab", "closed peer 2 device revoked"),
                                (lines[5:9], "My Mac", "closed peer 4 host shutdown")):
            self.assertTrue(seen[0].startswith("enrolled "), seen)
            self.assertEqual(seen[1], "welcome %s %s" % (seen[0].split(" ")[1], name))
            self.assertTrue(seen[2].startswith("snapshot "), seen)
            self.assertEqual(seen[3], end)


if __name__ == "__main__":
    serve_test.PROGRAM = sys.argv.pop(1)
    serve_test.DEVICE = sys.argv.pop(1)
    RELAY = sys.argv.pop(1)
    unittest.main()
