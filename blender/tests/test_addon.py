"""The add-on in headless Blender, one process for every check:

  blender -b --factory-startup --python-exit-code 1 --python blender/tests/test_addon.py -- \
      --zip build/linux/blender/zoravel_export.zip --zrv build/linux/zrv --out DIR

Installs the zip as a person would (with BLENDER_USER_SCRIPTS pointing at a
scratch folder, so nothing of the machine's own Blender setup changes),
builds a small rigged character with bpy, exports it as a rig and a motion
through the operators with only a file path, validates both with the
library, plays the motion on the rig against Blender's own deformation,
imports the rig back and compares it with the character; then the minetest
player's .blend (Debian's minetest-data) with its joints picked in the joint
map, and the refusals: an armature nothing maps, nothing selected, a model
and a broken blob given as rigs, an armature without a mesh, too many
bones. Any failure raises, and Blender exits 1.
"""
import argparse
import contextlib
import ctypes
import json
import os
import subprocess
import sys
import tempfile
import time

import addon_utils
import bpy
from mathutils import Vector

ARGS = argparse.ArgumentParser()
ARGS.add_argument("--zip", required=True)
ARGS.add_argument("--zrv", required=True)
ARGS.add_argument("--out", required=True)
ARGS.add_argument("--player", default="/usr/share/games/minetest/games/minetest_game/mods/player_api/models/character.blend")
ARGS = ARGS.parse_args(sys.argv[sys.argv.index("--") + 1:])
OUT = os.path.abspath(ARGS.out)
os.makedirs(OUT, exist_ok=True)
START = time.time()


def check(condition, what):
    if not condition:
        raise AssertionError(what)


def done(what):
    print(f"blender test: {what} ({time.time() - START:.1f} s)", flush=True)


@contextlib.contextmanager
def printed():
    """Everything printed meanwhile, Blender's report lines ("Info: ...")
    included, which its C code writes to the process's stdout."""
    libc = ctypes.CDLL(None)
    sys.stdout.flush(), sys.stderr.flush(), libc.fflush(None)
    saved = os.dup(1), os.dup(2)
    lines = []
    with tempfile.TemporaryFile() as f:
        os.dup2(f.fileno(), 1), os.dup2(f.fileno(), 2)
        try:
            yield lines
        finally:
            sys.stdout.flush(), sys.stderr.flush(), libc.fflush(None)
            os.dup2(saved[0], 1), os.dup2(saved[1], 2)
            os.close(saved[0]), os.close(saved[1])
            f.seek(0)
            text = f.read().decode("utf-8", "replace")
            lines.extend(text.splitlines())
            sys.stdout.write(text)


def refused(op, **kwargs):
    """Runs an operator that must fail with an error report: its reports
    (bpy turns them into a RuntimeError), never a Python traceback."""
    try:
        op(**kwargs)
    except RuntimeError as e:
        message = str(e)
        check("Traceback" not in message, f"a traceback instead of a report: {message}")
        check(message.startswith("Error: "), f"not an error report: {message}")
        return message
    raise AssertionError(f"{op} did not fail")


def clear_scene():
    for obj in list(bpy.data.objects):
        bpy.data.objects.remove(obj)
    for block in (bpy.data.armatures, bpy.data.meshes, bpy.data.actions):
        for item in list(block):
            block.remove(item)


# --- Install the zip as Edit > Preferences > Add-ons > Install... does.
bpy.ops.preferences.addon_install(filepath=os.path.abspath(ARGS.zip), overwrite=True)
check(addon_utils.enable("zoravel_export", default_set=True) is not None, "the add-on does not enable")
import zoravel_export  # noqa: E402 (installed just now)
from zoravel_export import zoravel  # noqa: E402 (the package inside the zip)

check(os.path.dirname(zoravel.__file__).startswith(os.environ["BLENDER_USER_SCRIPTS"]),
      "the package did not come from the installed add-on")
prefs = bpy.context.preferences.addons["zoravel_export"].preferences
prefs.zrv_path = os.path.abspath(ARGS.zrv)
check(zoravel.abi() == zoravel.ABI_REVISION and zoravel.library().where == "beside the package",
      "the library inside the add-on is not the one loaded")
done("the zip installs and enables; the library inside it loads")


