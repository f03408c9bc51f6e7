"""A plain-Python transcription of the fluid shading kernels in exact f32 arithmetic.

Slow and written for clarity: every operation is rounded to f32 on its own, in the
groupings the kernels use, so on small inputs its results must equal the native kernels'
bit for bit. Buffers are lists of floats (f32 values); images are row-major, 3 per pixel.
"""

import math

import f32
from f32 import add, div, expf, fmax, mul, powf, sqrt, sub

F = f32.f32
PI = F(math.pi)


def fmin(a, b):
    if math.isnan(a):
        return b
    if math.isnan(b):
        return a
    return min(a, b)


def clamp(v, lo, hi):
    """Two comparisons: NaN passes through."""
    if v < lo:
        v = lo
    if v > hi:
        v = hi
    return v


def saturate(v, lo, hi):
    """Float to integer: truncation toward zero, saturating, NaN -> 0."""
    if math.isnan(v):
        return 0
    if v <= lo:
        return lo
    if v >= hi:
        return hi
    return int(v)


def floor_i32(v):
    return saturate(math.floor(v) if math.isfinite(v) else v, -(2**31), 2**31 - 1)


def ceil_int(v):
    return saturate(math.ceil(v) if math.isfinite(v) else v, -(2**63), 2**63 - 1)


def floor_int(v):
    return saturate(math.floor(v) if math.isfinite(v) else v, -(2**63), 2**63 - 1)


def index(v):
    """Truncation to a non-negative index (negative and NaN give 0)."""
    return saturate(v, 0, 2**64 - 1)


# --- splat and screen sampling ---------------------------------------------------------


def splat(pos, w, nx, ny, ox, oy, r, cs):
    grid = [0.0] * (nx * ny)
    if not w or r <= 0 or cs <= 0:
        return grid
    r2 = mul(r, r)
    k = div(4.0, mul(mul(mul(r2, r2), mul(r2, r2)), PI))
    inv = div(1.0, cs)
    reach = floor_i32(math.ceil(mul(inv, r))) + 1
    for i, wi in enumerate(w):
        px, py = pos[2 * i], pos[2 * i + 1]
        cx = floor_i32(mul(inv, sub(px, ox)))
        cy = floor_i32(mul(inv, sub(py, oy)))
        for row in range(max(cy - reach, 0), min(ny - 1, cy + reach) + 1):
            for col in range(max(cx - reach, 0), min(nx - 1, cx + reach) + 1):
                dy = sub(add(mul(add(row, 0.5), cs), oy), py)
                dx = sub(add(mul(add(col, 0.5), cs), ox), px)
                d2 = add(mul(dy, dy), mul(dx, dx))
                if d2 < r2:
                    t = sub(r2, d2)
                    j = row * nx + col
                    grid[j] = add(mul(wi, mul(t, mul(t, mul(k, t)))), grid[j])
    return grid


def axis(p, w0, w1, pixels, g0, cs, cells):
    step = div(sub(w1, w0), float(max(pixels, 1)))
    world = add(w0, mul(add(float(p), 0.5), step))
    f = add(mul(div(1.0, cs), sub(world, g0)), -0.5)
    i = min(max(floor_i32(f), 0), cells - 2)
    return i, sub(f, float(i))


def blend(q00, q01, q10, q11, tx, ty):
    a = mul(sub(1.0, ty), mul(sub(1.0, tx), q00))
    b = mul(sub(1.0, ty), mul(tx, q01))
    c = mul(ty, mul(sub(1.0, tx), q10))
    d = mul(ty, mul(tx, q11))
    return add(add(add(a, b), c), d)


def sample_screen(grid_fn, g, s):
    """grid_fn(c, r) -> corner value; g = (nx, ny, gx0, gy0, cs); s = (wx0, wy0, wx1, wy1, W, H)."""
    nx, ny, gx0, gy0, cs = g
    wx0, wy0, wx1, wy1, width, height = s
    out = []
    for y in range(height):
        r0, ty = axis(y, wy0, wy1, height, gy0, cs, ny)
        for x in range(width):
            c0, tx = axis(x, wx0, wx1, width, gx0, cs, nx)
            out.append(blend(grid_fn(c0, r0), grid_fn(c0 + 1, r0), grid_fn(c0, r0 + 1),
                             grid_fn(c0 + 1, r0 + 1), tx, ty))
    return out


def speed_screen(sp, den, g, s):
    nx = g[0]
    eps = F(1e-3)
    return sample_screen(lambda c, r: div(sp[r * nx + c], add(den[r * nx + c], eps)), g, s)


