#!/usr/bin/env python3
"""Independent reference for the identity key and the device code.

  identity_vectors.py fixture        -> prints fixtures/device_code_vectors.json
  identity_vectors.py pinned         -> prints the self-test's pinned values
  identity_vectors.py verify PUBB64 PAYLOAD_FILE SIGB64
                                     -> exit 0 when the raw r||s signature verifies
  identity_vectors.py code PUBB64   -> prints the device code of a public point
  identity_vectors.py sign KEYHEX PAYLOAD_FILE
                                     -> prints the deterministic (RFC 6979) r||s signature
  identity_vectors.py batch REQUEST_FILE
                                     -> all of a test's questions in one run: REQUEST_FILE is
                                        {"sign": [[KEYHEX, PAYLOADHEX]...], "verify": [[PUBB64, PAYLOADHEX, SIGB64]...],
                                         "code": [PUBB64...]}; prints {"sign": [SIGB64...],
                                        "verify": [true|false...], "code": [CODE...]}
Uses only hashlib, hmac and the cryptography package (signing is written out here).
"""
import base64
import hashlib
import hmac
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


# P-256 and RFC 6979 written out here: the system's cryptography package
# (Debian 12) signs only with random nonces.
P = 0xFFFFFFFF00000001000000000000000000000000FFFFFFFFFFFFFFFFFFFFFFFF
A = P - 3
N = 0xFFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632551
G = (0x6B17D1F2E12C4247F8BCE6E563A440F277037D812DEB33A0F4A13945D898C296,
     0x4FE342E2FE1A7F9B8EE7EB4A7C0F9E162BCE33576B315ECECBB6406837BF51F5)


def point_add(p1, p2):
    if p1 is None:
        return p2
    if p2 is None:
        return p1
    if p1[0] == p2[0] and (p1[1] + p2[1]) % P == 0:
        return None
    if p1 == p2:
        m = (3 * p1[0] * p1[0] + A) * pow(2 * p1[1], -1, P) % P
    else:
        m = (p2[1] - p1[1]) * pow(p2[0] - p1[0], -1, P) % P
    x = (m * m - p1[0] - p2[0]) % P
    return (x, (m * (p1[0] - x) - p1[1]) % P)


def point_mul(k, point):
    result = None
    while k:
        if k & 1:
            result = point_add(result, point)
        point = point_add(point, point)
        k >>= 1
    return result


def rfc6979_nonce(scalar, digest):
    mac = lambda key, data: hmac.new(key, data, hashlib.sha256).digest()
    seed = scalar.to_bytes(32, "big") + (int.from_bytes(digest, "big") % N).to_bytes(32, "big")
    v, k = b"\x01" * 32, b"\x00" * 32
    k = mac(k, v + b"\x00" + seed)
    v = mac(k, v)
    k = mac(k, v + b"\x01" + seed)
    v = mac(k, v)
    while True:
        v = mac(k, v)
        nonce = int.from_bytes(v, "big")
        if 1 <= nonce < N:
            return nonce
        k = mac(k, v + b"\x00")
        v = mac(k, v)


def sign_det(scalar, payload):
    digest = hashlib.sha256(payload).digest()
    e = int.from_bytes(digest, "big")
    nonce = rfc6979_nonce(scalar, digest)
    r = point_mul(nonce, G)[0] % N
    s = pow(nonce, -1, N) * (e + r * scalar) % N
    return base64.b64encode(r.to_bytes(32, "big") + s.to_bytes(32, "big")).decode()


def verifies(pub, payload, raw):
    if len(raw) != 64:
        return False
    key = ec.EllipticCurvePublicKey.from_encoded_point(ec.SECP256R1(), pub)
    der = encode_dss_signature(int.from_bytes(raw[:32], "big"), int.from_bytes(raw[32:], "big"))
    try:
        key.verify(der, payload, ec.ECDSA(hashes.SHA256()))
    except InvalidSignature:
        return False
    return True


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
        if not verifies(pub, payload, raw):
            sys.exit(1)
    elif cmd == "code":
        print(device_code(base64.b64decode(sys.argv[2], validate=True)))
    elif cmd == "sign":
        print(sign_det(int(sys.argv[2], 16), open(sys.argv[3], "rb").read()))
    elif cmd == "batch":
        req = json.load(open(sys.argv[2]))
        print(json.dumps({
            "sign": [sign_det(int(k, 16), bytes.fromhex(p)) for k, p in req.get("sign", [])],
            "verify": [verifies(base64.b64decode(k, validate=True), bytes.fromhex(p), base64.b64decode(s, validate=True))
                       for k, p, s in req.get("verify", [])],
            "code": [device_code(base64.b64decode(k, validate=True)) for k in req.get("code", [])],
        }))
    else:
        sys.exit(64)


if __name__ == "__main__":
    main()
