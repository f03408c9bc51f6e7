"""Softbody contacts and the fused step: exact arithmetic, list order, the fused step against
the standalone kernels driven from Python, and every check with its message and order."""

import array
import random

import pytest

import f32
from quorix_engine import InternalFailure, _core


def fbytes(values):
    return array.array("f", values).tobytes()


def ubytes(values):
    return array.array("I", values).tobytes()


def qbytes(values):
    return array.array("q", values).tobytes()


def unpack_pairs(result):
    assert type(result) is tuple and len(result) == 4
    assert all(type(part) is bytes for part in result)
    return [list(array.array("q", part)) for part in result]


# --- broad phase -------------------------------------------------------------------------


def pairs_call(pos, body, a=(), b=(), beam_body=(), rest=(), broken=(), thickness=0.5, cell_factor=1.0, **over):
    args = dict(
        node_pos_bytes=fbytes(pos), node_body_id_bytes=ubytes(body), n_nodes=len(body), beam_a_bytes=ubytes(a),
        beam_b_bytes=ubytes(b), beam_body_bytes=ubytes(beam_body), beam_rest_bytes=fbytes(rest),
        beam_broken_bytes=bytes(broken), n_beams=len(a), thickness=thickness, cell_factor=cell_factor,
    )
    args.update(over)
    return _core.build_contact_pairs(**args)


def test_pairs_filters_flags_and_second_members():
    pos = [0, 0, 1, 0, 0.5, 0.2, 0.5, 0.4, 0.6, 0.3, 7, 0.1]
    body = [0, 0, 1, 1, 2, 0]
    # Beam 1 is broken (never a candidate) but its rest length 5 sets the cell size, which
    # brings node 5 into a neighbour cell. Node 0 is an endpoint of beam 2 of another body.
    result = pairs_call(pos, body, a=[0, 2, 0], b=[1, 3, 4], beam_body=[0, 1, 1], rest=[1, 5, 1], broken=[0, 1, 0])
    assert unpack_pairs(result) == [[1, 2, 3, 4, 5], [2, 0, 0, 0, 2], [0, 0, 0], [2, 3, 4]]


def test_pairs_tiny_cells_with_colliding_keys():
    # h = 1e-9; cells (-1, 1) and (1, -1) share a key and are both neighbours of (0, 0).
    def cell(c):
        return (c + 0.5) * 1e-9

    pos = [cell(0), cell(0), cell(-1), cell(1), cell(1), cell(-1), cell(5), cell(5)]
    assert unpack_pairs(pairs_call(pos, [0, 1, 2, 3], thickness=0.0, cell_factor=0.0)) == [[], [], [0, 0, 1], [1, 2, 2]]


def test_pairs_use_only_the_first_n_and_b_elements():
    pos, body = [0, 0, 0.3, 0, 0.6, 0], [0, 1, 2]
    exact = pairs_call(pos, body, a=[0], b=[1], beam_body=[0], rest=[0.5], broken=[0])
    longer = pairs_call(pos + [0.1, 0.1, 9], body + [7, 8], a=[0, 1], b=[1, 3], beam_body=[0, 5], rest=[0.5, 1e6],
                        broken=[0, 0], n_nodes=3, n_beams=1)
    assert longer == exact
    assert unpack_pairs(exact) == [[2], [0], [0, 0, 1], [1, 2, 2]]


@pytest.mark.parametrize(
    "over, kind, message",
    [
        ({"node_pos_bytes": fbytes([0] * 5)}, ValueError, "node_pos buffer too small"),
        ({"n_nodes": 2**63}, ValueError, "node_pos buffer too small"),  # 2N must not wrap
        # The node positions are checked before the bodies are reinterpreted.
        ({"node_pos_bytes": fbytes([0] * 5), "node_body_id_bytes": b"\0" * 10}, ValueError, "node_pos buffer too small"),
        ({"node_body_id_bytes": b"\0" * 10}, InternalFailure, None),
        ({"node_body_id_bytes": ubytes([0, 1])}, ValueError, "node_body_id buffer too small"),
        ({"beam_a_bytes": ubytes([0])}, ValueError, "beam buffers too small"),
        ({"beam_b_bytes": ubytes([1])}, ValueError, "beam buffers too small"),
        ({"beam_body_bytes": ubytes([0])}, ValueError, "beam buffers too small"),
        ({"beam_rest_bytes": fbytes([1])}, ValueError, "beam buffers too small"),
        ({"beam_broken_bytes": b"\0"}, ValueError, "beam buffers too small"),
        # All four wide beam arrays are reinterpreted before any beam length is compared.
        ({"beam_rest_bytes": b"\0" * 6, "beam_broken_bytes": b""}, InternalFailure, None),
        ({"beam_b_bytes": ubytes([1, 3])}, ValueError, "beam endpoint index out of range"),
        ({"beam_a_bytes": ubytes([0, 3]), "beam_broken_bytes": b"\0\1"}, ValueError, "beam endpoint index out of range"),
        ({"node_pos_bytes": bytearray(24)}, TypeError,
         "argument 'node_pos_bytes': 'bytearray' object cannot be converted to 'PyBytes'"),
        ({"n_nodes": -1}, OverflowError, None),
        ({"thickness": "x"}, TypeError, "argument 'thickness': must be real number, not str"),
    ],
)
def test_pairs_checks(over, kind, message):
    base = dict(a=[0, 1], b=[1, 2], beam_body=[0, 1], rest=[1, 1], broken=[0, 0])
    with pytest.raises(kind) as info:
        pairs_call([0, 0, 0.1, 0, 0.2, 0], [0, 1, 2], **base, **over)
    assert type(info.value) is kind
    if message is not None:
        assert str(info.value) == message


