"""The HTTP API of a running service: routes, methods, 404s, HEAD, keep-alive, the status
texts of the token route, the body limit and a silent console. One start for all of it. The
header fields and the form of every answer are held to docs/openapi.yaml by the harness."""

import http.client
import json
import re
import secrets
import threading
import time
import unittest

from harness import (SERVICE_HOST, SERVICE_PORT, STRICT_CONSOLE, key_answer, key_service, mint,
                     mint_token, raw_exchange, request, service)

KEY = b"e2e-api-key-" + secrets.token_hex(12).encode()
MIB = 1024 * 1024


def body_for(token: str) -> str:
    return json.dumps({"token": token})


class api_test(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.keys = key_service(key_answer(body=KEY))
        try:
            cls.svc = service()
            cls.svc.wait_healthy()
        except BaseException:
            cls.keys.stop()
            raise

    @classmethod
    def tearDownClass(cls):
        out, err = cls.svc.kill()
        cls.keys.stop()
        # Serving writes nothing to the console, and the key is never written anywhere.
        if KEY in out + err:
            raise AssertionError("the key was written to the console")
        if STRICT_CONSOLE and (out, err) != (b"", b""):
            raise AssertionError(f"the console was not silent: {out!r} {err!r}")

    def test_routes_any_method(self):
        good = body_for(mint(KEY))
        not_found = (404, b"404 page not found\n")
        cases = [
            ("GET", "/healthz", None, (200, b"OK")),
            ("POST", "/healthz", "anything", (200, b"OK")),
            ("PUT", "/healthz", None, (200, b"OK")),
            ("DELETE", "/healthz", None, (200, b"OK")),
            ("GET", "/healthz?probe=1", None, (200, b"OK")),
            ("GET", "/validate_token", good, (200, b"alice")),
            ("POST", "/validate_token", good, (200, b"alice")),
            ("PUT", "/validate_token", good, (200, b"alice")),
            ("GET", "/healthz/", None, not_found),
            ("GET", "/Healthz", None, not_found),
            ("GET", "/HEALTHZ", None, not_found),
            ("POST", "/validate_token/", good, not_found),
            ("POST", "/Validate_Token", good, not_found),
            ("GET", "/", None, not_found),
            ("GET", "/nothing/here", None, not_found),
        ]
        for method, path, body, expected in cases:
            with self.subTest(method=method, path=path):
                r = request(method, path, body)
                self.assertEqual((r.status, r.body), expected)

    def test_head_has_no_body(self):
        cases = [("/healthz", 200), ("/validate_token", 400), ("/missing", 404)]
        for path, status in cases:
            with self.subTest(path=path):
                r = request("HEAD", path)
                self.assertEqual((r.status, r.body), (status, b""))

    def test_keep_alive(self):
        conn = http.client.HTTPConnection(SERVICE_HOST, SERVICE_PORT, timeout=10)
        try:
            first = request("GET", "/healthz", conn=conn)
            sock = conn.sock
            self.assertIsNotNone(sock, "the service closed the connection after one answer")
            second = request("POST", "/validate_token", body_for(mint(KEY)), conn=conn)
            self.assertIs(conn.sock, sock, "the second request needed a new connection")
        finally:
            conn.close()
        self.assertEqual((first.status, first.body), (200, b"OK"))
        self.assertEqual((second.status, second.body), (200, b"alice"))

    def test_token_route_texts(self):
        now = int(time.time())
        good = mint(KEY)
        bad_signature = mint(b"some other key")
        invalid = "JSON format is invalid"
        refused = "Token invalid"
        cases = [
            # request body, status, exact answer text (None: only the prefix is fixed)
            ("", 400, invalid + "EOF"),
            ("  \n", 400, invalid + "EOF"),
            ('{"token":"abc', 400, invalid + "unexpected EOF"),
            ("{x", 400, invalid + "invalid character 'x' looking for beginning of object key string"),
            ('{"token":1}', 400, None),
            ("{}", 401, refused + "token contains an invalid number of segments"),
            ("null", 401, refused + "token contains an invalid number of segments"),
            ('{"token":null}', 401, refused + "token contains an invalid number of segments"),
            (body_for("a.b"), 401, refused + "token contains an invalid number of segments"),
            (body_for("a.b.c.d"), 401, refused + "token contains an invalid number of segments"),
            (body_for(good), 200, "alice"),
            (body_for(good) + " trailing text is ignored", 200, "alice"),
            (f'{{"Token":"{good}"}}', 200, "alice"),
            (f'{{"TOKEN":"{good}"}}', 200, "alice"),
            (f'{{"token":"{bad_signature}","TOKEN":"{good}"}}', 200, "alice"),
            (f'{{"token":"{good}","Token":"{bad_signature}"}}', 401,
             refused + "signature is invalid"),
            (body_for(mint(KEY, user="")), 200, ""),
            (body_for(mint(KEY, user="<html><body>x</body></html>")), 200,
             "<html><body>x</body></html>"),
            (body_for(mint(KEY, alg="HS384")), 200, "alice"),
            (body_for(mint(KEY, alg="HS512")), 200, "alice"),
            (body_for(mint(KEY, user=None)), 401, refused + "user field not found"),
            (body_for(mint(KEY, exp=now - 1)), 401, refused + "Token is expired"),
            (body_for(mint(KEY, nbf=now + 60)), 401, refused + "Token is not valid yet"),
            (body_for(mint(KEY, iat=now + 60)), 401, refused + "Token used before issued"),
            (body_for(bad_signature), 401, refused + "signature is invalid"),
            (body_for("Bearer " + good), 401,
             refused + "tokenstring should not contain 'bearer '"),
            (body_for(mint_token.mint(KEY, {"user": "alice"}, header={"alg": "none"})), 401,
             refused + "'none' signature type is not allowed"),
        ]
        for body, status, text in cases:
            with self.subTest(body=body[:120]):
                r = request("POST", "/validate_token", body)
                self.assertEqual(r.status, status, r.body)
                if text is None:
                    self.assertTrue(r.body.startswith(invalid.encode()), r.body)
                    self.assertIn(b"number", r.body)
                else:
                    self.assertEqual(r.body.decode("utf-8"), text)

    def test_size_limits(self):
        small = body_for(mint(KEY)).encode()
        at_limit = small + b" " * (MIB - len(small))
        r = request("POST", "/validate_token", at_limit)
        self.assertEqual((r.status, r.body), (200, b"alice"), "a body of exactly 1 MiB is allowed")

        over = small + b" " * (MIB + 1 - len(small))
        post = b"POST /validate_token HTTP/1.1\r\nHost: 127.0.0.1\r\n"
        chunked = b"%x\r\n%s\r\n0\r\n\r\n" % (len(over), over)
        big_head = b"GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Big: " + b"a" * (64 * 1024)
        too_large = b"request body too large"
        cases = [
            ("body over 1 MiB", post + b"Content-Length: %d\r\n\r\n" % len(over) + over,
             b"413", too_large),
            ("chunked body over 1 MiB", post + b"Transfer-Encoding: chunked\r\n\r\n" + chunked,
             b"413", too_large),
            ("head over 64 KiB", big_head + b"\r\n\r\n", b"431",
             b"431 Request Header Fields Too Large"),
        ]
        for name, data, status, text in cases:
            with self.subTest(name):
                answer = raw_exchange(data, timeout=5)
                status_line, _, rest = answer.partition(b"\r\n")
                self.assertEqual(status_line.split(b" ")[:2], [b"HTTP/1.1", status], answer[:200])
                self.assertTrue(rest.endswith(b"\r\n\r\n" + text), answer[:300])
        self.assertEqual(request("GET", "/healthz").status, 200, "the service stopped serving")

    def test_pipelined_answers_in_order(self):
        token_body = body_for(mint(KEY)).encode()
        data = (b"GET /missing HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
                b"POST /validate_token HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                b"Content-Length: %d\r\n\r\n%s" % (len(token_body), token_body) +
                b"GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
        answer = raw_exchange(data)
        statuses = re.findall(rb"HTTP/1\.1 (\d{3}) ", answer)
        self.assertEqual(statuses, [b"404", b"200", b"200"], answer)
        self.assertTrue(answer.endswith(b"\r\n\r\nOK"), answer)
        self.assertIn(b"\r\n\r\nalice", answer)

    def test_malformed_request_then_still_serving(self):
        answer = raw_exchange(b"NOT A REQUEST\r\n\r\n", timeout=5)
        self.assertTrue(answer.startswith(b"HTTP/1.1 400"), answer[:200])
        self.assertEqual(request("GET", "/healthz").status, 200)

    def test_concurrent_requests(self):
        # Bounded: 8 clients x 25 requests, each checked.
        tokens = {f"user{i}": mint(KEY, user=f"user{i}") for i in range(8)}
        failures = []

        def client(user, token):
            conn = http.client.HTTPConnection(SERVICE_HOST, SERVICE_PORT, timeout=10)
            try:
                for _ in range(25):
                    r = request("POST", "/validate_token", body_for(token), conn=conn)
                    if (r.status, r.body) != (200, user.encode()):
                        failures.append((user, r.status, r.body))
            except (OSError, AssertionError) as e:  # a thread's exception would be lost
                failures.append((user, repr(e)))
            finally:
                conn.close()

        threads = [threading.Thread(target=client, args=item) for item in tokens.items()]
        for t in threads:
            t.start()
        for t in threads:
            t.join(timeout=60)
        self.assertEqual(failures, [])


if __name__ == "__main__":
    unittest.main()
