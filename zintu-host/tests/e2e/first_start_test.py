#!/usr/bin/env python3
"""A first start of the built zintu-host serve killed right after each private
file or directory it creates, by the kill points of the test build
(ZINTU_KILL_AFTER_CREATION), and the start that follows on what it left; and
the refusal of a bindings database that other users can open, the store's
own file modes, and a stop at any moment of start-up."""

import concurrent.futures
import os
import random
import signal
import stat
import subprocess
import sys
import tempfile
import time
import unittest

PROGRAM = None
DEADLINE = 120  # seconds; generous for sanitizer builds on a loaded machine
SERVING = b"Zintu host is serving"
# The remote service finishes its own start in its thread: a host is stopped
# once both are done, so that the creations of a whole start are reached.
BOUND = b"remote host bound"


def environment(home, **extra):
    env = {k: v for k, v in os.environ.items()
           if k not in ("ZINTU_DATA_DIR", "ZINTU_LOG", "NO_COLOR", "ZINTU_KILL_AFTER_CREATION")}
    env["HOME"] = home
    env.update(extra)
    return env


def start(root, stop=signal.SIGTERM, **extra):
    """Runs `serve` on root/data until it serves (its remote service bound)
    or ends; a serving host is then sent `stop`. Returns (exit status,
    whether it served, stdout, stderr)."""
    out_path, err_path = os.path.join(root, "out.log"), os.path.join(root, "err.log")
    with open(out_path, "wb") as out, open(err_path, "wb") as err:
        proc = subprocess.Popen([PROGRAM, "serve", "--root", os.path.join(root, "data")], stdout=out, stderr=err,
                                stdin=subprocess.DEVNULL, env=environment(os.path.join(root, "home"), **extra))
    try:
        end = time.monotonic() + DEADLINE
        served = False
        while proc.poll() is None:
            with open(out_path, "rb") as f:
                said = f.read()
            served = SERVING in said and BOUND in said
            if served:
                proc.send_signal(stop)
                break
            if time.monotonic() > end:
                raise AssertionError("serve neither served nor ended")
            time.sleep(0.005)
        proc.wait(timeout=DEADLINE)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    with open(out_path, "rb") as f:
        stdout = f.read().decode()
    with open(err_path, "rb") as f:
        stderr = f.read().decode()
    return proc.returncode, served or SERVING.decode() in stdout, stdout, stderr


def mode(path):
    return stat.S_IMODE(os.lstat(path).st_mode)


def killed_then_started(n):
    """Kills a first start at kill point n and starts again on what it left.
    Returns None when the first start has fewer points, else the path the
    point created."""
    with tempfile.TemporaryDirectory() as root:
        os.mkdir(os.path.join(root, "home"))
        # Its stop has points too: it is stopped as usual once it serves.
        status, served, _, stderr = start(root, ZINTU_KILL_AFTER_CREATION=str(n))
        if status != -signal.SIGKILL:
            assert served, "first start neither served nor met kill point %d: %s" % (n, stderr)
            return None
        said = [line for line in stderr.splitlines() if line.startswith("kill point %d: " % n)]
        assert said, "killed at point %d without naming it: %s" % (n, stderr)
        path = said[0].split(": ", 1)[1]
        # Made private from the start: the creation mask of this test takes
        # nothing away, so a wider mode given at creation would show here.
        assert mode(path) & 0o077 == 0, "kill point %d: %s has mode %o" % (n, path, mode(path))
        # What is checked is that it starts; how it stops is the stop tests'
        # matter, so it is killed once it serves.
        status, served, stdout, stderr = start(root, stop=signal.SIGKILL)
        assert served, "start after kill point %d (%s) failed with %d: %s %s" % (n, path, status, stdout, stderr)
        assert " error " not in stdout, "start after kill point %d (%s) logged an error: %s" % (n, path, stdout)
        return path


