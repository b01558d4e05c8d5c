#!/usr/bin/env python3
"""Print tickets made apart from the node: the test vectors and the minting
that the stand-in service's payment route imports.

  ticket_vectors.py fixture
      prints fixtures/print_ticket_vectors.json (byte for byte)
  ticket_vectors.py verify ROOT_PUBLIC_KEY_HEX TICKET
      exit 0 when both signatures of the ticket verify and its payload is the
      canonical form of valid fields; prints the payload
  ticket_vectors.py mint FIELDS_JSON
      prints a ticket for the fields, signed with the test ticket key

Ed25519 comes from the cryptography package (not libsodium). The two signing
lines are read from src/payments/print_ticket_labels.h, the node's own.
The keys are test keys from fixed seeds; they sign nothing real.
"""
import base64
import datetime
import hashlib
import json
import os
import re
import sys

from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey, Ed25519PublicKey

HERE = os.path.dirname(os.path.abspath(__file__))
LABELS_H = os.path.join(HERE, "..", "..", "src", "payments", "print_ticket_labels.h")

ED25519_L = 2 ** 252 + 27742317777372353535851937790883648493
TWO_53 = 2 ** 53


def _labels():
    text = open(LABELS_H, encoding="ascii").read()
    out = {}
    for name in ("TW_TICKET_CERT_LABEL", "TW_TICKET_PAYLOAD_LABEL"):
        m = re.search(r'#define\s+%s\s+"((?:[^"\\]|\\.)*)"' % name, text)
        if not m:
            raise SystemExit("no %s in %s" % (name, LABELS_H))
        out[name] = m.group(1).encode("ascii").decode("unicode_escape").encode("ascii")
    return out["TW_TICKET_CERT_LABEL"], out["TW_TICKET_PAYLOAD_LABEL"]


CERT_LABEL, PAYLOAD_LABEL = _labels()
assert len(CERT_LABEL) == 30 and len(PAYLOAD_LABEL) == 27 and CERT_LABEL != PAYLOAD_LABEL

# Fixed seeds of the test keys.
ROOT_SEED = hashlib.sha256(b"tarnwick test vectors: root key").digest()
WRONG_ROOT_SEED = hashlib.sha256(b"tarnwick test vectors: another root key").digest()
TICKET_SEED = hashlib.sha256(b"tarnwick test vectors: ticket key, epoch 1").digest()

CERT_EPOCH = 1
CERT_NOT_AFTER = 1830297600
CERT_MIN_EPOCH = 1

PAYLOAD_KEYS = ["amt", "col", "cp", "dg", "dp", "dup", "iat", "kid", "mode", "nc", "oday", "ord", "oseq", "pg",
                "sel", "shop", "tok", "v"]


def b64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode("ascii")


def unb64url(text):
    if len(text) % 4 == 1 or not re.fullmatch(r"[A-Za-z0-9_-]*", text):
        raise ValueError("not base64url")
    data = base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))
    if b64url(data) != text:
        raise ValueError("not the canonical base64url")
    return data


def private_key(seed):
    return Ed25519PrivateKey.from_private_bytes(seed)


def public_bytes(seed):
    return private_key(seed).public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)


def sign(seed, message):
    return private_key(seed).sign(message)


def cert_fields(ticket_pub, epoch, not_after, min_epoch):
    return ticket_pub + epoch.to_bytes(8, "big") + not_after.to_bytes(8, "big") + min_epoch.to_bytes(8, "big")


def make_cert(root_seed, ticket_pub, epoch=CERT_EPOCH, not_after=CERT_NOT_AFTER, min_epoch=CERT_MIN_EPOCH):
    """The 120-byte certificate: fields, then the root's signature over the line and the fields."""
    signed = cert_fields(ticket_pub, epoch, not_after, min_epoch)
    return signed + sign(root_seed, CERT_LABEL + signed)


def make_release_style_cert(root_seed, ticket_pub, epoch=CERT_EPOCH, not_after=CERT_NOT_AFTER,
                            min_epoch=CERT_MIN_EPOCH):
    """The same fields, signed the way a release-key certificate is: key, epoch and notAfter only, no line."""
    signature = sign(root_seed, ticket_pub + epoch.to_bytes(8, "big") + not_after.to_bytes(8, "big"))
    return cert_fields(ticket_pub, epoch, not_after, min_epoch) + signature


# --- Payload fields --------------------------------------------------------------

def _is_day(text):
    if not re.fullmatch(r"[0-9]{4}-[0-9]{2}-[0-9]{2}", text):
        return False
    try:
        return datetime.date(int(text[0:4]), int(text[5:7]), int(text[8:10])).isoformat() == text
    except ValueError:
        return False


