#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""A local HTTP server for the libcurl adapter's tests, on 127.0.0.1.

It prints its port on the first line of its output, serves until its input
ends (the test closes the pipe) or for at most a minute, whichever comes
first, and then exits by itself. Paths:

  /file?n=N         200, N bytes with their length, paced (1 ms a 16 KiB piece)
  /chunked?n=N      200, N bytes in chunks, no length, paced
  /redirect?n=N     302 to /file?n=N, with a body of 256 KiB and its length
  /missing          404, with a body of 256 KiB and its length
  /stall?n=N&s=S    200 with the length N, 64 KiB of it, then S seconds of
                    silence (cut short when the client goes), then the rest
"""
import os
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlparse

LIFETIME = 60.0
PIECE = 16 * 1024
PACE = 0.001


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):  # quiet: the test's output is the test's
        pass

    def body(self, size, paced=False):
        # Paced: a pause after each piece, so that the client's reads find
        # the socket empty and libcurl reports progress between them, as it
        # does over a real network (on loopback it would read the whole
        # body in a few loops, with a report after each).
        left = size
        while left > 0:
            n = min(PIECE, left)
            self.wfile.write(b"x" * n)
            left -= n
            if paced:
                self.wfile.flush()
                time.sleep(PACE)

    def do_GET(self):
        url = urlparse(self.path)
        query = {k: v[0] for k, v in parse_qs(url.query).items()}
        n = int(query.get("n", "1048576"))
        try:
            if url.path == "/file":
                self.send_response(200)
                self.send_header("Content-Length", str(n))
                self.end_headers()
                self.body(n, paced=True)
            elif url.path == "/chunked":
                self.send_response(200)
                self.send_header("Transfer-Encoding", "chunked")
                self.end_headers()
                left = n
                while left > 0:
                    piece = min(PIECE, left)
                    self.wfile.write(b"%x\r\n" % piece + b"c" * piece + b"\r\n")
                    self.wfile.flush()
                    time.sleep(PACE)
                    left -= piece
                self.wfile.write(b"0\r\n\r\n")
            elif url.path == "/redirect":
                self.send_response(302)
                self.send_header("Location", "/file?n=%d" % n)
                self.send_header("Content-Length", str(256 * 1024))
                self.end_headers()
                self.body(256 * 1024)
            elif url.path == "/stall":
                seconds = float(query.get("s", "10"))
                self.send_response(200)
                self.send_header("Content-Length", str(n))
                self.end_headers()
                first = min(64 * 1024, n)
                self.body(first)
                self.wfile.flush()
                # Silence, but leave as soon as the client has gone.
                end = time.monotonic() + seconds
                self.connection.settimeout(0.05)
                while time.monotonic() < end:
                    try:
                        if self.connection.recv(1) == b"":
                            return
                    except (TimeoutError, OSError):
                        pass
                self.connection.settimeout(None)
                self.body(n - first)
            else:
                self.send_response(404)
                self.send_header("Content-Length", str(256 * 1024))
                self.end_headers()
                self.body(256 * 1024)
        except (BrokenPipeError, ConnectionResetError):
            pass


class Server(ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        pass  # a client that hangs up (the stop tests do) is no error here


def main():
    server = Server(("127.0.0.1", 0), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    print(server.server_address[1], flush=True)
    # Ends when the test closes our input, or after LIFETIME at the latest.
    reader = threading.Thread(target=sys.stdin.read, daemon=True)
    reader.start()
    reader.join(LIFETIME)
    os._exit(0)


if __name__ == "__main__":
    main()
