"""Remote decisions waiting for the node: GET /api/node/decisions.

Commands:
  decisions_mode {"mode": ..., "decisions": [...], "delay_ms": n}  modes:
      list (default: {"decisions": <the given list>}), empty ({"decisions":[]}),
      401, big (a 65537-byte body), nonobject (a JSON array), hold (the list
      after delay_ms).
  decisions_gets -> {"count": n, "answered_ms": [ms since start, per answer]}
"""

import asyncio
import json
import time

from aiohttp import web


def register(app, state):
    state.data["decisions_mode"] = "list"
    state.data["decisions_list"] = []
    state.data["decisions_delay_ms"] = 0
    state.data["decisions_count"] = 0
    state.data["decisions_answered"] = []

    def set_mode(cmd):
        state.data["decisions_mode"] = cmd.get("mode", "list")
        state.data["decisions_list"] = cmd.get("decisions", [])
        state.data["decisions_delay_ms"] = cmd.get("delay_ms", 0)
        return {"mode": state.data["decisions_mode"]}

    state.commands["decisions_mode"] = set_mode
    state.commands["decisions_gets"] = lambda cmd: {"count": state.data["decisions_count"],
                                                    "answered_ms": state.data["decisions_answered"]}

    def answered():
        state.data["decisions_answered"].append(int((time.monotonic() - state.start_mono) * 1000))

    async def decisions(request):
        state.data["decisions_count"] += 1
        mode = state.data["decisions_mode"]
        if mode == "hold":
            await asyncio.sleep(state.data["decisions_delay_ms"] / 1000.0)
        if mode == "401":
            reply = web.json_response({"error": "Unauthorized"}, status=401)
        elif mode == "big":
            reply = web.Response(text="x" * 65537, content_type="application/json")
        elif mode == "nonobject":
            reply = web.Response(text="[1,2,3]", content_type="application/json")
        elif mode == "empty":
            reply = web.json_response({"decisions": []})
        else:
            reply = web.Response(text=json.dumps({"decisions": state.data["decisions_list"]}),
                                 content_type="application/json")
        answered()
        return reply

    app.router.add_get("/api/node/decisions", decisions)
