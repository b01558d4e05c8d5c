#!/usr/bin/env python3
"""Independent reference for the identity key and the device code.

  identity_vectors.py fixture        -> prints fixtures/device_code_vectors.json
  identity_vectors.py pinned         -> prints the self-test's pinned values
  identity_vectors.py verify PUBB64 PAYLOAD_FILE SIGB64
                                     -> exit 0 when the raw r||s signature verifies
  identity_vectors.py code PUBB64   -> prints the device code of a public point
  identity_vectors.py sign KEYHEX PAYLOAD_FILE
                                     -> prints the deterministic (RFC 6979) r||s signature
Uses only hashlib and the cryptography package.
"""
import base64
import hashlib
import json
import sys

from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.asymmetric.utils import decode_dss_signature, encode_dss_signature
from cryptography.exceptions import InvalidSignature

CROCKFORD = "0123456789ABCDEFGHJKMNPQRSTVWXYZ"
RFC6979_A25_KEY = 0xC9AFA9D845BA75166B5C215767B1D6934E50C3DB36E89B127B8A622B120F6721


def pub_of(scalar):
    key = ec.derive_private_key(scalar, ec.SECP256R1())
    n = key.public_key().public_numbers()
    return b"\x04" + n.x.to_bytes(32, "big") + n.y.to_bytes(32, "big")


def device_code(pub):
    v = int.from_bytes(hashlib.sha256(pub).digest()[:7], "big") >> 6
    chars = "".join(CROCKFORD[(v >> (45 - 5 * j)) & 31] for j in range(10))
    return "TW-%s-%s-%s" % (chars[0:4], chars[4:8], chars[8:10])


def fixture():
    items = [(1, "private scalar 1 (the generator point G)"), (2, "private scalar 2 (2G)"),
             (3, "private scalar 3 (3G)"), (RFC6979_A25_KEY, "RFC 6979 A.2.5 P-256 test key")]
    vectors = []
    for scalar, desc in items:
        pub = pub_of(scalar)
        vectors.append({"description": desc, "pub_b64": base64.b64encode(pub).decode(), "code": device_code(pub)})
    return {"vectors": vectors}


def sign_det(scalar, payload):
    key = ec.derive_private_key(scalar, ec.SECP256R1())
    der = key.sign(payload, ec.ECDSA(hashes.SHA256(), deterministic_signing=True))
    r, s = decode_dss_signature(der)
    return base64.b64encode(r.to_bytes(32, "big") + s.to_bytes(32, "big")).decode()


def e2ee_payload(outlet, transfer, pub1, pub2):
    return ("tarnwick-node/e2ee-ready/v1|" + outlet + "|" + transfer + "|" + pub1.hex() + "|" + pub2.hex()).encode()


def main():
    cmd = sys.argv[1]
    if cmd == "fixture":
        print(json.dumps(fixture(), indent=2))
    elif cmd == "pinned":
        pub = pub_of(RFC6979_A25_KEY)
        payload = e2ee_payload("tw7shop1", "0a1b2c3d", b"\x04" + b"\x11" * 64, b"\x04" + b"\x22" * 64)
        print("key", "%064x" % RFC6979_A25_KEY)
        print("pub", base64.b64encode(pub).decode())
        print("kid", hashlib.sha256(pub).hexdigest()[:16])
        print("payload", payload.decode())
        print("sig", sign_det(RFC6979_A25_KEY, payload))
        print("ws", "tarnwick-node/ws-connect/v1|tw7shop1|" + hashlib.sha256(b"tok").hexdigest())
        print("sdp", "tarnwick-node/sdp-answer/v1|tw7shop1|00112233445566778899aabbccddeeff|" +
              hashlib.sha256(b"").hexdigest())
    elif cmd == "verify":
        pub = base64.b64decode(sys.argv[2], validate=True)
        payload = open(sys.argv[3], "rb").read()
        raw = base64.b64decode(sys.argv[4], validate=True)
        if len(raw) != 64:
            sys.exit(2)
        key = ec.EllipticCurvePublicKey.from_encoded_point(ec.SECP256R1(), pub)
        der = encode_dss_signature(int.from_bytes(raw[:32], "big"), int.from_bytes(raw[32:], "big"))
        try:
            key.verify(der, payload, ec.ECDSA(hashes.SHA256()))
        except InvalidSignature:
            sys.exit(1)
    elif cmd == "code":
        print(device_code(base64.b64decode(sys.argv[2], validate=True)))
    elif cmd == "sign":
        print(sign_det(int(sys.argv[2], 16), open(sys.argv[3], "rb").read()))
    else:
        sys.exit(64)


if __name__ == "__main__":
    main()
