#!/usr/bin/env python3
"""Runs the built zintu-host identity on real data directories: it reads the
host key file without creating it, and prints the host key of a key file."""

import json
import os
import subprocess
import sys
import tempfile
import unittest

PROGRAM = None
# The DER prefix of a PKCS #8 Ed25519 private key; the 32-byte seed follows.
ED25519_PKCS8_PREFIX = bytes.fromhex("302e020100300506032b657004220420")


def public_key_of(seed):
    """The Ed25519 public key of a seed, as OpenSSL derives it."""
    der = subprocess.run(["openssl", "pkey", "-inform", "DER", "-pubout", "-outform", "DER"],
                         input=ED25519_PKCS8_PREFIX + seed, capture_output=True, check=True).stdout
    return der[-32:]


class IdentityTest(unittest.TestCase):
    def run_identity(self, root):
        done = subprocess.run([PROGRAM, "identity", "--root", root], capture_output=True, text=True, timeout=60)
        return done.returncode, done.stdout, done.stderr

    def test_a_missing_key_file_is_an_error_and_nothing_is_created(self):
        with tempfile.TemporaryDirectory() as root:
            path = os.path.join(root, "remote", "host.key")
            self.assertEqual(self.run_identity(root),
                             (1, "", f"Error: reading {path}: No such file or directory (os error 2)\n"))
            self.assertFalse(os.path.exists(os.path.join(root, "remote")))

    def test_the_host_key_of_a_key_file_is_printed(self):
        with tempfile.TemporaryDirectory() as root:
            seed = bytes(range(1, 33))
            os.mkdir(os.path.join(root, "remote"), 0o700)
            path = os.path.join(root, "remote", "host.key")
            fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
            os.write(fd, json.dumps({"version": 1, "role": "host", "secret": seed.hex()},
                                    separators=(",", ":")).encode())
            os.close(fd)
            status, out, err = self.run_identity(root)
            self.assertEqual((status, err), (0, ""))
            self.assertEqual(out, '{"version":1,"host_key":"%s"}\n' % public_key_of(seed).hex())

            # A device's key file in the host's place is refused with both roles named.
            os.chmod(path, 0o600)
            with open(path, "w") as f:
                f.write(json.dumps({"version": 1, "role": "device", "secret": seed.hex()}))
            self.assertEqual(self.run_identity(root),
                             (1, "", f"Error: identity: {path} holds a Device identity, expected Host\n"))


if __name__ == "__main__":
    PROGRAM = sys.argv.pop(1)
    unittest.main()
