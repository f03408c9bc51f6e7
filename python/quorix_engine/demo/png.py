"""A small PNG writer and a contact-sheet builder on the standard library.

Frames are 8-bit RGB buffers, rows top to bottom, 3 bytes per pixel: the layout every
byte kernel of the module writes.
"""

import struct
import zlib

from quorix_engine import _core


def _chunk(kind, data):
    body = kind + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))


def encode_png(rgb, width, height, level=1):
    """PNG bytes of an 8-bit RGB image. Every row gets filter type 0 (none): with level 1 this
    is the fastest encoding zlib offers, which is what a per-frame writer needs."""
    stride = 3 * width
    if len(rgb) < stride * height:
        raise ValueError(f"image buffer too small: {len(rgb)} < {stride * height}")
    view = memoryview(rgb)
    raw = bytearray((stride + 1) * height)
    for y in range(height):
        start = y * (stride + 1) + 1
        raw[start:start + stride] = view[y * stride:(y + 1) * stride]
    header = struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)  # 8-bit truecolour
    return b"".join((
        b"\x89PNG\r\n\x1a\n",
        _chunk(b"IHDR", header),
        _chunk(b"IDAT", zlib.compress(raw, level)),
        _chunk(b"IEND", b""),
    ))


def write_png(path, rgb, width, height, level=1):
    with open(path, "wb") as f:
        f.write(encode_png(rgb, width, height, level))


def decode_png(data):
    """(width, height, rgb bytes) of a PNG written by encode_png (8-bit RGB, filter 0 rows).
    Only what the tests and the contact sheet need, not a general decoder."""
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        raise ValueError("not a PNG file")
    pos, idat, width, height = 8, [], 0, 0
    while pos < len(data):
        (length,) = struct.unpack(">I", data[pos:pos + 4])
        kind, body = data[pos + 4:pos + 8], data[pos + 8:pos + 8 + length]
        if zlib.crc32(kind + body) != struct.unpack(">I", data[pos + 8 + length:pos + 12 + length])[0]:
            raise ValueError("PNG chunk checksum mismatch")
        if kind == b"IHDR":
            width, height, depth, colour = struct.unpack(">IIBB", body[:10])
            if (depth, colour) != (8, 2):
                raise ValueError("only 8-bit RGB PNG files are supported")
        elif kind == b"IDAT":
            idat.append(body)
        pos += 12 + length
    raw = zlib.decompress(b"".join(idat))
    stride = 3 * width
    rgb = bytearray(stride * height)
    for y in range(height):
        row = raw[y * (stride + 1):(y + 1) * (stride + 1)]
        if row[0] != 0:
            raise ValueError("only unfiltered rows are supported")
        rgb[y * stride:(y + 1) * stride] = row[1:]
    return width, height, bytes(rgb)


def downscale(rgb, width, height, factor):
    """Shrinks an RGB image by an integer factor: a box blur of the module's raster kernels
    removes what would alias, then every factor-th pixel of every factor-th row is kept."""
    if factor <= 1:
        return bytes(rgb), width, height
    blurred = bytearray(rgb)
    _core.box_blur_rgb(buffer=blurred, width=width, height=height, radius=factor // 2)
    tw, th = width // factor, height // factor
    out = bytearray(3 * tw * th)
    step = 3 * factor
    for ty in range(th):
        row = memoryview(blurred)[3 * width * (ty * factor):3 * width * (ty * factor + 1)]
        dst = 3 * tw * ty
        for c in range(3):
            out[dst + c:dst + 3 * tw:3] = row[c:c + step * tw:step]
    return bytes(out), tw, th


class ContactSheet:
    """A grid of thumbnails, filled as frames arrive, written as one PNG at the end."""

    def __init__(self, width, height, columns=4, rows=3, thumb_width=320, gap=4, background=(16, 18, 24)):
        self.factor = max(1, round(width / thumb_width))
        self.tw, self.th = width // self.factor, height // self.factor
        self.columns, self.rows, self.gap = columns, rows, gap
        self.width = columns * self.tw + (columns + 1) * gap
        self.height = rows * self.th + (rows + 1) * gap
        self.image = bytearray(bytes(background) * (self.width * self.height))
        self.frame_width, self.frame_height = width, height
        self.filled = 0

    @property
    def slots(self):
        return self.columns * self.rows

    def add(self, rgb):
        if self.filled >= self.slots:
            raise ValueError("contact sheet is full")
        thumb, tw, th = downscale(rgb, self.frame_width, self.frame_height, self.factor)
        col, row = self.filled % self.columns, self.filled // self.columns
        x0 = self.gap + col * (tw + self.gap)
        y0 = self.gap + row * (th + self.gap)
        for y in range(th):
            dst = 3 * ((y0 + y) * self.width + x0)
            self.image[dst:dst + 3 * tw] = thumb[3 * tw * y:3 * tw * (y + 1)]
        self.filled += 1

    def skip(self):
        """Leaves the next slot empty (the background shows)."""
        if self.filled >= self.slots:
            raise ValueError("contact sheet is full")
        self.filled += 1

    def save(self, path):
        write_png(path, self.image, self.width, self.height, level=6)


def sheet_frames(frames, slots):
    """The frame numbers (1-based) a contact sheet of `slots` thumbnails shows: spread evenly,
    always including the first and the last frame."""
    if frames <= slots:
        return list(range(1, frames + 1))
    return sorted({1 + round(k * (frames - 1) / (slots - 1)) for k in range(slots)})
