"""Releases: GET /api/version (the update manifest) and GET
/stand-in/updates/<name> (an installer).

Commands:
  update_manifest {"manifest": <object or text>, "status": n}
      the manifest body (an object is sent as JSON, a text as it is) and its
      status (default 200). Before any, /api/version answers {} (nothing
      offered).
  update_installer {"name": n, "path": file | "b64": bytes, "cut_at": k}
      serves the file's (or the decoded) bytes at /stand-in/updates/<n>; with
      cut_at, the full length is announced but the connection closes after k
      bytes.
  update_counts -> {"version": n, "downloads": n}
"""

import base64
import json

from aiohttp import web


def register(app, state):
    state.data["update_manifest"] = {"body": "{}", "status": 200}
    state.data["update_installers"] = {}
    state.data["update_counts"] = {"version": 0, "downloads": 0}

    def set_manifest(cmd):
        m = cmd.get("manifest", {})
        state.data["update_manifest"] = {"body": m if isinstance(m, str) else json.dumps(m),
                                         "status": int(cmd.get("status", 200))}
        return {}

    def set_installer(cmd):
        if "path" in cmd:
            with open(cmd["path"], "rb") as f:
                data = f.read()
        else:
            data = base64.b64decode(cmd.get("b64", ""))
        cut = cmd.get("cut_at")
        state.data["update_installers"][cmd["name"]] = {"data": data, "cut_at": None if cut is None else int(cut)}
        return {"size": len(data)}

    state.commands["update_manifest"] = set_manifest
    state.commands["update_installer"] = set_installer
    state.commands["update_counts"] = lambda cmd: dict(state.data["update_counts"])

    async def version(request):
        state.data["update_counts"]["version"] += 1
        m = state.data["update_manifest"]
        return web.Response(text=m["body"], status=m["status"], content_type="application/json")

    async def installer(request):
        item = state.data["update_installers"].get(request.match_info["name"])
        if item is None:
            return web.Response(status=404, text="no such installer")
        state.data["update_counts"]["downloads"] += 1
        data = item["data"]
        resp = web.StreamResponse(status=200)
        resp.content_type = "application/octet-stream"
        resp.content_length = len(data)
        await resp.prepare(request)
        end = len(data) if item["cut_at"] is None else min(item["cut_at"], len(data))
        step = 1 << 20
        for at in range(0, end, step):
            await resp.write(data[at:min(at + step, end)])
        if item["cut_at"] is not None:
            request.transport.close()
            return resp
        await resp.write_eof()
        return resp

    app.router.add_get("/api/version", version)
    app.router.add_get("/stand-in/updates/{name}", installer)