class FirstStartTest(unittest.TestCase):
    def test_a_first_start_killed_after_any_private_creation_leaves_a_directory_that_starts(self):
        workers = max(2, min(4, os.cpu_count() or 2))
        wanted = ("instance.lock", "project-state", "bindings.sqlite3", "host-owner.sock", "skills", "remote")
        points = {}
        seen = set()

        def reached():
            return all(name in seen for name in wanted) and any(
                name.startswith("control.") and name.endswith(".tmp") for name in seen)

        n = 1
        with concurrent.futures.ThreadPoolExecutor(max_workers=workers) as pool:
            while True:
                batch = list(range(n, n + workers))
                results = list(pool.map(killed_then_started, batch))
                # A few creations come after the host says it serves (the
                # remote service's config), so whether a start meets them
                # before its stop depends on timing: a start that served
                # without meeting its point is tried once more before the
                # sweep takes it for the end.
                again = [k for k, r in zip(batch, results) if r is None]
                retried = dict(zip(again, pool.map(killed_then_started, again)))
                results = [retried.get(k, r) for k, r in zip(batch, results)]
                points.update((k, path) for k, path in zip(batch, results) if path is not None)
                if None in results:
                    break
                n += workers
            seen.update(os.path.basename(p) for p in points.values())
            # The owner's socket and the remote service's folder are made by
            # two threads at once, so which of them is a start's n-th creation
            # differs between starts, and one sweep can kill each start after
            # the same one. The last points are tried again until each entry
            # that matters was a point (with the two after the end, should
            # the sweep have ended early on a start that stopped too soon).
            for _ in range(4):
                if reached():
                    break
                last = max(points, default=0)
                tail = sorted(points)[-12:] + [last + 1, last + 2]
                for k, path in zip(tail, pool.map(killed_then_started, tail)):
                    if path is not None:
                        points.setdefault(k, path)
                        seen.add(os.path.basename(path))
        # The skills' staged files are most of the points; they are counted,
        # not listed, so that a failure below stays in sight.
        staged = [k for k in points if ".zintu-stage-" in points[k]]
        print("%d kill points, %d of them in staged skills:" % (len(points), len(staged)), file=sys.stderr)
        for k in sorted(set(points) - set(staged)):
            print("  %d %s" % (k, points[k]), file=sys.stderr)
        # The sweep reached the creations that matter, not none at all.
        for name in wanted:
            self.assertIn(name, seen)
        self.assertTrue(any(name.startswith("control.") and name.endswith(".tmp") for name in seen), seen)

    def test_a_bindings_database_open_to_others_is_refused_with_its_path_and_a_remedy_that_pastes(self):
        # A data directory with a space and a quote in its path: the printed
        # command, run by bash as printed, mends what it names.
        with tempfile.TemporaryDirectory(prefix="my data's ") as root:
            os.mkdir(os.path.join(root, "home"))
            status, served, _, stderr = start(root, stop=signal.SIGKILL)
            self.assertTrue(served, stderr)
            data = os.path.realpath(os.path.join(root, "data"))
            database = os.path.join(data, "project-state", "bindings.sqlite3")
            os.chmod(database, 0o644)
            status, served, stdout, stderr = start(root)
            self.assertFalse(served)
            self.assertNotEqual(status, 0)
            said = stdout + stderr
            prefix = ("Project bindings must be private regular files: %s is open to other users (mode 0644); "
                      "make it private with: " % database)
            self.assertIn(prefix, said)
            remedy = said[said.index(prefix) + len(prefix):].splitlines()[0]
            self.assertEqual(remedy, "chmod 600 '%s'" % database.replace("'", "'\\''"))
            subprocess.run(["bash", "-c", remedy], check=True, timeout=DEADLINE)
            self.assertEqual(mode(database), 0o600)
            status, served, _, stderr = start(root, stop=signal.SIGKILL)
            self.assertTrue(served, stderr)

    def test_the_store_is_private_from_its_first_byte_and_an_open_one_is_narrowed(self):
        names = ("zintu.sqlite3", "zintu.sqlite3-wal", "zintu.sqlite3-shm")
        with tempfile.TemporaryDirectory() as root:
            os.mkdir(os.path.join(root, "home"))
            data = os.path.join(root, "data")
            previous = os.umask(0o022)
            try:
                # Killed, so that the log and the index stay beside the database.
                status, served, _, stderr = start(root, stop=signal.SIGKILL)
            finally:
                os.umask(previous)
            self.assertTrue(served, stderr)
            self.assertEqual({n: mode(os.path.join(data, n)) for n in names}, {n: 0o600 for n in names})
            for n in names:
                os.chmod(os.path.join(data, n), 0o644)
            status, served, stdout, stderr = start(root)
            self.assertEqual(status, 0, stderr)
            self.assertTrue(served, stderr)
            self.assertEqual({n: mode(os.path.join(data, n)) for n in names if os.path.exists(os.path.join(data, n))},
                             {n: 0o600 for n in names if os.path.exists(os.path.join(data, n))})
            lines = [line for line in stdout.splitlines() if "The store's files were open to other users" in line]
            self.assertEqual(len(lines), 1, stdout)
            canonical = os.path.realpath(data)
            for n in names:
                self.assertIn("%s (was 0644)" % os.path.join(canonical, n), lines[0])
            # Once private, nothing more is said.
            status, served, stdout, stderr = start(root)
            self.assertEqual(status, 0, stderr)
            self.assertNotIn("The store's files were open to other users", stdout)

    def test_a_stop_at_any_moment_of_start_up_ends_serve_with_status_0(self):
        # From the moment the stop signals are held back or handled (the
        # sanitizer's own start comes before either), a SIGTERM at a random
        # moment of the next 40 ms is a clean stop.
        rng = random.Random(7)
        with tempfile.TemporaryDirectory() as root:
            os.mkdir(os.path.join(root, "home"))
            for attempt in range(30):
                proc = subprocess.Popen([PROGRAM, "serve", "--root", os.path.join(root, "data")],
                                        stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL,
                                        env=environment(os.path.join(root, "home")))
                try:
                    end = time.monotonic() + DEADLINE
                    while not stop_signals_guarded(proc.pid):
                        self.assertIsNone(proc.poll(), "serve ended before it guarded its stop signals")
                        self.assertLess(time.monotonic(), end)
                    time.sleep(rng.uniform(0, 0.04))
                    proc.send_signal(signal.SIGTERM)
                    _, err = proc.communicate(timeout=DEADLINE)
                finally:
                    if proc.poll() is None:
                        proc.kill()
                        proc.wait()
                self.assertEqual(proc.returncode, 0, "attempt %d: %s" % (attempt, err.decode()[-2000:]))


def stop_signals_guarded(pid):
    """Whether SIGTERM is blocked or caught by the process (its status)."""
    bit = 1 << (signal.SIGTERM - 1)
    try:
        with open("/proc/%d/status" % pid) as f:
            fields = dict(line.split(":\t", 1) for line in f if ":\t" in line)
    except FileNotFoundError:
        return False
    return bool((int(fields["SigBlk"], 16) | int(fields["SigCgt"], 16)) & bit)

if __name__ == "__main__":
    PROGRAM = sys.argv.pop(1)
    # Nothing is taken away from the modes the host gives at creation.
    os.umask(0)
    unittest.main()
