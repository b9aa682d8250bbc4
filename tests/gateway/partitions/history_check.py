"""Checks a fleet's recorded history, knowing nothing of the gateway's code.

The history is a JSON document:

    {"submissions": [{"key": K, "to": NUMBER, "text": TEXT, "id": ID or null,
                      "status": HTTP status of the answer that accepted it, or null}],
     "frames": [{"module": NAME, "seq": N, "time": "hh:mm:ss.mmm", "to": NUMBER,
                 "text": TEXT}],
     "final": [{"id": ID, "state": STATE, "to": NUMBER, "text": TEXT}]}

`frames` are the parts as the modules printed them, each module's in its own order (`seq`);
`final` is every message of the store once the fleet has healed. The rules:

- every accepted submission (201, or 200 for a key seen before) is one message in the store,
  final or queued: never left sending;
- no part reached two modules, and none reached one module twice;
- per recipient, the messages reached the modules in the order they were accepted (a message
  handed over only once every earlier one to its recipient was finished).

Run as a program: history_check.py HISTORY.json; prints what is wrong, exit status 1 then.
"""

import json
import sys

FINAL_OR_QUEUED = {"queued", "sent", "failed", "uncertain", "cancelled", "expired"}


def check(history):
    problems = []
    final = {m["id"]: m for m in history["final"]}

    accepted = [s for s in history["submissions"] if s.get("status") in (200, 201)]
    ids_by_key = {}
    for s in accepted:
        ids_by_key.setdefault(s["key"], set()).add(s["id"])
    for key, ids in sorted(ids_by_key.items()):
        if len(ids) != 1:
            problems.append(f"key {key} was answered with several messages: {sorted(ids)}")
    for s in accepted:
        m = final.get(s["id"])
        if m is None:
            problems.append(f"accepted message {s['id']} (key {s['key']}) is not in the store")
        elif m["state"] not in FINAL_OR_QUEUED:
            problems.append(f"message {s['id']} is left {m['state']}")
        elif m["to"] != s["to"] or m["text"] != s["text"]:
            problems.append(f"message {s['id']} is not what key {s['key']} submitted")

    # A message is its text here: every text the test submits is a single part of its own.
    modules_of = {}
    for f in history["frames"]:
        modules_of.setdefault((f["to"], f["text"]), []).append(f["module"])
    for (to, text), modules in sorted(modules_of.items()):
        if len(set(modules)) > 1:
            problems.append(f"{text!r} to {to} reached several modules: {sorted(modules)}")
        for module in set(modules):
            if modules.count(module) > 1:
                problems.append(f"{text!r} to {to} reached {module} {modules.count(module)} times")

    # The order per recipient: by the time the module printed the part (one clock, one
    # machine), then by the module's own order.
    first_frame = {}
    for f in sorted(history["frames"], key=lambda f: (f["time"], f["module"], f["seq"])):
        first_frame.setdefault((f["to"], f["text"]), (f["time"], f["module"], f["seq"]))
    by_recipient = {}
    for m in history["final"]:
        when = first_frame.get((m["to"], m["text"]))
        if when is not None:
            by_recipient.setdefault(m["to"], []).append((m["id"], when))
    for to, delivered in sorted(by_recipient.items()):
        delivered.sort()
        for (earlier, t1), (later, t2) in zip(delivered, delivered[1:]):
            # Within a millisecond only one module's own order tells.
            if t2[0] < t1[0] or (t2[0] == t1[0] and t2[1] == t1[1] and t2[2] < t1[2]):
                problems.append(f"to {to}: message {later} reached a module before the earlier "
                                f"message {earlier} ({t2[0]} before {t1[0]})")

    unknown = {text for (_, text) in modules_of} - {m["text"] for m in history["final"]}
    for text in sorted(unknown):
        problems.append(f"{text!r} reached a module but is no message of the store")
    return problems


def main(argv):
    with open(argv[1], encoding="utf-8") as f:
        history = json.load(f)
    problems = check(history)
    for p in problems:
        print(p)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
