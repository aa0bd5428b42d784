"""Loopback servers for the HTTP transport tests. Binds 127.0.0.1 only, on a free port
that it prints as the first line of standard output, and exits by itself after
--lifetime seconds.

  --mode http|https|proxy   plain HTTP, HTTPS (--cert/--key, optionally --tls 1.1), or a
                            forwarding and CONNECT proxy that reaches 127.0.0.1 only
  --log FILE                one JSON line per request received, written before answering

Paths of the http and https modes:
  /slow/MS       answer after MS milliseconds (at most 30 s)
  /stall         send headers and 16 body bytes of a long body, then wait
  /status/CODE   answer with that status
  /bytes/N       a body of N bytes with its length announced
  /chunked/N     a body of N bytes in chunks, length not announced
  anything else  200 "ok"
"""

import argparse
import base64
import http.client
import http.server
import json
import os
import select
import socket
import socketserver
import ssl
import sys
import threading
import time

LOG_LOCK = threading.Lock()


def log_request(path, entry):
    if not path:
        return
    with LOG_LOCK:
        with open(path, "a", encoding="utf-8") as f:
            f.write(json.dumps(entry) + "\n")


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def read_body(self):
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length else b""

    def record(self, body):
        log_request(self.server.log_path, {
            "method": self.command,
            "path": self.path,
            "headers": [[k, v] for k, v in self.headers.items()],
            "body_b64": base64.b64encode(body).decode("ascii"),
        })

    def reply(self, status, body, chunked=False):
        self.send_response(status)
        self.send_header("Content-Type", "text/plain")
        if chunked:
            self.send_header("Transfer-Encoding", "chunked")
        else:
            self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if chunked:
            for i in range(0, len(body), 4096):
                part = body[i:i + 4096]
                self.wfile.write(b"%x\r\n%s\r\n" % (len(part), part))
            self.wfile.write(b"0\r\n\r\n")
        else:
            self.wfile.write(body)

    def serve(self):
        body = self.read_body()
        self.record(body)
        parts = self.path.split("?")[0].strip("/").split("/")
        if parts[0] == "slow" and len(parts) == 2:
            time.sleep(min(int(parts[1]), 30000) / 1000.0)
            self.reply(200, b"slow")
        elif parts[0] == "stall":
            self.send_response(200)
            self.send_header("Content-Length", "1000000")
            self.end_headers()
            self.wfile.write(b"x" * 16)
            self.wfile.flush()
            time.sleep(30)
            self.close_connection = True
        elif parts[0] == "status" and len(parts) == 2:
            self.reply(int(parts[1]), b"status")
        elif parts[0] == "bytes" and len(parts) == 2:
            self.reply(200, b"b" * int(parts[1]))
        elif parts[0] == "chunked" and len(parts) == 2:
            self.reply(200, b"c" * int(parts[1]), chunked=True)
        else:
            self.reply(200, b"ok")

    do_GET = serve
    do_POST = serve


def loopback_only(host):
    return host in ("127.0.0.1", "localhost")


class ProxyHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_CONNECT(self):
        log_request(self.server.log_path, {"method": "CONNECT", "path": self.path,
                                           "headers": [], "body_b64": ""})
        host, _, port = self.path.rpartition(":")
        if not loopback_only(host):
            self.send_error(403)
            return
        upstream = socket.create_connection(("127.0.0.1", int(port)), timeout=10)
        self.send_response(200, "Connection established")
        self.end_headers()
        self.wfile.flush()
        sockets = [self.connection, upstream]
        deadline = time.monotonic() + 60
        try:
            while time.monotonic() < deadline:
                ready, _, _ = select.select(sockets, [], [], 1.0)
                for s in ready:
                    data = s.recv(65536)
                    if not data:
                        return
                    (upstream if s is self.connection else self.connection).sendall(data)
        finally:
            upstream.close()
            self.close_connection = True

    def forward(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        log_request(self.server.log_path, {"method": self.command, "path": self.path,
                                           "headers": [[k, v] for k, v in self.headers.items()],
                                           "body_b64": base64.b64encode(body).decode("ascii")})
        target = http.client.urlsplit(self.path)
        if target.scheme != "http" or not loopback_only(target.hostname or ""):
            self.send_error(403)
            return
        conn = http.client.HTTPConnection("127.0.0.1", target.port or 80, timeout=30)
        headers = {k: v for k, v in self.headers.items()
                   if k.lower() not in ("proxy-connection", "connection")}
        path = target.path + ("?" + target.query if target.query else "")
        conn.request(self.command, path, body=body, headers=headers)
        resp = conn.getresponse()
        data = resp.read()
        self.send_response(resp.status)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)
        conn.close()

    do_GET = forward
    do_POST = forward


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = 64


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--mode", choices=["http", "https", "proxy"], required=True)
    parser.add_argument("--log", default="")
    parser.add_argument("--cert")
    parser.add_argument("--key")
    parser.add_argument("--tls", default="")
    parser.add_argument("--lifetime", type=float, default=120)
    args = parser.parse_args()

    handler = ProxyHandler if args.mode == "proxy" else Handler
    server = Server(("127.0.0.1", 0), handler)
    server.log_path = args.log
    if args.mode == "https":
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(args.cert, args.key)
        if args.tls == "1.1":
            ctx.set_ciphers("DEFAULT:@SECLEVEL=0")
            ctx.minimum_version = ssl.TLSVersion.TLSv1_1
            ctx.maximum_version = ssl.TLSVersion.TLSv1_1
        ctx.set_alpn_protocols(["http/1.1"])
        server.socket = ctx.wrap_socket(server.socket, server_side=True,
                                        do_handshake_on_connect=False)
    print(server.server_address[1], flush=True)
    threading.Timer(args.lifetime, lambda: os._exit(0)).start()
    server.serve_forever(poll_interval=0.2)


if __name__ == "__main__":
    sys.exit(main())