# --- A small rigged character: boxes around the bones of a humanoid with
# names the importer knows, the joint ends blended with the parent bone.
def humanoid_bones():
    bones = [("hips", None, (0, 0, 0.95), (0, 0, 1.05)), ("spine", "hips", (0, 0, 1.05), (0, 0, 1.25)),
             ("chest", "spine", (0, 0, 1.25), (0, 0, 1.45)), ("neck", "chest", (0, 0, 1.45), (0, 0, 1.55)),
             ("head", "neck", (0, 0, 1.55), (0, 0, 1.8))]
    for side, s in (("L", 1), ("R", -1)):
        bones += [(f"shoulder.{side}", "chest", (0.02 * s, 0, 1.42), (0.18 * s, 0, 1.42)),
                  (f"upper_arm.{side}", f"shoulder.{side}", (0.18 * s, 0, 1.42), (0.2 * s, 0, 1.15)),
                  (f"forearm.{side}", f"upper_arm.{side}", (0.2 * s, 0, 1.15), (0.22 * s, 0, 0.9)),
                  (f"hand.{side}", f"forearm.{side}", (0.22 * s, 0, 0.9), (0.22 * s, 0, 0.8)),
                  (f"thigh.{side}", "hips", (0.1 * s, 0, 0.95), (0.1 * s, 0, 0.5)),
                  (f"shin.{side}", f"thigh.{side}", (0.1 * s, 0, 0.5), (0.1 * s, 0, 0.1)),
                  (f"foot.{side}", f"shin.{side}", (0.1 * s, 0, 0.1), (0.1 * s, -0.15, 0.05))]
    return bones


def box(head, tail, half=0.04):
    """A box around a bone, its ends kept off the joints so that no two
    boxes share a corner (vertices are told apart by position below)."""
    h, t = Vector(head), Vector(tail)
    axis = (t - h).normalized()
    side = axis.orthogonal().normalized() * half
    up = axis.cross(side).normalized() * half
    return [a + side * x + up * y for a in (h + axis * 0.005, t - axis * 0.005)
            for x, y in ((-1, -1), (1, -1), (1, 1), (-1, 1))]


def build(name, bones, skin=None):
    """An armature of `bones` (name, parent, head, tail) and a mesh of boxes
    around the bones in `skin` (all by default), standing on z = 0."""
    skin = [b for b in bones if skin is None or b[0] in skin]
    low = min(v.z for b in skin for v in box(b[2], b[3]))
    data = bpy.data.armatures.new(name)
    rig = bpy.data.objects.new(name, data)
    bpy.context.scene.collection.objects.link(rig)
    bpy.context.view_layer.objects.active = rig
    bpy.ops.object.mode_set(mode='EDIT')
    for bone, parent, head, tail in bones:
        e = data.edit_bones.new(bone)
        e.head, e.tail = Vector(head) - Vector((0, 0, low)), Vector(tail) - Vector((0, 0, low))
        e.parent = data.edit_bones[parent] if parent else None
    bpy.ops.object.mode_set(mode='OBJECT')
    vertices, faces = [], []
    for bone, parent, head, tail in skin:
        base = len(vertices)
        vertices += [v - Vector((0, 0, low)) for v in box(head, tail)]
        faces += [tuple(base + i for i in f) for f in
                  ((0, 1, 2, 3), (4, 7, 6, 5), (0, 4, 5, 1), (1, 5, 6, 2), (2, 6, 7, 3), (3, 7, 4, 0))]
    mesh = bpy.data.meshes.new(name + " body")
    mesh.from_pydata([tuple(v) for v in vertices], [], faces)
    body = bpy.data.objects.new(name + " body", mesh)
    bpy.context.scene.collection.objects.link(body)
    body.parent = rig
    body.modifiers.new("Armature", 'ARMATURE').object = rig
    for k, (bone, parent, head, tail) in enumerate(skin):
        group = body.vertex_groups.get(bone) or body.vertex_groups.new(name=bone)
        group.add(list(range(8 * k + 4, 8 * k + 8)), 1.0, 'REPLACE')
        group.add(list(range(8 * k, 8 * k + 4)), 0.6 if parent else 1.0, 'REPLACE')
        if parent:
            up = body.vertex_groups.get(parent) or body.vertex_groups.new(name=parent)
            up.add(list(range(8 * k, 8 * k + 4)), 0.4, 'REPLACE')
    return rig, body


def select_only(*objects):
    for o in bpy.context.view_layer.objects:
        o.select_set(o in objects)
    bpy.context.view_layer.objects.active = objects[0] if objects else None


def to_rig_space(points):
    """Blender's z-up coordinates in a rig's y-up ones (glTF's axes)."""
    return [(p[0], p[2], -p[1]) for p in points]