def test_pairs_n_nodes_zero_and_n_beams_zero_look_no_further():
    empty = (b"", b"", b"", b"")
    assert pairs_call([0], [0], a=[0], b=[9], n_nodes=0, node_pos_bytes=b"\0" * 3, beam_rest_bytes=b"\0" * 5) == empty
    # Without beams the beam arguments are not examined; h = 2 * thickness.
    result = pairs_call([0, 0, 0.1, 0], [0, 1], thickness=0.1, n_beams=0, beam_a_bytes=b"\0" * 3,
                        beam_rest_bytes=b"\0" * 7)
    assert unpack_pairs(result) == [[], [], [0], [1]]


# --- contact projection -------------------------------------------------------------------


def contact_alpha(stiffness, sub_dt, eps):
    return f32.div(1.0, f32.fmax(f32.mul(sub_dt, f32.mul(stiffness, sub_dt)), eps))


def reference_node_beam(pos, inv_mass, beam_a, beam_b, p_nodes, b_beams, thickness, stiffness, sub_dt, eps):
    pos = list(pos)
    alpha = contact_alpha(stiffness, sub_dt, eps)
    eps2 = f32.mul(eps, eps)
    corr = []
    for p, l in zip(p_nodes, b_beams):
        a, c = beam_a[l], beam_b[l]
        px, py, ax, ay = pos[2 * p], pos[2 * p + 1], pos[2 * a], pos[2 * a + 1]
        ex, ey = f32.sub(pos[2 * c], ax), f32.sub(pos[2 * c + 1], ay)
        l2 = f32.fmax(f32.add(f32.mul(ex, ex), f32.mul(ey, ey)), eps2)
        t = f32.div(f32.add(f32.mul(ex, f32.sub(px, ax)), f32.mul(ey, f32.sub(py, ay))), l2)
        t = 0.0 if t < 0 else (1.0 if t > 1 else t)
        dx = f32.sub(px, f32.add(ax, f32.mul(ex, t)))
        dy = f32.sub(py, f32.add(ay, f32.mul(ey, t)))
        dist = f32.sqrt(f32.fmax(f32.add(f32.mul(dx, dx), f32.mul(dy, dy)), eps2))
        if dist >= thickness:
            continue
        wp, wa, wc = inv_mass[p], f32.mul(inv_mass[a], f32.sub(1.0, t)), f32.mul(t, inv_mass[c])
        den = f32.add(f32.add(f32.add(wp, wa), wc), alpha)
        if den < eps:
            den = 1.0
        lam = f32.div(f32.sub(thickness, dist), den)
        corr.append((p, a, c, wp, wa, wc, f32.mul(f32.div(dx, dist), lam), f32.mul(f32.div(dy, dist), lam)))
    for p, _, _, wp, _, _, cx, cy in corr:
        pos[2 * p] = f32.add(f32.mul(wp, cx), pos[2 * p])
        pos[2 * p + 1] = f32.add(f32.mul(wp, cy), pos[2 * p + 1])
    for _, a, _, _, wa, _, cx, cy in corr:
        pos[2 * a] = f32.sub(pos[2 * a], f32.mul(wa, cx))
        pos[2 * a + 1] = f32.sub(pos[2 * a + 1], f32.mul(wa, cy))
    for _, _, c, _, _, wc, cx, cy in corr:
        pos[2 * c] = f32.sub(pos[2 * c], f32.mul(wc, cx))
        pos[2 * c + 1] = f32.sub(pos[2 * c + 1], f32.mul(wc, cy))
    return pos


