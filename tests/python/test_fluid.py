"""Particle fluid kernels from Python: the fused step against the standalone kernels, the
order of checks and their messages, and bad inputs."""

import array
import os
import random
import struct

import pytest

import f32
from quorix_engine import InternalFailure, _core

PI = f32.f32(3.1415927)


def fbytes(values):
    return array.array("f", values).tobytes()


def ibytes(values, code="q"):
    return array.array(code, values).tobytes()


def floats_of(buf):
    return array.array("f", bytes(buf)).tolist()


def pairs_of(table):
    i_idx, j_idx = (array.array("q", t).tolist() for t in table)
    return list(zip(i_idx, j_idx))


def misaligned(data):
    """A bytearray whose storage starts one byte past an aligned address."""
    raw = bytearray(b"\x00" + bytes(data))
    del raw[:1]
    return raw


def nan_min(a, b):
    return a if (a <= b or b != b) else b


def nan_max(a, b):
    return a if (a >= b or b != b) else b


# --- the fused step against the standalone kernels ---------------------------------------

def material_table(values, code):
    """Materials 0 (water), 1 (sand) and 2 (ice, melting into 300, which the low 8 bits store as
    44); material 44 behaves as water, the ids between are unused."""
    entries = list(values) + [values[0]] * (45 - len(values))
    return array.array(code, entries).tobytes()


MATERIALS = dict(
    is_granular=material_table([0, 1, 1], "B"),
    mu=material_table([0.0, 0.6, 0.3], "f"),
    cond=material_table([0.6, 0.3, 2.0], "f"),
    ambient=material_table([20.0, 20.0, 20.0], "f"),
    melt_t=material_table([1000.0, 1000.0, 5.0], "f"),
    freeze_t=material_table([5.0, -1000.0, -1000.0], "f"),
    melt_to=material_table([-1, -1, 300], "i"),
    freeze_to=material_table([2, -1, -1], "i"),
)

PARAMS = dict(
    sub_dt=1.0 / 120.0, gravity_x=0.5, gravity_y=9.81, eps=1e-6, max_velocity=3.0, floor_y=5.0,
    wall_x_min=0.6, wall_x_max=9.0, ceiling_y=0.0, h=1.0, rho0=5.0, relax=0.5, k_corr=0.001,
    n_corr=4.0, dq_w=0.2, cohesion_on=True, visc=0.05, xsph_on=True, density_floor=0.0,
    granular_enabled=True, contact_radius=0.6, tan_eps=1e-5, dt_scale=1.0,
    normal_proxy_floor_factor=0.1, thermal_enabled=True, diffusion_rate=20.0, ambient_rate=0.5,
)


def make_state(nx=10, ny=7, seed=3):
    rng = random.Random(seed)
    pos, vel, temp, mat, mass = [], [], [], [], []
    for y in range(ny):
        for x in range(nx):
            pos += [f32.f32(1.0 + 0.5 * x + rng.uniform(-0.05, 0.05)),
                    f32.f32(1.2 + 0.5 * y + rng.uniform(-0.05, 0.05))]
            vel += [f32.f32(rng.uniform(-1, 1)), f32.f32(rng.uniform(-1, 1))]
            temp.append(f32.f32(rng.uniform(0.0, 12.0)))
            mat.append(rng.randrange(3))
            mass.append(f32.f32(rng.choice([1.0, 1.25, 1.5])))
    n = nx * ny
    return dict(
        pos=bytearray(fbytes(pos)), prev=bytearray(4 * 2 * n), vel=bytearray(fbytes(vel)),
        temperature=bytearray(fbytes(temp)), material=bytearray(mat), mass=fbytes(mass),
        inv_mass=fbytes([f32.div(1.0, m) for m in mass]), n=n,
    )


def fused(s, substeps, iters, **overrides):
    p = dict(PARAMS, **overrides)
    m = MATERIALS
    return _core.pbf_step_full(
        s["pos"], s["prev"], s["vel"], s["temperature"], s["material"], s["mass"], s["inv_mass"],
        m["is_granular"], m["mu"], m["cond"], m["ambient"], m["melt_t"], m["freeze_t"], m["melt_to"],
        m["freeze_to"], s["n"], substeps, iters, p["sub_dt"], p["gravity_x"], p["gravity_y"], p["eps"],
        p["max_velocity"], p["floor_y"], p["wall_x_min"], p["wall_x_max"], p["ceiling_y"], p["h"], p["rho0"],
        p["relax"], p["k_corr"], p["n_corr"], p["dq_w"], p["cohesion_on"], p["visc"], p["xsph_on"],
        p["density_floor"], p["granular_enabled"], p["contact_radius"], p["tan_eps"], p["dt_scale"],
        p["normal_proxy_floor_factor"], p["thermal_enabled"], p["diffusion_rate"], p["ambient_rate"])


def clamp(pos_buf, p):
    v = memoryview(pos_buf).cast("f")
    for k in range(0, len(v), 2):
        x, y = v[k], v[k + 1]
        if y > p["floor_y"]:
            y = p["floor_y"]
        if p["ceiling_y"] > y:
            y = p["ceiling_y"]
        if p["wall_x_min"] > x:
            x = p["wall_x_min"]
        if x > p["wall_x_max"]:
            x = p["wall_x_max"]
        v[k], v[k + 1] = x, y
    v.release()


