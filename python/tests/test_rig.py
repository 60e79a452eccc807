"""Rig: the blob's views against zrv's own reading of it, every status as
the right exception, arguments refused before the library is called,
caller's arrays filled, files of another kind named as zrv names them, and
the library search."""
from __future__ import annotations

import json
import os
import re
import shutil
import struct
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

import zoravel
from conftest import BUILD, MINETEST, ROOT, run, tool


@pytest.fixture(scope="module")
def rig(sample_rig):
    return zoravel.Rig(sample_rig)


def info(path):
    return json.loads(run(tool("zrv"), "info", path, "--json").stdout)


@pytest.mark.parametrize("which", ["sample_rig", "player_rig"])
def test_views_agree_with_zrv_info(which, request):
    path = request.getfixturevalue(which)
    r, want = zoravel.Rig(path), info(path)
    assert (r.version, r.byte_length, r.bone_count, r.vertex_count, r.weight_count, r.triangle_count,
            r.part_count, r.root_bone) == tuple(want[k] for k in (
                "version", "bytes", "bone_count", "vertex_count", "weight_count", "triangle_count", "part_count",
                "root_bone"))
    assert r.source_scale == want["source_scale"]
    assert r.bone_parents.tolist() == [b["parent"] for b in want["bones"]]
    assert r.bone_source_joints.tolist() == [b["source_joint"] for b in want["bones"]]
    names = [b.get("name") for b in want["bones"]]
    assert r.bone_names == (tuple(names) if any(names) else None)
    assert [len(p) for p in r.parts] == [p["vertices"] for p in want["parts"]]
    assert r.part_regions.tolist() == [p["region"] for p in want["parts"]]
    sections = {s["name"]: s for s in want["sections"]}
    assert sections["triangles"]["offset"] == r.header["triangles_offset"]
    assert sections["weights"]["count"] == r.weights.size
    counts = r.vertices["weight_count"]
    assert (counts.min(), counts.max()) == (want["weights_per_vertex"]["min"], want["weights_per_vertex"]["max"])
    # zrv's bounds of the bind pose: the same through the package's evaluate.
    _, verts = r.evaluate(r.rest_pose(), flags=zoravel.Flags.BIND_POSE)
    bounds = want["bind_pose_bounds"]
    assert verts[:, :3].min(axis=0).tolist() == pytest.approx(bounds["min"], abs=0)
    assert verts[:, :3].max(axis=0).tolist() == pytest.approx(bounds["max"], abs=0)


def test_views_read_the_records_and_are_read_only(rig, player_rig):
    blob = rig.blob
    vo = struct.unpack_from("<I", blob, 32)[0]
    # Vertex 7 and bone 3, read from the bytes by hand.
    assert rig.rest_vertices[7].tolist() == list(struct.unpack_from("<6f", blob, vo + 32 * 7))
    assert rig.vertices[7]["first_weight"] == struct.unpack_from("<I", blob, vo + 32 * 7 + 24)[0]
    bo = struct.unpack_from("<I", blob, 28)[0] + 196 * 3
    assert rig.bones[3]["rest_world"].ravel().tolist() == list(struct.unpack_from("<12f", blob, bo + 64))
    assert rig.bones[3]["correction"].ravel().tolist() == list(struct.unpack_from("<9f", blob, bo + 160))
    assert rig.source_rest.ravel().tolist() == list(struct.unpack_from("<54f", blob, 64))
    assert rig.triangles[-1].tolist() == list(struct.unpack_from(
        "<3I", blob, struct.unpack_from("<I", blob, 52)[0] + 12 * (rig.triangle_count - 1)))
    assert rig.part_map.tolist() == list(range(18)) + [0, 0, 0]
    player = zoravel.Rig(player_rig)
    assert player.tool and player.bone_names[:2] == ("Body", "Head")
    views = [rig.header, rig.source_rest, rig.bones, rig.bone_parents, rig.vertices, rig.rest_vertices, rig.weights,
             rig.triangles, rig.parts[5], rig.part_map, rig.part_regions, rig.extra, player.part_regions]
    for v in views:
        with pytest.raises((ValueError, TypeError)):
            v[...] = 0
    with pytest.raises(ValueError):
        rig.rest_vertices.flags.writeable = True


def test_rig_from_every_kind_of_source(sample_rig):
    data = sample_rig.read_bytes()
    editable = bytearray(data)
    rigs = [zoravel.Rig(s) for s in (data, editable, memoryview(data), str(sample_rig), sample_rig,
                                     np.frombuffer(data, np.uint8))]
    editable[0] = 0  # the rig holds its own copy
    assert all(r.blob == data for r in rigs)
    with pytest.raises(TypeError):
        zoravel.Rig(12)
    with pytest.raises(TypeError):
        zoravel.validate("a path")


