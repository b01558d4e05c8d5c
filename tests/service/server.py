#!/usr/bin/python3
"""Loopback stand-in for the cloud service, used by the tests.

Serves HTTP and WebSocket on one random free port of 127.0.0.1, records every
request and answers from a script the test hands it. Routes of the service's
API live in routes/*.py (see README.md); each module's register(app, state)
is called at start.

Control channel: the parent writes one JSON command per line on our stdin and
reads one JSON answer per line on our stdout. The first stdout line is
"PORT=<n>". When stdin closes (the test ended) or the parent goes away, the
service stops.
"""

import argparse
import asyncio
import base64
import importlib.util
import json
import os
import re
import ssl
import sys
import time
import traceback

from aiohttp import web


class State:
    """What the service knows; shared with every route module."""

    def __init__(self):
        self.rules = []          # scripted answers, tried in order
        self.requests = []       # recorded requests, oldest first
        self.commands = {}       # control commands added by route modules
        self.data = {}           # free room for route modules
        self.port = 0
        self.scheme = "http"
        self.started = time.time()
        self.start_mono = time.monotonic()
        self._seq = 0

    # -- recording ---------------------------------------------------------
    def record(self, request, body, kind="http"):
        self._seq += 1
        entry = {
            "seq": self._seq,
            "kind": kind,
            "method": request.method,
            "raw_path": request.raw_path,
            "path": request.path,
            "query": request.query_string,
            # latin-1 keeps every byte of a header as one character
            "headers": [[k.decode("latin-1"), v.decode("latin-1")] for k, v in request.raw_headers],
            "body_b64": base64.b64encode(body).decode("ascii"),
            "time": time.time(),
            "mono_ms": int((time.monotonic() - self.start_mono) * 1000),
            "remote": request.remote or "",
        }
        self.requests.append(entry)
        return entry

    def note(self, kind, **fields):
        """Records an event that is not an HTTP request (e.g. a WebSocket frame)."""
        self._seq += 1
        entry = {"seq": self._seq, "kind": kind, "time": time.time(),
                 "mono_ms": int((time.monotonic() - self.start_mono) * 1000)}
        entry.update(fields)
        self.requests.append(entry)
        return entry

    # -- scripted answers --------------------------------------------------
    def match(self, method, path, raw_path):
        for rule in self.rules:
            if rule.get("times", 0) < 0:
                continue
            m = rule.get("method")
            if m and m.upper() != method.upper():
                continue
            p = rule.get("path")
            if p is not None:
                if p.endswith("*"):
                    if not path.startswith(p[:-1]):
                        continue
                elif p != path and p != raw_path:
                    continue
            rx = rule.get("path_regex")
            if rx and not re.search(rx, raw_path):
                continue
            left = rule.get("times", 0)
            if left > 0:
                left -= 1
                rule["times"] = left if left > 0 else -1
            rule["used"] = rule.get("used", 0) + 1
            return rule
        return None


def _body_of(rule):
    if "body_b64" in rule:
        data = base64.b64decode(rule["body_b64"])
    else:
        body = rule.get("body", "")
        if isinstance(body, (dict, list)):
            body = json.dumps(body)
        data = body.encode("utf-8")
    size = rule.get("body_size")
    if size is not None and size >= 0:
        fill = (rule.get("fill") or "x").encode("utf-8")[:1] or b"x"
        data = (data + fill * size)[:size] if len(data) < size else data[:size]
    return data


async def _hang_until_closed(request):
    # Holds the connection open without answering until the client leaves.
    while request.transport is not None and not request.transport.is_closing():
        await asyncio.sleep(0.05)
    raise asyncio.CancelledError()


async def answer_from_rule(request, rule):
    delay = rule.get("delay_ms", 0)
    if delay:
        await asyncio.sleep(delay / 1000.0)
    action = rule.get("action", "answer")
    transport = request.transport
    if action == "hang":
        await _hang_until_closed(request)
    if action == "close":
        if transport is not None:
            transport.abort()
        raise asyncio.CancelledError()
    status = int(rule.get("status", 200))
    headers = rule.get("headers", {})
    if isinstance(headers, dict):
        headers = list(headers.items())
    body = _body_of(rule)
    if action in ("raw", "truncate", "no_length"):
        if action == "raw":
            data = base64.b64decode(rule["raw_b64"]) if "raw_b64" in rule else rule.get("raw", "").encode("latin-1")
        else:
            reason = rule.get("reason", "OK")
            head = "HTTP/1.1 %d %s\r\n" % (status, reason)
            for k, v in headers:
                head += "%s: %s\r\n" % (k, v)
            if action == "truncate":
                declared = rule.get("declared_length", len(body) + 1)
                head += "Content-Length: %d\r\n" % declared
            head += "Connection: close\r\n\r\n"
            data = head.encode("latin-1") + body
        if transport is not None:
            transport.write(data)
            await asyncio.sleep(0.05)
            transport.close()
        raise asyncio.CancelledError()
    resp = web.Response(status=status, body=body)
    for k, v in headers:
        resp.headers[k] = v
    if "Content-Type" not in resp.headers and "content_type" in rule:
        resp.headers["Content-Type"] = rule["content_type"]
    return resp


