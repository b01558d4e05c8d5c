"""Sponsored pages: GET /api/node/adplan, GET /api/node/ad/<id> and
/api/node/promo/<code>. Impressions (POST /api/node/jobs) are answered by
jobs_batch.py and recorded like every request.

Commands:
  adplan_set {"playbook": <object or text>, "mode": ..., "fail_times": n}
      the playbook body (an object is sent as JSON, a text as it is); modes:
      ok (default), 401once (the next request gets 401, later ones the
      playbook), hang (never answers). fail_times: the next n requests get 503
      first.
  adplan_art {"mode": ...}  the artwork: pdf (default: the one-page PDF of
      tests/data/pdf), exact ("%PDF-"), short ("%PDF"), notpdf (an HTML page),
      401once (401 once, then the PDF), hang.
  adplan_counts -> {"adplan": n, "art": n}
"""

import asyncio
import json
import os

from aiohttp import web

PDF_PATH = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "data", "pdf", "one_page.pdf")


def register(app, state):
    state.data["adplan"] = {"body": "{}", "mode": "ok", "fail": 0, "count": 0}
    state.data["adplan_art"] = {"mode": "pdf", "count": 0}

    def set_plan(cmd):
        plan = state.data["adplan"]
        pb = cmd.get("playbook", {})
        plan["body"] = pb if isinstance(pb, str) else json.dumps(pb)
        plan["mode"] = cmd.get("mode", "ok")
        plan["fail"] = int(cmd.get("fail_times", 0))
        return {"mode": plan["mode"]}

    def set_art(cmd):
        state.data["adplan_art"]["mode"] = cmd.get("mode", "pdf")
        return {"mode": state.data["adplan_art"]["mode"]}

    state.commands["adplan_set"] = set_plan
    state.commands["adplan_art"] = set_art
    state.commands["adplan_counts"] = lambda cmd: {"adplan": state.data["adplan"]["count"],
                                                   "art": state.data["adplan_art"]["count"]}

    async def adplan(request):
        plan = state.data["adplan"]
        plan["count"] += 1
        if plan["mode"] == "hang":
            await asyncio.sleep(3600)
        if plan["fail"] > 0:
            plan["fail"] -= 1
            return web.json_response({"error": "try later"}, status=503)
        if plan["mode"] == "401once":
            plan["mode"] = "ok"
            return web.json_response({"error": "Unauthorized"}, status=401)
        return web.Response(text=plan["body"], content_type="application/json")

    async def artwork(request):
        art = state.data["adplan_art"]
        art["count"] += 1
        mode = art["mode"]
        if mode == "hang":
            await asyncio.sleep(3600)
        if mode == "401once":
            art["mode"] = "pdf"
            return web.json_response({"error": "Unauthorized"}, status=401)
        if mode == "exact":
            return web.Response(body=b"%PDF-", content_type="application/pdf")
        if mode == "short":
            return web.Response(body=b"%PDF", content_type="application/pdf")
        if mode == "notpdf":
            return web.Response(text="<html>not here</html>", content_type="text/html")
        with open(PDF_PATH, "rb") as f:
            return web.Response(body=f.read(), content_type="application/pdf")

    app.router.add_get("/api/node/adplan", adplan)
    app.router.add_get("/api/node/ad/{id:.*}", artwork)
    app.router.add_get("/api/node/promo/{code:.*}", artwork)
