"""Stand-in for the platform's credential endpoint in the API check.

  platform.py <port> <log file>

Listens on 127.0.0.1:<port>, answers every POST 200 with an empty body and
appends one line per request to <log file>: the path, and the userName of a
JSON body (never its value). Stops on SIGTERM.
"""

import http.server
import json
import signal
import sys


class Handler(http.server.BaseHTTPRequestHandler):
    def do_POST(self):  # noqa: N802 (the library's name)
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length)
        try:
            user = json.loads(body).get("userName", "")
        except (ValueError, AttributeError):
            user = "<not JSON>"
        with open(self.server.log_path, "a", encoding="utf-8") as log:
            log.write(f"{self.path} {user}\n")
        self.send_response(200)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def log_message(self, *args):
        pass


def main():
    port, log_path = int(sys.argv[1]), sys.argv[2]
    server = http.server.HTTPServer(("127.0.0.1", port), Handler)
    server.log_path = log_path
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    server.serve_forever()


if __name__ == "__main__":
    main()
