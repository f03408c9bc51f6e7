"""The viewer's web server: the page, a JSON status, the current frame as PNG, and one
WebSocket per tab that carries frames and state out and commands in.

Pacing: every client owns one slot for the newest frame, one for the newest state and a short
list of replies, and one task that sends them. Publishing a frame only fills the slots; a
client that reads slowly finds the newest frame when its previous send completes and never
sees the ones in between, so no queue grows and the simulation never waits for a browser. A
frame is encoded at most once per format, off the event loop, and only when a client asks.
"""

import asyncio
import collections
import importlib.resources
import ipaddress
import json
import logging
import os
import re
from typing import Any
from urllib.parse import urlsplit

from aiohttp import WSMsgType, web

from quorix_engine.demo import SCENES
from quorix_engine.demo.png import encode_png

from .controls import CONTROLS
from .run import RunProcess
from .wire import FORMATS, encode

log = logging.getLogger("quorix_engine.view")

# Commands are a few dozen bytes; anything past MAX_COMMAND is refused with a reply, anything
# past MAX_MESSAGE closes the connection before it is buffered whole.
MAX_COMMAND = 4096
MAX_MESSAGE = 65536
SEND_TIMEOUT = 15.0             # a send that waits longer than this drops the client
MAX_REPLIES = 16                # replies kept for a client that does not read them
START_TIMEOUT = 300.0           # for the first frame of the first scene
STATIC = ("index.html", "viewer.css", "viewer.js")
LOOPBACK_NAMES = {"localhost", "127.0.0.1", "::1"}
# The page loads its script and style from the server and nothing else; connect-src 'self'
# covers the WebSocket of the same host and port.
CSP = ("default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' blob: data:; "
       "connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'")
COMMANDS = {
    "play": set(), "pause": set(), "step": set(), "reset": set(),
    "scene": {"name"}, "set": {"name", "value"}, "save": set(), "load": {"name"},
}
# The names the viewer gives its checkpoints; a page may load only a file of the checkpoint
# folder with such a name (never a path).
CHECKPOINT_NAME = re.compile(r"(dam_break|sand_heat|softbodies)_frame_[0-9]{4,9}\.npz")


class BadCommand(ValueError):
    pass


def is_loopback(host):
    if host in LOOPBACK_NAMES:
        return True
    try:
        return ipaddress.ip_address(host).is_loopback
    except ValueError:
        return False


def is_wildcard(host):
    return host in ("", "0.0.0.0", "::")


def parse_command(text, scene):
    """(kind, args) of a command from the page, or BadCommand with the reason."""
    if len(text) > MAX_COMMAND:
        raise BadCommand(f"message too large ({len(text)} > {MAX_COMMAND} characters)")
    try:
        msg = json.loads(text)
    except (ValueError, RecursionError):
        raise BadCommand("message is not JSON") from None
    if not isinstance(msg, dict) or not isinstance(msg.get("type"), str):
        raise BadCommand("message must be a JSON object with a string 'type'")
    kind = msg["type"]
    if kind not in COMMANDS:
        raise BadCommand(f"unknown command {kind[:40]!r}")
    extra = set(msg) - {"type"} - COMMANDS[kind]
    missing = COMMANDS[kind] - set(msg)
    if extra or missing:
        raise BadCommand(f"{kind} takes {', '.join(sorted(COMMANDS[kind])) or 'no fields'}")
    if kind == "scene":
        if msg["name"] not in SCENES:
            raise BadCommand(f"unknown scene; choose from {', '.join(SCENES)}")
        return kind, (msg["name"],)
    if kind == "load":
        if not isinstance(msg["name"], str) or not CHECKPOINT_NAME.fullmatch(msg["name"]):
            raise BadCommand("name must be the name of a checkpoint the viewer saved")
        return kind, (msg["name"],)
    if kind == "set":
        name = msg["name"]
        if not isinstance(name, str):
            raise BadCommand("name must be a string")
        try:
            param = CONTROLS[scene].param(name)
            return kind, (name, param.check(msg["value"]))
        except ValueError as error:
            raise BadCommand(str(error)) from None
    return kind, ()


class Client:
    def __init__(self, ws, fmt, peer):
        self.ws, self.fmt, self.peer = ws, fmt, peer
        self.frame = None
        self.state = None
        self.replies: collections.deque[dict] = collections.deque(maxlen=MAX_REPLIES)
        self.wake = asyncio.Event()