def world_vertices(body, evaluated=False):
    mesh = body.evaluated_get(bpy.context.evaluated_depsgraph_get()).to_mesh() if evaluated else body.data
    points = [tuple(body.matrix_world @ v.co) for v in mesh.vertices]
    if evaluated:
        body.evaluated_get(bpy.context.evaluated_depsgraph_get()).to_mesh_clear()
    return points


def matching(rig_points, blender_points, tolerance):
    """For every rig vertex, the one Blender vertex at its place."""
    found = []
    for p in rig_points:
        near = [i for i, q in enumerate(blender_points) if max(abs(a - b) for a, b in zip(p, q)) <= tolerance]
        check(len(near) == 1, f"rig vertex at {p} matches {len(near)} vertices of the character")
        found.append(near[0])
    return found


clear_scene()
character, body = build("Character", humanoid_bones())
select_only(character)
rig_path = os.path.join(OUT, "character.zrv")

# --- Export the rig with only a file path; every zrv line is a report.
with printed() as lines:
    check(bpy.ops.export_scene.zoravel_rig(filepath=rig_path) == {'FINISHED'}, "the rig export did not finish")
infos = [line for line in lines if line.startswith("Info: ")]
check(not any("armature.glb" in line for line in lines), "a report shows the temporary glTF file")
rig = zoravel.Rig(rig_path)
check(zoravel.validate(open(rig_path, "rb").read()) == 0, "the exported rig does not validate")
# zrv's own report of this rig, against the add-on's reports: the same lines.
glb = os.path.join(OUT, "character.glb")
zoravel_export.common.export_gltf(bpy.context, character, glb, False)
own = zoravel_export.zrv.run(ARGS.zrv, ["import", glb, "-o", os.path.join(OUT, "again.zrv"), "--report"])[1]
check(len(infos) == len(own) and all(level == "INFO" for level, _ in own),
      f"{len(infos)} info reports for the {len(own)} lines zrv prints")
names = [b.name for b in character.data.bones]
check(rig.bone_count == len(names) and sorted(rig.bone_names) == sorted(names), "the rig's bones are not the armature's")
check(rig.vertex_count == len(body.data.vertices) * 3, "a box corner is three vertices (one per face normal)")
done(f"rig export: {rig.bone_count} bones, {rig.vertex_count} vertices, {len(infos)} info reports, valid")

# The joint map panel's record of what the importer chose.
# Held to zrv's own reading of the rig (zrv info), and to the bones whose
# names leave no doubt.
found = character.data.zoravel_joint_map
described = json.loads(subprocess.run([ARGS.zrv, "info", rig_path, "--json"], capture_output=True, text=True,
                                      check=True).stdout)
for j in range(18):
    names = [b["name"] for b in described["bones"] if b["source_joint"] == j]
    check(getattr(found, f"found_{j}") == ", ".join(names), f"joint {j}: the panel shows {getattr(found, f'found_{j}')}")
check((found.found_5, found.found_10, found.found_11) == ("hand.R", "hand.L", "head"), "the hands and the head")
check(not os.path.exists(os.path.join(OUT, "character_map.json")), "a map file written with no bone picked")

# --- Import it back and compare with the character.
before = set(bpy.data.objects)
with printed() as lines:
    check(bpy.ops.import_scene.zoravel_rig(filepath=rig_path) == {'FINISHED'}, "the import did not finish")
check(any(line.startswith("Info: ") and "19 bones" in line for line in lines), "no report of the import")
new = set(bpy.data.objects) - before
imported = next(o for o in new if o.type == 'ARMATURE')
mesh = next(o for o in new if o.type == 'MESH')
for bone in character.data.bones:
    there = imported.data.bones[bone.name].head_local
    check((there - bone.head_local).length < 1e-5, f"bone {bone.name} came back at {there}, not {bone.head_local}")
original = world_vertices(body)
back = world_vertices(mesh)
pairs = matching(back, original, 1e-5)
check(set(pairs) == set(range(len(original))), "some of the character's vertices did not come back")
for v, o in zip(mesh.data.vertices, pairs):
    weights = {mesh.vertex_groups[g.group].name: g.weight for g in v.groups if not mesh.vertex_groups[g.group].name.startswith("part ")}
    wanted = {body.vertex_groups[g.group].name: g.weight for g in body.data.vertices[o].groups}
    check(weights.keys() == wanted.keys() and all(abs(weights[k] - wanted[k]) < 1e-4 for k in wanted),
          f"vertex {v.index}: weights {weights}, the character's {wanted}")