def staged(s, substeps, iters, **overrides):
    """The same frame as the Python driver would run it with the standalone kernels; the
    prediction, clamp, velocity estimate, XSPH and speed limit are written here in exact f32."""
    p = {k: (f32.f32(v) if isinstance(v, float) else v) for k, v in dict(PARAMS, **overrides).items()}
    m = MATERIALS
    n, dt = s["n"], p["sub_dt"]
    gx, gy, inv_dt = f32.mul(dt, p["gravity_x"]), f32.mul(dt, p["gravity_y"]), f32.div(1.0, dt)
    h2 = f32.mul(p["h"], p["h"])
    h4 = f32.mul(h2, h2)
    poly6 = f32.div(4.0, f32.mul(f32.mul(h4, h4), PI))
    inv_rho0 = f32.div(1.0, nan_max(p["rho0"], p["eps"]))
    mass = array.array("f", s["mass"])
    changes = 0
    for _ in range(substeps):
        s["prev"][:] = s["pos"]
        pos, vel = memoryview(s["pos"]).cast("f"), memoryview(s["vel"]).cast("f")
        for k in range(0, 2 * n, 2):
            vel[k], vel[k + 1] = f32.add(vel[k], gx), f32.add(vel[k + 1], gy)
            pos[k] = f32.add(pos[k], f32.mul(dt, vel[k]))
            pos[k + 1] = f32.add(pos[k + 1], f32.mul(dt, vel[k + 1]))
        pos.release()
        vel.release()
        clamp(s["pos"], p)
        i_idx, j_idx = _core.build_neighbour_table(bytes(s["pos"]), p["h"], n)
        if i_idx:
            for _ in range(iters):
                _core.pbf_iter(s["pos"], s["mass"], i_idx, j_idx, p["h"], p["rho0"], p["relax"], p["eps"],
                               p["density_floor"], p["cohesion_on"], p["k_corr"], p["n_corr"], p["dq_w"])
                clamp(s["pos"], p)
            if p["granular_enabled"]:
                _core.friction_pass_rs(s["pos"], bytes(s["prev"]), s["inv_mass"], bytes(s["material"]),
                                       m["is_granular"], m["mu"], i_idx, j_idx, p["contact_radius"], p["eps"],
                                       p["tan_eps"], p["dt_scale"], p["normal_proxy_floor_factor"])
            clamp(s["pos"], p)
            if p["thermal_enabled"]:
                changes += _core.thermal_step_rs(
                    s["temperature"], s["material"], s["mass"], i_idx, j_idx, m["cond"], m["ambient"],
                    m["melt_t"], m["freeze_t"], m["melt_to"], m["freeze_to"], dt, p["diffusion_rate"],
                    p["ambient_rate"])
        pos, prev = floats_of(s["pos"]), floats_of(s["prev"])
        vt = [f32.mul(inv_dt, f32.sub(a, b)) for a, b in zip(pos, prev)]
        if p["xsph_on"] and p["visc"] > 0 and i_idx:
            acc = [0.0] * (2 * n)
            for i, j in zip(array.array("q", i_idx), array.array("q", j_idx)):
                dx, dy = f32.sub(pos[2 * i], pos[2 * j]), f32.sub(pos[2 * i + 1], pos[2 * j + 1])
                r2 = f32.add(f32.mul(dx, dx), f32.mul(dy, dy))
                if r2 >= h2:
                    continue
                t = f32.sub(h2, r2)
                w = f32.mul(f32.mul(f32.mul(poly6, t), t), t)
                c = f32.mul(w, f32.mul(inv_rho0, mass[j]))
                for d in (0, 1):
                    acc[2 * i + d] = f32.add(f32.mul(c, f32.sub(vt[2 * j + d], vt[2 * i + d])), acc[2 * i + d])
            vt = [f32.add(v, f32.mul(p["visc"], a)) for v, a in zip(vt, acc)]
        out = []
        for k in range(0, 2 * n, 2):
            vx, vy = vt[k], vt[k + 1]
            speed = f32.sqrt(f32.add(f32.mul(vx, vx), f32.mul(vy, vy)))
            f = nan_min(f32.div(p["max_velocity"], nan_max(speed, p["eps"])), 1.0) if speed > p["eps"] else 1.0
            out += [f32.mul(vx, f), f32.mul(vy, f)]
        s["vel"][:] = fbytes(out)
    return changes


STATE_KEYS = ("pos", "prev", "vel", "temperature", "material")


@pytest.mark.parametrize("overrides", [
    {},
    dict(cohesion_on=False, xsph_on=False, granular_enabled=False, thermal_enabled=False),
    dict(max_velocity=0.2, gravity_y=-30.0),  # limited speeds, particles pressed to the ceiling
], ids=["all stages", "bare", "walls and speed limit"])
def test_fused_step_equals_the_standalone_kernels(overrides):
    a, b = make_state(), make_state()
    changes = fused(a, 3, 3, **overrides)
    assert staged(b, 3, 3, **overrides) == changes
    for key in STATE_KEYS:
        assert a[key] == b[key], key
    assert a["pos"] != make_state()["pos"]


def test_fused_step_changes_phase_and_counts_particles():
    s = make_state()
    total = fused(s, 2, 2)
    assert total > 0
    # Melted ice (target 300) is stored as material 44.
    assert 44 not in make_state()["material"] and 44 in s["material"]
    assert isinstance(total, int)


# --- the standalone pair kernels against exact references ------------------------------

def random_cloud(seed, n=40, spread=2.5):
    rng = random.Random(seed)
    pos = [f32.f32(rng.uniform(-spread, spread)) for _ in range(2 * n)]
    pos[2:4] = pos[0:2]  # two coincident particles
    return pos