class Viewer:
    def __init__(self, scene="dam_break", size=(1280, 720), count=None, host="127.0.0.1",
                 transport="rgb", allow_origins=(), checkpoints="checkpoints"):
        if transport not in FORMATS:
            raise ValueError(f"transport must be one of {', '.join(FORMATS)}")
        if count is not None:
            CONTROLS[scene].param("count").check(count)
        self.scene, self.size, self.count, self.host = scene, size, count, host
        self.transport = transport
        self.checkpoints = os.path.abspath(checkpoints)
        self.allow_origins = {o.rstrip("/") for o in allow_origins}
        self.clients = set()
        self.latest = None
        self._encoded = collections.OrderedDict()    # id(frame) -> (frame, {format: future})
        # set when the application starts, on its event loop
        self.loop: asyncio.AbstractEventLoop
        self.run: RunProcess
        self.run_state: dict[str, Any] = {}
        self._ready: asyncio.Event
        self.app = web.Application(middlewares=[self._guard], client_max_size=MAX_MESSAGE)
        self.app.router.add_get("/", self._index)
        self.app.router.add_get("/static/{name}", self._static)
        self.app.router.add_get("/status", self._status)
        self.app.router.add_get("/frame.png", self._png)
        self.app.router.add_get("/ws", self._websocket)
        self.app.on_startup.append(self._start)
        self.app.on_shutdown.append(self._shutdown)

    # --- life cycle ----------------------------------------------------------------------------

    async def _start(self, app):
        """Starts the simulation and returns once its first frame and state have arrived."""
        self.loop = asyncio.get_running_loop()
        self._ready = asyncio.Event()
        w, h = self.size
        self.run = RunProcess(self.scene, w, h, self.count, on_frame=self._from_thread(self._publish),
                              on_state=self._from_thread(self._set_state), log=log.error)
        self.run.start()
        end = self.loop.time() + START_TIMEOUT
        while not self._ready.is_set():
            if not self.run.running or self.loop.time() > end:
                raise RuntimeError("the simulation did not start (see the messages above)")
            try:
                await asyncio.wait_for(self._ready.wait(), 0.2)
            except asyncio.TimeoutError:
                pass

    async def _shutdown(self, app):
        for client in list(self.clients):
            await client.ws.close()
        run = getattr(self, "run", None)       # absent if the start failed
        if run is not None:
            await asyncio.get_running_loop().run_in_executor(None, run.stop)

    def _from_thread(self, fn):
        def call(arg):
            try:
                self.loop.call_soon_threadsafe(fn, arg)
            except RuntimeError:
                pass            # the loop has closed: the server is shutting down
        return call

    # --- security ------------------------------------------------------------------------------

    def host_allowed(self, host_header):
        """A page reached under a name that is not this server's (DNS rebinding) is refused."""
        if is_wildcard(self.host):
            return True
        try:
            name = urlsplit("//" + host_header).hostname
        except ValueError:
            return False
        return name is not None and (is_loopback(name) or name == self.host.strip("[]").lower())

    def origin_allowed(self, origin, host_header):
        """The page's own origin (same host and port as the request), or one given on the
        command line. A request without Origin comes from no web page (browsers always send it
        on a WebSocket handshake): a script on this machine, allowed."""
        if origin is None:
            return True
        origin = origin.rstrip("/")
        return origin in self.allow_origins or origin == f"http://{host_header}"

    @web.middleware
    async def _guard(self, request, handler):
        host = request.headers.get("Host", "")
        if not self.host_allowed(host):
            log.warning("refused a request for host %r from %s", host[:100], request.remote)
            return web.Response(status=421, text="misdirected request\n")
        response = await handler(request)
        response.headers.setdefault("Content-Security-Policy", CSP)
        response.headers.setdefault("X-Content-Type-Options", "nosniff")
        response.headers.setdefault("Referrer-Policy", "no-referrer")
        response.headers.setdefault("Cache-Control", "no-store")
        return response

    # --- HTTP ----------------------------------------------------------------------------------

    async def _index(self, request):
        return self._file("index.html")

    async def _static(self, request):
        name = request.match_info["name"]
        if name not in STATIC:
            raise web.HTTPNotFound()
        return self._file(name)

    def _file(self, name):
        data = importlib.resources.files(__package__).joinpath("static", name).read_bytes()
        kind = {"html": "text/html", "css": "text/css", "js": "text/javascript"}[name.rsplit(".", 1)[1]]
        return web.Response(body=data, content_type=kind, charset="utf-8")

    def status(self):
        state = dict(self.run_state, clients=len(self.clients), transport=self.transport,
                     running=self.run.running, checkpoints=self.checkpoint_names())
        if self.latest is not None:
            m = self.latest.meta
            state.update(frame=m["frame"], fps=m["fps"], sim_time=m["sim_time"], stages=m["stages"],
                         describe=m["describe"])
        return state

    def checkpoint_names(self):
        try:
            return sorted(n for n in os.listdir(self.checkpoints) if CHECKPOINT_NAME.fullmatch(n))
        except OSError:
            return []

    async def _status(self, request):
        return web.json_response(self.status())

    async def _png(self, request):
        """The newest frame as a lossless PNG, encoded by the demo's own writer."""
        frame = self.latest
        if frame is None:
            raise web.HTTPServiceUnavailable(text="no frame yet\n")
        data = await self._encode(frame, "file")
        name = f"{frame.meta['scene']}_frame_{frame.number:04d}.png"
        return web.Response(body=data, content_type="image/png",
                            headers={"Content-Disposition": f'attachment; filename="{name}"',
                                     "X-Frame-Number": str(frame.number)})

    # --- WebSocket -----------------------------------------------------------------------------

    async def _websocket(self, request):
        origin = request.headers.get("Origin")
        if not self.origin_allowed(origin, request.headers.get("Host", "")):
            log.warning("refused a WebSocket from origin %r (%s)", origin[:100], request.remote)
            return web.Response(status=403, text="origin not allowed\n")
        fmt = request.query.get("format", self.transport)
        if fmt not in FORMATS:
            return web.Response(status=400, text=f"format must be one of {', '.join(FORMATS)}\n")
        ws = web.WebSocketResponse(compress=False, max_msg_size=MAX_MESSAGE, heartbeat=20.0)
        await ws.prepare(request)
        client = Client(ws, fmt, request.remote)
        self.clients.add(client)
        client.state = self.status()
        client.frame = self.latest
        client.wake.set()
        sender = asyncio.create_task(self._sender(client))
        try:
            async for msg in ws:
                if msg.type == WSMsgType.TEXT:
                    self._command(client, msg.data)
                elif msg.type == WSMsgType.BINARY:
                    self._refuse(client, "binary messages are not accepted")
                elif msg.type == WSMsgType.ERROR:
                    log.warning("WebSocket of %s closed: %s", client.peer, ws.exception())
        finally:
            self.clients.discard(client)
            sender.cancel()
            await asyncio.gather(sender, return_exceptions=True)
        return ws

    def _command(self, client, text):
        try:
            kind, args = parse_command(text, self.run_state["scene"])
        except BadCommand as error:
            self._refuse(client, str(error))
            return
        if kind == "save":
            args = (self.checkpoints,)
        elif kind == "load":
            if args[0] not in self.checkpoint_names():
                self._refuse(client, f"no checkpoint {args[0]} in {self.checkpoints}")
                return
            args = (os.path.join(self.checkpoints, args[0]),)
        if not self.run.submit(kind, *args):
            self._refuse(client, "too many commands waiting for the simulation; try again")

    def _refuse(self, client, reason):
        log.warning("refused a message from %s: %s", client.peer, reason)
        client.replies.append(dict(type="error", message=reason))
        client.wake.set()

    async def _sender(self, client):
        ws = client.ws
        try:
            while not ws.closed:
                await client.wake.wait()
                client.wake.clear()
                while client.replies:
                    await self._send(ws, ws.send_str(json.dumps(client.replies.popleft())))
                if client.state is not None:
                    state, client.state = client.state, None
                    await self._send(ws, ws.send_str(json.dumps(state)))
                if client.frame is not None:
                    frame, client.frame = client.frame, None
                    message = await self._encode(frame, client.fmt)
                    await self._send(ws, ws.send_bytes(message))
        except (asyncio.TimeoutError, ConnectionError) as error:
            log.warning("dropped %s, which did not take its frames: %s", client.peer, type(error).__name__)
            await ws.close(code=1008, message=b"too slow")

    @staticmethod
    async def _send(ws, coroutine):
        await asyncio.wait_for(coroutine, SEND_TIMEOUT)

    def _encode(self, frame, fmt):
        """One encoding per frame and format, shared by every client that sends it (and every
        request for /frame.png: format "file")."""
        entry = self._encoded.get(id(frame))
        if entry is None or entry[0] is not frame:
            entry = (frame, {})
            self._encoded[id(frame)] = entry
            while len(self._encoded) > 3:
                self._encoded.popitem(last=False)
        futures: dict[str, asyncio.Future] = entry[1]
        if fmt not in futures:
            if fmt == "rgb":
                fut = self.loop.create_future()
                fut.set_result(frame.message)
            elif fmt == "file":     # a PNG file of the frame, for /frame.png
                fut = self.loop.run_in_executor(None, encode_png, frame.rgb, frame.width, frame.height)
            else:
                fut = self.loop.run_in_executor(None, encode, frame, fmt)
            futures[fmt] = fut
        return asyncio.shield(futures[fmt])

    # --- from the simulation thread, on the loop -------------------------------------------------

    def _publish(self, frame):
        self.latest = frame
        if self.run_state:
            self._ready.set()
        for client in self.clients:
            client.frame = frame
            client.wake.set()

    def _set_state(self, state):
        self.run_state = state
        if self.latest is not None:
            self._ready.set()
        state = self.status()
        for client in self.clients:
            client.state = state
            client.wake.set()


def serve(viewer, host, port, on_ready=print):
    """Runs the server until interrupted; on_ready gets the address once it listens."""
    async def main():
        runner = web.AppRunner(viewer.app, access_log=None, handle_signals=True)
        await runner.setup()
        site = web.TCPSite(runner, host, port)
        await site.start()
        bound_host, bound_port = runner.addresses[0][:2]
        shown = f"[{bound_host}]" if ":" in bound_host else bound_host
        on_ready(f"http://{shown}:{bound_port}/")
        try:
            await asyncio.Event().wait()
        finally:
            await runner.cleanup()
    try:
        asyncio.run(main())
    except KeyboardInterrupt:
        pass
