#!/usr/bin/env python3
"""The terminal side of the fake provider tools.

Started in a provider terminal, the tool records its arguments, environment,
working folder and whether it runs under bubblewrap as one JSON object in "<working folder>/<name>-terminal.json"
(written whole, by a rename), prints "<name> is ready" and waits: a line
"exit N" typed into the terminal ends it with status N, the end of its input
with status 0. Used as `terminal_tool.py NAME ARGS...` or through `run`.

With a file "<name>-terminal-task" in its working folder it first starts a
task in a session of its own, as a shell tool starts `npm run dev &`: it holds
a listening loopback port and waits, and writes its pid and port to
"<name>-task.json" there.
"""
import json
import os
import subprocess
import sys

TASK = """
import json, os, socket, sys, time
server = socket.socket()
server.bind(("127.0.0.1", 0))
server.listen()
with open(sys.argv[1] + ".part", "w") as out:
    json.dump({"pid": os.getpid(), "port": server.getsockname()[1]}, out)
os.rename(sys.argv[1] + ".part", sys.argv[1])
# Bounded, should nothing end it.
time.sleep(600)
"""


def start_task(name):
    subprocess.Popen([sys.executable, "-c", TASK, os.path.join(os.getcwd(), name + "-task.json")],
                     start_new_session=True, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                     stderr=subprocess.DEVNULL)


def run(name, args):
    # Under confinement the tool's own process namespace starts with bubblewrap.
    with open("/proc/1/cmdline", "rb") as f:
        confined = f.read().split(b"\0")[0].endswith(b"bwrap")
    seen = {"args": args, "env": dict(os.environ), "cwd": os.getcwd(), "confined": confined}
    path = os.path.join(os.getcwd(), name + "-terminal.json")
    with open(path + ".part", "w") as out:
        json.dump(seen, out)
    os.rename(path + ".part", path)
    if os.path.exists(os.path.join(os.getcwd(), name + "-terminal-task")):
        start_task(name)
    print(name + " is ready", flush=True)
    for line in sys.stdin:
        words = line.split()
        if len(words) == 2 and words[0] == "exit":
            sys.exit(int(words[1]))
    sys.exit(0)


if __name__ == "__main__":
    run(sys.argv[1], sys.argv[2:])