def reference_pbf_iter(pos, mass, i_idx, j_idx, h, rho0, relax, eps, density_floor, cohesion_on, k_corr, n_corr,
                       dq_w):
    h, rho0, relax, eps, density_floor, k_corr, n_corr, dq_w = map(
        f32.f32, (h, rho0, relax, eps, density_floor, k_corr, n_corr, dq_w))
    n = len(mass)
    inv_rho0 = f32.div(1.0, nan_max(rho0, eps))
    h2 = f32.mul(h, h)
    h4 = f32.mul(h2, h2)
    h8 = f32.mul(h4, h4)
    poly6 = f32.div(4.0, f32.mul(h8, PI))
    spiky = f32.div(-30.0, f32.mul(f32.mul(h, h4), PI))
    self_w = f32.mul(f32.mul(h2, h4), poly6)
    terms = []
    for i, j in zip(i_idx, j_idx):
        dx, dy = f32.sub(pos[2 * i], pos[2 * j]), f32.sub(pos[2 * i + 1], pos[2 * j + 1])
        r2 = f32.add(f32.mul(dx, dx), f32.mul(dy, dy))
        w = 0.0
        if 0 <= r2 < h2:
            t = f32.sub(h2, r2)
            w = f32.mul(f32.mul(f32.mul(poly6, t), t), t)
        g = 0.0
        r = f32.sqrt(r2)
        if r2 > 0 and r < h:
            g = f32.div(f32.mul(f32.sub(h, r), f32.mul(f32.sub(h, r), spiky)), nan_max(r, eps))
        terms.append((w, f32.mul(f32.mul(dx, g), inv_rho0), f32.mul(f32.mul(dy, g), inv_rho0)))
    rho = [f32.mul(self_w, m) for m in mass]  # f64 sums from here on (Python floats)
    sx, sy, q = [0.0] * n, [0.0] * n, [0.0] * n
    for (i, j), (w, gx, gy) in zip(zip(i_idx, j_idx), terms):
        rho[i] += f32.mul(w, mass[j])
        sx[i] += gx
        sy[i] += gy
        q[i] += f32.add(f32.mul(gx, gx), f32.mul(gy, gy))
    lam = []
    for k in range(n):
        c = nan_max(f32.sub(f32.mul(f32.f32(rho[k]), inv_rho0), 1.0), density_floor)
        denom = (q[k] + (sx[k] * sx[k] + sy[k] * sy[k])) + relax
        lam.append(f32.f32(-c / nan_max(denom, eps)))
    disp = [0.0] * (2 * n)
    for (i, j), (w, gx, gy) in zip(zip(i_idx, j_idx), terms):
        s = f32.add(lam[i], lam[j])
        if cohesion_on:
            ratio = nan_max(f32.div(w, nan_max(dq_w, eps)), 0.0)
            s = f32.sub(s, f32.mul(k_corr, f32.powf(ratio, n_corr)))
        disp[2 * i] += gx * s
        disp[2 * i + 1] += s * gy
    return [f32.add(p, f32.f32(d)) for p, d in zip(pos, disp)]


@pytest.mark.parametrize("cohesion_on, rho0, dq_w", [(True, 1.5, 0.3), (False, 1.5, 0.0), (True, 0.0, -1.0)])
def test_pbf_iter_matches_reference(cohesion_on, rho0, dq_w):
    pos = random_cloud(7)
    n = len(pos) // 2
    mass = [f32.f32(0.5 + (k % 4) * 0.25) for k in range(n)]
    i_idx, j_idx = (array.array("q", t) for t in _core.build_neighbour_table(fbytes(pos), 1.0, n))
    # A few extra entries: a repeated pair and a pair far beyond h.
    i_idx.extend([3, 3, 0])
    j_idx.extend([5, 5, n - 1])
    args = (1.0, rho0, 0.05, 1e-6, -0.3, cohesion_on, 0.2, 4.0, dq_w)
    buf = bytearray(fbytes(pos))
    _core.pbf_iter(buf, fbytes(mass), i_idx.tobytes(), j_idx.tobytes(), *args)
    expected = reference_pbf_iter(pos, mass, i_idx, j_idx, *args)
    assert buf == fbytes(expected)
    assert buf != fbytes(pos)


