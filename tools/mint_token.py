#!/usr/bin/env python3
"""Signs a JSON Web Token (HS256, HS384 or HS512) with the key held in a file.

The key file is read byte for byte: a trailing line break is part of the key, exactly as
the service sees the key service's answer. The token is printed with a line break; the key
is never printed.

    mint_token.py --key-file .dev/signing_key --user alice --exp +3600
    mint_token.py --key-file k --alg HS512 --user bob --nbf +60 --claims '{"role": "ops"}'

Times are whole seconds since the Unix epoch, or relative to now when they start with + or -
(write a negative relative time as --exp=-1).
"""

import argparse
import base64
import hashlib
import hmac
import json
import sys
import time

HASHES = {"HS256": hashlib.sha256, "HS384": hashlib.sha384, "HS512": hashlib.sha512}


def b64url(data: bytes) -> str:
    """base64url without padding."""
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode("ascii")


def segment(value) -> str:
    """A JSON value as a token segment (compact JSON, then base64url)."""
    return b64url(json.dumps(value, separators=(",", ":")).encode("utf-8"))


def sign(signing_input: str, key: bytes, alg: str = "HS256") -> str:
    """The base64url HMAC of `signing_input` under `key` with the hash that `alg` names."""
    return b64url(hmac.new(key, signing_input.encode("ascii"), HASHES[alg]).digest())


def mint(key: bytes, claims: dict, alg: str = "HS256", header: dict | None = None) -> str:
    """A compact token over `claims`, signed with `key`. `header` replaces the default
    {"alg": alg, "typ": "JWT"} when given (its "alg" then only labels the token; the
    signature is still made with `alg`)."""
    if header is None:
        header = {"alg": alg, "typ": "JWT"}
    signing_input = segment(header) + "." + segment(claims)
    return signing_input + "." + sign(signing_input, key, alg)


def parse_time(text: str, now: int) -> int:
    """Absolute seconds, or seconds relative to `now` when `text` starts with + or -."""
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a whole number of seconds: {text!r}") from None
    return now + value if text[:1] in "+-" else value


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description="Sign a JSON Web Token with an HMAC key file.")
    parser.add_argument("--key-file", required=True, help="file whose bytes are the key")
    parser.add_argument("--alg", choices=sorted(HASHES), default="HS256")
    parser.add_argument("--user", help='the "user" claim')
    parser.add_argument("--exp", help="expiry: seconds since the epoch, or +N/-N from now")
    parser.add_argument("--iat", help="issued at: seconds since the epoch, or +N/-N from now")
    parser.add_argument("--nbf", help="not before: seconds since the epoch, or +N/-N from now")
    parser.add_argument("--claims", default="{}", help="a JSON object of further claims")
    args = parser.parse_args(argv)

    try:
        with open(args.key_file, "rb") as f:
            key = f.read()
    except OSError as e:
        print(f"mint_token: cannot read the key file: {e.strerror}: {args.key_file}", file=sys.stderr)
        return 1
    try:
        claims = json.loads(args.claims)
    except json.JSONDecodeError as e:
        print(f"mint_token: --claims is not valid JSON: {e}", file=sys.stderr)
        return 1
    if not isinstance(claims, dict):
        print("mint_token: --claims must be a JSON object", file=sys.stderr)
        return 1

    now = int(time.time())
    try:
        for name in ("exp", "iat", "nbf"):
            text = getattr(args, name)
            if text is not None:
                claims[name] = parse_time(text, now)
    except argparse.ArgumentTypeError as e:
        print(f"mint_token: {e}", file=sys.stderr)
        return 1
    if args.user is not None:
        claims["user"] = args.user

    print(mint(key, claims, args.alg))
    return 0


if __name__ == "__main__":
    sys.exit(main())