def test_files_of_another_kind_are_named_as_zrv_names_them(out, sample_rig):
    good = sample_rig.read_bytes()
    cases = {
        "empty": b"",
        "model.glb": (MINETEST / "character.glb").read_bytes(),
        "model.gltf": b'{"asset": {"version": "2.0"}, "nodes": []}',
        "data.json": b'  {"joints": {}}',
        "picture.png": b"\x89PNG\r\n\x1a\n" + bytes(40),
        "picture.bmp": b"BM" + bytes(60),
        "other.zrv": b"ZRV3" + good[4:],
        "walk.zrvm": b"ZRVA" + good[4:],
        "capture.bvh": b"HIERARCHY\nROOT Hips\n{\n}\n",
        "noise.bin": bytes(range(200)),
        "cut.zrv": good[:10],
        "v4.zrv": good[:4] + struct.pack("<I", 4) + good[8:],
        "short_v3.zrv": good[:290],
        "longer.zrv": good + b"\0",
        "shorter.zrv": good[:-1],
    }
    for name, data in cases.items():
        path = out / "kinds" / name
        path.parent.mkdir(exist_ok=True)
        path.write_bytes(data)
        result = run(tool("zrv"), "check", path, check=False)
        assert result.returncode == 2, name
        with pytest.raises(zoravel.RigFileError) as e:
            zoravel.Rig(path)
        assert f"zrv: {e.value}" == result.stderr.strip(), name
    assert "this is a model (binary glTF); make a rig with zrv import" in str(
        pytest.raises(zoravel.RigFileError, zoravel.Rig, out / "kinds" / "model.glb").value)
    with pytest.raises(FileNotFoundError, match="no such file"):
        zoravel.Rig(out / "nothing here")
    with pytest.raises(zoravel.RigFileError, match="not a regular file"):
        zoravel.Rig(out)


def test_status_names_agree_with_the_header_and_the_kit():
    header = (ROOT / "include" / "zoravel.h").read_text()
    from_header = re.findall(r"^\s+(ZRV_[A-Z0-9_]+) = (\d+),?\s", header, re.M)
    assert len(from_header) == 25
    for name, code in from_header:
        assert zoravel.status_name(int(code)) == name and zoravel.Status[name[4:]] == int(code)
    kit = (ROOT / "kit" / "status_names.c").read_text()
    meanings = re.findall(r'\{"(ZRV_[A-Z0-9_]+)", "((?:[^"\\]|\\.)*)"\}', kit)
    assert len(meanings) == 25
    for code, (name, meaning) in enumerate(meanings):
        assert (zoravel.status_name(code), zoravel.status_meaning(code)) == (name, meaning)
    assert zoravel.status_name(25) == "unknown"
    assert "determinant" in zoravel.status_meaning(2, "to_part")
    revision = int(re.search(r"#define ZRV_ABI_REVISION 0x([0-9a-fA-F]+)u", header).group(1), 16)
    assert zoravel.ABI_REVISION == revision == zoravel.abi()
    assert zoravel.__version__ == f"{revision >> 16}.{(revision >> 8) & 255}.{revision & 255}"


def filled(shape, dtype=np.float32):
    return np.full(shape, -7.25 if dtype == np.float32 else -7, dtype)


