"""Checkpoints of the demo's scenes: a run resumed from frame k writes the same bytes as the
uninterrupted run at every later frame, hostile files end in a CheckpointError that names the
fault (a clean command-line error for the demo) and leave the disk as it was, and a writer
killed mid-write leaves the previous checkpoint whole."""

import io
import json
import os
import pathlib
import re
import shutil
import signal
import subprocess
import sys
import textwrap
import warnings
import zipfile

import numpy as np
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import quorix_engine
from quorix_engine.demo import checkpoint
from quorix_engine.demo.__main__ import main
from quorix_engine.demo.batch import build_scene, state_arrays, state_digest
from quorix_engine.demo.checkpoint import CheckpointError
from quorix_engine.demo.runtime import Stages

SIZE = "64x36"
COUNTS = {"dam_break": 300, "sand_heat": 400, "softbodies": 2}
FRAMES = 6


@pytest.fixture(scope="module")
def full_run(tmp_path_factory):
    """The folder of an uninterrupted run of a scene, with a checkpoint at every frame."""
    root = tmp_path_factory.mktemp("full")
    done = {}

    def get(name):
        if name not in done:
            assert main(["--scene", name, "--frames", str(FRAMES), "--size", SIZE, "--count", str(COUNTS[name]),
                         "--out", str(root), "--checkpoint-every", "1"]) == 0
            done[name] = root / name
        return done[name]
    return get


def snapshot(folder):
    return {p.name: p.read_bytes() for p in sorted(folder.iterdir())} if folder.exists() else None


@pytest.mark.parametrize("name, k", [("dam_break", 1), ("dam_break", 4), ("sand_heat", 2), ("sand_heat", 5),
                                     ("softbodies", 1), ("softbodies", 3), ("softbodies", 5)])
def test_a_resumed_run_writes_the_bytes_of_the_uninterrupted_run(full_run, tmp_path, name, k):
    full = full_run(name)
    folder = tmp_path / name
    folder.mkdir()
    for f in range(1, k + 1):                       # what the stopped run had written
        shutil.copy(full / f"frame_{f:04d}.png", folder)
    (folder / f"frame_{FRAMES + 2:04d}.png").write_bytes(b"left by a longer attempt")
    assert main(["--resume", str(full / f"checkpoint_{k:04d}.npz"), "--frames", str(FRAMES),
                 "--out", str(tmp_path), "--checkpoint-every", "1"]) == 0
    # Frames, contact sheet and the checkpoints of every later frame (which hold the whole
    # state, and are written byte for byte the same for the same state) equal the full run's.
    expected = {p.name for p in full.iterdir()} - {f"checkpoint_{f:04d}.npz" for f in range(1, k + 1)}
    assert {p.name for p in folder.iterdir()} == expected
    for file in sorted(expected):
        assert (folder / file).read_bytes() == (full / file).read_bytes(), file


def test_frames_missing_before_the_checkpoint_leave_their_sheet_slots_empty(full_run, tmp_path, capsys):
    full = full_run("softbodies")
    assert main(["--resume", str(full / "checkpoint_0003.npz"), "--frames", str(FRAMES), "--out", str(tmp_path)]) == 0
    assert "contact sheet: frames 1, 2, 3 are not on disk at 64x36; their slots stay empty" in capsys.readouterr().out
    folder = tmp_path / "softbodies"
    assert sorted(p.name for p in folder.glob("frame_*.png")) == [f"frame_{f:04d}.png" for f in (4, 5, 6)]
    for f in (4, 5, 6):
        assert (folder / f"frame_{f:04d}.png").read_bytes() == (full / f"frame_{f:04d}.png").read_bytes()
    assert (folder / "contact_sheet.png").read_bytes() != (full / "contact_sheet.png").read_bytes()


