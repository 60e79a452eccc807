"""The joint map on an armature: for each of the 18 source joints, the bone
a person picked (empty: the importer's own choice) and the bone the importer
chose at the last export or detection. Saved as the project's map file
({"joints": {"5": "hand.R"}}) beside the exported file and passed to zrv."""
from __future__ import annotations

import json
import os
import tempfile

import bpy

from . import common, zrv

JOINTS = 18


def _annotations():
    fields = {}
    for j in range(JOINTS):
        fields[f"bone_{j}"] = bpy.props.StringProperty(
            name=f"Joint {j}", description=f"The bone that drives source joint {j}; empty: the importer's choice")
        fields[f"found_{j}"] = bpy.props.StringProperty(
            name=f"Found {j}", description=f"The bone the importer chose for source joint {j} last time")
    return fields


JointMap = type("ZoravelJointMap", (bpy.types.PropertyGroup,), {"__annotations__": _annotations()})


def picked(armature) -> dict:
    """The joints a person mapped by hand: {joint number: bone name}."""
    m = armature.data.zoravel_joint_map
    return {j: getattr(m, f"bone_{j}") for j in range(JOINTS) if getattr(m, f"bone_{j}")}


def map_text(armature) -> str:
    return json.dumps({"joints": {str(j): bone for j, bone in picked(armature).items()}}, indent=1) + "\n"


def write_beside(armature, output: str) -> str:
    """Writes the picked map beside `output` as OUTPUT-STEM_map.json (whole:
    a temporary file renamed over it); returns its path, or "" when nothing
    is picked."""
    if not picked(armature):
        return ""
    path = os.path.splitext(output)[0] + "_map.json"
    temp = path + ".part"
    with open(temp, "w", encoding="utf-8") as f:
        f.write(map_text(armature))
    os.replace(temp, path)
    return path


def remember_found(armature, rig) -> None:
    """Shows the bone each joint drives in `rig` (a zoravel.Rig the armature
    was exported as) in the panel."""
    m = armature.data.zoravel_joint_map
    names = rig.bone_names
    for j in range(JOINTS):
        bones = [b for b, joint in enumerate(rig.bone_source_joints) if joint == j]
        setattr(m, f"found_{j}", ", ".join(names[b] if names else f"bone {b}" for b in bones) if bones else "")


class DetectJointMap(bpy.types.Operator):
    """Run the importer on the armature and show which bone drives each source joint"""

    bl_idname = "zoravel.detect_joint_map"
    bl_label = "Detect joint map"
    bl_options = {'REGISTER'}

    deform_bones_only: bpy.props.BoolProperty(name="Deform bones only", default=False)

    def execute(self, context):
        armature = common.target_armature(context)
        if armature is None:
            self.report({'ERROR'}, common.NO_ARMATURE)
            return {'CANCELLED'}
        try:
            zrv_path, z = common.zrv_path(), common.package()
            common.deformed_meshes(context, armature)
        except (zrv.ZrvMissing, ImportError, OSError, ValueError) as e:
            self.report({'ERROR'}, str(e))
            return {'CANCELLED'}
        with tempfile.TemporaryDirectory(prefix="zoravel-") as tmp:
            glb, rig_path = os.path.join(tmp, "armature.glb"), os.path.join(tmp, "armature.zrv")
            common.export_gltf(context, armature, glb, self.deform_bones_only)
            args = ["import", glb, "-o", rig_path]
            if picked(armature):
                with open(os.path.join(tmp, "map.json"), "w", encoding="utf-8") as f:
                    f.write(map_text(armature))
                args += ["--map", os.path.join(tmp, "map.json")]
            code, lines = zrv.run(zrv_path, args)
            lines = common.with_budget_hint(lines, self.deform_bones_only)
            common.report_lines(self, lines, glb, f"armature '{armature.name}'")
            if code != 0:
                return {'CANCELLED'}
            remember_found(armature, z.Rig(rig_path))
        return {'FINISHED'}


class JointMapPanel(bpy.types.Panel):
    """Which bone drives each source joint"""

    bl_label = "Zoravel joint map"
    bl_idname = "DATA_PT_zoravel_joint_map"
    bl_space_type = 'PROPERTIES'
    bl_region_type = 'WINDOW'
    bl_context = "data"
    bl_options = {'DEFAULT_CLOSED'}

    @classmethod
    def poll(cls, context):
        return context.armature is not None

    def draw(self, context):
        try:
            names = common.module().SOURCE_JOINT_NAMES
        except ImportError:  # the numbers do without the names
            names = [f"joint {j}" for j in range(JOINTS)]
        layout = self.layout
        layout.operator(DetectJointMap.bl_idname, icon='VIEWZOOM')
        m = context.armature.zoravel_joint_map
        grid = layout.grid_flow(row_major=True, columns=3, even_columns=False, align=True)
        for label in ("Source joint", "Bone (empty: automatic)", "Last found"):
            grid.label(text=label)
        for j in range(JOINTS):
            grid.label(text=f"{j} {names[j]}")
            grid.prop_search(m, f"bone_{j}", context.armature, "bones", text="")
            grid.label(text=getattr(m, f"found_{j}") or "-")
