#!/usr/bin/env python3
"""A stand-in for the Codex command-line tool, run by the `codex` front,
which answers the version probe itself.

`codex --version` prints $FAKE_CODEX_VERSION (default: the fixed codex-cli version below);
with FAKE_CODEX_PROBE=sleep it hangs instead, with FAKE_CODEX_PROBE=fail it
exits 1.

`codex app-server --listen ws://127.0.0.1:0 ... --ws-token-file F ...` is the
app-server: it listens for WebSocket clients on a loopback port, prints
"listening on: ws://127.0.0.1:P" on its error output after a few other lines,
refuses a handshake without "Authorization: Bearer" and the token of F, and
answers the JSON-RPC requests of the terminal inbox. Started for a provider
terminal (ZINTU_TUI_PROVIDER set), it first records its arguments and
environment in "codex-app-server.json" of its working folder. $FAKE_CODEX_SERVER picks
how it starts: "announce" (default), "noisy" (a 5000-byte line and an address
line of port 0 first, and output after the address), "silent" (never
announces) or "exit" (ends at once). $FAKE_CODEX_SCENARIO is a JSON object:
"threads" (a list of {"id", "source"}), "data" (the loaded list's data in
place of the thread ids), "nextCursor", "errors" (method to the "error" value
of its response), "noise" (method to the number of notifications sent before
its response), "no_result" (methods answered without a result). Every message
received is appended to $FAKE_CODEX_LOG as one JSON line.

Any other use logs its arguments to $FAKE_CODEX_ARGS (when set); in a terminal
it then shows what it was started with (terminal_tool.py), else it sleeps.
"""
import base64
import hashlib
import json
import os
import socket
import struct
import sys
import threading
import time

args = sys.argv[1:]

if args == ["--version"]:
    probe = os.environ.get("FAKE_CODEX_PROBE", "")
    if probe == "sleep":
        time.sleep(60)
    if probe == "fail":
        sys.exit(1)
    sys.stdout.write(os.environ.get("FAKE_CODEX_VERSION", "codex-cli 0.159.0") + "\n")
    sys.exit(0)

if args[:1] != ["app-server"]:
    if os.environ.get("FAKE_CODEX_ARGS"):
        with open(os.environ["FAKE_CODEX_ARGS"], "w") as out:
            out.write("\n".join(args) + "\n")
    if sys.stdin.isatty():
        sys.dont_write_bytecode = True
        sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
        import terminal_tool
        terminal_tool.run("codex", args)
    time.sleep(60)
    sys.exit(0)

# The app-server of a provider terminal records what it was started with
# in the terminal's working folder.
if os.environ.get("ZINTU_TUI_PROVIDER"):
    with open("codex-app-server.json.part", "w") as out:
        json.dump({"args": args, "env": dict(os.environ)}, out)
    os.rename("codex-app-server.json.part", "codex-app-server.json")

mode = os.environ.get("FAKE_CODEX_SERVER", "announce")
if mode == "exit":
    sys.exit(2)
token = open(args[args.index("--ws-token-file") + 1]).read()
scenario = json.loads(os.environ.get("FAKE_CODEX_SCENARIO", "{}"))
log_lock = threading.Lock()

server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
server.bind(("127.0.0.1", 0))
server.listen(16)
port = server.getsockname()[1]
err = sys.stderr
err.write("codex app-server starting\n")
if mode == "silent":
    err.flush()
    time.sleep(60)
    sys.exit(0)
if mode == "noisy":
    err.write("x" * 5000 + "\n")
    err.write("listening on: ws://127.0.0.1:0\n")
    err.write("listening on: ws://127.0.0.2:%d\n" % port)
err.write("  listening on: ws://127.0.0.1:%d  \n" % port)
err.flush()


def chatter():
    # Output after the address: the host must keep draining it.
    while True:
        err.write("y" * 4000 + "\n")
        err.flush()


if mode == "noisy":
    threading.Thread(target=chatter, daemon=True).start()


def read_exact(conn, n):
    data = b""
    while len(data) < n:
        chunk = conn.recv(n - len(data))
        if not chunk:
            raise EOFError
        data += chunk
    return data


def read_message(conn):
    head = read_exact(conn, 2)
    opcode = head[0] & 0x0F
    length = head[1] & 0x7F
    if length == 126:
        length = struct.unpack(">H", read_exact(conn, 2))[0]
    elif length == 127:
        length = struct.unpack(">Q", read_exact(conn, 8))[0]
    mask = read_exact(conn, 4) if head[1] & 0x80 else b"\0\0\0\0"
    payload = bytes(b ^ mask[i % 4] for i, b in enumerate(read_exact(conn, length)))
    return opcode, payload


def send_text(conn, value):
    payload = json.dumps(value, separators=(",", ":")).encode()
    if len(payload) < 126:
        head = struct.pack(">BB", 0x81, len(payload))
    elif len(payload) < 65536:
        head = struct.pack(">BBH", 0x81, 126, len(payload))
    else:
        head = struct.pack(">BBQ", 0x81, 127, len(payload))
    conn.sendall(head + payload)


def answer(conn, message):
    method = message.get("method")
    if "id" not in message:
        return
    for i in range(scenario.get("noise", {}).get(method, 0)):
        send_text(conn, {"method": "thread/status", "params": {"n": i}})
    reply = {"id": message["id"]}
    threads = scenario.get("threads", [])
    if method in scenario.get("errors", {}):
        reply["error"] = scenario["errors"][method]
    elif method in scenario.get("no_result", []):
        pass
    elif method == "thread/loaded/list":
        result = {"data": scenario.get("data", [t["id"] for t in threads])}
        if "nextCursor" in scenario:
            result["nextCursor"] = scenario["nextCursor"]
        reply["result"] = result
    elif method == "thread/read":
        wanted = message["params"]["threadId"]
        source = next((t["source"] for t in threads if t["id"] == wanted), "unknown")
        reply["result"] = {"thread": {"id": wanted, "source": source}}
    else:
        reply["result"] = {}
    send_text(conn, reply)


def serve(conn):
    with conn:
        request = b""
        while b"\r\n\r\n" not in request:
            chunk = conn.recv(4096)
            if not chunk:
                return
            request += chunk
        headers = {}
        for line in request.split(b"\r\n")[1:]:
            if b":" in line:
                name, value = line.split(b":", 1)
                headers[name.strip().lower().decode()] = value.strip().decode()
        if headers.get("authorization") != "Bearer " + token:
            conn.sendall(b"HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\n\r\n")
            return
        accept = base64.b64encode(hashlib.sha1(
            (headers["sec-websocket-key"] + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11").encode()).digest()).decode()
        conn.sendall(("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                      "Sec-WebSocket-Accept: %s\r\n\r\n" % accept).encode())
        try:
            while True:
                opcode, payload = read_message(conn)
                if opcode == 8:
                    return
                if opcode != 1:
                    continue
                message = json.loads(payload)
                if os.environ.get("FAKE_CODEX_LOG"):
                    with log_lock, open(os.environ["FAKE_CODEX_LOG"], "a") as log:
                        log.write(json.dumps(message, separators=(",", ":")) + "\n")
                answer(conn, message)
        except (EOFError, OSError):
            return


while True:
    client, _ = server.accept()
    threading.Thread(target=serve, args=(client,), daemon=True).start()
