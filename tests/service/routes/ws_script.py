"""Scripted WebSocket endpoint at /stand-in/ws, working on raw frames.

The upgrade is answered by hand (101 with the proper Sec-WebSocket-Accept);
refusals are scripted with the service's ordinary rules (action "raw" or a
status). After the upgrade the connection belongs to this module: every frame
the client sends is parsed byte by byte and recorded as a "ws_frame" note
(opcode, fin, masked, len_form 7/16/64, length, mask_b64, payload_b64); a
frame that breaks the protocol is recorded as "ws_bad_frame" and ends the
parsing. The end of the connection is noted as "ws_closed".

The same endpoint answers at /api/ws (any query), where the node connects.

Command "ws_script" sets the steps every new connection runs after the
upgrade ("steps"), or one list per connection ("connections": [[...], ...],
the first connection runs the first list; the last list repeats), in order:
  {"op": "send", "opcode": 1, "text": "..."}       also "b64", or "size" + "fill";
                                                  "fin": false; "declared": n
                                                  (length written in the header,
                                                  payload as given); "form": 64
  {"op": "fragments", "opcode": 2, "sizes": [..]}  one message in several frames
  {"op": "ping", "text": "..."}
  {"op": "close", "code": 1000, "reason": "bye"}  no "code": empty close payload
  {"op": "sleep", "ms": n}
  {"op": "wait_frames", "count": n, "timeout_ms": t}  client frames so far
  {"op": "echo"}                                   from now on echo text/binary
  {"op": "pong"}                                   from now on answer a text
                                                  "ping" with a text "pong"
  {"op": "drop"}                                   close the TCP connection
After the last step the connection stays open until the client leaves.
A route module may set state.data["ws_text_hook"](conn, payload): it is
called with every client text frame but "ping" (routes/phone_relay.py).
Command "ws_frame_count" answers {"count": client frames parsed, "bad": n}.
Command "ws_push" runs "steps" on the newest open connection at once
({"pushed": false} when none is open). Frame notes carry "conn", the
connection's number from 1.
"""

import asyncio
import base64
import hashlib
import struct

from aiohttp import web

GUID = b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11"


def server_frame(opcode, payload, fin=True, declared=None, form=None):
    length = len(payload) if declared is None else declared
    head = bytes([(0x80 if fin else 0) | (opcode & 0x0F)])
    if form == 64 or length > 65535:
        head += bytes([127]) + struct.pack(">Q", length)
    elif form == 16 or length >= 126:
        head += bytes([126]) + struct.pack(">H", length)
    else:
        head += bytes([length])
    return head + payload


def payload_of(step):
    if "b64" in step:
        return base64.b64decode(step["b64"])
    if "size" in step:
        fill = step.get("fill", "x").encode("latin-1")[:1] or b"x"
        return fill * int(step["size"])
    return step.get("text", "").encode("utf-8")


class FrameParser:
    """Fed by aiohttp's protocol once the connection is upgraded."""

    def __init__(self, conn):
        self.conn = conn
        self.buf = bytearray()
        self.broken = False

    def feed_data(self, data):
        if not self.broken:
            self.buf += data
            self._parse()
        return False, b""

    def feed_eof(self):
        self.conn.closed.set()

    def _bad(self, why):
        self.broken = True
        self.conn.state.data["ws_bad"] = self.conn.state.data.get("ws_bad", 0) + 1
        self.conn.state.note("ws_bad_frame", reason=why)

    def _parse(self):
        while len(self.buf) >= 2:
            b0, b1 = self.buf[0], self.buf[1]
            fin, rsv, opcode = bool(b0 & 0x80), b0 & 0x70, b0 & 0x0F
            masked, length = bool(b1 & 0x80), b1 & 0x7F
            pos, form = 2, 7
            if length == 126:
                if len(self.buf) < 4:
                    return
                length, pos, form = struct.unpack(">H", self.buf[2:4])[0], 4, 16
                if length < 126:
                    return self._bad("16-bit length form for %d bytes" % length)
            elif length == 127:
                if len(self.buf) < 10:
                    return
                length, pos, form = struct.unpack(">Q", self.buf[2:10])[0], 10, 64
                if length <= 65535:
                    return self._bad("64-bit length form for %d bytes" % length)
            if rsv:
                return self._bad("reserved bits set")
            if opcode not in (0, 1, 2, 8, 9, 10):
                return self._bad("unknown opcode %d" % opcode)
            if not masked:
                return self._bad("client frame not masked")
            if opcode >= 8 and (not fin or length > 125):
                return self._bad("bad control frame")
            if len(self.buf) < pos + 4 + length:
                return
            mask = bytes(self.buf[pos:pos + 4])
            data = bytes(self.buf[pos + 4:pos + 4 + length])
            del self.buf[:pos + 4 + length]
            payload = bytes(b ^ mask[i % 4] for i, b in enumerate(data)) if length < 4096 else \
                _unmask_fast(data, mask)
            self.conn.frame(opcode, fin, masked, form, mask, payload)


