"""Software raster functions: signatures, defaults, messages, conversions and bad input."""

import array
import struct

import pytest

from quorix_engine import InternalFailure, _core


def f32(*values):
    return struct.pack(f"<{len(values)}f", *values)


def image(w, h, fill=0, extra=0):
    return bytearray([fill]) * (3 * w * h + extra)


def pixel(buf, w, x, y):
    return tuple(buf[3 * (y * w + x) : 3 * (y * w + x) + 3])


SUMMARIES = {
    "rasterize_lines": "Rasterise `N` line segments into an RGB byte buffer.",
    "rasterize_circles": "Rasterise `N` filled disks into an RGB byte buffer.",
    "box_blur_rgb": "Separable box blur (in-place) over an RGB byte buffer.",
    "post_process_rgb": "Fused bloom + Reinhard tonemap + gamma in one pass over the u8 buffer.",
    "alpha_composite_rgb": "Alpha-composite an RGBA overlay onto an RGB destination, in place.",
    "rasterize_textured_triangles": "Rasterise `T` textured triangles into a `(H, W, 3)` u8 RGB buffer.",
}

SIGNATURES = {
    "rasterize_lines": "(buffer, width, height, xa, ya, xb, yb, colors_rgb, thickness=1)",
    "rasterize_circles": "(buffer, width, height, cx, cy, colors_rgb, radius=1)",
    "box_blur_rgb": "(buffer, width, height, radius)",
    "post_process_rgb": "(buffer, width, height, bloom_radius, bloom_strength, bloom_threshold, exposure, gamma)",
    "alpha_composite_rgb": "(dst, overlay_rgba, width, height)",
    "rasterize_textured_triangles": "(hdr_rgb_u8, width, height, tri_screen_xy, tri_uvs, texture_rgb, tex_width, tex_height)",
}


@pytest.mark.parametrize("name", SUMMARIES)
def test_signature_and_docstring_summary(name):
    fn = getattr(_core, name)
    assert fn.__text_signature__ == SIGNATURES[name]
    summary, _, rest = fn.__doc__.partition("\n\n")  # the interpreter strips the signature lines
    assert summary == SUMMARIES[name]
    assert rest.strip()


def test_composite_docstring_formula():
    assert _core.alpha_composite_rgb.__doc__.endswith(
        "dst[i].rgb = dst[i].rgb * (1 - a) + src[i].rgb * a, where a = overlay\n"
        "alpha / 255. The alpha channel is consumed from the overlay buffer."
    )


def test_raster_functions_follow_the_softbody_functions():
    names = [n for n in _core.__all__ if n in SUMMARIES]
    assert names == list(SUMMARIES)
    start = _core.__all__.index("rasterize_lines")
    assert _core.__all__[start : start + 6] == names


def test_default_thickness_and_radius():
    seg = (f32(1.0), f32(4.0), f32(7.0), f32(4.0), bytes([9, 8, 7]))
    default, explicit, thick = image(9, 9), image(9, 9), image(9, 9)
    _core.rasterize_lines(default, 9, 9, *seg)
    _core.rasterize_lines(explicit, 9, 9, *seg, thickness=1)
    _core.rasterize_lines(thick, 9, 9, *seg, 3)
    assert default == explicit
    assert [pixel(default, 9, x, 4) for x in range(9)] == [(0, 0, 0)] + [(9, 8, 7)] * 7 + [(0, 0, 0)]
    assert thick.count(bytes([9, 8, 7])) == 21  # rows 3, 4 and 5

    disk, one = image(5, 5), image(5, 5)
    _core.rasterize_circles(disk, 5, 5, f32(2.0), f32(2.0), bytes([1, 2, 3]))
    _core.rasterize_circles(one, width=5, height=5, cx=f32(2.0), cy=f32(2.0), colors_rgb=bytes([1, 2, 3]), radius=1)
    assert disk == one
    lit = {(x, y) for y in range(5) for x in range(5) if pixel(disk, 5, x, y) == (1, 2, 3)}
    assert lit == {(2, 1), (1, 2), (2, 2), (3, 2), (2, 3)}