def test_every_status_arrives_as_the_right_exception(rig):
    """Statuses 1..14, 18 and 19 come from validation (the broken-blob cases
    in test_conformance); 15 never reaches the library (a too-small output is
    refused first, below); the others are here, each with its outputs left
    untouched."""
    n, m = rig.bone_count, rig.vertex_count
    good = rig.rest_pose()
    bones = rig.pose(good)
    nan_pose = good.copy()
    nan_pose[4, 1, 2] = np.nan
    joint5 = int(np.flatnonzero(rig.bone_source_joints == 5)[0])
    nan_bones, far_bones = bones.copy(), bones.copy()
    nan_bones[joint5, 2, 0] = np.nan
    far_bones[joint5, 0, 3] = 1e8  # a sixteenth of 4096 * 1e8 does not fit in 32 bits
    no_hand = bytearray(rig.blob)  # a valid rig whose right hand drives no bone
    struct.pack_into("<i", no_hand, int(rig.header["bones_offset"]) + 196 * joint5 + 4, -1)
    no_hand = zoravel.Rig(bytes(no_hand))
    eye = [4096, 0, 0, 0, 4096, 0, 0, 0, 4096]
    big = 2**31 - 1
    cases = [
        (16, "pose", lambda: rig.pose(nan_pose, bones=filled((n, 3, 4))), None),
        (16, "evaluate", lambda: rig.evaluate(nan_pose, bones=filled((n, 3, 4)), vertices=filled((m, 6))), None),
        (20, "web_target", lambda: rig.web_target(bones, 5, eye, [0, 0, 0], [0, 0, 0], mirror=2, out=filled(3, np.int32)), None),
        (21, "web_target", lambda: rig.web_target(bones, 7, eye, [0, 0, 0], [0, 0, 0], out=filled(3, np.int32)), None),
        (22, "web_target", lambda: no_hand.web_target(bones, 5, eye, [0, 0, 0], [0, 0, 0], out=filled(3, np.int32)), None),
        (23, "web_target", lambda: rig.web_target(nan_bones, 6, eye, [0, 0, 0], [0, 0, 0], out=filled(3, np.int32)), None),
        (24, "web_target", lambda: rig.web_target(far_bones, 5, eye, [0, 0, 0], [0, 0, 0], out=filled(3, np.int32)), None),
        (1, "to_part", lambda: zoravel.to_part(bones[0], filled((4097, 6)), output=filled((4097, 6))), "count above 4096"),
        (2, "to_part", lambda: zoravel.to_part(np.zeros(12, np.float32), filled((3, 6)), output=filled((3, 6))),
         "determinant"),
        (1, "web_segment", lambda: zoravel.web_segment([0] * 3, [0] * 3, [0] * 3, [9] * 3, 0, 0, out=filled((2, 3), np.int32)),
         "piece_count"),
        (1, "web_segment", lambda: zoravel.web_segment([0] * 3, [0] * 3, [0] * 3, [9] * 3, 4, 4, out=filled((2, 3), np.int32)),
         "piece_count"),
        (2, "web_segment", lambda: zoravel.web_segment([big] * 3, [big] * 3, [0] * 3, [big] * 3, 0, 2, out=filled((2, 3), np.int32)),
         "32 bits"),
    ]
    for status, call, fn, meaning in cases:
        with pytest.raises(zoravel.ZoravelError) as e:
            fn()
        err = e.value
        assert (err.status, err.call, err.status_name, err.export) == (
            status, call, zoravel.status_name(status), f"zrv_{call}"), (status, call)
        assert str(err).startswith(f"{call}: status {status} {zoravel.status_name(status)} from zrv_{call}: ")
        assert meaning is None or meaning in str(err)
    # Outputs untouched: run the failing calls again with outputs kept.
    b, v, a = filled((n, 3, 4)), filled((m, 6)), filled(3, np.int32)
    for fn in (lambda: rig.evaluate(nan_pose, bones=b, vertices=v),
               lambda: rig.web_target(far_bones, 5, eye, [0, 0, 0], [0, 0, 0], out=a)):
        with pytest.raises(zoravel.ZoravelError):
            fn()
    assert (b == -7.25).all() and (v == -7.25).all() and (a == -7).all()


def test_status_17_leaves_what_the_library_wrote(rig):
    good = rig.rest_pose()
    huge = good.copy()
    huge[11, :, :3] *= 3e38  # the head's rotation block: its vertices overflow, no others
    bones, verts = filled((rig.bone_count, 3, 4)), filled((rig.vertex_count, 6))
    with pytest.raises(zoravel.ZoravelError) as e:
        rig.evaluate(huge, bones=bones, vertices=verts)
    written = e.value.written
    assert e.value.status == 17 and 0 < written < verts.size
    flat = verts.ravel()
    assert np.isfinite(flat[:written]).all() and (flat[written:] == -7.25).all()
    _, normal = rig.evaluate(good)
    whole = written // 6 * 6  # the vertices before the first one the head moves are as without the head's scale
    assert np.array_equal(flat[:whole], normal.ravel()[:whole])
    assert not (bones == -7.25).any()


def spy_on_library(monkeypatch):
    """Replaces every export with one that records its call."""
    calls = []
    lib = zoravel.library()
    for name in ("zrv_validate", "zrv_pose", "zrv_evaluate", "zrv_to_part", "zrv_web_target", "zrv_web_segment"):
        monkeypatch.setattr(lib, name, lambda *a, _n=name: calls.append(_n) or 0)
    return calls


