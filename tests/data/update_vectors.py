#!/usr/bin/env python3
"""Update-signature test vectors, made apart from the node.

  update_vectors.py write
      makes a fresh test root, another root and release keys, and writes
      tests/data/update_vectors.json and src/updates/update_statement_fixture.h
  update_vectors.py verify
      re-checks every committed vector (exit 0 when all hold, else 1)
  update_vectors.py root SECRET_PATH
      makes the production root pair: writes its secret half (PEM, mode 0600)
      to SECRET_PATH, which must lie outside this repository and not exist yet,
      and prints the public half for TW_ROOT_PUBLIC_KEY_HEX

Ed25519 comes from the cryptography package (not libsodium). The test keys
are made from the system's random source for one run of "write" and never
stored: only public halves and signatures are written, so nothing can sign
with the test roots afterwards. Run "write" again after changing the test
installer or the fixture; it replaces every key and signature.
"""
import base64
import hashlib
import json
import os
import re
import sys

from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey

HERE = os.path.dirname(os.path.realpath(__file__))
sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, HERE)
from ticket_vectors import _strict_verify as strict_verify  # noqa: E402  (the one strict Ed25519 check)

TOP = os.path.normpath(os.path.join(HERE, "..", ".."))
JSON_PATH = os.path.join(HERE, "update_vectors.json")
HEADER_PATH = os.path.join(TOP, "src", "updates", "update_statement_fixture.h")
INSTALLER_REL = "tests/data/update_test_installer.sh"

# The statement fixture's fields.
PRODUCT = "tarnwick-node-headless"
PLATFORM = "linux-armhf-picore17"
VERSION = "0.30.4"
DEPS = ["ca-certificates.tcz", "cups-filters.tcz", "cups.tcz", "ghostscript.tcz", "gnutls.tcz", "screen.tcz"]
KEY_EPOCH = 7
KEY_NOT_AFTER = 4102444800
HEADER_LINE = "tarnwick-update-statement v1"

EPOCHS = range(5, 13)
EXPIRED_NOT_AFTER = 1700000000
ROLLOUT_SALT = "tarnwick-rollout-v1:"
ROLLOUT_IDS = ["install-a", "install-b", "id-0", "id-1999", "0b1f6c2e-3d4a-4c5b-9e8f-7a6b5c4d3e2f"]


def package():
    """The 344 bytes of the package the fixture statement describes."""
    head = ("%s %s for %s: a test package, it holds nothing to install.\n" % (PRODUCT, VERSION, PLATFORM)).encode()
    return head + b"." * (343 - len(head)) + b"\n"


PACKAGE = package()
assert len(PACKAGE) == 344


def b64(data):
    return base64.b64encode(data).decode("ascii")


def unb64(text):
    return base64.b64decode(text.encode("ascii"), validate=True)


def raw_public(key):
    return key.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)


def cert_message(release_pub, epoch, not_after):
    return release_pub + epoch.to_bytes(8, "big") + not_after.to_bytes(8, "big")


def canonical(product, platform, version, size, sha256, deps):
    return "%s\nproduct %s\nplatform %s\nversion %s\nsize %d\nsha256 %s\ndeps %s\n" % (
        HEADER_LINE, product, platform, version, size, sha256, ",".join(deps))


def rollout_bucket(install_id):
    digest = hashlib.sha256((ROLLOUT_SALT + install_id).encode("utf-8")).digest()
    return int.from_bytes(digest[:4], "big") % 100


def installer_bytes():
    with open(os.path.join(TOP, INSTALLER_REL), "rb") as f:
        return f.read()


def url_changes(text):
    """Whether writing the text in the URL alphabet changes it (it holds + or /)."""
    return "+" in text or "/" in text


# --- write ---------------------------------------------------------------------------------

def make_cert(root, release, epoch, not_after, installer_digest):
    release_pub = raw_public(release)
    return {
        "releaseKey": b64(release_pub),
        "keyEpoch": epoch,
        "keyNotAfter": not_after,
        "keyCertSig": b64(root.sign(cert_message(release_pub, epoch, not_after))),
        "installerSig": b64(release.sign(installer_digest)),
    }


