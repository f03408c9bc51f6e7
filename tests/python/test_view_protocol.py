"""The viewer's server at the protocol level: every bad message gets an error reply and the
connection, the run and the server go on; foreign origins and host names are refused; a client
that never reads neither stalls the others nor grows the server's memory."""

import asyncio
import base64
import json
import os
import socket
import struct
import time

import pytest
from oracles import require, under_address_sanitizer
from view_harness import viewer

from quorix_engine.demo.png import decode_png

aiohttp = require("aiohttp")

W, H = 320, 180


@pytest.fixture(scope="module")
def server():
    with viewer("--size", f"{W}x{H}", "--count", "1000", "--scene", "dam_break") as v:
        yield v


def run(coroutine):
    return asyncio.run(asyncio.wait_for(coroutine, 120))


async def next_text(ws, kind, where=lambda m: True, timeout=30.0):
    """The next text message of the given type for which `where` holds (frames and other
    messages skipped)."""
    end = time.monotonic() + timeout
    while True:
        msg = await ws.receive(timeout=max(0.1, end - time.monotonic()))
        if msg.type == aiohttp.WSMsgType.TEXT:
            data = json.loads(msg.data)
            if data["type"] == kind and where(data):
                return data
        elif msg.type != aiohttp.WSMsgType.BINARY:
            raise AssertionError(f"connection ended: {msg}")


def parse_frame(data):
    assert data[:4] == b"QXF1"
    (n,) = struct.unpack_from("<I", data, 4)
    return json.loads(data[8:8 + n]), data[8 + n:]


async def next_frame(ws, timeout=30.0):
    end = time.monotonic() + timeout
    while True:
        msg = await ws.receive(timeout=max(0.1, end - time.monotonic()))
        if msg.type == aiohttp.WSMsgType.BINARY:
            return parse_frame(msg.data)
        if msg.type != aiohttp.WSMsgType.TEXT:
            raise AssertionError(f"connection ended: {msg}")


BAD = [
    ("not json", "message is not JSON"),
    ("[1, 2]", "message must be a JSON object with a string 'type'"),
    ('{"name": "x"}', "message must be a JSON object with a string 'type'"),
    ('{"type": 3}', "message must be a JSON object with a string 'type'"),
    ('{"type": "explode"}', "unknown command 'explode'"),
    ('{"type": "play", "speed": 2}', "play takes no fields"),
    ('{"type": "set", "name": "gravity"}', "set takes name, value"),
    ('{"type": "scene", "name": "ocean"}', "unknown scene; choose from dam_break, sand_heat, softbodies"),
    ('{"type": "set", "name": "warp", "value": 1}',
     "unknown parameter 'warp' for dam_break; choose from viscosity, gravity, cohesion, count"),
    ('{"type": "set", "name": [], "value": 1}', "name must be a string"),
    ('{"type": "set", "name": "gravity", "value": 31}', "gravity must lie between 0 and 30"),
    ('{"type": "set", "name": "gravity", "value": -0.5}', "gravity must lie between 0 and 30"),
    ('{"type": "set", "name": "gravity", "value": NaN}', "gravity must be finite"),
    ('{"type": "set", "name": "gravity", "value": 1e999}', "gravity must be finite"),
    ('{"type": "set", "name": "gravity", "value": ' + "9" * 400 + '}', "gravity must lie between 0 and 30"),
    ('{"type": "set", "name": "count", "value": ' + "9" * 4000 + '}', "count must lie between 500 and 40000"),
    ("[" * 2000 + "]" * 2000, "message must be a JSON object with a string 'type'"),
    ('{"type": "set", "name": "gravity", "value": "9.81"}', "gravity must be a number"),
    ('{"type": "set", "name": "gravity", "value": true}', "gravity must be a number"),
    ('{"type": "set", "name": "count", "value": 1000.5}', "count must be a whole number"),
    ('{"type": "set", "name": "count", "value": 10}', "count must lie between 500 and 40000"),
    ('{"type": "play", "pad": "' + "x" * 5000 + '"}', "message too large (5027 > 4096 characters)"),
]


def test_bad_messages_get_an_error_reply_and_the_connection_goes_on(server):
    async def main():
        async with aiohttp.ClientSession() as session, session.ws_connect(server.url + "ws") as ws:
            await next_text(ws, "state")
            for text, message in BAD:
                await ws.send_str(text)
                assert (await next_text(ws, "error"))["message"] == message, text[:60]
            await ws.send_bytes(b"\x00" * 16)
            assert (await next_text(ws, "error"))["message"] == "binary messages are not accepted"
            # the same connection still drives the run
            await ws.send_str('{"type": "set", "name": "gravity", "value": 4.5}')
            await next_text(ws, "state", lambda s: s["values"]["gravity"] == 4.5)
            await ws.send_str('{"type": "set", "name": "gravity", "value": 9.81}')
            await next_text(ws, "state", lambda s: s["values"]["gravity"] == 9.81)
    run(main())
    log = server.stderr()
    assert "refused a message from 127.0.0.1: gravity must be finite" in log
    assert server.status()["values"]["gravity"] == 9.81


