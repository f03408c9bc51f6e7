"""Renderer.render_to_rgba end to end (scene in, a list of width * height * 4 ints out) at
640x480, 1920x1080 and 3840x2160, beside two floors measured in the same run: a plain copy
of a frame of the same size (bytes(bytearray)), and turning a frame of bytes into the same
list of ints (list(bytes)), which every caller of a list-returning API pays.

Run: PYTHONPATH=python .venv/bin/python bench/render_python.py
Reports ns per pixel (best of the repeats) and the ratios.
"""

import timeit

from quorix_engine import _core

SIZES = [(640, 480), (1920, 1080), (3840, 2160)]


def best_ns_per_pixel(fn, pixels, number, repeat):
    return min(timeit.repeat(fn, number=number, repeat=repeat)) / number / pixels * 1e9


def main(repeat=5):
    scene = _core.render.RenderScene()
    scene.set_clear_colour((0.25, 0.5, 0.75, 1.0))
    print(f"{'size':>10} {'render_to_rgba':>15} {'bytes copy':>11} {'list(bytes)':>12} {'vs copy':>8} {'vs list':>8}")
    for w, h in SIZES:
        pixels = w * h
        renderer = _core.render.Renderer(w, h)
        renderer.render_to_rgba(scene)  # pipelines and the read-back buffer
        frame = bytearray(bytes(renderer.render_to_rgba(scene)))
        number = max(1, 3_000_000 // pixels)
        render = best_ns_per_pixel(lambda: renderer.render_to_rgba(scene), pixels, number, repeat)
        copy = best_ns_per_pixel(lambda: bytes(frame), pixels, number * 10, repeat)
        to_list = best_ns_per_pixel(lambda: list(frame), pixels, number, repeat)
        print(f"{w}x{h:<5} {render:15.3f} {copy:11.3f} {to_list:12.3f} {render / copy:8.1f} {render / to_list:8.2f}")


if __name__ == "__main__":
    main()