def central(plane, x, y, width, height):
    gx = mul(sub(plane[y * width + x + 1], plane[y * width + x - 1]), 0.5) if 0 < x < width - 1 else 0.0
    gy = mul(sub(plane[(y + 1) * width + x], plane[(y - 1) * width + x]), 0.5) if 0 < y < height - 1 else 0.0
    return gx, gy


def normal(gx, gy):
    g = sqrt(add(mul(gx, gx), mul(gy, gy)))
    if g > F(1e-9):
        return div(-gx, g), div(-gy, g)
    return 0.0, 0.0


def base_shade(den, g, s, iso, softness, lambert, ldx, ldy, core, halo):
    nx = g[0]
    width, height = s[4], s[5]
    d = sample_screen(lambda c, r: den[r * nx + c], g, s)
    lo = mul(fmax(sub(1.0, mul(softness, 0.5)), F(0.05)), iso)
    band = fmax(sub(mul(add(mul(softness, 0.5), 1.0), iso), lo), F(1e-9))
    rim_s2 = fmax(mul(mul(iso, 0.25), mul(iso, 0.25)), F(1e-9))
    alpha, rim = [], []
    for v in d:
        t = div(sub(v, lo), band)
        if t < 0:
            t = 0.0
        if t > 1:
            t = 1.0
        alpha.append(mul(mul(t, t), sub(3.0, add(t, t))))
        rim.append(expf(div(-mul(sub(v, iso), sub(v, iso)), rim_s2)))
    diff = [sub(halo[c], core[c]) for c in range(3)]
    gxs, gys, nxs, nys, col = [], [], [], [], []
    for y in range(height):
        for x in range(width):
            gx, gy = central(d, x, y, width, height)
            n = normal(gx, gy)
            shade = 1.0
            if lambert > 0:
                dot = add(mul(n[0], ldx), mul(n[1], ldy))
                lv = 0.0 if dot > 0 else -dot
                if lv > 1:
                    lv = 1.0
                shade = add(mul(lambert, lv), 1.0)
            rw = mul(rim[y * width + x], F(0.4))
            col += [add(mul(rw, diff[c]), mul(shade, core[c])) for c in range(3)]
            gxs.append(gx)
            gys.append(gy)
            nxs.append(n[0])
            nys.append(n[1])
    return dict(col=col, d=d, alpha=alpha, gx=gxs, gy=gys, nx=nxs, ny=nys, rim=rim)


# --- isolines --------------------------------------------------------------------------

EDGE_TABLE = [[], [(3, 0)], [(0, 1)], [(3, 1)], [(1, 2)], [(3, 0), (1, 2)], [(0, 2)], [(3, 2)],
              [(2, 3)], [(0, 2)], [(0, 1), (2, 3)], [(1, 2)], [(3, 1)], [(0, 1)], [(0, 3)], []]


def isolines(den, nx, ny, iso, ox, oy, cs):
    if nx < 2 or ny < 2 or len(den) < nx * ny:
        return []
    codes = []
    for y in range(ny - 1):
        for x in range(nx - 1):
            corners = [den[y * nx + x], den[y * nx + x + 1], den[(y + 1) * nx + x + 1], den[(y + 1) * nx + x]]
            codes.append(sum(1 << b for b in range(4) if corners[b] >= iso))

    def t_of(a, b):
        return 0.5 if abs(sub(a, b)) < F(1e-9) else div(sub(iso, a), sub(b, a))

    def point(x, y, e):
        x0 = add(mul(cs, float(x)), ox)
        y0 = add(mul(cs, float(y)), oy)
        x1, y1 = add(x0, cs), add(y0, cs)
        d = [den[y * nx + x], den[y * nx + x + 1], den[(y + 1) * nx + x + 1], den[(y + 1) * nx + x]]
        if e == 0:
            return [add(x0, mul(t_of(d[0], d[1]), cs)), y0]
        if e == 1:
            return [x1, add(y0, mul(t_of(d[1], d[2]), cs))]
        if e == 2:
            return [sub(x1, mul(t_of(d[2], d[3]), cs)), y1]
        return [x0, sub(y1, mul(t_of(d[3], d[0]), cs))]

    out = []
    for case in range(16):
        for a, b in EDGE_TABLE[case]:
            for i, code in enumerate(codes):
                if code == case:
                    x, y = i % (nx - 1), i // (nx - 1)
                    out += point(x, y, a) + point(x, y, b)
    return out


