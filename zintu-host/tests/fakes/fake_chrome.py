#!/usr/bin/env python3
"""A Chrome that speaks only the DevTools pipe (commands on descriptor 3,
replies on 4, each message one JSON text and a NUL), for the frame tests:
it opens pages, and answers every screenshot with the base64 text in the file
named by FAKE_CHROME_SHOT (read anew for each capture), counting captures in
FAKE_CHROME_SHOT + ".count"."""

import json
import os
import sys

SHOT = os.environ["FAKE_CHROME_SHOT"]
commands = os.fdopen(3, "rb", buffering=0)
replies = os.fdopen(4, "wb", buffering=0)
buffer = b""
captures = 0


def answer(message, result):
    replies.write(json.dumps({"id": message["id"], "result": result}).encode() + b"\0")


while True:
    chunk = commands.read(65536)
    if not chunk:
        sys.exit(0)
    buffer += chunk
    while b"\0" in buffer:
        text, buffer = buffer.split(b"\0", 1)
        message = json.loads(text)
        method = message["method"]
        if method == "Target.createTarget":
            answer(message, {"targetId": "T1"})
        elif method == "Target.attachToTarget":
            answer(message, {"sessionId": "S1"})
        elif method == "Page.captureScreenshot":
            captures += 1
            with open(SHOT + ".count", "w") as count:
                count.write(str(captures))
            with open(SHOT) as shot:
                answer(message, {"data": shot.read()})
        else:
            answer(message, {})
