"""A stand-in for the local daemon's web service, for tests.

Serves on 127.0.0.1 only:
  GET /health        -> --health-status (200), body "ok"
  GET /getEnvConfig  -> --status (200), body: the bytes of --config
  anything else      -> 404
Each /getEnvConfig request line (path and query) is appended to --request-log.

With --tls-cert and --tls-key it speaks TLS 1.3 only; with --client-ca it
also requires a client certificate issued by that CA.

Once listening it prints "PORT <n>" on standard output and flushes it, so a
test waits for that line rather than for time to pass. It exits on SIGTERM,
or after --max-lifetime seconds as a safety net for a test that died.
"""

import argparse
import http.server
import os
import signal
import socketserver
import ssl
import sys
import threading


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--port", type=int, default=0)
    p.add_argument("--config")
    p.add_argument("--status", type=int, default=200)
    p.add_argument("--health-status", type=int, default=200)
    p.add_argument("--tls-cert")
    p.add_argument("--tls-key")
    p.add_argument("--client-ca")
    p.add_argument("--request-log")
    p.add_argument("--max-lifetime", type=float, default=300.0)
    args = p.parse_args()

    body = b""
    if args.config:
        with open(args.config, "rb") as f:
            body = f.read()

    ctx = None
    if args.tls_cert:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.minimum_version = ssl.TLSVersion.TLSv1_3
        ctx.load_cert_chain(args.tls_cert, args.tls_key)
        if args.client_ca:
            ctx.verify_mode = ssl.CERT_REQUIRED
            ctx.load_verify_locations(args.client_ca)

    log_lock = threading.Lock()

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, fmt, *a):
            sys.stderr.write("daemon_stub: " + (fmt % a) + "\n")

        def reply(self, status, payload):
            self.send_response(status)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(payload)))
            self.end_headers()
            self.wfile.write(payload)

        def do_GET(self):
            path = self.path.split("?", 1)[0]
            if path == "/health":
                self.reply(args.health_status, b"ok")
            elif path == "/getEnvConfig":
                if args.request_log:
                    with log_lock, open(args.request_log, "a") as f:
                        f.write(self.path + "\n")
                self.reply(args.status, body)
            else:
                self.reply(404, b"not found")

    class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
        daemon_threads = True
        allow_reuse_address = True

        def finish_request(self, request, client_address):
            if ctx is not None:
                try:
                    request = ctx.wrap_socket(request, server_side=True)
                except (ssl.SSLError, OSError) as e:
                    sys.stderr.write("daemon_stub: TLS handshake failed: %s\n" % e)
                    return
            super().finish_request(request, client_address)

    server = Server(("127.0.0.1", args.port), Handler)
    signal.signal(signal.SIGTERM, lambda *_: os._exit(0))
    timer = threading.Timer(args.max_lifetime, lambda: os._exit(3))
    timer.daemon = True
    timer.start()
    sys.stdout.write("PORT %d\n" % server.server_address[1])
    sys.stdout.flush()
    server.serve_forever()


if __name__ == "__main__":
    main()