def reference_friction(pos, prev, inv_mass, material, granular, mu, i_idx, j_idx, cr, eps, tan_eps, dt_scale, floor):
    cr, eps, tan_eps, dt_scale, floor = map(f32.f32, (cr, eps, tan_eps, dt_scale, floor))
    pos = list(pos)
    cr2, eps2, tan2 = f32.mul(cr, cr), f32.mul(eps, eps), f32.mul(tan_eps, tan_eps)
    floor = f32.mul(cr, floor)
    for i, j in zip(i_idx, j_idx):
        if not i < j or not granular[material[i]] or not granular[material[j]]:
            continue
        xi, yi, xj, yj = pos[2 * i], pos[2 * i + 1], pos[2 * j], pos[2 * j + 1]
        dx, dy = f32.sub(xi, xj), f32.sub(yi, yj)
        d2 = f32.add(f32.mul(dx, dx), f32.mul(dy, dy))
        if d2 >= cr2 or d2 <= eps2:
            continue
        d = f32.sqrt(d2)
        k = f32.div(1.0, d)
        nx, ny = f32.mul(dx, k), f32.mul(dy, k)
        rx = f32.sub(f32.sub(xi, prev[2 * i]), f32.sub(xj, prev[2 * j]))
        ry = f32.sub(f32.sub(yi, prev[2 * i + 1]), f32.sub(yj, prev[2 * j + 1]))
        vn = f32.add(f32.mul(nx, rx), f32.mul(ny, ry))
        tx, ty = f32.sub(rx, f32.mul(nx, vn)), f32.sub(ry, f32.mul(ny, vn))
        t2 = f32.add(f32.mul(tx, tx), f32.mul(ty, ty))
        if t2 <= tan2:
            continue
        t = f32.sqrt(t2)
        pen = f32.sub(cr, d)
        m_u = f32.mul(f32.add(mu[material[i]], mu[material[j]]), 0.5)
        cap = f32.mul(f32.add(floor, pen), m_u)
        m = f32.mul(dt_scale, t if t < cap else cap)
        inv_t = f32.div(1.0, t)
        ux, uy = f32.mul(tx, inv_t), f32.mul(ty, inv_t)
        q = f32.div(1.0, nan_max(f32.add(inv_mass[i], inv_mass[j]), eps))
        fj, fi = f32.mul(f32.mul(m, inv_mass[j]), q), f32.mul(f32.mul(m, inv_mass[i]), q)
        pos[2 * i], pos[2 * i + 1] = f32.sub(xi, f32.mul(ux, fi)), f32.sub(yi, f32.mul(uy, fi))
        pos[2 * j], pos[2 * j + 1] = f32.add(xj, f32.mul(ux, fj)), f32.add(yj, f32.mul(uy, fj))
    return pos


def test_friction_matches_reference():
    rng = random.Random(11)
    pos = random_cloud(11, n=80, spread=1.0)
    n = len(pos) // 2
    prev = [f32.f32(p + rng.uniform(-0.05, 0.05)) for p in pos]
    inv_mass = [rng.choice([0.0, 0.5, 1.0, 2.0]) for _ in range(n)]
    material = [rng.randrange(3) for _ in range(n)]
    granular, mu = [1, 0, 1], [f32.f32(0.8), 0.0, f32.f32(0.05)]
    i_idx, j_idx = (array.array("q", t) for t in _core.build_neighbour_table(fbytes(pos), 0.5, n))
    args = (0.45, 1e-6, 1e-5, 0.9, 0.2)
    buf = bytearray(fbytes(pos))
    _core.friction_pass_rs(buf, fbytes(prev), fbytes(inv_mass), bytes(material), bytes(granular), fbytes(mu),
                           i_idx.tobytes(), j_idx.tobytes(), *args)
    expected = reference_friction(pos, prev, inv_mass, material, granular, mu, i_idx, j_idx, *args)
    assert buf == fbytes(expected)
    assert buf != fbytes(pos)


def reference_thermal(temp, material, mass, i_idx, j_idx, cond, ambient, melt_t, freeze_t, melt_to, freeze_to,
                      sub_dt, diffusion, ambient_rate):
    sub_dt, diffusion, ambient_rate = map(f32.f32, (sub_dt, diffusion, ambient_rate))
    temp, material = list(temp), list(material)
    guard = f32.f32(1e-9)
    if len(i_idx):
        t0 = list(temp)
        k_d = f32.mul(sub_dt, diffusion)
        for i, j in zip(i_idx, j_idx):
            ki, kj = cond[material[i]], cond[material[j]]
            if not (ki > 0 and kj > 0):
                continue
            kij = f32.div(f32.mul(f32.add(ki, ki), kj), nan_max(f32.add(ki, kj), guard))
            dt = f32.sub(t0[i], t0[j])
            q = f32.mul(k_d, f32.mul(kij, dt))
            ma, mb = nan_max(mass[i], guard), nan_max(mass[j], guard)
            q_max = f32.mul(dt, f32.div(1.0, f32.add(f32.div(1.0, ma), f32.div(1.0, mb))))
            q = nan_min(nan_max(q, 0.0), q_max) if q_max >= 0 else nan_max(nan_min(q, 0.0), q_max)
            temp[i] = f32.sub(temp[i], f32.div(q, ma))
            temp[j] = f32.add(temp[j], f32.div(q, mb))
    if sub_dt > 0 and ambient_rate > 0:
        a = f32.mul(sub_dt, ambient_rate)
        r = f32.div(1.0, f32.add(a, 1.0))
        temp = [f32.mul(r, f32.add(t, f32.mul(a, ambient[m]))) for t, m in zip(temp, material)]
    changes = 0
    for k, m in enumerate(material):
        if melt_to[m] >= 0 and temp[k] > melt_t[m]:
            material[k] = melt_to[m] & 0xFF
            changes += 1
        elif freeze_to[m] >= 0 and temp[k] < freeze_t[m]:
            material[k] = freeze_to[m] & 0xFF
            changes += 1
    return temp, material, changes


