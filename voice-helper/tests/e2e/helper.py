"""Drives the built zintu-voice-helper over its standard streams."""

import ctypes
import errno
import json
import os
import queue
import select
import signal
import socket
import stat
import subprocess
import sys
import threading


class Helper:
    """One running helper: write request lines, read its output lines."""

    def __init__(self, program, env=None, **popen):
        self.proc = subprocess.Popen(
            [program], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
            env=env, **popen)
        self.lines = queue.Queue()
        self.stderr = b""
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()
        self._err_reader = threading.Thread(target=self._read_err, daemon=True)
        self._err_reader.start()

    def _read(self):
        for line in self.proc.stdout:
            self.lines.put(line)
        self.lines.put(None)

    def _read_err(self):
        self.stderr = self.proc.stderr.read()

    def write(self, data):
        if isinstance(data, str):
            data = data.encode()
        self.proc.stdin.write(data)
        self.proc.stdin.flush()

    def request(self, id, op, params=None):
        message = {"id": id, "op": op}
        if params is not None:
            message["params"] = params
        self.write(json.dumps(message) + "\n")

    def raw_line(self, timeout=60):
        """The next output line's bytes (line feed included), or None at end."""
        return self.lines.get(timeout=timeout)

    def line(self, timeout=60):
        raw = self.raw_line(timeout)
        if raw is None:
            raise AssertionError("the helper closed its output; stderr: %r" % self.stderr[-2000:])
        return json.loads(raw)

    def reply(self, id, timeout=60):
        """The reply to `id`; events before it are collected in the list returned second."""
        events = []
        while True:
            message = self.line(timeout)
            if message.get("id") == id and "ok" in message:
                return message, events
            events.append(message)

    def close_input(self):
        self.proc.stdin.close()

    def wait(self, timeout=60):
        code = self.proc.wait(timeout=timeout)
        self._reader.join(timeout)
        self._err_reader.join(timeout)
        return code

    def rest(self):
        """Every line left after the helper has exited."""
        out = []
        while True:
            raw = self.lines.get(timeout=60)
            if raw is None:
                return out
            out.append(raw)

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.wait()
        for stream in (self.proc.stdin, self.proc.stdout, self.proc.stderr):
            try:
                stream.close()
            except BrokenPipeError:
                pass
        if b"Sanitizer" in self.stderr or b"runtime error" in self.stderr:
            raise AssertionError("the helper reported: %s" % self.stderr.decode(errors="replace")[-4000:])


def special_files(folder):
    """Things at paths in `folder` that are no regular file: a FIFO without a
    writer, a folder, a device node (a copy of /dev/null) and a bound Unix
    socket. Maps each kind to its path, the description the helper gives when
    it refuses it, and the native code."""
    fifo = os.path.join(folder, "fifo.wav")
    os.mkfifo(fifo)
    directory = os.path.join(folder, "folder.wav")
    os.mkdir(directory)
    device = os.path.join(folder, "null.wav")
    os.mknod(device, 0o600 | stat.S_IFCHR, os.makedev(1, 3))
    sock = os.path.join(folder, "socket.wav")
    with socket.socket(socket.AF_UNIX) as bound:
        bound.bind(sock)
    return {
        "fifo": (fifo, "Is a FIFO, not a regular file", errno.EINVAL),
        "folder": (directory, "Is a directory", errno.EISDIR),
        "device": (device, "Is a device, not a regular file", errno.EINVAL),
        "socket": (sock, "Is a socket, not a regular file", errno.EINVAL),
    }


class UnderParent:
    """A helper whose parent is an intermediate process that the test can
    kill. The test process becomes a subreaper, so it inherits the helper and
    sees its exit."""

    INTERMEDIATE = (
        "import os, signal, subprocess, sys\n"
        "child = subprocess.Popen([sys.argv[1]])\n"
        "os.write(int(sys.argv[2]), b'%d\\n' % child.pid)\n"
        "signal.pause()\n")

    def __init__(self, program, env=None):
        PR_SET_CHILD_SUBREAPER = 36
        libc = ctypes.CDLL(None, use_errno=True)
        if libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
            raise OSError(ctypes.get_errno(), "prctl")
        control_r, control_w = os.pipe()
        self.intermediate = subprocess.Popen(
            [sys.executable, "-c", self.INTERMEDIATE, program, str(control_w)],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, pass_fds=(control_w,), env=env)
        os.close(control_w)
        with os.fdopen(control_r) as control:
            self.pid = int(control.readline())

    def request(self, id, op, params=None):
        message = {"id": id, "op": op}
        if params is not None:
            message["params"] = params
        self.intermediate.stdin.write((json.dumps(message) + "\n").encode())
        self.intermediate.stdin.flush()
        return json.loads(self.intermediate.stdout.readline())

    def kill_parent(self):
        self.intermediate.kill()
        self.intermediate.wait()

    def wait_helper(self, timeout=60):
        """The helper's exit status; fails if it is still running after `timeout`."""
        deadline = threading.Event()
        timer = threading.Timer(timeout, lambda: (deadline.set(), self._kill_helper()))
        timer.start()
        try:
            _, status = os.waitpid(self.pid, 0)
        finally:
            timer.cancel()
        if deadline.is_set():
            raise AssertionError("the helper did not exit within %s s" % timeout)
        return status

    def rest(self):
        return self.intermediate.stdout.read()

    def _kill_helper(self):
        try:
            os.kill(self.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass

    def close(self):
        self._kill_helper()
        self.intermediate.stdin.close()
        self.intermediate.stdout.close()