def test_bad_arrays_are_refused_before_the_library_is_called(rig, monkeypatch):
    n, m = rig.bone_count, rig.vertex_count
    pose = rig.rest_pose()
    bones = rig.pose(pose)
    fortran = np.asfortranarray(pose)
    wide = np.zeros((18, 3, 8), np.float32)
    raw = np.zeros(216 * 4 + 1, np.uint8)
    misaligned = np.frombuffer(raw.data, np.float32, 216, 1)
    read_only = np.zeros((n, 3, 4), np.float32)
    read_only.flags.writeable = False
    both = np.zeros(12 * n + 216, np.float32)
    eye = [4096, 0, 0, 0, 4096, 0, 0, 0, 4096]
    vec = [0, 0, 0]
    cases = [
        # (what, call, exception)
        ("a list as the pose", lambda: rig.pose(pose.tolist()), TypeError),
        ("a float64 pose", lambda: rig.pose(pose.astype(np.float64)), TypeError),
        ("a big-endian pose", lambda: rig.pose(pose.astype(">f4")), TypeError),
        ("215 floats", lambda: rig.pose(pose.ravel()[:215]), ValueError),
        ("(18, 12)", lambda: rig.pose(pose.reshape(18, 12)), ValueError),
        ("Fortran order", lambda: rig.pose(fortran), ValueError),
        ("a non-contiguous view", lambda: rig.pose(wide[:, :, :4]), ValueError),
        ("a misaligned pose", lambda: rig.pose(misaligned), ValueError),
        ("flags 1.0", lambda: rig.pose(pose, flags=1.0), TypeError),
        ("flags 2**31", lambda: rig.pose(pose, flags=2**31), ValueError),
        ("bones too small", lambda: rig.pose(pose, bones=np.zeros((n - 1, 3, 4), np.float32)), ValueError),
        ("bones flat", lambda: rig.pose(pose, bones=np.zeros(12 * n, np.float32)), ValueError),
        ("bones float64", lambda: rig.pose(pose, bones=np.zeros((n, 3, 4))), TypeError),
        ("bones read-only", lambda: rig.pose(pose, bones=read_only), ValueError),
        ("bones over the pose", lambda: rig.pose(both[:216], bones=both[12:12 + 12 * n].reshape(n, 3, 4)), ValueError),
        ("vertices too small", lambda: rig.evaluate(pose, vertices=np.zeros((m - 1, 6), np.float32)), ValueError),
        ("vertices (m, 3)", lambda: rig.evaluate(pose, vertices=np.zeros((m, 3), np.float32)), ValueError),
        ("vertices over the bones", lambda: rig.evaluate(pose, bones=bones, vertices=bones.reshape(-1, 6)[:m]), ValueError),
        ("to_part matrix (3, 3)", lambda: zoravel.to_part(np.eye(3, dtype=np.float32), np.zeros((2, 6), np.float32)), ValueError),
        ("to_part 5 floats a vertex", lambda: zoravel.to_part(bones[0], np.zeros((2, 5), np.float32)), ValueError),
        ("to_part output too small", lambda: zoravel.to_part(bones[0], np.zeros((2, 6), np.float32),
                                                             output=np.zeros((1, 6), np.float32)), ValueError),
        ("to_part output over its input", lambda: zoravel.to_part(bones[0], both[:12].reshape(2, 6),
                                                                  output=both[:12].reshape(2, 6)), ValueError),
        ("web_target bones too few", lambda: rig.web_target(bones[:-1], 5, eye, vec, vec), ValueError),
        ("web_target 8 matrix entries", lambda: rig.web_target(bones, 5, eye[:8], vec, vec), ValueError),
        ("web_target matrix entry 40000", lambda: rig.web_target(bones, 5, [40000] + eye[1:], vec, vec), ValueError),
        ("web_target float origin", lambda: rig.web_target(bones, 5, eye, [0.5, 0, 0], vec), TypeError),
        ("web_target int64 origin", lambda: rig.web_target(bones, 5, eye, np.zeros(3, np.int64), vec), TypeError),
        ("web_target out (6,)", lambda: rig.web_target(bones, 5, eye, vec, vec, out=np.zeros(6, np.int32)), ValueError),
        ("web_target selector 5.0", lambda: rig.web_target(bones, 5.0, eye, vec, vec), TypeError),
        ("web_segment out (6,)", lambda: zoravel.web_segment(vec, vec, vec, vec, 0, 1, out=np.zeros(6, np.int32)), ValueError),
        ("web_segment 2**31", lambda: zoravel.web_segment([2**31, 0, 0], vec, vec, vec, 0, 1), ValueError),
        ("web_segment index -1", lambda: zoravel.web_segment(vec, vec, vec, vec, -1, 1), ValueError),
    ]
    calls = spy_on_library(monkeypatch)
    for what, fn, error in cases:
        with pytest.raises(error):
            fn()
        assert calls == [], f"{what}: the library was called"
    # The spy does see calls that pass the checks.
    rig.pose(pose)
    assert calls == ["zrv_pose"]


