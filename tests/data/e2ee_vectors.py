#!/usr/bin/env python3
"""An independent phone for the relay sessions (Python cryptography).

  e2ee_vectors.py hello STATEFILE
      -> makes a fresh P-256 key pair, keeps it in STATEFILE, prints its
         uncompressed public point in base64
  e2ee_vectors.py seal STATEFILE NODEPUBB64 PLAINHEX
      -> derives the session key from the node's point and prints one relay
         payload (nonce 12 | ciphertext | tag 16) in hex
  e2ee_vectors.py open STATEFILE NODEPUBB64 PAYLOADHEX
      -> prints the plaintext in hex; exit 1 when it does not authenticate
The HKDF label is read from the project's header, not written here.
"""
import base64
import os
import re
import sys

from cryptography.exceptions import InvalidTag
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.hkdf import HKDF

HEADER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "src", "core", "e2ee.h")


def label():
    text = open(HEADER, encoding="utf-8").read()
    m = re.search(r'kRelayKeyLabel\[\]\s*=\s*"([^"]*)"', text)
    return m.group(1).encode("ascii")


def load(state):
    with open(state, "rb") as f:
        return serialization.load_pem_private_key(f.read(), password=None)


def session_key(state, node_pub_b64):
    node = ec.EllipticCurvePublicKey.from_encoded_point(ec.SECP256R1(), base64.b64decode(node_pub_b64))
    secret = load(state).exchange(ec.ECDH(), node)
    return HKDF(algorithm=hashes.SHA256(), length=32, salt=None, info=label()).derive(secret)


def main(argv):
    if argv[1] == "label":
        print(label().hex())
    elif argv[1] == "hello":
        key = ec.generate_private_key(ec.SECP256R1())
        with open(argv[2], "wb") as f:
            f.write(key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                      serialization.NoEncryption()))
        point = key.public_key().public_bytes(serialization.Encoding.X962,
                                              serialization.PublicFormat.UncompressedPoint)
        print(base64.b64encode(point).decode())
    elif argv[1] == "seal":
        nonce = os.urandom(12)
        sealed = AESGCM(session_key(argv[2], argv[3])).encrypt(nonce, bytes.fromhex(argv[4]), None)
        print((nonce + sealed).hex())
    elif argv[1] == "open":
        payload = bytes.fromhex(argv[4])
        try:
            plain = AESGCM(session_key(argv[2], argv[3])).decrypt(payload[:12], payload[12:], None)
        except InvalidTag:
            return 1
        print(plain.hex())
    else:
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