def _unmask_fast(data, mask):
    n = len(data)
    key = int.from_bytes((mask * (n // 4 + 1))[:n], "big")
    return (int.from_bytes(data, "big") ^ key).to_bytes(n, "big")


class Connection:
    def __init__(self, state, transport, number=0):
        self.state = state
        self.transport = transport
        self.number = number
        self.closed = asyncio.Event()
        self.echo = False
        self.pong = False
        self.frames = 0
        self.frame_event = asyncio.Event()

    def write(self, data):
        if self.transport is not None and not self.transport.is_closing():
            self.transport.write(data)

    def frame(self, opcode, fin, masked, form, mask, payload):
        self.frames += 1
        self.state.data["ws_frames"] = self.state.data.get("ws_frames", 0) + 1
        self.state.note("ws_frame", conn=self.number, opcode=opcode, fin=fin, masked=masked, len_form=form, length=len(payload),
                        mask_b64=base64.b64encode(mask).decode("ascii"),
                        payload_b64=base64.b64encode(payload).decode("ascii"))
        self.frame_event.set()
        hook = self.state.data.get("ws_text_hook")
        if hook is not None and opcode == 1 and payload != b"ping":
            hook(self, payload)
        if self.echo and opcode in (1, 2):
            self.write(server_frame(opcode, payload))
        elif self.pong and opcode == 1 and payload == b"ping":
            self.write(server_frame(1, b"pong"))

    async def run(self, steps):
        for step in steps:
            op = step.get("op")
            if op == "send":
                self.write(server_frame(int(step.get("opcode", 1)), payload_of(step), step.get("fin", True),
                                        step.get("declared"), step.get("form")))
            elif op == "fragments":
                sizes = step["sizes"]
                fill = step.get("fill", "f").encode("latin-1")[:1] or b"f"
                for i, size in enumerate(sizes):
                    opcode = int(step.get("opcode", 2)) if i == 0 else 0
                    self.write(server_frame(opcode, fill * int(size), i == len(sizes) - 1))
                    await asyncio.sleep(0)
            elif op == "ping":
                self.write(server_frame(9, payload_of(step)))
            elif op == "close":
                body = b""
                if "code" in step:
                    body = struct.pack(">H", int(step["code"])) + step.get("reason", "").encode("utf-8")
                self.write(server_frame(8, body))
            elif op == "sleep":
                await asyncio.sleep(step.get("ms", 0) / 1000.0)
            elif op == "wait_frames":
                loop = asyncio.get_running_loop()
                deadline = loop.time() + step.get("timeout_ms", 5000) / 1000.0
                while self.frames < int(step["count"]) and loop.time() < deadline:
                    self.frame_event.clear()
                    try:
                        await asyncio.wait_for(self.frame_event.wait(), max(0.0, deadline - loop.time()))
                    except asyncio.TimeoutError:
                        break
            elif op == "echo":
                self.echo = True
            elif op == "pong":
                self.pong = True
            elif op == "drop":
                if self.transport is not None:
                    self.transport.close()
                return


def register(app, state):
    state.data["ws_steps"] = [[]]
    state.data["ws_connections"] = 0
    state.data["ws_open"] = []
    state.data["ws_send_text"] = lambda conn, data: conn.write(server_frame(1, data))

    def steps_for(number):
        lists = state.data["ws_steps"]
        return list(lists[min(number, len(lists)) - 1])

    async def ws(request):
        key = request.headers.get("Sec-WebSocket-Key", "")
        accept = base64.b64encode(hashlib.sha1(key.encode("latin-1") + GUID).digest()).decode("ascii")
        transport = request.transport
        state.data["ws_connections"] += 1
        conn = Connection(state, transport, state.data["ws_connections"])
        transport.write(("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                         "Sec-WebSocket-Accept: %s\r\n\r\n" % accept).encode("latin-1"))
        request.protocol.set_parser(FrameParser(conn))
        request.protocol.keep_alive(False)
        state.data["ws_open"].append(conn)
        try:
            await conn.run(steps_for(conn.number))
            await conn.closed.wait()
        finally:
            state.data["ws_open"].remove(conn)
            state.note("ws_closed", conn=conn.number, frames=conn.frames)
        raise asyncio.CancelledError()

    def set_script(cmd):
        if "connections" in cmd:
            state.data["ws_steps"] = [list(c) for c in cmd["connections"]] or [[]]
        else:
            state.data["ws_steps"] = [cmd.get("steps", [])]
        return {"steps": sum(len(c) for c in state.data["ws_steps"])}

    async def push(cmd):
        open_now = [c for c in state.data["ws_open"] if not c.closed.is_set()]
        if not open_now:
            return {"pushed": False}
        await open_now[-1].run(cmd.get("steps", []))
        return {"pushed": True, "conn": open_now[-1].number}

    app.router.add_get("/stand-in/ws", ws)
    app.router.add_get("/api/ws", ws)
    state.commands["ws_script"] = set_script
    state.commands["ws_push"] = push
    state.commands["ws_frame_count"] = lambda cmd: {"count": state.data.get("ws_frames", 0),
                                                    "bad": state.data.get("ws_bad", 0)}