def test_the_api_continues_a_scene_built_with_parameters_and_a_seed(tmp_path):
    params = {"count": 300, "viscosity": 0.05}
    a = build_scene("dam_break", 64, 36, params, seed=7)
    stages = Stages()
    for _ in range(3):
        a.step(stages)
    checkpoint.save(a, tmp_path / "a.npz", frame=3, params=params, seed=7)
    got = checkpoint.load(tmp_path / "a.npz", expect_scene="dam_break")
    b = got.scene
    assert (got.frame, got.params, got.seed, b.fluid.time) == (3, params, 7, a.fluid.time)
    for _ in range(3):
        a.step(stages)
        b.step(stages)
    assert state_digest(b) == state_digest(a)
    assert bytes(b.render(stages)) == bytes(a.render(stages))
    checkpoint.save(a, tmp_path / "a6.npz", frame=6, params=params, seed=7)
    checkpoint.save(b, tmp_path / "b6.npz", frame=6, params=params, seed=7)
    assert (tmp_path / "a6.npz").read_bytes() == (tmp_path / "b6.npz").read_bytes()
    # An ordinary .npz that numpy reads without pickles.
    with np.load(tmp_path / "a6.npz", allow_pickle=False) as z:
        assert z["pos"].shape == (a.count, 2) and z["pos"].dtype == np.dtype("<f4")
    # Parameters other than those the scene was built with could never be loaded back.
    with pytest.raises(ValueError, match="was not built from params={'count': 300} and seed=7"):
        checkpoint.save(a, tmp_path / "c.npz", frame=6, params={"count": 300}, seed=7)
    with pytest.raises(ValueError, match="frame must be an integer of at least 0"):
        checkpoint.save(a, tmp_path / "c.npz", frame=-1, params=params, seed=7)
    with pytest.raises(TypeError, match="not a scene of the demo"):
        checkpoint.save(object(), tmp_path / "c.npz", frame=1)
    assert not (tmp_path / "c.npz").exists()


@pytest.mark.parametrize("name", sorted(COUNTS))
def test_checkpoints_hold_the_arrays_the_sweep_digests(name):
    # The sweep's state digest and the checkpoint must agree on what a scene's state is.
    scene = build_scene(name, 64, 36, {"count": COUNTS[name]})
    layout = checkpoint.LAYOUTS[name]
    holder = scene.fluid if layout.holder else scene
    assert [id(getattr(holder, a)) for a, _, _ in layout.arrays] == [id(a) for a in state_arrays(scene)]


# ----------------------------------------------------------------------- hostile checkpoints

def members(data):
    with zipfile.ZipFile(io.BytesIO(data)) as z:
        return {i.filename: z.read(i) for i in z.infolist()}


def rezip(items, method=zipfile.ZIP_STORED):
    buf = io.BytesIO()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")               # a duplicate name, on purpose
        with zipfile.ZipFile(buf, "w", method) as z:
            for name, data in items:
                z.writestr(name, data)
    return buf.getvalue()


def npy(array, allow_pickle=False):
    buf = io.BytesIO()
    np.lib.format.write_array(buf, array, allow_pickle=allow_pickle)
    return buf.getvalue()


def array(data, name):
    return np.load(io.BytesIO(members(data)[name + ".npy"]))


def edit(data, drop=(), **arrays):
    m = members(data)
    for name in drop:
        del m[name + ".npy"]
    m.update({name + ".npy": raw if isinstance(raw, bytes) else npy(raw) for name, raw in arrays.items()})
    return rezip(m.items())


def edit_meta(change):
    def make(data):
        meta = json.loads(str(array(data, "meta")[()]))
        change(meta)
        return edit(data, meta=np.array(json.dumps(meta)))
    return make


class Trap:
    """Creates a file when unpickled."""
    def __init__(self, marker):
        self.marker = marker

    def __reduce__(self):
        return open, (self.marker, "w")


def pickled_rest(data, marker):
    rest = np.empty(len(array(data, "rest")), dtype=object)
    rest[:] = [Trap(str(marker))] * len(rest)
    return edit(data, rest=npy(rest, allow_pickle=True))


def huge_header(data):
    """pos.npy whose header claims 10^12 rows over the original data."""
    head = io.BytesIO()
    np.lib.format.write_array_header_1_0(head, {"descr": "<f4", "fortran_order": False, "shape": (10**12, 2)})
    return edit(data, pos=head.getvalue() + array(data, "pos").tobytes())


def deflate_bomb(data):
    """vel.npy deflated from 8 MiB: a few kilobytes that declare far more than the array needs."""
    m = members(data)
    m["vel.npy"] = m["vel.npy"] + bytes(8 << 20)
    return rezip(m.items(), zipfile.ZIP_DEFLATED)


def directory_claims(data, member, size):
    """The archive with the uncompressed size of one member in the central directory changed."""
    out = bytearray(data)
    at = 0
    while True:
        at = out.index(b"PK\x01\x02", at)
        name_len = int.from_bytes(out[at + 28:at + 30], "little")
        if out[at + 46:at + 46 + name_len] == member.encode():
            out[at + 24:at + 28] = size.to_bytes(4, "little")
            return bytes(out)
        at += 4


def flipped_bit(data):
    pos = array(data, "pos").tobytes()
    at = data.index(pos) + len(pos) // 2
    return data[:at] + bytes([data[at] ^ 0x10]) + data[at + 1:]