parts = [g for g in mesh.vertex_groups if g.name.startswith("part ")]
check(len(parts) == rig.part_count and "part 5 (right hand)" in [g.name for g in parts], "parts are not vertex groups")
in_part = {v.index for v in mesh.data.vertices for g in v.groups if mesh.vertex_groups[g.group].name.startswith("part ")}
check(len(in_part) == rig.vertex_count, "a vertex in no part group")
done("rig import: bones, vertices, weights and parts as the character's")

# --- A motion from the active action, checked against Blender's own skinning.
action = bpy.data.actions.new("Wave")
character.animation_data_create().action = action
scene = bpy.context.scene
scene.render.fps, scene.frame_start, scene.frame_end = 24, 1, 11
# Bones that drive source joints turn (a bone between two driven ones, which
# only follows its parent in the rig, would be approximated by the joint below).
turning = (("upper_arm.L", 1, 1.0), ("forearm.R", 0, 0.8), ("thigh.L", 0, -0.6), ("hips", 1, 0.3))
driven = {rig.bone_names[b] for b in range(rig.bone_count) if rig.bone_source_joints[b] >= 0}
check({bone for bone, _, _ in turning} <= driven, f"the bones that turn drive no joint: {driven}")
for frame in range(1, 12):
    t = (frame - 1) / 10
    for bone, axis, angle in turning:
        pose = character.pose.bones[bone]
        pose.rotation_mode = 'XYZ'
        pose.rotation_euler[axis] = angle * t
        pose.keyframe_insert("rotation_euler", frame=frame)
    character.pose.bones["hips"].location = (0, 0.2 * t, 0.1 * t)
    character.pose.bones["hips"].keyframe_insert("location", frame=frame)
scene.frame_set(6)  # the motion is the whole action, whatever the current frame
select_only(body)  # the mesh selected: its armature is exported
motion_path = os.path.join(OUT, "wave.zrvm")
check(bpy.ops.export_scene.zoravel_motion(filepath=motion_path) == {'FINISHED'}, "the motion export did not finish")
motion = zoravel.Motion.read(motion_path)
check((motion.frame_count, motion.fps) == (11, 24), f"{motion.frame_count} frames at {motion.fps}")
rest = to_rig_space(original)
pairs = matching([tuple(p) for p in rig.rest_vertices[:, :3].tolist()], rest, 1e-5)
worst = 0.0
for frame in (1, 4, 11):
    scene.frame_set(frame)
    blender = to_rig_space(world_vertices(body, evaluated=True))
    _, skinned = rig.evaluate(motion.frames[frame - 1])
    for v, o in enumerate(pairs):
        worst = max(worst, max(abs(float(skinned[v, k]) - blender[o][k]) for k in range(3)))
check(worst < 1e-5, f"the rig played by the motion is {worst} from Blender's deformation")
done(f"motion export: {motion.frame_count} frames at {motion.fps:g} per second, within {worst:.1e} of Blender's skinning")

# --- Warnings arrive as warnings: a mesh on the feet only makes the hips far
# too high for the source skeleton, which zrv lowers with a warning.
clear_scene()
feet, _ = build("Feet", humanoid_bones(), skin={"foot.L", "foot.R"})
select_only(feet)
with printed() as lines:
    check(bpy.ops.export_scene.zoravel_rig(filepath=os.path.join(OUT, "feet.zrv"), report_details=False)
          == {'FINISHED'}, "the feet do not export")
check(any(line.startswith("Warning: ") for line in lines), "zrv's warning is not a warning report")
done("zrv's warnings are warning reports")

# --- Refusals: error reports, never a traceback, nothing written.
clear_scene()
odd, _ = build("Odd", [("a", None, (0, 0, 0.2), (0, 0, 1)), ("b", "a", (0, 0, 1), (0, 0, 1.5)),
                       ("c", "b", (0, 0, 1.5), (0, 0, 1.8))])
select_only(odd)
odd_path = os.path.join(OUT, "odd.zrv")
message = refused(bpy.ops.export_scene.zoravel_rig, filepath=odd_path)
check(not os.path.exists(odd_path), "a rig written for an armature nothing maps")
refused(bpy.ops.export_scene.zoravel_motion, filepath=os.path.join(OUT, "odd.zrvm"))  # no action
select_only()
check("select an armature" in refused(bpy.ops.export_scene.zoravel_rig, filepath=odd_path), "no armature: no word")
model = os.path.join(OUT, "model.zrv")
with open(glb, "rb") as f, open(model, "wb") as g:
    g.write(f.read())
check("this is a model (binary glTF); make a rig with zrv import" in
      refused(bpy.ops.import_scene.zoravel_rig, filepath=model), "a model given as a rig is not named")
