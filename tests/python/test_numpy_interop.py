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



def test_kernel_writes_into_the_callers_memory():
    # Zero copy: the kernel's writes land in the array's own memory, seen through an alias made
    # before the call, at the same address, and agree with the same call on a bytearray.
    pos = np.array([0, 0, 2, 0], np.float32)
    address = pos.__array_interface__["data"][0]
    alias = np.frombuffer(pos.data, np.float32)
    _core.project_distance_constraints(**beams(pos))
    assert pos.__array_interface__["data"][0] == address and np.shares_memory(alias, pos)
    assert alias.tobytes() == pos.tobytes()
    reference = bytearray(np.array([0, 0, 2, 0], np.float32).tobytes())
    _core.project_distance_constraints(**beams(memoryview(reference).cast("f")))
    assert pos.tobytes() == bytes(reference) != np.array([0, 0, 2, 0], np.float32).tobytes()


def test_contiguous_slices_and_2d_views_are_written_in_place():
    # A contiguous slice of a larger array: only its elements change. An (N, 2) array is the
    # same memory as the flat one.
    big = np.array([7, 7, 0, 0, 2, 0, 7, 7], np.float32)
    _core.project_distance_constraints(**beams(big[2:6]))
    assert big[0] == big[1] == big[6] == big[7] == 7 and big[2] > 0 and big[4] < 2
    grid = np.array([[0, 0], [2, 0]], np.float32)
    _core.project_distance_constraints(**beams(grid))
    assert grid.tobytes() == big[2:6].tobytes()


@pytest.mark.parametrize("make, error, message", [
    (lambda: np.array(1.0, np.float32), BufferError, "shape is null"),  # 0-d: no shape to read
    (lambda: np.zeros(4, np.float64), BufferError, "buffer contents are not compatible with f32"),
    (lambda: np.zeros(4, np.int32), BufferError, "buffer contents are not compatible with f32"),
    (lambda: np.zeros(4, ">f4"), BufferError, "buffer contents are not compatible with f32"),
    (lambda: np.frombuffer(bytearray(20), np.uint8)[1:17].view(np.float32), BufferError,
     "buffer contents are insufficiently aligned for f32"),
    (lambda: np.zeros((2, 2), np.float32, order="F"), ValueError, "expected a C-contiguous buffer"),
    (lambda: np.zeros(8, np.float32)[::2], ValueError, "expected a C-contiguous buffer"),
    (lambda: np.zeros(4, np.float32)[::-1], ValueError, "expected a C-contiguous buffer"),
])
def test_positions_refused_with_the_exact_message(make, error, message):
    with pytest.raises(error) as caught:
        _core.project_distance_constraints(**beams(make()))
    assert str(caught.value) == message


def test_huge_arrays_are_checked_not_copied():
    # A 4 GiB array (zero pages the kernel never needs to touch) is refused by its length check;
    # converting it copied nothing, so resident memory barely moves.
    resource = pytest.importorskip("resource")
    huge = np.zeros(2**30, np.float32)
    before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    with pytest.raises(ValueError) as caught:
        _core.project_distance_constraints(**beams(huge))
    assert str(caught.value) == "node array lengths inconsistent"
    args = beams(np.array([0, 0, 2, 0], np.float32))
    args["broken"] = np.zeros(2**31, np.uint8)
    with pytest.raises(ValueError) as caught:
        _core.project_distance_constraints(**args)
    assert str(caught.value) == "beam arrays must share length"
    assert resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before < 64 * 1024  # KiB


@pytest.mark.parametrize("scalar", [np.uint8, np.uint16, np.uint32, np.uint64, np.int8, np.int16, np.int32,
                                    np.int64])
def test_numpy_integers_of_every_width_are_counts(scalar):
    def blurred(radius):
        image = bytearray(range(48))
        _core.box_blur_rgb(image, scalar(4), scalar(4), radius)
        return bytes(image)

    assert blurred(scalar(1)) == blurred(1) != bytes(range(48))


@pytest.mark.parametrize("scalar", [np.float16, np.float32, np.float64, np.longdouble])
def test_numpy_floats_of_every_width_are_reals(scalar):
    def projected(sub_dt):
        pos = np.array([0, 0, 2, 0], np.float32)
        _core.project_distance_constraints(**dict(beams(pos), sub_dt=sub_dt))
        return pos.tobytes()

    assert projected(scalar(0.25)) == projected(0.25)


def test_negative_numpy_integer_for_an_unsigned_parameter():
    with pytest.raises(OverflowError) as caught:
        _core.box_blur_rgb(bytearray(48), 4, 4, np.int64(-1))
    assert str(caught.value) == "out of range integral type conversion attempted"


def test_asarray_over_returned_bytes_is_a_read_only_view():
    positions = np.array([0, 0, 0.5, 0, 5, 5], np.float32).tobytes()
    i_idx, j_idx = _core.build_neighbour_table(positions, 1.0, 3)
    i = np.asarray(memoryview(i_idx).cast("Q"))
    j = np.frombuffer(j_idx, np.uint64)
    assert i.dtype == np.uint64 and not i.flags.writeable and not j.flags.writeable
    assert np.shares_memory(i, np.frombuffer(i_idx, np.uint8))
    # The one pair within the radius, both ways: particles 0 and 1.
    assert list(zip(i.tolist(), j.tolist())) == [(0, 1), (1, 0)]
