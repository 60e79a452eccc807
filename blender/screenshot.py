"""The picture in docs/blender.md: a rig imported by the add-on, drawn by
Blender's workbench engine headless, parts in colours, bones as dark sticks
seen through the skin. Not a test; run it by hand:

  build/linux/zoravel_demo --frames 1 --out out/demo --write-rig out/sample_rig.zrv
  cmake --build build/linux --target blender_addon
  BLENDER_USER_SCRIPTS=$(mktemp -d) blender -b --factory-startup --python blender/screenshot.py -- \\
      --zip build/linux/blender/zoravel_export.zip --rig out/sample_rig.zrv --out docs/blender_import.png
"""
import argparse
import colorsys
import os
import sys

import addon_utils
import bpy
from mathutils import Vector

args = argparse.ArgumentParser()
args.add_argument("--zip", required=True)
args.add_argument("--rig", required=True)
args.add_argument("--out", required=True)
args = args.parse_args(sys.argv[sys.argv.index("--") + 1:])

bpy.ops.preferences.addon_install(filepath=os.path.abspath(args.zip), overwrite=True)
addon_utils.enable("zoravel_export", default_set=True)
for obj in list(bpy.data.objects):
    bpy.data.objects.remove(obj)
bpy.ops.import_scene.zoravel_rig(filepath=os.path.abspath(args.rig))
armature = next(o for o in bpy.data.objects if o.type == 'ARMATURE')
body = next(o for o in bpy.data.objects if o.type == 'MESH')


def paint(mesh, colour_of_vertex):
    layer = mesh.color_attributes.new("colour", 'FLOAT_COLOR', 'POINT')
    for v in mesh.vertices:
        layer.data[v.index].color = (*colour_of_vertex(v), 1.0)
    mesh.color_attributes.active_color = layer


# Parts in colours: the first part group a vertex is in.
parts = {g.index: int(g.name.split()[1]) for g in body.vertex_groups if g.name.startswith("part ")}


def part_colour(v):
    part = next((parts[g.group] for g in v.groups if g.group in parts), 0)
    return colorsys.hsv_to_rgb((part * 0.38) % 1.0, 0.75, 0.95)


paint(body.data, part_colour)

# Bones as thin dark boxes from head to tail, on top of the skin.
for bone in armature.data.bones:
    head, tail = armature.matrix_world @ bone.head_local, armature.matrix_world @ bone.tail_local
    axis = tail - head
    if axis.length < 1e-6:
        continue
    side = axis.orthogonal().normalized() * 0.008
    up = axis.normalized().cross(side)
    corners = [a + side * x + up * y for a in (head, tail) for x, y in ((-1, -1), (1, -1), (1, 1), (-1, 1))]
    faces = [(0, 1, 2, 3), (4, 7, 6, 5), (0, 4, 5, 1), (1, 5, 6, 2), (2, 6, 7, 3), (3, 7, 4, 0)]
    mesh = bpy.data.meshes.new(bone.name)
    mesh.from_pydata([tuple(c) for c in corners], [], faces)
    paint(mesh, lambda v: (0.05, 0.05, 0.08))
    stick = bpy.data.objects.new(bone.name, mesh)
    bpy.context.scene.collection.objects.link(stick)

scene = bpy.context.scene
scene.render.engine = 'BLENDER_WORKBENCH'
scene.render.resolution_x, scene.render.resolution_y = 480, 600
scene.render.image_settings.color_mode, scene.render.image_settings.compression = 'RGB', 100
scene.render.film_transparent = False
shading = scene.display.shading
shading.light = 'STUDIO'
shading.color_type = 'VERTEX'
shading.show_xray, shading.xray_alpha = True, 0.7
shading.show_cavity = False
scene.world = scene.world or bpy.data.worlds.new("World")
scene.world.color = (0.93, 0.93, 0.95)

points = [body.matrix_world @ v.co for v in body.data.vertices]
low = Vector(min(p[k] for p in points) for k in range(3))
high = Vector(max(p[k] for p in points) for k in range(3))
middle, height = (low + high) / 2, high.z - low.z
camera = bpy.data.objects.new("camera", bpy.data.cameras.new("camera"))
scene.collection.objects.link(camera)
camera.data.type, camera.data.ortho_scale = 'ORTHO', height * 1.1  # the picture's height: the longer side
camera.location = middle + Vector((height * 1.2, -height * 2.2, 0))  # from the front, a little to its left
camera.rotation_euler = (middle - camera.location).to_track_quat('-Z', 'Y').to_euler()
scene.camera = camera
scene.render.filepath = os.path.abspath(args.out)
bpy.ops.render.render(write_still=True)
print(f"wrote {scene.render.filepath}")
