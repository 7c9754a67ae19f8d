#!/usr/bin/env python3
"""A loopback HTTP server for the tests of HTTPS clients (the core's client, the
token endpoints of provider sign-in): one plain HTTP and one HTTPS port on
127.0.0.1, with its own test certificate authority (ROOT/ca.pem).

A request for PATH answers as the JSON file ROOT/PATH.reply says (missing
file: 404 with the body "{}"; a list of such objects answers one request
each, the last one every request after):
{"status": 200, "body": "...", "type": "application/json", "repeat": N,
 "delay": SECONDS, "location": "...", "declare": N, "unsized": true,
 "stall": SECONDS}
The body is repeated N times; "declare" sends that Content-Length and no body,
"unsized" sends no length and ends the body by closing the connection,
"stall" sends the first half of the body, then waits before the rest.
"choices": {QUESTION: [CHOICE, CONFIDENCE]} answers an intelligence evaluation
in the request body instead: each of its choice questions picks CHOICE with
CONFIDENCE, every other option of the question with probability 0.
Every request is logged to ROOT/requests.log as one JSON line with its method,
path, headers (names in lower case, in order) and body.
Prints "ready http=PORT https=PORT" once both listen.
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


def chosen_answers(body, choices):
    """The answers to the choice questions of the evaluation in `body`."""
    questions = json.loads(body)["evaluation"]["questions"]
    answers = {}
    for name, question in questions.items():
        choice, confidence = choices[name]
        answers[name] = {"type": "choice", "choice": choice, "confidence": confidence,
                         "probabilities": {option: 1 if option == choice else 0 for option in question["criteria"]}}
    return answers


def handler_for(root, log_lock):
    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def answer(self):
            length = int(self.headers.get("Content-Length", "0"))
            body = self.rfile.read(length).decode("utf-8", "replace") if length else ""
            with log_lock, open(os.path.join(root, "requests.log"), "a") as log:
                headers = [[k.lower(), v] for k, v in self.headers.items()]
                log.write(json.dumps({"method": self.command, "path": self.path, "headers": headers,
                                      "body": body}) + "\n")
            target = os.path.join(root, self.path.lstrip("/").split("?")[0] + ".reply")
            reply = {"status": 404, "body": "{}"}
            with log_lock:
                if os.path.isfile(target):
                    with open(target) as f:
                        reply = json.load(f)
                    if isinstance(reply, list):
                        if len(reply) > 1:
                            with open(target, "w") as f:
                                json.dump(reply[1:], f)
                        reply = reply[0]
            time.sleep(reply.get("delay", 0))
            if "choices" in reply:
                reply = dict(reply, body=json.dumps({"answers": chosen_answers(body, reply["choices"])}))
            data = (reply.get("body", "") * reply.get("repeat", 1)).encode()
            self.send_response(reply.get("status", 200))
            self.send_header("Content-Type", reply.get("type", "application/json"))
            if "location" in reply:
                self.send_header("Location", reply["location"])
            if "declare" in reply:
                self.send_header("Content-Length", str(reply["declare"]))
                data = b""
                self.close_connection = True
            elif reply.get("unsized"):
                self.send_header("Connection", "close")
                self.close_connection = True
            else:
                self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            try:
                if "stall" in reply:
                    self.wfile.write(data[:len(data) // 2])
                    self.wfile.flush()
                    time.sleep(reply["stall"])
                    data = data[len(data) // 2:]
                self.wfile.write(data)
            except OSError:
                pass

        do_GET = answer
        do_POST = answer
        do_PATCH = answer
        do_DELETE = answer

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
