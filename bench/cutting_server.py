#!/usr/bin/env python3
"""One file over HTTP on 127.0.0.1 with byte ranges, cut off after a budget of body bytes.

    cutting_server.py FILE PORT BUDGET_BYTES

Serves FILE at every path, answering "Range: bytes=a-b" and "bytes=a-" with 206, with the
ETag and Last-Modified that nginx gives the same file, so that a client may resume from its
state against nginx afterwards. Once BUDGET_BYTES of bodies have gone out, in all
connections together, every connection is closed and every new one is closed unanswered:
a download cut at the same point for every tool. Prints "sent N" on exit (SIGTERM).
"""
import email.utils
import os
import re
import signal
import socket
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

path, port, budget = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
size = os.path.getsize(path)
mtime = int(os.path.getmtime(path))
etag = '"%x-%x"' % (mtime, size)
last_modified = email.utils.formatdate(mtime, usegmt=True)
lock = threading.Lock()
sent = 0


def take(wanted):
    """Bytes of the budget granted for the next piece (0 once it is used up)."""
    global sent
    with lock:
        granted = max(0, min(wanted, budget - sent))
        sent += granted
        return granted


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        with lock:
            spent = sent >= budget
        if spent:
            self.close_connection = True
            self.connection.shutdown(socket.SHUT_RDWR)
            return
        first, last = 0, size - 1
        match = re.fullmatch(r"bytes=(\d+)-(\d*)", self.headers.get("Range", ""))
        if match and int(match.group(1)) < size:
            first = int(match.group(1))
            if match.group(2):
                last = min(int(match.group(2)), size - 1)
            self.send_response(206)
            self.send_header("Content-Range", "bytes %d-%d/%d" % (first, last, size))
        else:
            self.send_response(200)
        self.send_header("Content-Length", str(last - first + 1))
        self.send_header("Accept-Ranges", "bytes")
        self.send_header("ETag", etag)
        self.send_header("Last-Modified", last_modified)
        self.end_headers()
        with open(path, "rb") as source:
            source.seek(first)
            left = last - first + 1
            while left > 0:
                piece = take(min(left, 256 * 1024))
                if piece == 0:
                    break
                data = source.read(piece)
                try:
                    self.wfile.write(data)
                except OSError:
                    return
                left -= piece
        if left > 0:  # the cut: close with the body unfinished
            self.close_connection = True
            self.connection.shutdown(socket.SHUT_RDWR)


server = ThreadingHTTPServer(("127.0.0.1", port), Handler)
server.daemon_threads = True


def stop(*_):
    print("sent %d" % sent, flush=True)
    os._exit(0)


signal.signal(signal.SIGTERM, stop)
server.serve_forever()