def test_a_message_past_the_hard_limit_closes_only_that_connection(server):
    async def main():
        async with aiohttp.ClientSession() as session:
            async with session.ws_connect(server.url + "ws") as other:
                async with session.ws_connect(server.url + "ws") as ws:
                    await ws.send_str("x" * 200_000)
                    while True:
                        msg = await ws.receive(timeout=30)
                        if msg.type not in (aiohttp.WSMsgType.TEXT, aiohttp.WSMsgType.BINARY):
                            break
                    # 1009, message too big; 1006 where the server's close overtook the rest
                    # of the message still being sent (a reset instead of a close frame)
                    assert ws.closed and ws.close_code in (1009, 1006), ws.close_code
                await other.send_str('{"type": "step"}')
                await next_text(other, "state", lambda s: not s["playing"])
                await other.send_str('{"type": "play"}')
                await next_text(other, "state", lambda s: s["playing"])
    run(main())
    assert server.status()["playing"]
    assert "exceeds limit 65536" in server.stderr()


@pytest.mark.parametrize("origin, host, accepted", [
    (None, None, True),                                        # a script on this machine
    ("same", None, True),                                      # the page itself
    ("http://localhost:{port}", "localhost:{port}", True),     # the page under another loopback name
    ("http://localhost:9999", "localhost:9999", True),         # a forwarded port (ssh -L 9999:...)
    ("http://evil.example", None, False),                      # a page of another site
    ("http://127.0.0.1:1", None, False),                       # another server on this machine
    ("null", None, False),                                     # a sandboxed or file: page
    ("http://evil.example:{port}", "evil.example:{port}", False),  # DNS rebinding: refused by host
])
def test_websocket_origin_and_host_checks(server, origin, host, accepted):
    port = server.url.rsplit(":", 1)[1].rstrip("/")
    headers = {}
    if origin is not None:
        headers["Origin"] = (server.url.rstrip("/") if origin == "same" else origin.format(port=port))
    if host is not None:
        headers["Host"] = host.format(port=port)

    async def main():
        async with aiohttp.ClientSession() as session:
            try:
                async with session.ws_connect(server.url + "ws", headers=headers) as ws:
                    await next_text(ws, "state")
                    return True
            except aiohttp.WSServerHandshakeError as error:
                assert error.status in (403, 421)
                return False
    assert run(main()) is accepted
    assert server.status()["clients"] >= 0       # still serving


def test_page_and_headers(server):
    headers, page = server.get("")
    csp = headers["Content-Security-Policy"]
    assert "default-src 'none'" in csp and "script-src 'self'" in csp and "connect-src 'self'" in csp
    assert headers["X-Content-Type-Options"] == "nosniff"
    assert b"/static/viewer.js" in page and b"http" not in page.replace(b"http-equiv", b"")
    for name, kind in (("viewer.js", "text/javascript"), ("viewer.css", "text/css")):
        headers, body = server.get("static/" + name)
        assert headers["Content-Type"].startswith(kind) and body
        assert b"http://" not in body and b"https://" not in body   # nothing fetched from outside
    for path in ("static/../server.py", "static/run.py", "nothing"):
        with pytest.raises(Exception) as error:
            server.get(path)
        assert getattr(error.value, "code", None) == 404


