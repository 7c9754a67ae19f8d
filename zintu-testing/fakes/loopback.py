"""What the loopback HTTP stand-ins of the tests share: a test certificate
authority made with the openssl command, servers on 127.0.0.1 ports of their
own, the "ready NAME=PORT ..." line the test fixtures wait for, and an end
with the test program that started them, even one that died without stopping
them. Standard library only; imported by the fakes beside it.
"""
import http.server
import os
import ssl
import subprocess
import threading
import time


def make_certificates(directory):
    """Writes ca.pem (the authority to trust), server.pem and server.key (for
    127.0.0.1 and localhost) into `directory`; returns a server TLS context."""
    def run(*args):
        subprocess.run(args, cwd=directory, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    curve = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    run("openssl", "req", "-x509", *curve, "-keyout", "ca.key", "-out", "ca.pem", "-days", "2",
        "-subj", "/CN=zintu-test-ca")
    run("openssl", "req", *curve, "-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=127.0.0.1")
    with open(os.path.join(directory, "ext"), "w") as f:
        f.write("subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\n")
    run("openssl", "x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
        "-out", "server.pem", "-days", "2", "-extfile", "ext")
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(os.path.join(directory, "server.pem"), os.path.join(directory, "server.key"))
    return context


def serve_until_parent_ends(servers, context=None):
    """Starts one threaded server a (name, handler class, tls) entry, prints
    the ready line, and returns when the parent process has gone."""
    ports = []
    for name, handler, tls in servers:
        server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
        server.daemon_threads = True
        if tls:
            server.socket = context.wrap_socket(server.socket, server_side=True)
        ports.append(f"{name}={server.server_address[1]}")
        threading.Thread(target=server.serve_forever, daemon=True).start()
    print("ready " + " ".join(ports), flush=True)
    parent = os.getppid()
    try:
        while os.getppid() == parent:
            time.sleep(0.2)
    except KeyboardInterrupt:
        pass
