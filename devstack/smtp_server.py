#!/usr/bin/python3
"""The SMTP stand-in, on 127.0.0.1: used by tests and by scripts/run-dev.sh.

Usage: smtp_server.py --out DIR [--port N] [--cert PEM --key PEM]
                      [--implicit-tls] [--user NAME --password SECRET]

With a certificate it offers STARTTLS and refuses mail before it (or, with
--implicit-tls, speaks TLS from the first byte). Recipients whose address
starts with "reject" are refused with 550. Each accepted message is written to
DIR/<n>.txt, its headers and body as a mail reader shows them, and then to
DIR/<n>.json: envelope, raw data, and the decoded headers and body. Each one
is also named on standard error. The port (N, or a free one when N is 0 or
not given) is printed on the first line of standard output.
"""

import argparse
import asyncio
import email
import email.policy
import json
import os
import ssl
import sys

from aiosmtpd.smtp import SMTP, AuthResult, LoginPassword


class Handler:
    def __init__(self, out):
        self.out = out
        self.count = 0

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        if address.lower().startswith("reject"):
            return "550 5.1.1 Mailbox unavailable"
        envelope.rcpt_tos.append(address)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        raw = envelope.original_content or envelope.content
        msg = email.message_from_bytes(raw, policy=email.policy.default)
        record = {
            "tls": session.ssl is not None or server.transport.get_extra_info("sslcontext") is not None,
            "mail_from": envelope.mail_from,
            "rcpt_tos": envelope.rcpt_tos,
            "raw": raw.decode("utf-8", "replace"),
            "from": str(msg["From"]),
            "to": str(msg["To"]),
            "subject": str(msg["Subject"]),
            "content_type": msg.get_content_type(),
            "charset": msg.get_content_charset(),
            "body": msg.get_content(),
            "to_name": msg["To"].addresses[0].display_name if msg["To"] else None,
            "to_addr": msg["To"].addresses[0].addr_spec if msg["To"] else None,
        }
        self.count += 1
        base = os.path.join(self.out, "%d" % self.count)
        write_file(base + ".txt", "From: %s\nTo: %s\nSubject: %s\n\n%s" % (
            record["from"], record["to"], record["subject"], str(record["body"]).replace("\r\n", "\n")))
        write_file(base + ".json", json.dumps(record))
        sys.stderr.write("smtp stand-in: mail to %s saved as %s.txt\n" % (", ".join(envelope.rcpt_tos), base))
        sys.stderr.flush()
        return "250 Message accepted"


def write_file(path, text):
    with open(path + ".tmp", "w", encoding="utf-8", errors="replace") as f:
        f.write(text)
    os.rename(path + ".tmp", path)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--out", required=True)
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--cert")
    parser.add_argument("--key")
    parser.add_argument("--implicit-tls", action="store_true")
    parser.add_argument("--user")
    parser.add_argument("--password")
    args = parser.parse_args()

    context = None
    if args.cert:
        context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        context.load_cert_chain(args.cert, args.key)

    def authenticate(server, session, envelope, mechanism, auth_data):
        ok = (isinstance(auth_data, LoginPassword) and args.user is not None
              and auth_data.login == args.user.encode() and auth_data.password == args.password.encode())
        return AuthResult(success=ok, handled=False)

    handler = Handler(args.out)

    def factory():
        options = dict(hostname="localhost", enable_SMTPUTF8=True)
        if args.user is not None:
            options["authenticator"] = authenticate
        if context is not None and not args.implicit_tls:
            options.update(tls_context=context, require_starttls=True)
        if args.implicit_tls:
            options["auth_require_tls"] = False
        return SMTP(handler, **options)

    loop = asyncio.new_event_loop()
    asyncio.set_event_loop(loop)
    server = loop.run_until_complete(loop.create_server(
        factory, "127.0.0.1", args.port, ssl=context if args.implicit_tls else None))
    port = server.sockets[0].getsockname()[1]
    sys.stdout.write("%d\n" % port)
    sys.stdout.flush()
    loop.run_forever()


if __name__ == "__main__":
    main()