def reference_node_node(pos, inv_mass, nn_a, nn_b, thickness, stiffness, sub_dt, eps):
    pos = list(pos)
    alpha = contact_alpha(stiffness, sub_dt, eps)
    radius, eps2 = f32.mul(thickness, 2.0), f32.mul(eps, eps)
    corr = []
    for i, j in zip(nn_a, nn_b):
        dx, dy = f32.sub(pos[2 * i], pos[2 * j]), f32.sub(pos[2 * i + 1], pos[2 * j + 1])
        dist = f32.sqrt(f32.fmax(f32.add(f32.mul(dx, dx), f32.mul(dy, dy)), eps2))
        if dist >= radius:
            continue
        den = f32.add(f32.add(inv_mass[i], inv_mass[j]), alpha)
        if den < eps:
            den = 1.0
        lam = f32.div(f32.sub(radius, dist), den)
        corr.append((i, j, f32.mul(f32.div(dx, dist), lam), f32.mul(f32.div(dy, dist), lam)))
    for i, _, cx, cy in corr:
        pos[2 * i] = f32.add(f32.mul(inv_mass[i], cx), pos[2 * i])
        pos[2 * i + 1] = f32.add(f32.mul(inv_mass[i], cy), pos[2 * i + 1])
    for _, j, cx, cy in corr:
        pos[2 * j] = f32.sub(pos[2 * j], f32.mul(inv_mass[j], cx))
        pos[2 * j + 1] = f32.sub(pos[2 * j + 1], f32.mul(inv_mass[j], cy))
    return pos


@pytest.mark.parametrize("seed", range(5))
def test_contact_projection_matches_exact_reference(seed):
    rng = random.Random(seed)
    nodes = 14
    pos = [f32.f32(rng.uniform(-1, 1)) for _ in range(2 * nodes)]
    pos[2:4] = pos[0:2]  # a zero-length beam (0, 1) and a node pair at distance 0
    inv_mass = [rng.choice([0.0, 0.5, 1.0, 2.0]) for _ in range(nodes)]
    beam_a = [0] + [rng.randrange(nodes) for _ in range(9)]
    beam_b = [1] + [rng.randrange(nodes) for _ in range(9)]
    # Nodes recur across pairs and roles, so the pass order shows in the sums.
    p_nodes = [rng.randrange(nodes) for _ in range(40)]
    b_beams = [rng.randrange(10) for _ in range(40)]
    nn_a = [0] + [rng.randrange(nodes) for _ in range(30)]
    nn_b = [1] + [rng.randrange(nodes) for _ in range(30)]
    thickness, stiffness, sub_dt, eps = f32.f32(rng.uniform(0.5, 1.0)), 3e3, f32.f32(1 / 60), f32.f32(1e-5)

    buf = array.array("f", pos)
    _core.project_node_beam_contacts(buf, fbytes(inv_mass), ubytes(beam_a), ubytes(beam_b), qbytes(p_nodes),
                                     qbytes(b_beams), thickness, stiffness, sub_dt, eps)
    expected = reference_node_beam(pos, inv_mass, beam_a, beam_b, p_nodes, b_beams, thickness, stiffness, sub_dt, eps)
    assert buf.tobytes() == fbytes(expected)
    assert expected != pos

    buf = array.array("f", pos)
    _core.project_node_node_pairs(buf, fbytes(inv_mass), qbytes(nn_a), qbytes(nn_b), thickness, stiffness, sub_dt, eps)
    expected = reference_node_node(pos, inv_mass, nn_a, nn_b, thickness, stiffness, sub_dt, eps)
    assert buf.tobytes() == fbytes(expected)
    assert expected != pos


