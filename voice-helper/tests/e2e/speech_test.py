"""Voices, speaking and rendering to files over pipes, on Linux: espeak-ng's
voices and synthesis, played into a private PulseAudio daemon's null sink,
files written with libsndfile and checked with sox."""

import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from cases import PulseHelperCase  # noqa: E402
from helper import Helper, special_files  # noqa: E402

SENTENCE = "This is a sentence with several words that takes a moment to speak aloud."


class SpeechCase(PulseHelperCase):
    def setUp(self):
        super().setUp()
        self.folder = tempfile.mkdtemp(prefix="voice-speech-")

    def tearDown(self):
        super().tearDown()
        shutil.rmtree(self.folder, ignore_errors=True)

    def ended(self, utterance, collected):
        return self.until(lambda e: e.get("event") in ("speech.finished", "speech.cancelled")
                          and e["utterance"] == utterance, collected)


class VoicesAndSpeakingTest(SpeechCase):
    def test_voices(self):
        reply, _ = self.call("voices.list")
        voices = reply["result"]["voices"]
        self.assertGreater(len(voices), 10)
        for v in voices:
            self.assertEqual(sorted(v), ["gender", "id", "is_novelty", "is_personal", "language", "name", "quality"])
            self.assertEqual(v["quality"], "default")
        keys = [(v["language"], v["name"]) for v in voices]
        self.assertEqual(keys, sorted(keys))
        self.assertIn("en-us", [v["language"] for v in voices])

    def test_speaking(self):
        # The synthesiser's reports are not ordered against the reply: on a busy
        # machine "speech.started" can come before it.
        reply, events = self.call("speech.speak", {"utterance": 1, "text": "\U0001F600 hello world",
                                                   "language": "en-US"})
        self.assertEqual(reply["result"], {"voice": "gmw/en-US"})
        self.ended(1, events)
        names = [e["event"] for e in events]
        self.assertEqual(names[0], "speech.started")
        self.assertEqual(names[-1], "speech.finished")
        ranges = [(e["location"], e["length"]) for e in events if e["event"] == "speech.range"]
        self.assertIn((3, 5), ranges)  # "hello" after an emoji of two UTF-16 units and a space
        # Every range holds more than white space (none is empty).
        units = "\U0001F600 hello world".encode("utf-16-le")
        for location, length in ranges:
            self.assertNotEqual(units[2 * location:2 * (location + length)].decode("utf-16-le").strip(), "",
                                (location, length))
        # A second utterance starts after the first has finished.
        events = self.call("speech.speak", {"utterance": 2, "text": "one"})[1]
        events += self.call("speech.speak", {"utterance": 3, "text": "two"})[1]
        self.ended(3, events)
        order = [(e["event"], e["utterance"]) for e in events if e["event"] != "speech.range"]
        self.assertEqual(order, [("speech.started", 2), ("speech.finished", 2), ("speech.started", 3),
                                 ("speech.finished", 3)])

    def test_interrupt_and_stop(self):
        events = self.call("speech.speak", {"utterance": 1, "text": SENTENCE})[1]
        self.until(lambda e: e.get("event") == "speech.started", events)
        self.call("speech.speak", {"utterance": 2, "text": SENTENCE})
        self.call("speech.speak", {"utterance": 3, "text": SENTENCE})
        reply, before = self.call("speech.speak", {"utterance": 4, "text": "now", "interrupt": True})
        self.assertTrue(reply["ok"])
        cancelled = [e["utterance"] for e in before if e.get("event") == "speech.cancelled"]
        self.assertEqual(cancelled[:2], [2, 3])  # the queued ones, oldest first, before the reply
        events = list(before)
        self.ended(4, events)
        order = [(e["event"], e["utterance"]) for e in events
                 if e["event"] in ("speech.cancelled", "speech.started") and e["utterance"] in (1, 4)]
        self.assertEqual(order, [("speech.cancelled", 1), ("speech.started", 4)])
        # A stop without an id when idle: {} and nothing more.
        reply, before = self.call("speech.stop")
        self.assertEqual((reply["result"], before), ({}, []))
        # Stop of the speaking utterance at a word boundary.
        events = self.call("speech.speak", {"utterance": 5, "text": SENTENCE})[1]
        self.until(lambda e: e.get("event") == "speech.range", events)
        reply, before = self.call("speech.stop", {"utterance": 5, "boundary": "word"})
        events += before
        self.assertEqual(reply["result"], {})
        self.assertEqual(self.ended(5, events)["event"], "speech.cancelled")

    def test_pause_and_continue(self):
        events = self.call("speech.speak", {"utterance": 1, "text": SENTENCE})[1]
        self.until(lambda e: e.get("event") == "speech.started", events)
        # The synthesiser's report may come before the reply or after it.
        reply, before = self.call("speech.pause", {"utterance": 1})
        events += before
        self.assertEqual(reply["result"], {})
        self.until(lambda e: e.get("event") == "speech.paused", events)
        reply, before = self.call("speech.continue")
        events += before
        self.assertEqual(reply["result"], {})
        self.until(lambda e: e.get("event") == "speech.resumed", events)
        self.assertEqual(self.ended(1, events)["event"], "speech.finished")

    def test_the_shutdown_drops_the_queue(self):
        self.call("speech.speak", {"utterance": 1, "text": SENTENCE})
        self.call("speech.speak", {"utterance": 2, "text": SENTENCE})
        self.helper.request(3, "shutdown")
        self.assertEqual(self.helper.wait(), 0)
        rest = [json.loads(line) for line in self.helper.rest()]
        self.assertNotIn({"event": "speech.cancelled", "utterance": 2}, rest)
        self.assertIn({"id": 3, "ok": True, "result": {}}, rest)


