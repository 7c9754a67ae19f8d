#!/usr/bin/env python3
"""A stand-in for the Grok command-line tool, run by the `grok` front,
which answers the version probe itself.

`grok --version` prints $FAKE_GROK_VERSION (default "grok 1.0.44"); with
FAKE_GROK_PROBE=sleep it hangs instead, with FAKE_GROK_PROBE=fail it exits 1.

`grok agent leader ...` is the leader (session server): it listens on the
socket $GROK_LEADER_SOCKET names and speaks the leader's frames (a 4-byte
big-endian length, then JSON). $FAKE_GROK_LEADER picks how it starts:
"listen" (default), "exit" (ends at once), "stale" (leaves a socket file that
refuses connections and keeps running), or "delay:SECONDS" before listening.
Its answers follow $FAKE_GROK_SCENARIO, a JSON object whose lists
"on_register", "on_roster" and "on_prompt" hold the frames sent when such a
request arrives ({"acp": message} is sent as an "acp" envelope, {"sleep": s}
pauses). In the texts, "$ROSTER" and "$QUEUE" stand for the method names given
in $FAKE_GROK_ROSTER_METHOD and $FAKE_GROK_QUEUE_METHOD, "$ID" for the
request's id, "$SESSION" and "$TEXT" for the prompt's session and text. Every
frame received is appended to $FAKE_GROK_LOG as one JSON line.

Any other use logs its arguments to $FAKE_GROK_ARGS (when set); in a terminal
it then shows what it was started with (terminal_tool.py), else it sleeps.
"""
import json
import os
import socket
import struct
import sys
import threading
import time

args = sys.argv[1:]

if args == ["--version"]:
    probe = os.environ.get("FAKE_GROK_PROBE", "")
    if probe == "sleep":
        time.sleep(60)
    if probe == "fail":
        sys.exit(1)
    sys.stdout.write(os.environ.get("FAKE_GROK_VERSION", "grok 1.0.44"))
    sys.exit(0)

if args[:2] != ["agent", "leader"]:
    if os.environ.get("FAKE_GROK_ARGS"):
        with open(os.environ["FAKE_GROK_ARGS"], "w") as out:
            out.write("\n".join(args) + "\n")
    if sys.stdin.isatty():
        sys.dont_write_bytecode = True
        sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
        import terminal_tool
        terminal_tool.run("grok", args)
    time.sleep(60)
    sys.exit(0)

path = os.environ["GROK_LEADER_SOCKET"]
mode = os.environ.get("FAKE_GROK_LEADER", "listen")
if mode == "exit":
    sys.exit(3)
if mode.startswith("delay:"):
    time.sleep(float(mode[6:]))
server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
server.bind(path)
if mode == "stale":
    time.sleep(60)
    sys.exit(0)
server.listen(64)

scenario = json.loads(os.environ.get("FAKE_GROK_SCENARIO", "{}"))
names = {"$ROSTER": os.environ.get("FAKE_GROK_ROSTER_METHOD", ""),
         "$QUEUE": os.environ.get("FAKE_GROK_QUEUE_METHOD", "")}
log_lock = threading.Lock()


def substitute(value, extra):
    if isinstance(value, str):
        if value == "$ID" and "$ID" in extra:
            return extra["$ID"]
        for key, text in list(names.items()) + list(extra.items()):
            if isinstance(text, str):
                value = value.replace(key, text)
        return value
    if isinstance(value, list):
        return [substitute(v, extra) for v in value]
    if isinstance(value, dict):
        return {k: substitute(v, extra) for k, v in value.items()}
    return value


def send(conn, value):
    body = json.dumps(value, separators=(",", ":")).encode()
    conn.sendall(struct.pack(">I", len(body)) + body)


def play(conn, steps, extra):
    for step in steps:
        if "sleep" in step:
            time.sleep(step["sleep"])
        elif "acp" in step:
            message = substitute(step["acp"], extra)
            send(conn, {"type": "acp", "payload": json.dumps(message, separators=(",", ":"))})
        else:
            send(conn, substitute(step, extra))


def read_exact(conn, n):
    data = b""
    while len(data) < n:
        chunk = conn.recv(n - len(data))
        if not chunk:
            return None
        data += chunk
    return data


def serve(conn):
    with conn:
        while True:
            header = read_exact(conn, 4)
            if header is None:
                return
            body = read_exact(conn, struct.unpack(">I", header)[0])
            if body is None:
                return
            frame = json.loads(body)
            if os.environ.get("FAKE_GROK_LOG"):
                with log_lock, open(os.environ["FAKE_GROK_LOG"], "a") as log:
                    log.write(json.dumps(frame) + "\n")
            if frame.get("type") == "register":
                play(conn, scenario.get("on_register", [{"type": "registered", "ready": True}]), {})
                continue
            if frame.get("type") != "acp":
                continue
            request = json.loads(frame["payload"])
            extra = {"$ID": request.get("id")}
            if request.get("method") == names["$ROSTER"]:
                play(conn, scenario.get("on_roster", []), extra)
            elif request.get("method") == "session/prompt":
                params = request.get("params", {})
                extra["$SESSION"] = params.get("sessionId", "")
                extra["$TEXT"] = params.get("prompt", [{}])[0].get("text", "")
                play(conn, scenario.get("on_prompt", []), extra)


while True:
    client, _ = server.accept()
    threading.Thread(target=serve, args=(client,), daemon=True).start()