def test_kernels_write_the_callers_bytearray_in_place():
    class Frame(bytearray):
        pass

    buf = Frame(image(3, 2, fill=255, extra=4))
    assert _core.post_process_rgb(buf, 3, 2, 0, 1.0, 0.0, 1, 1) is None
    assert buf == bytearray([128] * 18) + bytearray([255] * 4)  # 0.5 * 255 rounds up; spare bytes kept

    dst = image(2, 1, fill=100)
    _core.alpha_composite_rgb(dst, bytes([200, 200, 200, 128, 7, 7, 7, 0]), 2, 1)
    assert dst == bytearray([150, 150, 150, 100, 100, 100])

    flat = image(6, 4, fill=77)
    _core.box_blur_rgb(flat, 6, 4, 9)
    assert flat == image(6, 4, fill=77)


def test_triangle_vertices_sample_the_next_vertex_coordinate():
    strip = bytes([255, 0, 0, 0, 255, 0, 0, 0, 255])
    buf = image(10, 10)
    _core.rasterize_textured_triangles(buf, 10, 10, f32(0, 0, 8, 0, 0, 8), f32(0, 0, 0.5, 0, 1, 0), strip, 3, 1)
    assert pixel(buf, 10, 0, 0) == (0, 255, 0)
    assert pixel(buf, 10, 8, 0) == (0, 0, 255)
    assert pixel(buf, 10, 0, 8) == (255, 0, 0)
    assert pixel(buf, 10, 9, 9) == (0, 0, 0)


LINE = lambda **kw: {  # noqa: E731
    "buffer": image(4, 4), "width": 4, "height": 4, "xa": f32(0), "ya": f32(0), "xb": f32(3), "yb": f32(3),
    "colors_rgb": bytes(3), **kw,
}
DISK = lambda **kw: {  # noqa: E731
    "buffer": image(4, 4), "width": 4, "height": 4, "cx": f32(1), "cy": f32(1), "colors_rgb": bytes(3), **kw,
}
TRI = lambda **kw: {  # noqa: E731
    "hdr_rgb_u8": image(4, 4), "width": 4, "height": 4, "tri_screen_xy": f32(0, 0, 3, 0, 0, 3),
    "tri_uvs": f32(0, 0, 1, 0, 0, 1), "texture_rgb": bytes(12), "tex_width": 2, "tex_height": 2, **kw,
}
POST = lambda **kw: {  # noqa: E731
    "buffer": image(4, 4), "width": 4, "height": 4, "bloom_radius": 1, "bloom_strength": 0.5,
    "bloom_threshold": 0.1, "exposure": 1.0, "gamma": 2.2, **kw,
}

VALUE_ERRORS = [
    ("rasterize_lines", LINE(buffer=image(4, 4)[:-1], xa=b"\0" * 5), "buffer too small: 47 < 48"),
    ("rasterize_lines", LINE(xa=f32(0, 1), ya=f32(0, 1, 2)), "coordinate arrays must have equal length"),
    ("rasterize_lines", LINE(colors_rgb=bytes(4)), "colors_rgb must be 3*N bytes (got 4, expected 3)"),
    ("rasterize_lines", LINE(width=2**32 - 1, height=2**32 - 1), "buffer too small: 48 < 55340232195358851075"),
    ("rasterize_circles", DISK(buffer=bytearray(47)), "buffer too small: 47 < 48"),
    ("rasterize_circles", DISK(cy=f32(1, 2)), "cx/cy must have equal length"),
    ("rasterize_circles", DISK(colors_rgb=bytes(6)), "colors_rgb must be 3*N bytes"),
    ("box_blur_rgb", {"buffer": bytearray(47), "width": 4, "height": 4, "radius": 1}, "buffer too small: 47 < 48"),
    ("post_process_rgb", POST(buffer=bytearray(47)), "buffer too small: 47 < 48"),
    ("alpha_composite_rgb", {"dst": bytearray(47), "overlay_rgba": bytes(3), "width": 4, "height": 4}, "dst too small"),
    ("alpha_composite_rgb", {"dst": bytearray(48), "overlay_rgba": bytes(63), "width": 4, "height": 4}, "overlay too small"),
    ("rasterize_textured_triangles", TRI(hdr_rgb_u8=bytearray(47), texture_rgb=b""), "hdr_rgb_u8 too small: 47 < 48"),
    ("rasterize_textured_triangles", TRI(texture_rgb=bytes(11), tri_uvs=b"\0"), "texture_rgb too small: 11 < 12"),
    ("rasterize_textured_triangles", TRI(tri_screen_xy=f32(1, 2, 3)), "tri_screen_xy length must be a multiple of 6 f32 (T*3*2)"),
    ("rasterize_textured_triangles", TRI(tri_uvs=f32(0, 0)), "tri_uvs must have T*3*2 f32 (got 2, expected 6)"),
]


