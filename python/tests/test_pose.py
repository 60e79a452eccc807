"""The pose builders: the sample rig posed from Python equals the C++ kit's
result bit for bit, a hand-worked pose, batches, and the joint constants."""
from __future__ import annotations

import json

import numpy as np
import pytest

import zoravel
from conftest import ROOT, run, tool


def random_rotations(rng, count):
    q = rng.normal(size=(count, 18, 4))
    q[:, 4] *= 1e3  # not unit length: the builders normalise
    return q


def test_sample_rig_posed_from_python_equals_the_kit(sample_rig, out):
    rig = zoravel.Rig(sample_rig)
    rng = np.random.default_rng(25)
    count = 4
    local, world = random_rotations(rng, count), random_rotations(rng, count)
    matrices = zoravel.pose_from_world(rig.source_rest, rng.normal(size=(count, 18, 4)), np.zeros((count, 3)))[..., :3]
    matrices = matrices.astype(np.float64) * 1.0001  # near rotations, as a host's may be
    root = rng.normal(size=(count, 3)) + rig.source_rest[0]
    inputs = np.concatenate([local.reshape(count, -1), world.reshape(count, -1), matrices.reshape(count, -1), root], 1)
    (out / "poses.bin").write_bytes(inputs.astype("<f8").tobytes())
    run(tool("zrv_kit_reference"), "pose", sample_rig, out / "poses.bin", out / "kit.bin")
    kit = np.frombuffer((out / "kit.bin").read_bytes(), np.uint8)

    mine = []

    def add(*arrays):
        mine.extend(np.ascontiguousarray(a).view(np.uint8).ravel() for a in arrays)

    rest = rig.rest_pose()
    add(rest, *rig.evaluate(rest))
    joint5 = int(np.flatnonzero(rig.bone_source_joints == 5)[0])
    from_local = zoravel.pose_from_local(rig.source_rest, local, root)
    for k in range(count):
        one = zoravel.pose_from_local(rig.source_rest, local[k], root[k])
        assert np.array_equal(one.view(np.uint32), from_local[k].view(np.uint32))  # a batch gives the same bits
        from_world = zoravel.pose_from_world(rig.source_rest, world[k], root[k])
        from_matrices = zoravel.pose_from_world_matrices(rig.source_rest, matrices[k], root[k])
        add(one, from_world, from_matrices)
        add(*rig.evaluate(from_world, flags=zoravel.Flags.SKIP_CORRECTION))
        bones, verts = rig.evaluate(one)
        add(bones, verts)
        add(zoravel.to_part(bones[joint5], np.ascontiguousarray(verts[rig.parts[5]])))
        add(rig.web_target(bones, 5, np.eye(3, dtype=np.int16) * 4096, [1, 2, 3], [0, 0, 0]))
    mine = np.concatenate(mine)
    assert mine.size == kit.size
    first = np.flatnonzero(mine != kit)
    assert first.size == 0, f"first difference at byte {first[0]} of {kit.size}"


def test_a_hand_worked_pose():
    rest = np.zeros((18, 3))
    rest[1], rest[6], rest[11] = (0, 1, 0), (0, 1.5, 0.5), (0, 2, 0.5)
    local = np.tile([0.0, 0.0, 0.0, 1.0], (18, 1))
    local[1] = (0, np.sin(np.pi / 4), 0, np.cos(np.pi / 4))  # the chest turned 90 degrees about +y
    pose = zoravel.pose_from_local(rest, local, [0, 0, 0])
    turn = [[0, 0, 1], [0, 1, 0], [-1, 0, 0]]  # (x, y, z) -> (z, y, -x)
    for joint in (1, 2, 6, 7, 11):  # the chest and everything above it turn
        assert pose[joint, :, :3] == pytest.approx(np.array(turn), abs=1e-7)
    for joint in (0, 12, 15):
        assert (pose[joint, :, :3] == np.eye(3)).all()
    assert pose[1, :, 3].tolist() == [0, 1, 0]
    assert pose[6, :, 3] == pytest.approx([0.5, 1.5, 0], abs=1e-7)  # (0, .5, .5) from the chest, turned
    assert pose[11, :, 3] == pytest.approx([0.5, 2, 0], abs=1e-7)
    world = pose_world_quaternions = np.tile([0.0, 0.0, 0.0, 1.0], (18, 1))
    for joint in (1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11):
        pose_world_quaternions[joint] = local[1]
    assert zoravel.pose_from_world(rest, world, [0, 0, 0]) == pytest.approx(pose, abs=1e-7)
    at_rest = zoravel.rest_pose(rest)
    assert (at_rest[:, :, :3] == np.eye(3)).all() and (at_rest[:, :, 3] == rest).all()
    # Identity rotations with the root at rest[0] are the skeleton at rest.
    assert np.array_equal(zoravel.pose_from_local(rest, np.tile([0, 0, 0, 1.0], (18, 1)), rest[0]), at_rest)


