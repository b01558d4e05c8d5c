"""Job events and open jobs: POST /api/node/jobs/events and
GET /api/node/jobs/open, each with a mode the test sets.

Commands:
  jobs_events_mode {"mode": ..., "fail_ms": n}  modes: ack (default), partial
      (acknowledge only the first event), unapplied (acknowledge all with
      "applied": false and "reason" "unknown_kind"), 404, 401, 5xx, html,
      results_non2xx (a results body with status 500). With "fail_ms" the
      service answers 503 for that many ms and then uses the mode. With
      "directive" every result carries it (default "none").
  jobs_events_delivered  -> {"ids": [...], "tokens": [...]} of every event
      acknowledged, in order, repeats included.
  jobs_open_mode {"mode": ...}  modes: sample (default), empty, n499, n500,
      unauthorized (401 {"error":"Unauthorized"}), html, 404 (404
      {"error":"Not found"}), set (the list given to jobs_open_set).
  jobs_open_set {"jobs": [...]}  serves that list from now on (mode "set").
"""

import json
import time

from aiohttp import web


def register(app, state):
    state.data["events_mode"] = "ack"
    state.data["events_fail_until"] = 0.0
    state.data["events_delivered"] = []
    state.data["open_mode"] = "sample"
    state.data["open_jobs"] = []

    def set_events_mode(cmd):
        state.data["events_mode"] = cmd.get("mode", "ack")
        fail_ms = cmd.get("fail_ms", 0)
        state.data["events_fail_until"] = time.monotonic() + fail_ms / 1000.0 if fail_ms else 0.0
        state.data["events_directive"] = cmd.get("directive", "none")
        return {"mode": state.data["events_mode"]}

    def delivered(cmd):
        got = state.data["events_delivered"]
        return {"ids": [e["eventId"] for e in got], "tokens": [e.get("token", "") for e in got]}

    def set_open_mode(cmd):
        state.data["open_mode"] = cmd.get("mode", "sample")
        return {"mode": state.data["open_mode"]}

    def set_open_jobs(cmd):
        state.data["open_jobs"] = list(cmd.get("jobs", []))
        state.data["open_mode"] = "set"
        return {"count": len(state.data["open_jobs"])}

    state.commands["jobs_events_mode"] = set_events_mode
    state.commands["jobs_events_delivered"] = delivered
    state.commands["jobs_open_mode"] = set_open_mode
    state.commands["jobs_open_set"] = set_open_jobs

    def results_for(events, applied=True):
        out = []
        for e in events:
            r = {"eventId": e.get("eventId"), "applied": applied,
                 "state": "delivered" if applied else None,
                 "directive": state.data.get("events_directive", "none"), "refundPaise": None}
            if not applied:
                r["reason"] = "unknown_kind"
            out.append(r)
        return out

    async def events(request):
        if time.monotonic() < state.data["events_fail_until"]:
            return web.json_response({"error": "unavailable"}, status=503)
        mode = state.data["events_mode"]
        if mode == "404":
            return web.json_response({"error": "Not found"}, status=404)
        if mode == "401":
            return web.json_response({"error": "Unauthorized"}, status=401)
        if mode == "5xx":
            return web.json_response({"error": "unavailable"}, status=503)
        if mode == "html":
            return web.Response(text="<html>", content_type="text/html")
        try:
            body = json.loads(await request.read())
            batch = body.get("events", [])
        except (ValueError, AttributeError):
            return web.json_response({"error": "bad body"}, status=400)
        if mode == "results_non2xx":
            return web.json_response({"results": results_for(batch), "serverTime": int(time.time() * 1000)},
                                     status=500)
        taken = batch[:1] if mode == "partial" else batch
        state.data["events_delivered"].extend(taken)
        results = results_for(taken, applied=(mode != "unapplied"))
        return web.json_response({"results": results, "serverTime": int(time.time() * 1000)})

    def jobs_list(n):
        return [{"token": "#TRK-%d" % i, "state": "delivered"} for i in range(n)]

    async def open_jobs(request):
        mode = state.data["open_mode"]
        if mode == "404":
            return web.json_response({"error": "Not found"}, status=404)
        if mode == "unauthorized":
            return web.json_response({"error": "Unauthorized"}, status=401)
        if mode == "html":
            return web.Response(text="<html>", content_type="text/html")
        if mode == "empty":
            jobs = []
        elif mode == "n499":
            jobs = jobs_list(499)
        elif mode == "n500":
            jobs = jobs_list(500)
        elif mode == "set":
            jobs = state.data["open_jobs"]
        else:
            jobs = [{"token": "#TRK-1", "state": "awaiting_resend", "digest": None, "staged": True,
                     "deadlineAt": 1700000000000, "directive": "await_resend"},
                    {"state": "printing"}]
        return web.json_response({"jobs": jobs, "serverTime": int(time.time() * 1000)})

    app.router.add_post("/api/node/jobs/events", events)
    app.router.add_get("/api/node/jobs/open", open_jobs)