def fixture_parts(root, release, installer_digest):
    sha256 = hashlib.sha256(PACKAGE).hexdigest()
    statement = canonical(PRODUCT, PLATFORM, VERSION, len(PACKAGE), sha256, DEPS)
    cert = make_cert(root, release, KEY_EPOCH, KEY_NOT_AFTER, installer_digest)
    return {
        "product": PRODUCT, "platform": PLATFORM, "version": VERSION, "size": len(PACKAGE), "sha256": sha256,
        "deps": DEPS, "statement": statement,
        "releaseKey": cert["releaseKey"], "keyEpoch": KEY_EPOCH, "keyNotAfter": KEY_NOT_AFTER,
        "keyCertSig": cert["keyCertSig"],
        "statementSig": b64(release.sign(statement.encode("ascii"))),
        "digestSig": b64(release.sign(bytes.fromhex(sha256))),
    }, cert


def fixture_key_pair():
    """A test root and a release key whose texts all differ in the URL alphabet,
    so that a URL-alphabet copy of each is a different text."""
    installer = installer_bytes()
    digest = hashlib.sha256(installer).digest()
    while True:
        root, release = Ed25519PrivateKey.generate(), Ed25519PrivateKey.generate()
        fx, cert = fixture_parts(root, release, digest)
        if all(url_changes(t) for t in (fx["releaseKey"], fx["keyCertSig"], cert["installerSig"])):
            return root, release, fx, cert


def write():
    installer = installer_bytes()
    digest = hashlib.sha256(installer).digest()
    root, release, fx, fixture_cert = fixture_key_pair()
    other_root = Ed25519PrivateKey.generate()
    certificates = []
    for epoch in EPOCHS:
        if epoch == KEY_EPOCH:
            certificates.append(dict(fixture_cert))
        else:
            certificates.append(make_cert(root, Ed25519PrivateKey.generate(), epoch, KEY_NOT_AFTER, digest))
    vectors = {
        "_comment": "Update-signature test vectors, written by tests/data/update_vectors.py write (Ed25519 of the "
                    "Python cryptography package, keys made for that run and not kept). Public keys and "
                    "signatures only; base64 is the standard alphabet with padding.",
        "testRootPublicKey": b64(raw_public(root)),
        "otherRootPublicKey": b64(raw_public(other_root)),
        "fixture": fx,
        "certificates": certificates,
        "expired": make_cert(root, Ed25519PrivateKey.generate(), KEY_EPOCH, EXPIRED_NOT_AFTER, digest),
        "neverExpires": make_cert(root, Ed25519PrivateKey.generate(), KEY_EPOCH, 0, digest),
        "otherRoot": make_cert(other_root, Ed25519PrivateKey.generate(), KEY_EPOCH, EXPIRED_NOT_AFTER, digest),
        "installer": {
            "path": INSTALLER_REL,
            "size": len(installer),
            "sha256": hashlib.sha256(installer).hexdigest(),
            "digestSig": fixture_cert["installerSig"],
            "fullBytesSig": b64(release.sign(installer)),
        },
        "rolloutBuckets": {i: rollout_bucket(i) for i in ROLLOUT_IDS},
    }
    with open(JSON_PATH, "w", encoding="ascii", newline="\n") as f:
        f.write(json.dumps(vectors, indent=2) + "\n")
    with open(HEADER_PATH, "w", encoding="ascii", newline="\n") as f:
        f.write(header_text(vectors))
    problems = check()
    for p in problems:
        sys.stderr.write("FAIL %s\n" % p)
    return 1 if problems else 0


def c_string(text):
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"').replace("\n", "\\n") + '"'


HEADER_CONSTANTS = ["k_product", "k_platform", "k_version", "k_size", "k_sha256", "k_deps", "k_statement",
                    "k_release_key", "k_key_epoch", "k_key_not_after", "k_key_cert_sig", "k_test_root_key",
                    "k_statement_sig", "k_digest_sig"]


def header_values(vectors):
    fx = vectors["fixture"]
    return {
        "k_product": fx["product"], "k_platform": fx["platform"], "k_version": fx["version"],
        "k_size": str(fx["size"]), "k_sha256": fx["sha256"], "k_deps": ",".join(fx["deps"]),
        "k_statement": fx["statement"], "k_release_key": fx["releaseKey"], "k_key_epoch": str(fx["keyEpoch"]),
        "k_key_not_after": str(fx["keyNotAfter"]), "k_key_cert_sig": fx["keyCertSig"],
        "k_test_root_key": vectors["testRootPublicKey"], "k_statement_sig": fx["statementSig"],
        "k_digest_sig": fx["digestSig"],
    }