def test_thermal_matches_reference():
    rng = random.Random(5)
    pos = random_cloud(5, n=40, spread=1.5)
    n = len(pos) // 2
    temp = [f32.f32(rng.uniform(-20, 120)) for _ in range(n)]
    material = [rng.randrange(3) for _ in range(n)]
    mass = [rng.choice([0.0, 0.5, 1.0, 3.0]) for _ in range(n)]
    tables = ([f32.f32(0.6), 0.0, f32.f32(2.5)], [20.0, f32.f32(-5.0), 60.0], [100.0, 0.0, 40.0],
              [0.0, 0.0, -10.0], [258, -1, 0], [1, -1, -1])
    i_idx, j_idx = (array.array("q", t) for t in _core.build_neighbour_table(fbytes(pos), 0.6, n))
    temp_buf, mat_buf = bytearray(fbytes(temp)), bytearray(material)
    encoded = [fbytes(t) for t in tables[:4]] + [ibytes(t, "i") for t in tables[4:]]
    changes = _core.thermal_step_rs(temp_buf, mat_buf, fbytes(mass), i_idx.tobytes(), j_idx.tobytes(), *encoded,
                                    0.02, 30.0, 0.7)
    exp_temp, exp_mat, exp_changes = reference_thermal(temp, material, mass, i_idx, j_idx, *tables, 0.02, 30.0, 0.7)
    assert temp_buf == fbytes(exp_temp)
    assert list(mat_buf) == exp_mat
    assert changes == exp_changes > 0


# --- neighbour table ----------------------------------------------------------------------

def test_neighbour_table_pairs_and_order():
    h = 1.0
    below = struct.unpack("<f", struct.pack("<I", 0x3F7FFFFF))[0]  # the f32 just below 1
    assert pairs_of(_core.build_neighbour_table(fbytes([0, 0.5, below, 0.5]), h, 2)) == [(0, 1), (1, 0)]
    assert pairs_of(_core.build_neighbour_table(fbytes([0.25, 0.5, 1.25, 0.5]), h, 2)) == []
    # Particle 2 sits in cell (-1, 0): it is met before particle 1 of the own cell.
    table = _core.build_neighbour_table(fbytes([0.3, 0.5, 0.6, 0.5, -0.1, 0.5, 99, 99]), h, 3)
    assert pairs_of(table) == [(0, 2), (0, 1), (1, 2), (1, 0), (2, 0), (2, 1)]
    assert all(isinstance(t, bytes) for t in table)


@pytest.mark.parametrize("pos", [b"", b"\x00" * 3], ids=["empty", "ragged"])
def test_neighbour_table_n_zero_examines_nothing(pos):
    assert _core.build_neighbour_table(pos, 1.0, 0) == (b"", b"")


def test_neighbour_table_checks():
    with pytest.raises(InternalFailure):
        _core.build_neighbour_table(b"\x00" * 10, 1.0, 1)
    with pytest.raises(ValueError, match="^pos buffer too small$"):
        _core.build_neighbour_table(fbytes([0, 0, 1]), 1.0, 2)
    with pytest.raises(OverflowError):
        _core.build_neighbour_table(fbytes([0, 0]), 1.0, -1)
    with pytest.raises(TypeError, match="argument 'pos_bytes': 'bytearray' object cannot be converted to 'PyBytes'"):
        _core.build_neighbour_table(bytearray(8), 1.0, 0)


# --- pbf_iter on the lists build_neighbour_table handed out ----------------------------

def iterate_copies_and_own(n, seed, cohesion_on, iterations=3):
    """pbf_iter on the very lists the last build handed out (which it may take from the
    builder) and on copies of them (which it reads and checks): the same bytes."""
    rng = random.Random(seed)
    side = (n / 3.0) ** 0.5  # about ten neighbours each at h = 1
    coords = [rng.uniform(0, side) for _ in range(2 * n)]
    coords[0:2] = [-0.0, -1e9]  # a particle without pairs keeps its place, its -0.0 made +0.0
    pos = fbytes(coords)
    mass = fbytes([rng.uniform(0.5, 2.0) for _ in range(n)])
    i_idx, j_idx = _core.build_neighbour_table(pos, 1.0, n)
    copies = bytes(bytearray(i_idx)), bytes(bytearray(j_idx))
    args = pbf_args(cohesion_on=cohesion_on, rho0=3.0, density_floor=0.0)
    del args["pos_xy"], args["mass_bytes"], args["i_idx"], args["j_idx"]
    own, copied = bytearray(pos), bytearray(pos)
    for _ in range(iterations):
        _core.pbf_iter(own, mass, i_idx, j_idx, **args)
        _core.pbf_iter(copied, mass, *copies, **args)
    return bytes(own), bytes(copied), pos, mass, (i_idx, j_idx), copies, args


@pytest.mark.parametrize("n", [203, 30_001])
@pytest.mark.parametrize("cohesion_on", [False, True])
def test_pbf_iter_on_the_built_lists_equals_it_on_copies(n, cohesion_on):
    own, copied, pos, *_ = iterate_copies_and_own(n, n, cohesion_on)
    assert own == copied and own != pos
    assert floats_of(own)[0:2] == [0.0, -1e9] and struct.pack("<f", floats_of(own)[0]) == struct.pack("<f", 0.0)


def test_pbf_iter_on_older_lists_or_other_particles_reads_the_lists():
    # Lists of an earlier build, after the builder has gathered another table: the lists
    # answer, not the builder.
    _, copied, pos, mass, (i_idx, j_idx), copies, args = iterate_copies_and_own(500, 1, False, iterations=1)
    _core.build_neighbour_table(fbytes([0.0, 0.0, 0.5, 0.0]), 1.0, 2)
    again = bytearray(pos)
    _core.pbf_iter(again, mass, i_idx, j_idx, **args)
    assert bytes(again) == copied
    # The last lists with masses of fewer particles: checked against N as any lists are.
    i_idx, j_idx = _core.build_neighbour_table(pos, 1.0, 500)
    with pytest.raises(InternalFailure):
        _core.pbf_iter(bytearray(pos), mass[:4 * 400], i_idx, j_idx, **args)


