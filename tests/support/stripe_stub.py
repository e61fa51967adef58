#!/usr/bin/env python3
"""A local HTTPS stand-in for the two Stripe API operations the server uses.

Prints its port, then serves until killed. Every request is appended to the
log file as one JSON line: method, path and the headers the test checks.

Subscriptions: an id starting with "sub_ok" is cancelled; any other id is
refused with HTTP 404 and Stripe's error object. Checkout sessions: "cs_done"
is complete with subscription "sub_new"; "cs_open" is still open.
"""
import argparse
import json
import ssl
import sys
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--log", required=True)
    args = parser.parse_args()

    class Handler(BaseHTTPRequestHandler):
        def log_message(self, *_):
            pass

        def record(self):
            with open(args.log, "a") as out:
                out.write(json.dumps({
                    "method": self.command,
                    "path": self.path,
                    "authorization": self.headers.get("Authorization"),
                    "stripe_version": self.headers.get("Stripe-Version"),
                }) + "\n")

        def answer(self, code, body):
            data = json.dumps(body).encode()
            self.send_response(code)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)

        def do_DELETE(self):
            self.record()
            prefix = "/v1/subscriptions/"
            if self.path.startswith(prefix + "sub_ok"):
                self.answer(200, {"id": self.path[len(prefix):], "object": "subscription", "status": "canceled"})
            else:
                self.answer(404, {"error": {"message": "No such subscription", "type": "invalid_request_error"}})

        def do_GET(self):
            self.record()
            prefix = "/v1/checkout/sessions/"
            if self.path == prefix + "cs_done" or self.path.startswith(prefix + "cs_done_"):
                suffix = self.path[len(prefix + "cs_done"):]
                self.answer(200, {"id": self.path[len(prefix):], "object": "checkout.session", "status": "complete",
                                  "subscription": "sub_new" + suffix})
            elif self.path == "/v1/checkout/sessions/cs_open":
                self.answer(200, {"id": "cs_open", "object": "checkout.session", "status": "open",
                                  "subscription": None})
            else:
                self.answer(404, {"error": {"message": "No such checkout session"}})

    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.cert, args.key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
