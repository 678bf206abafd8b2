"""A loopback HTTP peer for the whole-program tests: serves a folder on 127.0.0.1 and
writes the path of every request, exactly as the client sent it, to a log file."""
import functools
import http.server
import sys

folder, request_log, port_file = sys.argv[1:4]


class Handler(http.server.SimpleHTTPRequestHandler):
    def do_GET(self):
        with open(request_log, "a", encoding="utf-8", errors="surrogateescape") as log:
            log.write(self.path + "\n")
        super().do_GET()

    def end_headers(self):
        self.send_header("Cache-Control", "no-store")
        super().end_headers()

    def log_message(self, *args):
        pass


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), functools.partial(Handler, directory=folder))
with open(port_file + ".tmp", "w") as out:
    out.write(str(server.server_address[1]))
import os

os.replace(port_file + ".tmp", port_file)
server.serve_forever()
