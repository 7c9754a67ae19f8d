"""A test case with a private PulseAudio daemon for its class and a running
helper for each test."""

import unittest

from helper import Helper
from pulse import PulseDaemon


class PulseHelperCase(unittest.TestCase):
    PROGRAM = None  # the built helper, set by the test script

    @classmethod
    def setUpClass(cls):
        cls.pulse = PulseDaemon()

    @classmethod
    def tearDownClass(cls):
        cls.pulse.stop()

    def setUp(self):
        env = dict(self.pulse.env, LANG="en_US.UTF-8")
        env.pop("LC_ALL", None)
        self.helper = Helper(PulseHelperCase.PROGRAM, env=env)
        self.next_id = 100

    def tearDown(self):
        self.helper.kill()

    def request(self, op, params=None):
        self.next_id += 1
        self.helper.request(self.next_id, op, params)
        return self.next_id

    def call(self, op, params=None):
        """The reply to one request and the events written before it."""
        return self.helper.reply(self.request(op, params), timeout=120)

    def until(self, predicate, collected):
        """The first line, among `collected` or read next into it, that satisfies `predicate`."""
        for line in collected:
            if predicate(line):
                return line
        while True:
            line = self.helper.line(timeout=120)
            collected.append(line)
            if predicate(line):
                return line