@pytest.mark.parametrize("scale, offset", [(1e-3, 0.0), (1.0, 0.0), (1.0, 3e3), (1e3, -2e5), (1e-15, 0.0)])
def test_contacts_at_the_threshold_match_exact_reference(scale, offset):
    # Nodes at distances within a few units in the last place of the coordinates from the
    # thickness, beside axis-aligned
    # and slanted beams and beyond their ends, far from the origin and very small: pairs on
    # either side of the threshold must be classified as the exact arithmetic does.
    rng = random.Random(f"{scale} {offset}")
    thickness = f32.f32(0.25 * scale)
    pos, beam_a, beam_b = [], [], []
    for k in range(60):
        ax, ay = offset + rng.uniform(-1, 1) * scale, offset + rng.uniform(-1, 1) * scale
        kind = k % 3
        length = rng.uniform(0.2, 1.0) * scale
        ex, ey = [(length, 0.0), (0.0, length), (0.6 * length, 0.8 * length)][kind]
        base = len(pos) // 2
        pos += [f32.f32(ax), f32.f32(ay), f32.f32(ax + ex), f32.f32(ay + ey)]
        beam_a.append(base)
        beam_b.append(base + 1)
        for side in (0.5, 1.3, -0.2):  # beside the middle, beyond C, before A
            nx, ny = -ey / length, ex / length
            gap = thickness + rng.choice([-4, -1, 0, 1, 4]) * (abs(offset) + 2 * scale) * 2.0**-23
            px, py = ax + ex * side + nx * gap, ay + ey * side + ny * gap
            if side > 1:
                px, py = ax + ex + ex / length * gap, ay + ey + ey / length * gap
            elif side < 0:
                px, py = ax - ex / length * gap, ay - ey / length * gap
            pos += [f32.f32(px), f32.f32(py)]
    n = len(pos) // 2
    inv_mass = [1.0] * n
    p_nodes, b_beams = [], []
    for l, a in enumerate(beam_a):
        for j in range(3):
            p_nodes.append(a + 2 + j)
            b_beams.append(l)
    eps = f32.f32(1e-7 * scale)
    buf = array.array("f", pos)
    _core.project_node_beam_contacts(buf, fbytes(inv_mass), ubytes(beam_a), ubytes(beam_b), qbytes(p_nodes),
                                     qbytes(b_beams), thickness, 1e4, 0.01, eps)
    expected = reference_node_beam(pos, inv_mass, beam_a, beam_b, p_nodes, b_beams, thickness, f32.f32(1e4),
                                   f32.f32(0.01), eps)
    assert buf.tobytes() == fbytes(expected)
    moved = sum(x != y for x, y in zip(expected, pos))
    assert 0 < moved < len(pos)  # both sides of the threshold occur


def node_beam_args(**over):
    args = dict(pos_xy=array.array("f", [0, 0, 1, 0, 0.5, 0.1]), inv_mass=fbytes([1, 1, 1]), beam_a=ubytes([0]),
                beam_b=ubytes([1]), p_nodes=qbytes([2]), b_beams=qbytes([0]), thickness=0.5, stiffness=1e3,
                sub_dt=0.01, eps=1e-6)
    args.update(over)
    return args


def node_node_args(**over):
    args = dict(pos_xy=array.array("f", [0, 0, 0.5, 0, 0.2, 0.1]), inv_mass=fbytes([1, 1, 1]), nn_a=qbytes([0]),
                nn_b=qbytes([1]), thickness=0.5, stiffness=1e3, sub_dt=0.01, eps=1e-6)
    args.update(over)
    return args


@pytest.mark.parametrize(
    "fn, over, kind, message",
    [
        ("nb", {"p_nodes": qbytes([2, 2])}, ValueError, "p_nodes and b_beams must share length"),
        ("nb", {"p_nodes": qbytes([2, 2]), "beam_b": ubytes([])}, ValueError, "p_nodes and b_beams must share length"),
        ("nb", {"beam_b": ubytes([1, 1])}, ValueError, "beam_a and beam_b must share length"),
        ("nb", {"pos_xy": array.array("f", [0, 0, 1, 0, 0.5])}, ValueError, "pos_xy size inconsistent with inv_mass"),
        ("nb", {"p_nodes": qbytes([3])}, ValueError, "contact pair index out of range"),
        ("nb", {"p_nodes": qbytes([-1])}, ValueError, "contact pair index out of range"),
        ("nb", {"b_beams": qbytes([1])}, ValueError, "contact pair index out of range"),
        ("nb", {"p_nodes": qbytes([2, 2]), "b_beams": qbytes([0, -7])}, ValueError, "contact pair index out of range"),
        ("nb", {"beam_b": ubytes([3])}, InternalFailure, None),
        # Bytes-form arguments are converted while parsing, before pos_xy is requested...
        ("nb", {"pos_xy": 5, "b_beams": bytearray(8)}, TypeError,
         "argument 'b_beams': 'bytearray' object cannot be converted to 'PyBytes'"),
        # ...but reinterpreted after its buffer checks.
        ("nb", {"pos_xy": memoryview(bytes(24)).cast("f"), "inv_mass": b"\0" * 10}, ValueError,
         "expected a writable buffer"),
        ("nb", {"inv_mass": b"\0" * 10}, InternalFailure, None),
        ("nb", {"p_nodes": b"\0" * 12}, InternalFailure, None),
        ("nb", {"pos_xy": bytearray(24)}, BufferError, "buffer contents are not compatible with f32"),
        ("nb", {"pos_xy": memoryview(array.array("f", [0] * 12))[::2]}, ValueError, "expected a C-contiguous buffer"),
        ("nb", {"pos_xy": array.array("d", [0] * 6)}, BufferError, "buffer contents are not compatible with f32"),
        ("nb", {"eps": "x"}, TypeError, "argument 'eps': must be real number, not str"),
        ("nn", {"nn_b": qbytes([1, 2])}, ValueError, "nn_a and nn_b must share length"),
        ("nn", {"pos_xy": array.array("f", [0] * 8)}, ValueError, "pos_xy size inconsistent with inv_mass"),
        ("nn", {"nn_b": qbytes([3])}, ValueError, "node-node pair index out of range"),
        ("nn", {"nn_a": qbytes([-2])}, ValueError, "node-node pair index out of range"),
        ("nn", {"nn_a": b"\0" * 9}, InternalFailure, None),
        ("nn", {"pos_xy": b"\0" * 24}, BufferError, "buffer contents are not compatible with f32"),
    ],
)
def test_contact_checks_before_any_write(fn, over, kind, message):
    if fn == "nb":
        call, args = _core.project_node_beam_contacts, node_beam_args(**over)
    else:
        call, args = _core.project_node_node_pairs, node_node_args(**over)
    pos = args["pos_xy"]
    before = bytes(pos) if not isinstance(pos, int) else None
    with pytest.raises(kind) as info:
        call(**args)
    assert type(info.value) is kind
    if message is not None:
        assert str(info.value) == message
    if before is not None:
        assert bytes(pos) == before


