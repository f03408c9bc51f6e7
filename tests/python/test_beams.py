"""Beam constraint kernels: exact arithmetic, scatter order, checks and their order."""

import array
import random

import pytest

import f32
from quorix_engine import InternalFailure, _core

F, I, B = "f", "I", "B"


def truss(seed, nodes=12, beams=30):
    rng = random.Random(seed)
    pos = [f32.f32(rng.uniform(-3, 3)) for _ in range(2 * nodes)]
    inv_mass = [rng.choice([0.0, 0.5, 1.0, 2.0]) for _ in range(nodes)]
    a = [rng.randrange(nodes) for _ in range(beams)]
    b = [rng.randrange(nodes) for _ in range(beams)]
    a[0] = b[0] = 3  # a zero-length beam
    rest = [f32.f32(rng.uniform(0.0, 3.0)) for _ in range(beams)]
    stiffness = [rng.choice([0.0, 1.0, 1e3, 1e6]) for _ in range(beams)]
    broken = [rng.choice([0, 0, 0, 1, 2]) for _ in range(beams)]
    relax = [f32.f32(1.0 / rng.randint(1, 6)) for _ in range(nodes)]
    return pos, inv_mass, a, b, rest, stiffness, broken, relax


def reference_project(pos, inv_mass, a, b, rest, stiffness, broken, relax, sub_dt, eps):
    pos = list(pos)
    inv_dt2 = f32.div(1.0, f32.mul(sub_dt, sub_dt))
    corr = []
    for i in range(len(a)):
        if broken[i]:
            corr.append((0.0, 0.0))
            continue
        ia, ib = a[i], b[i]
        dx = f32.sub(pos[2 * ib], pos[2 * ia])
        dy = f32.sub(pos[2 * ib + 1], pos[2 * ia + 1])
        length = f32.sqrt(f32.add(f32.mul(dx, dx), f32.mul(dy, dy)))
        d = length if length > eps else eps
        alpha = f32.div(inv_dt2, f32.fmax(stiffness[i], eps))
        den = f32.add(alpha, f32.add(inv_mass[ia], inv_mass[ib]))
        if den < eps:
            den = 1.0
        lam = f32.div(-f32.sub(length, rest[i]), den)
        corr.append((f32.mul(f32.div(dx, d), lam), f32.mul(f32.div(dy, d), lam)))
    for i in range(len(a)):
        if not broken[i]:
            s = f32.mul(inv_mass[a[i]], relax[a[i]])
            pos[2 * a[i]] = f32.sub(pos[2 * a[i]], f32.mul(s, corr[i][0]))
            pos[2 * a[i] + 1] = f32.sub(pos[2 * a[i] + 1], f32.mul(s, corr[i][1]))
    for i in range(len(a)):
        if not broken[i]:
            s = f32.mul(inv_mass[b[i]], relax[b[i]])
            pos[2 * b[i]] = f32.add(pos[2 * b[i]], f32.mul(s, corr[i][0]))
            pos[2 * b[i] + 1] = f32.add(pos[2 * b[i] + 1], f32.mul(s, corr[i][1]))
    return pos


def segment_length(pos, ia, ib):
    dx = f32.sub(pos[2 * ib], pos[2 * ia])
    dy = f32.sub(pos[2 * ib + 1], pos[2 * ia + 1])
    return f32.sqrt(f32.add(f32.mul(dx, dx), f32.mul(dy, dy)))


def reference_plasticity(pos, rest, a, b, yield_strain, rate, broken, sub_dt, eps):
    out = list(rest)
    for i in range(len(rest)):
        if broken[i]:
            continue
        length = segment_length(pos, a[i], b[i])
        r = rest[i]
        strain = f32.div(f32.sub(length, r), f32.fmax(r, eps))
        if abs(strain) <= yield_strain[i]:
            continue
        sign = 1.0 if strain > 0 else (-1.0 if strain < 0 else 0.0)
        target = f32.div(length, f32.fmax(f32.add(1.0, f32.mul(sign, yield_strain[i])), eps))
        k = f32.sub(1.0, f32.expf(-f32.mul(rate[i], sub_dt)))
        out[i] = f32.add(f32.mul(target, k), f32.mul(r, f32.sub(1.0, k)))
    return out


@pytest.mark.parametrize("seed", range(6))
def test_projection_matches_exact_reference(seed):
    pos, inv_mass, a, b, rest, stiffness, broken, relax = truss(seed)
    sub_dt, eps = f32.f32(1 / 120), f32.f32(1e-4)
    buf = array.array(F, pos)
    _core.project_distance_constraints(
        buf, array.array(F, inv_mass), array.array(I, a), array.array(I, b), array.array(F, rest),
        array.array(F, stiffness), bytearray(broken), array.array(F, relax), sub_dt, eps,
    )
    expected = reference_project(pos, inv_mass, a, b, rest, stiffness, broken, relax, sub_dt, eps)
    assert buf.tobytes() == array.array(F, expected).tobytes()