def bytes_contents(b):
    """The buffer of a bytes object, writable: a test that changes it shows whether a call read
    the object at all. (The object's hash is never taken here.)"""
    import ctypes
    import sys
    return (ctypes.c_char * len(b)).from_address(id(b) + sys.getsizeof(b"") - 1)


def test_pbf_iter_takes_the_builders_table_for_its_own_lists():
    # Equal bytes alone cannot show which form answered. The last lists handed out are
    # corrupted in place (one partner index far past N): pbf_iter must still give the bytes of
    # the intact copies, as it works on the builder's own form of the table and never reads
    # them; once the builder has gathered another table, the same lists are read and refused.
    n = 400
    _, copied, pos, mass, _, copies, args = iterate_copies_and_own(n, 3, True, iterations=1)
    i_idx, j_idx = _core.build_neighbour_table(pos, 1.0, n)
    assert (i_idx, j_idx) == copies
    contents = bytes_contents(j_idx)
    contents[8:16] = struct.pack("<q", 10**9)
    try:
        own = bytearray(pos)
        try:
            _core.pbf_iter(own, mass, i_idx, j_idx, **args)
        except InternalFailure as e:
            pytest.fail(f"pbf_iter read the lists the builder handed out instead of its own table: {e}")
        assert bytes(own) == copied, "pbf_iter on its own lists differs from pbf_iter on intact copies"
        _core.build_neighbour_table(fbytes([0.0, 0.0, 0.5, 0.0]), 1.0, 2)
        with pytest.raises(InternalFailure):
            _core.pbf_iter(bytearray(pos), mass, i_idx, j_idx, **args)
    finally:
        contents[:] = copies[1]


def test_pbf_iter_on_another_thread_reads_the_lists():
    import threading
    _, copied, pos, mass, (i_idx, j_idx), _, args = iterate_copies_and_own(700, 2, True, iterations=1)
    i_idx, j_idx = _core.build_neighbour_table(pos, 1.0, 700)
    out = bytearray(pos)
    worker = threading.Thread(target=_core.pbf_iter, args=(out, mass, i_idx, j_idx), kwargs=args)
    worker.start()
    worker.join()
    assert bytes(out) == copied


# --- check order of the standalone kernels ---------------------------------------------

def pbf_args(**kw):
    args = dict(pos_xy=bytearray(fbytes([0, 0, 0.3, 0])), mass_bytes=fbytes([1, 1]), i_idx=ibytes([0, 1]),
                j_idx=ibytes([1, 0]), h=1.0, rho0=1.0, relax=0.01, eps=1e-6, density_floor=-0.5,
                cohesion_on=True, k_corr=0.1, n_corr=4.0, dq_w=0.3)
    args.update(kw)
    return args


@pytest.mark.parametrize("change, error, message", [
    (dict(mass_bytes=b"\x00" * 10), InternalFailure, None),
    (dict(i_idx=b"\x00" * 12), InternalFailure, None),
    # The index lengths are compared before the position buffer is looked at at all.
    (dict(j_idx=ibytes([1]), pos_xy=misaligned(b"\x00" * 3)), ValueError, "i_idx/j_idx length mismatch"),
    # Too short is reported before the buffer is reinterpreted, even when misaligned.
    (dict(pos_xy=misaligned(b"\x00" * 15)), ValueError, "pos buffer too small"),
    (dict(pos_xy=misaligned(b"\x00" * 16)), InternalFailure, None),
    (dict(pos_xy=bytearray(18)), InternalFailure, None),
    (dict(j_idx=ibytes([2, 0])), InternalFailure, None),
    (dict(i_idx=ibytes([0, -1])), InternalFailure, None),
    (dict(pos_xy=fbytes([0, 0, 0.3, 0])), TypeError,
     "argument 'pos_xy': 'bytes' object cannot be converted to 'PyByteArray'"),
    (dict(i_idx=bytearray(16)), TypeError, "argument 'i_idx': 'bytearray' object cannot be converted to 'PyBytes'"),
    (dict(cohesion_on=1), TypeError, "argument 'cohesion_on': 'int' object cannot be converted to 'PyBool'"),
])
def test_pbf_iter_checks(change, error, message):
    args = pbf_args(**change)
    before = bytes(args["pos_xy"])
    with pytest.raises(error) as info:
        _core.pbf_iter(**args)
    if message is not None:
        assert str(info.value) == message
    assert bytes(args["pos_xy"]) == before


def test_pbf_iter_moves_a_compressed_pair_apart_and_ignores_trailing_values():
    args = pbf_args(pos_xy=bytearray(fbytes([0, 0, 0.3, 0, 7.0])))
    assert _core.pbf_iter(**args) is None
    x0, y0, x1, y1, extra = floats_of(args["pos_xy"])
    assert x0 < 0 < 0.3 < x1 and y0 == y1 == 0 and extra == 7.0


def friction_args(**kw):
    args = dict(pos_xy=bytearray(fbytes([0, 0, 0.5, 0])), prev_pos_xy=fbytes([0, -0.01, 0.5, 0.01]),
                inv_mass=fbytes([1, 1]), material_id=bytes([0, 0]), is_granular=bytes([1]), mu_lookup=fbytes([0.8]),
                i_idx=ibytes([0, 1]), j_idx=ibytes([1, 0]), contact_radius=1.0, eps=1e-6, tan_eps=1e-4,
                dt_scale=1.0, normal_proxy_floor_factor=0.5)
    args.update(kw)
    return args


