"""The node's background reports: POST /api/node/version answers
{"status": "ok"}, POST /api/node/usage {"next_s": 300}, POST /api/telemetry
204. Tests script other answers (statuses, "next_s" values) in front."""

from aiohttp import web


def register(app, state):
    async def version(request):
        await request.read()
        return web.json_response({"status": "ok"})

    async def usage(request):
        await request.read()
        return web.json_response({"next_s": 300})

    async def telemetry(request):
        await request.read()
        return web.Response(status=204)

    app.router.add_post("/api/node/version", version)
    app.router.add_post("/api/node/usage", usage)
    app.router.add_post("/api/telemetry", telemetry)