def parse_selection(text, doc_pages):
    """The pages of a canonical selection, or None."""
    if not text or len(text) > 512 or not 1 <= doc_pages <= 1000:
        return None
    pages, previous_end = [], -1
    for part in text.split(","):
        start_text, _, end_text = part.partition("-")
        if "-" not in part:
            end_text = start_text
        if "-" in end_text:
            return None
        for t in (start_text, end_text):
            if not re.fullmatch(r"[1-9][0-9]{0,3}", t):
                return None
        start, end = int(start_text), int(end_text)
        if ("-" in part and start >= end) or start < previous_end + 2 or end > doc_pages:
            return None
        pages.extend(range(start, end + 1))
        previous_end = end
    return pages


def write_ranges(pages):
    runs, i = [], 0
    while i < len(pages):
        j = i
        while j + 1 < len(pages) and pages[j + 1] == pages[j] + 1:
            j += 1
        runs.append(str(pages[i]) if i == j else "%d-%d" % (pages[i], pages[j]))
        i = j + 1
    return ",".join(runs)


def canonical_selection(pages, every_page, doc_pages):
    if not 1 <= doc_pages <= 1000:
        return None
    if every_page:
        pages = list(range(1, doc_pages + 1))
    else:
        if not pages or len(pages) > 1000 or any(not 1 <= p <= doc_pages for p in pages):
            return None
        pages = sorted(set(pages))
    text = write_ranges(pages)
    return text if len(text) <= 512 else None


def valid_fields(f):
    """The value rules of a payload; the payload's pages, or None."""
    def is_int(v, lo, hi):
        return isinstance(v, int) and not isinstance(v, bool) and lo <= v <= hi

    def chars(v, pattern, lo, hi):
        return isinstance(v, str) and lo <= len(v) <= hi and re.fullmatch(pattern, v) is not None

    oday, oseq = f.get("oday", ""), f.get("oseq", 0)
    ok = (is_int(f.get("amt"), 0, 1000000) and f.get("col") in ("bw", "color") and is_int(f.get("cp"), 1, 100)
          and chars(f.get("dg"), r"[0-9a-f]*", 64, 64) and is_int(f.get("dp"), 1, 1000)
          and isinstance(f.get("dup"), bool) and is_int(f.get("iat"), 0, TWO_53 - 1)
          and is_int(f.get("kid"), 0, TWO_53 - 1) and f.get("mode") in ("test", "live")
          and chars(f.get("nc"), r"[0-9a-f]*", 32, 32) and (oday == "") == (oseq == 0)
          and (oday == "" or (_is_day(oday) and is_int(oseq, 1, 1000000)))
          and chars(f.get("ord"), r"[A-Za-z0-9_]*", 1, 40) and is_int(f.get("pg"), 1, 1000)
          and chars(f.get("shop"), r"[a-z0-9-]*", 3, 64) and chars(f.get("tok"), r"[A-Za-z0-9#_-]*", 1, 64)
          and f.get("v") == 1 and isinstance(f.get("sel"), str))
    if not ok:
        return None
    pages = parse_selection(f["sel"], f["dp"])
    if pages is None or len(pages) != f["pg"]:
        return None
    return pages


def canonical_payload(f):
    """The one byte form of a payload, or None for fields the node would refuse."""
    if valid_fields(f) is None:
        return None
    items = []
    for key in PAYLOAD_KEYS:
        if key in ("oday", "oseq") and not f.get("oday"):
            continue
        v = f[key]
        if isinstance(v, bool):
            items.append('"%s":%s' % (key, "true" if v else "false"))
        elif isinstance(v, int):
            items.append('"%s":%d' % (key, v))
        else:
            items.append('"%s":"%s"' % (key, v))
    return ("{" + ",".join(items) + "}").encode("ascii")


# --- Tickets ---------------------------------------------------------------------

def mint_raw(payload, cert, ticket_seed=TICKET_SEED):
    """A ticket over any payload bytes (valid or not), signed with the ticket key."""
    signature = sign(ticket_seed, PAYLOAD_LABEL + payload)
    return "twt1.%s.%s.%s" % (b64url(cert), b64url(payload), b64url(signature))


def mint(fields, cert=None, ticket_seed=TICKET_SEED):
    """A ticket for valid fields; the stand-in service's payment route calls this."""
    payload = canonical_payload(fields)
    if payload is None:
        raise ValueError("fields without a canonical payload")
    if cert is None:
        cert = make_cert(ROOT_SEED, public_bytes(ticket_seed))
    return mint_raw(payload, cert, ticket_seed)