def header_text(vectors):
    values = header_values(vectors)
    out = ["#pragma once",
           "// The update-statement fixture: a headless ARM Linux build and a release-key",
           "// certificate under a test root. Written by tests/data/update_vectors.py",
           "// write, with tests/data/update_vectors.json; do not edit by hand. Public",
           "// keys and signatures only (standard base64).",
           "",
           "namespace PiStatementFixture {",
           ""]
    for name in HEADER_CONSTANTS:
        lines = values[name].splitlines(True)
        if len(lines) == 1:
            out.append("constexpr const char %s[] = %s;" % (name, c_string(values[name])))
        else:  # one literal a line
            out.append("constexpr const char %s[] =" % name)
            out += ["    " + c_string(line) for line in lines]
            out[-1] += ";"
    out += ["", "}  // namespace PiStatementFixture", ""]
    return "\n".join(out)


# --- verify --------------------------------------------------------------------------------

def signature_holds(public, signature, message):
    # Every vector is canonical (S < L): libsodium refuses what TweetNaCl would take.
    return len(public) == 32 and len(signature) == 64 and strict_verify(public, signature, message)


def read_header_constants():
    text = open(HEADER_PATH, encoding="ascii").read()
    out = {}
    for m in re.finditer(r'constexpr const char (k_[a-z0-9_]+)\[\] =((?:\s*"(?:[^"\\]|\\.)*")+);', text):
        literals = re.findall(r'"((?:[^"\\]|\\.)*)"', m.group(2))
        out[m.group(1)] = "".join(
            re.sub(r'\\(.)', lambda e: "\n" if e.group(1) == "n" else e.group(1), lit) for lit in literals)
    return out


SECRET_WORDS = re.compile(r"secret|seed|private|jwk", re.IGNORECASE)


def keys_of(value):
    if isinstance(value, dict):
        for k, v in value.items():
            yield k
            yield from keys_of(v)
    elif isinstance(value, list):
        for v in value:
            yield from keys_of(v)


