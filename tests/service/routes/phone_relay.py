"""Phones at the stand-in: the service's side of the signalling between
customers' phones and the node's "/api/ws" connection.

GET /stand-in/phone serves the page set with command "phone_page"
{"html": ...} (404 before), GET /stand-in/phone-doc the document set with
"phone_doc" {"b64": ..., "name": ...}. A page opens the WebSocket
/stand-in/phone-ws; each gets the id "phone<N>". What a phone sends goes to
the node's newest open connection with "from" set to its id, except
{"type": "note", ...}, which is only recorded ("phone_note"). What the node
sends goes to the phone its "target" names, or to every phone when it names
none; each copy is recorded as "phone_down" (phone, message).
"""

import asyncio
import base64
import json

from aiohttp import web, WSMsgType


def register(app, state):
    state.data["phones"] = {}
    state.data["phone_count"] = 0
    state.data["phone_page"] = None
    state.data["phone_doc"] = (b"", "doc.bin")

    def set_page(cmd):
        state.data["phone_page"] = cmd.get("html", "")
        return {"size": len(state.data["phone_page"])}

    def set_doc(cmd):
        state.data["phone_doc"] = (base64.b64decode(cmd.get("b64", "")), cmd.get("name", "doc.bin"))
        return {"size": len(state.data["phone_doc"][0])}

    state.commands["phone_page"] = set_page
    state.commands["phone_doc"] = set_doc

    async def page(request):
        if state.data["phone_page"] is None:
            return web.Response(status=404, text="no phone page")
        return web.Response(text=state.data["phone_page"], content_type="text/html",
                            headers={"Cache-Control": "no-store"})

    async def doc(request):
        data, name = state.data["phone_doc"]
        return web.Response(body=data, content_type="application/octet-stream",
                            headers={"Cache-Control": "no-store", "X-Doc-Name": name})

    def to_phone(phone, ws, text):
        state.note("phone_down", phone=phone, message=text)
        if not ws.closed:
            ws._tw_queue.append(text)
            ws._tw_ready.set()

    def from_node(conn, payload):
        text = payload.decode("utf-8", "replace")
        try:
            target = json.loads(text).get("target")
        except (ValueError, AttributeError):
            target = None
        phones = state.data["phones"]
        if target in phones:
            to_phone(target, phones[target], text)
        elif not target:
            for pid, ws in list(phones.items()):
                to_phone(pid, ws, text)

    state.data["ws_text_hook"] = from_node

    async def phone_socket(request):
        ws = web.WebSocketResponse(max_msg_size=64 << 20)
        await ws.prepare(request)
        state.data["phone_count"] += 1
        pid = "phone%d" % state.data["phone_count"]
        ws._tw_queue = []
        ws._tw_ready = asyncio.Event()
        state.data["phones"][pid] = ws
        state.note("phone_open", phone=pid)

        async def pump():
            while not ws.closed:
                await ws._tw_ready.wait()
                ws._tw_ready.clear()
                while ws._tw_queue:
                    await ws.send_str(ws._tw_queue.pop(0))

        sender = asyncio.ensure_future(pump())
        try:
            async for msg in ws:
                if msg.type != WSMsgType.TEXT:
                    continue
                try:
                    obj = json.loads(msg.data)
                except ValueError:
                    continue
                if not isinstance(obj, dict):
                    continue
                if obj.get("type") == "note":
                    state.note("phone_note", phone=pid, message=obj)
                    continue
                obj["from"] = pid
                nodes = [c for c in state.data.get("ws_open", []) if not c.closed.is_set()]
                if nodes:
                    state.data["ws_send_text"](nodes[-1], json.dumps(obj).encode("utf-8"))
                else:
                    state.note("phone_unrelayed", phone=pid, message=obj)
        finally:
            sender.cancel()
            state.data["phones"].pop(pid, None)
            state.note("phone_closed", phone=pid)
        return ws

    app.router.add_get("/stand-in/phone", page)
    app.router.add_get("/stand-in/phone-doc", doc)
    app.router.add_get("/stand-in/phone-ws", phone_socket)