def make_middleware(state):
    @web.middleware
    async def middleware(request, handler):
        is_ws = request.headers.get("Upgrade", "").lower() == "websocket"
        body = b"" if is_ws else await request.read()
        state.record(request, body, "ws_upgrade" if is_ws else "http")
        rule = state.match(request.method, request.path, request.raw_path)
        if rule is not None:
            return await answer_from_rule(request, rule)
        try:
            return await handler(request)
        except web.HTTPNotFound:
            return web.Response(status=404, text="no scripted answer for %s %s" % (request.method, request.raw_path))
    return middleware


def load_routes(app, state, folder):
    if not os.path.isdir(folder):
        return
    for name in sorted(os.listdir(folder)):
        if not name.endswith(".py") or name.startswith("_"):
            continue
        path = os.path.join(folder, name)
        spec = importlib.util.spec_from_file_location("stand_in_routes_" + name[:-3], path)
        module = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(module)
        if hasattr(module, "register"):
            module.register(app, state)


def handle_command(state, cmd):
    op = cmd.get("cmd")
    if op == "ping":
        return {"ok": True, "port": state.port}
    if op == "script":
        rules = cmd.get("rules", [])
        if cmd.get("replace"):
            state.rules = []
        for r in rules:
            if r.get("first"):
                state.rules.insert(0, r)
            else:
                state.rules.append(r)
        return {"ok": True, "rules": len(state.rules)}
    if op == "clear_script":
        state.rules = []
        return {"ok": True}
    if op == "requests":
        since = cmd.get("since", 0)
        return {"ok": True, "requests": [r for r in state.requests if r["seq"] > since]}
    if op == "clear_requests":
        state.requests = []
        return {"ok": True}
    if op == "reset":
        state.rules = []
        state.requests = []
        return {"ok": True}
    if op in state.commands:
        result = state.commands[op](cmd)
        if asyncio.iscoroutine(result):
            return result
        if result is None:
            result = {}
        result.setdefault("ok", True)
        return result
    return {"ok": False, "error": "unknown command: %s" % op}


async def control_loop(state, stop):
    loop = asyncio.get_running_loop()
    reader = asyncio.StreamReader(limit=512 * 1024 * 1024)  # scripts may carry big bodies
    await loop.connect_read_pipe(lambda: asyncio.StreamReaderProtocol(reader), sys.stdin)
    while True:
        line = await reader.readline()
        if not line:
            break
        line = line.strip()
        if not line:
            continue
        try:
            cmd = json.loads(line)
            result = handle_command(state, cmd)
            if asyncio.iscoroutine(result):
                result = await result
                result.setdefault("ok", True)
        except Exception as e:  # answer, never die, on a bad command
            cmd = {}
            result = {"ok": False, "error": "%s: %s" % (type(e).__name__, e), "trace": traceback.format_exc()}
        result["id"] = cmd.get("id") if isinstance(cmd, dict) else None
        sys.stdout.write(json.dumps(result) + "\n")
        sys.stdout.flush()
    stop.set()


async def watch_parent(stop):
    parent = os.getppid()
    while not stop.is_set():
        if os.getppid() != parent:
            stop.set()
            return
        await asyncio.sleep(0.5)


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cert", help="serve TLS with this PEM certificate chain")
    parser.add_argument("--key", help="private key of --cert")
    parser.add_argument("--routes", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), "routes"))
    args = parser.parse_args()

    state = State()
    app = web.Application(middlewares=[make_middleware(state)], client_max_size=256 * 1024 * 1024)
    app["state"] = state
    load_routes(app, state, args.routes)

    ssl_ctx = None
    if args.cert:
        ssl_ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ssl_ctx.load_cert_chain(args.cert, args.key)
        state.scheme = "https"

    runner = web.AppRunner(app, access_log=None, handle_signals=False)
    await runner.setup()
    site = web.TCPSite(runner, "127.0.0.1", 0, ssl_context=ssl_ctx, shutdown_timeout=0.5)
    await site.start()
    state.port = site._server.sockets[0].getsockname()[1]
    sys.stdout.write("PORT=%d\n" % state.port)
    sys.stdout.flush()

    stop = asyncio.Event()
    tasks = [asyncio.create_task(control_loop(state, stop)), asyncio.create_task(watch_parent(stop))]
    await stop.wait()
    for t in tasks:
        t.cancel()
    await runner.cleanup()


if __name__ == "__main__":
    try:
        asyncio.run(main())
    except KeyboardInterrupt:
        pass