@pytest.mark.parametrize("change, error, message", [
    (dict(prev_pos_xy=b"\x00" * 6), InternalFailure, None),
    (dict(j_idx=ibytes([1]), pos_xy=bytearray(3)), ValueError, "i_idx/j_idx length mismatch"),
    (dict(pos_xy=misaligned(b"\x00" * 15)), ValueError, "pos buffer too small"),
    (dict(pos_xy=misaligned(b"\x00" * 16)), InternalFailure, None),
    (dict(prev_pos_xy=fbytes([0, 0, 0])), ValueError, "prev_pos buffer too small"),
    (dict(material_id=b"\x00"), ValueError, "material_id buffer too small"),
    (dict(material_id=bytes([0, 5])), InternalFailure, None),
    (dict(i_idx=ibytes([0, 0]), j_idx=ibytes([1, 9])), InternalFailure, None),
    (dict(material_id=bytearray(2)), TypeError,
     "argument 'material_id': 'bytearray' object cannot be converted to 'PyBytes'"),
])
def test_friction_checks(change, error, message):
    args = friction_args(**change)
    with pytest.raises(error) as info:
        _core.friction_pass_rs(**args)
    if message is not None:
        assert str(info.value) == message


def test_friction_cancels_small_slip_and_skips_without_pairs():
    args = friction_args()
    assert _core.friction_pass_rs(**args) is None
    x0, y0, x1, y1 = floats_of(args["pos_xy"])
    assert (x0, x1) == (0.0, 0.5) and y0 == -y1
    assert abs((y0 + 0.01) - (y1 - 0.01)) < 1e-7
    # No pairs: returns after the size checks, whatever the material ids.
    args = friction_args(i_idx=b"", j_idx=b"", material_id=bytes([7, 7]))
    _core.friction_pass_rs(**args)
    assert bytes(args["pos_xy"]) == fbytes([0, 0, 0.5, 0])


def thermal_args(**kw):
    args = dict(temperature=bytearray(fbytes([80, 30])), material_id=bytearray([0, 0]), mass_bytes=fbytes([1, 1]),
                i_idx=ibytes([0, 1]), j_idx=ibytes([1, 0]), cond_lookup=fbytes([2.0]), ambient_lookup=fbytes([20.0]),
                melt_t_lookup=fbytes([100.0]), freeze_t_lookup=fbytes([0.0]), melt_to_lookup=ibytes([300], "i"),
                freeze_to_lookup=ibytes([-1], "i"), sub_dt=0.01, diffusion_rate=1000.0, ambient_rate=0.0)
    args.update(kw)
    return args


@pytest.mark.parametrize("change, error, message", [
    (dict(melt_to_lookup=b"\x00" * 6), InternalFailure, None),
    (dict(j_idx=ibytes([1]), temperature=misaligned(b"\x00" * 3)), ValueError, "i_idx/j_idx length mismatch"),
    (dict(temperature=misaligned(b"\x00" * 7)), ValueError, "temperature buffer too small"),
    (dict(temperature=misaligned(b"\x00" * 8)), InternalFailure, None),
    (dict(material_id=bytearray(1)), ValueError, "material_id buffer too small"),
    (dict(material_id=bytearray([0, 3])), InternalFailure, None),
    (dict(material_id=bytes(2)), TypeError,
     "argument 'material_id': 'bytes' object cannot be converted to 'PyByteArray'"),
])
def test_thermal_checks(change, error, message):
    args = thermal_args(**change)
    with pytest.raises(error) as info:
        _core.thermal_step_rs(**args)
    if message is not None:
        assert str(info.value) == message


def test_thermal_swap_melt_and_count():
    args = thermal_args()
    assert _core.thermal_step_rs(**args) == 0
    assert floats_of(args["temperature"]) == [30.0, 80.0]
    args = thermal_args(temperature=bytearray(fbytes([150, 101, 50])), material_id=bytearray([0, 0, 0]),
                        mass_bytes=fbytes([1, 1, 1]), i_idx=b"", j_idx=b"")
    assert _core.thermal_step_rs(**args) == 2
    assert list(args["material_id"]) == [44, 44, 0]


# --- fused step: early returns and sizes ------------------------------------------------

def test_fused_step_n_zero_and_substeps_zero():
    empty = make_state(0, 0)
    empty["pos"] = misaligned(b"\x00" * 5)
    assert fused(empty, 1, 1) == 0
    s = make_state(3, 2)
    before = {k: bytes(s[k]) for k in STATE_KEYS}
    assert fused(s, 0, 4) == 0
    assert {k: bytes(s[k]) for k in STATE_KEYS} == before


@pytest.mark.parametrize("key, grow", [
    ("pos", 4), ("prev", -8), ("vel", 8), ("temperature", 4), ("material", 1), ("mass", 4), ("inv_mass", -4),
])
def test_fused_step_refuses_any_other_size(key, grow):
    s = make_state(3, 2)
    buf = s[key]
    s[key] = type(buf)(bytes(buf) + b"\x00" * grow if grow > 0 else bytes(buf)[:grow])
    before = {k: bytes(s[k]) for k in STATE_KEYS}
    with pytest.raises(ValueError, match="^pbf_step_full: array size mismatch$"):
        fused(s, 0, 1)  # the size check comes before the substep count
    assert {k: bytes(s[k]) for k in STATE_KEYS} == before


def test_fused_step_unknown_material_fails_when_looked_up():
    s = make_state(3, 2)
    s["material"][0] = 200
    with pytest.raises(InternalFailure):
        fused(s, 1, 1)
    s = make_state(3, 2)
    s["material"][0] = 200
    fused(s, 1, 1, granular_enabled=False, thermal_enabled=False)  # never looked up


