"""Consent, input devices and recognition locales over pipes, on Linux: both
consents authorized, PulseAudio's sources as devices, the installed
pocketsphinx model as the one recognition locale."""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from helper import Helper  # noqa: E402
from cases import PulseHelperCase  # noqa: E402

PROGRAM = None
NEEDS_MACOS_26 = ("SpeechAnalyzer needs macOS 26; SFSpeechRecognizer on-device models are installed from "
                  "System Settings > Keyboard > Dictation")


def environment(**values):
    env = {k: v for k, v in os.environ.items() if k not in ("LC_ALL", "LC_MESSAGES", "LANG", "LANGUAGE")}
    env.update(values)
    return env


class HelperCase(unittest.TestCase):
    env = None

    def setUp(self):
        self.helper = Helper(PROGRAM, env=self.env or environment(LANG="en_US.UTF-8"))

    def tearDown(self):
        self.helper.kill()

    def call(self, id, op, params=None):
        self.helper.request(id, op, params)
        reply, events = self.helper.reply(id)
        self.assertEqual(events, [])
        return reply


class ConsentAndLocalesTest(HelperCase):
    env = environment(LANG="en_GB.UTF-8")

    def test_both_consents_are_authorized(self):
        self.assertEqual(self.call(1, "authorization.status")["result"],
                         {"microphone": "authorized", "speech": "authorized"})
        for id, kind in ((2, "microphone"), (3, "speech")):
            self.assertEqual(self.call(id, "authorization.request", {"kind": kind})["result"], {"status": "authorized"})
        self.assertEqual(self.call(4, "authorization.request", {"kind": "Speech"})["error"],
                         {"code": "invalid_request", "message": "kind must be microphone or speech"})

    def test_locales(self):
        en_us = {"identifier": "en-US", "on_device": "installed", "recognizer_on_device": True,
                 "recognizer_available": True, "recognizer_supported": True}
        self.assertEqual(self.call(1, "locales.list")["result"], {"locales": [en_us]})
        self.assertEqual(self.call(2, "locales.get", {"locale": "en_us"})["result"], en_us)
        # No locale: the current one, en-GB, is not offered; its language is.
        self.assertEqual(self.call(3, "locales.get")["result"], en_us)
        self.assertEqual(self.call(4, "locales.get", {"locale": "fr-FR"})["error"],
                         {"code": "locale_unsupported", "message": "fr-FR", "locale": "fr-FR"})
        self.assertEqual(self.call(5, "locales.install", {"locale": "en_us"})["error"],
                         {"code": "asset_install_failed", "message": NEEDS_MACOS_26, "locale": "en-US"})
        self.assertEqual(self.call(6, "locales.install", {"locale": "fr-FR"})["error"],
                         {"code": "locale_unsupported", "message": "fr-FR", "locale": "fr-FR"})


class DevicesTest(PulseHelperCase):
    """Each test starts its helpers itself, with the environment it needs."""

    def setUp(self):
        pass

    def tearDown(self):
        pass

    def devices(self, env):
        helper = Helper(PROGRAM, env=env)
        try:
            helper.request(1, "devices.list")
            reply, _ = helper.reply(1)
            return reply["result"]["devices"]
        finally:
            helper.kill()

    def test_the_default_source_first(self):
        devices = self.devices(dict(self.pulse.env, LANG="en_US.UTF-8"))
        self.assertGreaterEqual(len(devices), 1)
        mic = devices[0]
        self.assertEqual(mic["uid"], "mic")
        self.assertIs(mic["is_default"], True)
        self.assertEqual(mic["input_channels"], 1)
        self.assertEqual(mic["sample_rate"], 16000)
        self.assertEqual(sorted(mic), ["input_channels", "is_default", "name", "sample_rate", "uid"])
        # The null sink's monitor is an output's, not an input device.
        self.assertNotIn("out.monitor", [d["uid"] for d in devices])
        self.assertEqual([d for d in devices if d["is_default"]], [mic])

    def test_no_server_no_devices(self):
        env = dict(os.environ, PULSE_SERVER="unix:" + os.path.join(self.pulse.dir, "missing"))
        self.assertEqual(self.devices(env), [])


if __name__ == "__main__":
    PROGRAM = PulseHelperCase.PROGRAM = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
