"""Device token exchange: POST /api/node/token.

The same (refresh_token, rotation_id) within 10 minutes gets the same pair
back; a token already rotated away, under a new id, gets 401. Tokens the
route never issued are taken once (the test's own first token).

Commands:
  token_mode {"mode": ..., "delay_ms": n}  modes: ok (default), suspended
      (403 {"reason":"account_suspended"}), 503, drop (close without an
      answer), hold (answer after delay_ms), big (a 2xx body over 4096 bytes).
  token_issued -> {"count": n}
"""

import asyncio
import json
import time

from aiohttp import web

GRACE_S = 600


def register(app, state):
    state.data["token_mode"] = "ok"
    state.data["token_delay_ms"] = 0
    state.data["token_seen"] = {}     # (refresh, rotation_id) -> (reply, time)
    state.data["token_spent"] = set()  # refresh tokens already rotated away
    state.data["token_count"] = 0

    def set_mode(cmd):
        state.data["token_mode"] = cmd.get("mode", "ok")
        state.data["token_delay_ms"] = cmd.get("delay_ms", 0)
        return {"mode": state.data["token_mode"]}

    state.commands["token_mode"] = set_mode
    state.commands["token_issued"] = lambda cmd: {"count": state.data["token_count"]}

    async def token(request):
        mode = state.data["token_mode"]
        if mode == "hold":
            await asyncio.sleep(state.data["token_delay_ms"] / 1000.0)
        if mode == "drop":
            request.transport.close()
            raise web.HTTPException()
        if mode == "suspended":
            return web.json_response({"reason": "account_suspended"}, status=403)
        if mode == "503":
            return web.json_response({"error": "busy"}, status=503)
        if mode == "big":
            return web.Response(text="x" * 5000, content_type="application/json")
        try:
            body = json.loads(await request.read())
            refresh = body["refresh_token"]
            rid = body.get("rotation_id", "")
        except (ValueError, KeyError, TypeError):
            return web.json_response({"error": "bad body"}, status=400)
        key = (refresh, rid)
        seen = state.data["token_seen"].get(key)
        if seen and time.time() - seen[1] < GRACE_S:
            return web.json_response(seen[0])
        if refresh in state.data["token_spent"]:
            return web.json_response({"error": "Unauthorized"}, status=401)
        state.data["token_count"] += 1
        n = state.data["token_count"]
        reply = {"refresh_token": "svc-refresh-%d" % n, "access_token": "svc-access-%d" % n, "expires_in": 3600}
        state.data["token_spent"].add(refresh)
        state.data["token_seen"][key] = (reply, time.time())
        return web.json_response(reply)

    app.router.add_post("/api/node/token", token)
