"""Fluid shading passes against the numpy code a user would otherwise write.

Run in the project environment after scripts/build.sh:
    PYTHONPATH=python .venv/bin/python bench/shading_numpy.py

Both sides run the same algorithm in f32 on the same inputs (a screen density and speed
of a fluid pool, a sky-coloured HDR image); reported are ns per pixel and the ratio
numpy / native. Native timings include the Python call; the pool may use every core.
"""

import timeit

import numpy as np

from quorix_engine import _core


def scene(w, h):
    rng = np.random.default_rng(5)
    y, x = np.mgrid[0:h, 0:w].astype(np.float32)
    surface = (0.55 + 0.08 * np.sin(x / w * 9.0)) * h
    density = np.clip((y - surface) / (0.05 * h), 0.0, 1.0).astype(np.float32) * np.float32(4.0)
    density += rng.random((h, w), dtype=np.float32) * np.float32(0.2)
    speed = (density * rng.random((h, w), dtype=np.float32)).astype(np.float32)
    hdr = np.empty((h, w, 3), np.float32)
    hdr[..., 0] = 30 + 50 * y / h
    hdr[..., 1] = 50 + 70 * y / h
    hdr[..., 2] = 110 + 50 * y / h
    hdr += rng.random((h, w, 3), dtype=np.float32) * np.float32(8.0)  # film grain: no flat runs
    col = np.empty_like(hdr)
    col[...] = (20.0, 80.0, 170.0)
    alpha = np.clip(density / 4.0, 0.0, 1.0).astype(np.float32)
    return density, speed, hdr, col, alpha


def np_composite(hdr, col, alpha):
    a = alpha[..., None]
    return (np.float32(1.0) - a) * hdr + a * col


def np_foam(hdr, speed, v_ref, strength):
    u = np.clip(speed * np.float32(1.0 / max(v_ref, 1e-9)), 0.0, 1.0)
    w = (np.float32(strength) * ((u * u) * (np.float32(3.0) - (u + u))))[..., None]
    return (np.float32(1.0) - w) * hdr + w * np.float32(800.0)


def np_tone_map(hdr, exposure, gamma):
    x = np.float32(exposure) * (np.float32(0.003921569) * hdr)
    x = np.where(np.isfinite(x), x, (x > 0).astype(np.float32))
    y = np.clip(x / (x + np.float32(1.0)), 0.0, 1.0)
    z = np.power(y, np.float32(1.0 / max(gamma, 1e-9)))
    return np.clip(z * np.float32(255.0), 0.0, 255.0).astype(np.uint8)


def np_godrays(hdr, density, iso, ldx, ldy, steps, step_px, strength):
    h, w = density.shape
    ys, xs = np.mgrid[0:h, 0:w].astype(np.float32)
    sdx, sdy = np.float32(-(ldx * step_px)), np.float32(-(ldy * step_px))
    iso_inv = np.float32(1.0 / max(iso, 1e-9))
    accum = np.zeros((h, w), np.float32)
    for k in range(1, steps + 1):
        px = np.clip(sdx * np.float32(k) + xs, 0.0, np.float32(w - 1.0001)).astype(np.int64)
        py = np.clip(sdy * np.float32(k) + ys, 0.0, np.float32(h - 1.0001)).astype(np.int64)
        s = density[py, px]
        accum += np.float32(1.0 / k) * (iso_inv * np.maximum(s - np.float32(iso), 0.0))
    nearby = np.clip(density * iso_inv * np.float32(0.7), 0.0, 1.0)
    add = ((accum * np.float32(strength / steps)) * nearby * np.float32(60.0))[..., None]
    return np.clip(add + hdr, 0.0, 4095.0)


def best(call, number):
    return min(timeit.repeat(call, number=number, repeat=5)) / number


def main():
    for w, h in ((1280, 720), (1920, 1080)):
        density, speed, hdr, col, alpha = scene(w, h)
        d_b, s_b, col_b, a_b, hdr_b = (density.tobytes(), speed.tobytes(), col.tobytes(), alpha.tobytes(),
                                       hdr.tobytes())
        work = bytearray(hdr_b)
        out = bytearray(3 * w * h)
        cases = {
            "alpha composite": (lambda: _core.alpha_composite_hdr_rs(work, col_b, a_b, w, h),
                                lambda: np_composite(hdr, col, alpha)),
            "foam": (lambda: _core.turbulence_foam_rs(work, s_b, w, h, 2.0, 0.5),
                     lambda: np_foam(hdr, speed, 2.0, 0.5)),
            "tone map": (lambda: _core.post_process_hdr_rs(hdr_b, out, w, h, 1.1, 2.2),
                         lambda: np_tone_map(hdr, 1.1, 2.2)),
            "godrays, 16 steps": (lambda: _core.godrays_rs(work, d_b, w, h, 2.0, 0.35, 0.94, 16, 4.0, 0.6),
                                  lambda: np_godrays(hdr, density, 2.0, 0.35, 0.94, 16, 4.0, 0.6)),
        }
        print(f"{w} x {h}")
        for label, (native, numpy_version) in cases.items():
            t_native = best(native, 5)
            t_numpy = best(numpy_version, 2)
            px = w * h
            print(f"  {label:20s} native {t_native / px * 1e9:7.2f} ns/px   numpy {t_numpy / px * 1e9:7.2f} ns/px"
                  f"   numpy/native {t_numpy / t_native:6.1f}x")


if __name__ == "__main__":
    main()
