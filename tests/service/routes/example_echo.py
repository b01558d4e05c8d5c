"""Example route module: a WebSocket echo at /stand-in/echo and a control
command "echo_count" that tells how many frames it echoed."""

from aiohttp import web, WSMsgType


def register(app, state):
    state.data["echoed"] = 0

    async def echo(request):
        ws = web.WebSocketResponse()
        await ws.prepare(request)
        async for msg in ws:
            if msg.type == WSMsgType.TEXT:
                state.note("ws_text", path=request.path, text=msg.data)
                state.data["echoed"] += 1
                await ws.send_str(msg.data)
            elif msg.type == WSMsgType.BINARY:
                state.data["echoed"] += 1
                await ws.send_bytes(msg.data)
        return ws

    app.router.add_get("/stand-in/echo", echo)
    state.commands["echo_count"] = lambda cmd: {"count": state.data["echoed"]}
