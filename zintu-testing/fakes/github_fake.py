#!/usr/bin/env python3
"""A loopback stand-in for GitHub's API, archive, raw-content and web hosts and
for one plain catalogue host, each on its own 127.0.0.1 port over HTTPS.

Answers come from files below --root: a request for PATH on ROLE answers the
bytes of ROOT/ROLE/PATH (404 when missing). A file ROOT/ROLE/PATH.behaviour
changes the answer: "redirect" (302 to /elsewhere), "stall" (headers never
come), "chunked" (no declared length), "declare:N" (declares N bytes and
sends none), "hold" (answers once ROOT/ROLE/PATH.release exists, so that
the test decides when the request goes on). Every request is logged to
ROOT/requests.log as one JSON line.
Makes its test certificate authority in --certs (ca.pem there). Prints
"ready ROLE=PORT ..." once every host listens.
"""
import argparse
import http.server
import json
import os
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import loopback  # noqa: E402

ROLES = ["api", "archive", "raw", "web", "plain"]


def handler_for(role, root, log_lock):
    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def do_GET(self):
            with log_lock, open(os.path.join(root, "requests.log"), "a") as log:
                log.write(json.dumps({"role": role, "path": self.path, "headers": dict(self.headers)}) + "\n")
            target = os.path.join(root, role, self.path.lstrip("/"))
            behaviour = ""
            if os.path.isfile(target + ".behaviour"):
                with open(target + ".behaviour") as f:
                    behaviour = f.read().strip()
            if behaviour == "hold":
                end = time.monotonic() + 120
                while not os.path.exists(target + ".release") and time.monotonic() < end:
                    time.sleep(0.01)
                behaviour = ""
            if behaviour == "stall":
                time.sleep(30)
                return
            if behaviour == "redirect":
                self.send_response(302)
                self.send_header("Location", "/elsewhere")
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
            if behaviour.startswith("declare:"):
                self.send_response(200)
                self.send_header("Content-Length", behaviour.split(":", 1)[1])
                self.end_headers()
                self.close_connection = True
                return
            if not os.path.isfile(target):
                body = b'{"message":"Not Found"}'
                self.send_response(404)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)
                return
            with open(target, "rb") as f:
                body = f.read()
            self.send_response(200)
            if behaviour == "chunked":
                self.send_header("Connection", "close")
                self.end_headers()
                self.wfile.write(body)
                self.close_connection = True
                return
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

    return Handler


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--root", required=True)
    parser.add_argument("--certs", required=True)
    args = parser.parse_args()
    context = loopback.make_certificates(args.certs)
    log_lock = threading.Lock()
    loopback.serve_until_parent_ends([(role, handler_for(role, args.root, log_lock), True) for role in ROLES], context)


if __name__ == "__main__":
    main()