broken = bytearray(open(rig_path, "rb").read())
broken[12:16] = (0).to_bytes(4, "little")  # no bones
with open(os.path.join(OUT, "broken.zrv"), "wb") as f:
    f.write(broken)
check("ZRV_ERR_COUNTS" in refused(bpy.ops.import_scene.zoravel_rig, filepath=os.path.join(OUT, "broken.zrv")),
      "a broken rig's status is not named")
refused(bpy.ops.import_scene.zoravel_rig, filepath=os.path.join(OUT, "nothing.zrv"))
# An armature alone (no mesh) is named as such, by the export and by Detect
# joint map; a chain of 260 bones holding a weighted box at its end has 260
# bones the rig would need, refused with the option that may help.
bare = bpy.data.objects.new("Bare", bpy.data.armatures.new("Bare"))
bpy.context.scene.collection.objects.link(bare)
select_only(bare)
for op in (bpy.ops.export_scene.zoravel_rig, bpy.ops.zoravel.detect_joint_map):
    said = refused(op, **({"filepath": odd_path} if op == bpy.ops.export_scene.zoravel_rig else {}))
    check("armature 'Bare' deforms no mesh" in said, f"an armature without a mesh: {said}")
chain = [("b0", None, (0, 0, 0.01), (0, 0, 0.02))]
chain += [(f"b{k}", f"b{k - 1}", (0, 0, 0.01 * k + 0.01), (0, 0, 0.01 * k + 0.02)) for k in range(1, 260)]
long_rig, _ = build("Long", chain, skin={"b259"})
select_only(long_rig)
said = refused(bpy.ops.export_scene.zoravel_rig, filepath=os.path.join(OUT, "long.zrv"))
check("260 joints" in said and "bones a rig holds" in said and "deform_bones_only=True from a script" in said,
      f"too many bones: {said}")
done(f"refusals are error reports ({message.splitlines()[0][:90]}...)")

# --- The minetest player's .blend: its hand joints picked in the joint map.
check(os.path.exists(ARGS.player), f"{ARGS.player} is missing (Debian package minetest-data)")
bpy.ops.wm.open_mainfile(filepath=ARGS.player)
player = bpy.data.objects["Armature"]
select_only(player)
player_path = os.path.join(OUT, "player.zrv")
refused(bpy.ops.export_scene.zoravel_rig, filepath=player_path)  # no pelvis or hands by name
picks = player.data.zoravel_joint_map
picks.bone_0, picks.bone_5, picks.bone_10 = "Body", "Arm_Right", "Arm_Left"
check(bpy.ops.export_scene.zoravel_rig(filepath=player_path) == {'FINISHED'}, "the player does not export")
with open(os.path.join(OUT, "player_map.json")) as f:
    check(json.load(f) == {"joints": {"0": "Body", "5": "Arm_Right", "10": "Arm_Left"}}, "the map beside the rig")
player_rig = zoravel.Rig(player_path)
check((player_rig.bone_count, picks.found_5, picks.found_11) == (8, "Arm_Right", "Head"),
      f"{player_rig.bone_count} bones, joint 5 {picks.found_5}, joint 11 {picks.found_11}")
player_motion_path = os.path.join(OUT, "player.zrvm")
check(bpy.ops.export_scene.zoravel_motion(filepath=player_motion_path) == {'FINISHED'}, "the player's action")
player_motion = zoravel.Motion.read(player_motion_path)
start, end = player.animation_data.action.frame_range
check(player_motion.frame_count == int(end - start) + 1, f"{player_motion.frame_count} frames for {start}..{end}")
spread = 0.0
_, at_rest = player_rig.evaluate(player_rig.rest_pose())
for frame in range(0, player_motion.frame_count, 20):
    _, moved = player_rig.evaluate(player_motion.frames[frame])
    spread = max(spread, float(abs(moved[:, :3] - at_rest[:, :3]).max()))
check(0.05 < spread < 2, f"the player's motion moves its vertices by {spread}")
before = set(bpy.data.objects)
check(bpy.ops.import_scene.zoravel_rig(filepath=player_path) == {'FINISHED'}, "the player's rig does not import")
back = next(o for o in set(bpy.data.objects) - before if o.type == 'MESH')
check(len(back.data.vertices) == player_rig.vertex_count and len(back.data.polygons) == player_rig.triangle_count,
      "the player's mesh did not come back whole")
done(f"minetest player: {player_rig.bone_count} bones, {player_rig.vertex_count} vertices, "
     f"{player_motion.frame_count} frames; imported back")
print("blender test: all passed", flush=True)
