#!/usr/bin/env python3
"""An npm registry on 127.0.0.1 for the update tests, speaking the registry's
wire format to the real npm client: one HTTPS port whose certificate only
ROOT/ca.pem makes trusted, and one plain HTTP port.

The packages are folders ROOT/packages/*/ (a package.json and the files of the
package); each is one version of its package. The first path component of a
request chooses how the registry behaves:
  /ok/...     answers packuments and tarballs
  /fail/...   answers every request with 500 Internal Server Error
  /stall/...  answers packuments, and never answers a tarball request
  /halt/...   answers packuments, and sends half of a tarball, then nothing
  /trickle/... answers packuments, and sends a tarball a few bytes at a time,
              with a pause of a second between them: slow, but moving
  /silent/... accepts the request and never answers it
  /auth/...   answers as /ok/ a request that carries "Authorization: Bearer
              TOKEN" (TOKEN below), or the user "zintu" with TOKEN as its
              password (its packuments then name their tarballs with that
              login in their addresses), every other with 401
  /steady/... answers as /ok/, its packuments padded to PADDED bytes and
              sent steadily in STEADY_PIECES pieces a quarter second apart
  /mirror/... answers as /steady/, its packuments 1.3 MB sent at 40 KB/s (a
              mirror that does not compress, on a slow line)
  /tarballs-at-PORT/... answers packuments that name their tarballs under
              /ok/ at 127.0.0.1:PORT (a port the test holds)
A packument names its tarballs under the same base, so a whole npm run keeps
to one behaviour. The highest version of a package is its "latest".
Every request is logged to ROOT/requests.log as "METHOD PATH" a line.
Prints "ready http=PORT https=PORT" once both listen.
"""
import argparse
import base64
import gzip
import hashlib
import http.server
import io
import json
import os
import sys
import ssl
import tarfile
import threading
import time
import urllib.parse

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../../zintu-testing/fakes"))
import loopback  # noqa: E402


TOKEN = "npm_LoopbackToken4c1d9e"
PADDED = 256 * 1024
STEADY_PIECES = 24
# mode: (padded size, pieces a quarter second apart)
STEADY = {"steady": (PADDED, STEADY_PIECES), "mirror": (1_300_000, 130)}


def version_key(version):
    return [int(p) if p.isdigit() else p for p in version.replace("-", ".").split(".")]


def pack(folder):
    """The folder as an npm tarball: every file under "package/".

    The same bytes each time, so that the integrity a packument gives matches
    the tarball fetched a second later: gzip's header would otherwise carry
    the time of each packing."""
    data = io.BytesIO()
    with tarfile.open(fileobj=data, mode="w") as tar:
        for base, _, files in os.walk(folder):
            for name in sorted(files):
                path = os.path.join(base, name)
                tar.add(path, arcname="package/" + os.path.relpath(path, folder))
    return gzip.compress(data.getvalue(), mtime=0)


def versions_of(root, name):
    """{version: (manifest, folder)} of the package `name`."""
    found = {}
    packages = os.path.join(root, "packages")
    for entry in sorted(os.listdir(packages)) if os.path.isdir(packages) else []:
        folder = os.path.join(packages, entry)
        with open(os.path.join(folder, "package.json")) as f:
            manifest = json.load(f)
        if manifest.get("name") == name:
            found[manifest["version"]] = (manifest, folder)
    return found


def handler_for(root, log_lock):
    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def send(self, status, body, kind="application/json"):
            self.send_response(status)
            self.send_header("Content-Type", kind)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            try:
                self.wfile.write(body)
            except OSError:
                pass

        def send_slowly(self, body, pieces, pause, stop_after=None, kind="application/octet-stream"):
            """The headers of the whole body, then `pieces` parts of it with
            `pause` seconds between them; after `stop_after` parts, nothing
            more (the connection stays open)."""
            self.send_response(200)
            self.send_header("Content-Type", kind)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            size = -(-len(body) // pieces)
            try:
                for n, at in enumerate(range(0, len(body), size)):
                    if stop_after is not None and n == stop_after:
                        while True:
                            time.sleep(1)
                    self.wfile.write(body[at:at + size])
                    self.wfile.flush()
                    time.sleep(pause)
            except OSError:
                pass

        def do_GET(self):
            with log_lock, open(os.path.join(root, "requests.log"), "a") as log:
                log.write(f"{self.command} {self.path}\n")
            mode, _, rest = self.path.lstrip("/").partition("/")
            rest = urllib.parse.unquote(rest.split("?")[0])
            if mode == "fail":
                return self.send(500, b'{"error":"Internal Server Error"}')
            basic = base64.b64encode(f"zintu:{TOKEN}".encode()).decode()
            if mode == "auth" and self.headers.get("Authorization") not in (f"Bearer {TOKEN}", f"Basic {basic}"):
                return self.send(401, b'{"error":"authentication required"}')
            while mode == "silent":
                time.sleep(1)
            # A packument asked with the user's password names its tarballs
            # behind the same login, in their addresses.
            login = f"zintu:{TOKEN}@" if self.headers.get("Authorization") == f"Basic {basic}" else ""
            base = f"{'https' if isinstance(self.connection, ssl.SSLSocket) else 'http'}://" \
                   f"{login}{self.headers['Host']}/{mode}"
            if mode.startswith("tarballs-at-"):
                base = f"http://127.0.0.1:{mode[len('tarballs-at-'):]}/ok"
            if "/-/" in rest:
                if mode == "stall":
                    while True:
                        time.sleep(1)
                name, _, file = rest.partition("/-/")
                for manifest, folder in versions_of(root, name).values():
                    if file == f"{name.split('/')[-1]}-{manifest['version']}.tgz":
                        if mode == "halt":
                            return self.send_slowly(pack(folder), 2, 0, stop_after=1)
                        if mode == "trickle":
                            return self.send_slowly(pack(folder), 6, 1)
                        return self.send(200, pack(folder), "application/octet-stream")
                return self.send(404, b'{"error":"Not found"}')
            versions = versions_of(root, rest)
            if not versions:
                return self.send(404, b'{"error":"Not found"}')
            document = {"name": rest, "dist-tags": {"latest": max(versions, key=version_key)}, "versions": {}}
            for version, (manifest, folder) in versions.items():
                tarball = pack(folder)
                document["versions"][version] = dict(manifest, dist={
                    "tarball": f"{base}/{rest}/-/{rest.split('/')[-1]}-{version}.tgz",
                    "shasum": hashlib.sha1(tarball).hexdigest(),
                    "integrity": "sha512-" + base64.b64encode(hashlib.sha512(tarball).digest()).decode()})
            if mode in STEADY:
                padded, pieces = STEADY[mode]
                document["readme"] = ""
                document["readme"] = "x" * max(0, padded - len(json.dumps(document)))
                return self.send_slowly(json.dumps(document).encode(), pieces, 0.25, kind="application/json")
            self.send(200, json.dumps(document).encode())

    return Handler


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--root", required=True)
    args = parser.parse_args()
    context = loopback.make_certificates(args.root)
    handler = handler_for(args.root, threading.Lock())
    loopback.serve_until_parent_ends([("http", handler, False), ("https", handler, True)], context)


if __name__ == "__main__":
    main()