@pytest.mark.parametrize("call, error", [
    (lambda r: zoravel.pose_from_local(r, np.zeros((18, 4)), [0, 0, 0]), ValueError),  # no rotation
    (lambda r: zoravel.pose_from_local(r, np.ones((17, 4)), [0, 0, 0]), ValueError),
    (lambda r: zoravel.pose_from_world(r, np.ones((18, 4)), [0, 0]), ValueError),
    (lambda r: zoravel.pose_from_world(r, np.ones((2, 18, 4)), [0, 0, 0]), ValueError),  # one root for two poses
    (lambda r: zoravel.pose_from_world(r[:17], np.ones((18, 4)), [0, 0, 0]), ValueError),
    (lambda r: zoravel.pose_from_world(r, np.full((18, 4), np.nan), [0, 0, 0]), ValueError),
    (lambda r: zoravel.rest_pose(r, out=np.zeros((18, 3, 4))), TypeError),
])
def test_builders_refuse_bad_input(call, error):
    with pytest.raises(error):
        call(np.zeros((18, 3)))


def test_builders_fill_the_callers_array():
    rest = np.arange(54, dtype=np.float32).reshape(18, 3)
    out = np.full(216, -1, np.float32)
    assert zoravel.pose_from_local(rest, np.tile([0, 0, 0, 2.0], (18, 1)), rest[0], out=out) is out
    assert np.array_equal(out.reshape(18, 3, 4), zoravel.rest_pose(rest))


def test_joint_constants_agree_with_the_source_skeleton():
    skeleton = json.loads((ROOT / "tools" / "data" / "source_skeleton.json").read_text())
    assert zoravel.SOURCE_JOINT_NAMES == tuple(j["name"] for j in skeleton["joints"])
    for number, name in enumerate(zoravel.SOURCE_JOINT_NAMES):
        assert zoravel.SourceJoint[name.upper().replace(" ", "_")] == number
    # Every parent comes first, and the parents are the kit's.
    kit = (ROOT / "kit" / "sample_character.cpp").read_text()
    parents = kit.split("kSourceParent[18] = {")[1].split("}")[0]
    assert zoravel.SOURCE_PARENT == tuple(int(p) for p in parents.split(","))
    assert all(p < j for j, p in enumerate(zoravel.SOURCE_PARENT))


def posed_direction(pose, rest, a, b):
    d = pose[a, :, :3] @ (np.asarray(rest[b], np.float64) - rest[a])
    return d / np.linalg.norm(d)


def test_recipe_aligns_a_t_pose_turns_missing_joints_with_parents_and_follows_bent_segments(sample_rig):
    rest = zoravel.Rig(sample_rig).source_rest.astype(np.float64)
    still = np.tile([0.0, 0.0, 0.0, 1.0], (18, 1))
    joints = [rest[j].copy() for j in range(18)]
    # Shaped like the source: nothing turns, the source at rest.
    assert np.allclose(zoravel.rest_alignment(rest, joints), np.eye(3), atol=1e-12)
    # A T-pose left arm with its middle finger along it; a right arm without forearm.
    joints[8], joints[9], joints[10] = np.array([0.2, 1.42, 0]), np.array([0.5, 1.42, 0]), np.array([0.75, 1.42, 0])
    joints[3], joints[4], joints[5] = np.array([-0.2, 1.42, 0]), None, np.array([-0.75, 1.42, 0])
    pose = zoravel.pose_from_body(rest, joints, still, rest[0], ends={10: [0.93, 1.42, 0]})
    assert np.allclose(posed_direction(pose, rest, 8, 9), [1, 0, 0], atol=1e-6)
    assert np.allclose(posed_direction(pose, rest, 9, 10), [1, 0, 0], atol=1e-6)
    assert np.allclose(pose[10, :, :3], pose[9, :, :3], atol=1e-6)  # the wrist stays straight
    assert np.allclose(posed_direction(pose, rest, 3, 5), [-1, 0, 0], atol=1e-3)  # shoulder to hand
    assert (pose[4, :, :3] == pose[3, :, :3]).all()  # the missing forearm turns with the upper arm
    # A joint between the chest and the neck bent by 30 degrees: the chest follows.
    now = np.array([j if j is not None else [0, 0, 0] for j in joints], np.float64)
    length = np.linalg.norm(rest[6] - rest[1])
    now[6] = rest[1] + length * np.array([0, np.cos(np.pi / 6), np.sin(np.pi / 6)])
    bent = zoravel.pose_from_body(rest, joints, still, rest[0], now=now, ends={10: [0.93, 1.42, 0]})
    assert np.allclose(posed_direction(bent, rest, 1, 6), [0, np.cos(np.pi / 6), np.sin(np.pi / 6)], atol=1e-6)
    with pytest.raises(ValueError):
        zoravel.pose_from_body(rest, joints[1:], still, rest[0])
