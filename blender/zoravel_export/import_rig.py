"""File > Import > Zoravel rig (.zrv): a rig blob's rest mesh and bones as a
Blender mesh and armature, the bones' weights and the parts as vertex
groups, to see what the library will skin."""
from __future__ import annotations

import os

import bpy
from bpy_extras.io_utils import ImportHelper
from mathutils import Matrix, Vector

from . import common

# Rig blobs are y up, facing +z (glTF's axes); Blender is z up, facing -y.
TO_BLENDER = Matrix(((1, 0, 0), (0, 0, -1), (0, 1, 0)))


def part_group_name(part: int, region: int, names) -> str:
    return f"part {part} ({names[region]})"


class ImportRig(bpy.types.Operator, ImportHelper):
    """Import a Zoravel rig blob as an armature and a mesh, its parts as vertex groups"""

    bl_idname = "import_scene.zoravel_rig"
    bl_label = "Import Zoravel rig"
    bl_options = {'REGISTER', 'UNDO'}

    filename_ext = ".zrv"
    filter_glob: bpy.props.StringProperty(default="*.zrv", options={'HIDDEN'})

    def execute(self, context):
        path = os.path.abspath(bpy.path.abspath(self.filepath))
        try:
            z = common.package()
        except (ImportError, OSError) as e:
            self.report({'ERROR'}, str(e))
            return {'CANCELLED'}
        try:
            rig = z.Rig(path)
        except (OSError, ValueError) as e:  # a missing path, a file of another kind: the message starts with the path
            self.report({'ERROR'}, str(e))
            return {'CANCELLED'}
        except z.ZoravelError as e:
            self.report({'ERROR'}, f"{path}: not a valid rig: {e}")
            return {'CANCELLED'}
        name = os.path.splitext(os.path.basename(path))[0]
        armature = self.armature(context, rig, name)
        mesh = self.mesh(context, rig, name, armature, z.SOURCE_JOINT_NAMES)
        for o in context.view_layer.objects:
            o.select_set(o in (armature, mesh))
        context.view_layer.objects.active = armature
        self.report({'INFO'}, f"{path}: version {rig.version} rig, {rig.bone_count} bones, {rig.vertex_count} "
                              f"vertices, {rig.triangle_count} triangles, {rig.part_count} parts")
        return {'FINISHED'}

    @staticmethod
    def armature(context, rig, name):
        data = bpy.data.armatures.new(name)
        obj = bpy.data.objects.new(name, data)
        context.collection.objects.link(obj)
        context.view_layer.objects.active = obj
        heads = [TO_BLENDER @ Vector(rig.bones[b]["rest_world"][:, 3].tolist()) for b in range(rig.bone_count)]
        height = max(1e-3, float(rig.rest_vertices[:, 1].max() - rig.rest_vertices[:, 1].min()))
        bpy.ops.object.mode_set(mode='EDIT')
        bones = []
        names = rig.bone_names
        for b in range(rig.bone_count):
            bone = data.edit_bones.new(names[b] if names and names[b] else f"bone {b}")
            parent = int(rig.bone_parents[b])
            bone.head = heads[b]
            bone.tail = _tail(b, parent, heads, rig.bone_parents, height)
            if parent >= 0:
                bone.parent = bones[parent]
            bones.append(bone)
        obj["zoravel_bone_names"] = [bone.name for bone in bones]  # as Blender named them (duplicates get .001)
        bpy.ops.object.mode_set(mode='OBJECT')
        return obj

    @staticmethod
    def mesh(context, rig, name, armature, joint_names):
        data = bpy.data.meshes.new(name)
        positions = [tuple(TO_BLENDER @ Vector(p.tolist())) for p in rig.rest_vertices[:, :3]]
        data.from_pydata(positions, [], [tuple(int(i) for i in t) for t in rig.triangles])
        normals = [tuple(TO_BLENDER @ Vector(n.tolist())) for n in rig.rest_vertices[:, 3:]]
        data.use_auto_smooth = True  # custom normals need it in this Blender
        data.normals_split_custom_set_from_vertices(normals)
        data.update()
        obj = bpy.data.objects.new(name + " mesh", data)
        context.collection.objects.link(obj)
        obj.parent = armature
        obj.modifiers.new("Armature", 'ARMATURE').object = armature
        groups = [obj.vertex_groups.new(name=n) for n in armature["zoravel_bone_names"]]
        for v, record in enumerate(rig.vertices):
            first, count = int(record["first_weight"]), int(record["weight_count"])
            for w in rig.weights[first:first + count]:
                groups[int(w["bone"])].add([v], float(w["weight"]), 'ADD')
        for p, (indices, region) in enumerate(zip(rig.parts, rig.part_regions)):
            group = obj.vertex_groups.new(name=part_group_name(p, int(region), joint_names))
            group.add([int(i) for i in indices], 1.0, 'REPLACE')
        return obj


def _tail(b, parent, heads, parents, height):
    """Where bone b's tail goes: the middle of its children's heads, else on
    along its parent's direction, else up; never of zero length."""
    length = 0.05 * height
    children = [heads[c] for c in range(len(heads)) if parents[c] == b]
    if children:
        middle = sum(children, Vector()) / len(children)
        if (middle - heads[b]).length > 0.02 * length:
            return middle
    if parent >= 0 and (heads[b] - heads[parent]).length > 1e-4:
        direction = heads[b] - heads[parent]
        return heads[b] + direction.normalized() * max(length, 0.5 * direction.length)
    return heads[b] + Vector((0, 0, length))
