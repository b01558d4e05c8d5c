"""Payment checks and refunds.

POST /api/node/payment/check answers 400 unless the body is an object with
exactly the seven keys "shopcode", "token", "digest" (strings), "claim"
(boolean), "caps" (array), "nonce" (string) and "docPages" (number). Then it
answers by its mode:
  paid     {"ok": true, "amountPaise", "orderId", and on a claim "ticket"}: a
           ticket minted with the test ticket key (tests/data/ticket_vectors.py)
           for the request's shopcode, token, digest and nonce and the
           configured amount; a repeat claim of the same token gets the ticket
           already issued (its "nc" the first nonce)
  lose     as paid, but the connection is dropped after the ticket is issued
  html     a 200 HTML page
  502      a 502 HTML page
  <word>   {"ok": false, "refusal": <word>} (unpaid, disabled, ...)

Commands:
  payment_mode {"mode": ..., "amount": n, "ticket_amount": n}
      ticket_amount (default: amount) is what the minted ticket names
  payment_issued -> {"tickets": {token: ticket}}
  payment_forget  forgets the issued tickets

POST /api/node/payment/refund answers {"ok": false, "refusal": "no_record"}
unless a scripted answer (status, body, body_size) comes first.
"""

import json
import os
import sys
import time

from aiohttp import web

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "data"))
import ticket_vectors  # noqa: E402  (the one minting of test tickets)

KEYS = {"shopcode": str, "token": str, "digest": str, "claim": bool, "caps": list, "nonce": str,
        "docPages": (int, float)}
HTML = "<html><head><title>Gateway</title></head><body><h1>Please wait</h1></body></html>"


def well_formed(body):
    if not isinstance(body, dict) or set(body) != set(KEYS):
        return False
    for key, kind in KEYS.items():
        v = body[key]
        if isinstance(v, bool) != (kind is bool) or not isinstance(v, kind):
            return False
    return True


def register(app, state):
    state.data["payment_mode"] = "paid"
    state.data["payment_amount"] = 2400
    state.data["payment_ticket_amount"] = None
    state.data["payment_issued"] = {}

    def set_mode(cmd):
        state.data["payment_mode"] = cmd.get("mode", "paid")
        state.data["payment_amount"] = cmd.get("amount", 2400)
        state.data["payment_ticket_amount"] = cmd.get("ticket_amount")
        return {"mode": state.data["payment_mode"]}

    def forget(cmd):
        state.data["payment_issued"] = {}
        return {}

    state.commands["payment_mode"] = set_mode
    state.commands["payment_issued"] = lambda cmd: {"tickets": dict(state.data["payment_issued"])}
    state.commands["payment_forget"] = forget

    def ticket_for(body):
        issued = state.data["payment_issued"]
        if body["token"] in issued:
            return issued[body["token"]]
        amount = state.data["payment_ticket_amount"]
        if amount is None:
            amount = state.data["payment_amount"]
        pages = max(1, min(1000, int(body["docPages"])))
        fields = {
            "amt": amount, "col": "bw", "cp": 1, "dg": body["digest"], "dp": pages, "dup": False,
            "iat": int(time.time()), "kid": 1, "mode": "test", "nc": body["nonce"], "ord": "order_StandIn0001",
            "pg": pages, "sel": "1" if pages == 1 else "1-%d" % pages, "shop": body["shopcode"],
            "tok": body["token"], "v": 1,
        }
        ticket = ticket_vectors.mint(fields)
        issued[body["token"]] = ticket
        return ticket

    async def check(request):
        try:
            body = json.loads(await request.read())
        except ValueError:
            body = None
        if not well_formed(body):
            return web.json_response({"error": "bad body"}, status=400)
        mode = state.data["payment_mode"]
        if mode == "html":
            return web.Response(text=HTML, content_type="text/html")
        if mode == "502":
            return web.Response(text=HTML, status=502, content_type="text/html")
        if mode not in ("paid", "lose"):
            return web.json_response({"ok": False, "refusal": mode})
        answer = {"ok": True, "amountPaise": state.data["payment_amount"], "orderId": "order_StandIn0001"}
        if body["claim"]:
            try:
                answer["ticket"] = ticket_for(body)
            except ValueError as e:
                return web.json_response({"error": "cannot mint: %s" % e}, status=500)
        if mode == "lose":
            request.transport.close()
            raise web.HTTPException()
        return web.json_response(answer)

    async def refund(request):
        await request.read()
        return web.json_response({"ok": False, "refusal": "no_record"})

    app.router.add_post("/api/node/payment/check", check)
    app.router.add_post("/api/node/payment/refund", refund)
