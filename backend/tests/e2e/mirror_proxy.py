#!/usr/bin/env python3
"""A loopback HTTP proxy for whole-program tests that answers every request itself from a
folder, whatever host the request names: with HTTP_PROXY pointing at it, an installer built
for the vendor's origin (say http://127.0.0.1:8765) reads a release from the folder without
anything listening on that origin. GET and HEAD, single byte ranges, 404 for the rest.
Writes each request line's target to standard error and its port to PORT_FILE.

    mirror_proxy.py ROOT PORT_FILE
"""
import http.server
import os
import re
import sys
import urllib.parse


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, format, *args):
        pass

    def do_HEAD(self):
        self.do_GET()

    def do_GET(self):
        sys.stderr.write("mirror_proxy: %s %s\n" % (self.command, self.path))
        sys.stderr.flush()
        # A proxy gets the absolute form "http://host:port/path?query".
        path = urllib.parse.urlsplit(self.path).path
        local = os.path.realpath(os.path.join(self.server.root, path.lstrip("/")))
        if not local.startswith(self.server.root + os.sep) or not os.path.isfile(local):
            return self.answer(404, b"not found")
        with open(local, "rb") as served:
            body = served.read()
        match = re.fullmatch(r"bytes=(\d+)-(\d*)", self.headers.get("Range", ""))
        if match and int(match.group(1)) < len(body):
            first = int(match.group(1))
            last = min(int(match.group(2)) if match.group(2) else len(body) - 1, len(body) - 1)
            return self.answer(206, body[first:last + 1], [("Content-Range", "bytes %d-%d/%d" % (first, last, len(body)))])
        return self.answer(200, body)

    def answer(self, status, body, extra=()):
        self.send_response(status)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Length", str(len(body)))
        for name, value in extra:
            self.send_header(name, value)
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)


root, port_file = sys.argv[1:3]
server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
server.daemon_threads = True
server.root = os.path.realpath(root)
with open(port_file + ".tmp", "w") as out:
    out.write(str(server.server_address[1]))
os.replace(port_file + ".tmp", port_file)
server.serve_forever()
