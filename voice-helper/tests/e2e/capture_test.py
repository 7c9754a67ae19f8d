"""Captures over pipes, on Linux: a recording through a file source and
through a private PulseAudio daemon's pipe source, recognised by pocketsphinx
with the en-US model; the start checks and the session errors."""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from cases import PulseHelperCase  # noqa: E402
from helper import Helper, UnderParent, special_files  # noqa: E402

RECORDING = "/usr/share/pocketsphinx/test/data/goforward.raw"


def common_words(text, reference):
    """How many words of `reference` `text` holds in the same order."""
    row = [0] * (len(reference) + 1)
    for word in text:
        next_row = [0] * (len(reference) + 1)
        for j, other in enumerate(reference):
            next_row[j + 1] = row[j] + 1 if word == other else max(next_row[j], row[j + 1])
        row = next_row
    return row[-1]


class CaptureCase(PulseHelperCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.folder = tempfile.mkdtemp(prefix="voice-capture-")
        cls.wav = os.path.join(cls.folder, "goforward.wav")
        subprocess.run(["sox", "-t", "raw", "-r", "16000", "-e", "signed", "-b", "16", "-c", "1", RECORDING, cls.wav],
                       check=True)

    @classmethod
    def tearDownClass(cls):
        super().tearDownClass()
        shutil.rmtree(cls.folder, ignore_errors=True)

    def file_start(self, capture, **source):
        return self.call("capture.start", {"capture": capture,
                                           "source": dict({"kind": "file", "path": self.wav, "realtime": True}, **source)})

    def feed_microphone(self):
        def write():
            with open(self.pulse.fifo, "wb") as fifo, open(RECORDING, "rb") as audio:
                fifo.write(audio.read())
        writer = threading.Thread(target=write, daemon=True)
        writer.start()
        return writer


class FileCaptureTest(CaptureCase):
    def test_the_recording_becomes_text(self):
        reply, before = self.file_start(1)
        self.assertEqual(reply["result"], {"device": None, "engine": "speech_recognizer", "locale": "en-US",
                                           "on_device": True})
        listening = [e for e in before if e.get("event") == "capture.listening"]
        self.assertEqual(listening, [{"event": "capture.listening", "capture": 1, "engine": "speech_recognizer"}])
        events = list(before)
        self.until(lambda e: e.get("event") == "capture.stopped", events)
        names = [e["event"] for e in events]
        self.assertIn("capture.level", names)
        self.assertIn("capture.partial", names)
        finals = [e for e in events if e.get("event") == "capture.final"]
        self.assertEqual(len(finals), 1)
        self.assertEqual(finals[0]["segment"], 0)
        self.assertIn("forward", finals[0]["text"])
        self.assertLess(names.index("capture.final"), names.index("capture.stopped"))
        for level in (e for e in events if e.get("event") == "capture.level"):
            self.assertEqual(sorted(level), ["capture", "elapsed_ms", "event", "peak", "rms"])
            self.assertTrue(0 <= level["rms"] <= 1 and 0 <= level["peak"] <= 1)
        # The id is free again.
        again, _ = self.file_start(1)
        self.assertTrue(again["ok"])

    def test_errors(self):
        def error(params, op="capture.start"):
            reply, _ = self.call(op, params)
            self.assertFalse(reply["ok"], params)
            return reply["error"]

        invalid = lambda message: {"code": "invalid_request", "message": message}  # noqa: E731
        self.assertEqual(error({}), invalid("capture id required"))
        self.assertEqual(error({"capture": "4"}), invalid("capture id required"))
        file = {"kind": "file", "path": self.wav}
        self.assertEqual(error({"capture": 4, "contextual_strings": ["a"] * 101, "source": file}),
                         invalid("contextual_strings exceed 100 x 100"))
        self.assertEqual(error({"capture": 4, "contextual_strings": ["x" * 101], "source": file}),
                         invalid("contextual_strings exceed 100 x 100"))
        self.assertEqual(error({"capture": 4, "locale": "fr-FR", "source": {"kind": "tape"}}),
                         {"code": "locale_unsupported", "message": "fr-FR", "locale": "fr-FR"})
        self.assertEqual(error({"capture": 4, "source": {"kind": "tape"}}),
                         invalid("source.kind must be microphone or file"))
        self.assertEqual(error({"capture": 4, "source": {"kind": "file", "path": "goforward.wav"}}),
                         invalid("file source needs an absolute path"))
        self.assertEqual(error({"capture": 4, "source": {"kind": "file", "path": "/nonexistent.wav"}}),
                         {"code": "io", "message": "open /nonexistent.wav: No such file or directory",
                          "domain": "/nonexistent.wav", "native_code": 2})
        for op in ("capture.commit", "capture.stop", "capture.cancel"):
            self.assertEqual(error({"capture": 9}, op),
                             {"code": "session_not_active", "message": "capture 9 is not active", "native_code": 9})
        # 100 strings of 100 characters pass, a composed character counting once; a number is no list.
        strings = ["x" * 100] * 99 + ["e\u0301" * 100]
        ok, _ = self.call("capture.start", {"capture": 5, "contextual_strings": strings,
                                            "source": dict(file, realtime=True)})
        self.assertTrue(ok["ok"], ok)
        self.assertEqual(error({"capture": 5, "source": file}), invalid("capture 5 already exists"))
        ok, _ = self.call("capture.start", {"capture": 6, "contextual_strings": 3, "source": dict(file, realtime=True)})
        self.assertTrue(ok["ok"], ok)
        # Stop, a second stop while the first waits, and a stop after the end.
        first, events = self.call("capture.stop", {"capture": 5})
        second, before = self.call("capture.stop", {"capture": 5})
        events += before
        self.assertEqual((first["result"], second["result"]), ({}, {}))
        self.until(lambda e: e.get("event") == "capture.stopped" and e["capture"] == 5, events)
        self.assertEqual(error({"capture": 5}, "capture.stop"),
                         {"code": "session_not_active", "message": "capture 5 is not active", "native_code": 5})
        ok, _ = self.call("capture.start", {"capture": 5, "source": dict(file, realtime=True)})
        self.assertTrue(ok["ok"])


class LongFileTest(CaptureCase):
    """A file far longer than the finalising time-out, read much faster than
    it is recognised, still yields its whole text."""

    LIBRIVOX = "/usr/share/pocketsphinx/test/data/librivox"

    def final_words(self, capture, path):
        reply, events = self.call("capture.start", {"capture": capture, "source": {"kind": "file", "path": path}})
        self.assertTrue(reply["ok"], reply)
        self.until(lambda e: e.get("event") == "capture.stopped" and e["capture"] == capture, events)
        finals = [e for e in events if e.get("event") == "capture.final" and e["capture"] == capture]
        self.assertEqual(len(finals), 1)
        self.assertIn("confidence", finals[0])
        return finals[0]["text"].split()

    def test_a_long_file_yields_its_whole_text(self):
        parts = sorted(os.path.join(self.LIBRIVOX, name) for name in os.listdir(self.LIBRIVOX) if name.endswith(".wav"))
        once = os.path.join(self.folder, "librivox.wav")
        subprocess.run(["sox", *parts, once], check=True)
        # About 50 s, twice the recordings, at 44.1 kHz in stereo.
        twice = os.path.join(self.folder, "librivox-twice.wav")
        subprocess.run(["sox", *parts, *parts, "-r", "44100", "-c", "2", twice], check=True)
        words = len(self.final_words(1, once))
        self.assertGreater(words, 50)
        self.assertGreaterEqual(len(self.final_words(2, twice)), 0.95 * 2 * words)

    def test_speech_without_pauses_keeps_the_words_of_pocketsphinxs_tool(self):
        # The recordings five times over with every pause removed: 105 s of
        # speech that pocketsphinx's own tool takes as one utterance, and that
        # the helper must cut to give its final in time.
        parts = sorted(os.path.join(self.LIBRIVOX, name) for name in os.listdir(self.LIBRIVOX) if name.endswith(".wav"))
        path = os.path.join(self.folder, "librivox-without-pauses.wav")
        subprocess.run(["sox", *(parts * 5), path, "silence", "1", "0.05", "1%", "-1", "0.05", "1%"], check=True)
        # The reference tool runs after the helper, not beside it: on a busy
        # machine the two decoding at once could hold the helper's last
        # utterance past its time-out, which gives the final without its
        # confidence.
        words = self.final_words(3, path)
        model = "/usr/share/pocketsphinx/model/en-us"
        tool = subprocess.run(["pocketsphinx_continuous", "-infile", path, "-hmm", model + "/en-us",
                               "-lm", model + "/en-us.lm.bin", "-dict", model + "/cmudict-en-us.dict",
                               "-logfn", "/dev/null"], stdout=subprocess.PIPE, text=True, timeout=300, check=True)
        expected = tool.stdout.split()
        self.assertGreater(len(expected), 300)
        self.assertGreaterEqual(common_words(words, expected), 0.98 * len(expected), " ".join(words))


class OrderTest(CaptureCase):
    def test_one_file_gives_one_result_whatever_came_before(self):
        librivox = LongFileTest.LIBRIVOX
        others = sorted(os.path.join(librivox, n) for n in os.listdir(librivox) if n.endswith(".wav"))[:3]

        def recognise(capture, path):
            reply, events = self.call("capture.start", {"capture": capture, "source": {"kind": "file", "path": path}})
            self.assertTrue(reply["ok"], reply)
            self.until(lambda e: e.get("event") == "capture.stopped" and e["capture"] == capture, events)
            final = [e for e in events if e.get("event") == "capture.final" and e["capture"] == capture][0]
            return final["text"], final.get("confidence")

        first = recognise(1, self.wav)
        for i, other in enumerate(others):
            recognise(2 + i, other)
        self.assertIn("forward", first[0])
        self.assertEqual(recognise(9, self.wav), first)


class NotARegularFileTest(CaptureCase):
    """Whatever is at a file source's path that is no regular file is refused
    at once: the helper keeps answering, and its exits keep working."""

    def setUp(self):
        super().setUp()
        self.things = special_files(tempfile.mkdtemp(dir=self.folder))

    def test_refused_and_the_helper_goes_on(self):
        for kind, (path, description, code) in self.things.items():
            reply, _ = self.call("capture.start", {"capture": 7, "source": {"kind": "file", "path": path}})
            self.assertEqual(reply["error"], {"code": "io", "message": "open %s: %s" % (path, description),
                                              "domain": path, "native_code": code}, kind)
            hello, _ = self.call("hello")
            self.assertTrue(hello["ok"], kind)
        self.helper.close_input()
        self.assertEqual(self.helper.wait(timeout=30), 0)

    def test_the_parent_exit_ends_the_helper_after_a_fifo(self):
        fifo = self.things["fifo"][0]
        helper = UnderParent(PulseHelperCase.PROGRAM, env=self.pulse.env)
        try:
            reply = helper.request(1, "capture.start", {"capture": 1, "source": {"kind": "file", "path": fifo}})
            self.assertEqual(reply["error"]["code"], "io")
            helper.kill_parent()
            status = helper.wait_helper(timeout=30)
            self.assertEqual((os.WIFEXITED(status), os.WEXITSTATUS(status)), (True, 0))
        finally:
            helper.close()


class MicrophoneCaptureTest(CaptureCase):
    def test_the_microphone_becomes_text(self):
        reply, _ = self.call("capture.start", {"capture": 2})
        self.assertEqual(reply["result"]["device"]["uid"], "mic")
        self.assertEqual(reply["result"]["device"]["is_default"], True)
        self.assertEqual(reply["result"]["engine"], "speech_recognizer")
        writer = self.feed_microphone()
        writer.join(60)
        events = []
        self.until(lambda e: e.get("event") == "capture.partial" and "forward" in e["text"], events)
        stop = self.request("capture.stop", {"capture": 2})
        self.until(lambda e: e.get("event") == "capture.stopped", events)
        names = [e.get("event") or "reply" for e in events]
        self.assertIn({"id": stop, "ok": True, "result": {}}, events)
        finals = [e for e in events if e.get("event") == "capture.final"]
        self.assertEqual(len(finals), 1)
        self.assertIn("forward", finals[0]["text"])
        self.assertEqual(names[-1], "capture.stopped")

    def test_commit_cancel_and_devices(self):
        self.call("capture.start", {"capture": 3, "source": {"device_uid": ""}})
        reply, before = self.call("capture.commit", {"capture": 3})
        self.assertEqual(reply["result"], {"segment": 1})
        self.assertIn({"event": "capture.segment", "capture": 3, "segment": 1}, before)
        reply, before = self.call("capture.cancel", {"capture": 3})
        self.assertEqual(reply["result"], {})
        self.assertIn({"event": "capture.cancelled", "capture": 3}, before)
        reply, _ = self.call("capture.start", {"capture": 3, "source": {"device_uid": "nope"}})
        self.assertEqual(reply["error"], {"code": "device_not_found", "message": "nope"})

    def test_end_of_input_cancels_a_live_capture(self):
        self.call("capture.start", {"capture": 4})
        reply, _ = self.call("capture.start", {"capture": 4})
        self.assertEqual(reply["error"]["message"], "capture 4 already exists")
        self.helper.close_input()
        self.assertEqual(self.helper.wait(), 0)
        rest = [json.loads(line) for line in self.helper.rest()]
        self.assertIn({"event": "capture.cancelled", "capture": 4}, rest)


class NoDeviceTest(unittest.TestCase):
    def test_no_input_device(self):
        env = dict(os.environ, PULSE_SERVER="unix:/nonexistent/voice/native")
        helper = Helper(PulseHelperCase.PROGRAM, env=env)
        try:
            helper.request(1, "capture.start", {"capture": 1})
            reply, _ = helper.reply(1)
            self.assertEqual(reply["error"], {"code": "no_input_device", "message": "no audio input device"})
        finally:
            helper.kill()


if __name__ == "__main__":
    PulseHelperCase.PROGRAM = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
