"""Frame messages as the page receives them: "QXF1", the length of a JSON header (u32,
little-endian), the header, then the pixels: raw RGB rows (format "rgb") or an encoded image
(format "jpeg", "png" or "webp")."""

import io
import json
import struct
from dataclasses import dataclass

FRAME_MAGIC = b"QXF1"
FORMATS = ("rgb", "jpeg", "png", "webp")


def frame_message(meta, payload):
    head = json.dumps(meta).encode()
    # one copy of the pixels: this join is also the frame's snapshot of the render buffer
    return b"".join((FRAME_MAGIC, struct.pack("<I", len(head)), head, payload))


@dataclass(frozen=True)
class Frame:
    """A rendered frame as its raw-transport message; its pixels are a view into it."""
    meta: dict
    message: bytes
    offset: int

    @classmethod
    def from_message(cls, message):
        if message[:4] != FRAME_MAGIC:
            raise ValueError("not a frame message")
        (n,) = struct.unpack_from("<I", message, 4)
        return cls(json.loads(message[8:8 + n]), message, 8 + n)

    @property
    def rgb(self):
        return memoryview(self.message)[self.offset:]

    @property
    def number(self):
        return self.meta["frame"]

    @property
    def width(self):
        return self.meta["width"]

    @property
    def height(self):
        return self.meta["height"]


def encode(frame, fmt):
    """The frame's message in one of FORMATS (rgb: the message itself)."""
    if fmt == "rgb":
        return frame.message
    from PIL import Image
    image = Image.frombuffer("RGB", (frame.width, frame.height), frame.rgb, "raw", "RGB", 0, 1)
    out = io.BytesIO()
    if fmt == "jpeg":
        image.save(out, "JPEG", quality=90)
    elif fmt == "png":
        image.save(out, "PNG", compress_level=1)
    else:
        image.save(out, "WEBP", quality=90, method=0)
    return frame_message(dict(frame.meta, format=fmt), out.getvalue())