# --- lighting --------------------------------------------------------------------------


def godrays(hdr, den, width, height, iso, ldx, ldy, steps, step_px, strength):
    if strength <= 0:
        return hdr
    hdr = list(hdr)
    n = max(steps, 1)
    sdx, sdy = -mul(ldx, step_px), -mul(ldy, step_px)
    iso_inv = div(1.0, fmax(iso, F(1e-9)))
    scale = div(strength, float(n))
    xmax, ymax = sub(float(width), F(1.0001)), sub(float(height), F(1.0001))
    for y in range(height):
        for x in range(width):
            accum = 0.0
            for k in range(1, n + 1):
                px = clamp(add(mul(sdx, float(k)), float(x)), 0.0, xmax)
                py = clamp(add(mul(sdy, float(k)), float(y)), 0.0, ymax)
                s = den[index(py) * width + index(px)]
                accum = add(accum, mul(div(1.0, float(k)), mul(iso_inv, fmax(sub(s, iso), 0.0))))
            nearby = clamp(mul(mul(den[y * width + x], iso_inv), F(0.7)), 0.0, 1.0)
            a = mul(mul(mul(accum, scale), nearby), 60.0)
            for c in range(3):
                j = 3 * (y * width + x) + c
                hdr[j] = clamp(add(a, hdr[j]), 0.0, 4095.0)
    return hdr


def specular(hdr, den, width, height, iso, ldx, ldy, tint, strength):
    if strength <= 0:
        return hdr
    hdr = list(hdr)
    s2 = fmax(mul(mul(iso, 0.25), mul(iso, 0.25)), F(1e-9))
    amp = mul(strength, 2.5)
    for y in range(height):
        for x in range(width):
            n = normal(*central(den, x, y, width, height))
            dot = add(mul(n[0], ldx), mul(n[1], ldy))
            sd = 0.0 if dot > 0 else -dot
            if sd > 1:
                sd = 1.0
            p = mul(sd, sd)
            p = mul(p, p)
            sd8 = mul(p, p)
            d = den[y * width + x]
            rim = expf(div(-mul(sub(d, iso), sub(d, iso)), s2))
            q = mul(amp, mul(rim, sd8))
            for c in range(3):
                j = 3 * (y * width + x) + c
                hdr[j] = add(hdr[j], mul(tint[c], q))
    return hdr


def refraction(src, den, width, height, d_max, strength):
    k = mul(strength, div(1.0, fmax(d_max, F(1e-9))))
    out = []
    for y in range(height):
        for x in range(width):
            gx, gy = central(den, x, y, width, height)
            dx = clamp(mul(gx, k), -3.0, 3.0)
            dy = clamp(mul(gy, k), -3.0, 3.0)
            xi = index(clamp(add(dx, float(x)), 0.0, float(width - 1)))
            yi = index(clamp(add(dy, float(y)), 0.0, float(height - 1)))
            out += src[3 * (yi * width + xi):3 * (yi * width + xi) + 3]
    return out


def foam(hdr, speed, width, height, v_ref, strength):
    if strength <= 0:
        return hdr
    hdr = list(hdr)
    inv_v = div(1.0, fmax(v_ref, F(1e-9)))
    for i in range(width * height):
        u = clamp(mul(speed[i], inv_v), 0.0, 1.0)
        w = mul(strength, mul(mul(u, u), sub(3.0, add(u, u))))
        for c in range(3):
            hdr[3 * i + c] = add(mul(sub(1.0, w), hdr[3 * i + c]), mul(w, 800.0))
    return hdr


# --- compositing -----------------------------------------------------------------------


def over(c, a, p):
    return add(mul(c, a), mul(sub(1.0, a), p))


