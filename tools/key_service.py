#!/usr/bin/env python3
"""Development key service: answers GET /vandrelle/external_key with 200 and the signing key.

The key is the exact content of --key-file. When that file does not exist, a random key is
made (32 random bytes, base64url text so it stays printable, no trailing line break), written
to the file with mode 0600 and served. The key is never printed or logged.

Listens on loopback only (127.0.0.1:5167 unless --host/--port say otherwise): anyone who can
reach this port can read the key.

    key_service.py --key-file .dev/signing_key
"""

import argparse
import base64
import http.server
import ipaddress
import os
import secrets
import socket
import sys

KEY_PATH = "/vandrelle/external_key"


def load_or_create_key(path: str, create: bool) -> bytes:
    """The bytes of `path`; when it is missing and `create` is set, a new random key that is
    first written to `path` (mode 0600, never overwriting a file that appears meanwhile)."""
    try:
        with open(path, "rb") as f:
            return f.read()
    except FileNotFoundError:
        if not create:
            raise
    key = base64.urlsafe_b64encode(secrets.token_bytes(32)).rstrip(b"=")
    parent = os.path.dirname(path)
    if parent:
        os.makedirs(parent, mode=0o700, exist_ok=True)
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
    with os.fdopen(fd, "wb") as f:
        f.write(key)
    return key


def is_loopback(host: str) -> bool:
    if host == "localhost":
        return True
    try:
        return ipaddress.ip_address(host).is_loopback
    except ValueError:
        return False


def make_handler(key: bytes):
    class handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def version_string(self):
            return "key_service"

        def do_GET(self):
            if self.path.split("?", 1)[0] != KEY_PATH:
                self.answer(404, b"404 page not found\n", "text/plain; charset=utf-8")
                return
            self.answer(200, key, "application/octet-stream")

        def answer(self, status: int, body: bytes, content_type: str):
            self.send_response(status)
            self.send_header("Content-Type", content_type)
            self.send_header("Content-Length", str(len(body)))
            self.send_header("Cache-Control", "no-store")
            self.end_headers()
            self.wfile.write(body)

        # The default log line holds the request line and status only, never the body.

    return handler


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description="Serve a signing key on loopback for development.")
    parser.add_argument("--key-file", required=True, help="file holding the key (made if missing)")
    parser.add_argument("--host", default="127.0.0.1", help="loopback address to listen on")
    parser.add_argument("--port", type=int, default=5167)
    parser.add_argument("--no-create", action="store_true",
                        help="fail when the key file is missing instead of making a key")
    args = parser.parse_args(argv)

    if not is_loopback(args.host):
        print(f"key_service: refusing to serve the key on a non-loopback address: {args.host}",
              file=sys.stderr)
        return 2
    try:
        key = load_or_create_key(args.key_file, create=not args.no_create)
    except OSError as e:
        print(f"key_service: cannot read or create the key file: {e.strerror}: {args.key_file}",
              file=sys.stderr)
        return 1

    server_class = http.server.ThreadingHTTPServer
    if ":" in args.host:
        server_class = type("server_v6", (server_class,), {"address_family": socket.AF_INET6})
    try:
        server = server_class((args.host, args.port), make_handler(key))
    except OSError as e:
        print(f"key_service: cannot listen on {args.host}:{args.port}: {e.strerror}", file=sys.stderr)
        return 1
    print(f"key_service: serving http://{args.host}:{args.port}{KEY_PATH} "
          f"({len(key)}-byte key from {args.key_file})", file=sys.stderr, flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    finally:
        server.server_close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