def ticket_code(text):
    v = int.from_bytes(hashlib.sha256(text.encode("utf-8")).digest()[:5], "big")
    return "".join("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567"[(v >> (35 - 5 * j)) & 31] for j in range(8))


def _strict_verify(public, signature, message):
    if int.from_bytes(signature[32:], "little") >= ED25519_L:
        return False
    try:
        Ed25519PublicKey.from_public_bytes(public).verify(signature, message)
        return True
    except InvalidSignature:
        return False


def verify(root_pub, text):
    """The payload bytes of a ticket whose certificate, signature and payload are good, else None."""
    parts = text.split(".")
    if len(text) > 2048 or len(parts) != 4 or parts[0] != "twt1":
        return None
    try:
        cert, payload, signature = (unb64url(p) for p in parts[1:])
    except ValueError:
        return None
    if len(cert) != 120 or len(signature) != 64 or not 1 <= len(payload) <= 1024:
        return None
    epoch = int.from_bytes(cert[32:40], "big")
    if any(int.from_bytes(cert[o:o + 8], "big") >= TWO_53 for o in (32, 40, 48)):
        return None
    if not _strict_verify(root_pub, cert[56:], CERT_LABEL + cert[:56]):
        return None
    if not _strict_verify(cert[:32], signature, PAYLOAD_LABEL + payload):
        return None
    try:
        fields = json.loads(payload.decode("ascii"))
    except ValueError:
        return None
    if not isinstance(fields, dict) or fields.get("kid") != epoch or canonical_payload(fields) != payload:
        return None
    return payload


# --- The fixture -------------------------------------------------------------------

def valid_fields_of_vector():
    return {
        "amt": 2400, "col": "bw", "cp": 2,
        "dg": hashlib.sha256(b"tarnwick test document: twelve pages\n").hexdigest(),
        "dp": 12, "dup": True, "iat": 1790000000, "kid": 1, "mode": "test",
        "nc": hashlib.sha256(b"tarnwick test claim nonce 1").hexdigest()[:32],
        "oday": "2026-09-28", "ord": "order_TestVector0001", "oseq": 7, "pg": 6, "sel": "1-3,5,9-10",
        "shop": "shop123", "tok": "#TRK-" + hashlib.sha256(b"tarnwick test job").hexdigest()[:10].upper(), "v": 1,
    }


