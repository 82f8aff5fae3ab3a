"""The check that holds every answer of the end-to-end tests to docs/openapi.yaml: made-up
answers, right and wrong, so that the check is known to refuse what it must. No service runs."""

import unittest

import contract
from harness import check_answers

DATE = ("Date", "Tue, 15 Dec 2026 10:00:00 GMT")
NOSNIFF = ("X-Content-Type-Options", "nosniff")
TEXT = ("Content-Type", "text/plain; charset=utf-8")
CLOSE = ("Connection", "close")


def fields(body: bytes, *extra) -> list:
    return [DATE, TEXT, NOSNIFF, ("Content-Length", str(len(body))), *extra]


def answer(status: int, body: bytes, *extra, length=None) -> bytes:
    head = [DATE, TEXT, NOSNIFF, ("Content-Length", str(len(body) if length is None else length)),
            *extra]
    lines = "".join(f"{n}: {v}\r\n" for n, v in head)
    return f"HTTP/1.1 {status} X\r\n{lines}\r\n".encode() + body


class contract_test(unittest.TestCase):
    def test_answers(self):
        ok = None
        cases = [
            # method, target, status, header fields, body, a word of the expected complaint
            ("GET", "/healthz", 200, fields(b"OK"), b"OK", ok),
            ("PUT", "/healthz?probe=1", 200, fields(b"OK"), b"OK", ok),
            ("GET", "/health%7A", 200, fields(b"OK"), b"OK", ok),
            ("GET", "http://example/healthz", 200, fields(b"OK"), b"OK", ok),
            ("GET", "/healthz", 200, fields(b"OK\n"), b"OK\n", "body"),
            ("GET", "/healthz", 401, fields(b"OK"), b"OK", "status 401"),
            ("HEAD", "/healthz", 200, fields(b""), b"", ok),
            ("HEAD", "/healthz", 200, fields(b"OK"), b"OK", "longer"),
            ("GET", "/missing", 404, fields(b"x"), b"404 page not found\n", ok),
            ("GET", "/missing", 404, fields(b"x"), b"404 page not found", "body"),
            ("GET", "/missing", 404, fields(b"x"), b"404 page not found\n\n", "body"),
            ("GET", "/Healthz", 200, fields(b"OK"), b"OK", "status 200"),
            ("DELETE", "/validate_token", 200, fields(b""), b"", ok),
            ("POST", "/validate_token", 200, fields(b"alice"), "\u00e9l\u00e8ve".encode(), ok),
            ("POST", "/validate_token", 200, fields(b"x"), b"\xff", "UTF-8"),
            ("POST", "/validate_token", 401, fields(b"x"), b"Token invalidToken is expired", ok),
            ("POST", "/validate_token", 401, fields(b"x"), b"Token invalidToken is expird",
             "anyOf"),
            ("POST", "/validate_token", 401, fields(b"x"), b"Token invalidToken is expired\n",
             "anyOf"),
            ("POST", "/validate_token", 401, fields(b"x"),
             b"Token invalidillegal base64 data at input byte 12", ok),
            ("POST", "/validate_token", 401, fields(b"x"),
             b"Token invalidillegal base64 data at input byte 012", "anyOf"),
            ("POST", "/validate_token", 401, fields(b"x"),
             b"Token invalidillegal base64 data at input byte 12\n", "anyOf"),
            ("POST", "/validate_token", 401, fields(b"x"),
             b"Token invalidinvalid character '\\'' after top-level value", ok),
            ("POST", "/validate_token", 401, fields(b"x"),
             b"Token invalidcannot unmarshal number 1e999 into claims of type float64", ok),
            ("POST", "/validate_token", 400, fields(b"x"),
             b"JSON format is invalidinvalid character '\\n' in string literal", ok),
            ("POST", "/validate_token", 400, fields(b"x"),
             b"JSON format is invalidinvalid character '\\n' in string literal\n", "anyOf"),
            ("POST", "/validate_token", 400, fields(b"x"),
             "JSON format is invalidinvalid character '\u00e9' looking for beginning of value"
             .encode(), ok),
            ("POST", "/validate_token", 400, fields(b"x"),
             b"JSON format is invalidinvalid character 'x' after top-level value", "anyOf"),
            ("POST", "/validate_token", 400, fields(b"x"), b"JSON format is invalid", "anyOf"),
            ("POST", "/validate_token", 400, fields(b"x", CLOSE), b"400 Bad Request", ok),
            ("HEAD", "/validate_token", 400, fields(b"x"), b"", ok),
            ("POST", "/validate_token", 413, fields(b"x", CLOSE), b"request body too large", ok),
            ("POST", "/validate_token", 413, fields(b"x"), b"request body too large",
             "no Connection"),
            ("GET", "/healthz", 200, [DATE, TEXT, ("Content-Length", "2")], b"OK",
             "no X-Content-Type-Options"),
            ("GET", "/healthz", 200, [DATE, ("Content-Type", "text/plain"), NOSNIFF,
                                      ("Content-Length", "2")], b"OK", "Content-Type"),
            ("GET", "/healthz", 200, fields(b"OK", ("Server", "x")), b"OK", "server field"),
            ("GET", "/healthz", 200, [("Date", "yesterday"), TEXT, NOSNIFF,
                                      ("Content-Length", "2")], b"OK", "Date"),
            (None, None, 400, fields(b"x", CLOSE), b"400 Bad Request", ok),
            # A field sent twice is a fault even where the first one is right.
            ("GET", "/healthz", 200, fields(b"OK", ("Content-Length", "20")), b"OK",
             "2 Content-Length fields"),
            ("GET", "/healthz", 200, fields(b"OK", DATE), b"OK", "2 Date fields"),
        ]
        for method, target, status, head, body, complaint in cases:
            with self.subTest(method=method, target=target, status=status, body=body, head=head):
                problems = contract.violations(method, target, status, head, body)
                if complaint is None:
                    self.assertEqual(problems, [])
                else:
                    self.assertTrue(problems, "the check let it pass")
                    self.assertIn(complaint, " ".join(problems))

    def test_raw_answers_follow_their_requests(self):
        body = b'{"token":""}'
        sent = (b"GET /missing HTTP/1.1\r\nHost: a\r\n\r\n"
                b"POST /validate_token HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n"
                b"%x\r\n%s\r\n0\r\n\r\n" % (len(body), body) +
                b"HEAD /healthz HTTP/1.1\r\nHost: a\r\n\r\n")
        refused = b"Token invalidtoken contains an invalid number of segments"
        not_found = answer(404, b"404 page not found\n")
        good = (not_found + b"HTTP/1.1 100 Continue\r\n\r\n" +
                answer(401, refused) + answer(200, b"", length=2))
        check_answers(sent, good)
        cases = [
            ("answers swapped", answer(401, refused) + not_found),
            ("a body to HEAD", not_found + answer(401, refused) + answer(200, b"OK")),
            ("cut short", not_found[:-3]),
        ]
        for name, received in cases:
            with self.subTest(name):
                with self.assertRaises(AssertionError):
                    check_answers(sent, received)


if __name__ == "__main__":
    unittest.main()
