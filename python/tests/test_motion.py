"""Motion files: a round trip, the header by hand, the shipped walk, bad
files refused with the same words as the kit (through zrv), and writing
that never leaves half a file."""
from __future__ import annotations

import struct

import numpy as np
import pytest

import zoravel
from conftest import ROOT, run, tool


def some_frames(count, rng):
    q = rng.normal(size=(count, 18, 4))
    return zoravel.pose_from_local(np.zeros((18, 3)), q, rng.normal(size=(count, 3)))


def test_round_trip(out):
    frames = some_frames(5, np.random.default_rng(1))
    motion = zoravel.Motion(frames, fps=24)
    data = motion.to_bytes()
    assert data[:4] == b"ZRVA" and struct.unpack_from("<IIfII", data, 4) == (2, 5, 24.0, 216, 0)
    assert len(data) == 24 + 5 * 864 and data[24:] == frames.astype("<f4").tobytes()
    again = zoravel.Motion.from_bytes(data)
    assert again.fps == 24 and np.array_equal(again.frames.view(np.uint32), frames.view(np.uint32))
    motion.write(out / "m.zrvm")
    read = zoravel.Motion.read(out / "m.zrvm")
    assert read.to_bytes() == data and len(read) == 5
    assert zoravel.Motion(frames.reshape(5, 216)).frames.shape == (5, 18, 3, 4)


def test_the_shipped_walk_plays_on_the_sample_rig(sample_rig):
    walk = zoravel.Motion.read(ROOT / "tools" / "data" / "sample_walk.zrvm")
    assert (walk.frame_count, walk.fps) == (43, 30)
    rig = zoravel.Rig(sample_rig)
    bones, verts = rig.evaluate(walk.frames[20])
    assert np.isfinite(verts).all()


def bad_motions():
    good = zoravel.Motion(some_frames(2, np.random.default_rng(2)), 30).to_bytes()

    def patched(at, fmt, value):
        b = bytearray(good)
        struct.pack_into(fmt, b, at, value)
        return bytes(b)

    scaled = np.frombuffer(good, "<f4", 432, 24).copy()
    scaled[216 + 12 * 7: 216 + 12 * 7 + 3] *= 2  # frame 1 joint 7: a row twice as long
    mirrored = np.frombuffer(good, "<f4", 432, 24).copy()
    mirrored[12 * 3: 12 * 3 + 3] *= -1  # frame 0 joint 3: a reflection
    return {
        "short": good[:10],
        "magic": b"ZRVB" + good[4:],
        "version 1": patched(4, "<I", 1),
        "version 3": patched(4, "<I", 3),
        "floats": patched(16, "<I", 215),
        "reserved": patched(20, "<I", 1),
        "no frames": patched(8, "<I", 0),
        "fps 0": patched(12, "<f", 0.0),
        "fps 2000": patched(12, "<f", 2000.0),
        "cut": good[:-4],
        "longer": good + b"\0" * 4,
        "nan": patched(24 + 4 * 300, "<f", float("nan")),
        "scaled": good[:24] + scaled.tobytes(),
        "mirrored": good[:24] + mirrored.tobytes(),
        "rig blob": b"ZRV2" + good[4:],
        "capture": b"HIERARCHY\nROOT Hips\n{\n OFFSET 0 0 0\n}\n",
    }


def test_bad_files_are_refused_with_the_kits_words(out, sample_rig):
    for name, data in bad_motions().items():
        path = out / f"bad {name}.zrvm"
        path.write_bytes(data)
        # zrv reads motions through the kit (zkit::read_motion).
        kit = run(tool("zrv"), "render", sample_rig, "--motion", path, "-o", out / "unused.png", check=False)
        assert kit.returncode == 2, name
        with pytest.raises(zoravel.MotionError) as e:
            zoravel.Motion.read(path)
        assert f"zrv: {e.value}" == kit.stderr.strip(), name
        if name not in ("longer", "rig blob", "capture"):
            with pytest.raises(zoravel.MotionError, match="^not a usable motion file: "):
                zoravel.Motion.from_bytes(data)
    # Files of other kinds are named, with the command that makes a motion.
    for name, says in (("rig blob", "this is a rig blob, not a motion file"),
                       ("capture", "this is BVH motion capture; make a motion file with zrv motion")):
        assert str(pytest.raises(zoravel.MotionError, zoravel.Motion.from_bytes, bad_motions()[name]).value) == says
    assert "version 1: made by an older zrv motion; make it again" in str(
        pytest.raises(zoravel.MotionError, zoravel.Motion.read, out / "bad version 1.zrvm").value)
    with pytest.raises(FileNotFoundError):
        zoravel.Motion.read(out / "nothing.zrvm")


def test_a_refused_motion_writes_nothing(out):
    frames = some_frames(3, np.random.default_rng(3))
    target = out / "kept.zrvm"
    zoravel.Motion(frames, 30).write(target)
    before = target.read_bytes()
    frames[2, 5, 1, 1] = np.inf
    for motion in (zoravel.Motion(frames, 30), zoravel.Motion(frames[:1], 0.0)):
        with pytest.raises(zoravel.MotionError, match="refusing to write"):
            motion.write(target)
    assert target.read_bytes() == before and not (out / "kept.zrvm.part").exists()
    with pytest.raises(zoravel.MotionError, match="frame 2 joint 5: a value is not finite"):
        zoravel.Motion(frames, 30).to_bytes()
    with pytest.raises(TypeError):
        zoravel.Motion(frames.astype(np.float64))
    with pytest.raises(ValueError):
        zoravel.Motion(frames[:, :17])