def test_no_pairs_skip_the_node_check():
    short = array.array("f", [1, 2, 3])
    assert _core.project_node_beam_contacts(**node_beam_args(pos_xy=short, p_nodes=b"", b_beams=b"")) is None
    assert _core.project_node_node_pairs(**node_node_args(pos_xy=short, nn_a=b"", nn_b=b"")) is None
    assert list(short) == [1, 2, 3]


# --- fused step ----------------------------------------------------------------------------


class Scene:
    """Braced lattices of three bodies overlapping a little above the floor (y grows down),
    with fixed nodes, mixed damping and beams that flow and break."""

    def __init__(self, bodies=3, side=4, seed=2):
        rng = random.Random(seed)
        self.pos, self.vel, self.inv_mass, self.damping, self.fixed, self.node_body = [], [], [], [], [], []
        self.a, self.b, self.rest, self.stiffness, self.yield_strain, self.rate = [], [], [], [], [], []
        self.break_strain, self.broken, self.beam_body = [], [], []
        for body in range(bodies):
            base = len(self.node_body)
            for y in range(side):
                for x in range(side):
                    i = len(self.node_body)
                    self.pos += [f32.f32(body * (side - 1.25) + x + rng.uniform(-0.05, 0.05)),
                                 f32.f32(-0.4 * body + y + rng.uniform(-0.05, 0.05))]
                    self.vel += [f32.f32(rng.uniform(-1, 1)), f32.f32(rng.uniform(-1, 1))]
                    self.inv_mass.append(0.0 if i % 11 == 3 else 1.0 + 0.25 * (i % 3))
                    self.damping.append(-1.0 if i % 13 == 0 else (500.0 if i % 17 == 0 else 0.3))
                    self.fixed.append(1 if i % 19 == 7 else 0)
                    self.node_body.append(body)

            def node(x, y):
                return base + y * side + x

            for y in range(side):
                for x in range(side):
                    if x + 1 < side:
                        self.beam(node(x, y), node(x + 1, y), 1.0, body)
                    if y + 1 < side:
                        self.beam(node(x, y), node(x, y + 1), 1.0, body)
                    if x + 1 < side and y + 1 < side:
                        self.beam(node(x, y), node(x + 1, y + 1), 1.4142135, body)
                        self.beam(node(x + 1, y), node(x, y + 1), 1.4142135, body)
        self.prev = [0.0] * len(self.pos)
        self.pair_counts = []  # (node-beam, node-node) candidates per substep of by_kernels
        self.params = dict(substeps=3, iters=3, sub_dt=f32.f32(1 / 120), gravity_x=f32.f32(0.5),
                           gravity_y=f32.f32(30.0), eps=f32.f32(1e-6), floor_y=f32.f32(side - 1.02),
                           floor_friction=f32.f32(0.4), contact_enabled=True, contact_thickness=f32.f32(0.3),
                           contact_stiffness=f32.f32(5e4), broadphase_cell_factor=1.0, plasticity_subcycle=False)

    def beam(self, i, j, length, body):
        k = len(self.a)
        self.a.append(i)
        self.b.append(j)
        self.rest.append(f32.f32(length * (0.9 + 0.01 * (k % 7)) * (0.75 if k % 23 == 0 else 1.0)))
        self.stiffness.append(0.0 if k % 5 == 0 else 3e4)
        self.yield_strain.append(f32.f32(0.04))
        self.rate.append(0.0 if k % 3 == 0 else 6.0)
        self.break_strain.append(f32.f32(0.2))
        self.broken.append(1 if k % 29 == 0 else 0)
        self.beam_body.append(body)

    def drop_beams(self):
        for name in ("a", "b", "rest", "stiffness", "yield_strain", "rate", "break_strain", "broken", "beam_body"):
            setattr(self, name, [])

    def fused(self):
        """One quorix_engine_step call; returns the five mutated arrays as bytes."""
        state = [bytearray(fbytes(self.pos)), bytearray(fbytes(self.prev)), bytearray(fbytes(self.vel)),
                 bytearray(fbytes(self.rest)), bytearray(self.broken)]
        result = _core.quorix_engine_step(
            *state, fbytes(self.inv_mass), bytes(self.fixed), fbytes(self.damping), ubytes(self.a), ubytes(self.b),
            fbytes(self.stiffness), fbytes(self.yield_strain), fbytes(self.rate), fbytes(self.break_strain),
            ubytes(self.node_body), ubytes(self.beam_body), len(self.node_body), len(self.a),
            **self.params)
        assert result is None
        return [bytes(s) for s in state]

    def by_kernels(self):
        """The same substeps driven through the standalone kernels."""
        p = self.params
        n, dt, eps = len(self.node_body), p["sub_dt"], p["eps"]
        pos, vel = array.array("f", self.pos), list(self.vel)
        prev = list(self.prev)
        rest, broken = array.array("f", self.rest), bytearray(self.broken)
        a, b = array.array("I", self.a), array.array("I", self.b)
        inv_mass = array.array("f", self.inv_mass)
        stiffness, yield_strain = array.array("f", self.stiffness), array.array("f", self.yield_strain)
        rate, break_strain = array.array("f", self.rate), array.array("f", self.break_strain)
        degree = [0] * n
        for i, j in zip(self.a, self.b):
            degree[i] += 1
            degree[j] += 1
        relax = array.array("f", [f32.div(1.0, f32.fmax(float(d), 1.0)) for d in degree])
        h2 = f32.mul(dt, f32.mul(dt, 0.5))
        gx, gy = f32.mul(p["gravity_x"], h2), f32.mul(h2, p["gravity_y"])
        keep = f32.sub(1.0, p["floor_friction"])
        floor_y, thickness, cstiff = p["floor_y"], p["contact_thickness"], p["contact_stiffness"]

        def floor_clamp():
            for i in range(n):
                if pos[2 * i + 1] > floor_y:
                    pos[2 * i + 1] = floor_y

        for _ in range(p["substeps"]):
            prev = list(pos)
            for i in range(n):
                if not self.fixed[i]:
                    pos[2 * i] = f32.add(f32.mul(dt, vel[2 * i]), pos[2 * i])
                    pos[2 * i + 1] = f32.add(f32.mul(dt, vel[2 * i + 1]), pos[2 * i + 1])
            for i in range(n):
                if not self.fixed[i]:
                    pos[2 * i] = f32.add(gx, pos[2 * i])
                    pos[2 * i + 1] = f32.add(gy, pos[2 * i + 1])
            pairs = [b""] * 4
            if p["contact_enabled"]:
                pairs = _core.build_contact_pairs(pos.tobytes(), ubytes(self.node_body), n, a.tobytes(), b.tobytes(),
                                                  ubytes(self.beam_body), rest.tobytes(), bytes(broken), len(a),
                                                  thickness, p["broadphase_cell_factor"])
                self.pair_counts.append((len(pairs[0]) // 8, len(pairs[2]) // 8))

            def contacts():
                if pairs[0]:
                    _core.project_node_beam_contacts(pos, inv_mass.tobytes(), a.tobytes(), b.tobytes(), pairs[0],
                                                     pairs[1], thickness, cstiff, dt, eps)
                if pairs[2]:
                    _core.project_node_node_pairs(pos, inv_mass.tobytes(), pairs[2], pairs[3], thickness, cstiff,
                                                  dt, eps)

            if not self.a:
                if p["contact_enabled"]:
                    contacts()
                floor_clamp()
            else:
                for _ in range(p["iters"]):
                    if p["plasticity_subcycle"]:
                        _core.apply_plasticity(pos, rest, a, b, yield_strain, rate, broken, dt, eps)
                    _core.project_distance_constraints(pos, inv_mass, a, b, rest, stiffness, broken, relax, dt, eps)
                    if p["contact_enabled"]:
                        contacts()
                    floor_clamp()
                if not p["plasticity_subcycle"]:
                    _core.apply_plasticity(pos, rest, a, b, yield_strain, rate, broken, dt, eps)
                _core.mark_breaks(pos, rest, a, b, break_strain, broken, eps)
            for i in range(n):
                if self.fixed[i]:
                    vel[2 * i] = vel[2 * i + 1] = 0.0
                    continue
                damp = f32.sub(1.0, f32.mul(dt, self.damping[i]))
                damp = 0.0 if damp < 0 else (1.0 if damp > 1 else damp)
                vx = f32.mul(f32.div(f32.sub(pos[2 * i], prev[2 * i]), dt), damp)
                vy = f32.mul(damp, f32.div(f32.sub(pos[2 * i + 1], prev[2 * i + 1]), dt))
                if pos[2 * i + 1] < floor_y:
                    vel[2 * i], vel[2 * i + 1] = vx, vy
                else:
                    vel[2 * i], vel[2 * i + 1] = f32.mul(keep, vx), (0.0 if vy > 0 else vy)
        return [pos.tobytes(), fbytes(prev), fbytes(vel), rest.tobytes(), bytes(broken)]


@pytest.mark.parametrize(
    "over",
    [{}, {"plasticity_subcycle": True}, {"contact_enabled": False}, {"iters": 0}, {"no_beams": True}],
    ids=["per-substep plasticity", "subcycled plasticity", "no contacts", "no iterations", "no beams"],
)
def test_step_equals_standalone_kernels_byte_for_byte(over):
    scene = Scene()
    over = dict(over)
    if over.pop("no_beams", False):
        scene.drop_beams()
    scene.params.update(over)
    fused = scene.fused()
    assert fused == scene.by_kernels()
    if scene.params["contact_enabled"]:
        # Contacts were there to resolve in every substep.
        assert all((nb if scene.a else nn) > 0 for nb, nn in scene.pair_counts), scene.pair_counts
    assert fused[0] != fbytes(scene.pos)
    if scene.a:
        assert sum(fused[4]) > sum(scene.broken)  # something broke
        assert fused[3] != fbytes(scene.rest)    # something flowed


def step_args(scene, **over):
    args = dict(pos_xy=bytearray(fbytes(scene.pos)), prev_pos_xy=bytearray(fbytes(scene.prev)),
                vel_xy=bytearray(fbytes(scene.vel)), rest_length=bytearray(fbytes(scene.rest)),
                broken=bytearray(scene.broken), inv_mass=fbytes(scene.inv_mass), fixed=bytes(scene.fixed),
                damping=fbytes(scene.damping), node_a=ubytes(scene.a), node_b=ubytes(scene.b),
                stiffness=fbytes(scene.stiffness), yield_strain=fbytes(scene.yield_strain),
                plasticity_rate=fbytes(scene.rate), break_strain=fbytes(scene.break_strain),
                node_body_id=ubytes(scene.node_body), beam_body_id=ubytes(scene.beam_body),
                n_nodes=len(scene.node_body), n_beams=len(scene.a), **scene.params)
    args.update(over)
    return args


MUTATED = ("pos_xy", "prev_pos_xy", "vel_xy", "rest_length", "broken")


@pytest.mark.parametrize(
    "over, kind, message",
    [
        ({"inv_mass": fbytes([1])}, ValueError, "node array size mismatch"),
        ({"fixed": b"\0"}, ValueError, "node array size mismatch"),
        ({"damping": b""}, ValueError, "node array size mismatch"),
        ({"node_body_id": ubytes([0])}, ValueError, "node array size mismatch"),
        ({"vel_xy": bytearray(4)}, ValueError, "node array size mismatch"),
        ({"prev_pos_xy": bytearray(12)}, ValueError, "node array size mismatch"),
        ({"pos_xy": bytearray(20)}, ValueError, "node array size mismatch"),
        ({"vel_xy": bytearray(4), "node_a": b""}, ValueError, "node array size mismatch"),
        ({"node_a": ubytes([0])}, ValueError, "beam array size mismatch"),
        ({"stiffness": fbytes([1])}, ValueError, "beam array size mismatch"),
        ({"rest_length": bytearray(4)}, ValueError, "beam array size mismatch"),
        ({"broken": bytearray(3)}, ValueError, "beam array size mismatch"),
        ({"beam_body_id": ubytes([0, 0, 0])}, ValueError, "beam array size mismatch"),
        ({"node_b": ubytes([1, 4])}, InternalFailure, None),
        ({"node_b": ubytes([1, 4]), "substeps": 0}, InternalFailure, None),
        # Reinterpretation runs before any size is compared, in parameter order.
        ({"inv_mass": b"\0" * 3, "node_a": ubytes([0])}, InternalFailure, None),
        ({"beam_body_id": b"\0" * 3, "fixed": b""}, InternalFailure, None),
        ({"pos_xy": bytes(16)}, TypeError, "argument 'pos_xy': 'bytes' object cannot be converted to 'PyByteArray'"),
        ({"fixed": bytearray(2)}, TypeError, "argument 'fixed': 'bytearray' object cannot be converted to 'PyBytes'"),
        ({"contact_enabled": 1}, TypeError, "argument 'contact_enabled': 'int' object cannot be converted to 'PyBool'"),
        ({"substeps": -1}, OverflowError, None),
        ({"floor_y": None}, TypeError, "argument 'floor_y': must be real number, not NoneType"),
    ],
)
def test_step_checks_before_any_write(over, kind, message):
    scene = Scene(bodies=1, side=2)  # 4 nodes, 6 beams
    scene.a = scene.a[:2]
    scene.b = scene.b[:2]
    for name in ("rest", "stiffness", "yield_strain", "rate", "break_strain", "broken", "beam_body"):
        setattr(scene, name, getattr(scene, name)[:2])
    args = step_args(scene, **over)
    before = {k: bytes(args[k]) for k in MUTATED if isinstance(args[k], bytearray)}
    with pytest.raises(kind) as info:
        _core.quorix_engine_step(**args)
    assert type(info.value) is kind
    if message is not None:
        assert str(info.value) == message
    assert {k: bytes(args[k]) for k in before} == before


def test_step_early_returns_and_idle_counts():
    scene = Scene(bodies=1, side=2)
    # n_nodes = 0: nothing is examined, however inconsistent.
    args = step_args(scene, n_nodes=0, inv_mass=b"\0" * 3, node_a=b"", pos_xy=bytearray(5))
    assert _core.quorix_engine_step(**args) is None
    assert args["pos_xy"] == bytearray(5)
    # substeps = 0: checks only, nothing written.
    args = step_args(scene, substeps=0)
    before = {k: bytes(args[k]) for k in MUTATED}
    _core.quorix_engine_step(**args)
    assert {k: bytes(args[k]) for k in MUTATED} == before
    # No beams: the beam arrays are not examined and iters plays no part.
    results = []
    for iters in (0, 7):
        args = step_args(scene, n_beams=0, iters=iters, node_a=b"\0" * 3, stiffness=b"\0" * 5, rest_length=bytearray(8))
        _core.quorix_engine_step(**args)
        results.append([bytes(args[k]) for k in ("pos_xy", "prev_pos_xy", "vel_xy")])
    assert results[0] == results[1]


def test_floor_contact_friction_and_damping_clamp():
    # One free node on the floor moving down and sideways, dt = 0.5: exact numbers.
    def run(damping, y, vy):
        args = dict(pos_xy=bytearray(fbytes([0, y])), prev_pos_xy=bytearray(8), vel_xy=bytearray(fbytes([2, vy])),
                    rest_length=bytearray(), broken=bytearray(), inv_mass=fbytes([1]), fixed=b"\0",
                    damping=fbytes([damping]), node_a=b"", node_b=b"", stiffness=b"", yield_strain=b"",
                    plasticity_rate=b"", break_strain=b"", node_body_id=ubytes([0]), beam_body_id=b"", n_nodes=1,
                    n_beams=0, substeps=1, iters=1, sub_dt=0.5, gravity_x=0.0, gravity_y=0.0, eps=1e-6, floor_y=1.0,
                    floor_friction=0.25, contact_enabled=False, contact_thickness=0.1, contact_stiffness=1.0,
                    broadphase_cell_factor=1.0, plasticity_subcycle=False)
        _core.quorix_engine_step(**args)
        return list(array.array("f", args["pos_xy"])), list(array.array("f", args["vel_xy"]))

    assert run(0.0, 1.0, 3.0) == ([1.0, 1.0], [1.5, 0.0])     # clamped; friction; no bounce
    assert run(0.0, 1.0, -1.0) == ([1.0, 0.5], [2.0, -1.0])   # leaving the floor
    assert run(-4.0, 0.0, -1.0) == ([1.0, -0.5], [2.0, -1.0])  # negative damping clamps to 1
    assert run(50.0, 0.0, -1.0) == ([1.0, -0.5], [0.0, 0.0])   # damping past 1/dt stops it
    assert run(1.0, 0.0, -1.0) == ([1.0, -0.5], [1.0, -0.5])


def pairs_positional(scene):
    return (fbytes(scene.pos), ubytes(scene.node_body), len(scene.node_body), ubytes(scene.a), ubytes(scene.b),
            ubytes(scene.beam_body), fbytes(scene.rest), bytes(scene.broken), len(scene.a), 0.3, 1.0)