def test_shared_node_scatter_order():
    # Node 0 is endpoint a of beams 0 and 1 and endpoint b of beam 2: both a-corrections are
    # applied (in beam order) before the b-correction.
    pos = [f32.f32(v) for v in (0.0, 0.0, 1.3, 0.1, -0.7, 0.9, 0.2, -1.1)]
    inv_mass, relax = [1.0, 1.0, 1.0, 1.0], [f32.f32(1 / 3), 1.0, 1.0, 1.0]
    a, b = [0, 0, 3], [1, 2, 0]
    rest, stiffness, broken = [1.0, 1.0, 1.0], [1e6, 1e6, 1e6], [0, 0, 0]
    buf = array.array(F, pos)
    _core.project_distance_constraints(buf, array.array(F, inv_mass), array.array(I, a), array.array(I, b),
                                       array.array(F, rest), array.array(F, stiffness), bytearray(broken),
                                       array.array(F, relax), 0.01, 1e-6)
    expected = reference_project(pos, inv_mass, a, b, rest, stiffness, broken, relax, f32.f32(0.01), f32.f32(1e-6))
    assert buf.tobytes() == array.array(F, expected).tobytes()
    assert buf[0] != 0.0  # the shared node did move


def test_zero_length_and_immovable_beams_move_nothing():
    pos = array.array(F, [1.0, 1.0, 1.0, 1.0, 0.0, 0.0, 5.0, 0.0])
    before = pos.tobytes()
    # Beam 0: coincident endpoints. Beam 1: both endpoints immovable with a tiny alpha (den -> 1).
    _core.project_distance_constraints(pos, array.array(F, [1, 1, 0, 0]), array.array(I, [0, 2]),
                                       array.array(I, [1, 3]), array.array(F, [1.0, 1.0]),
                                       array.array(F, [1e30, 1e30]), bytearray(2), array.array(F, [1] * 4),
                                       1.0, 1e-3)
    assert pos.tobytes() == before


@pytest.mark.parametrize("seed", range(4))
def test_plasticity_matches_exact_reference(seed):
    pos, _, a, b, rest, _, broken, _ = truss(seed)
    rng = random.Random(seed + 100)
    yield_strain = [rng.choice([0.0, 0.05, 0.2, 1.0]) for _ in a]
    rate = [rng.choice([0.0, 0.5, 10.0]) for _ in a]
    out = array.array(F, rest)
    _core.apply_plasticity(array.array(F, pos), out, array.array(I, a), array.array(I, b),
                           array.array(F, yield_strain), array.array(F, rate), bytearray(broken), 0.01, 1e-4)
    expected = reference_plasticity(pos, rest, a, b, yield_strain, rate, broken, f32.f32(0.01), f32.f32(1e-4))
    assert out.tobytes() == array.array(F, expected).tobytes()


def test_strain_thresholds_are_strict():
    # Beam of length 1.5 at rest 1.0: strain exactly 0.5.
    pos = array.array(F, [0.0, 0.0, 1.5, 0.0])
    a, b = array.array(I, [0, 0, 0]), array.array(I, [1, 1, 1])
    rest = array.array(F, [1.0, 1.0, 1.0])
    _core.apply_plasticity(pos, rest, a, b, array.array(F, [0.5, 0.5, 0.25]), array.array(F, [5, 5, 5]),
                           bytearray(3), 0.1, 1e-6)
    assert rest[0] == rest[1] == 1.0 and rest[2] != 1.0
    broken = bytearray([0, 2, 0])
    _core.mark_breaks(pos, array.array(F, [1.0, 1.0, 1.0]), a, b, array.array(F, [0.5, 0.0, 0.4]), broken, 1e-6)
    assert list(broken) == [0, 2, 1]  # equal strain does not break; flags are never cleared


def test_nan_strain_breaks_nothing():
    pos = array.array(F, [0.0, 0.0, float("nan"), 0.0])
    broken = bytearray(1)
    _core.mark_breaks(pos, array.array(F, [1.0]), array.array(I, [0]), array.array(I, [1]),
                      array.array(F, [0.1]), broken, 1e-6)
    assert broken == bytearray(1)


def beam_args(**over):
    args = dict(
        pos_xy=array.array(F, [0, 0, 1, 0]), inv_mass=array.array(F, [1, 1]), node_a=array.array(I, [0]),
        node_b=array.array(I, [1]), rest_length=array.array(F, [1]), stiffness=array.array(F, [1]),
        broken=bytearray(1), node_relax=array.array(F, [1, 1]), sub_dt=0.01, eps=1e-6,
    )
    args.update(over)
    return args


