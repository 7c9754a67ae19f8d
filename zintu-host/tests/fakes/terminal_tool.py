#!/usr/bin/env python3
"""The terminal side of the fake provider tools.

Started in a provider terminal, the tool records its arguments, environment,
working folder and whether it runs under bubblewrap as one JSON object in "<working folder>/<name>-terminal.json"
(written whole, by a rename), prints "<name> is ready" and waits: a line
"exit N" typed into the terminal ends it with status N, the end of its input
with status 0. Used as `terminal_tool.py NAME ARGS...` or through `run`.
"""
import json
import os
import sys


def run(name, args):
    # Under confinement the tool's own process namespace starts with bubblewrap.
    with open("/proc/1/cmdline", "rb") as f:
        confined = f.read().split(b"\0")[0].endswith(b"bwrap")
    seen = {"args": args, "env": dict(os.environ), "cwd": os.getcwd(), "confined": confined}
    path = os.path.join(os.getcwd(), name + "-terminal.json")
    with open(path + ".part", "w") as out:
        json.dump(seen, out)
    os.rename(path + ".part", path)
    print(name + " is ready", flush=True)
    for line in sys.stdin:
        words = line.split()
        if len(words) == 2 and words[0] == "exit":
            sys.exit(int(words[1]))
    sys.exit(0)


if __name__ == "__main__":
    run(sys.argv[1], sys.argv[2:])