def composite(hdr, col, alpha):
    return [add(mul(sub(1.0, alpha[i // 3]), hdr[i]), mul(alpha[i // 3], col[i])) for i in range(len(hdr))]


def pixel_box(lo_x, hi_x, lo_y, hi_y, width, height):
    return (max(floor_int(lo_x), 0), min(ceil_int(hi_x), width - 1),
            max(floor_int(lo_y), 0), min(ceil_int(hi_y), height - 1))


def droplets(hdr, xy0, xy1, head, head_col, halo_col, alpha, tail_alpha, width, height, head_radius):
    hdr = list(hdr)
    radius = fmax(head_radius, 0.5)
    for i, a in enumerate(alpha):
        if a <= 0:
            continue
        p0x, p0y, p1x, p1y = xy0[2 * i], xy0[2 * i + 1], xy1[2 * i], xy1[2 * i + 1]
        dx, dy = sub(p1x, p0x), sub(p1y, p0y)
        l2 = add(mul(dx, dx), mul(dy, dy))
        if sqrt(l2) > 0.5:
            bx0, bx1, by0, by1 = pixel_box(sub(fmin(p0x, p1x), F(1.2)), add(fmax(p0x, p1x), F(1.2)),
                                           sub(fmin(p0y, p1y), F(1.2)), add(fmax(p0y, p1y), F(1.2)), width, height)
            if bx0 < bx1 and by0 < by1:
                for y in range(by0, by1 + 1):
                    for x in range(bx0, bx1 + 1):
                        t = clamp(div(add(mul(dy, sub(y, p0y)), mul(dx, sub(x, p0x))), add(l2, F(1e-9))), 0.0, 1.0)
                        cx, cy = add(p0x, mul(dx, t)), add(p0y, mul(dy, t))
                        dist = sqrt(add(mul(sub(x, cx), sub(x, cx)), mul(sub(y, cy), sub(y, cy))))
                        w_d = clamp(add(mul(dist, F(-0.8333333)), 1.0), 0.0, 1.0)
                        w_t = clamp(sub(1.0, t), 0.0, 1.0)
                        weight = mul(mul(tail_alpha, a), mul(w_t, w_d))
                        if weight > 0:
                            j = 3 * (y * width + x)
                            for c in range(3):
                                hdr[j + c] = over(halo_col[3 * i + c], weight, hdr[j + c])
        hx, hy = head[2 * i], head[2 * i + 1]
        bx0, bx1, by0, by1 = pixel_box(sub(hx, radius), add(radius, hx), sub(hy, radius), add(radius, hy),
                                       width, height)
        if not (bx0 < bx1 and by0 < by1):
            continue
        for y in range(by0, by1 + 1):
            for x in range(bx0, bx1 + 1):
                dist = sqrt(add(mul(sub(y, hy), sub(y, hy)), mul(sub(x, hx), sub(x, hx))))
                w = clamp(add(mul(sub(dist, sub(radius, 1.0)), F(-0.71428573)), 1.0), 0.0, 1.0)
                weight = mul(a, w)
                if weight > 0:
                    j = 3 * (y * width + x)
                    for c in range(3):
                        hdr[j + c] = over(head_col[3 * i + c], weight, hdr[j + c])
    return hdr


def lines(hdr, xa, ya, xb, yb, color, width, height, thickness):
    hdr = list(hdr)
    r = fmax(thickness, 0.5)
    for i in range(len(xa)):
        ax, ay, bx, by = xa[i], ya[i], xb[i], yb[i]
        dx, dy = sub(bx, ax), sub(by, ay)
        l2 = add(add(mul(dx, dx), mul(dy, dy)), F(1e-9))
        x0, x1, y0, y1 = pixel_box(sub(fmin(ax, bx), r), add(r, fmax(ax, bx)), sub(fmin(ay, by), r),
                                   add(r, fmax(ay, by)), width, height)
        if not (x0 < x1 and y0 < y1):
            continue
        for y in range(y0, y1 + 1):
            for x in range(x0, x1 + 1):
                t = clamp(div(add(mul(dy, sub(y, ay)), mul(dx, sub(x, ax))), l2), 0.0, 1.0)
                cx, cy = add(ax, mul(dx, t)), add(ay, mul(dy, t))
                dist = sqrt(add(mul(sub(x, cx), sub(x, cx)), mul(sub(y, cy), sub(y, cy))))
                cover = clamp(add(mul(sub(dist, sub(r, 1.0)), F(-0.6666667)), 1.0), 0.0, 1.0)
                if cover > 0:
                    j = 3 * (y * width + x)
                    for c in range(3):
                        hdr[j + c] = over(color[c], cover, hdr[j + c])
    return hdr


def tone_map(hdr, exposure, gamma):
    g = div(1.0, fmax(gamma, F(1e-9)))
    out = bytearray()
    for v in hdr:
        x = mul(exposure, mul(F(0.003921569), v))
        if not math.isfinite(x):
            x = 1.0 if x > 0 else 0.0
        y = clamp(div(x, add(x, 1.0)), 0.0, 1.0)
        w = clamp(mul(powf(y, g), 255.0), 0.0, 255.0)
        out.append(min(saturate(w, -(2**31), 2**31 - 1), 255))
    return bytes(out)
