"""Every answer the end-to-end tests receive, held to the API description in docs/openapi.yaml:
its status must be described for that path and method, its Content-Type must be the described
media type, its body must match the described schema (the fixed texts as enums, the rest as
anchored patterns), and its header fields must be the described ones, the required ones
present. harness.py calls check() on every answer it reads.

The description is read here, not copied: a text changed in the service or in the description
alone fails the next test that meets it.
"""

import os
import re
import urllib.parse

import yaml  # Debian's python3-yaml

DESCRIPTION = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "docs",
                           "openapi.yaml")
# The methods a path item can describe; any other method is answered as GET, as the
# description says.
METHODS = ("get", "put", "post", "delete", "options", "head", "patch", "trace")
# Keywords that only annotate a schema.
ANNOTATIONS = {"description", "title", "examples", "example", "default", "$comment"}

_document = None


def document() -> dict:
    global _document
    if _document is None:
        with open(DESCRIPTION, encoding="utf-8") as f:
            _document = yaml.safe_load(f)
    return _document


def resolve(node: dict) -> dict:
    """The object a local $ref ("#/components/...") points to, or `node` itself."""
    while "$ref" in node:
        ref = node["$ref"]
        if not ref.startswith("#/"):
            raise ValueError(f"only local references are supported: {ref}")
        node = document()
        for part in ref[2:].split("/"):
            node = node[part.replace("~1", "/").replace("~0", "~")]
    return node


def route_path(target: str) -> str | None:
    """The path the service routes `target` by: without scheme and host, without the query,
    percent-escapes decoded. None when the target is not one the service reads as a path."""
    lower = target.lower()
    for scheme in ("http://", "https://"):
        if lower.startswith(scheme):
            rest = target[len(scheme):]
            cut = min((i for i in (rest.find("/"), rest.find("?")) if i >= 0), default=-1)
            target = "/" if cut < 0 or rest[cut] == "?" else rest[cut:]
            break
    if not target.startswith("/"):
        return None
    return urllib.parse.unquote(target.split("?", 1)[0], errors="surrogateescape")


def operation(method: str | None, target: str | None) -> tuple[str, dict]:
    """The described operation that answers `method` on `target` and a name for it. Unknown
    (None) for a request the test could not read: it is held to the paths no route has."""
    path = route_path(target) if target is not None else None
    item = document()["paths"].get(path)
    name = path
    if item is None:
        item = document()["x-other-paths"]
        name = f"{path or target} (x-other-paths)"
    key = (method or "").lower()
    if key not in METHODS or key not in item:
        key = "get"
    return f"{key.upper()} {name}", item[key]


def schema_problem(schema: dict, value: str) -> str | None:
    """Why the text `value` does not match `schema`, or None when it does. Raises ValueError on
    a keyword this check does not know, so that nothing passes unchecked."""
    schema = resolve(schema)
    for keyword, rule in schema.items():
        if keyword in ANNOTATIONS:
            continue
        if keyword in ("anyOf", "oneOf"):
            matching = [s for s in rule if schema_problem(s, value) is None]
            if not matching or (keyword == "oneOf" and len(matching) > 1):
                return f"matches {len(matching)} of the {keyword} choices"
        elif keyword == "allOf":
            problems = [p for p in (schema_problem(s, value) for s in rule) if p]
            if problems:
                return problems[0]
        elif keyword == "type":
            if rule == "integer":
                if not re.fullmatch(r"-?[0-9]+", value):
                    return "is not an integer"
            elif rule != "string":
                raise ValueError(f"a text is checked against type {rule!r}")
        elif keyword == "const":
            if value != rule:
                return f"is not {rule!r}"
        elif keyword == "enum":
            if value not in rule:
                return "is none of the enum's texts"
        elif keyword == "pattern":
            # JSON Schema's patterns are ECMA-262 searches; the description anchors each one, and
            # fullmatch keeps Python's "$" from matching before a final line break.
            if not (rule.startswith("^") and rule.endswith("$")):
                raise ValueError(f"pattern not anchored at both ends: {rule}")
            if not re.fullmatch(rule, value):
                return "does not match the pattern"
        elif keyword == "maxLength":
            if len(value) > rule:
                return f"is longer than {rule}"
        elif keyword == "minLength":
            if len(value) < rule:
                return f"is shorter than {rule}"
        elif keyword == "minimum":
            if int(value) < rule:
                return f"is below {rule}"
        else:
            raise ValueError(f"the contract check does not know the schema keyword {keyword!r}")
    return None


def violations(method: str | None, target: str | None, status: int, headers: list,
               body: bytes) -> list[str]:
    """What in one answer differs from the description; `headers` are (name, value) pairs."""
    name, op = operation(method, target)
    described = op["responses"].get(str(status))
    if described is None:
        return [f"status {status} is not described for {name}"]
    described = resolve(described)
    problems = []

    received = {}
    for field, value in headers:
        received.setdefault(field.lower(), []).append(value)
    expected_fields = {"content-type"}
    for field, header in described.get("headers", {}).items():
        header = resolve(header)
        expected_fields.add(field.lower())
        values = received.get(field.lower(), [])
        if not values:
            if header.get("required"):
                problems.append(f"no {field} field")
            continue
        if len(values) > 1:
            problems.append(f"{len(values)} {field} fields")
        problem = schema_problem(header["schema"], values[0])
        if problem:
            problems.append(f"{field}: {values[0]!r} {problem}")
    for field in sorted(set(received) - expected_fields):
        problems.append(f"a {field} field, which is not described")

    content_type = received.get("content-type", [None])[0]
    media = described.get("content", {})
    if content_type not in media:
        problems.append(f"Content-Type {content_type!r}, described: {sorted(media)}")
        return problems
    try:
        text = body.decode("utf-8")
    except UnicodeDecodeError:
        return problems + ["the body is not UTF-8"]
    problem = schema_problem(media[content_type]["schema"], text)
    if problem:
        problems.append(f"the body {problem}")
    return problems


def check(method: str | None, target: str | None, status: int, headers: list, body: bytes):
    """Raises AssertionError, naming each difference, when the answer is not as described."""
    problems = violations(method, target, status, headers, body)
    if problems:
        raise AssertionError(f"{method} {target} answered {status} {body[:200]!r}, not as "
                             "docs/openapi.yaml describes: " + "; ".join(problems))
