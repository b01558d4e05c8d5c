#!/usr/bin/env python3
"""The refund decision table shared with the service, written apart from the
node's code from the written rules.

  refund_decisions.py          prints fixtures/refund_decisions.json (byte for byte)
  refund_decisions.py --write  rewrites fixtures/refund_decisions.json

Every row carries the same ten keys in the same order; keys a rule does not
use carry fixed filler values.
"""
import json
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
FIXTURE = os.path.join(HERE, "..", "..", "fixtures", "refund_decisions.json")

OUTCOMES = ["printed", "spooler_discarded", "queue_purged", "still_queued", "jammed", "render_failed",
            "printer_unavailable", "lost_after_payment", "ticket_refused", "unknown"]
# The certain failures: refunded automatically when certainly nothing came out.
CERTAIN = {"spooler_discarded", "queue_purged", "render_failed", "printer_unavailable", "lost_after_payment",
           "ticket_refused"}
ENDINGS = ["window_closed", "evicted_for_room", "node_restarted"]
# (paid, billed), in the table's order.
MONEY = [(True, False), (True, True), (False, False), (False, True)]

COMMENT = [
    "Refund decisions of jobs that did not print, and the endings of held jobs that nobody at the outlet decided on.",
    "The node and the service both check their own rules against these rows; written by tests/data/refund_decisions.py.",
    "rule: decideRefund (outcome, pagesOut, paid -> expectedAction) or unresolvedHoldEnding "
    "(category, paid, billed, reachedPrinter, endedBy -> expectedAction).",
    "outcome: how the job ended; \"unknown\" stands for a value nobody has. Empty in ending rows.",
    "category: paper_jam, printer_unconfirmed, or interrupted (a restart the service saw: either cause). "
    "Empty in decision rows.",
    "pagesOut: pages that came out: -1 unknown, 0 certainly none, else that many. -1 in ending rows.",
    "totalPages: the job's declared page count; never an input: page counts are evidence, never the price.",
    "paid: paid online. billed: already billed when held. reachedPrinter: false when it only waited behind a jam.",
    "endedBy: how an undecided hold ended. expectedAction: nothing, auto_refund or ask_shop; "
    "refund_customer, keep_charge or close_unbilled.",
]


def decide(outcome, pages_out, paid):
    if outcome == "printed" or not paid:
        return "nothing"
    if outcome in CERTAIN:
        return "auto_refund" if pages_out == 0 else "ask_shop"
    return "ask_shop"


def ending(paid, billed, ended_by):
    if paid:
        return "refund_customer"
    if ended_by == "node_restarted":
        return "close_unbilled"
    return "keep_charge" if billed else "close_unbilled"


def row(rule, outcome, category, pages_out, paid, billed, reached, ended_by, expected):
    return {"rule": rule, "outcome": outcome, "category": category, "pagesOut": pages_out, "totalPages": 3,
            "paid": paid, "billed": billed, "reachedPrinter": reached, "endedBy": ended_by,
            "expectedAction": expected}


def rows():
    out = []
    for outcome in OUTCOMES:
        for paid in (True, False):
            for pages_out in (0, 2, 3, -1):
                out.append(row("decideRefund", outcome, "", pages_out, paid, False, True, "window_closed",
                               decide(outcome, pages_out, paid)))
    groups = [("paper_jam", ENDINGS), ("printer_unconfirmed", ENDINGS), ("interrupted", ["node_restarted"])]
    for category, endings in groups:
        for ended_by in endings:
            for reached in (True, False):
                for paid, billed in MONEY:
                    out.append(row("unresolvedHoldEnding", "", category, -1, paid, billed, reached, ended_by,
                                   ending(paid, billed, ended_by)))
    return out


def text():
    table = rows()
    assert len(table) == 136
    assert [r["expectedAction"] for r in table[:80]].count("nothing") == 44
    assert [r["expectedAction"] for r in table[:80]].count("auto_refund") == 6
    lines = ["{", '  "_comment": ['] + ["    " + json.dumps(c) + ("," if i + 1 < len(COMMENT) else "")
                                        for i, c in enumerate(COMMENT)]
    lines += ["  ],", '  "rows": [']
    lines += ["    " + json.dumps(r) + ("," if i + 1 < len(table) else "") for i, r in enumerate(table)]
    lines += ["  ]", "}"]
    return "\n".join(lines) + "\n"


def main():
    if sys.argv[1:] == ["--write"]:
        with open(FIXTURE, "w", encoding="utf-8", newline="\n") as f:
            f.write(text())
    elif not sys.argv[1:]:
        sys.stdout.write(text())
    else:
        sys.stderr.write(__doc__)
        sys.exit(2)


if __name__ == "__main__":
    main()
