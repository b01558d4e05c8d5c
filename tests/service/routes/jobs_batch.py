"""Job reports: POST /api/node/jobs/batch and POST /api/node/jobs.

Commands:
  jobs_batch_mode {"mode": ...}  modes: accept (default, 200 {"ok":true}),
      404, 500, hold (the request waits until jobs_batch_release, then is
      accepted; a test can change the journal meanwhile).
  jobs_batch_release  -> lets every held batch request answer.
  jobs_batch_bodies   -> {"bodies": [...]} every batch body received, as text.
POST /api/node/jobs answers 200 {"ok":true}.
"""

import asyncio

from aiohttp import web


def register(app, state):
    state.data["batch_mode"] = "accept"
    state.data["batch_bodies"] = []
    state.data["batch_release"] = asyncio.Event()

    def set_mode(cmd):
        state.data["batch_mode"] = cmd.get("mode", "accept")
        state.data["batch_release"] = asyncio.Event()
        return {"mode": state.data["batch_mode"]}

    def release(cmd):
        state.data["batch_release"].set()
        return {"released": True}

    def bodies(cmd):
        return {"bodies": list(state.data["batch_bodies"])}

    state.commands["jobs_batch_mode"] = set_mode
    state.commands["jobs_batch_release"] = release
    state.commands["jobs_batch_bodies"] = bodies

    async def batch(request):
        body = (await request.read()).decode("utf-8", "replace")
        state.data["batch_bodies"].append(body)
        mode = state.data["batch_mode"]
        if mode == "404":
            return web.json_response({"error": "Not found"}, status=404)
        if mode == "500":
            return web.json_response({"error": "unavailable"}, status=500)
        if mode == "hold":
            await state.data["batch_release"].wait()
        return web.json_response({"ok": True})

    async def single(request):
        await request.read()
        return web.json_response({"ok": True})

    app.router.add_post("/api/node/jobs/batch", batch)
    app.router.add_post("/api/node/jobs", single)
