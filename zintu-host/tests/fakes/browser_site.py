#!/usr/bin/env python3
"""The browser tests' site, on loopback only: small pages that report what
reaches them (clicks, input and key events, scroll positions) to /log, which
appends each report as one line to the log file named on the command line;
pages that hang (a script that never ends, an alert), a redirect (/moved), a
page that changes its own address, and pages of megabytes (/large.html, and
/titled.html whose title is). Prints its port once it listens."""

import http.server
import sys
import urllib.parse

LOG = sys.argv[1]

REPORT = "function report(what){fetch('/log?'+encodeURIComponent(what))}"

PAGES = {
    "/a.html": f"""<!doctype html><html><head><title>Page A</title><script>{REPORT}</script></head>
<body><p>First page</p>
<button data-name='say "hi" \\ there' onclick="report('click')">Press</button>
<input id="field">
<script>
const field = document.getElementById('field');
for (const kind of ['keydown', 'keypress', 'keyup']) field.addEventListener(kind, () => report(kind));
document.addEventListener('input', e => report('input:' + e.target.value + ':' + e.bubbles));
addEventListener('scroll', () => report('scroll:' + scrollY));
</script>
<div style="height:5000px"></div></body></html>""",
    "/input.html": f"""<!doctype html><html><head><title>Input</title><script>{REPORT}</script></head>
<body style="margin:0"><textarea id="area" style="width:100%;height:300px"></textarea>
<script>
for (const kind of ['mousedown', 'mouseup']) {{
  document.addEventListener(kind, e => report(kind + ':' + e.clientX + ',' + e.clientY + ':' + e.button));
}}
document.addEventListener('wheel', e => report('wheel:' + e.deltaY));
document.addEventListener('keydown', e => report('keydown:' + e.key + ':' + e.keyCode + ':' + e.shiftKey));
document.addEventListener('input', e => report('input:' + e.target.value));
</script></body></html>""",
    "/b.html": "<!doctype html><html><head><title>Page B</title></head><body><p>Second page</p></body></html>",
    "/spin.html": "<!doctype html><html><head><title>Spin</title></head><body><p>Busy</p>"
                  "<script>setTimeout(()=>{for(;;){}},300)</script></body></html>",
    "/alert.html": "<!doctype html><html><head><title>Alert</title></head><body><p>Asking</p>"
                   "<script>setTimeout(()=>alert('hello'),100)</script></body></html>",
    "/hop.html": "<!doctype html><html><head><title>Hop</title></head><body>"
                 "<script>history.pushState({}, '', '/hopped.html#there')</script></body></html>",
    "/long.html": "<!doctype html><html><head><title>Long</title></head><body><p>" + "x" * 70000 + "</p></body></html>",
    "/large.html": "<!doctype html><html><head><title>Large</title></head><body><p>" + "x" * 3000000 + "</p></body></html>",
    "/titled.html": "<!doctype html><html><head><title>Titled</title></head><body><p>Long title</p>"
                    "<script>document.title = 'T'.repeat(2200000)</script></body></html>",
}


class Site(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        url = urllib.parse.urlsplit(self.path)
        if url.path == "/log":
            with open(LOG, "a", encoding="utf-8") as log:
                log.write(urllib.parse.unquote(url.query) + "\n")
            self.answer(204, "text/plain", b"")
        elif url.path == "/moved":
            self.send_response(302)
            self.send_header("Location", "/b.html")
            self.send_header("Content-Length", "0")
            self.end_headers()
        elif url.path == "/bodiless.svg":
            self.answer(200, "image/svg+xml",
                        b"<svg xmlns='http://www.w3.org/2000/svg'><title>Drawing</title><text y='20'>no body</text></svg>")
        elif url.path in PAGES:
            self.answer(200, "text/html; charset=utf-8", PAGES[url.path].encode())
        else:
            self.answer(404, "text/plain", b"missing")

    def answer(self, status, kind, body):
        self.send_response(status)
        self.send_header("Content-Type", kind)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Cache-Control", "no-store")
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Site)
print(server.server_address[1], flush=True)
server.serve_forever()