def wrong_material(data):
    material = array(data, "material").copy()
    material[5] = 9
    return edit(data, material=material)


def set_in(key, *path_and_value):
    *path, value = (key,) + path_and_value

    def change(meta):
        d = meta
        for k in path[:-1]:
            d = d[k]
        d[path[-1]] = value
    return edit_meta(change)


# (id, scene of the good checkpoint, its corruption, message, load() keywords)
HOSTILE = [
    ("truncated", "softbodies", lambda d: d[:len(d) // 2], "is damaged or truncated", {}),
    ("last bytes missing", "softbodies", lambda d: d[:-7], "is damaged or truncated", {}),
    ("empty file", "softbodies", lambda d: b"", "not a checkpoint: not a zip archive", {}),
    ("not a zip", "softbodies", lambda d: b"\x89PNG\r\n\x1a\n" + bytes(64), "not a zip archive", {}),
    ("a bare npy", "softbodies", lambda d: members(d)["pos.npy"], "not a zip archive", {}),
    ("wrong version", "softbodies", set_in("version", 2),
     "checkpoint format version 2 is not supported; this version of quorix_engine reads version 1 only", {}),
    ("another format", "softbodies", set_in("format", "notes"), "not a checkpoint of the demo's scenes", {}),
    ("another scene", "softbodies", lambda d: d, "is a checkpoint of softbodies, not of dam_break",
     {"expect_scene": "dam_break"}),
    ("a row short", "softbodies", lambda d: edit(d, pos=array(d, "pos")[:-1]),
     r"array 'pos' has shape \(135, 2\), expected \(136, 2\)", {}),
    ("f64 elements", "softbodies", lambda d: edit(d, vel=array(d, "vel").astype("<f8")),
     "array 'vel' has element type <f8, expected <f4", {}),
    ("big-endian elements", "softbodies", lambda d: edit(d, rest=array(d, "rest").astype(">f4")),
     "array 'rest' has element type >f4, expected <f4", {}),
    ("missing array", "softbodies", lambda d: edit(d, drop=["vel"]), "misses the array 'vel' of softbodies", {}),
    ("extra array", "softbodies", lambda d: edit(d, spare=np.zeros(3, "<f4")),
     "holds an array 'spare' that a softbodies checkpoint does not have", {}),
    ("no metadata", "softbodies", lambda d: edit(d, drop=["meta"]), "has no 'meta' member", {}),
    ("a member that is no array", "softbodies", lambda d: rezip(list(members(d).items()) + [("notes.txt", b"hi")]),
     "member 'notes.txt' is not a .npy array", {}),
    ("a member twice", "softbodies", lambda d: rezip(list(members(d).items()) + [("pos.npy", members(d)["pos.npy"])]),
     "member 'pos.npy' appears twice", {}),
    ("header claims 10^12 rows", "softbodies", huge_header,
     r"array 'pos' has shape \(1000000000000, 2\), expected \(136, 2\)", {}),
    ("deflate bomb", "softbodies", deflate_bomb,
     r"member 'vel.npy' declares \d{7} bytes; it can hold at most \d{4}$", {}),
    ("directory claims 2 GiB of metadata", "softbodies", lambda d: directory_claims(d, "meta.npy", 2**31 - 1),
     "member 'meta.npy' declares 2147483647 bytes; it can hold at most 65536", {}),
    ("more than the caller allows", "softbodies", lambda d: d,
     r"its members declare \d+ bytes in all, more than the 1000 a checkpoint may hold", {"max_bytes": 1000}),
    ("a flipped bit", "softbodies", flipped_bit, "is damaged or truncated: Bad CRC-32 for file 'pos.npy'", {}),
    ("bytes after the array", "softbodies", lambda d: edit(d, pos=members(d)["pos.npy"] + b"\0"),
     r"member 'pos.npy' declares 1217 bytes; its array needs 1216", {}),
    ("metadata not JSON", "softbodies", lambda d: edit(d, meta=np.array("{")), "member 'meta' is not JSON", {}),
    ("metadata an array", "softbodies", lambda d: edit(d, meta=np.zeros(3)),
     "member 'meta' must be a text, not an array of float64 with shape", {}),
    ("unknown parameter", "softbodies", set_in("params", "lava", 1), "softbodies has no parameter 'lava'", {}),
    ("parameter of the wrong type", "softbodies", set_in("params", "count", "2"),
     "parameter 'count' of softbodies must be int, not '2'", {}),
    ("count beyond the arrays", "softbodies", set_in("params", "count", 10**9),
     "its parameters ask for count 1000000000, but its array 'pos' can hold only 152 positions", {}),
    ("image too small", "softbodies", set_in("width", 8),
     "metadata field 'width' must be an integer from 16 to 8192, not 8", {}),
    ("time not a number", "softbodies", set_in("scalars", "time", "0.1"),
     "scalar 'time' must be a finite float, not '0.1'", {}),
    ("fixed data changed", "softbodies", set_in("fixed_digest", "0" * 64),
     "whose fixed data .* differ from what its parameters give now", {}),
    ("material beyond the table", "sand_heat", wrong_material,
     "array 'material' holds 1 ids beyond the 4 materials of sand_heat", {}),
]


@pytest.mark.parametrize("scene, corrupt, message, kwargs", [h[1:] for h in HOSTILE], ids=[h[0] for h in HOSTILE])
def test_a_hostile_checkpoint_is_refused_and_nothing_on_disk_changes(full_run, tmp_path, capsys,
                                                                     scene, corrupt, message, kwargs):
    bad = tmp_path / "bad.npz"
    bad.write_bytes(corrupt((full_run(scene) / "checkpoint_0002.npz").read_bytes()))
    before = bad.read_bytes()
    with pytest.raises(CheckpointError, match=message):
        checkpoint.load(bad, **kwargs)
    if "max_bytes" in kwargs:
        return                                       # no command-line option sets it
    # The demo: a command-line error without a traceback, and the output folder untouched.
    out = tmp_path / "out"
    shutil.copytree(full_run(scene), out / scene)
    files = snapshot(out / scene)
    capsys.readouterr()
    scene_option = ["--scene", kwargs["expect_scene"]] if "expect_scene" in kwargs else []
    with pytest.raises(SystemExit) as exit_:
        main(["--resume", str(bad), "--frames", "10", "--out", str(out), "--checkpoint-every", "1", *scene_option])
    err = capsys.readouterr().err
    assert exit_.value.code == 2
    assert "error: cannot resume: " in err and "Traceback" not in err
    assert snapshot(out / scene) == files and bad.read_bytes() == before


def test_a_pickle_inside_is_never_unpickled(full_run, tmp_path):
    marker = tmp_path / "unpickled"
    bad = tmp_path / "bad.npz"
    bad.write_bytes(pickled_rest((full_run("softbodies") / "checkpoint_0002.npz").read_bytes(), marker))
    with pytest.raises(CheckpointError, match="array 'rest' holds Python objects"):
        checkpoint.load(bad)
    assert not marker.exists()


@pytest.fixture(scope="module")
def small_checkpoint(tmp_path_factory):
    scene = build_scene("softbodies", 64, 36, {"count": 1})
    scene.step(Stages())
    path = tmp_path_factory.mktemp("small") / "small.npz"
    checkpoint.save(scene, path, frame=1, params={"count": 1})
    return path.read_bytes()


@settings(max_examples=200, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(data=st.data())
def test_damaged_bytes_load_or_raise_checkpoint_error_only(small_checkpoint, tmp_path, data):
    # Random damage to the archive itself (most of it caught by the zip's checksums), or to one
    # member's bytes, re-zipped with fresh checksums so that the npy and JSON parsers see it.
    good = small_checkpoint
    if data.draw(st.booleans(), label="damage the archive"):
        damaged = bytearray(good)
        for at, value in data.draw(st.lists(st.tuples(st.integers(0, len(good) - 1), st.integers(0, 255)),
                                            min_size=1, max_size=4), label="bytes"):
            damaged[at] = value
        damaged = damaged[:data.draw(st.integers(0, len(good)), label="length")]
    else:
        m = members(good)
        name = data.draw(st.sampled_from(sorted(m)), label="member")
        raw = bytearray(m[name])
        reach = data.draw(st.sampled_from([128, len(raw)]), label="header or all")
        for at, value in data.draw(st.lists(st.tuples(st.integers(0, min(reach, len(raw)) - 1),
                                                      st.sampled_from(b'0123456789{}[]",:-.eE \x00\xff')),
                                            min_size=1, max_size=3), label="bytes"):
            raw[at] = value
        m[name] = bytes(raw)
        damaged = rezip(m.items())
    path = tmp_path / "damaged.npz"
    path.write_bytes(bytes(damaged))
    try:
        got = checkpoint.load(path)
    except CheckpointError:
        return
    assert got.scene.count == 80 and got.params == {"count": 1}   # damage that changed nothing the reader needs


@pytest.mark.parametrize("args, message", [
    (["--scene", "all"], "it cannot be combined with --scene all"),
    (["--size", "96x54"], "--size 96x54 differs from the checkpoint's 64x36"),
    (["--count", "3"], "--count 3 differs from the checkpoint's count \\(2\\)"),
    (["--frames", "4"], "the checkpoint is at frame 4: --frames must be larger to continue \\(it is 4\\)"),
    (["--scene", "sand_heat"], "is a checkpoint of softbodies, not of sand_heat"),
    (["--resume", "nowhere.npz"], "cannot resume: .*No such file or directory"),
])
def test_resume_options_that_contradict_the_checkpoint_are_refused(full_run, tmp_path, capsys, args, message):
    ckpt = full_run("softbodies") / "checkpoint_0004.npz"
    with pytest.raises(SystemExit) as exit_:
        main(["--resume", str(ckpt), "--out", str(tmp_path), "--frames", "6", *args])
    assert exit_.value.code == 2
    err = capsys.readouterr().err
    assert "Traceback" not in err
    assert re.search(message, err), err
    assert list(tmp_path.iterdir()) == []


# ------------------------------------------------------------------------------ atomic writes

KILLED_WRITER = textwrap.dedent("""
    import os, signal, sys
    from quorix_engine.demo import checkpoint
    from quorix_engine.demo.batch import build_scene, state_arrays, state_digest
    from quorix_engine.demo.runtime import Stages

    path, where = sys.argv[1], sys.argv[2]
    scene = build_scene("softbodies", 64, 36, {"count": 1})
    scene.step(Stages())
    checkpoint.save(scene, path, frame=1, params={"count": 1})
    print(state_digest(scene), flush=True)
    scene.step(Stages())

    def die(*args, **kwargs):
        os.kill(os.getpid(), signal.SIGKILL)

    if where == "writing":          # after two of the members are in the temporary file
        npy, calls = checkpoint._npy, []
        def member(array):
            calls.append(array)
            if len(calls) == 3:
                die()
            return npy(array)
        checkpoint._npy = member
    elif where == "syncing":
        os.fsync = die
    else:                           # written and synced, not yet renamed
        os.replace = die
    checkpoint.save(scene, path, frame=2, params={"count": 1})
    print("not killed")
""")


@pytest.mark.parametrize("where", ["writing", "syncing", "renaming"])
def test_a_writer_killed_mid_write_leaves_the_previous_checkpoint(tmp_path, where):
    path = tmp_path / "checkpoint_0001.npz"
    env = dict(os.environ, PYTHONPATH=str(pathlib.Path(quorix_engine.__file__).resolve().parents[1]))
    run = subprocess.run([sys.executable, "-c", KILLED_WRITER, str(path), where], env=env,
                         capture_output=True, text=True, timeout=120)
    assert run.returncode == -signal.SIGKILL, run.stdout + run.stderr
    got = checkpoint.load(path)
    assert got.frame == 1 and state_digest(got.scene) == run.stdout.split()[0]
    # What the killed writer left is a hidden temporary file beside it, nothing else.
    others = [p.name for p in tmp_path.iterdir() if p != path]
    assert all(n.startswith(".checkpoint_0001.npz.") and n.endswith(".tmp") for n in others), others


def test_a_failed_write_keeps_the_previous_checkpoint_and_cleans_up(tmp_path, monkeypatch):
    scene = build_scene("softbodies", 64, 36, {"count": 1})
    path = tmp_path / "c.npz"
    checkpoint.save(scene, path, frame=0, params={"count": 1})
    before = path.read_bytes()
    scene.step(Stages())

    def disk_full(fd):
        raise OSError(28, "No space left on device")
    monkeypatch.setattr(os, "fsync", disk_full)
    with pytest.raises(OSError, match="No space left"):
        checkpoint.save(scene, path, frame=1, params={"count": 1})
    assert path.read_bytes() == before and [p.name for p in tmp_path.iterdir()] == ["c.npz"]


def test_the_demo_reports_a_checkpoint_it_cannot_write_without_a_traceback(tmp_path, monkeypatch):
    def disk_full(path, members):
        raise OSError(28, "No space left on device")
    monkeypatch.setattr(checkpoint, "write_atomic", disk_full)
    with pytest.raises(SystemExit) as exit_:
        main(["--scene", "softbodies", "--frames", "2", "--size", SIZE, "--count", "1", "--out", str(tmp_path),
              "--checkpoint-every", "2"])
    assert str(exit_.value.code).startswith("error: cannot write the checkpoint ")
    assert str(exit_.value.code).endswith("checkpoint_0002.npz: [Errno 28] No space left on device")