def raw_websocket(url):
    """A WebSocket handshake on a plain socket that then never reads a byte."""
    host, port = url.split("//")[1].rstrip("/").split(":")
    sock = socket.create_connection((host, int(port)))
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    key = base64.b64encode(os.urandom(16)).decode()
    sock.sendall((f"GET /ws HTTP/1.1\r\nHost: {host}:{port}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                  f"Sec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n\r\n").encode())
    return sock


def test_clients_that_never_read_do_not_stall_the_run_or_grow_memory():
    """Three clients reading and two never reading, for a bounded time, at 640x360 (a frame
    is 690 kB: a queue of frames behind a stuck client would grow by megabytes a second)."""
    duration = 12.0
    with viewer("--size", "640x360", "--count", "2000", "--scene", "dam_break") as v:
        stuck = [raw_websocket(v.url) for _ in range(2)]
        try:
            async def reader(session, counts, k):
                async with session.ws_connect(v.url + "ws") as ws:
                    end = time.monotonic() + duration
                    while time.monotonic() < end:
                        meta, pixels = await next_frame(ws)
                        assert len(pixels) == 3 * 640 * 360
                        counts[k] = meta["frame"]

            async def main():
                counts = [0, 0, 0]
                rss = []

                async def sample():
                    while True:
                        rss.append(v.rss_kib())
                        await asyncio.sleep(0.5)
                sampler = asyncio.create_task(sample())
                async with aiohttp.ClientSession() as session:
                    await asyncio.gather(*(reader(session, counts, k) for k in range(3)))
                sampler.cancel()
                return counts, rss
            counts, rss = run(main())
            status = v.status()
            assert status["clients"] >= 2          # the stuck ones are still connected
            assert min(counts) > 10 and status["frame"] > 10
            # flat after the first second and a half (imports, first encodings, socket buffers);
            # under AddressSanitizer its quarantine of freed frames grows instead, by design
            settled = rss[3:]
            assert under_address_sanitizer() or max(settled) - min(settled) < 24 * 1024, rss
        finally:
            for s in stuck:
                s.close()


@pytest.mark.parametrize("argv, code, warned, error", [
    (["--host", "192.0.2.1"], 0, True, None),
    (["--host", "127.0.0.1"], 0, False, None),
    (["--host", "::1"], 0, False, None),
    (["--count", "100000"], 2, False, "count must lie between 500 and 40000"),
    (["--scene", "softbodies", "--count", "40"], 2, False, "count must lie between 1 and 32"),
])
def test_command_line(monkeypatch, capsys, argv, code, warned, error):
    from quorix_engine.view import __main__ as cli
    from quorix_engine.view import server
    served = []
    monkeypatch.setattr(server, "serve", lambda viewer, host, port, on_ready: served.append((host, port)))
    assert cli.main(argv) == code
    err = capsys.readouterr().err
    assert ("warning: listening on" in err) is warned
    if error:
        assert f"error: {error}" in err and not served
    else:
        assert served == [(argv[1], 8000)]


def test_checkpoints_save_and_load_from_the_page(tmp_path):
    """A checkpoint saved at frame 4 and loaded later shows frame 4 again, and the next step is
    the demo's frame 5, byte for byte; names that are not the viewer's checkpoints, files that
    are not checkpoints and runs a checkpoint cannot rebuild are refused, and the run goes on."""
    from quorix_engine.demo import scene_class
    from quorix_engine.demo.runtime import Stages
    scene, stages, demo = scene_class("dam_break")(W, H, particles=1000), Stages(), {}
    for k in range(1, 6):
        scene.step(stages)
        demo[k] = bytes(scene.render(stages))
    folder = tmp_path / "checkpoints"

    async def frame_number(ws, n):
        while True:
            meta, pixels = await next_frame(ws)
            if meta["frame"] == n:
                return pixels

    async def command(ws, text, where):
        await ws.send_str(text)
        return await next_text(ws, "state", where)

    async def main(v):
        async with aiohttp.ClientSession() as session, session.ws_connect(v.url + "ws") as ws:
            await command(ws, '{"type": "pause"}', lambda s: not s["playing"])
            await ws.send_str('{"type": "reset"}')
            assert await frame_number(ws, 1) == demo[1]
            for _ in range(3):
                await ws.send_str('{"type": "step"}')
            await frame_number(ws, 4)
            s = await command(ws, '{"type": "save"}', lambda s: s["notice"].startswith("saved"))
            assert s["notice"] == "saved frame 4 as dam_break_frame_0004.npz"
            assert s["checkpoints"] == ["dam_break_frame_0004.npz"]
            await ws.send_str('{"type": "step"}')
            await frame_number(ws, 5)
            await ws.send_str('{"type": "load", "name": "dam_break_frame_0004.npz"}')
            assert await frame_number(ws, 4) == demo[4]
            await ws.send_str('{"type": "step"}')
            assert await frame_number(ws, 5) == demo[5]

            for name, message in (("../../etc/passwd", "name must be the name of a checkpoint the viewer saved"),
                                  ("dam_break_frame_0004.npz/..", "name must be the name of a checkpoint the viewer saved"),
                                  ("dam_break_frame_0099.npz", f"no checkpoint dam_break_frame_0099.npz in {folder}")):
                await ws.send_str(json.dumps({"type": "load", "name": name}))
                assert (await next_text(ws, "error"))["message"] == message
            (folder / "dam_break_frame_0007.npz").write_bytes(b"not a zip")
            s = await command(ws, '{"type": "load", "name": "dam_break_frame_0007.npz"}',
                              lambda s: s["notice"].startswith("not loaded"))
            assert "is not a checkpoint" in s["notice"] and s["frame"] == 5
            await command(ws, '{"type": "set", "name": "gravity", "value": 5}', lambda s: s["values"]["gravity"] == 5)
            s = await command(ws, '{"type": "save"}', lambda s: s["notice"].startswith("not saved"))
            assert s["notice"] == ("not saved: gravity 5.0 is not the scene's own (9.81); "
                                   "a checkpoint keeps only what the scene is built with")
            await ws.send_str('{"type": "step"}')
            await frame_number(ws, 6)          # still running

    with viewer("--size", f"{W}x{H}", "--count", "1000", "--checkpoints", str(folder)) as v:
        run(main(v))
        assert v.status()["running"]
