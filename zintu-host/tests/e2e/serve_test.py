#!/usr/bin/env python3
"""Runs the built zintu-host serve: data directory, instance lock, event
store, recovery gate refusals and shutdown on SIGTERM and SIGINT; and
reset-restored-access on real data directories."""

import errno
import json
import os
import select
import shlex
import selectors
import signal
import stat
import subprocess
import sys
import tempfile
import time
import unittest
import uuid

import control_test

PROGRAM = None
DEVICE = None  # zintu-test-device: a paired device as a program
DEADLINE = 60  # seconds; generous for sanitizer builds on a loaded machine


def environment(home, **extra):
    env = {k: v for k, v in os.environ.items() if k not in ("ZINTU_DATA_DIR", "ZINTU_LOG", "NO_COLOR")}
    env["HOME"] = home
    env.update(extra)
    return env


class Serving:
    """One `zintu-host serve` process, started and waited for."""

    def __init__(self, args, env, **as_user):
        self.proc = subprocess.Popen([PROGRAM, *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env,
                                     **as_user)
        self.out = b""

    def wait_serving(self):
        self.wait_output(b"Zintu host is serving")

    def wait_output(self, text, count=1):
        """Reads the host's output until `text` is in it `count` times."""
        sel = selectors.DefaultSelector()
        sel.register(self.proc.stdout, selectors.EVENT_READ)
        end = time.monotonic() + DEADLINE
        while self.out.count(text) < count:
            left = end - time.monotonic()
            if left <= 0 or self.proc.poll() is not None and not sel.select(0):
                raise AssertionError("host did not print %r: %r %r" % (text, self.out, self.proc.stderr.read()))
            if sel.select(left):
                chunk = os.read(self.proc.stdout.fileno(), 65536)
                if not chunk and self.proc.poll() is not None:
                    continue
                self.out += chunk
        sel.close()

    def stop(self, signum):
        self.proc.send_signal(signum)
        rest, err = self.proc.communicate(timeout=DEADLINE)
        self.out += rest
        return self.proc.returncode, self.out.decode(), err.decode()

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.communicate()


class Device:
    """One zintu-test-device: enrolls with an invitation, holds a session
    and prints what happens, one line per step."""

    def __init__(self, invitation, name, *options, env=None):
        self.proc = subprocess.Popen([DEVICE, invitation, name, *options], stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, env=env)
        self.pending = b""

    def line(self):
        end = time.monotonic() + DEADLINE
        while b"\n" not in self.pending:
            left = end - time.monotonic()
            if left <= 0:
                raise AssertionError("device said nothing more: %r" % self.pending)
            ready, _, _ = select.select([self.proc.stdout], [], [], left)
            chunk = os.read(self.proc.stdout.fileno(), 65536) if ready else b""
            if ready and not chunk:
                self.proc.wait(timeout=DEADLINE)
                raise AssertionError("device ended (%d): %r %r" % (self.proc.returncode, self.pending,
                                                                   self.proc.stderr.read()))
            self.pending += chunk
        line, self.pending = self.pending.split(b"\n", 1)
        return line.decode()

    def wait(self):
        rest, err = self.proc.communicate(timeout=DEADLINE)
        return self.proc.returncode, (self.pending + rest).decode(), err.decode()

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.communicate()


def run(args, env, **as_user):
    p = subprocess.run([PROGRAM, *args], capture_output=True, env=env, timeout=DEADLINE, **as_user)
    return p.returncode, p.stdout.decode(), p.stderr.decode()


def run_with_input(args, env, text, **as_user):
    p = subprocess.run([PROGRAM, *args], capture_output=True, env=env, timeout=DEADLINE, input=text.encode(),
                       **as_user)
    return p.returncode, p.stdout.decode(), p.stderr.decode()


# Another user, as whom root runs the program (with no groups of root's).
NOBODY = {"user": 65534, "group": 65534, "extra_groups": []}


def runs_as_nobody():
    """Whether user 65534 may run the built program (its folders may be closed to it)."""
    try:
        return run(["version"], environment("/"), **NOBODY)[0] == 0
    except (OSError, subprocess.SubprocessError):
        return False


def wait_for(condition):
    end = time.monotonic() + DEADLINE
    while not condition():
        if time.monotonic() > end:
            raise AssertionError("condition not met in time")
        time.sleep(0.001)


def mode(path):
    return stat.S_IMODE(os.lstat(path).st_mode)


class ServeTest(unittest.TestCase):
    def setUp(self):
        self._tmp = tempfile.TemporaryDirectory()
        self.tmp = self._tmp.name
        self.env = environment(self.tmp)
        self.hosts = []
        self.devices = []

    def tearDown(self):
        for h in self.hosts + self.devices:
            h.kill()
        self._tmp.cleanup()

    def serve(self, args, env=None):
        h = Serving(args, env or self.env)
        self.hosts.append(h)
        h.wait_serving()
        return h

    def test_lock_and_sigterm(self):
        data = os.path.join(self.tmp, "a", "b", "data")
        host = self.serve(["serve", "--root", data])
        self.assertEqual(mode(data), 0o700)
        self.assertTrue(stat.S_ISREG(os.lstat(os.path.join(data, "instance.lock")).st_mode))
        with open(os.path.join(data, "zintu.sqlite3"), "rb") as db:
            self.assertEqual(db.read(16), b"SQLite format 3\x00", "the event store is open in the data directory")

        control = os.path.join(data, "control.json")
        self.assertEqual(mode(control), 0o600)
        with open(control, "rb") as f:
            published = f.read()
        driver = os.path.join(data, "computer-driver")
        self.assertTrue(stat.S_ISDIR(os.lstat(driver).st_mode))
        self.assertEqual(mode(driver), 0o700)

        busy = "Error: Another Zintu instance is already using this data directory\n"
        self.assertEqual(run(["serve", "--root", data], self.env), (1, "", busy))
        link = os.path.join(self.tmp, "link")
        os.symlink(data, link)
        self.assertEqual(run(["serve", "--data-dir", link], self.env), (1, "", busy))
        with open(control, "rb") as f:
            self.assertEqual(f.read(), published, "a refused serve leaves the running host's control file alone")

        status, out, err = host.stop(signal.SIGTERM)
        self.assertEqual((status, err), (0, ""))
        self.assertIn("Zintu host stopped", out)
        self.assertNotIn("\x1b", out, "no colour when output is not a terminal")

        # The lock went with the process; the store opens again.
        again = self.serve(["serve", "--root", link])
        self.assertEqual(again.stop(signal.SIGINT)[0], 0)

    def test_the_remote_service_runs_with_the_host(self):
        data = os.path.join(self.tmp, "data")
        transport = os.path.join(data, "remote", "transport.json")
        os.makedirs(os.path.dirname(transport), 0o700)
        with open(transport, "w") as f:
            f.write('{"relay_mode":"private","relay_urls":[]}')
        status, out, err = run(["serve", "--root", data], self.env)
        self.assertEqual((status, out), (1, ""))
        self.assertEqual(err.splitlines()[0], "Error: Invalid remote transport configuration at %s" % transport)
        self.assertIn("private mode requires 1 to 8 relay_urls", err, "the cause is shown")

        # Bound directly: a stop while the host still dials a relay can
        # outlast the service's stop bound.
        with open(transport, "w") as f:
            f.write('{"relay_mode":"direct","bind_addresses":["127.0.0.1:0"]}')
        host = self.serve(["serve", "--root", data])

        wait_for(lambda: "zintu-remote" in control_test.thread_names(host.proc.pid))
        status, out, err = host.stop(signal.SIGTERM)
        self.assertEqual((status, err), (0, ""))
        self.assertIn("Zintu host stopped", out)

    def test_hosting_binds_the_host_directly_and_sigterm_takes_it_down(self):
        data = os.path.join(self.tmp, "data")
        os.makedirs(os.path.join(data, "remote"), 0o700)
        with open(os.path.join(data, "remote", "transport.json"), "w") as f:
            f.write('{"relay_mode":"direct","bind_addresses":["127.0.0.1:0"]}')
        # An earlier run left hosting off: serve switches it on all the same.
        config = os.path.join(data, "remote", "config.json")
        with open(os.open(config, os.O_WRONLY | os.O_CREAT, 0o600), "w") as f:
            f.write('{"enabled":false,"allow_settings_view":false,"enrollment":null,"device_identity":"legacy",'
                    '"host_name":"My Mac","attachment_folders":{}}')

        def hosting_saved_on():
            with open(config) as f:
                return json.load(f)["enabled"]

        host = self.serve(["serve", "--root", data])
        wait_for(hosting_saved_on)
        status, out, err = run(["identity", "--root", data], self.env)
        self.assertEqual((status, err), (0, ""))
        key = json.loads(out)["host_key"]
        status, out, err = host.stop(signal.SIGTERM)
        self.assertEqual((status, err), (0, ""))
        self.assertIn("remote host bound key=%s" % key, out, "hosting was on at start and bound once")
        self.assertEqual(out.count("remote host bound"), 1)
        self.assertIn("Zintu host stopped", out)
        self.assertTrue(hosting_saved_on())

    def test_a_paired_device_is_revoked_and_a_stop_ends_its_session(self):
        data = os.path.join(self.tmp, "data")
        os.makedirs(os.path.join(data, "remote"), 0o700)
        with open(os.path.join(data, "remote", "transport.json"), "w") as f:
            f.write('{"relay_mode":"direct","bind_addresses":["127.0.0.1:0"]}')
        host = self.serve(["serve", "--root", data])
        owner_env = dict(self.env, ZINTU_DATA_DIR=data)

        def pair(name):
            # The reply comes once the relay counts as reached (in direct
            # mode: once bound), with the host key the status shows.
            status, out, err = run(["pair", "--name", name], owner_env)
            self.assertEqual((status, err), (0, ""))
            reply = json.loads(out)
            self.assertIsInstance(reply.get("invitation"), str, reply)
            return reply

        def holding(reply, name):
            device = Device(reply["invitation"], name)
            self.devices.append(device)
            self.assertEqual(device.line(), "enrolled " + reply["device_id"])
            self.assertTrue(device.line().startswith("welcome %s " % reply["device_id"]))
            word, revision, desktops = device.line().split(" ")
            self.assertEqual(word, "snapshot")
            self.assertGreaterEqual(int(desktops), 1, "the device sees the host's desktops")
            return device

        tablet = pair("Tablet")
        status, out, err = run(["identity"], owner_env)
        self.assertEqual(tablet["host_key"], json.loads(out)["host_key"])
        device = holding(tablet, "Tablet")

        # Revoked by the owner: the session ends with code 2.
        request = json.dumps({"operation": "revoke", "device": tablet["device_id"]}).encode()
        p = subprocess.run([PROGRAM, "owner"], input=request, capture_output=True, env=owner_env, timeout=DEADLINE)
        self.assertEqual((p.returncode, p.stderr, json.loads(p.stdout)), (0, b"", {"revoked": True}))
        self.assertEqual(device.line(), "closed peer 2 device revoked")
        self.assertEqual(device.wait(), (0, "", ""))

        # A stop closes a held session with code 4 and the program ends.
        phone = holding(pair("Phone"), "Phone")
        status, out, err = host.stop(signal.SIGTERM)
        self.assertEqual((status, err), (0, ""))
        self.assertEqual(phone.line(), "closed peer 4 host shutdown")
        self.assertEqual(phone.wait(), (0, "", ""))
        self.assertIn("Zintu host stopped", out)
        self.assertEqual(out.count("session closed"), 2, out)

    def test_a_linked_driver_directory_stops_serve(self):
        data = os.path.join(self.tmp, "data")
        elsewhere = os.path.join(self.tmp, "elsewhere")
        os.makedirs(data, 0o700)
        os.mkdir(elsewhere, 0o700)
        os.symlink(elsewhere, os.path.join(data, "computer-driver"))
        self.assertEqual(run(["serve", "--root", data], self.env), (1, "", "Error: Invalid driver directory\n"))

    def test_a_stop_during_start_up_ends_the_host_cleanly(self):
        # Whichever step of start-up a SIGTERM meets, the host stops with status 0.
        for marker in ("instance.lock", "zintu.sqlite3", "control.json"):
            for attempt in range(5):
                data = os.path.join(self.tmp, "early-%s-%d" % (marker, attempt))
                host = Serving(["serve", "--root", data], self.env)
                self.hosts.append(host)
                wait_for(lambda: os.path.exists(os.path.join(data, marker)) or host.proc.poll() is not None)
                status, out, err = host.stop(signal.SIGTERM)
                self.assertEqual((status, err), (0, ""), (marker, attempt, out))

    def test_sigint_default_directory_and_existing_mode(self):
        data = os.path.join(self.tmp, "existing")
        os.mkdir(data, 0o755)
        os.chmod(data, 0o755)
        # No arguments means serve, here on ZINTU_DATA_DIR.
        host = self.serve([], environment(self.tmp, ZINTU_DATA_DIR=data))
        self.assertEqual(mode(data), 0o700)
        self.assertEqual(host.stop(signal.SIGINT)[0], 0)

        home_default = os.path.join(self.tmp, ".local", "share", "zintu")
        host = self.serve(["serve"])
        self.assertEqual(mode(home_default), 0o700)
        self.assertEqual(host.stop(signal.SIGTERM)[0], 0)

    def test_recovery_gate_refusals_create_nothing(self):
        recovery = os.path.join(self.tmp, "zintu-bootstrap", "recovery")
        os.makedirs(recovery)
        os.chmod(os.path.join(self.tmp, "zintu-bootstrap"), 0o700)
        os.chmod(recovery, 0o700)
        data = os.path.join(self.tmp, "data")
        ident = "0b7c3f2e-5a1d-4c8e-9f00-1234567890ab"

        self.assertEqual(run(["serve", "--root", data, "--activation", ident], self.env),
                         (1, "", "Error: Missing host recovery journal\n"))

        journal = os.path.join(recovery, "state.json")
        fd = os.open(journal, os.O_WRONLY | os.O_CREAT, 0o600)
        os.write(fd, ('{"id":"%s","version":1,"phase":"installing"}' % ident).encode())
        os.close(fd)
        status, out, err = run(["serve", "--root", data], self.env)
        self.assertEqual((status, err), (1, "Error: Host recovery must finish before starting\n"))
        self.assertFalse(os.path.exists(data))

    def test_version_usage_and_data_directory_resolution(self):
        version = "0.1.0+cloud.40"
        usage = "Error: Expected serve, bootstrap, pair, owner, identity, mcp, or ctl\n"
        no_home = {k: v for k, v in self.env.items() if k != "HOME"}
        cases = [
            (["version"], self.env, (0, "%s\n" % version, "")),
            (["--version"], self.env, (0, "%s\n" % version, "")),
            (["version", "x", "--json"], self.env, (2, "", "Error: unexpected word x\n\nUsage: zintu-host version [--json]\n\nOptions:\n  --root DIR, --data-dir DIR  the data directory\n  -h, --help                  print this help and exit\n")),
            (["--version", "--json"], self.env, (0, '{"protocol":1,"version":"%s"}\n' % version, "")),
            (["Serve"], self.env, (1, "", usage)),
            (["mcpx"], self.env, (1, "", usage)),
            (["version"], no_home, (1, "", "Error: The operating system did not provide a home directory\n")),
            # An empty HOME would put the data directory under the working directory.
            (["serve"], dict(no_home, HOME=""), (1, "", "Error: The operating system did not provide a home directory\n")),
        ]
        for args, env, want in cases:
            self.assertEqual(run(args, env), want, args)
        # An option before the subcommand is told where it goes, with the usage.
        status, out, err = run(["--root", self.tmp, "serve"], self.env)
        self.assertEqual((status, out), (2, ""))
        self.assertTrue(err.startswith("Error: options follow the subcommand, as in: zintu-host owner --root DIR\n\n"
                                       "Usage: zintu-host [SUBCOMMAND] [OPTIONS]\n"), err)

        # Asking for help prints the usage and starts nothing: no data directory appears.
        for args in (["--help"], ["-h"], ["serve", "--help"]):
            status, out, err = run(args, self.env)
            self.assertEqual((status, err), (0, ""), args)
            self.assertTrue(out.startswith("Usage: zintu-host"), out)
            self.assertIn("\n  reset-restored-access ", out)
        self.assertFalse(os.path.exists(os.path.join(self.tmp, ".local")))

        # The clients' help too, without reading standard input: it stays
        # open and the program still ends.
        for args, usage in ((["ctl", "--help"], "Usage: zintu-host ctl "),
                            (["ctl", "command", "--help"], "Usage: zintu-host ctl "),
                            (["ctl", "events", "--help"], "Usage: zintu-host ctl "),
                            (["mcp", "--help"], "Usage: zintu-host mcp ")):
            p = subprocess.Popen([PROGRAM, *args], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE, env=self.env)
            status = p.wait(timeout=DEADLINE)
            out, err = p.stdout.read().decode(), p.stderr.read().decode()
            p.stdin.close()
            p.stdout.close()
            p.stderr.close()
            self.assertEqual((status, err), (0, ""), args)
            self.assertTrue(out.startswith(usage), out)
        self.assertFalse(os.path.exists(os.path.join(self.tmp, ".local")))

        # Which directory serve resolved shows in its refusal of a file
        # where the data directory would be.
        def blocker(name):
            path = os.path.join(self.tmp, name)
            open(path, "w").close()
            return path

        root, data_dir, from_env = blocker("root"), blocker("data-dir"), blocker("from-env")
        home = os.path.join(self.tmp, "home")
        os.makedirs(os.path.join(home, ".local", "share"))
        default = blocker(os.path.join("home", ".local", "share", "zintu"))
        cases = [
            (["serve", "--data-dir", data_dir, "--root", root], self.env, root),
            (["serve", "--data-dir", data_dir], environment(self.tmp, ZINTU_DATA_DIR=from_env), data_dir),
        ]
        for args, env, used in cases:
            status, out, err = run(args, env)
            self.assertEqual((status, err), (1, "Error: The data directory %s is a file, not a directory; move it out "
                                                "of the way, or choose another data directory\n" % used), args)
        # An option without its value, an unknown option or a stray word is
        # refused with the usage before any directory is made.
        for args in (["serve", "--data-dir"], ["serve", "--root"], ["serve", "--bogus"], ["serve", "extra", "words"]):
            status, out, err = run(args, environment(os.path.join(self.tmp, "fresh")))
            self.assertEqual(status, 2, args)
            self.assertIn("\n\nUsage: zintu-host serve ", err)
        self.assertFalse(os.path.exists(os.path.join(self.tmp, "fresh")))

        # A word starting with "-" in a value's place is no value: nothing is
        # made under that name, and a help word there still asks for help.
        empty = os.path.join(self.tmp, "empty")
        os.mkdir(empty)
        for args, want in ((["serve", "--root", "--bogus"], (2, "Error: option --root needs a value\n\n")),
                           (["pair", "--name", "-x"], (2, "Error: option --name needs a value\n\n")),
                           (["serve", "--root", "--help"], (0, "Usage: zintu-host [SUBCOMMAND]")),
                           (["owner", "--root", "--help"], (0, "Usage: zintu-host [SUBCOMMAND]")),
                           (["identity", "--root", "-h"], (0, "Usage: zintu-host [SUBCOMMAND]"))):
            p = subprocess.run([PROGRAM, *args], capture_output=True, env=self.env, cwd=empty, input=b"{}",
                               timeout=DEADLINE)
            status, out, err = p.returncode, p.stdout.decode(), p.stderr.decode()
            self.assertEqual(status, want[0], args)
            self.assertTrue((out if status == 0 else err).startswith(want[1]), (args, out, err))
        self.assertEqual(os.listdir(empty), [])
        self.assertFalse(os.path.exists(os.path.join(self.tmp, ".local")))

    def test_a_linked_data_directory_serves_every_subcommand(self):
        # The default data directory moved to another disk and linked.
        home = os.path.join(self.tmp, "home")
        os.makedirs(os.path.join(home, ".local", "share"))
        target = os.path.join(self.tmp, "disk", "zintu")
        os.makedirs(target, mode=0o700)
        link = os.path.join(home, ".local", "share", "zintu")
        os.symlink(target, link)
        env = environment(home)
        host = self.serve([], env)
        health = '{"operation": "health"}'
        for args in ([], ["--root", link], ["--root", link + "/"]):
            status, out, err = run_with_input(["owner", *args], env, health)
            self.assertEqual((status, err), (0, ""), args)
            self.assertIn('"version":1', out, args)
        # pair and bootstrap get past the directory check to the host (whose
        # relay is the unconfigured placeholder).
        for args in (["pair"], ["bootstrap", "--root", link]):
            status, out, err = run(args, env)
            self.assertNotIn("Host directory must be private", err, args)
            self.assertIn("Remote connection is still starting", err, args)
        status, out, err = host.stop(signal.SIGTERM)
        self.assertEqual((status, err), (0, ""))
        self.assertNotIn(" warn ", out, "a default start warns of nothing")
        self.assertNotIn(" error ", out)

        # A store linked from elsewhere is refused, naming the link.
        store = os.path.join(target, "zintu.sqlite3")
        moved = os.path.join(self.tmp, "elsewhere.sqlite3")
        os.rename(store, moved)
        os.chmod(moved, 0o644)
        os.symlink(moved, store)
        status, out, err = run(["serve"], env)
        self.assertEqual(status, 1, out)
        self.assertEqual(err, "Error: The store's files must be regular files in the data directory: %s is a symbolic "
                              "link; put the file it points to in its place (it points to %s)\n" % (store, moved))
        self.assertEqual(mode(moved), 0o644, "nothing done to what it points to")
        os.rename(moved, store)
        self.assertEqual(self.serve([], env).stop(signal.SIGTERM)[0], 0)

    def test_blank_words_and_unreadable_input_are_refused_by_name(self):
        data = os.path.join(self.tmp, "data")
        env = environment(self.tmp, ZINTU_DATA_DIR=data)
        self.serve(["serve"], env)
        work = os.path.join(self.tmp, "work")
        os.mkdir(work)
        usage_at = "Error: options follow the subcommand, as in: zintu-host owner --root DIR\n\n"
        for args, stdin, want in (
                (["serve", "--root", " "], None, (1, "", "Error: --root holds only blanks; give it the data directory\n")),
                (["serve", "--data-dir", "\t"], None,
                 (1, "", "Error: --data-dir holds only blanks; give it the data directory\n")),
                (["--json", "mcp"], None, (2, "", usage_at)),
                (["ctl", "command"], "/", (1, "", "Error: The command could not be read: Is a directory\n"))):
            given = os.open(stdin or os.devnull, os.O_RDONLY)
            try:
                p = subprocess.run([PROGRAM, *args], stdin=given, capture_output=True, env=env, cwd=work,
                                   timeout=DEADLINE)
            finally:
                os.close(given)
            status, out, err = p.returncode, p.stdout.decode(), p.stderr.decode()
            self.assertEqual((status, out, err[:len(want[2])]), want, args)
            self.assertEqual(os.listdir(work), [], args)

    def test_a_data_directory_too_long_for_its_socket_is_refused_before_anything_is_made(self):
        base = os.path.realpath(self.tmp)
        data = os.path.join(base, "d" * (92 - len(base) - 1))
        self.assertEqual(len(data), 92)
        status, out, err = run(["serve", "--root", data], self.env)
        self.assertEqual((status, out), (1, ""))
        too_long = ("Error: The data directory %s is 92 bytes long, over the 91 bytes its owner socket's address "
                    "allows (a Unix socket path holds at most 107 bytes); choose a shorter data directory\n" % data)
        self.assertEqual(err, too_long)
        self.assertFalse(os.path.lexists(data))
        # The clients say the same of one that exists: no host can serve it.
        os.mkdir(data, 0o700)
        self.assertEqual(run_with_input(["owner", "--root", data], self.env, '{"operation": "health"}'),
                         (0, '{"error":%s}\n' % json.dumps(too_long[len("Error: "):-1]), too_long))
        self.assertEqual(run(["pair", "--root", data], self.env), (1, "", too_long))

    def test_a_data_directory_linked_to_nothing_or_to_itself_says_so(self):
        link = os.path.join(self.tmp, "zintu")
        missing = os.path.join(self.tmp, "unmounted", "zintu")
        os.symlink(missing, link)
        status, out, err = run(["serve", "--root", link], self.env)
        self.assertEqual((status, out), (1, ""))
        self.assertEqual(err, "Error: The data directory %s is a symbolic link to %s, which does not exist; mount or "
                              "restore what it names, or remove the link for a new data directory there: rm %s\n"
                              % (link, missing, link))
        self.assertFalse(os.path.lexists(os.path.dirname(missing)), "nothing made where it points")
        os.unlink(link)
        other = os.path.join(self.tmp, "other")
        os.symlink(link, other)
        os.symlink(other, link)
        status, out, err = run(["serve", "--root", link + "/"], self.env)
        self.assertEqual((status, out), (1, ""))
        self.assertEqual(err, "Error: The data directory %s is a symbolic link to %s, which loops back to itself "
                              "through links; link a directory there instead, or remove the link for a new data "
                              "directory there: rm %s\n" % (link, other, link))

    def test_closed_standard_descriptors_are_held_by_dev_null(self):
        for closing in ("0<&- 1>&- 2>&-", "1>&- 2>&-"):
            with self.subTest(closing=closing):
                data = os.path.join(self.tmp, "closed-%d" % len(closing))
                proc = subprocess.Popen(["sh", "-c", 'exec "$0" serve --root "$1" ' + closing, PROGRAM, data],
                                        env=self.env)
                try:
                    wait_for(lambda: os.path.exists(os.path.join(data, "control.json")) or proc.poll() is not None)
                    self.assertIsNone(proc.poll())
                    for fd in (0, 1, 2):
                        if str(fd) in closing:
                            self.assertEqual(os.readlink("/proc/%d/fd/%d" % (proc.pid, fd)), "/dev/null", fd)
                    proc.send_signal(signal.SIGTERM)
                    self.assertEqual(proc.wait(timeout=DEADLINE), 0)
                finally:
                    if proc.poll() is None:
                        proc.kill()
                        proc.wait()
                self.assertEqual(os.path.getsize(os.path.join(data, "instance.lock")), 0)

    def test_a_stop_during_the_activation_wait_ends_serve_with_status_0(self):
        bootstrap = os.path.join(self.tmp, "zintu-bootstrap")
        recovery = os.path.join(bootstrap, "recovery")
        for signum in (signal.SIGTERM, signal.SIGINT):
            with self.subTest(signal=signum):
                ident = str(uuid.uuid4())
                os.makedirs(os.path.join(recovery, ident), mode=0o700, exist_ok=True)
                for d in (bootstrap, recovery, os.path.join(recovery, ident)):
                    os.chmod(d, 0o700)
                journal = os.path.join(recovery, "state.json")
                fd = os.open(journal, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
                os.write(fd, json.dumps({"version": 1, "id": ident, "kind": "activate", "phase": "activating",
                                         "new_revision": 40}).encode())
                os.close(fd)
                data = os.path.join(self.tmp, "zintu")
                host = Serving(["serve", "--root", data, "--activation", ident], self.env)
                self.hosts.append(host)
                wait_for(lambda: os.path.exists(os.path.join(recovery, ident, "ready.json")) or
                         host.proc.poll() is not None)
                status, out, err = host.stop(signum)
                self.assertEqual((status, err), (0, ""), out)
                self.assertNotIn("is serving", out)
                self.assertFalse(os.path.exists(os.path.join(data, "control.json")), "nothing served")

    def test_a_file_as_the_data_directory_is_named_by_every_subcommand(self):
        blocker = os.path.join(self.tmp, "file")
        open(blocker, "w").close()
        why = "data directory %s is a file, not a directory; move it out of the way, or choose another data directory\n"
        why %= blocker
        cases = [
            (["serve"], "Error: The " + why),
            (["owner"], "Error: Zintu host is not running: the " + why),
            (["pair"], "Error: Zintu host is not running: the " + why),
            (["bootstrap"], "Error: Zintu host is not running: the " + why),
            (["identity"], "Error: The " + why),
            (["reset-restored-access"], "Error: Invalid host recovery directory: the " + why),
        ]
        for args, want in cases:
            status, out, err = run_with_input([*args, "--root", blocker], self.env, '{"operation": "health"}')
            self.assertEqual((status, err), (0 if args == ["owner"] else 1, want), args)
        # ctl takes its data directory from ZINTU_DATA_DIR only, and names it.
        status, out, err = run(["ctl"], dict(self.env, ZINTU_DATA_DIR=blocker))
        self.assertEqual(status, 1)
        self.assertTrue(err.startswith("Error: Zintu is not running in this data directory %s: " % blocker), err)
        # A file on the way is named with the system's reason.
        status, out, err = run(["serve", "--root", os.path.join(blocker, "sub")], self.env)
        self.assertEqual((status, err), (1, "Error: The data directory %s cannot be reached\n\nCaused by:\n    Not a "
                                            "directory (os error 20)\n" % os.path.join(blocker, "sub")))
        self.assertEqual(os.listdir(self.tmp), ["file"], "nothing made beside it")

    @unittest.skipUnless(os.geteuid() == 0, "needs root to give a directory to another user")
    def test_another_users_data_directory_is_refused_before_anything_is_written(self):
        data = os.path.join(self.tmp, "theirs")
        os.mkdir(data, 0o700)
        os.chown(data, 65534, 65534)
        link = os.path.join(self.tmp, "link")
        os.symlink(data, link)
        found = os.path.realpath(data)
        for root in (data, link):
            status, out, err = run(["serve", "--root", root], self.env)
            self.assertEqual((status, out), (1, ""), root)
            self.assertEqual(err, "Error: Host directory must be private and owned by this user: %s belongs to user "
                                  "65534, not to root; run zintu-host as its owner, for example: sudo -u '#65534' "
                                  "%s serve --root %s, or give root a data directory of its own\n"
                             % (found, shlex.quote(os.path.realpath(PROGRAM)), found), root)
            self.assertEqual(os.listdir(data), [], "nothing written into it")
            self.assertEqual(os.stat(data).st_uid, 65534)
        # Root makes no data directory in a user's folder either (sudo with
        # the user's HOME, before the user's first start).
        share = os.path.join(self.tmp, "user-home", ".local", "share")
        os.makedirs(share)
        for folder in (os.path.join(self.tmp, "user-home"), os.path.dirname(share), share):
            os.chown(folder, 65534, 65534)
        wanted = os.path.join(share, "zintu")
        status, out, err = run(["serve", "--root", wanted], self.env)
        self.assertEqual((status, out), (1, ""))
        self.assertEqual(err, "Error: The data directory %s would be made in %s, which belongs to user 65534; run "
                              "zintu-host as its owner, for example: sudo -u '#65534' %s serve --root %s, or "
                              "give root a data directory of its own\n"
                         % (wanted, share, shlex.quote(os.path.realpath(PROGRAM)), wanted))
        self.assertEqual(os.listdir(share), [])

    @unittest.skipUnless(os.geteuid() == 0, "needs root to run the host as another user")
    def test_a_data_directory_below_folders_it_may_only_pass_through_serves(self):
        if not runs_as_nobody():
            self.skipTest("user 65534 may not run the built program here")
        # /tmp/…/shared is root's and may be passed through, not read (0711);
        # the user's home and data directory lie below it.
        os.chmod(self.tmp, 0o711)
        shared = os.path.join(self.tmp, "shared")
        os.mkdir(shared, 0o711)
        home = os.path.join(shared, "home")
        os.mkdir(home, 0o700)
        os.chown(home, 65534, 65534)
        data = os.path.join(home, "zintu")
        env = environment(home, ZINTU_DATA_DIR=data)
        host = Serving(["serve"], env, **NOBODY)
        self.hosts.append(host)
        host.wait_serving()
        status, out, err = run_with_input(["owner"], env, '{"operation": "health"}', **NOBODY)
        self.assertEqual((status, err), (0, ""))
        self.assertIn('"version":1', out)
        status, out, err = run(["ctl"], env, **NOBODY)
        self.assertEqual((status, err), (0, ""))
        self.assertEqual([d["name"] for d in json.loads(out)["desktops"]], ["Home"])
        status, out, err = host.stop(signal.SIGTERM)
        self.assertEqual((status, err), (0, ""))
        self.assertNotIn(" error ", out)
        self.assertNotIn(" warn ", out)
        self.assertEqual(run(["reset-restored-access"], env, **NOBODY), (0, RESET, ""))

        # A folder that may not be passed through is named, with its owner
        # and mode, by serve and the clients alike; nothing is made.
        os.chmod(shared, 0o700)
        listed = sorted(os.listdir(data))
        why = ("data directory %s cannot be reached: %s belongs to user 0 (mode 0700) and does not let user 65534 "
               "pass through it; choose a data directory this user can reach\n\nCaused by:\n    Permission denied "
               "(os error 13)\n" % (data, shared))
        for args, want in ((["serve"], (1, "", "Error: The " + why)),
                           (["identity"], (1, "", "Error: The " + why)),
                           (["pair"], (1, "", "Error: Zintu host is not running: the " + why))):
            self.assertEqual(run(args, env, **NOBODY), want, args)
        status, out, err = run_with_input(["owner"], env, '{"operation": "health"}', **NOBODY)
        self.assertEqual((status, err), (0, "Error: Zintu host is not running: the " + why))
        os.chmod(shared, 0o711)
        self.assertEqual(sorted(os.listdir(data)), listed)

    @unittest.skipUnless(os.geteuid() == 0, "needs root to restore a directory into another user's home")
    def test_a_backup_root_restored_into_a_users_home_is_given_back_with_the_command_serve_names(self):
        if not runs_as_nobody():
            self.skipTest("user 65534 may not run the built program here")
        # A stopped host's directory, as root keeps a backup of it.
        backup = os.path.join(self.tmp, "backup")
        host = self.serve(["serve", "--root", backup])
        self.assertEqual(host.stop(signal.SIGTERM)[0], 0)
        os.chmod(self.tmp, 0o711)
        home = os.path.join(self.tmp, "home")
        os.makedirs(os.path.join(home, ".local", "share"))
        for folder in (home, os.path.join(home, ".local"), os.path.join(home, ".local", "share")):
            os.chown(folder, 65534, 65534)
        data = os.path.join(home, ".local", "share", "zintu")
        subprocess.run(["cp", "-a", backup, data], check=True)
        env = environment(home)
        status, out, err = run(["serve"], env, **NOBODY)
        self.assertEqual((status, out), (1, ""))
        remedy = "sudo chown -R 65534 %s" % data
        self.assertEqual(err, "Error: Host directory must be private and owned by this user: %s belongs to user 0, "
                              "not to user 65534; give it and what it holds back with: %s\n" % (data, remedy))
        # Run as root, the one command is enough.
        subprocess.run(remedy[len("sudo "):], shell=True, check=True)
        host = Serving(["serve"], env, **NOBODY)
        self.hosts.append(host)
        host.wait_serving()
        self.assertEqual(host.stop(signal.SIGTERM)[0], 0)

    @unittest.skipUnless(os.geteuid() == 0, "needs root to make a user's file root's")
    def test_a_root_owned_host_key_stops_the_start_naming_it(self):
        if not runs_as_nobody():
            self.skipTest("user 65534 may not run the built program here")
        os.chmod(self.tmp, 0o711)
        home = os.path.join(self.tmp, "home")
        os.mkdir(home)
        os.chown(home, 65534, 65534)
        env = environment(home)
        data = os.path.join(home, ".local", "share", "zintu")
        host = self.serve_as_nobody(["serve"], env)
        key = os.path.join(data, "remote", "host.key")
        wait_for(lambda: os.path.exists(key))
        self.assertEqual(host.stop(signal.SIGTERM)[0], 0)
        os.chown(key, 0, 0)
        self.assert_given_back_by_the_named_chown(["serve"], env, key, data)
        self.assertEqual(self.hosts[-1].stop(signal.SIGTERM)[0], 0)

    def serve_as_nobody(self, args, env):
        host = Serving(args, env, **NOBODY)
        self.hosts.append(host)
        host.wait_serving()
        return host

    def assert_given_back_by_the_named_chown(self, args, env, entry, data):
        """User 65534's start is refused naming `entry`, root's, and the command that gives `data` back, which
        takes root; run as root, it lets the next start serve."""
        remedy = "sudo chown -R 65534 %s" % data
        self.assertEqual(run(args, env, **NOBODY),
                         (1, "", "Error: What the data directory holds must be this user's: %s belongs to user 0, "
                                 "not to user 65534; give the data directory and what it holds back with: %s\n"
                                 % (entry, remedy)))
        subprocess.run(remedy[len("sudo "):], shell=True, check=True)
        self.serve_as_nobody(args, env)

    @unittest.skipUnless(os.geteuid() == 0, "needs root to mount a data disk and give it to another user")
    def test_a_data_disk_mounted_as_the_data_directory_serves_its_user(self):
        if not runs_as_nobody():
            self.skipTest("user 65534 may not run the built program here")
        image = os.path.join(self.tmp, "disk.img")
        with open(image, "wb") as f:
            f.truncate(16 << 20)
        if subprocess.run(["mkfs.ext4", "-q", "-F", image], capture_output=True).returncode:
            self.skipTest("no ext4 file system can be made here")
        os.chmod(self.tmp, 0o711)
        data = os.path.join(self.tmp, "disk")
        os.mkdir(data)
        if subprocess.run(["mount", "-o", "loop", image, data], capture_output=True).returncode:
            self.skipTest("no disk image can be mounted here")
        try:
            self.data_disk_road(data)
        finally:
            for h in self.hosts:
                h.kill()
            subprocess.run(["umount", "-l", data], check=True)

    def data_disk_road(self, data):
        # The disk given to the user; its lost+found stays root's, as mkfs made it.
        os.chown(data, 65534, 65534)
        os.chmod(data, 0o700)
        found = os.lstat(os.path.join(data, "lost+found"))
        self.assertEqual((found.st_uid, stat.S_IMODE(found.st_mode)), (0, 0o700))
        home = os.path.join(self.tmp, "home")
        os.mkdir(home)
        os.chown(home, 65534, 65534)
        env = environment(home)
        health = '{"operation": "health"}'

        def answers_and_stops():
            status, out, err = run_with_input(["owner", "--root", data], env, health, **NOBODY)
            self.assertEqual((status, err), (0, ""))
            self.assertIn('"version":1', out)
            self.assertEqual(self.hosts[-1].stop(signal.SIGTERM)[0], 0)

        self.serve_as_nobody(["serve", "--root", data], env)
        answers_and_stops()
        # A store made root's is refused naming the command, which takes root.
        database = os.path.join(data, "zintu.sqlite3")
        os.chown(database, 0, 0)
        self.assert_given_back_by_the_named_chown(["serve", "--root", data], env, database, data)
        answers_and_stops()

    @unittest.skipUnless(os.geteuid() == 0, "needs root to mount a small file system")
    def test_a_full_disk_refuses_commands_and_the_start_naming_the_store(self):
        disk = os.path.join(self.tmp, "disk")
        os.mkdir(disk)
        if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=16m", "tmpfs", disk], capture_output=True).returncode:
            self.skipTest("no file system can be mounted here")
        try:
            self.full_disk_road(disk)
        finally:
            for h in self.hosts:
                h.kill()
            subprocess.run(["umount", "-l", disk], check=True)

    def full_disk_road(self, disk):
        data = os.path.join(disk, "zintu")
        env = environment(self.tmp, ZINTU_DATA_DIR=data)

        def ctl(*args, command=None):
            stdin = json.dumps(command).encode() if command else b""
            p = subprocess.run([PROGRAM, "ctl", *args], input=stdin, capture_output=True, env=env, timeout=DEADLINE)
            return p.returncode, p.stdout.decode(), p.stderr.decode()

        def desktops():
            status, out, err = ctl()
            self.assertEqual((status, err), (0, ""))
            state = json.loads(out)
            return state["revision"], [d["name"] for d in state["desktops"]]

        def fill():
            """Writes a file until the disk has no room left."""
            with open(filler, "wb") as f:
                try:
                    while True:
                        f.write(b"\0" * 65536)
                        f.flush()
                except OSError as e:
                    self.assertEqual(e.errno, errno.ENOSPC)

        host = self.serve(["serve"], env)
        filler = os.path.join(disk, "filler")
        fill()
        full = ("Error: The store %s/zintu.sqlite3 could not be written: no space is left on the file system holding "
                "%s; free space there, then try again\n" % (data, data))
        # What the store's log still has room for commits; the command that
        # finds none is refused, and nothing of it is kept.
        revision, names = desktops()
        before = len(names)
        for n in range(1000):
            command = {"id": str(uuid.uuid4()), "action": {"CreateDesktop": {"name": "Desk %d" % n}}}
            status, out, err = ctl("command", command=command)
            if status != 0:
                break
            names.append("Desk %d" % n)
        self.assertEqual((status, out, err), (1, "", full))
        # The owner's request that commits is told the same.
        owner = {"operation": "command", "action": {"CreateDesktop": {"name": "By the owner"}}}
        status, out, err = run_with_input(["owner"], env, json.dumps(owner))
        self.assertEqual((status, json.loads(out), err), (0, {"error": full[len("Error: "):-1]}, ""))
        self.assertEqual(desktops(), (revision + len(names) - before, names))
        # Room again: the same command commits, once.
        os.unlink(filler)
        status, out, err = ctl("command", command=command)
        self.assertEqual((status, err), (0, ""))
        names.append(command["action"]["CreateDesktop"]["name"])
        self.assertEqual(desktops(), (revision + len(names) - before, names))
        status, out, err = host.stop(signal.SIGTERM)
        self.assertEqual((status, err), (0, ""))

        # A start on a full disk says the same of the store, and the next
        # start once there is room serves what was stored.
        fill()
        status, out, err = run(["serve"], env)
        self.assertEqual(status, 1)
        self.assertTrue(err.startswith(full[:-1] + "\n\nCaused by:\n"), err)
        os.unlink(filler)
        self.serve(["serve"], env)
        self.assertEqual(desktops(), (revision + len(names) - before, names))


RESET = '{"version":1,"access_reset":true}\n'


class ResetRestoredAccessTest(unittest.TestCase):
    """A data directory restored from another machine: its account binding,
    paired devices and stored sign-ins are cleared while no host runs."""

    def setUp(self):
        self._tmp = tempfile.TemporaryDirectory()
        self.tmp = self._tmp.name
        self.data = os.path.join(self.tmp, "data")
        self.env = environment(self.tmp, ZINTU_DATA_DIR=self.data)
        self.hosts = []
        self.devices = [str(uuid.uuid4()), str(uuid.uuid4())]
        # A host that was bound to an account and had two devices paired.
        host = self.serve()
        binding = {"id": str(uuid.uuid4()), "user_id": "user-1", "service": "https://accounts.example",
                   "host_id": "host-1"}
        self.command({"SetAccountHostBinding": {"binding": binding}})
        for n, device in enumerate(self.devices):
            self.command({"UpsertDevice": {"device": {"id": device, "name": "Device %d" % n, "revoked": False,
                                                      "grants": []}}})
        self.assertEqual(host.stop(signal.SIGTERM)[0], 0)
        # What the old machine's sign-ins left in files (the host made its
        # remote folder when it bound).
        for folder in ("account", "remote", "account/links"):
            os.makedirs(os.path.join(self.data, folder), 0o700, exist_ok=True)
        for name in ("remote/devices.json", "account/session.json", "account/intelligence.json",
                     "account/links/one"):
            with open(os.path.join(self.data, name), "w") as f:
                f.write("{}")

    def tearDown(self):
        for h in self.hosts:
            h.kill()
        self._tmp.cleanup()

    def serve(self):
        h = Serving(["serve"], self.env)
        self.hosts.append(h)
        h.wait_serving()
        return h

    def ctl(self, *args, stdin=b""):
        p = subprocess.run([PROGRAM, "ctl", *args], input=stdin, capture_output=True, env=self.env,
                           timeout=DEADLINE)
        self.assertEqual((p.returncode, p.stderr.decode()), (0, ""), args)
        return json.loads(p.stdout)

    def command(self, action):
        envelope = {"id": str(uuid.uuid4()), "action": action}
        return self.ctl("command", stdin=json.dumps(envelope).encode())

    def access(self):
        """The binding and the devices' revoked marks, as a running host sees them."""
        host = self.serve()
        state = self.ctl()
        self.assertEqual(host.stop(signal.SIGTERM)[0], 0)
        return state.get("account_host"), [d["revoked"] for d in state["devices"]]

    def reset(self):
        return run(["reset-restored-access"], self.env)

    def test_resets_a_bound_account_and_two_devices(self):
        binding, revoked = self.access()
        self.assertIsNotNone(binding)
        self.assertEqual(revoked, [False, False])

        self.assertEqual(self.reset(), (0, RESET, ""))
        for name in ("remote/devices.json", "account/session.json", "account/intelligence.json", "account/links"):
            self.assertFalse(os.path.lexists(os.path.join(self.data, name)), name)
        logout = os.path.join(self.data, "account", "logout.json")
        with open(logout) as f:
            self.assertEqual(f.read(), "true")
        self.assertEqual(mode(logout), 0o600)
        self.assertEqual(self.access(), (None, [True, True]))

        # Nothing is left to revoke and the files are gone: a second run succeeds too.
        self.assertEqual(self.reset(), (0, RESET, ""))

    def test_a_linked_data_directory_is_reset_where_it_points(self):
        # Restored onto another disk, the default data directory links to it.
        home = os.path.join(self.tmp, "home")
        os.makedirs(os.path.join(home, ".local", "share"))
        link = os.path.join(home, ".local", "share", "zintu")
        os.symlink(self.data, link)
        by_home = environment(home)
        self.assertEqual(run(["reset-restored-access"], by_home), (0, RESET, ""))
        self.assertEqual(self.access(), (None, [True, True]))
        self.assertTrue(os.path.exists(os.path.join(self.data, "account", "logout.json")))
        self.assertEqual(os.listdir(os.path.join(home, ".local", "share")), ["zintu"])
        self.assertTrue(os.path.islink(link), "the link stays a link")
        for args, env in ((["--root", link], by_home), ([], environment(home, ZINTU_DATA_DIR=link))):
            self.assertEqual(run(["reset-restored-access", *args], env), (0, RESET, ""), args)
        # What the link names must still be private: the refusal names it and
        # the command that mends it, which, pasted, lets the next one answer.
        os.chmod(self.data, 0o750)
        real = os.path.realpath(self.data)
        refusal = ("Error: Invalid host recovery directory: %s is open to other users (mode 0750); make it private "
                   "with: chmod 700 %s\n" % (real, real))
        self.assertEqual(run(["reset-restored-access"], by_home), (1, "", refusal))
        subprocess.run(["sh", "-c", "chmod 700 %s" % real], check=True)
        self.assertEqual(run(["reset-restored-access"], by_home), (0, RESET, ""))

    def test_a_copy_restored_with_cp_is_told_how_to_make_it_private(self):
        # The restore road: a copy under the usual creation mask is open to others.
        home = os.path.join(self.tmp, "home")
        restored = os.path.join(home, ".local", "share", "zintu")
        copied = subprocess.run(["sh", "-c", "umask 022 && mkdir -p %s && cp -r %s/. %s/"
                                 % (restored, self.data, restored)])
        self.assertEqual(copied.returncode, 0)
        by_home = environment(home)
        # The refusal names the folder; the command it gives, pasted, mends it.
        status, out, err = run(["reset-restored-access"], by_home)
        self.assertEqual((status, out), (1, ""))
        self.assertEqual(err, "Error: Invalid host recovery directory: %s is open to other users (mode 0755); make it "
                              "private with: chmod 700 %s\n" % (restored, restored))
        subprocess.run(["sh", "-c", err.rsplit(": ", 1)[1]], check=True)
        self.assertEqual(run(["reset-restored-access"], by_home), (0, RESET, ""))

    @unittest.skipUnless(os.geteuid() == 0, "needs root to give a directory to another user")
    def test_root_on_another_users_data_directory_is_sent_to_its_owner(self):
        os.chown(self.data, 65534, 65534)
        status, out, err = self.reset()
        self.assertEqual((status, out), (1, ""))
        self.assertEqual(err, "Error: Invalid host recovery directory: %s belongs to user 65534, not to root; run "
                              "zintu-host as its owner, for example: sudo -u '#65534' %s serve --root %s, or "
                              "give root a data directory of its own\n"
                         % (self.data, shlex.quote(os.path.realpath(PROGRAM)), self.data))
        self.assertNotIn("chown", err)
        self.assertEqual(os.stat(self.data).st_uid, 65534)
        self.assertFalse(os.path.exists(os.path.join(self.data, "account", "logout.json")))
        os.chown(self.data, 0, 0)
        # A store file that is another user's is named with its owner, by
        # the reset and by serve alike.
        database = os.path.join(self.data, "zintu.sqlite3")
        os.chown(database, 65534, 65534)
        why = "%s belongs to user 65534, not to user 0; give it back with: chown 0 %s\n" % (database, database)
        self.assertEqual(self.reset(), (1, "", "Error: Invalid restored database file: " + why))
        # serve names the one command that gives the whole directory back.
        self.assertEqual(run(["serve"], self.env), (1, "", "Error: What the data directory holds must be this user's: "
                                                         "%s belongs to user 65534, not to user 0; give the data "
                                                         "directory and what it holds back with: chown -R 0 %s\n"
                                                         % (database, self.data)))
        os.chown(database, 0, 0)
        self.assertEqual(self.reset(), (0, RESET, ""))

    def test_refusals_change_nothing(self):
        host = self.serve()
        status, out, err = self.reset()
        self.assertEqual((status, out), (1, ""))
        self.assertTrue(err.startswith("Error: Restored host is still running\n\nCaused by:\n    "), err)
        self.assertEqual([d["revoked"] for d in self.ctl()["devices"]], [False, False])
        self.assertEqual(host.stop(signal.SIGTERM)[0], 0)

        database = os.path.join(self.data, "zintu.sqlite3")
        moved = os.path.join(self.tmp, "elsewhere.sqlite3")

        def group_readable():
            os.chmod(self.data, 0o750)
            return lambda: os.chmod(self.data, 0o700)

        def symlinked_database():
            os.rename(database, moved)
            os.symlink(moved, database)
            return lambda: (os.unlink(database), os.rename(moved, database))

        def missing_database():
            os.rename(database, moved)
            return lambda: os.rename(moved, database)

        def links_not_a_directory():
            links = os.path.join(self.data, "account", "links")
            os.rename(links, links + ".kept")
            open(links, "w").close()
            return lambda: (os.unlink(links), os.rename(links + ".kept", links))

        cases = [
            (group_readable, "Error: Invalid host recovery directory: %s is open to other users (mode 0750); make it "
                             "private with: chmod 700 %s\n" % (self.data, self.data)),
            (symlinked_database, "Error: Invalid restored database file\n"),
            (missing_database, "Error: Missing restored database\n"),
        ]
        for damage, want in cases:
            undo = damage()
            self.assertEqual(self.reset(), (1, "", want), damage.__name__)
            undo()
        binding, revoked = self.access()
        self.assertIsNotNone(binding, "the binding was kept")
        self.assertEqual(revoked, [False, False], "nothing was revoked")
        self.assertFalse(os.path.exists(os.path.join(self.data, "account", "logout.json")))

        # A directory where a sign-in file should be is refused once the store is reset.
        undo = links_not_a_directory()
        self.assertEqual(self.reset(), (1, "", "Error: Invalid restored account links\n"))
        undo()


if __name__ == "__main__":
    PROGRAM = sys.argv.pop(1)
    DEVICE = sys.argv.pop(1)
    unittest.main()