@pytest.mark.parametrize(
    "over, kind, message",
    [
        ({"node_b": array.array(I, [1, 1])}, ValueError, "beam arrays must share length"),
        ({"broken": bytearray(0)}, ValueError, "beam arrays must share length"),
        ({"pos_xy": array.array(F, [0, 0, 1])}, ValueError, "node array lengths inconsistent"),
        ({"node_relax": array.array(F, [1])}, ValueError, "node array lengths inconsistent"),
        # Beam lengths are checked before node lengths.
        ({"pos_xy": array.array(F, [0]), "stiffness": array.array(F, [])}, ValueError, "beam arrays must share length"),
        # Buffer requests and format checks of every array come before writability/contiguity.
        ({"pos_xy": memoryview(bytes(16)).cast("f"), "node_relax": b"\0" * 8}, BufferError,
         "buffer contents are not compatible with f32"),
        ({"pos_xy": memoryview(bytes(16)).cast("f")}, ValueError, "expected a writable buffer"),
        ({"broken": memoryview(b"\0").cast("?")}, BufferError, "buffer contents are not compatible with u8"),
        ({"node_a": array.array("i", [0])}, BufferError, "buffer contents are not compatible with u32"),
        # Scalars are converted during parsing, before any buffer is requested.
        ({"pos_xy": 5, "eps": "x"}, TypeError, "argument 'eps': must be real number, not str"),
        ({"pos_xy": 5}, TypeError, "a bytes-like object is required, not 'int'"),
        ({"inv_mass": memoryview(array.array(F, [1, 1, 1, 1]))[::2]}, ValueError, "expected a C-contiguous buffer"),
    ],
)
def test_projection_check_order(over, kind, message):
    args = beam_args(**over)
    before = bytes(args["pos_xy"]) if not isinstance(args["pos_xy"], int) else None
    with pytest.raises(kind) as info:
        _core.project_distance_constraints(**args)
    assert type(info.value) is kind and str(info.value) == message
    if before is not None:
        assert bytes(args["pos_xy"]) == before


def test_zero_beams_still_check_nodes():
    empty = dict(node_a=array.array(I), node_b=array.array(I), rest_length=array.array(F),
                 stiffness=array.array(F), broken=bytearray())
    args = beam_args(**empty)
    _core.project_distance_constraints(**args)
    assert list(args["pos_xy"]) == [0, 0, 1, 0]
    with pytest.raises(ValueError, match="^node array lengths inconsistent$"):
        _core.project_distance_constraints(**beam_args(**empty, inv_mass=array.array(F, [1])))


def test_out_of_range_endpoint_is_an_internal_failure():
    args = beam_args(node_b=array.array(I, [2]))
    with pytest.raises(InternalFailure):
        _core.project_distance_constraints(**args)
    assert list(args["pos_xy"]) == [0, 0, 1, 0]
    rest = array.array(F, [1.0])
    with pytest.raises(InternalFailure):
        _core.apply_plasticity(array.array(F, [0, 0, 1]), rest, array.array(I, [0]), array.array(I, [1]),
                               array.array(F, [0]), array.array(F, [1]), bytearray(1), 0.1, 1e-6)
    # A broken beam is skipped before its endpoints are read.
    _core.mark_breaks(array.array(F, [0, 0]), array.array(F, [1]), array.array(I, [0]), array.array(I, [9]),
                      array.array(F, [0]), bytearray([1]), 1e-6)


def test_plasticity_and_break_check_orders():
    pos, rest, a, b = array.array(F, [0, 0, 1, 0]), array.array(F, [1]), array.array(I, [0]), array.array(I, [1])
    one = array.array(F, [1])
    with pytest.raises(ValueError, match="^expected a writable buffer$"):
        _core.apply_plasticity(pos, memoryview(bytes(4)).cast("f"), a, b, one, array.array(F, [1, 2]), b"\0", 0.1, 1e-6)
    with pytest.raises(ValueError, match="^beam arrays must share length$"):
        _core.apply_plasticity(pos, rest, a, b, one, array.array(F, [1, 2]), b"\0", 0.1, 1e-6)
    with pytest.raises(ValueError, match="^expected a writable buffer$"):
        _core.mark_breaks(pos, rest, a, b, one, b"\0", 1e-6)
    with pytest.raises(ValueError, match="^beam arrays must share length$"):
        _core.mark_breaks(pos, rest, a, b, array.array(F), bytearray(1), 1e-6)
    # No node-length check: pos_xy only has to cover the indices used.
    _core.mark_breaks(array.array(F, [0, 0, 1, 0, 9]), rest, a, b, one, bytearray(1), 1e-6)
