"""Test-only artifacts host for the downloader tests: HTTPS on 127.0.0.1 only, serving
the files below --root. Writes its port to --port-file once it listens, logs every
request path as one JSON line to --log before answering, and exits by itself after
--lifetime seconds.

Path prefixes that change the answer (the rest of the path names the file):
  status/CODE/...    that status, no file
  redirect/...       302 to the same server's https address of the rest
  redirect-http/...  302 to a plain http address of the rest
  text/...           the file as text/plain
  drop/...           the file's bytes with a longer length announced, then the end
  endless/...        a chunked body that never ends (until 256 MiB or the client leaves)
  plant-dir/HEX/...  first creates the directory whose path is HEX (hexadecimal UTF-8)
"""

import argparse
import http.server
import json
import os
import socketserver
import ssl
import sys
import threading

LOG_LOCK = threading.Lock()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def answer(self, status, body, content_type="application/octet-stream", length=None, extra=()):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body) if length is None else length))
        for name, value in extra:
            self.send_header(name, value)
        self.end_headers()
        self.wfile.write(body)

    def send_file(self, name, content_type=None, length_extra=0):
        path = os.path.join(self.server.root, name)
        if not name or not os.path.isfile(path):
            self.answer(404, b"not found")
            return
        with open(path, "rb") as f:
            data = f.read()
        if content_type is None:
            content_type = "application/json" if name.endswith(".json") else "application/octet-stream"
        self.answer(200, data, content_type, len(data) + length_extra)
        if length_extra:
            self.close_connection = True

    def endless(self):
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Transfer-Encoding", "chunked")
        self.end_headers()
        chunk = b"e" * 65536
        try:
            for _ in range(4096):
                self.wfile.write(b"%x\r\n%s\r\n" % (len(chunk), chunk))
        except OSError:
            pass
        self.close_connection = True

    def do_GET(self):
        with LOG_LOCK:
            with open(self.server.log, "a", encoding="utf-8") as f:
                f.write(json.dumps(self.path) + "\n")
        path = self.path.split("?")[0].lstrip("/")
        head, _, rest = path.partition("/")
        host = "127.0.0.1:%d" % self.server.server_address[1]
        if head == "status":
            code, _, _ = rest.partition("/")
            self.answer(int(code), b"status")
        elif head in ("redirect", "redirect-http"):
            scheme = "https" if head == "redirect" else "http"
            self.answer(302, b"", extra=[("Location", "%s://%s/%s" % (scheme, host, rest))])
        elif head == "text":
            self.send_file(rest, "text/plain; charset=utf-8")
        elif head == "drop":
            self.send_file(rest, length_extra=1000)
        elif head == "endless":
            self.endless()
        elif head == "plant-dir":
            hex_path, _, name = rest.partition("/")
            os.makedirs(bytes.fromhex(hex_path).decode("utf-8"), exist_ok=True)
            self.send_file(name)
        else:
            self.send_file(path)


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True  # a stalled client never holds up the exit


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--root", required=True)
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--log", required=True)
    parser.add_argument("--port-file", required=True)
    parser.add_argument("--lifetime", type=float, default=120)
    args = parser.parse_args()

    server = Server(("127.0.0.1", 0), Handler)
    server.root = args.root
    server.log = args.log
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(args.cert, args.key)
    ctx.set_alpn_protocols(["http/1.1"])
    server.socket = ctx.wrap_socket(server.socket, server_side=True, do_handshake_on_connect=False)
    with open(args.port_file + ".tmp", "w", encoding="ascii") as f:
        f.write(str(server.server_address[1]))
    os.replace(args.port_file + ".tmp", args.port_file)
    threading.Timer(args.lifetime, lambda: os._exit(0)).start()
    server.serve_forever(poll_interval=0.2)


if __name__ == "__main__":
    sys.exit(main())
