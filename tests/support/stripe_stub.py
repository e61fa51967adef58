#!/usr/bin/env python3
"""A local HTTPS stand-in for the Stripe API operations the server uses.

Prints its port, then serves until killed. Every request is appended to the
log file as one JSON line: method, path, the headers the test checks and the
body.

Subscriptions: an id starting with "sub_ok" or "sub_new" exists. DELETE
cancels an existing one unless its id ends with "_stuck"; any other id is
refused with HTTP 404 and Stripe's error object. POST updates the metadata of an existing one from the
form fields metadata[KEY]=VALUE (an empty value removes the key; any other
field is refused with HTTP 400) and answers the subscription object.

Idempotency-Key (on POST): the first request with a key is carried out and
its answer kept; a later one with the same key and the same fields gets that
answer again (header Idempotent-Replayed: true), one with other fields is
refused with HTTP 400 and an error of type "idempotency_error". Requests are
served one at a time, so no two requests with one key are ever under way
together.

Checkout sessions: "cs_done" (or "cs_done_<suffix>") is complete with
subscription "sub_new" (or "sub_new_<suffix>"); "cs_open" is still open.
The subscription is its id, or its object when the query asks for
expand[]=subscription.
"""
import argparse
import json
import ssl
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, parse_qsl, urlsplit


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--log", required=True)
    args = parser.parse_args()

    lock = threading.Lock()
    metadata = {}  # subscription id -> {key: value}
    replies = {}  # idempotency key -> (fields, code, body)

    def exists(sub_id):
        return sub_id.startswith("sub_ok") or sub_id.startswith("sub_new")

    def subscription(sub_id):
        return {"id": sub_id, "object": "subscription", "status": "active",
                "metadata": dict(metadata.get(sub_id, {}))}

    class Handler(BaseHTTPRequestHandler):
        def log_message(self, *_):
            pass

        def record(self, body=""):
            with open(args.log, "a") as out:
                out.write(json.dumps({
                    "method": self.command,
                    "path": self.path,
                    "authorization": self.headers.get("Authorization"),
                    "stripe_version": self.headers.get("Stripe-Version"),
                    "content_type": self.headers.get("Content-Type"),
                    "idempotency_key": self.headers.get("Idempotency-Key"),
                    "body": body,
                }) + "\n")

        def answer(self, code, body, replayed=False):
            data = json.dumps(body).encode()
            self.send_response(code)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(data)))
            if replayed:
                self.send_header("Idempotent-Replayed", "true")
            self.end_headers()
            self.wfile.write(data)

        def with_lock(self, work):
            with lock:
                work()

        def do_DELETE(self):
            self.with_lock(self.delete)

        def do_GET(self):
            self.with_lock(self.get)

        def do_POST(self):
            self.with_lock(self.post)

        def delete(self):
            self.record()
            prefix = "/v1/subscriptions/"
            sub_id = self.path[len(prefix):] if self.path.startswith(prefix) else ""
            if exists(sub_id) and not sub_id.endswith("_stuck"):
                self.answer(200, {"id": self.path[len(prefix):], "object": "subscription", "status": "canceled"})
            else:
                self.answer(404, {"error": {"message": "No such subscription", "type": "invalid_request_error"}})

        def get(self):
            self.record()
            url = urlsplit(self.path)
            expand = parse_qs(url.query).get("expand[]", [])
            prefix = "/v1/checkout/sessions/"
            if url.path == prefix + "cs_done" or url.path.startswith(prefix + "cs_done_"):
                sub_id = "sub_new" + url.path[len(prefix + "cs_done"):]
                self.answer(200, {"id": url.path[len(prefix):], "object": "checkout.session", "status": "complete",
                                  "subscription": subscription(sub_id) if "subscription" in expand else sub_id})
            elif url.path == prefix + "cs_open":
                self.answer(200, {"id": "cs_open", "object": "checkout.session", "status": "open",
                                  "subscription": None})
            else:
                self.answer(404, {"error": {"message": "No such checkout session"}})

        def post(self):
            body = self.rfile.read(int(self.headers.get("Content-Length", "0"))).decode()
            self.record(body)
            fields = parse_qsl(body, keep_blank_values=True)
            key = self.headers.get("Idempotency-Key")
            if key is not None and key in replies:
                first, code, reply = replies[key]
                if first == fields:
                    self.answer(code, reply, replayed=True)
                else:
                    self.answer(400, {"error": {
                        "type": "idempotency_error",
                        "message": "Keys for idempotent requests can only be used with the same parameters "
                                   "they were first used with. Try using a key other than '%s' if you meant "
                                   "to execute a different request." % key}})
                return
            code, reply = self.update(fields)
            if key is not None:
                replies[key] = (fields, code, reply)
            self.answer(code, reply)

        def update(self, fields):
            prefix = "/v1/subscriptions/"
            sub_id = self.path[len(prefix):] if self.path.startswith(prefix) else ""
            if not exists(sub_id):
                return 404, {"error": {"message": "No such subscription", "type": "invalid_request_error"}}
            changes = {}
            for name, value in fields:
                if not (name.startswith("metadata[") and name.endswith("]")):
                    return 400, {"error": {"message": "Received unknown parameter: %s" % name,
                                           "type": "invalid_request_error"}}
                changes[name[len("metadata["):-1]] = value
            stored = metadata.setdefault(sub_id, {})
            for name, value in changes.items():
                if value:
                    stored[name] = value
                else:
                    stored.pop(name, None)
            return 200, subscription(sub_id)

    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.cert, args.key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
