"""Counter posters: GET /api/poster/<code> answers with the body that the
control command "poster_set" scripted (body_b64, optional status, size and
fill to pad the body to size bytes); unscripted, 404."""

import base64

from aiohttp import web


def register(app, state):
    state.data["poster"] = None

    def poster_set(cmd):
        body = base64.b64decode(cmd.get("body_b64", ""))
        size = cmd.get("size")
        if size is not None:
            fill = cmd.get("fill", " ").encode("latin-1")[:1] or b" "
            body = (body + fill * max(0, size - len(body)))[:size]
        state.data["poster"] = {"status": int(cmd.get("status", 200)), "body": body}
        return {"bytes": len(body)}

    async def poster(request):
        scripted = state.data["poster"]
        if scripted is None:
            return web.Response(status=404, text="no poster for " + request.match_info["code"])
        return web.Response(status=scripted["status"], body=scripted["body"], content_type="application/pdf")

    app.router.add_get("/api/poster/{code}", poster)
    state.commands["poster_set"] = poster_set
