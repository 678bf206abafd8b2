#!/usr/bin/env python3
"""A loopback stand-in for the vendor's servers in whole-program tests.

Serves a folder (GET and HEAD, with single byte ranges), the report endpoint
"/bugreport/BugReport.php" (pointing reports at its own "/upload"), records every upload
into the folder given, and answers "/slow/..." only after a pause, "/attachment/..." as a page marked to be saved (Content-Disposition: attachment); "/throttled/PATH" serves PATH at about 1 MB/s. Writes its port to a
file once it listens. "/control/unthrottle" and "/control/throttle" switch the throttled path
to full speed and back, for a test whose second run should not wait.

    release_server.py ROOT UPLOADS PORT_FILE [PORT]
"""
import email.utils
import http.server
import json
import os
import re
import sys
import threading
import time


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, format, *args):
        sys.stderr.write("release_server: %s %s\n" % (self.command, self.path))

    def send_body(self, status, body, content_type="application/octet-stream", extra=(), throttled=False):
        throttled = throttled and self.server.throttling
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        for name, value in extra:
            self.send_header(name, value)
        self.end_headers()
        if self.command == "HEAD":
            return
        if not throttled:
            self.wfile.write(body)
            return
        # About 1 MB/s per connection, so that a download lasts long enough to be watched.
        for start in range(0, len(body), 32768):
            self.wfile.write(body[start:start + 32768])
            time.sleep(0.03)

    def do_HEAD(self):
        self.do_GET()

    def do_GET(self):
        path = self.path.split("?", 1)[0]
        if path == "/bugreport/BugReport.php":
            origin = "http://127.0.0.1:%d" % self.server.server_address[1]
            answer = {"version": 2, "server_url": origin + "/upload"}
            return self.send_body(200, json.dumps(answer).encode(), "application/json")
        if path.startswith("/attachment/"):
            # A tracking page that asks to be saved rather than shown.
            return self.send_body(200, b"<html><body>tracked</body></html>", "text/html",
                                  [("Content-Disposition", 'attachment; filename="tracked-page.html"')])
        if path in ("/control/throttle", "/control/unthrottle"):
            self.server.throttling = path == "/control/throttle"
            return self.send_body(200, b"ok", "text/plain")
        if path.startswith("/slow/"):
            sys.stderr.write("release_server: holding %s\n" % path)
            sys.stderr.flush()
            time.sleep(3)
            return self.send_body(404, b"not here")
        throttled = path.startswith("/throttled/")
        if throttled:
            path = path[len("/throttled"):]
        local = os.path.realpath(os.path.join(self.server.root, path.lstrip("/")))
        if not local.startswith(self.server.root + os.sep) or not os.path.isfile(local):
            return self.send_body(404, b"not found", "text/plain")
        size = os.path.getsize(local)
        # A validator, as real servers send: the installer keeps a partial download's record
        # (and so resumes it) only for a file it can recognise again.
        validator = ("Last-Modified", email.utils.formatdate(os.path.getmtime(local), usegmt=True))
        match = re.fullmatch(r"bytes=(\d+)-(\d*)", self.headers.get("Range", ""))
        if match and int(match.group(1)) < size:
            first = int(match.group(1))
            last = min(int(match.group(2)) if match.group(2) else size - 1, size - 1)
            # Only the range is read: four ranges of a large archive need not hold it four times.
            with open(local, "rb") as file:
                file.seek(first)
                content = file.read(last + 1 - first)
            return self.send_body(206, content, extra=[
                ("Content-Range", "bytes %d-%d/%d" % (first, last, size)), ("Accept-Ranges", "bytes"), validator],
                throttled=throttled)
        with open(local, "rb") as file:
            content = file.read()
        self.send_body(200, content, extra=[("Accept-Ranges", "bytes"), validator], throttled=throttled)

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length)
        if self.path.split("?", 1)[0] == "/upload":
            with self.server.lock:
                number = len(os.listdir(self.server.uploads))
                name = os.path.join(self.server.uploads, "%d" % number)
                with open(name + ".type", "w") as file:
                    file.write(self.headers.get("Content-Type", ""))
                with open(name + ".body", "wb") as file:
                    file.write(body)
            return self.send_body(200, b"ok", "text/plain")
        self.send_body(404, b"not found", "text/plain")


def main():
    root, uploads, port_file = sys.argv[1:4]
    port = int(sys.argv[4]) if len(sys.argv) > 4 else 0
    server = http.server.ThreadingHTTPServer(("127.0.0.1", port), Handler)
    server.daemon_threads = True
    server.root = os.path.realpath(root)
    server.uploads = uploads
    server.lock = threading.Lock()
    server.throttling = True
    os.makedirs(uploads, exist_ok=True)
    with open(port_file + ".tmp", "w") as file:
        file.write(str(server.server_address[1]))
    os.rename(port_file + ".tmp", port_file)
    server.serve_forever()


if __name__ == "__main__":
    main()
