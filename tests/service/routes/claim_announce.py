"""Claim announces: POST /api/node/claim/announce. The signature is checked
here with the cryptography package (an implementation independent of the
node's) over the announce's signed bytes; the answer is scripted through the
"claim_reply" command (default: unassigned, next_s 30). Command
"claim_announces" lists what arrived, each with its key order and verdict."""

import base64
import json

from aiohttp import web
from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.asymmetric.utils import encode_dss_signature

CONTEXT = "tarnwick-claim-announce/v1.0"


def verify(body):
    try:
        pub = base64.b64decode(body["identity_pub"], validate=True)
        sig = base64.b64decode(body["sig"], validate=True)
        if len(sig) != 64:
            return False
        key = ec.EllipticCurvePublicKey.from_encoded_point(ec.SECP256R1(), pub)
        der = encode_dss_signature(int.from_bytes(sig[:32], "big"), int.from_bytes(sig[32:], "big"))
        signed = "%s\n%s\n%d\n" % (CONTEXT, body["device_code"], body["ts"])
        key.verify(der, signed.encode("utf-8"), ec.ECDSA(hashes.SHA256()))
        return True
    except (InvalidSignature, ValueError, KeyError, TypeError):
        return False


def register(app, state):
    state.data["claim_announces"] = []
    state.data["claim_reply"] = {"status": 200, "body": {"state": "unassigned", "next_s": 30}}

    async def announce(request):
        raw = await request.read()
        entry = {"raw": raw.decode("utf-8", "replace"), "authorization": request.headers.get("Authorization")}
        try:
            body = json.loads(raw)
            entry["keys"] = list(body.keys())
            entry["sig_ok"] = verify(body)
            entry["ts_is_int"] = isinstance(body.get("ts"), int)
        except ValueError:
            entry["keys"] = []
            entry["sig_ok"] = False
        state.data["claim_announces"].append(entry)
        reply = state.data["claim_reply"]
        return web.json_response(reply["body"], status=reply["status"])

    def set_reply(cmd):
        state.data["claim_reply"] = {"status": cmd.get("status", 200), "body": cmd.get("body", {})}
        return {}

    app.router.add_post("/api/node/claim/announce", announce)
    state.commands["claim_announces"] = lambda cmd: {"announces": state.data["claim_announces"]}
    state.commands["claim_reply"] = set_reply
