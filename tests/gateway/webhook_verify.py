#!/usr/bin/python3
"""Checks webhook requests' signatures as Standard Webhooks 1.0 has them, apart from the
gateway's code: HMAC-SHA256 over "id.timestamp.body" with each secret of the file (whsec_ and
base64), the header's space-separated "v1,<base64>" signatures compared in constant time.

    webhook_verify.py SECRET_FILE REQUESTS_JSON [--every]

REQUESTS_JSON is a list of {"id", "timestamp", "signature", "body" (base64)}. Prints how many
requests verify: with --every, each of whose signatures matches one of the secrets; else one
whose some signature matches the file's first secret."""

import base64
import hashlib
import hmac
import json
import sys


def main():
    with open(sys.argv[1], encoding="ascii") as f:
        secrets = [base64.b64decode(line.strip()[len("whsec_"):])
                   for line in f if line.strip()]
    with open(sys.argv[2], encoding="utf-8") as f:
        requests = json.load(f)
    every = "--every" in sys.argv[3:]
    verified = 0
    for r in requests:
        body = base64.b64decode(r["body"])
        signed = r["id"].encode() + b"." + r["timestamp"].encode() + b"." + body
        expected = [base64.b64encode(hmac.new(s, signed, hashlib.sha256).digest()).decode()
                    for s in secrets]
        given = [part.split(",", 1) for part in r["signature"].split(" ")]
        sigs = [p[1] for p in given if len(p) == 2 and p[0] == "v1"]
        if every:
            ok = len(sigs) == len(given) and len(sigs) > 0 and all(
                any(hmac.compare_digest(s, e) for e in expected) for s in sigs)
        else:
            ok = any(hmac.compare_digest(s, expected[0]) for s in sigs)
        verified += ok
    print(verified)


main()