def test_outputs_given_are_filled_in_place(rig):
    pose = rig.rest_pose()
    pose[0, 0, 3] += 0.5
    bones, verts = rig.evaluate(pose)
    b, v = filled(bones.shape), filled(verts.shape)
    got = rig.evaluate(pose, bones=b, vertices=v)
    assert got[0] is b and got[1] is v and np.array_equal(b, bones) and np.array_equal(v, verts)
    assert rig.pose(pose.ravel(), bones=b) is b  # a flat pose of 216 floats too
    part = rig.parts[5]
    joint5 = int(np.flatnonzero(rig.bone_source_joints == 5)[0])
    local = zoravel.to_part(bones[joint5], np.ascontiguousarray(verts[part]))
    # Back to world with the same matrix: R local + t.
    r, t = bones[joint5, :, :3].astype(np.float64), bones[joint5, :, 3].astype(np.float64)
    assert np.allclose(local[:, :3] @ r.T + t, verts[part, :3], atol=1e-5)
    # The web anchor closes 1/16 of its gap per call; `out` may be `previous`.
    anchor = np.zeros(3, np.int32)
    target = np.round(bones[joint5, :, 3].astype(np.float64) * 4096)
    for k in range(1, 4):
        assert rig.web_target(bones, 5, np.eye(3, dtype=np.int16) * 4096, [0, 0, 0], anchor, out=anchor) is anchor
        assert np.abs(anchor - target * (1 - (15 / 16) ** k)).max() <= k
    pieces = zoravel.web_segment([0, 0, 0], [10, 0, 0], [0, 0, 0], [0, 16, 0], 1, 4)
    assert pieces.tolist() == [[0, 4, 0], [10, 8, 0]]


PROBE = "import zoravel; lib = zoravel.library(); print(lib.where); print(lib.path)"


def probe(package_parent: Path, **env):
    """zoravel.library() in a new process that imports the package from
    `package_parent` (the system's loader reads LD_LIBRARY_PATH at start)."""
    clean = {k: v for k, v in os.environ.items() if k not in ("ZORAVEL_LIBRARY", "LD_LIBRARY_PATH", "PYTHONPATH")}
    clean.update(env, PYTHONPATH=str(package_parent))
    return subprocess.run([sys.executable, "-c", PROBE], capture_output=True, text=True, env=clean, cwd=package_parent)


def test_library_search_order(out, monkeypatch):
    from zoravel import _library
    library = BUILD / "libzoravel.so.2"
    bare, beside = out / "bare", out / "beside"
    for folder in (bare, beside):
        shutil.rmtree(folder, ignore_errors=True)
        shutil.copytree(Path(zoravel.__file__).parent, folder / "zoravel",
                        ignore=shutil.ignore_patterns("libzoravel*", "__pycache__"))
    shutil.copy(library, beside / "zoravel" / "libzoravel.so.2")

    # Where the package's own search looks, in this process.
    monkeypatch.delenv("ZORAVEL_LIBRARY", raising=False)
    monkeypatch.setattr(_library, "_package_dir", lambda: str(beside / "zoravel"))
    found = _library._find()
    assert (found.where, found.path) == ("beside the package", str(beside / "zoravel" / "libzoravel.so.2"))
    monkeypatch.setenv("ZORAVEL_LIBRARY", str(library))  # the variable comes first
    assert (_library._find().where, _library._find().path) == ("ZORAVEL_LIBRARY", str(library))
    monkeypatch.setenv("ZORAVEL_LIBRARY", str(ROOT / "README.md"))  # set but not a library: no fallback
    with pytest.raises(zoravel.LibraryError, match="ZORAVEL_LIBRARY=.*README.md"):
        _library._find()

    # The system's loader, and nothing anywhere: new processes.
    found = probe(bare, LD_LIBRARY_PATH=str(BUILD))
    assert found.stdout.split("\n")[:2] == ["the system's loader", "libzoravel.so.2"], found.stderr
    missing = probe(bare)
    assert missing.returncode != 0
    message = missing.stderr.strip().splitlines()[-1]
    assert message.startswith("zoravel.LibraryError: cannot find the Zoravel library; looked at: ")
    for place in ("ZORAVEL_LIBRARY (not set)", f"{bare / 'zoravel' / 'libzoravel.so.2'} (no such file)",
                  "the system's loader: libzoravel.so.2: cannot load it"):
        assert place in message
