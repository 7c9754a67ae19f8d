"""A private PulseAudio daemon for the tests: a null sink as the default
output and a pipe source "mic" (16000 Hz, one channel, 16-bit) as the default
input, on a socket in a temporary folder with anonymous access."""

import os
import shutil
import subprocess
import tempfile
import time


class PulseDaemon:
    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="voice-pulse-")
        self.socket = os.path.join(self.dir, "native")
        self.fifo = os.path.join(self.dir, "mic.fifo")
        self.server = "unix:" + self.socket
        env = dict(os.environ, HOME=self.dir, XDG_RUNTIME_DIR=self.dir, XDG_CONFIG_HOME=self.dir)
        env.pop("PULSE_SERVER", None)
        self.log = open(os.path.join(self.dir, "daemon.log"), "wb")
        self.proc = subprocess.Popen(
            ["pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no",
             "--disable-shm=yes", "--log-target=stderr",
             "-L", "module-native-protocol-unix socket=%s auth-anonymous=1" % self.socket,
             "-L", "module-null-sink sink_name=out",
             "-L", "module-pipe-source source_name=mic file=%s rate=16000 channels=1 format=s16le" % self.fifo],
            stdin=subprocess.DEVNULL, stdout=self.log, stderr=self.log, env=env)
        self.env = dict(os.environ, PULSE_SERVER=self.server)
        deadline = time.monotonic() + 30
        while not self._answers():
            if self.proc.poll() is not None or time.monotonic() > deadline:
                self.stop()
                raise RuntimeError("pulseaudio did not start; see its log")
            time.sleep(0.05)
        self.pactl("set-default-source", "mic")
        self.pactl("set-default-sink", "out")

    def _answers(self):
        if not os.path.exists(self.socket):
            return False
        return subprocess.run(["pactl", "info"], env=self.env, stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL).returncode == 0

    def pactl(self, *args):
        return subprocess.run(["pactl", *args], env=self.env, check=True, stdout=subprocess.PIPE).stdout

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.log.close()
        shutil.rmtree(self.dir, ignore_errors=True)
