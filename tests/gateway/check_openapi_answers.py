#!/usr/bin/python3
"""Checks every answer the gateway's API tests received (the files VK37_TEST_ANSWERS_DIR holds,
written by test_http::Client) against the API's description, docs/openapi.json:

- an answer on a route the description has: its status is one the operation lists, its
  Content-Type the listed one, its JSON body valid against the listed schema (JSON Schema 2020-12,
  the dialect of OpenAPI 3.1, through Debian's python3-jsonschema), its listed headers present;
- an answer on a path or method the description does not have (404, 405, ...): a JSON body is an
  Error.

Usage: check_openapi_answers.py OPENAPI_JSON ANSWERS_DIR. Exit 77 (skipped) without
python3-jsonschema, or when no answer was recorded.
"""

import glob
import json
import os
import re
import sys

try:
    import jsonschema
except ImportError:
    print("SKIP: no python3-jsonschema (scripts/bootstrap.sh --test installs it)")
    sys.exit(77)


def load(path):
    with open(path, encoding="utf-8") as f:
        return json.load(f)


class Description:
    def __init__(self, document):
        self.document = document
        self.resolver = jsonschema.RefResolver.from_schema(document)
        self.paths = []
        for template, item in document["paths"].items():
            pattern = "^" + re.sub(r"\\\{[^/]+?\\\}", "[^/]+", re.escape(template)) + "$"
            self.paths.append((re.compile(pattern), template, item))

    def operation(self, method, path):
        """(template, operation or None) for the path; (None, None) when no path matches."""
        for pattern, template, item in self.paths:
            if pattern.match(path):
                return template, item.get(method.lower())
        return None, None

    def resolve(self, node):
        while isinstance(node, dict) and "$ref" in node:
            _, node = self.resolver.resolve(node["$ref"])
        return node

    def errors(self, schema, value):
        validator = jsonschema.Draft202012Validator(
            schema, resolver=self.resolver, format_checker=jsonschema.FormatChecker())
        return [f"{'/'.join(str(p) for p in e.absolute_path) or '(the body)'}: {e.message}"
                for e in validator.iter_errors(value)]


def media_type(content_type):
    return content_type.split(";")[0].strip().lower()


def check(description, answer):
    """The problems with one answer, as texts."""
    method, target, status = answer["method"], answer["target"], answer["status"]
    body = bytes.fromhex(answer["body_hex"])
    path = target.split("?", 1)[0]
    problems = []
    template, operation = (None, None)
    if method:
        template, operation = description.operation(method, path)
    kind = media_type(answer["content_type"])

    def parsed():
        try:
            return json.loads(body.decode("utf-8")), None
        except (UnicodeDecodeError, json.JSONDecodeError) as error:
            return None, f"the body is not JSON ({error})"

    if operation is None:
        # Not a route: whatever it is, an error in JSON is the Error schema.
        if kind == "application/json":
            value, problem = parsed()
            if problem:
                return [problem]
            error = description.document["components"]["schemas"]["Error"]
            problems += description.errors(error, value)
        return problems

    responses = operation["responses"]
    response = responses.get(str(status)) or responses.get("default")
    if response is None:
        return [f"status {status} is not among those {method} {template} lists "
                f"({', '.join(sorted(responses))})"]
    response = description.resolve(response)
    for name in response.get("headers", {}):
        if name.lower() not in answer["headers"]:
            problems.append(f"no {name} header")
    content = response.get("content")
    if not content:
        if body and method != "HEAD":
            problems.append(f"a body ({len(body)} bytes) where none is described")
        return problems
    if method == "HEAD":
        return problems
    if kind not in content:
        return problems + [f"Content-Type {answer['content_type']!r}, not one of "
                           f"{', '.join(content)}"]
    schema = content[kind].get("schema", {})
    if kind == "application/json":
        value, problem = parsed()
        if problem:
            return problems + [problem]
    else:
        value = body.decode("utf-8", "replace")
    return problems + description.errors(schema, value)


def main():
    description = Description(load(sys.argv[1]))
    files = sorted(glob.glob(os.path.join(sys.argv[2], "*.jsonl")))
    answers = []
    for name in files:
        with open(name, encoding="utf-8") as f:
            answers += [(os.path.basename(name), json.loads(line)) for line in f if line.strip()]
    if not answers:
        print(f"SKIP: no answers recorded in {sys.argv[2]} (run the API's tests with it)")
        return 77
    failures = 0
    checked = {}
    for name, answer in answers:
        problems = check(description, answer)
        key = (answer["method"] or "?") + " " + answer["target"].split("?", 1)[0]
        checked[key] = checked.get(key, 0) + 1
        if problems:
            failures += 1
            if failures <= 50:
                print(f"{name} {answer['test']}: {answer['method']} {answer['target']} -> "
                      f"{answer['status']}:")
                for problem in problems:
                    print(f"    {problem}")
                print(f"    body: {bytes.fromhex(answer['body_hex'])[:300]!r}")
    print(f"{len(answers)} answers from {len(files)} test programs checked against "
          f"{sys.argv[1]}: {failures} not as described")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
