"""Buffer-protocol interop with numpy arrays and scalars (run where numpy is installed).

Without numpy these tests skip, except where the run requires it: QX_REQUIRE_ORACLES=1
(scripts/test.sh sets it) makes a missing numpy fail the run (see oracles.py). The file needs
nothing but the installed package and numpy, so it also runs against the wheels for the other
interpreters."""

import pytest

from oracles import require
from quorix_engine import _core

np = require("numpy")


def beams(pos, broken=None, inv_mass=None):
    n = 2
    return dict(
        pos_xy=pos,
        inv_mass=np.ones(n, np.float32) if inv_mass is None else inv_mass,
        node_a=np.array([0], np.uint32),
        node_b=np.array([1], np.uint32),
        rest_length=np.array([1.0], np.float32),
        stiffness=np.array([1e6], np.float32),
        broken=np.zeros(1, np.uint8) if broken is None else broken,
        node_relax=np.ones(n, np.float32),
        sub_dt=np.float32(0.01),
        eps=1e-6,
    )


@pytest.mark.parametrize("dtype", [np.float32, np.dtype("<f4"), np.dtype("=f4")])
def test_little_endian_float32_is_accepted_and_written_in_place(dtype):
    pos = np.array([0, 0, 2, 0], dtype=dtype)
    _core.project_distance_constraints(**beams(pos))
    assert pos[0] > 0 and pos[2] < 2


def test_big_endian_float32_is_rejected():
    pos = np.array([0, 0, 2, 0], dtype=">f4")
    assert memoryview(pos).format == ">f"
    with pytest.raises(BufferError, match="^buffer contents are not compatible with f32$"):
        _core.project_distance_constraints(**beams(pos))


def test_bool_array_rejected_but_its_uint8_view_accepted():
    pos = np.array([0, 0, 2, 0], np.float32)
    flags = np.zeros(1, np.bool_)
    with pytest.raises(BufferError, match="^buffer contents are not compatible with u8$"):
        _core.project_distance_constraints(**beams(pos, broken=flags))
    _core.project_distance_constraints(**beams(pos, broken=flags.view(np.uint8)))


def test_read_only_and_strided_arrays_are_rejected():
    pos = np.array([0, 0, 2, 0], np.float32)
    pos.flags.writeable = False
    with pytest.raises(ValueError, match="^expected a writable buffer$"):
        _core.project_distance_constraints(**beams(pos))
    wide = np.ones(4, np.float32)
    with pytest.raises(ValueError, match="^expected a C-contiguous buffer$"):
        _core.project_distance_constraints(**beams(np.zeros(4, np.float32), inv_mass=wide[::2]))


def test_uint32_formats():
    pos = np.array([0, 0, 2, 0], np.float32)
    args = beams(pos)
    args["node_a"] = np.array([0], np.dtype("<u4"))
    _core.project_distance_constraints(**args)
    args["node_a"] = np.array([0], np.int32)
    with pytest.raises(BufferError, match="^buffer contents are not compatible with u32$"):
        _core.project_distance_constraints(**args)


def test_numpy_scalars():
    # numpy float and integer scalars pass the float, count and u32 conversions with the values
    # of the equivalent Python numbers, and a numpy float is no integer.
    def projected(sub_dt, eps):
        pos = np.array([0, 0, 2, 0], np.float32)
        _core.project_distance_constraints(**dict(beams(pos), sub_dt=sub_dt, eps=eps))
        return pos.tobytes()

    assert projected(np.float32(0.01), np.float64(1e-6)) == projected(float(np.float32(0.01)), 1e-6)
    assert projected(np.float32(0.01), 1e-6) != np.array([0, 0, 2, 0], np.float32).tobytes()

    def blurred(width, height, radius):
        image = bytearray(range(48))
        _core.box_blur_rgb(image, width, height, radius)
        return bytes(image)

    assert blurred(np.uint32(4), np.int64(4), np.uint8(1)) == blurred(4, 4, 1) != bytes(range(48))
    positions = np.array([0, 0, 0.5, 0, 5, 5], np.float32).tobytes()
    assert _core.build_neighbour_table(positions, 1.0, np.uint64(3)) == _core.build_neighbour_table(positions, 1.0, 3)
    assert _core.build_neighbour_table(positions, 1.0, np.int16(3))[0]  # one pair within the radius
    with pytest.raises(TypeError, match="^argument 'radius': 'numpy.float32' object cannot be interpreted as an integer$"):
        _core.box_blur_rgb(bytearray(48), 4, 4, np.float32(1))

