"""The same motion in every host: the capture of tests/cross_host/cross_host.cpp
played on its two rigs through the Python package gives the C++ bytes
exactly (rest alignments, the motion file of the source poses, every
frame's played pose, bones and vertices). scripts/test.d/15-wasm.sh holds the
JavaScript package, under Node and in the page, to the same bytes."""
from __future__ import annotations

import numpy as np

import zoravel
from conftest import run, tool


def read_capture(data: bytes):
    frames = int(np.frombuffer(data, "<u4", 1)[0])
    at, hosts = 4, []
    for _ in range(2):
        has, has_end = (int(x) for x in np.frombuffer(data, "<u4", 2, at))
        pos, end = np.frombuffer(data, "<f8", 108, at + 8).reshape(2, 18, 3)
        hosts.append(([pos[j] if has >> j & 1 else None for j in range(18)],
                      {j: end[j] for j in range(18) if has_end >> j & 1}))
        at += 872
    per = np.frombuffer(data, "<f8", frames * 129, at).reshape(frames, 129)
    return hosts, per[:, :72].reshape(-1, 18, 4), per[:, 72:126].reshape(-1, 18, 3), per[:, 126:]


def test_a_capture_plays_on_two_rigs_with_the_cpp_bytes(out):
    folder = out / "cross_host"
    folder.mkdir(exist_ok=True)
    run(tool("zrv_cross_host"), "make", folder)
    run(tool("zrv_cross_host"), "play", folder)
    hosts, turns, now, roots = read_capture((folder / "capture.bin").read_bytes())
    mine = []
    for r, (joints, ends) in enumerate(hosts):
        rig = zoravel.Rig(folder / f"rig{r + 1}.zrv")
        rest = rig.source_rest
        mine.append(zoravel.rest_alignment(rest, joints, ends).astype("<f8").tobytes())
        poses = np.stack([zoravel.pose_from_body(rest, joints, turns[f], roots[f], now=now[f], ends=ends)
                          for f in range(len(turns))])
        data = zoravel.Motion(poses, 30).to_bytes()
        mine.append(data)
        for frame in zoravel.Motion.from_bytes(data).frames:
            played = zoravel.play_frame(rest, frame)
            bones, verts = rig.evaluate(played)
            mine += [played.tobytes(), bones.tobytes(), verts.tobytes()]
    mine = b"".join(mine)
    cpp = (folder / "cpp.bin").read_bytes()
    assert len(mine) == len(cpp)
    differ = np.flatnonzero(np.frombuffer(mine, np.uint8) != np.frombuffer(cpp, np.uint8))
    assert differ.size == 0, f"first difference at byte {differ[0]} of {len(cpp)}"