@pytest.mark.parametrize("name, kwargs, message", VALUE_ERRORS)
def test_size_errors_come_in_order_before_any_write(name, kwargs, message):
    target = next(iter(kwargs.values()))
    before = bytes(target)
    with pytest.raises(ValueError) as err:
        getattr(_core, name)(**kwargs)
    assert str(err.value) == message
    assert bytes(target) == before


@pytest.mark.parametrize(
    "name, kwargs",
    [
        ("rasterize_lines", LINE(xa=b"\0" * 5)),
        ("rasterize_lines", LINE(yb=b"\0" * 6)),
        ("rasterize_circles", DISK(cx=b"\0" * 5)),
        ("rasterize_textured_triangles", TRI(tri_uvs=b"\0" * 26)),
        ("post_process_rgb", POST(width=0)),
        ("post_process_rgb", POST(width=1)),  # bloom needs a half-resolution image
        ("post_process_rgb", POST(height=1)),
        ("alpha_composite_rgb", {"dst": image(4, 4, 9), "overlay_rgba": bytes(64), "width": 0, "height": 4}),
    ],
)
def test_internal_failures_leave_the_image_unchanged(name, kwargs):
    target = next(iter(kwargs.values()))
    before = bytes(target)
    with pytest.raises(InternalFailure):
        getattr(_core, name)(**kwargs)
    assert bytes(target) == before


def test_empty_inputs_draw_nothing():
    buf = image(3, 3, fill=5)
    _core.rasterize_lines(buf, 3, 3, b"", b"", b"", b"", b"")
    _core.rasterize_circles(buf, 3, 3, b"", b"", b"", radius=0)
    _core.rasterize_textured_triangles(buf, 3, 3, f32(0, 0, 2, 0, 0, 2), f32(0, 0, 0, 0, 0, 0), b"", 0, 7)
    _core.box_blur_rgb(buf, 3, 3, 0)
    _core.box_blur_rgb(buf, 0, 3, 4)
    assert buf == image(3, 3, fill=5)


@pytest.mark.parametrize(
    "name, kwargs, exc, message",
    [
        ("rasterize_lines", LINE(buffer=bytes(48)), TypeError, "argument 'buffer': 'bytes' object cannot be converted to 'PyByteArray'"),
        ("rasterize_lines", LINE(xa=bytearray(4)), TypeError, "argument 'xa': 'bytearray' object cannot be converted to 'PyBytes'"),
        ("rasterize_lines", LINE(xa=array.array("f", [0])), TypeError, "argument 'xa': 'array.array' object cannot be converted to 'PyBytes'"),
        ("rasterize_lines", LINE(thickness=-1), OverflowError, "out of range integral type conversion attempted"),
        ("rasterize_circles", DISK(radius=2**32), OverflowError, "out of range integral type conversion attempted"),
        ("box_blur_rgb", {"buffer": image(2, 2), "width": 2, "height": 2, "radius": 1.0}, TypeError, None),
        ("post_process_rgb", POST(exposure="1"), TypeError, None),
        ("alpha_composite_rgb", {"dst": image(1, 1), "overlay_rgba": bytearray(4), "width": 1, "height": 1}, TypeError,
         "argument 'overlay_rgba': 'bytearray' object cannot be converted to 'PyBytes'"),
        ("rasterize_textured_triangles", TRI(texture_rgb=memoryview(bytes(12))), TypeError,
         "argument 'texture_rgb': 'memoryview' object cannot be converted to 'PyBytes'"),
    ],
)
def test_conversion_errors(name, kwargs, exc, message):
    with pytest.raises(exc) as err:
        getattr(_core, name)(**kwargs)
    if message is not None:
        assert str(err.value) == message


def test_call_parsing_messages():
    with pytest.raises(TypeError, match=r"^rasterize_lines\(\) takes from 8 to 9 positional arguments but 10 were given$"):
        _core.rasterize_lines(*LINE().values(), 1, 2)
    with pytest.raises(TypeError, match=r"^box_blur_rgb\(\) missing 1 required positional argument: 'radius'$"):
        _core.box_blur_rgb(image(1, 1), 1, 1)


def test_real_parameters_accept_ints_and_overflow_to_infinity():
    buf = image(4, 4, fill=200)
    _core.post_process_rgb(buf, 4, 4, 1, 1, 0, 1e300, 1)  # exposure becomes +inf: v / (v + 1) is NaN -> 0
    assert buf == image(4, 4)
