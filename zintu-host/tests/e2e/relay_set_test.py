#!/usr/bin/env python3
"""A host with two loopback relays (zintu-p2p-relay) and the test device as
a paired phone: the phone reaches the host through whichever relay of the set
the host is on, whatever relay it paired through, when the first relay hangs
and comes back, after a restart while it is down, and when the host goes back
to it; a device whose relays lead nowhere names them. And a relay of the
version before the keep-alive (a proxy in front of a relay that drops the
pings): named once, and the host stays on it."""

import asyncio
import json
import os
import selectors
import signal
import ssl
import sys
import threading
import time
import unittest

import pairing_test
import serve_test
from pairing_test import Relay, invitation_relays, write_private
from serve_test import Serving, environment, run

# What a device may take to reach the host once its relay is back or the
# host has moved (the relays' hold and the device's tries).
WITHIN = 30


class Phone:
    """A paired test device that keeps its enrollment in a file and connects
    again with it later."""

    def __init__(self, test, reply, name, env):
        self.file = os.path.join(test.tmp, name + ".enrollment")
        self.env = env
        self.test = test
        self.device_id = reply["device_id"]
        device = serve_test.Device(reply["invitation"], name, "--relay", "--keep", self.file, env=env)
        test.devices.append(device)
        test.assertEqual(device.line(), "enrolled " + self.device_id)
        test.assertTrue(device.line().startswith("welcome " + self.device_id))
        test.assertTrue(device.line().startswith("snapshot "))
        device.kill()

    def again(self):
        """Connects as the paired device: welcomed, its time taken returned."""
        began = time.monotonic()
        device = serve_test.Device("--again", self.file, "--relay", env=self.env)
        self.test.devices.append(device)
        self.test.assertTrue(device.line().startswith("welcome " + self.device_id))
        took = time.monotonic() - began
        self.test.assertTrue(device.line().startswith("snapshot "))
        device.kill()
        return took

    def fails(self):
        """Connects as the paired device and fails: its error text."""
        device = serve_test.Device("--again", self.file, "--relay", env=self.env)
        self.test.devices.append(device)
        status, out, err = device.wait()
        self.test.assertEqual((status, out), (1, ""), err)
        return err


def output_for(host, text, seconds):
    """Reads the host's output for `seconds`, or until `text` is in it: the
    output so far."""
    end = time.monotonic() + seconds
    with selectors.DefaultSelector() as sel:
        sel.register(host.proc.stdout, selectors.EVENT_READ)
        while text not in host.out and time.monotonic() < end:
            if sel.select(max(0, end - time.monotonic())):
                chunk = os.read(host.proc.stdout.fileno(), 65536)
                if not chunk:
                    break
                host.out += chunk
    return host.out


class PinglessProxy:
    """A relay of the version before the keep-alive, as a TLS proxy in front
    of a relay: it carries every frame both ways but drops the pings the
    clients send, so none is ever answered."""

    PING = 7

    def __init__(self, relay):
        self.relay = relay
        self.dropped = 0
        self.loop = asyncio.new_event_loop()
        started = threading.Event()
        self.thread = threading.Thread(target=self._run, args=(started,), daemon=True)
        self.thread.start()
        started.wait()
        self.url = "https://127.0.0.1:%d/" % self.port

    def _run(self, started):
        asyncio.set_event_loop(self.loop)
        served = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        served.load_cert_chain(os.path.join(self.relay.folder, "relay.pem"), os.path.join(self.relay.folder, "relay.key"))
        self.server = self.loop.run_until_complete(asyncio.start_server(self._carry, "127.0.0.1", 0, ssl=served))
        self.port = self.server.sockets[0].getsockname()[1]
        started.set()
        self.loop.run_forever()

    async def _carry(self, reader, writer):
        upstream = ssl.create_default_context(cafile=self.relay.authority)
        try:
            up_reader, up_writer = await asyncio.open_connection("127.0.0.1", int(self.relay.port), ssl=upstream)
        except OSError:
            writer.close()
            return

        async def frames_up():
            try:
                while True:
                    head = await reader.readexactly(5)
                    payload = await reader.readexactly(int.from_bytes(head[1:], "big"))
                    if head[0] == self.PING:
                        self.dropped += 1
                        continue
                    up_writer.write(head + payload)
                    await up_writer.drain()
            except (OSError, asyncio.IncompleteReadError, ssl.SSLError):
                pass
            up_writer.close()

        async def bytes_down():
            try:
                while True:
                    data = await up_reader.read(65536)
                    if not data:
                        break
                    writer.write(data)
                    await writer.drain()
            except (OSError, ssl.SSLError):
                pass
            writer.close()

        await asyncio.gather(frames_up(), bytes_down())

    def stop(self):
        self.loop.call_soon_threadsafe(self.server.close)
        self.loop.call_soon_threadsafe(self.loop.stop)
        self.thread.join(timeout=serve_test.DEADLINE)


