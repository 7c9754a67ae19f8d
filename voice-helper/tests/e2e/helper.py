"""Drives the built zintu-voice-helper over its standard streams."""

import json
import os
import queue
import select
import subprocess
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
