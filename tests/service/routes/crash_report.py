"""Crash report uploads: POST /api/crashReport takes a text body and answers
{"ok": true}. Command "crash_reports" lists the bodies received."""

from aiohttp import web


def register(app, state):
    state.data["crash_reports"] = []

    async def crash_report(request):
        body = await request.read()
        state.data["crash_reports"].append(body.decode("utf-8", "replace"))
        return web.json_response({"ok": True})

    app.router.add_post("/api/crashReport", crash_report)
    state.commands["crash_reports"] = lambda cmd: {"bodies": state.data["crash_reports"]}