def check():
    problems = []

    def expect(ok, what):
        if not ok:
            problems.append(what)

    raw_json = open(JSON_PATH, encoding="ascii").read()
    vectors = json.loads(raw_json)
    expect("PRIVATE KEY" not in raw_json and not any(SECRET_WORDS.search(k) for k in keys_of(vectors)),
           "the vectors hold only public keys and signatures")
    root = unb64(vectors["testRootPublicKey"])
    other_root = unb64(vectors["otherRootPublicKey"])
    expect(root != other_root, "the two roots differ")

    def cert_holds(c, under):
        release = unb64(c["releaseKey"])
        return signature_holds(under, unb64(c["keyCertSig"]), cert_message(release, c["keyEpoch"], c["keyNotAfter"]))

    installer = installer_bytes()
    digest = hashlib.sha256(installer).digest()
    inst = vectors["installer"]
    expect(inst["path"] == INSTALLER_REL and inst["size"] == len(installer) and inst["size"] >= 100000,
           "the installer's path and size")
    expect(installer[:2] == b"#!", "the installer is a script")
    expect(inst["sha256"] == digest.hex(), "the installer's digest is that of the committed file")

    fx = vectors["fixture"]
    expect(fx["sha256"] == hashlib.sha256(PACKAGE).hexdigest() and fx["size"] == len(PACKAGE),
           "the fixture's digest and size are the package's")
    expect(fx["statement"] == canonical(fx["product"], fx["platform"], fx["version"], fx["size"], fx["sha256"],
                                        fx["deps"]), "the fixture statement is the canonical text of its fields")
    expect([fx["product"], fx["platform"], fx["version"], fx["deps"], fx["keyEpoch"], fx["keyNotAfter"]] ==
           [PRODUCT, PLATFORM, VERSION, DEPS, KEY_EPOCH, KEY_NOT_AFTER], "the fixture's fixed fields")
    expect(fx["deps"] == sorted(set(fx["deps"])), "the fixture's dependencies ascend")
    expect(cert_holds(fx, root), "the fixture certificate is signed by the test root")
    expect(not cert_holds(fx, other_root), "the fixture certificate is not signed by the other root")
    fx_release = unb64(fx["releaseKey"])
    expect(signature_holds(fx_release, unb64(fx["statementSig"]), fx["statement"].encode("ascii")),
           "the statement signature")
    expect(signature_holds(fx_release, unb64(fx["digestSig"]), bytes.fromhex(fx["sha256"])),
           "the package digest signature")
    expect(signature_holds(fx_release, unb64(inst["digestSig"]), digest), "the installer digest signature")
    expect(signature_holds(fx_release, unb64(inst["fullBytesSig"]), installer), "the installer bytes signature")
    expect(not signature_holds(fx_release, unb64(inst["fullBytesSig"]), digest),
           "the installer bytes signature does not sign the digest")
    expect(all(url_changes(t) for t in (fx["releaseKey"], fx["keyCertSig"], inst["digestSig"])),
           "the fixture's texts change in the URL alphabet")

    epochs = [c["keyEpoch"] for c in vectors["certificates"]]
    expect(epochs == list(EPOCHS), "certificates of epochs 5 to 12")
    for c in vectors["certificates"]:
        expect(cert_holds(c, root) and c["keyNotAfter"] == KEY_NOT_AFTER, "certificate of epoch %d" % c["keyEpoch"])
        expect(signature_holds(unb64(c["releaseKey"]), unb64(c["installerSig"]), digest),
               "installer signature of epoch %d" % c["keyEpoch"])
    seven = [c for c in vectors["certificates"] if c["keyEpoch"] == KEY_EPOCH]
    expect(len(seven) == 1 and all(seven[0][k] == fx[k] for k in ("releaseKey", "keyCertSig"))
           and seven[0]["installerSig"] == inst["digestSig"], "the epoch-7 certificate is the fixture's")

    for name, under, not_after in (("expired", root, EXPIRED_NOT_AFTER), ("neverExpires", root, 0),
                                   ("otherRoot", other_root, EXPIRED_NOT_AFTER)):
        c = vectors[name]
        expect(cert_holds(c, under) and c["keyNotAfter"] == not_after, "the %s certificate" % name)
        expect(signature_holds(unb64(c["releaseKey"]), unb64(c["installerSig"]), digest),
               "the %s installer signature" % name)
    expect(not cert_holds(vectors["otherRoot"], root), "the other root's certificate fails under the test root")

    expect(vectors["rolloutBuckets"] == {i: rollout_bucket(i) for i in ROLLOUT_IDS}, "the rollout buckets")

    constants = read_header_constants()
    expect(list(constants) == HEADER_CONSTANTS, "the fixture header holds its constants in order")
    expect(constants == header_values(vectors), "the fixture header matches the vectors")
    return problems


def verify():
    problems = check()
    for p in problems:
        sys.stderr.write("FAIL %s\n" % p)
    if not problems:
        sys.stdout.write("every update vector holds\n")
    return 1 if problems else 0


# --- root ----------------------------------------------------------------------------------

def make_root(secret_path):
    target = os.path.realpath(os.path.abspath(secret_path))
    if target == TOP or target.startswith(TOP + os.sep):
        sys.stderr.write("refused: %s lies inside the repository\n" % secret_path)
        return 2
    key = Ed25519PrivateKey.generate()
    pem = key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                            serialization.NoEncryption())
    try:
        fd = os.open(target, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
    except OSError as e:
        sys.stderr.write("cannot create %s: %s\n" % (secret_path, e.strerror))
        return 2
    with os.fdopen(fd, "wb") as f:
        f.write(pem)
    sys.stdout.write(raw_public(key).hex() + "\n")
    return 0


def main():
    cmd = sys.argv[1] if len(sys.argv) > 1 else ""
    if cmd == "write" and len(sys.argv) == 2:
        sys.exit(write())
    if cmd == "verify" and len(sys.argv) == 2:
        sys.exit(verify())
    if cmd == "root" and len(sys.argv) == 3:
        sys.exit(make_root(sys.argv[2]))
    sys.stderr.write(__doc__)
    sys.exit(2)


if __name__ == "__main__":
    main()