class RelaySetTest(pairing_test.HostsAndRelays):
    def setUp(self):
        super().setUp()
        a, b = self.relay("a"), self.relay("b")
        # The two relays' authorities, trusted by the host and the devices.
        bundle = os.path.join(self.tmp, "authorities.pem")
        with open(bundle, "w") as f:
            for relay in (a, b):
                with open(relay.authority) as one:
                    f.write(one.read())
        self.env = environment(self.tmp, SSL_CERT_FILE=bundle)
        self.a, self.b = a, b

    def relay(self, name):
        folder = os.path.join(self.tmp, name)
        os.mkdir(folder)
        relay = Relay(folder)
        self.relays.append(relay)
        return relay

    def host(self, urls, data=None):
        """A host serving with the relays at `urls` as its private relay set
        (on a fresh data directory unless `data`), and its owner environment."""
        if data is None:
            data = os.path.join(self.tmp, "host")
            os.makedirs(os.path.join(data, "remote"), 0o700)
            write_private(os.path.join(data, "remote", "transport.json"),
                          json.dumps({"relay_mode": "private", "relay_urls": urls}))
        host = Serving(["serve", "--root", data], self.env)
        self.hosts.append(host)
        host.wait_serving()
        return host, dict(self.env, ZINTU_DATA_DIR=data)

    def pair(self, name, owner_env):
        status, out, err = run(["pair", "--name", name], owner_env)
        self.assertEqual((status, err), (0, ""), out)
        return json.loads(out)

    def reached_through(self, host, count):
        """The relay the host's `count`th "remote relay reached" names."""
        host.wait_output(b"remote relay reached", count)
        line = [l for l in host.out.decode().splitlines() if "remote relay reached" in l][count - 1]
        return line.split("relay=", 1)[1].split()[0].strip('"')

    def test_a_device_paired_through_the_first_relay_reaches_the_host_on_the_second(self):
        """[A, B], the host in through A, a phone paired through A and an
        invitation made then; A hangs until the host is on B, then comes
        back: the phone and the invitation reach the host, B still up."""
        host, owner_env = self.host([self.a.url, self.b.url])
        self.assertEqual(self.reached_through(host, 1), self.a.url)
        phone = Phone(self, self.pair("Phone", owner_env), "Phone", self.env)
        waiting = self.pair("Tablet", owner_env)
        self.assertEqual(invitation_relays(waiting["invitation"]), [self.a.url, self.b.url],
                         "every relay of the set, the host's first")

        self.a.freeze()
        host.wait_output(b"remote relay lost")
        self.assertEqual(self.reached_through(host, 2), self.b.url)
        moved = self.pair("Watch", owner_env)
        self.assertEqual(invitation_relays(moved["invitation"]), [self.b.url, self.a.url])
        Phone(self, moved, "Watch", self.env)
        # The phone while A hangs: A costs it a second, B leads to the host.
        self.assertLess(phone.again(), WITHIN)

        self.a.thaw()
        thawed = time.monotonic()
        phone.again()
        tablet = serve_test.Device(waiting["invitation"], "Tablet", "--relay", env=self.env)
        self.devices.append(tablet)
        self.assertEqual(tablet.line(), "enrolled " + waiting["device_id"])
        self.assertTrue(tablet.line().startswith("welcome " + waiting["device_id"]))
        self.assertLess(time.monotonic() - thawed, WITHIN)
        self.assertIsNone(self.b.proc.poll(), "B is still up")
        _, out, _ = host.stop(signal.SIGTERM)
        self.assertEqual(out.count("remote relay reached"), 2, "the host stayed on B")

    def test_a_host_restarted_while_its_first_relay_is_down_keeps_its_devices(self):
        """A phone paired through A; the host restarted while A is down
        comes up on B, a tablet pairs through B, A starts again on its port:
        the phone reaches the host; B then ends, the host goes back to A,
        and the tablet reaches it there. With the host stopped, the phone
        fails naming both relays."""
        host, owner_env = self.host([self.a.url, self.b.url])
        self.assertEqual(self.reached_through(host, 1), self.a.url)
        phone = Phone(self, self.pair("Phone", owner_env), "Phone", self.env)
        host.stop(signal.SIGTERM)
        self.a.stop()

        host, owner_env = self.host([self.a.url, self.b.url], owner_env["ZINTU_DATA_DIR"])
        self.assertEqual(self.reached_through(host, 1), self.b.url)
        tablet = Phone(self, self.pair("Tablet", owner_env), "Tablet", self.env)
        self.a.start(self.a.port)
        back = time.monotonic()
        phone.again()
        self.assertLess(time.monotonic() - back, WITHIN)

        self.b.stop()
        host.wait_output(b"remote relay lost")
        self.assertEqual(self.reached_through(host, 2), self.a.url)
        self.assertLess(tablet.again(), WITHIN, "the host back on A keeps the device paired through B")

        host.stop(signal.SIGTERM)
        self.b.start(self.b.port)
        said = phone.fails()
        for relay in (self.a, self.b):
            self.assertIn("no answer from the host through relay %s" % relay.url, said)

    def test_a_relay_that_answers_no_ping_is_named_once_and_kept(self):
        """A relay that carries everything but the pings, an idle host, a
        minute: one line names it too old for the keep-alive, the host is
        never let go; pair and a device work."""
        proxy = PinglessProxy(self.a)
        self.addCleanup(proxy.stop)
        host, owner_env = self.host([proxy.url])
        host.wait_output(b"remote relay too old for the keep-alive")
        line = [l for l in host.out.decode().splitlines() if "too old for the keep-alive" in l][0]
        self.assertIn(proxy.url, line)
        self.assertIn("update zintu-p2p-relay", line)
        self.assertGreater(proxy.dropped, 0)
        # Idle for a minute, more than three times the keep-alive's bound: a
        # loss ends the watch at once.
        self.assertNotIn(b"remote relay lost", output_for(host, b"remote relay lost", 60))
        self.assertIsNone(host.proc.poll(), "the host still serves")
        phone = Phone(self, self.pair("Phone", owner_env), "Phone", self.env)
        phone.again()
        _, out, _ = host.stop(signal.SIGTERM)
        self.assertEqual(out.count("too old for the keep-alive"), 1, out)
        self.assertNotIn("remote relay lost", out)
        self.assertEqual(out.count("remote relay reached"), 1, out)

    def test_devices_that_go_away_leave_a_relay_that_answers_no_ping_kept(self):
        """The same relay, the host's only one: a phone killed after its
        snapshot; 33 s on a tablet stopped (as one asleep) after its snapshot
        and the phone back and killed again. What the host sends to the
        devices that went away goes unanswered, yet the relay still carries
        the host's own echo: it is never let go, and each device is
        welcomed."""
        proxy = PinglessProxy(self.a)
        self.addCleanup(proxy.stop)
        host, owner_env = self.host([proxy.url])
        host.wait_output(b"remote relay too old for the keep-alive")
        phone = Phone(self, self.pair("Phone", owner_env), "Phone", self.env)
        self.assertNotIn(b"remote relay lost", output_for(host, b"remote relay lost", 33))
        reply = self.pair("Tablet", owner_env)
        tablet = serve_test.Device(reply["invitation"], "Tablet", "--relay", env=self.env)
        self.devices.append(tablet)
        self.assertEqual(tablet.line(), "enrolled " + reply["device_id"])
        self.assertTrue(tablet.line().startswith("welcome " + reply["device_id"]))
        self.assertTrue(tablet.line().startswith("snapshot "))
        os.kill(tablet.proc.pid, signal.SIGSTOP)
        phone.again()
        self.assertNotIn(b"remote relay lost", output_for(host, b"remote relay lost", 33))
        _, out, _ = host.stop(signal.SIGTERM)
        self.assertEqual(out.count("too old for the keep-alive"), 1, out)
        self.assertNotIn("remote relay lost", out)
        self.assertEqual(out.count("remote relay reached"), 1, out)

    def test_a_relay_that_answers_no_ping_and_hangs_is_let_go(self):
        """The relay behind it frozen while a device holds its session: its
        traffic and the host's echo go unanswered, and the host lets it go."""
        proxy = PinglessProxy(self.a)
        self.addCleanup(proxy.stop)
        host, owner_env = self.host([proxy.url])
        host.wait_output(b"remote relay too old for the keep-alive")
        reply = self.pair("Phone", owner_env)
        phone = serve_test.Device(reply["invitation"], "Phone", "--relay", env=self.env)
        self.devices.append(phone)
        self.assertEqual(phone.line(), "enrolled " + reply["device_id"])
        self.assertTrue(phone.line().startswith("welcome " + reply["device_id"]))
        self.a.freeze()
        out = output_for(host, b"remote relay lost", 60)
        self.assertIn(b"remote relay lost", out)
        self.assertIn(("no answer within 15 s").encode(), out)


if __name__ == "__main__":
    serve_test.PROGRAM = sys.argv.pop(1)
    serve_test.DEVICE = sys.argv.pop(1)
    pairing_test.RELAY = sys.argv.pop(1)
    unittest.main()