class FilesTest(SpeechCase):
    def sox_info(self, path):
        def ask(flag):
            return subprocess.run(["soxi", flag, path], check=True, stdout=subprocess.PIPE, text=True).stdout.strip()
        return {"rate": int(ask("-r")), "channels": int(ask("-c")), "bits": int(ask("-b")), "samples": int(ask("-s"))}

    def test_wav_and_caf(self):
        path = os.path.join(self.folder, "out.wav")
        reply, _ = self.call("speech.synthesize_file", {"path": path, "text": "Hello world", "language": "en-US"})
        result = reply["result"]
        self.assertEqual(result["path"], path)
        self.assertEqual(result["bytes"], os.path.getsize(path))
        self.assertEqual(result["voice"], "gmw/en-US")
        self.assertEqual(result["channels"], 1)
        self.assertAlmostEqual(result["duration_seconds"], result["frames"] / result["sample_rate"])
        info = self.sox_info(path)
        self.assertEqual((info["rate"], info["channels"], info["bits"], info["samples"]),
                         (result["sample_rate"], 1, 16, result["frames"]))
        caf = os.path.join(self.folder, "out.caf")
        reply, _ = self.call("speech.synthesize_file", {"path": caf, "format": "caf", "text": "Hello world"})
        self.assertEqual(self.sox_info(caf)["samples"], reply["result"]["frames"])

    def test_checks_and_paths(self):
        def error(params):
            reply, _ = self.call("speech.synthesize_file", params)
            return reply["error"]["message"]

        self.assertEqual(error({"path": "out.wav", "format": "mp3"}), "path must be absolute")
        self.assertEqual(error({"format": "mp3"}), "path must be absolute")
        self.assertEqual(error({"path": "/tmp/x.wav", "format": "WAV", "text": "hi"}), "format must be wav or caf")
        self.assertEqual(error({"path": "/tmp/x.wav", "format": "mp3", "text": "hi"}), "format must be wav or caf")
        # A NUL would cut the path short: the file before it is not written.
        cut = os.path.join(self.folder, "n2.wav")
        self.assertEqual(error({"path": cut + "\u0000.tail", "text": "hi"}), "path must not hold a NUL")
        self.assertFalse(os.path.lexists(cut))
        existing = os.path.join(self.folder, "keep.wav")
        with open(existing, "w") as f:
            f.write("keep")
        self.assertEqual(error({"path": existing, "text": ""}), "text is empty")
        with open(existing) as f:
            self.assertEqual(f.read(), "keep")
        # Two renderings in flight, each with its reply.
        a, b = os.path.join(self.folder, "a.wav"), os.path.join(self.folder, "b.wav")
        self.helper.request(1, "speech.synthesize_file", {"path": a, "text": SENTENCE})
        self.helper.request(2, "speech.synthesize_file", {"path": b, "text": "short"})
        replies = {}
        while len(replies) < 2:
            line = self.helper.line(timeout=120)
            if "ok" in line:
                replies[line["id"]] = line
        self.assertEqual(sorted(r["result"]["path"] for r in replies.values()), [a, b])
        # A folder at the path stays whole; the rendering fails to create the file.
        folder = os.path.join(self.folder, "project")
        os.makedirs(os.path.join(folder, "src"))
        reply, _ = self.call("speech.synthesize_file", {"path": folder, "text": "hi"})
        self.assertEqual(reply["error"]["code"], "io")
        self.assertEqual(reply["error"]["domain"], folder)
        self.assertTrue(reply["error"]["message"].startswith("create project: "))
        self.assertTrue(os.path.isdir(os.path.join(folder, "src")))
        # A FIFO, a device node or a socket at the path is refused like a
        # folder, and stays as it was.
        for kind, (path, description, code) in special_files(tempfile.mkdtemp(dir=self.folder)).items():
            before = os.lstat(path)
            reply, _ = self.call("speech.synthesize_file", {"path": path, "text": "hi"})
            self.assertEqual(reply["error"], {"code": "io", "domain": path, "native_code": code,
                                              "message": "create %s: %s" % (os.path.basename(path), description)},
                             kind)
            after = os.lstat(path)
            self.assertEqual((after.st_ino, after.st_mode, after.st_rdev), (before.st_ino, before.st_mode, before.st_rdev),
                             kind)
        # A symbolic link is replaced; its target stays.
        target = os.path.join(self.folder, "target.txt")
        with open(target, "w") as f:
            f.write("target")
        link = os.path.join(self.folder, "link.wav")
        os.symlink(target, link)
        reply, _ = self.call("speech.synthesize_file", {"path": link, "text": "hi"})
        self.assertTrue(reply["ok"])
        self.assertFalse(os.path.islink(link))
        with open(target) as f:
            self.assertEqual(f.read(), "target")

    def test_a_stop_mid_rendering_leaves_no_unfinished_file(self):
        # Its header would count no frames: the file goes, as at any other end.
        for signum in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
            with self.subTest(signal=signum):
                env = dict(self.pulse.env, LANG="en_US.UTF-8")
                env.pop("LC_ALL", None)
                helper = Helper(PulseHelperCase.PROGRAM, env=env)
                try:
                    path = os.path.join(self.folder, "long-%d.wav" % signum)
                    helper.request(1, "speech.synthesize_file", {"path": path, "text": ("word " * 6554)[:32768]})
                    end = time.monotonic() + 120
                    while not (os.path.exists(path) and os.path.getsize(path) > 4096):
                        self.assertIsNone(helper.proc.poll(), helper.stderr)
                        self.assertLess(time.monotonic(), end, "the rendering wrote nothing")
                        time.sleep(0.01)
                    helper.proc.send_signal(signum)
                    self.assertEqual(helper.wait(timeout=120), 0, helper.stderr)
                    self.assertFalse(os.path.lexists(path))
                finally:
                    helper.kill()


if __name__ == "__main__":
    PulseHelperCase.PROGRAM = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