def test_fused_step_argument_conversion():
    s = make_state(2, 1)
    s["mass"] = bytearray(s["mass"])
    with pytest.raises(TypeError, match="argument 'mass_bytes': 'bytearray' object cannot be converted to 'PyBytes'"):
        fused(s, 1, 1)
    s = make_state(2, 1)
    with pytest.raises(TypeError, match="argument 'xsph_on': 'int' object cannot be converted to 'PyBool'"):
        fused(s, 1, 1, xsph_on=1)
    with pytest.raises(OverflowError):
        fused(s, -1, 1)
    with pytest.raises(TypeError, match=r"pbf_step_full\(\) takes 45 positional arguments but 46 were given"):
        _core.pbf_step_full(*([0] * 46))


# --- one valid call per kernel: the base that the shared bad-argument check (test_bad_input.py)
# and the call fuzzer substitute bad values into ---------------------------------------------

def valid_calls():
    s = make_state(3, 2)
    m = MATERIALS
    table = _core.build_neighbour_table(bytes(s["pos"]), 1.0, s["n"])
    yield "build_neighbour_table", [bytes(s["pos"]), 1.0, s["n"]]
    yield "pbf_iter", list(pbf_args().values())
    yield "friction_pass_rs", list(friction_args().values())
    yield "thermal_step_rs", list(thermal_args().values())
    args = [s[k] for k in ("pos", "prev", "vel", "temperature", "material", "mass", "inv_mass")]
    args += [m[k] for k in ("is_granular", "mu", "cond", "ambient", "melt_t", "freeze_t", "melt_to", "freeze_to")]
    args += [s["n"], 1, 2] + [PARAMS[k] for k in list(PARAMS)[:14]]
    args += [PARAMS[k] for k in list(PARAMS)[14:]]
    assert len(args) == 45 and table[0]
    yield "pbf_step_full", args


DEGENERATE_SCRIPT = """
import array, os, resource, sys, time
# (Not under AddressSanitizer, whose shadow memory alone needs far more address space.)
if "libasan" not in os.environ.get("LD_PRELOAD", ""):
    resource.setrlimit(resource.RLIMIT_AS, (6 << 30, resource.RLIM_INFINITY))
from quorix_engine import _core
from quorix_engine.demo.fluid import FluidParams, Material, ParticleFluid
n = 20_000
case = sys.argv[1]
t0 = time.perf_counter()
try:
    if case == "one point":
        _core.build_neighbour_table(array.array("f", [1.5] * (2 * n)).tobytes(), 0.1, n)
    elif case == "h = inf":
        _core.build_neighbour_table(array.array("f", range(2 * n)).tobytes(), float("inf"), n)
    else:  # every particle infinitely far out: the fused step's box clamp puts them on one corner
        fluid = ParticleFluid(FluidParams(spacing=0.01, box=(0.0, 0.0, 1.0, 1.0)), [Material("water")],
                              [float("inf")] * (2 * n), [0] * n)
        fluid.step()
except MemoryError as e:
    print(round(time.perf_counter() - t0, 1), e)
else:
    print(round(time.perf_counter() - t0, 1), "returned normally")
"""


@pytest.mark.parametrize("case", ["one point", "h = inf", "clamped step"])
def test_degenerate_table_fails_fast_naming_its_size(case):
    # 2e4 particles within h of each other: 399,980,000 pairs, some 13 GB with the copy a
    # caller gets. The size is counted before anything is filled, so the call fails within
    # seconds instead of growing towards it (the address-space limit makes the outcome the
    # same on any machine).
    import subprocess
    import sys
    import quorix_engine
    package = os.path.dirname(os.path.dirname(os.path.abspath(quorix_engine.__file__)))
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(filter(None, [package, os.environ.get("PYTHONPATH")])))
    out = subprocess.run([sys.executable, "-c", DEGENERATE_SCRIPT, case], env=env, capture_output=True,
                         text=True, timeout=120)
    assert out.returncode == 0, f"{case}: the script failed (status {out.returncode}):\n{out.stderr}"
    seconds, _, message = out.stdout.strip().partition(" ")
    assert message == "neighbour table of 399980000 pairs does not fit in memory", \
        f"{case}: expected a MemoryError naming the table's size; the call gave {message!r} after {seconds} s"
    assert float(seconds) < 20.0, f"{case}: the MemoryError came after {seconds} s"


def test_neighbour_results_held_by_the_caller_never_change():
    # Result bytes are refilled on a later call only once nothing but the module holds them,
    # and a refilled object hashes by its new contents.
    rng = random.Random(1)
    xy = [rng.uniform(0.0, 30.0) for _ in range(6000)]
    first = array.array("f", xy).tobytes()
    mirrored = array.array("f", [30.0 - v for v in xy]).tobytes()  # about as many pairs, another order
    held = _core.build_neighbour_table(first, 1.0, 3000)
    snapshot = [bytes(bytearray(b)) for b in held]
    hashes = [hash(b) for b in held]
    other = _core.build_neighbour_table(mirrored, 1.0, 3000)
    assert list(held) == snapshot and [hash(b) for b in held] == hashes
    assert other[0] != held[0]
    [hash(b) for b in other]  # cached in the objects the module may refill
    del other
    again = _core.build_neighbour_table(first, 1.0, 3000)
    assert list(again) == snapshot
    assert [hash(b) for b in again] == hashes