def fixture():
    root_pub = public_bytes(ROOT_SEED)
    ticket_pub = public_bytes(TICKET_SEED)
    cert = make_cert(ROOT_SEED, ticket_pub)
    fields = valid_fields_of_vector()
    payload = canonical_payload(fields)
    ticket = mint_raw(payload, cert)
    assert len(payload) == 331 and len(ticket) == 695
    assert verify(root_pub, ticket) == payload

    def with_fields(**changes):
        f = dict(fields)
        f.update(changes)
        return f

    altered = canonical_payload(with_fields(cp=3))
    kept_signature = ticket.rsplit(".", 1)[1]
    spaced = payload.replace(b",", b", ", 1)
    unsorted_sel = canonical_payload(fields).replace(b'"sel":"1-3,5,9-10"', b'"sel":"9-10,1-3,5"')
    assert unsorted_sel != payload

    negative = [
        {"name": "payload altered (cp 2 -> 3), signature kept", "expect": "bad_signature",
         "ticket": "twt1.%s.%s.%s" % (b64url(cert), b64url(altered), kept_signature)},
        {"name": "certificate signed by a different root", "expect": "bad_cert",
         "ticket": mint_raw(payload, make_cert(WRONG_ROOT_SEED, ticket_pub))},
        {"name": "right root, release-style certificate (no context string)", "expect": "bad_cert",
         "ticket": mint_raw(payload, make_release_style_cert(ROOT_SEED, ticket_pub))},
        {"name": "validly signed, but a space after the first comma (not canonical)", "expect": "bad_format",
         "ticket": mint_raw(spaced, cert)},
        {"name": "validly signed, selection not canonical (9-10,1-3,5)", "expect": "bad_format",
         "ticket": mint_raw(unsorted_sel, cert)},
        {"name": "base64 padding appended", "expect": "bad_format", "ticket": ticket + "="},
    ]
    overrides = [
        ("valid ticket, epoch floor 2", "key_revoked", {"epochFloor": 2}),
        ("valid ticket, clock past not_after", "cert_expired", {"nowUnix": CERT_NOT_AFTER + 1}),
        ("valid ticket, another shop", "wrong_shop", {"shopcode": "shop124"}),
        ("valid ticket, another job", "wrong_token", {"token": "#TRK-" + "0" * 10}),
        ("valid ticket, other bytes", "wrong_digest", {"digest": "0" * 64}),
        ("valid ticket, replayed into a new claim", "wrong_nonce",
         {"nonce": hashlib.sha256(b"tarnwick test claim nonce 2").hexdigest()[:32]}),
        ("valid ticket, reply names another amount", "wrong_amount", {"amountPaise": 2500}),
    ]
    for name, expect, override in overrides:
        negative.append({"name": name, "expect": expect, "useValidTicket": True, "contextOverride": override})

    _check_selection_tables()
    ticket_key = private_key(TICKET_SEED)
    assert ticket_key.private_bytes(serialization.Encoding.Raw, serialization.PrivateFormat.Raw,
                                    serialization.NoEncryption()) == TICKET_SEED
    return {
        "_comment": "Print-ticket test vectors, written by tests/data/ticket_vectors.py fixture from fixed seeds "
                    "(Ed25519 of the Python cryptography package). Test keys only: they sign nothing real.",
        "rootSeedHex": ROOT_SEED.hex(),
        "rootPublicKeyHex": root_pub.hex(),
        "ticketSeedHex": TICKET_SEED.hex(),
        "ticketPublicKeyHex": ticket_pub.hex(),
        "ticketJwk": {"crv": "Ed25519", "d": b64url(TICKET_SEED), "kty": "OKP", "x": b64url(ticket_pub)},
        "wrongRootSeedHex": WRONG_ROOT_SEED.hex(),
        "cert": {"epoch": CERT_EPOCH, "notAfter": CERT_NOT_AFTER, "minEpoch": CERT_MIN_EPOCH, "hex": cert.hex()},
        "fields": fields,
        "payload": payload.decode("ascii"),
        "ticket": ticket,
        "checkCode": ticket_code(ticket),
        "context": {"shopcode": fields["shop"], "token": fields["tok"], "digest": fields["dg"], "nonce": fields["nc"],
                    "amountPaise": 2400, "epochFloor": 0, "nowUnix": 1790000100},
        "expect": {"result": "ok", "epochFloorAfter": 1, "selectedPages": [1, 2, 3, 5, 9, 10], "copies": 2,
                   "colorMode": "Black & White", "duplexMode": "Double", "orderNumber": "2807"},
        "negative": negative,
        "fit": [
            {"name": "node counted 12", "docPagesExact": 12, "expect": "ok"},
            {"name": "node could not count", "docPagesExact": 0, "expect": "ok"},
            {"name": "node counted 10: dp differs", "docPagesExact": 10, "expect": "page_count_mismatch"},
        ],
        "selection": [{"in": i, "dp": dp, "out": out, "pg": pg} for i, dp, out, pg in SELECTION_ROWS],
        "selectionStrings": [{"sel": sel, "dp": 12, "valid": valid} for sel, valid in SELECTION_STRINGS],
    }


# Page lists and what they are written as ("all": every page); None = refused.
SELECTION_ROWS = [
    ([1, 2, 3, 5, 9, 10], 12, "1-3,5,9-10", 6),
    ("all", 40, "1-40", 40),
    ("all", 1, "1", 1),
    ([7], 12, "7", 1),
    ([3, 1, 2, 2], 12, "1-3", 3),
    ([13], 12, None, None),
    ([0], 12, None, None),
    ([], 12, None, None),
]
# Selection texts for a 12-page document.
SELECTION_STRINGS = [("1-3,5,9-10", True), ("3-1", False), ("1-3,4", False), ("1-3,2-5", False), ("05", False),
                     ("1,1", False), ("0", False), ("1-13", False), ("", False)]


def _check_selection_tables():
    for pages_in, dp, out, pg in SELECTION_ROWS:
        every = pages_in == "all"
        assert canonical_selection([] if every else pages_in, every, dp) == out, (pages_in, dp)
        assert out is None or len(parse_selection(out, dp)) == pg, (pages_in, dp)
    for sel, valid in SELECTION_STRINGS:
        assert (parse_selection(sel, 12) is not None) == valid, sel


def main():
    cmd = sys.argv[1] if len(sys.argv) > 1 else ""
    if cmd == "fixture":
        sys.stdout.write(json.dumps(fixture(), indent=2) + "\n")
    elif cmd == "verify" and len(sys.argv) == 4:
        payload = verify(bytes.fromhex(sys.argv[2]), sys.argv[3])
        if payload is None:
            sys.exit(1)
        sys.stdout.write(payload.decode("ascii") + "\n")
    elif cmd == "mint" and len(sys.argv) == 3:
        sys.stdout.write(mint(json.loads(sys.argv[2])) + "\n")
    else:
        sys.stderr.write(__doc__)
        sys.exit(2)


if __name__ == "__main__":
    main()
