"""The helper's JSON-lines protocol over pipes: "hello", line checks,
replies, "shutdown", end of input and the parent watch."""

import json
import os
import re
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from helper import Helper, UnderParent  # noqa: E402

PROGRAM = None
MAX_LINE = 1048576


def vm_hwm_kib(pid):
    with open("/proc/%d/status" % pid) as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    raise AssertionError("no VmHWM")


def reset_hwm(pid):
    # Writing 5 to clear_refs resets the peak resident size.
    with open("/proc/%d/clear_refs" % pid, "w") as f:
        f.write("5")


def padded(id, size):
    head = '{"id":%d,"op":"hello","params":{"pad":"' % id
    tail = '"}}'
    return head + "x" * (size - len(head) - len(tail)) + tail


class ProtocolTest(unittest.TestCase):
    def setUp(self):
        self.helper = Helper(PROGRAM)

    def tearDown(self):
        self.helper.kill()

    def test_hello(self):
        h = self.helper
        h.write('{"id":1,"op":"hello"}\n{"id":2,"op":"hello","params":[1]}\n')
        first, events = h.reply(1)
        second, _ = h.reply(2)
        self.assertEqual(events, [])
        result = first["result"]
        self.assertEqual(sorted(result), ["bundle_id", "os_version", "pid", "protocol", "speech_analyzer", "version"])
        self.assertEqual(result["bundle_id"], "dev.zintu.voice-helper")
        # The kernel's release numbers stand for the system version.
        numbers = re.match(r"^(\d+)(?:\.(\d+))?(?:\.(\d+))?", os.uname().release).groups()
        self.assertEqual(result["os_version"], ".".join(n or "0" for n in numbers))
        self.assertEqual(result["pid"], h.proc.pid)
        self.assertEqual(result["protocol"], 1)
        self.assertIs(result["speech_analyzer"], False)
        self.assertEqual(result["version"], "0.1.0")
        self.assertEqual(first, {"id": 1, "ok": True, "result": result})
        self.assertEqual(second, {"id": 2, "ok": True, "result": result})

    def test_line_checks(self):
        h = self.helper
        cases = [
            (b'{"id":3}', b'{"error":{"code":"invalid_request","message":"request has no op"},"id":3,"ok":false}\n'),
            (b'{"id":4,"op":"telepathy.start"}',
             b'{"error":{"code":"invalid_request","message":"unknown op telepathy.start"},"id":4,"ok":false}\n'),
            (b'{"id":4,"op":""}', b'{"error":{"code":"invalid_request","message":"unknown op "},"id":4,"ok":false}\n'),
            (b'', b'{"event":"protocol_error","message":"request is not a JSON object"}\n'),
            (b'[]', b'{"event":"protocol_error","message":"request is not a JSON object"}\n'),
            (b'"text"', b'{"event":"protocol_error","message":"request is not a JSON object"}\n'),
            (b'{"id":"7","op":"hello"}', b'{"event":"protocol_error","message":"request has no integer id"}\n'),
            (b'{"id":1e300,"op":"hello"}', b'{"event":"protocol_error","message":"request has no integer id"}\n'),
            (b'{"id":-9.3e18,"op":"hello"}', b'{"event":"protocol_error","message":"request has no integer id"}\n'),
            (b'{"id":5,"op":"un\\/known"}\r',
             b'{"error":{"code":"invalid_request","message":"unknown op un\\/known"},"id":5,"ok":false}\n'),
            (b'{"id":6,"op":"nope\xff\xfe"}',
             b'{"error":{"code":"invalid_request","message":"unknown op nope\xef\xbf\xbd\xef\xbf\xbd"},"id":6,"ok":false}\n'),
        ]
        for line, want in cases:
            h.write(line + b"\n")
            self.assertEqual(h.raw_line(), want, line)
        h.write('{"id":7.9,"op":"hello","params":{"t":"a\xff"}}\n'.encode("latin-1"))
        reply = h.line()
        self.assertEqual((reply["id"], reply["ok"]), (7, True))

    def test_line_length(self):
        h = self.helper
        h.write(padded(1, MAX_LINE) + "\n")
        self.assertEqual(h.line()["id"], 1)
        h.write(padded(2, MAX_LINE + 1) + "\n")
        self.assertEqual(h.line(), {"event": "protocol_error", "message": "request line exceeds 1048576 bytes"})
        # The bound holds for the bytes of the line, carriage return excluded.
        h.write(padded(3, MAX_LINE) + "\r\n")
        self.assertEqual(h.line()["id"], 3)

    def test_a_huge_line_is_refused_in_bounded_memory(self):
        h = self.helper
        h.request(1, "hello")
        h.reply(1)
        reset_hwm(h.proc.pid)
        before = vm_hwm_kib(h.proc.pid)
        size = 10 * 1024 * 1024
        chunk = b"x" * (1024 * 1024)
        h.write(b'{"id":2,"op":"hello","params":{"pad":"')
        for _ in range(size // len(chunk)):
            h.write(chunk)
        h.write(b'"}}\n{"id":3,"op":"hello"}\n')
        self.assertEqual(h.line(), {"event": "protocol_error", "message": "request line exceeds 1048576 bytes"})
        self.assertEqual(h.line()["id"], 3)
        grown = vm_hwm_kib(h.proc.pid) - before
        # At most one line's bound is held (and copied once), never the whole line.
        self.assertLess(grown, 9 * 1024, "peak resident size grew by %d KiB" % grown)

    def test_shutdown(self):
        h = self.helper
        # The second shutdown and the hello are read before the first shutdown
        # ends the helper: handled, but their replies are never written.
        h.write('{"id":9,"op":"shutdown"}\n{"id":10,"op":"shutdown"}\n{"id":11,"op":"hello"}\n')
        self.assertEqual(h.wait(), 0)
        self.assertEqual(h.rest(), [b'{"id":9,"ok":true,"result":{}}\n'])
        self.assertEqual(h.stderr, b"")

    def test_end_of_input(self):
        h = self.helper
        h.write('{"id":1,"op":"hello"}\n')
        h.reply(1)
        # A last line without a line feed is a line, and is answered before
        # the helper exits.
        h.write('{"id":2,"op":"hello"}')
        h.close_input()
        self.assertEqual(h.wait(), 0)
        self.assertEqual([json.loads(line)["id"] for line in h.rest()], [2])

    def test_closed_standard_descriptors_read_as_the_end_of_input(self):
        # Started with them closed, the helper holds each by /dev/null: its
        # input ends at once, and it exits as at any end of input.
        for closing in ("0<&-", "0<&- 1>&- 2>&-"):
            with self.subTest(closing=closing):
                ended = subprocess.run(["sh", "-c", 'exec "$0" ' + closing, PROGRAM], capture_output=True,
                                       timeout=60)
                self.assertEqual((ended.returncode, ended.stdout, ended.stderr), (0, b"", b""))

    def test_piped_requests_are_all_answered(self):
        # Everything is written before the helper reads a line: the end of
        # input comes right behind the requests.
        count = 20000
        lines = ['{"id":1,"op":"hello"}', '{"id":2,"op":"devices.list"}']
        ops = ["hello", "authorization.status", "locales.list", "no.such.op"]
        lines += ['{"id":%d,"op":"%s"}' % (i, ops[i % len(ops)]) for i in range(3, count + 1)]
        piped = subprocess.run([PROGRAM], input=("\n".join(lines) + "\n").encode(), capture_output=True, timeout=300)
        self.assertEqual(piped.returncode, 0)
        replies = [json.loads(line) for line in piped.stdout.splitlines()]
        self.assertEqual(sorted(r["id"] for r in replies), list(range(1, count + 1)))
        by_id = {r["id"]: r for r in replies}
        self.assertEqual(by_id[1]["result"]["protocol"], 1)
        self.assertIn("devices", by_id[2]["result"])
        self.assertEqual(by_id[3]["error"]["message"], "unknown op no.such.op")


class ParentTest(unittest.TestCase):
    def test_the_helper_exits_when_its_parent_exits(self):
        helper = UnderParent(PROGRAM)
        try:
            reply = helper.request(1, "hello")
            self.assertEqual(reply["result"]["pid"], helper.pid)
            helper.kill_parent()
            # Standard input stays open (the test holds it): only the parent's
            # exit can end the helper now.
            status = helper.wait_helper()
            self.assertTrue(os.WIFEXITED(status))
            self.assertEqual(os.WEXITSTATUS(status), 0)
            self.assertEqual(helper.rest(), b"")
        finally:
            helper.close()


if __name__ == "__main__":
    PROGRAM = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
